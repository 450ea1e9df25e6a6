#!/usr/bin/python3
"""A stand-in comm server of the controller for the tests: it speaks the frame headers and the
controller schema (quiltnetMsg.proto, through the Python module protoc makes from it) over the
legacy transport (V2 frames, header and payload each enciphered with DES-CBC by `openssl`) or,
with --tls, over mutual TLS (V3 frames with their header checksum; the client must present a
certificate of the CA).

    comm_server_standin.py --listen 127.0.0.1:5000 (--key-file legacy.key | --tls CERT,KEY,CA)
                           --py DIR [--reject-logins N] [--silent-logins N] [--script FILE] [--every-login]

It prints one JSON line per event on standard output ("listening", "connected", "tls_failed",
"frame" with the header fields and the envelope as a dictionary, "closed"). After a login it
answers Type 402 (the first N logins with errorCode 1, a rejection; the first M connections
after --silent-logins M get no answer at all), then runs the steps of the script, one JSON object per
line (with --every-login, again for every connection): {"send": {"type": T, "customer": C, "client": ID (both optional, else the login's), "envelope":
{...}, "checksum": "bad" (optional, V3), "len": L (optional: this header Len and no payload)}}, {"expect": T} (wait for
a frame of that Type), {"close": true}, {"sleep": seconds}, {"wait_file": PATH} (go on once PATH
exists: a test releases the next step when it is ready for it). Every connection after the
script's end is only logged in and kept open. Stops on SIGTERM.

Any message of the schema goes out through "send": for example the communication-key notification
{"send": {"type": 151, "envelope": {"msgBase": {"commKeyNotify": {"kmKeyNotify": {...}}}}}}, answered
by a frame of Type 152 ({"expect": 152}), or a configuration task of category 101 with its "keyInfo".
"""

import argparse
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import time

V2 = struct.Struct(">HHIHHII")
V3 = struct.Struct(">BBHIIHHII")


def checksum(data):
    """RFC 1071 sum of 16-bit big-endian words, complemented."""
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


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
        self.tls = None
        if args.tls:
            cert, key, ca = args.tls.split(",")
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
            self.tls.load_verify_locations(ca)
            self.tls.verify_mode = ssl.CERT_REQUIRED
        else:
            self.key, self.iv = load_key(args.key_file)
        self.rejects_left = args.reject_logins
        self.silent_left = args.silent_logins
        self.script = []
        if args.script:
            with open(args.script) as f:
                self.script = [json.loads(l) for l in f if l.strip()]
        self.whole_script = list(self.script)
        self.ids = None

    def emit(self, **kw):
        print(json.dumps(kw), flush=True)

    def decode(self, payload):
        env = self.pb2.PayloadType()
        env.ParseFromString(payload)
        return self.json_format.MessageToDict(env, preserving_proto_field_name=True)

    def read_frame(self, conn):
        if self.tls:
            raw = recv_exact(conn, V3.size)
            version, _, _, customer, client, orch, typ, length, tid = V3.unpack(raw)
            payload = recv_exact(conn, length)
            return {"version": version, "checksum_ok": checksum(raw) == 0, "orch": orch, "customer": customer,
                    "client": client, "type": typ, "transaction_id": tid, "envelope": self.decode(payload)}
        hdr = des(recv_exact(conn, 24), self.key, self.iv, decrypt=True)
        magic, orch, customer, client, typ, length, tid = V2.unpack(hdr)
        payload = des(recv_exact(conn, length), self.key, self.iv, decrypt=True)
        return {"magic": magic, "orch": orch, "customer": customer, "client": client, "type": typ,
                "transaction_id": tid, "envelope": self.decode(payload)}

    def send_frame(self, conn, typ, env_dict, customer=None, tid=None, bad_checksum=False, length=None,
                   client=None):
        env = self.pb2.PayloadType()
        self.json_format.ParseDict(env_dict, env)
        if not env.HasField("netId"):
            env.netId = 0
        payload = env.SerializeToString()
        orch, cust, own = self.ids
        client = own if client is None else client
        if tid is None:
            tid = env.transactionId
        cust = cust if customer is None else customer
        if self.tls:
            hlen = len(payload) if length is None else length
            hdr = V3.pack(0x30, 0, 0, cust, client, orch, typ, hlen, tid)
            hdr = hdr[:2] + struct.pack(">H", checksum(hdr) ^ (0x5A5A if bad_checksum else 0)) + hdr[4:]
            conn.sendall(hdr if length is not None else hdr + payload)
            return
        payload = des(payload, self.key, self.iv)
        hlen = len(payload) if length is None else length
        hdr = des(V2.pack(202, orch, cust, client, typ, hlen, tid), self.key, self.iv)
        conn.sendall(hdr if length is not None else hdr + payload)

    def serve(self, conn):
        if self.args.every_login:
            self.script = list(self.whole_script)
        if self.silent_left > 0:
            # A silent controller: it reads what comes and answers nothing until the agent leaves.
            self.silent_left -= 1
            while True:
                self.emit(event="frame", **self.read_frame(conn))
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
                                tid=s.get("envelope", {}).get("transactionId", 0),
                                bad_checksum=s.get("checksum") == "bad", length=s.get("len"), client=s.get("client"))
            elif "expect" in step:
                while True:
                    f = self.read_frame(conn)
                    self.emit(event="frame", **f)
                    if f["type"] == step["expect"]:
                        break
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "wait_file" in step:
                # Frames that come meanwhile are read and logged as they arrive.
                while not os.path.exists(step["wait_file"]):
                    if select.select([conn], [], [], 0.1)[0]:
                        self.emit(event="frame", **self.read_frame(conn))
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
            self.emit(event="connected", peer=peer[0], local=conn.getsockname()[0])
            if self.tls:
                try:
                    conn.settimeout(15)
                    conn = self.tls.wrap_socket(conn, server_side=True)
                    conn.settimeout(None)
                    self.emit(event="tls", version=conn.version(),
                              client_cert=dict(x[0] for x in conn.getpeercert()["subject"]))
                except (ssl.SSLError, OSError) as e:
                    self.emit(event="tls_failed", error=str(e))
                    conn.close()
                    self.emit(event="closed")
                    continue
            try:
                self.serve(conn)
            except (ConnectionError, OSError, subprocess.CalledProcessError) as e:
                self.emit(event="error", error=str(e))
            conn.close()
            self.emit(event="closed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--key-file")
    ap.add_argument("--tls", help="CERT,KEY,CA: mutual TLS with V3 frames instead of the legacy transport")
    ap.add_argument("--py", required=True, help="folder of quiltnetMsg_pb2.py")
    ap.add_argument("--reject-logins", type=int, default=0)
    ap.add_argument("--silent-logins", type=int, default=0, help="connections that get no answer")
    ap.add_argument("--script")
    ap.add_argument("--every-login", action="store_true", help="run the script again for every connection")
    args = ap.parse_args()
    if not args.key_file and not args.tls:
        ap.error("one of --key-file and --tls is needed")
    sys.path.insert(0, args.py)
    import quiltnetMsg_pb2 as pb2  # noqa: E402
    from google.protobuf import json_format  # noqa: E402
    Server(args, pb2, json_format).run()


if __name__ == "__main__":
    main()
