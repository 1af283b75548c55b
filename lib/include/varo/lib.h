/*
 * Rondel card control library: the public records and the Varo_ operations.
 *
 * Result conventions: every Varo_ operation returns 0 for success and 1 for
 * failure, except the counts (which return the count), Varo_TunerLockTest
 * (1 locked, 2 not locked, 3 error), and the few that always return 0.
 * A record an operation only reads is passed by value; a record that receives
 * a result is passed by its P_ pointer.
 *
 * After a failure: when a card-facing operation fails because a request to
 * the card's driver failed, errno holds that request's error (ENODEV when the
 * network interface ovexd is absent, the driver's own error otherwise). Other
 * failures (an argument refused, a list, file or allocation failure) say
 * nothing through errno: clear errno before the call to tell them apart.
 * errno means nothing after a success. The library's messages (see
 * Varo_SetMessageHandler) never change errno.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef RONDEL_LIB_H
#define RONDEL_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the shared library exports: the declarations below and nothing else. */
#if defined(__GNUC__)
#define VARO_API __attribute__((visibility("default")))
#else
#define VARO_API
#endif

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

/* ---- enumerations (32 bits wide in every record) ---------------------- */

typedef enum _LNB_HILOW { LNB_HIGH = 0, LNB_LOW = 1, LNB_LIMIT = 2 } LNB_HILOW;
typedef enum _LNB_POWER { LNB_POWER_ON = 0, LNB_POWER_OFF = 1, LNB_POWER_LIMIT = 2 } LNB_POWER;
typedef enum _SIGNAL_TYPE { SIGNAL_VERTICAL = 0, SIGNAL_HORIZONTAL = 1, SIGNAL_LIMIT = 2 } SIGNAL_TYPE;
typedef enum _VIDEO_OUTMODE { PAL_MODE = 0, NTSC_MODE = 1, VIDEOMODE_LIMIT = 2 } VIDEO_OUTMODE;
typedef enum _WAIT_FLAG { _WAIT = 0, _NO_WAIT = 1, _WAIT_LIMIT = 2 } WAIT_FLAG;

/* ---- records ----------------------------------------------------------- */

/* Dish and LNB settings for one satellite. LocalOscillator 0 = universal LNB. */
typedef struct _LNB_STRUCTURE {
    u8 SatelliteName[30];
    u32 LocalOscillator; /* kHz */
    LNB_HILOW SwitchOnOff;
    LNB_POWER LNBPower;
    u8 ToneBurst;  /* 0 none, 1 satellite A, 2 satellite B */
    u8 DiseqcPort; /* 0 none, otherwise the switch port */
} LNB_STRUCTURE, *P_LNB_STRUCTURE;

typedef struct _TR_STRUCTURE {
    u32 TransponderNumber; /* 1-based position by frequency; 0 = not in the database */
    u32 DownlinkFrequency; /* kHz */
    u32 SymbolRate;        /* ksymbol/s */
    SIGNAL_TYPE SignalType;
    u16 TransportID;
} TR_STRUCTURE, *P_TR_STRUCTURE;

typedef struct _TVPROGRAM_STRUCTURE {
    u32 ProgramNumber; /* TransponderNumber * 100 + position */
    u16 VideoPID;
    u16 AudioPIDCount; /* valid entries in AudioPID, 0 to 6 */
    u16 AudioPID[6];
    u16 PcrPID;
    u16 TTxtPID;
    u16 pgnumber;
    u16 PmtPID;
    u16 Scrambled;
    u16 TVorRadio; /* 1 TV, 0 radio */
    u8 ProgramName[31];
    u8 ManualAdd;
} TVPROGRAM_STRUCTURE, *P_TVPROGRAM_STRUCTURE;

typedef struct _DATAPROGRAM_STRUCTURE {
    u32 DataNumber; /* TransponderNumber * 100 + position */
    u16 pgnumber;
    u16 PmtPID;
    u16 DataPID;
    u16 Encapsulation; /* 1 piping, 2 streaming, 3 MPE, 4 carousel, 5 Sagem */
    u32 SetFlag;
    u8 ManualAdd;
} DATAPROGRAM_STRUCTURE, *P_DATAPROGRAM_STRUCTURE;

