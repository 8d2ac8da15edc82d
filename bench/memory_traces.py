#!/usr/bin/env python3
"""Traces that measure svtrace's memory per name and per payload.

  memory_traces.py names OUT [--ids 100000] [--name-bytes 4096]
      Binds each of IDS ids once to its own name of NAME_BYTES bytes (no
      library knows them), all before the first event, then gives each id one
      event: the names' bytes dominate the trace (412 MB with the defaults).

  memory_traces.py payload OUT [--mib 256]
      A few small events around one event whose payload of MIB mebibytes no
      library decodes, so every output shows it as hex.

Peak memory: /usr/bin/time -f %M svtrace dump OUT -o /dev/null (docs/performance.md).
"""
import argparse
import struct
import sys

MAGIC = b"SVTRACE\x1a"


def header():
    return MAGIC + struct.pack("<II", 1, 16)


def assignment(ident, name):
    return struct.pack("<BII", 1, ident, len(name)) + name + b"\0"


def event(ident, ts, payload):
    return struct.pack("<BIQI", 2, ident, ts, len(payload)) + payload


def long_name(ident, size):
    head = b"/custom/n%d/" % ident
    return head + b"n" * (size - len(head))


def names_trace(out, ids, name_bytes):
    out.write(header())
    for ident in range(ids):
        out.write(assignment(ident, long_name(ident, name_bytes)))
    for ident in range(ids):
        out.write(event(ident, 1000 + ident, struct.pack("<Q", ident)))


def payload_trace(out, mib):
    out.write(header())
    out.write(assignment(1, b"/custom/blob"))
    out.write(assignment(2, b"/custom/small"))
    out.write(event(2, 10, b"\x01\x02\x03\x04"))
    size = mib << 20
    out.write(struct.pack("<BIQI", 2, 1, 20, size))
    block = bytes(range(256)) * 4096  # 1 MiB
    left = size
    while left:
        n = min(left, len(block))
        out.write(block[:n])
        left -= n
    out.write(event(2, 30, b"\x05\x06\x07\x08"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    names = sub.add_parser("names")
    names.add_argument("out")
    names.add_argument("--ids", type=int, default=100000)
    names.add_argument("--name-bytes", type=int, default=4096)
    payload = sub.add_parser("payload")
    payload.add_argument("out")
    payload.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    with open(args.out, "wb") as out:
        if args.kind == "names":
            if not 16 <= args.name_bytes <= 4096:
                sys.exit("--name-bytes: 16 to 4096")
            names_trace(out, args.ids, args.name_bytes)
        else:
            payload_trace(out, args.mib)


if __name__ == "__main__":
    main()
