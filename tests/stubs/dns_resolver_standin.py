#!/usr/bin/python3
"""A DNS resolver stand-in: answers every query on UDP ADDR:53 with one A record (the address
given) for the name asked, echoing the id and the question. Prints "ready" once bound.

    dns_resolver_standin.py ADDR ANSWER
"""

import socket
import struct
import sys


def answer(query, addr):
    qid, flags = struct.unpack("!HH", query[:4])
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    head = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100), 1, 1, 0, 0)
    record = struct.pack("!HHHLH", 0xc00c, 1, 1, 60, 4) + socket.inet_aton(addr)
    return head + question + record


def main():
    listen, addr = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    print("ready", flush=True)
    while True:
        query, peer = s.recvfrom(2048)
        if len(query) >= 12:
            s.sendto(answer(query, addr), peer)


if __name__ == "__main__":
    main()
