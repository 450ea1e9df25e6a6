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
With "idle:<n>:<seconds>:<name>", opens n connections, sends nothing, and reports for each the
seconds after which the server closed it (null: still open after <seconds>).
With "flood:<seconds>:<name>", sends requests without reading a reply and reports whether the
server dropped the connection within <seconds>.
With "storm:<seconds>:<name>", connects and closes as fast as it can for <seconds>.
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


def idle(n, seconds, name):
    socks = [connect(name) for _ in range(n)]
    start = time.monotonic()
    closed = [None] * n
    for s in socks:
        s.setblocking(False)
    while time.monotonic() - start < seconds and None in closed:
        for i, s in enumerate(socks):
            if closed[i] is not None:
                continue
            try:
                if s.recv(64) == b"":
                    closed[i] = round(time.monotonic() - start, 2)
            except BlockingIOError:
                pass
            except OSError:
                closed[i] = round(time.monotonic() - start, 2)
        time.sleep(0.05)
    print(json.dumps({"closed_after": closed}))


def flood(seconds, name):
    s = connect(name)
    s.setblocking(False)
    frame = struct.pack("<BBH", 3, 2, 1) + b"/"
    sent, dropped = 0, False
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not dropped:
        try:
            s.send(frame * 64)
            sent += 64
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            dropped = True
    print(json.dumps({"dropped": dropped, "sent": sent}))


def storm(seconds, name):
    n = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            connect(name).close()
            n += 1
        except OSError:
            pass
    print(json.dumps({"connects": n}))


def main():
    name = sys.argv[1]
    if name.startswith("idle:"):
        _, n, secs, real = name.split(":", 3)
        idle(int(n), float(secs), real)
        return
    if name.startswith("flood:"):
        _, secs, real = name.split(":", 2)
        flood(float(secs), real)
        return
    if name.startswith("storm:"):
        _, secs, real = name.split(":", 2)
        storm(float(secs), real)
        return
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
            try:
                s.sendall(c)
            except (BrokenPipeError, ConnectionResetError):
                # A refused peer is answered and closed before it sends: read the answer.
                break
            if i + 1 < len(chunks):
                time.sleep(0.3)
        out["replies"], out["eof"] = read_replies(s)
    except OSError as e:
        out["error"] = "%s" % e
    print(json.dumps(out))


if __name__ == "__main__":
    main()
