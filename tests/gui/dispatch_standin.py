#!/usr/bin/python3
"""Stand-in for the datapath's loopback dispatch server, as the GUI's statistics client meets it.

Serves module 2 type 16 (tunnel dump) with one UP tunnel whose byte counters grow by 375,000 at
every request, and module 4 type 22 (tunnel address). Every request header is appended to
<dir>/dispatch.log in hex, one line each.

    dispatch_standin.py --dir DIR          prints "PORT <n>" once it listens on 127.0.0.1
"""

import argparse
import os
import socket
import struct
import sys
import threading

HDR = struct.Struct("=BBHI")


def serve(conn, d, state):
    with conn:
        while True:
            raw = b""
            while len(raw) < 8:
                chunk = conn.recv(8 - len(raw))
                if not chunk:
                    return
                raw += chunk
            ver, mod, typ, length = HDR.unpack(raw)
            rest = length - 8
            while rest > 0:
                chunk = conn.recv(rest)
                if not chunk:
                    return
                rest -= len(chunk)
            with state["lock"]:
                with open(os.path.join(d, "dispatch.log"), "a") as f:
                    f.write(raw.hex() + "\n")
                state["n"] += 1
                n = state["n"]
            if mod == 2 and typ == 16:
                tx = rx = 375000 * n
                text = ("{1:2:3} State: UP\n{1:2:3} Tunnel(txbytes/rxbytes/txpkts/rxpkts): %d,%d,%d,%d\n  \n"
                        % (tx, rx, n, n)).encode()
            elif mod == 4 and typ == 22:
                text = b"10.8.0.2, 0000:0000:0000:0000:0000:0000:0000:0002\n"
            else:
                text = struct.pack("=i", -1)
            conn.sendall(HDR.pack(0, mod, typ, 8 + len(text)) + text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    state = {"lock": threading.Lock(), "n": 0}
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, a.dir, state), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
