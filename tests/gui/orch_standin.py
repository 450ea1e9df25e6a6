#!/usr/bin/python3
"""Stand-in for the lookup service and the customer's orchestrator (HTTPS).

Serves every host name it is given from one TLS server with certificates that openssl makes at
start (a CA and a server certificate naming the hosts). Each request is logged whole, one JSON
line per request (method, path, headers, body, its SHA-256 and length) into <dir>/requests.jsonl. Replies come from a
script, <dir>/script.json, read at every request: {"METHOD /path": reply or [replies...]}; a
list is consumed one reply per request (the last one stays; a changed script starts again); a key may begin with a host name
("orch.test POST /path") to answer that host alone. A reply is
{"status": 200, "body": <JSON value or text>, "headers": {...}, "delay": seconds}.
Paths not in the script get the built-in reply of the GUI's request, else 404.
An authenticator check is a reply {"totp": {"key": <Base32>, "first": reply, "ok": reply, "bad":
reply}}: a request whose JSON body carries "supportOtpCode" gets "ok" when the code is the key's
RFC 6238 code (SHA-1, 30 s steps, 6 digits, one step of slack), else "bad"; one without a code
gets "first".

    orch_standin.py --dir DIR --names localhost,orch.test [--port 0] [--ca-only]

prints "PORT <n>" once it listens; the CA is DIR/ca.crt.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import struct
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

DEFAULTS = {
    "POST /api/mobile/v1/orchinfo": {"status": 200, "body": {"code": 0, "orchDomain": "orch.test"}},
    "GET /static/version/privacyversion.json": {"status": 200, "body": {"privacyVersion": "2.0"}},
    "POST /api/mobile/auth/config": {"status": 200, "body": {"code": 0}},
    "GET /s/mobile/pubkey/obtain": {"status": 200, "body": {"key": "", "rsaType": [0, 1]}},
    "POST /api/mobile/v2/auth": {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tok-standin"}},
    "POST /api/mobile/v2/signout": {"status": 200, "body": {"code": 0}},
    "POST /api/mobile/v2/connect": {"status": 200, "body": {"code": 0}},
    "POST /s/mobile/v1/upgrade": {"status": 200, "body": {"code": 0}},
    "POST /api/mobile/v2/upgradeNotice": {"status": 200, "body": {"code": 0}},
    "POST /api/mobile/v2/getCustomerLogoUrl": {"status": 200, "body": {"code": 0}},
    "POST /s/mobile/error/resource/url": {"status": 200, "body": {"code": 0}},
    # The password pages ask for the rules each time they show: none by default.
    "POST /api/mobile/v2/Cryptographic/rule": {"status": 200, "body": {
        "code": 0, "confirmPwdSame": "The two passwords must be the same", "firstPwdRule": []}},
}


def make_certs(d, names, prefix=""):
    """A CA and a server certificate for the given DNS names (openssl, at test time)."""
    ca_key, ca_crt = os.path.join(d, prefix + "ca.key"), os.path.join(d, prefix + "ca.crt")
    key, csr, crt = (os.path.join(d, prefix + n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(d, prefix + "san.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    # EC keys: made at once even on a loaded machine.
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    run("openssl", "req", "-x509", *ec, "-nodes", "-keyout", ca_key, "-out", ca_crt,
        "-days", "2", "-subj", "/CN=AeroSpan test CA " + prefix, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=" + names[0])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
        f.write("extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


def totp(key_b32, step):
    """The 6-digit RFC 6238 code of a Base32 key for a 30-second step number."""
    key = base64.b32decode(key_b32.upper() + "=" * (-len(key_b32) % 8))
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


def totp_reply(r, body):
    try:
        code = json.loads(body or b"{}").get("supportOtpCode")
    except ValueError:
        code = None
    if code is None:
        return r["first"]
    now = int(time.time()) // 30
    good = any(totp(r["key"], now + d) == str(code) for d in (-1, 0, 1))
    return r["ok"] if good else r["bad"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply_for(self, key):
        script_path = os.path.join(self.server.dir, "script.json")
        with self.server.lock:
            script = {}
            if os.path.exists(script_path):
                with open(script_path) as f:
                    text = f.read()
                script = json.loads(text)
                # A new script starts its reply lists from the top.
                if text != self.server.script_text:
                    self.server.script_text = text
                    self.server.used.clear()
            used = self.server.used
            host = self.headers.get("Host", "").split(":")[0]
            if host + " " + key in script:
                key = host + " " + key
            r = script.get(key)
            if isinstance(r, list):
                i = used.get(key, 0)
                used[key] = i + 1
                r = r[min(i, len(r) - 1)]
            if r is None:
                r = DEFAULTS.get(key, {"status": 404, "body": {"code": 404, "message": "not found"}})
        return r

    def _handle(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        path = self.path.split("?")[0]
        rec = {"method": self.command, "path": self.path, "host": self.headers.get("Host", ""),
               "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("utf-8", "replace"),
               "sha256": hashlib.sha256(body).hexdigest(), "length": len(body)}
        with self.server.lock:
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(rec) + "\n")
        r = self._reply_for("%s %s" % (self.command, path))
        if "totp" in r:
            r = totp_reply(r["totp"], body)
        if r.get("delay"):
            time.sleep(r["delay"])
        payload = r.get("body", "")
        if isinstance(payload, (dict, list)):
            data = json.dumps(payload).encode()
        elif isinstance(payload, str):
            data = payload.encode()
        else:
            data = json.dumps(payload).encode()
        if r.get("raw_file"):
            with open(r["raw_file"], "rb") as f:
                data = f.read()
        self.send_response(r.get("status", 200))
        for k, v in r.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--names", default="localhost")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--prefix", default="")
    a = ap.parse_args()
    names = a.names.split(",")
    _, crt, key = make_certs(a.dir, names, a.prefix)
    srv = Server((a.bind, a.port), Handler)
    srv.dir = a.dir
    srv.lock = threading.Lock()
    srv.used = {}
    srv.script_text = None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
