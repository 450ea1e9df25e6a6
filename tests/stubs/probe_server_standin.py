#!/usr/bin/python3
"""A probe server for the agent's traffic emulations, speaking the probe-server wire.

It listens for create-job requests on a TCP control port, answers each with an acknowledgement
naming a data port of its own, and then serves the job on that data socket:

- UDP, audio and video (0, 11, 12, 21, 22): answers each client heartbeat with its own (its send
  counter, the echoed time stamp, its smoothed and latest loss of the client's packets), sends
  PktNum data packets of PktLen bytes at the job's interval (until cancelled when PktNum is 0),
  RTP-framed for 12 and 22, and then the end-of-reception notice.
- Signalling (3, 4, 25, 27, 29, 31): one result per client data packet (88 bytes for SIP, 116 for
  the others, with the client's address and port as seen here).
- A cancel on the data socket ends the job.

Every job and every cancel is printed as one line on stdout ("job proto=... ", "cancel proto=...")
after the line "ready". Options set the flags of the results and make the server close the data
connection of chosen protocols once their first result has gone, or write the results of a
stream as the byte stream allows it to arrive: all in one write once the job's last packet is in
("coalesce"), or each in two writes some time apart ("split"), or make it read the data of chosen
signalling protocols and never answer it (each packet read is printed, "muted proto=P n=N").

    probe_server_standin.py ADDR PORT [--sip-flags L,C,N] [--flags L,C] [--close-proto P,...]
                            [--stream-results coalesce|split] [--mute-proto P,...]
"""

import argparse
import socket
import struct
import sys
import threading
import time

DATA_LEN = 84
STREAMS = {0, 11, 12, 21, 22}
RTP = {12, 22}
SIGNALLING = {3, 4, 25, 27, 29, 31}
UDP_PROTOS = {0, 4, 11, 12, 21, 22}
RESULT_OP = {3: 5, 4: 5, 31: 6, 25: 7, 27: 8, 29: 9}
OUT = threading.Lock()


def say(text):
    with OUT:
        print(text, flush=True)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf


def data_msg(op, length, record=b"", peer_port=0):
    """Message header and data header (84 bytes), then the record, padded to length."""
    head = struct.pack("!BBH", 0, 0, length & 0xffff) + struct.pack("!HHIIIIII", op, peer_port, 0, 0, 0, 0, 0, 0)
    body = head + bytes(52) + record
    return body + bytes(max(0, length - len(body)))


