#!/usr/bin/python3
"""A DNS stand-in on UDP: answers A and AAAA queries for the names it is given (each with the
addresses of its family), NXDOMAIN for others.

    dns_standin.py --bind 127.0.0.1 --port 53 --record name=1.2.3.4 [--record name=2001:db8::1 ...]
                   [--log FILE]

prints "READY" once it listens; each query is appended to the log as "<type> <name>".
"""

import argparse
import socket
import struct
import sys


def parse_name(data, off):
    labels = []
    while True:
        n = data[off]
        if n == 0:
            return ".".join(labels), off + 1
        if n & 0xC0:
            raise ValueError("compressed name in a query")
        labels.append(data[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n


def answer(data, records, log):
    if len(data) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", data[:6])
    if qd != 1:
        return None
    name, off = parse_name(data, 12)
    qtype, qclass = struct.unpack("!HH", data[off:off + 4])
    question = data[12:off + 4]
    if log:
        with open(log, "a") as f:
            f.write("%d %s\n" % (qtype, name))
    family = {1: socket.AF_INET, 28: socket.AF_INET6}.get(qtype)
    addrs = [a for a in records.get(name.lower().rstrip("."), []) if (":" in a) == (family == socket.AF_INET6)]
    if family is None:
        addrs = []
    known = name.lower().rstrip(".") in records
    rcode = 0 if known else 3
    hdr = struct.pack("!HHHHHH", qid, 0x8180 | rcode | (flags & 0x0100), 1, len(addrs), 0, 0)
    body = question
    for a in addrs:
        raw = socket.inet_pton(family, a)
        body += struct.pack("!HHHIH", 0xC00C, qtype, 1, 30, len(raw)) + raw
    return hdr + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--record", action="append", default=[])
    ap.add_argument("--log")
    a = ap.parse_args()
    records = {}
    for r in a.record:
        name, addr = r.split("=", 1)
        records.setdefault(name.lower(), []).append(addr)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.bind, a.port))
    print("READY", flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        try:
            out = answer(data, records, a.log)
        except (ValueError, IndexError, struct.error):
            out = None
        if out:
            s.sendto(out, peer)


if __name__ == "__main__":
    sys.exit(main())
