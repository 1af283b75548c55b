#!/usr/bin/env python3
"""Writes the generated seeds of the fuzz corpora: firmware image files with
sound images in both halves, scan reports (the shipped scan scenario's, read
from sim/scenarios/scan.json, and one that fills every table of the report
past the result's room), and the golden channel and favorites files of
tests/fixtures (from their generator), and dvbv5 files whose values are padded,
before and after, with a byte of each kind libdvbv5's reader tells apart, to
lengths either side of where it overruns its message buffer. The other inputs of the corpora, and
every crash input kept with its fix, are not its business.

  make_seeds.py           write the seeds
  make_seeds.py --check   exit 1 naming each seed that differs from what would be written
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import generated  # noqa: E402  (found through the path above)
import make_file_fixtures  # noqa: E402


def crc16_xmodem(data):
    reg = 0
    for b in data:
        reg ^= b << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021 if reg & 0x8000 else reg << 1) & 0xFFFF
    return reg


def image(sections, tail=b""):
    table = b"".join(struct.pack("<II", 0, len(s)) for s in sections)
    covered = b"".join(sections[:-1])
    return struct.pack("<I", len(sections)) + table + b"".join(sections) + struct.pack("<H", crc16_xmodem(covered)) + tail


def firmware_file(version, first, second, odd=b""):
    return b"LUMEOTEK FIRMWAR" + version + first + second + odd


def scan_report(tsid, frequency, symbol_rate, programs):
    b = bytearray(44168)
    struct.pack_into("<HB", b, 0, tsid, len(programs) & 0xFF)
    for i, (number, pcr, pmt, scrambled, name, streams) in enumerate(programs[:99]):
        at = 4 + i * 446
        b[at] = len(streams) & 0xFF
        for s, (kind, pid) in enumerate(streams[:99]):
            struct.pack_into("<HH", b, at + 2 + 4 * s, kind, pid)
        struct.pack_into("<HHHHH", b, at + 398, number, pcr, 0, pmt, scrambled)
        b[at + 410:at + 410 + min(len(name), 35)] = name[:35]
    struct.pack_into("<II", b, 44160, frequency, symbol_rate)
    return bytes(b)


# The first byte of a channel_import input: the dvbv5 format, no polarization given.
DVBV5 = b"\x00"
ENTRY = (b"[Sat]\n\tSERVICE_ID = 3\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS\n"
         b"\tFREQUENCY = 12000000\n\tSYMBOL_RATE = 22000000\n")
# A byte of each kind: blanks (skipped before a value), the line feed and NUL
# (they end a line), the carriage return and other control bytes, '=' (it ends
# a key), the bytes that mark a line ('#', '['), ordinary ones, bytes above 0x7F.
PADS = {"space": b" ", "tab": b"\t", "lf": b"\n", "nul": b"\0", "cr": b"\r", "vt": b"\v", "ff": b"\f",
        "bel": b"\a", "esc": b"\x1b", "del": b"\x7f", "equals": b"=", "hash": b"#", "bracket": b"[",
        "letter": b"A", "x80": b"\x80", "xff": b"\xff"}


def padded_values():
    """The overrun starts where key and value together pass 57 bytes."""
    for key, value in ((b"POLARIZATION", b"HORIZONTAL"), (b"ISDBT_LAYERA_MODULATION", b"QPSK")):
        start = 58 - len(key)
        for kind, pad in PADS.items():
            for side in ("before", "after"):
                for length in (start - 1, start, start + 1):
                    padding = pad * (length - len(value))
                    line = padding + value if side == "before" else value + padding
                    name = "pad_%s_%s_%s_%d.bin" % (key.decode().lower(), kind, side, length)
                    yield name, DVBV5 + ENTRY + b"\t" + key + b" = " + line + b"\n"


def scenario_programs(path):
    """The programs of a scenario's scan as scan_report() takes them."""
    with open(path) as f:
        scan = json.load(f)["scan"]

    def number(v):
        return int(v, 0) if isinstance(v, str) else v

    programs = [(p["program_number"], number(p["pcr_pid"]), number(p["pmt_pid"]), p.get("scrambled", 0),
                 p["name"].encode(), [(kind, number(pid)) for kind, pid in p["streams"]]) for p in scan["programs"]]
    return number(scan["transport_stream_id"]), scan["downlink_frequency"], scan["symbol_rate"], programs


def build():
    seeds = {}

    def seed(folder, name, data):
        seeds[os.path.join(HERE, "corpus", folder, name)] = data

    one = image([b"\x11" * 40, b"\x22" * 24])
    two = image([b"\x33" * 40, b"\x44" * 24])
    seed("firmware", "two_sections.bin", firmware_file(b"0105", one, two))
    seed("firmware", "bank2_odd.bin", b"\x01" + firmware_file(b"0212", one, two, b"\xff")[1:])
    seed("firmware", "one_section.bin", firmware_file(b"AB12", image([b"\x55" * 8]), image([b"\x66" * 8])))
    seed("firmware", "no_section.bin", firmware_file(b" 7-3", image([]), image([])))
    seed("firmware", "too_small.bin", b"LUMEOTEK FIRMWAR0105")

    tsid, frequency, symbol_rate, programs = scenario_programs(
        os.path.join(HERE, "..", "sim", "scenarios", "scan.json"))
    seed("scan_report", "scenario.bin", scan_report(tsid, frequency, symbol_rate, programs))
    seed("scan_report", "empty.bin", scan_report(1, 12188000, 27500, []))
    full = [(n, 0x100 + n, 0x20 + n, 0, b"Program %d" % n,
             [(6, 0x1000 + s) for s in range(3)] + [(3 + s % 2, 0x800 + s) for s in range(9)] + [(2, 0x700)])
            for n in range(120)]
    seed("scan_report", "overfull.bin", scan_report(7, 10000000, 1000, full))

    for name, data in make_file_fixtures.fixtures().items():
        seed("favorite_file" if name.startswith("favorites_") else "channel_file", name, data)
    for name, data in padded_values():
        seed("channel_import", name, data)
    return seeds


if __name__ == "__main__":
    sys.exit(generated.run(__doc__, build))