typedef struct _FAVORITE_STRUCTURE {
    LNB_STRUCTURE LnbInfo;
    TR_STRUCTURE TrInfo;
    TVPROGRAM_STRUCTURE TvInfo;
} FAVORITE_STRUCTURE, *P_FAVORITE_STRUCTURE;

/* Result of a channel search on one transponder. */
typedef struct _SI_STRUCTURE {
    LNB_STRUCTURE LnbInfo;
    TR_STRUCTURE TrInfo;
    u32 NumOfProgram; /* at most 80 */
    TVPROGRAM_STRUCTURE TvInfo[80];
    u32 NumOfData; /* at most 80 */
    DATAPROGRAM_STRUCTURE DataInfo[80];
} SI_STRUCTURE, *P_SI_STRUCTURE;

typedef struct sAudioControl {
    u8 Volume;
    u8 Mute;
    u8 Mode;
} AUDIO_CONTROL, *P_AUDIO_CONTROL;

typedef struct sTunerResult {
    u8 TunerLock;
    u8 QpskLock;
    u8 ViterbiLock;
    u8 FrameLock;
    u8 FECRate; /* n means rate n/(n+1) */
    u8 AGCValue;
    u8 Error1; /* error rate = Error1 * 10^-Error2 once decoded */
    u8 Error2;
} TUNER_RESULT, *P_TUNER_RESULT;

typedef struct sIPAddress {
    u8 Ipaddress1;
    u8 Ipaddress2;
    u8 Ipaddress3;
    u8 Ipaddress4;
} IP_ADDRESS, *P_IP_ADDRESS;

typedef struct sMACAddress {
    u8 Macaddress1;
    u8 Macaddress2;
    u8 Macaddress3;
    u8 Macaddress4;
    u8 Macaddress5;
    u8 Macaddress6;
} MAC_ADDRESS, *P_MAC_ADDRESS;

typedef struct sVersionNum {
    u8 HighVersion;
    u8 LowVersion;
} VERSION_NUM, *P_VERSION_NUM;

typedef u8 IP_OR_MAC_FILTERING, *P_IP_OR_MAC_FILTERING; /* 0 by IP, 1 by MAC */
typedef u8 VIDEO_MODE, *P_VIDEO_MODE;                   /* a VIDEO_OUTMODE value */

typedef struct _SETCHANNEL_STRUCTURE {
    u16 VideoPID;
    u16 AudioPID;
    u16 PcrPID;
    u16 TransportID;
    u16 pgnumber;
    u16 PmtPID;
} SETCHANNEL_STRUCTURE, *P_SETCHANNEL_STRUCTURE;

typedef struct _SETDATA_STRUCTURE {
    u16 DataPID;
    u16 Encapsulation;
    u16 TransportID;
    u16 pgnumber;
    u16 PmtPID;
} SETDATA_STRUCTURE, *P_SETDATA_STRUCTURE;

/* ---- library-wide flags an application may read ------------------------ */

extern VARO_API int IsLockEnd;         /* 0 while a lock test runs, 1 once it ended */
extern VARO_API int CancelScanProgram; /* 0 when a search started a scan, 1 after an accepted cancel */

/* ---- messages ---------------------------------------------------------- */

/* A few operations print a message when they fail (firmware upgrade, channel
 * file open); the operation's result says the same. */
typedef enum _VARO_MESSAGE_LEVEL { VARO_MESSAGE_ERROR = 0, VARO_MESSAGE_LIMIT = 1 } VARO_MESSAGE_LEVEL;
/* Receives each message: its level, the text exactly as it would have been
 * printed (some end with a line end, some do not), and the context given with
 * the handler. Called on the thread that runs the operation. */
typedef void (*VARO_MESSAGE_HANDLER)(VARO_MESSAGE_LEVEL level, const char *text, void *context);
/* Sends the library's messages to handler, with context handed back to it;
 * NULL (the default) writes them to standard output. Sends nothing to the card. */
VARO_API void Varo_SetMessageHandler(VARO_MESSAGE_HANDLER handler, void *context);

/* ---- files ------------------------------------------------------------- */

