#!/usr/bin/python3
"""A raw client of the datapath's loopback channels, run inside the test's network namespace,
possibly under another uid. It speaks the frames as the channels define them (host byte order).

    loopback_channels.py dispatch <port> <module> <type> [<payload hex>]
    loopback_channels.py imc <port> <module> <operation> [<payload hex>]
    loopback_channels.py notify <port> <seconds> [<module> <type> <payload hex>]

A payload of "-" is read, as hex, from standard input (for payloads too long for an argument).

Connects to 127.0.0.1:<port>, sends one request and reads one reply (at most 5 s, or QN_CHANNEL_TIMEOUT seconds). Prints one
JSON object:
    dispatch: {"reply": [version, module, type, payload hex] or null, "closed": bool, "error": text or null}
    imc:      {"reply": [return code, payload hex] or null, "closed": bool, "error": text or null}
"closed" tells that the server ended the connection without a (whole) reply; "error" that the
connection could not be made (for example "refused").

notify: connects to the datapath's notify port as a notify client, sends the one frame given (an
agent's answer, such as module 2 type 240), then prints one JSON line per frame received, as it
arrives: {"frame": [module, type, payload hex]}; after <seconds>, or when the server ends the
connection, a last line {"end": "time" | "closed" | error text}.
"""

import json
import os
import socket
import struct
import sys
import time

DISPATCH_HDR = struct.Struct("<BBHI")  # Version, Module, Type, Length (header included)
IMC_REQ_HDR = struct.Struct("<BxH4xQ")  # Mod, OpType, PayloadBytes (header excluded)
IMC_REPLY_HDR = struct.Struct("<i4xQ")  # RetCode, PayloadBytes


class Closed(Exception):
    pass


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = s.recv(n - len(buf))
        except ConnectionResetError:
            raise Closed()
        if not chunk:
            raise Closed()
        buf += chunk
    return buf


def dispatch(s, module, typ, payload):
    s.sendall(DISPATCH_HDR.pack(0, module, typ, DISPATCH_HDR.size + len(payload)) + payload)
    version, mod, t, length = DISPATCH_HDR.unpack(recv_exact(s, DISPATCH_HDR.size))
    body = recv_exact(s, max(0, length - DISPATCH_HDR.size))
    return [version, mod, t, body.hex()]


def imc(s, module, op, payload):
    s.sendall(IMC_REQ_HDR.pack(module, op, len(payload)) + payload)
    code, length = IMC_REPLY_HDR.unpack(recv_exact(s, IMC_REPLY_HDR.size))
    return [code, recv_exact(s, length).hex()]


def notify(argv):
    port, seconds = int(argv[2]), float(argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    end = "time"
    deadline = time.monotonic() + seconds
    try:
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        if len(argv) > 6:
            payload = bytes.fromhex(argv[6])
            s.sendall(DISPATCH_HDR.pack(0, int(argv[4]), int(argv[5]), DISPATCH_HDR.size + len(payload)) + payload)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                _, mod, typ, length = DISPATCH_HDR.unpack(recv_exact(s, DISPATCH_HDR.size))
                if length < DISPATCH_HDR.size:
                    end = "bad length %d" % length
                    break
                body = recv_exact(s, length - DISPATCH_HDR.size)
            except socket.timeout:
                break
            print(json.dumps({"frame": [mod, typ, body.hex()]}), flush=True)
    except Closed:
        end = "closed"
    except OSError as e:
        end = str(e)
    s.close()
    print(json.dumps({"end": end}), flush=True)
    return 0


def main(argv):
    if argv[1] == "notify":
        return notify(argv)
    kind, port, module, op = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    payload = b""
    if len(argv) > 5:
        payload = bytes.fromhex(sys.stdin.read().strip() if argv[5] == "-" else argv[5])
    out = {"reply": None, "closed": False, "error": None}
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(float(os.environ.get("QN_CHANNEL_TIMEOUT", "5")))
    try:
        s.connect(("127.0.0.1", port))
    except ConnectionRefusedError:
        out["error"] = "refused"
    except OSError as e:
        out["error"] = str(e)
    if out["error"] is None:
        try:
            out["reply"] = (dispatch if kind == "dispatch" else imc)(s, module, op, payload)
        except (Closed, BrokenPipeError):
            out["closed"] = True
        except socket.timeout:
            out["error"] = "no reply in time"
    s.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
