#!/usr/bin/python3
"""A raw client of the control sockets, run inside the test's network namespace (abstract
names belong to the namespace), possibly under another uid.

    ctrl_frames.py <name> <hex frame>...

Connects to the abstract name, sends each hex-encoded chunk as one write (a short pause
between chunks), then reads until the server closes or 1.5 s pass without data. Prints one JSON
object: {"replies": [[flags, type, payload hex], ...], "eof": bool, "error": text or null}.
With "serve:<seconds>:<name>", listens on the name instead and prints what it received.
With the name "hold:<n>:<name>", opens n connections, sends nothing, and reports for each whether
the server closed it at once.
"""

import json
import socket
import struct
import sys
import time


def connect(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(b"\0" + name.encode())
    return s


def read_replies(s, quiet_s=1.5):
    s.settimeout(quiet_s)
    buf, eof = b"", False
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            eof = True
            break
        if not chunk:
            eof = True
            break
        buf += chunk
    replies = []
    while len(buf) >= 4:
        flags, typ, length = struct.unpack("<BBH", buf[:4])
        if len(buf) < 4 + length:
            break
        replies.append([flags, typ, buf[4:4 + length].hex()])
        buf = buf[4 + length:]
    return replies, eof


def serve(name, seconds):
    """Listens on the abstract name for `seconds`; prints what the clients sent (hex)."""
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(b"\0" + name.encode())
    srv.listen(4)
    print("listening", flush=True)
    srv.settimeout(0.2)
    got = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        c.settimeout(1.0)
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        c.close()
    print(json.dumps({"received": got.hex()}), flush=True)


def main():
    name = sys.argv[1]
    if name.startswith("serve:"):
        _, secs, real = name.split(":", 2)
        serve(real, float(secs))
        return
    if name.startswith("hold:"):
        _, n, real = name.split(":", 2)
        socks = [connect(real) for _ in range(int(n))]
        time.sleep(0.5)
        closed = []
        for s in socks:
            s.setblocking(False)
            try:
                closed.append(s.recv(1) == b"")
            except BlockingIOError:
                closed.append(False)
            except ConnectionResetError:
                closed.append(True)
        # The ones still open must still be served.
        served = []
        for s, c in zip(socks, closed):
            if c:
                served.append(None)
                continue
            s.setblocking(True)
            s.sendall(struct.pack("<BBH", 3, 2, 1) + b"/")
            r, _ = read_replies(s, 1.0)
            served.append(r)
        print(json.dumps({"closed": closed, "served": served}))
        return
    out = {"replies": [], "eof": False, "error": None}
    try:
        s = connect(name)
        chunks = [bytes.fromhex(h) for h in sys.argv[2:]]
        for i, c in enumerate(chunks):
            s.sendall(c)
            if i + 1 < len(chunks):
                time.sleep(0.3)
        out["replies"], out["eof"] = read_replies(s)
    except OSError as e:
        out["error"] = "%s" % e
    print(json.dumps(out))


if __name__ == "__main__":
    main()