/* The channel file and the favorites file both start with these 6 bytes. */
#define VARO_FILE_SIGNATURE "VARO71"
#define VARO_FILE_SIGNATURE_LENGTH 6
/* Each file's header: the signature and a u32 (open mode, or favorites count). */
#define VARO_FILE_HEADER_SIZE 10
/* The records as stored in the files (padding included): the favorites file
 * holds favorite records; the channel file the LNB record, then per
 * transponder its record, its program and data-channel counts (u32 each) and
 * those records. */
#define VARO_FAVORITE_RECORD_SIZE 132
#define VARO_LNB_RECORD_SIZE 48
#define VARO_TRANSPONDER_RECORD_SIZE 20
#define VARO_PROGRAM_RECORD_SIZE 64
#define VARO_DATA_RECORD_SIZE 20

/* ---- versions ---------------------------------------------------------- */

VARO_API int Varo_GetFirmwareVersion(P_VERSION_NUM version); /* card firmware version into *version */
VARO_API int Varo_GetDriverVersion(P_VERSION_NUM version);   /* driver version into *version */

/* ---- tuning ------------------------------------------------------------ */

/* Tunes and samples the status: 1 locked, 2 not locked, 3 error. */
VARO_API int Varo_TunerLockTest(LNB_STRUCTURE lnb, TR_STRUCTURE transponder);
/* The oscillator (kHz) and band that Varo_TunerLockTest sends the card for lnb
 * and transponder: the LNB's own for a fixed oscillator, the library's choice
 * by frequency for a universal LNB (LocalOscillator 0). Sends nothing; 0. */
VARO_API int Varo_GetBandChoice(LNB_STRUCTURE lnb, TR_STRUCTURE transponder, u32 *local_oscillator, LNB_HILOW *band);
/* Current tuner status with the error rate decoded. */
VARO_API int Varo_GetTunerInformation(P_TUNER_RESULT result);

/* Delivery beyond the card's own request set: DVB-S2, its modulation and the
 * input stream of a multistream transponder, for a card server that can tune
 * them (a Linux DVB adapter's bridge). The card refuses the request as an
 * unknown command (errno EINVAL). */
typedef enum _DELIVERY_SYSTEM { DELIVERY_DVBS = 0, DELIVERY_DVBS2 = 1 } DELIVERY_SYSTEM;
typedef enum _DELIVERY_MODULATION {
    MODULATION_AUTO = 0,
    MODULATION_QPSK = 1,
    MODULATION_8PSK = 2,
    MODULATION_16APSK = 3,
    MODULATION_32APSK = 4
} DELIVERY_MODULATION;
typedef enum _PLS_MODE { PLS_ROOT = 0, PLS_GOLD = 1 } PLS_MODE;
#define VARO_NO_STREAM_ID 0xFFFFFFFFu
#define VARO_PLS_CODE_MAX 262143u

typedef struct _DELIVERY_STRUCTURE {
    u8 DeliverySystem; /* DELIVERY_SYSTEM */
    u8 Modulation;     /* DELIVERY_MODULATION */
    u8 PlsMode;        /* PLS_MODE of PlsCode */
    u8 Reserved;       /* 0 */
    u32 StreamId;      /* input stream id 0 to 255, or VARO_NO_STREAM_ID */
    u32 PlsCode;       /* physical layer scrambling code, 0 to VARO_PLS_CODE_MAX */
} DELIVERY_STRUCTURE, *P_DELIVERY_STRUCTURE;

/* Delivery for the next tuner setting only (the next Varo_TunerLockTest):
 * without it a tuner setting is plain DVB-S, as the card tunes. A value out of
 * its range is refused before any request (1, errno untouched). */
VARO_API int Varo_SetDeliverySystem(DELIVERY_STRUCTURE delivery);

/* What a card server reading a DVB frontend knows beyond the card's status
 * (a Linux DVB adapter's bridge): each figure counts only when its bit is set
 * in Present; an absent figure is 0. */
#define VARO_FIGURE_STRENGTH 0x01u    /* Strength */
#define VARO_FIGURE_CNR 0x02u         /* Cnr */
#define VARO_FIGURE_PRE_BITS 0x04u    /* PreErrorBits and PreTotalBits (before the outer code) */
#define VARO_FIGURE_POST_BITS 0x08u   /* PostErrorBits and PostTotalBits (after the inner code) */
#define VARO_FIGURE_UNCORRECTED 0x10u /* UncorrectedBlocks */

