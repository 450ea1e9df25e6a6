#!/usr/bin/python3
"""Stand-in for the device authentication service: an HTTPS server on 127.0.0.1.

It answers GET requests whose "token" header and "sign" header (MD5 of the query text followed by
"&secretKey=" and the secret key, as 32 upper-case hexadecimal digits) are right with the JSON
answer given on the command line, and anything else with 403. In "stall" mode it completes the
TLS handshake and never answers. Every request line and its headers are appended to the log
file. The chosen port is printed as "PORT <n>" on standard output.
"""

import argparse
import hashlib
import http.server
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--answer", required=True, help="JSON text of a successful answer")
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", choices=["ok", "stall"], default="ok")
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as f:
                f.write("GET " + self.path + "\n")
                for k, v in self.headers.items():
                    f.write(k.lower() + ": " + v + "\n")
                f.write("\n")
            if args.mode == "stall":
                time.sleep(3600)
                return
            query = urllib.parse.urlsplit(self.path).query
            signed = query
            params = urllib.parse.parse_qs(query)
            if "sip" in params:
                signed = query[: query.rindex("&sip=")]
            want = hashlib.md5((signed + "&secretKey=" + args.secret).encode()).hexdigest().upper()
            ok = (self.headers.get("token") == args.token and self.headers.get("sign") == want
                  and "secretKey" not in params)
            body = (args.answer if ok else '{"error":"denied"}').encode()
            self.send_response(200 if ok else 403)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    httpd = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("PORT %d" % httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
