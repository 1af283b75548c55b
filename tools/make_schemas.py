#!/usr/bin/env python3
"""Writes the JSON Schemas of schema/: one per JSON output of varo and of
`ovexsim --status --json`, built from the shared record shapes below so that
a quantity has one name, one type and one range in every output.

  make_schemas.py           write schema/*.schema.json
  make_schemas.py --check   exit 1 when a file differs from what would be written
"""
import json
import pathlib
import sys

SCHEMA_DIR = pathlib.Path(__file__).resolve().parent.parent / "schema"
DRAFT = "http://json-schema.org/draft-07/schema#"

# ---- values ---------------------------------------------------------------------


def integer(low=0, high=None):
    s = {"type": "integer", "minimum": low}
    if high is not None:
        s["maximum"] = high
    return s


def nullable(schema):
    s = dict(schema)
    s["type"] = [s["type"], "null"] if isinstance(s["type"], str) else s["type"] + ["null"]
    if "enum" in s:
        s["enum"] = s["enum"] + [None]
    return s


def text(pattern=None):
    return {"type": "string", "pattern": pattern} if pattern else {"type": "string"}


def enum(*values):
    return {"type": "string", "enum": list(values)}


BOOL = {"type": "boolean"}
TRUE = {"const": True}
COUNT = integer(0)
PID = integer(0, 0x1FFF)
PID_OR_NULL = nullable(integer(1, 0x1FFF))  # 0 means "none" in the records: never in output
U8 = integer(0, 255)
U16 = integer(0, 0xFFFF)
FREQUENCY_KHZ = integer(10_000_000, 13_000_000)
SYMBOL_RATE_KSPS = integer(1000, 30000)
POLARIZATION = enum("H", "V")
BAND = enum("low", "high")
TONE_BURST = enum("none", "A", "B")
ENCAPSULATION = enum("piping", "streaming", "mpe", "carousel", "sagem", "unknown")
VERSION = text(r"^[0-9]+\.[0-9]{2}$")
MAC_ADDRESS = text(r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
IP_ADDRESS = text(r"^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}$")
TIME = text(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")
FILTER = enum("ip", "mac")
VIDEO_MODE = enum("PAL", "NTSC", "unknown")
PROGRAM_NUMBER = integer(101)  # transponder x 100 + position in the channel file


def record(**properties):
    """An object with exactly these keys, every one required."""
    return {
        "type": "object",
        "properties": properties,
        "required": list(properties),
        "additionalProperties": False,
    }


def extend(base, **more):
    return record(**base["properties"], **more)


def array(items, max_items=None):
    s = {"type": "array", "items": items}
    if max_items is not None:
        s["maxItems"] = max_items
    return s


def or_null(schema):
    return {"oneOf": [schema, {"type": "null"}]}


# ---- varo's records ---------------------------------------------------------------

TRANSPONDER = record(
    number=COUNT,
    frequency_khz=FREQUENCY_KHZ,
    symbol_rate_ksps=SYMBOL_RATE_KSPS,
    polarization=POLARIZATION,
    transport_id=U16,
)
LNB = record(
    satellite=text(),
    universal=BOOL,
    local_oscillator_khz=nullable(integer(1)),
    band=nullable(BAND),
    lnb_power=BOOL,
    tone_burst=TONE_BURST,
    diseqc_port=integer(0, 16),
)
PROGRAM = record(
    number=nullable(PROGRAM_NUMBER),
    name=text(),
    type=enum("tv", "radio"),
    program=U16,
    video_pid=PID_OR_NULL,
    audio_pids=array(PID, 6),
    pcr_pid=PID_OR_NULL,
    teletext_pid=PID_OR_NULL,
    pmt_pid=PID_OR_NULL,
    scrambled=BOOL,
)
DATA_CHANNEL = record(
    number=nullable(PROGRAM_NUMBER),
    pid=PID,
    encapsulation=ENCAPSULATION,
    program=U16,
    pmt_pid=PID_OR_NULL,
)
# A figure the tuner gives only while locked: null otherwise, never a 0 that
# would read as a perfect signal.
BIT_ERROR_RATE = nullable({"type": "number", "minimum": 0})
READING = record(
    tuner_lock=BOOL,
    qpsk_lock=BOOL,
    viterbi_lock=BOOL,
    frame_lock=BOOL,
    locked=BOOL,
    fec_rate=text(r"^[0-9]+/[0-9]+$"),
    agc=U8,
    bit_error_rate=BIT_ERROR_RATE,
)
SELECTION = record(
    number=PROGRAM_NUMBER,
    name=text(),
    video_pid=PID_OR_NULL,
    audio_pid=PID_OR_NULL,
    pcr_pid=PID_OR_NULL,
    transport_id=U16,
    program=U16,
    pmt_pid=PID_OR_NULL,
)
FILE = text()
NUMBER = {"type": "number", "minimum": 0}
RATE = nullable(NUMBER)
# The data interface's receive counters as the host's kernel keeps them.
INTERFACE = record(name=text(), rx_packets=COUNT, rx_bytes=COUNT, rx_errors=COUNT, rx_dropped=COUNT)
# A watch's readings carry the rates since the reading before (null on the
# first one and after the card came back).
WATCH_READING = extend(
    READING,
    time=TIME,
    lock_changed=BOOL,
    interface=or_null(
        extend(INTERFACE, rx_packets_per_second=RATE, rx_bytes_per_second=RATE, rx_errors_per_second=RATE)
    ),
)
# ... and a record when the card goes away (what failed) and when it is back (after how long).
WATCH_EVENT = record(time=TIME, event=enum("absent", "back"), reason=nullable(text()), gap_seconds=RATE)
# An LNB of libdvbv5's catalogue (or the one the tuning options describe) and
# how the card's LNB record carries it; use and reason are null as the other is not.
CATALOGUE_LNB = record(
    name=text(),
    alias=nullable(text()),
    usable=BOOL,
    use=nullable(enum("universal", "fixed", "switched")),
    reason=nullable(text()),
    ranges=array(record(low_khz=COUNT, high_khz=COUNT)),
    local_oscillators_khz=array(COUNT, 2),
    switch_khz=nullable(integer(1)),
)

# What a card server reading a DVB frontend gives beyond the card's status
# (null when the card refuses to be asked); a figure it does not have is null.
SIGNAL = record(
    strength_dbm=nullable({"type": "number"}),
    cnr_db=nullable({"type": "number"}),
    pre_ber=BIT_ERROR_RATE,
    post_ber=BIT_ERROR_RATE,
    uncorrected_blocks=nullable(COUNT),
)

SHOWN_PIDS = array(record(pid=U16, encapsulation=ENCAPSULATION, set_by=text(r"^.+\[[0-9]+\]$"), since=TIME))

VARO = {
    "info": record(firmware_version=VERSION, driver_version=VERSION, mac_address=MAC_ADDRESS),
    "status": extend(READING, interface=or_null(INTERFACE), signal=or_null(SIGNAL)),
    "status-watch": {"oneOf": [WATCH_READING, WATCH_EVENT]},
    # A reading of the display: its level (the AGC smoothed, in unit), the
    # peak and the distance from it; what only an adapter gives is null here.
    "align": extend(
        READING,
        time=TIME,
        elapsed_seconds=NUMBER,
        unit=enum("AGC", "dBm"),
        level={"type": "number"},
        peak={"type": "number"},
        from_peak={"type": "number", "maximum": 0},
        signal_dbm=nullable({"type": "number"}),
        cn_db=nullable({"type": "number"}),
        cn_margin_db=nullable({"type": "number"}),
        uncorrected_blocks=nullable(COUNT),
    ),
    "tune": extend(READING, transponder=TRANSPONDER, lnb=LNB),
    "scan": record(
        transport_id=U16,
        programs=array(PROGRAM),
        data_channels=array(DATA_CHANNEL),
        # the tuned transponder; the transport id is the one the scan found, above
        transponder=or_null(record(frequency_khz=FREQUENCY_KHZ, symbol_rate_ksps=SYMBOL_RATE_KSPS, polarization=POLARIZATION)),
        added=or_null(record(file=FILE, transponder=integer(1), programs=COUNT, data_channels=COUNT)),
    ),
    # scan --initial: every entry of an initial tuning file, as the file gives it
    "scan-initial": record(
        file=FILE,
        format=enum("dvbv5", "channel"),
        channels=FILE,
        lnb=CATALOGUE_LNB,
        transponders=array(
            record(
                frequency_khz=COUNT,
                symbol_rate_ksps=COUNT,
                polarization=nullable(POLARIZATION),
                # "not tried": Ctrl-C came before the entry was finished
                outcome=enum("locked", "not locked", "skipped", "not tried"),
                reason=nullable(text()),
                transport_id=nullable(U16),
                transponder=nullable(integer(1)),
                programs=nullable(COUNT),
                data_channels=nullable(COUNT),
            )
        ),
        # cancelled by Ctrl-C; written: the findings went into the channel file
        cancelled=BOOL,
        written=BOOL,
        totals=record(
            transponders=COUNT,
            tried=COUNT,
            locked=COUNT,
            not_locked=COUNT,
            skipped=COUNT,
            not_tried=COUNT,
            programs=COUNT,
            data_channels=COUNT,
            added_programs=COUNT,
            added_data_channels=COUNT,
        ),
    ),
    "lnb-list": record(lnbs=array(CATALOGUE_LNB)),
    "pid-add": record(pid=PID, encapsulation=ENCAPSULATION, registered=BOOL),
    "pid-release": record(
        pid=PID,
        # as registered, when the card-state record lists the PID
        encapsulation=ENCAPSULATION,
        registered=BOOL,
        listed=BOOL,
        # what the record lists as still registered; null when it is not known
        remaining=or_null(array(record(pid=U16, encapsulation=ENCAPSULATION))),
    ),
    "pid-release-all": record(released_all=TRUE),
    "ip": record(ip_address=IP_ADDRESS),
    "filter": record(filter=FILTER),
    "play": SELECTION,
    # the card stops whatever plays: the program is named when the record knows it
    "stop": record(known=BOOL, program=nullable(integer(1)), name=nullable(text())),
    "audio": record(
        video_mode=VIDEO_MODE,
        audio_pid=PID_OR_NULL,
        volume=nullable(U8),
        mute=nullable(BOOL),
        mode=nullable(U8),
    ),
    "firmware-version": record(file=FILE, firmware_version=VERSION),
    "firmware-upgrade": record(file=FILE, upgraded=TRUE),
    "reset": record(reset=TRUE),
    "show": record(
        # null: the record restarted, so the card may hold PIDs no record lists
        data_pids=or_null(SHOWN_PIDS),
        data_pids_unknown=or_null(record(since=TIME, registered_since=SHOWN_PIDS)),
        ip_address=nullable(IP_ADDRESS),
        filter=nullable(FILTER),
        tuning=or_null(
            record(
                frequency_khz=integer(1),
                symbol_rate_ksps=integer(1),
                polarization=POLARIZATION,
                local_oscillator_khz=integer(0),
                band=BAND,
            )
        ),
        program=nullable(integer(0)),
        owner=or_null(record(program=text(r"^.+$"), pid=integer(1))),
        # null: the card did not answer, so only another boot could be told
        stale=nullable(BOOL),
        reading=or_null(
            record(
                locked=BOOL,
                tuner_lock=BOOL,
                qpsk_lock=BOOL,
                viterbi_lock=BOOL,
                frame_lock=BOOL,
                agc=U8,
                bit_error_rate=BIT_ERROR_RATE,
                time=TIME,
            )
        ),
        lock_history=or_null(
            record(
                losses=COUNT,
                unlocked_seconds=COUNT,
                last_change=TIME,
                changes=array(record(time=TIME, locked=BOOL), 10),
            )
        ),
    ),
    "channels-show": record(
        lnb=LNB,
        transponders=array(extend(TRANSPONDER, programs=array(PROGRAM), data_channels=array(DATA_CHANNEL))),
    ),
    "channels-add": record(added=enum("transponder", "program", "data channel"), number=integer(1), file=FILE),
    "channels-remove": record(removed=enum("transponder", "program", "data"), number=integer(1), file=FILE),
    "channels-export": record(
        file=FILE, format=enum("dvbv5", "zap", "vdr"), programs=COUNT, data_channels=COUNT, left_out=COUNT
    ),
    "channels-import": record(file=FILE, programs=COUNT, data_channels=COUNT, skipped=COUNT),
    "favorites-show": record(
        favorites=array(extend(PROGRAM, position=integer(1), transponder=TRANSPONDER, lnb=LNB))
    ),
    "favorites-add": record(added={"const": "favorite"}, position=integer(1), file=FILE),
    "favorites-remove": record(removed={"const": "favorite"}, position=integer(1), file=FILE),
    "net-check": record(
        interface=text(r"^[^/:\s]{1,15}$"),
        checks=array(
            record(
                name=enum("interface", "address", "rp_filter", "firewall", "rmem_max"),
                ok=BOOL,
                detail=text(),
                fix=nullable(text()),
            ),
            max_items=5,
        ),
        ready=BOOL,
    ),
    "net-check-live": record(
        interface=text(r"^[^/:\s]{1,15}$"),
        checks=array(
            record(
                name=enum("arrived", "address", "rp_filter", "unaccounted", "socket", "receive_buffer"),
                ok=BOOL,
                detail=text(),
                fix=nullable(text()),
            ),
            max_items=6,
        ),
        ready=BOOL,
        seconds=NUMBER,
        # How much each counter rose in the window; null when the kernel did not give it.
        counters=record(
            rx_packets=nullable(COUNT),
            rx_dropped=nullable(COUNT),
            ip_in_addr_errors=nullable(COUNT),
            reverse_path_drops=nullable(COUNT),
            udp_in_datagrams=nullable(COUNT),
            udp_no_ports=nullable(COUNT),
            udp_in_errors=nullable(COUNT),
            udp_rcvbuf_errors=nullable(COUNT),
            udp_in_csum_errors=nullable(COUNT),
        ),
    ),
    "net-setup": record(dry_run=BOOL, changes=array(text()), failed=array(text()), notes=array(text())),
}

# ---- the emulator's state -----------------------------------------------------------

PID_COUNTERS = record(
    datagrams=COUNT,
    bytes=COUNT,
    crc_errors=COUNT,
    continuity_errors=COUNT,
    scrambled=COUNT,
    length_errors=COUNT,
    filtered=COUNT,
    multi_section=COUNT,
    not_decoded=COUNT,
)
OVEXSIM_STATUS = record(
    socket=text(),
    virtual_clock=BOOL,
    time_ms=COUNT,
    requests=COUNT,
    present=BOOL,
    registered=BOOL,
    open_mode=nullable(integer(0)),
    firmware_version=VERSION,
    driver_version=VERSION,
    locked=BOOL,
    tuner_status={"type": "array", "items": U8, "minItems": 8, "maxItems": 8},
    # What the card was sent, as it was sent: no range beyond the field's own.
    tuner=or_null(
        record(
            frequency_khz=integer(0),
            symbol_rate_ksps=integer(0),
            polarization=POLARIZATION,
            local_oscillator_khz=integer(0),
            band=BAND,
            lnb_power=BOOL,
            tone_burst=TONE_BURST,
            diseqc_port=U8,
        )
    ),
    data_pids=array(
        record(pid=U16, encapsulation=ENCAPSULATION, transport_id=U16, program=U16, pmt_pid=nullable(integer(1, 0xFFFF)))
    ),
    ip_address=IP_ADDRESS,
    filter=FILTER,
    mac_address=MAC_ADDRESS,
    mac_registered=BOOL,
    selected_program=or_null(
        record(
            video_pid=nullable(integer(1, 0xFFFF)),
            audio_pid=nullable(integer(1, 0xFFFF)),
            pcr_pid=nullable(integer(1, 0xFFFF)),
            transport_id=U16,
            program=U16,
            pmt_pid=nullable(integer(1, 0xFFFF)),
        )
    ),
    audio_pid=nullable(U16),
    audio_control=record(volume=U8, mute=BOOL, mode=U8),
    video_mode=VIDEO_MODE,
    scanning=BOOL,
    data=or_null(
        record(
            interface=nullable(text()),
            playing=BOOL,
            stream=nullable(text()),
            bitrate_bps=nullable(integer(1)),
            bytes_played=COUNT,
            turns=COUNT,
            skipped_bytes=COUNT,
            write_errors=COUNT,
            pids=array(
                record(
                    pid=PID,
                    encapsulation=ENCAPSULATION,
                    decoded=BOOL,
                    ts_packets=COUNT,
                    continuity_errors=COUNT,
                    sections=COUNT,
                    crc_errors=COUNT,
                    filtered=COUNT,
                    rx_packets=COUNT,
                    rx_bytes=COUNT,
                    rx_errors=COUNT,
                    rx_dropped=COUNT,
                    counters=PID_COUNTERS,
                )
            ),
        )
    ),
)


def documents():
    for command, schema in VARO.items():
        title = "varo " + command.replace("-", " ").replace("status watch", "status --watch").replace(
            "pid release all", "pid release-all"
        ).replace("scan initial", "scan --initial").replace(
            "net check live", "net check --live"
        )
        yield f"varo-{command}", title + " --json", schema
    yield "ovexsim-status", "ovexsim --status --json", OVEXSIM_STATUS


def render(name, title, schema):
    document = {"$schema": DRAFT, "$id": f"{name}.schema.json", "title": title, **schema}
    return json.dumps(document, indent=2) + "\n"


def main():
    args = sys.argv[1:]
    if args in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if args not in ([], ["--check"]):
        print("make_schemas.py: unknown arguments " + " ".join(args) + " (see --help); nothing written", file=sys.stderr)
        return 2
    check = args == ["--check"]
    stale = []
    wanted = {}
    for name, title, schema in documents():
        wanted[SCHEMA_DIR / f"{name}.schema.json"] = render(name, title, schema)
    for path, content in wanted.items():
        if check:
            if not path.exists() or path.read_text() != content:
                stale.append(path.name)
        else:
            path.write_text(content)
    if check and stale:
        print("schema/ is not what tools/make_schemas.py writes: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