typedef struct _SIGNAL_FIGURES {
    u32 Present;           /* VARO_FIGURE_ bits */
    int32_t Strength;      /* 0.001 dBm */
    int32_t Cnr;           /* carrier to noise, 0.001 dB */
    u32 Reserved;          /* 0 */
    uint64_t PreErrorBits; /* counters since the frontend was tuned */
    uint64_t PreTotalBits;
    uint64_t PostErrorBits;
    uint64_t PostTotalBits;
    uint64_t UncorrectedBlocks;
} SIGNAL_FIGURES, *P_SIGNAL_FIGURES;

/* The signal figures into *figures; a request beyond the card's own set that
 * the card refuses as an unknown command (1, errno EINVAL). Nothing sends it
 * unless a caller asks. A null figures is refused before any request (1,
 * errno untouched). */
VARO_API int Varo_GetSignalFigures(P_SIGNAL_FIGURES figures);
/* The channel database's LNB record; both always return 0. */
VARO_API int Varo_SetNewLNBInformation(LNB_STRUCTURE lnb);
VARO_API int Varo_GetSatelliteInformation(P_LNB_STRUCTURE lnb);

/* ---- network data reception ------------------------------------------- */

VARO_API int Varo_RegisterMACAddr(void);
VARO_API int Varo_SetNetworkPID(SETDATA_STRUCTURE data);
VARO_API int Varo_ReleaseNetworkPID(SETDATA_STRUCTURE data);
VARO_API int Varo_ReleaseAllNetworkPID(void);
VARO_API int Varo_SetIPAddress(IP_ADDRESS address);
VARO_API int Varo_GetMacAddress(P_MAC_ADDRESS address);
VARO_API int Varo_SetIPorMACfiltering(P_IP_OR_MAC_FILTERING mode); /* *mode is only read */

/* ---- program, audio and video ----------------------------------------- */

VARO_API int Varo_SetChannel(SETCHANNEL_STRUCTURE channel); /* VideoPID 0 goes out as 0xFFFF */
VARO_API int Varo_StopChannel(SETCHANNEL_STRUCTURE channel);
VARO_API int Varo_SetAudioChannel(u16 audio_pid); /* 1..8190, else 1 */
VARO_API int Varo_SetAudioControl(AUDIO_CONTROL control);
VARO_API int Varo_GetVideoMode(P_VIDEO_MODE mode);

/* ---- channel search ---------------------------------------------------- */

/* _WAIT runs the whole search into *result; any other flag only starts the scan. */
VARO_API int Varo_SearchChannel(WAIT_FLAG wait, P_SI_STRUCTURE result);
VARO_API int Varo_SearchCancel(void);

/* ---- firmware ---------------------------------------------------------- */

VARO_API int Varo_LoadFirmware(const char *path);
VARO_API int Varo_GetFirmFileVersion(const char *path, P_VERSION_NUM version);

/* What Varo_CheckFirmFile found wrong with a firmware file, or FIRMWARE_SOUND. */
typedef enum _FIRMWARE_FAULT {
    FIRMWARE_SOUND = 0,            /* both images hold sections, lie inside their half and match their CRC */
    FIRMWARE_UNREADABLE = 1,       /* the file cannot be opened or read */
    FIRMWARE_TOO_SMALL = 2,        /* 20 bytes or less, or halves too small for a section count */
    FIRMWARE_TABLE_OUTSIDE = 3,    /* the section table runs past the end of its half */
    FIRMWARE_NO_SECTIONS = 4,      /* the section count is 0 */
    FIRMWARE_CONTENTS_OUTSIDE = 5, /* the sections or the stored CRC run past the end of the half */
    FIRMWARE_CRC_MISMATCH = 6,     /* the stored CRC differs from the one computed */
    FIRMWARE_FAULT_LIMIT = 7
} FIRMWARE_FAULT;
/* Checks a firmware file without touching the card and without printing:
 * its size, then in each half (bank 1 first) the section table, the sections
 * and the stored CRC. Returns FIRMWARE_SOUND or the first fault found; *bank
 * (when bank is not NULL) receives the bank of the half at fault, 1 or 2, or 0
 * when the fault is the file's as a whole. */