class Loss:
    """Loss of the peer's packets on the scale 8000 = 100 %, one sample per 10 new packets."""

    def __init__(self):
        self.last_send = self.last_recv = 0
        self.smoothed = self.latest = 0

    def sample(self, send_cnt, recv_cnt):
        ds = (send_cnt - self.last_send) & 0xffffffff
        if ds < 10:
            return
        dr = min((recv_cnt - self.last_recv) & 0xffffffff, ds)
        loss = min((ds - dr) * 8000 // ds, 2000)
        self.smoothed = (7 * self.smoothed + loss) // 8
        self.latest = loss
        self.last_send, self.last_recv = send_cnt, recv_cnt


class Job:
    def __init__(self, server, req, addr):
        self.server = server
        self.op, = struct.unpack("!H", req[4:6])
        self.proto, = struct.unpack("!I", req[16:20])
        little = self.proto in SIGNALLING
        self.pkt_len, = struct.unpack("!I", req[8:12])
        self.pkt_num, = struct.unpack("<I" if little else "!I", req[12:16])
        self.sec, self.usec = struct.unpack("!II", req[20:28])
        self.union = req[32:84]
        self.sent = 0
        self.received = 0
        self.loss = Loss()
        self.peer = None
        self.held = b""
        self.stop = threading.Event()
        kind = socket.SOCK_DGRAM if self.proto in UDP_PROTOS else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind((addr, 0))
        if kind == socket.SOCK_STREAM:
            self.sock.listen(1)
        self.port = self.sock.getsockname()[1]

    def describe(self):
        return "job proto=%d pktlen=%d pktnum=%d interval=%d.%06d union=%s" % (
            self.proto, self.pkt_len, self.pkt_num, self.sec, self.usec, self.union.rstrip(b"\0").hex())

    def send(self, conn, msg):
        try:
            if conn is None:
                self.sock.sendto(msg, self.peer)
            else:
                conn.sendall(msg)
        except OSError:
            self.stop.set()

    def pace(self):
        """The server's data packets of a packet stream, then its end notice."""
        interval = self.sec + self.usec / 1e6
        while self.peer is None and not self.stop.is_set():
            time.sleep(0.01)
        n = 0
        nxt = time.monotonic()
        while not self.stop.is_set() and (self.pkt_num == 0 or n < self.pkt_num):
            length = max(self.pkt_len, DATA_LEN + (16 if self.proto in RTP else 0))
            msg = data_msg(0, length)
            if self.proto in RTP:
                msg = struct.pack("!BBHII", 0x80, 0x60, n & 0xffff, n * 1800, 0x5EED) + bytes(4) + msg[:length - 16]
                msg = msg[:18] + struct.pack("!H", length & 0xffff) + msg[20:]
            self.sent += 1
            self.send(None, msg)
            n += 1
            nxt += interval if interval > 0 else 0.001
            time.sleep(max(0, nxt - time.monotonic()))
        if not self.stop.is_set():
            self.sent += 1
            self.send(None, data_msg(4, DATA_LEN))

    def heartbeat(self, msg):
        send_cnt, stamp, _smoothed = struct.unpack("!IIH", msg[4:14])
        self.loss.sample(send_cnt, self.received)
        self.sent += 1
        self.send(None, struct.pack("!BBHIIHH", 1, 1, 16, self.sent, stamp, self.loss.smoothed, self.loss.latest))

    def result(self, conn, peer):
        if self.proto in self.server.mute_protos:
            say("muted proto=%d n=%d" % (self.proto, self.received))
            return
        msg = self.result_msg(peer)
        mode = self.server.stream_results if conn is not None else ""
        if mode == "coalesce":
            self.held += msg
            if self.received < self.pkt_num:
                return
            msg, self.held = self.held, b""
        elif mode == "split":
            self.send(conn, msg[:40])
            time.sleep(0.05)
            msg = msg[40:]
        self.send(conn, msg)

    def result_msg(self, peer):
        op = RESULT_OP[self.proto]
        if op == 5:
            rec = struct.pack("!BBBB", *self.server.sip_flags, 0)
            msg = data_msg(op, 88, rec)
        else:
            loss, complete = self.server.flags
            rec = struct.pack("!BBH", complete, loss, peer[1])
            rec += socket.inet_aton(peer[0]) + bytes(8) + bytes(16)
            msg = data_msg(op, 116, rec)
        return msg

    def serve_udp(self):
        if self.proto in STREAMS:
            threading.Thread(target=self.pace, daemon=True).start()
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                msg, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            self.peer = peer
            if len(msg) >= 16 and msg[0] == 1:
                self.heartbeat(msg)
                continue
            body = msg[16:] if self.proto in RTP and len(msg) > 16 else msg
            if len(body) >= DATA_LEN and body[0] == 0:
                op, = struct.unpack("!H", body[4:6])
                if op == 2:
                    say("cancel proto=%d len=%d" % (self.proto, len(msg)))
                    self.stop.set()
                elif op == 0:
                    self.received += 1
                    if self.proto in SIGNALLING:
                        self.result(None, peer)

    def serve_tcp(self):
        self.sock.settimeout(5)
        try:
            conn, peer = self.sock.accept()
        except OSError:
            return
        with conn:
            while not self.stop.is_set():
                head = recv_exact(conn, 4)
                if head is None:
                    break
                length, = struct.unpack("!H", head[2:4])
                rest = recv_exact(conn, max(0, length - 4))
                if rest is None:
                    break
                msg = head + rest
                if head[0] != 0 or len(msg) < DATA_LEN:
                    continue
                op, = struct.unpack("!H", msg[4:6])
                if op == 2:
                    say("cancel proto=%d len=%d" % (self.proto, len(msg)))
                    break
                self.received += 1
                self.result(conn, peer)
                if self.proto in self.server.close_protos:
                    say("closed proto=%d" % self.proto)
                    conn.shutdown(socket.SHUT_RDWR)
                    # Held open on this side, so that only the client's reads show the close.
                    self.stop.wait()
                    break
        self.sock.close()

    def run(self):
        if self.sock.type == socket.SOCK_DGRAM:
            self.serve_udp()
        else:
            self.serve_tcp()


class Server:
    def __init__(self, args):
        self.addr = args.addr
        self.sip_flags = tuple(int(x) for x in args.sip_flags.split(","))
        self.flags = tuple(int(x) for x in args.flags.split(","))
        self.close_protos = {int(x) for x in args.close_proto.split(",") if x}
        self.stream_results = args.stream_results
        self.mute_protos = {int(x) for x in args.mute_proto.split(",") if x}
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ctl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ctl.bind((args.addr, args.port))
        self.ctl.listen(16)

    def control(self, conn):
        with conn:
            conn.settimeout(5)
            req = recv_exact(conn, DATA_LEN)
            if req is None or req[0] != 0 or struct.unpack("!H", req[4:6])[0] != 1:
                say("refused control request")
                return
            job = Job(self, req, self.addr)
            say(job.describe())
            conn.sendall(data_msg(3, DATA_LEN, peer_port=job.port))
        job.run()

    def serve(self):
        print("ready", flush=True)
        while True:
            conn, _ = self.ctl.accept()
            threading.Thread(target=self.control, args=(conn,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("addr")
    ap.add_argument("port", type=int)
    ap.add_argument("--sip-flags", default="0,1,0", help="IsPktLoss,IsComplete,IsNat of the SIP results")
    ap.add_argument("--flags", default="0,1", help="IsPktLoss,IsComplete of the other results")
    ap.add_argument("--close-proto", default="", help="protocols whose data connection is closed after a result")
    ap.add_argument("--stream-results", default="", choices=["", "coalesce", "split"],
                    help="how the results of a stream are written")
    ap.add_argument("--mute-proto", default="", help="signalling protocols whose data is never answered")
    Server(ap.parse_args()).serve()


if __name__ == "__main__":
    sys.exit(main())
