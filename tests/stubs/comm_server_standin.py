#!/usr/bin/python3
"""A stand-in comm server of the controller for the tests: it speaks the frame headers and the
controller schema (quiltnetMsg.proto, through the Python module protoc makes from it) over the
legacy transport (V2 frames, header and payload each enciphered with DES-CBC by `openssl`).

    comm_server_standin.py --listen 127.0.0.1:5000 --key-file legacy.key --py DIR [--reject-logins N]
                           [--script FILE]

It prints one JSON line per event on standard output ("listening", "connected", "frame" with the
header fields and the envelope as a dictionary, "closed"). After a login it answers Type 402
(the first N logins with errorCode 1, a rejection), then runs the steps of the script, one JSON
object per line: {"send": {"type": T, "customer": C (optional), "envelope": {...}}},
{"expect": T} (wait for a frame of that Type), {"close": true}, {"sleep": seconds}. Every
connection after the script's end is only logged in and kept open. Stops on SIGTERM.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import time

V2 = struct.Struct(">HHIHHII")


def load_key(path):
    key = iv = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("key="):
                key = line[4:12].encode()
            elif line.startswith("iv="):
                iv = line[3:11].encode()
    return key.hex(), iv.hex()


def des(data, key, iv, decrypt=False):
    args = ["openssl", "enc", "-des-cbc", "-K", key, "-iv", iv, "-provider", "legacy", "-provider", "default"]
    if decrypt:
        args.append("-d")
    r = subprocess.run(args, input=data, capture_output=True, check=True)
    return r.stdout


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("peer closed")
        buf += chunk
    return buf


class Server:
    def __init__(self, args, pb2, json_format):
        self.args = args
        self.pb2 = pb2
        self.json_format = json_format
        self.key, self.iv = load_key(args.key_file)
        self.rejects_left = args.reject_logins
        self.script = []
        if args.script:
            with open(args.script) as f:
                self.script = [json.loads(l) for l in f if l.strip()]
        self.ids = None

    def emit(self, **kw):
        print(json.dumps(kw), flush=True)

    def read_frame(self, conn):
        hdr = des(recv_exact(conn, 24), self.key, self.iv, decrypt=True)
        magic, orch, customer, client, typ, length, tid = V2.unpack(hdr)
        payload = des(recv_exact(conn, length), self.key, self.iv, decrypt=True)
        env = self.pb2.PayloadType()
        env.ParseFromString(payload)
        d = self.json_format.MessageToDict(env, preserving_proto_field_name=True)
        return {"magic": magic, "orch": orch, "customer": customer, "client": client, "type": typ,
                "transaction_id": tid, "envelope": d}

    def send_frame(self, conn, typ, env_dict, customer=None, tid=None):
        env = self.pb2.PayloadType()
        self.json_format.ParseDict(env_dict, env)
        if not env.HasField("netId"):
            env.netId = 0
        payload = des(env.SerializeToString(), self.key, self.iv)
        orch, cust, client = self.ids
        if tid is None:
            tid = env.transactionId
        hdr = V2.pack(202, orch, cust if customer is None else customer, client, typ, len(payload), tid)
        conn.sendall(des(hdr, self.key, self.iv) + payload)

    def serve(self, conn):
        while True:
            f = self.read_frame(conn)
            self.emit(event="frame", **f)
            if f["type"] == 401:
                self.ids = (f["orch"], f["customer"], f["client"])
                tid = f["transaction_id"]
                if self.rejects_left > 0:
                    self.rejects_left -= 1
                    self.send_frame(conn, 402, {"netId": 0, "transactionId": tid, "errorCode": 1}, tid=tid)
                    continue
                self.send_frame(conn, 402, {"netId": 0, "transactionId": tid}, tid=tid)
                break
        while self.script:
            step = self.script.pop(0)
            self.emit(event="step", step=step)
            if "send" in step:
                s = step["send"]
                self.send_frame(conn, s["type"], s.get("envelope", {}), customer=s.get("customer"),
                                tid=s.get("envelope", {}).get("transactionId", 0))
            elif "expect" in step:
                while True:
                    f = self.read_frame(conn)
                    self.emit(event="frame", **f)
                    if f["type"] == step["expect"]:
                        break
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "close" in step:
                return
        while True:
            f = self.read_frame(conn)
            self.emit(event="frame", **f)

    def run(self):
        host, port = self.args.listen.rsplit(":", 1)
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((host, int(port)))
        ls.listen(4)
        self.emit(event="listening")
        while True:
            conn, peer = ls.accept()
            self.emit(event="connected", peer=peer[0])
            try:
                self.serve(conn)
            except (ConnectionError, OSError, subprocess.CalledProcessError) as e:
                self.emit(event="error", error=str(e))
            conn.close()
            self.emit(event="closed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--key-file", required=True)
    ap.add_argument("--py", required=True, help="folder of quiltnetMsg_pb2.py")
    ap.add_argument("--reject-logins", type=int, default=0)
    ap.add_argument("--script")
    args = ap.parse_args()
    sys.path.insert(0, args.py)
    import quiltnetMsg_pb2 as pb2  # noqa: E402
    from google.protobuf import json_format  # noqa: E402
    Server(args, pb2, json_format).run()


if __name__ == "__main__":
    main()