VARO_API FIRMWARE_FAULT Varo_CheckFirmFile(const char *path, int *bank);

/* Told by Varo_LoadFirmware after each piece of the image has reached the
 * card: the bytes sent so far and the image length (done == total last). */
typedef void (*VARO_FIRMWARE_PROGRESS)(u32 done, u32 total, void *context);
/* Registers the progress callback for later upgrades, with a context handed
 * back to it; NULL (the default) reports nothing. Sends nothing to the card. */
VARO_API void Varo_SetFirmwareProgress(VARO_FIRMWARE_PROGRESS callback, void *context);
/* Resets the board: 0 when the driver accepted the request, else 1. */
VARO_API int Varo_ResetBoard(void);

/* ---- card system ------------------------------------------------------- */

VARO_API int Varo_OpenSystem(int mode); /* only the low byte of mode counts */
VARO_API int Varo_CloseSystem(void);
VARO_API int Varo_StartSystem(void); /* no effect, returns 0 */
VARO_API int Varo_StopSystem(void);  /* no effect, returns 0 */

/* ---- channel database: transponders ----------------------------------- */

/* Adds in frequency order; writes the assigned number into the record. */
VARO_API int Varo_AddTransponder(P_TR_STRUCTURE transponder);
VARO_API int Varo_UpdateTransponder(TR_STRUCTURE transponder); /* selected by TransponderNumber */
VARO_API int Varo_DeleteTransponder(u32 number);
VARO_API int Varo_GetInfoTransponder(u32 number, P_TR_STRUCTURE transponder);
VARO_API u32 Varo_GetNumOfTransponder(void);
VARO_API u32 Varo_GetNumOfProgram(u32 transponder_number);
VARO_API u32 Varo_GetNumOfData(u32 transponder_number);
VARO_API int Varo_FreeTransponderStructure(void);

/* ---- channel database: programs and data channels --------------------- */

VARO_API int Varo_AddProgram(u32 transponder_number, P_TVPROGRAM_STRUCTURE program);
VARO_API int Varo_UpdateProgram(TVPROGRAM_STRUCTURE program);
VARO_API int Varo_DeleteProgram(TVPROGRAM_STRUCTURE program);
VARO_API int Varo_GetInfoProgram(P_TVPROGRAM_STRUCTURE program); /* selected by ProgramNumber */
VARO_API int Varo_AddData(u32 transponder_number, P_DATAPROGRAM_STRUCTURE data);
VARO_API int Varo_UpdateData(DATAPROGRAM_STRUCTURE data);
VARO_API int Varo_DeleteData(DATAPROGRAM_STRUCTURE data);
VARO_API int Varo_GetInfoData(P_DATAPROGRAM_STRUCTURE data); /* selected by DataNumber */

/* ---- favorites --------------------------------------------------------- */

VARO_API int Varo_AddFavorite(P_FAVORITE_STRUCTURE favorite); /* *favorite is only read */
VARO_API int Varo_UpdateFavorite(u32 position, FAVORITE_STRUCTURE favorite);
VARO_API int Varo_DeleteFavorite(FAVORITE_STRUCTURE favorite);
VARO_API int Varo_GetNextFavorite(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next);
VARO_API int Varo_GetPrevFavorite(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev);
VARO_API int Varo_GetFirstProgramInFavorite(P_FAVORITE_STRUCTURE first);
VARO_API u32 Varo_GetNumOfFavorite(void);
VARO_API int Varo_GetFavoriteInfo(u32 position, P_FAVORITE_STRUCTURE favorite);

/* ---- channel file and favorites file ---------------------------------- */

VARO_API int Varo_ChannelFileOpen(const char *path);
VARO_API int Varo_ChannelFileCreate(const char *path);
VARO_API int Varo_ChannelFileClose(void);
VARO_API int Varo_ChannelFileRead(void);
VARO_API int Varo_ChannelFileWrite(void);
VARO_API int Varo_FavoriteFileOpen(const char *path);
VARO_API int Varo_FavoriteFileCreate(const char *path);
VARO_API int Varo_FavoriteFileClose(void);
VARO_API int Varo_FavoriteWriteFile(void);
VARO_API int Varo_FavoriteReadFile(void);

#ifdef __cplusplus
}
#endif

#endif /* RONDEL_LIB_H */
