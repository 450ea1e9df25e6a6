#!/usr/bin/python3
"""Stand-in for the diagnosis upload server: an HTTPS server on 127.0.0.1.

PUT and POST bodies are stored as <dir>/<n>.body (n counts from 1) with the request line and the
headers in <dir>/<n>.head; each request is answered with the status given on the command line
(--status, default 200). The certificate is given on the command line, so a test can present one
its client does not trust or one for another name. The chosen port is printed as "PORT <n>".

With --hold a request is never answered: its request line and headers go to <dir>/<n>.held, and
the transfer is held open, its body read and dropped, until the client gives up or the server is
ended; a test sees there that an upload is under way.
"""

import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--hold", action="store_true")
    args = ap.parse_args()
    lock = threading.Lock()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def store(self):
            if args.hold:
                with lock:
                    count[0] += 1
                    n = count[0]
                path = os.path.join(args.dir, "%d.held" % n)
                with open(path + ".part", "w") as f:
                    f.write(self.command + " " + self.path + "\n")
                    for k, v in self.headers.items():
                        f.write(k.lower() + ": " + v + "\n")
                os.rename(path + ".part", path)
                # Until the client closes the connection: a read returns nothing then.
                while self.rfile.read1(65536):
                    pass
                self.close_connection = True
                return
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length > 0 else b""
            with lock:
                count[0] += 1
                n = count[0]
            with open(os.path.join(args.dir, "%d.head" % n), "w") as f:
                f.write(self.command + " " + self.path + "\n")
                for k, v in self.headers.items():
                    f.write(k.lower() + ": " + v + "\n")
            with open(os.path.join(args.dir, "%d.body" % n), "wb") as f:
                f.write(body)
            self.send_response(args.status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        do_PUT = store
        do_POST = store

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
