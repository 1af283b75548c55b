/* full-channel-file FILE: writes the largest channel file the numbering allows,
 * 100 transponders of 99 programs and 99 data channels each, through the
 * public API (for timing varo's channel file commands on it). */
#include <stdio.h>
#include <string.h>

#include <varo/lib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: full-channel-file FILE\n");
        return 64;
    }
    for (u32 t = 0; t < 100; ++t) {
        TR_STRUCTURE tr = {0, 10700000 + t * 10000, 27500, t % 2 ? SIGNAL_HORIZONTAL : SIGNAL_VERTICAL,
                           (u16)(1000 + t)};
        if (Varo_AddTransponder(&tr) != 0) return 1;
        for (u32 i = 0; i < 99; ++i) {
            TVPROGRAM_STRUCTURE p;
            memset(&p, 0, sizeof p);
            p.VideoPID = (u16)(0x100 + i);
            p.AudioPIDCount = 2;
            p.AudioPID[0] = (u16)(0x200 + i);
            p.AudioPID[1] = (u16)(0x300 + i);
            p.PcrPID = p.VideoPID;
            p.pgnumber = (u16)(t * 100 + i + 1);
            p.PmtPID = (u16)(0x20 + i);
            p.TVorRadio = 1;
            snprintf((char *)p.ProgramName, sizeof p.ProgramName, "Program %u-%u", t + 1, i + 1);
            if (Varo_AddProgram(tr.TransponderNumber, &p) != 0) return 1;
            DATAPROGRAM_STRUCTURE d = {0, p.pgnumber, p.PmtPID, (u16)(0x1000 + i), 3, 0, 1};
            if (Varo_AddData(tr.TransponderNumber, &d) != 0) return 1;
        }
    }
    if (Varo_ChannelFileCreate(argv[1]) != 0 || Varo_ChannelFileWrite() != 0) return 1;
    Varo_ChannelFileClose();
    return 0;
}
