#!/usr/bin/python3
"""A raw client of the agent's command-line socket (abstract "\\0UNIX.domain", address length
110), run inside the test's network namespace, possibly under another uid.

    agent_cmdline.py <module> <cmd> [<text>]

Sends one request (the text with its terminating NUL when given) and reads until the server
closes or 3 s pass. Prints one JSON object: {"code": int or null, "text": str or null,
"eof": bool, "error": text or null}.
"""

import json
import socket
import struct
import sys


def main():
    module, cmd = int(sys.argv[1]), int(sys.argv[2])
    payload = (sys.argv[3].encode() + b"\0") if len(sys.argv) > 3 else b""
    out = {"code": None, "text": None, "eof": False, "error": None}
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(b"\0UNIX.domain".ljust(108, b"\0"))
        try:
            s.sendall(struct.pack("<BBHH", module, 0, cmd, len(payload)) + payload)
        except (BrokenPipeError, ConnectionResetError):
            # The server may close a refused peer before the request is written.
            out["eof"] = True
            print(json.dumps(out))
            return
        s.settimeout(3.0)
        buf = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                out["eof"] = True
                break
            if not chunk:
                out["eof"] = True
                break
            buf += chunk
        if len(buf) >= 8:
            code, length = struct.unpack("<iI", buf[:8])
            out["code"] = code
            out["text"] = buf[8:8 + length].decode(errors="replace")
    except OSError as e:
        out["error"] = str(e)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
