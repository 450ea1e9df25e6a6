#!/usr/bin/python3
"""End-to-end scenario of the datapath's reports: the real `quiltnet` runs in namespace A with its
peer B, as in flow_e2e.py. Global arguments go in on IMC module 3, operation 26 (URL audit, flow
report with a minimum cycle of 10 s, domain audit, DNS match, flow audit mode 2; a refused type
answers -22). A notify client in A (loopback_channels.py notify) then sees, on the datapath's
notify port: flow reports (module 3, type 30, DataType 1) with the UDP flow from B to A's port
7000 and 10 datagrams each way (B's and A's echoes, as many bytes each way), and, once the HTTP
connection from A to a listener in B on port 8080 has ended and its dual flow is freed, one URL
notice (module 3, type 29) with
"http://b.example/index.html". The agent's decoder sees the same: `qn_agent_driver --log` in A
runs QN_RTCInit on the datapath's ports, registers the notification callback, and its decoded
notices (addresses, ports, protocol, packet counts, URL; no times or byte counts) equal the golden
lines. Needs root; exits 77 (skipped) without it.

    dp_reports_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import socket
import struct
import subprocess

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, OWNER_UID
from flow_e2e import UDP_ECHO, UDP_SEND
from flow_e2e import Scenario as FlowScenario
from netns_scenario import run_scenario

IMC_MOD_QNCONN, OP_GLOBAL_ARG = 3, 26
HTTP_PORT = 8080
HTTP_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.recv(2048)
c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nok")
c.close()
"""
HTTP_GET = """
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
c.sendall(b"GET /index.html?x=1 HTTP/1.1\\r\\nHost: b.example\\r\\nUser-Agent: e2e\\r\\n\\r\\n")
data = b""
while True:
    d = c.recv(2048)
    if not d:
        break
    data += d
c.close()
print(data.split(b"\\r\\n")[0].decode(), flush=True)
"""


def global_arg(typ, value):
    """QN_GLOBAL_ARG: Type, Lenth, 4 reserved bytes, the 16-byte value."""
    return struct.pack("<HH4sI12s", typ, 4, b"", value, b"")


def ip4(n):
    return socket.inet_ntoa(struct.pack(">I", n))


def flow_stats(body):
    """The records of a flow report: (src, sport, dst, dport, proto, tx packets, rx packets, tx
    bytes, rx bytes)."""
    data_type, num, length = struct.unpack_from("<HHI", body)
    assert data_type == 1 and length == 8 + 136 * num == len(body), (data_type, num, length, len(body))
    out = []
    for i in range(num):
        r = body[8 + 136 * i:8 + 136 * (i + 1)]
        src, dst = struct.unpack_from("<I", r, 4)[0], struct.unpack_from("<I", r, 20)[0]
        sport, dport, proto = struct.unpack_from("<HHB", r, 36)
        txb, rxb, txp, rxp = struct.unpack_from("<QQQQ", r, 80)
        out.append((ip4(src), sport, ip4(dst), dport, proto, txp, rxp, txb, rxb))
    return out


class Scenario(FlowScenario):
    def frames(self, listener, want, timeout):
        """Reads the notify client's lines until want(frames) holds; the frames seen."""
        return self.read_notify(listener, want, timeout, lambda *frame: frame, lambda seen: (
            "frames seen: %s; flow records: %s" % (
                [(m, t, len(p) // 2) for m, t, p in seen],
                sorted(set(r for m, t, p in seen if (m, t) == (3, 30) and p[:4] == "0100"
                           for r in flow_stats(bytes.fromhex(p)))))))

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        dispatch_port, notify_port, port = self.start_daemon_datapath(
            "SN-report-e2e", "token-report-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, 11, 1)[0] == 0)

        self.step("the agent's decoder in A on the datapath's ports")
        self.start_driver(self.driver_path, (dispatch_port, notify_port, port))
        rc, out = self.d.call("QN_RTCMonitorRegCallback")
        assert rc == 0, (rc, out)

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)

        self.step("a notify client in A, then the global arguments on IMC 3 operation 26")
        listener = self.spawn(self.netns_exec(self.ns_a), *(CHANNELS + ["notify", str(notify_port), "280"]))
        for typ, value in ((8, 1), (10, 1), (11, 10), (27, 1), (19, 1), (64, 2)):
            code, _ = self.imc(port, IMC_MOD_QNCONN, OP_GLOBAL_ARG, global_arg(typ, value))
            assert code == 0, (typ, code)
        for typ, value in ((28, 1), (64, 4), (0, 256)):
            code, _ = self.imc(port, IMC_MOD_QNCONN, OP_GLOBAL_ARG, global_arg(typ, value))
            assert code == -22, (typ, code)
        self.wait("the refusal's line", lambda: "Unknown global argument 28" in self.log(), 5)

        self.step("10 UDP datagrams from B to A's port 7000 come back")
        echo = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", UDP_ECHO, ADDR_A)
        assert echo.stdout.readline().strip() == "ready"
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed: %s %s" % (r.stdout, r.stderr)

        self.step("an HTTP request from A to B's port 8080")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", HTTP_SERVER, ADDR_B,
                            str(HTTP_PORT))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", HTTP_GET, ADDR_B, str(HTTP_PORT), timeout=20)
        assert r.stdout.strip() == "HTTP/1.1 200 OK", (r.stdout, r.stderr)

        self.step("a flow report names the UDP flow with its datagrams each way: B's 10 and A's 10 echoes")

        # The record names the UDP conversation with 10 datagrams each way and, as the echoes are
        # the datagrams sent back, as many bytes each way.
        ends = {(ADDR_B, 40123), (ADDR_A, 7000)}
        found = []

        def udp_reported(seen):
            for mod, typ, payload in seen:
                if (mod, typ) == (3, 30) and payload[:4] == "0100":
                    for rec in flow_stats(bytes.fromhex(payload)):
                        if {rec[0:2], rec[2:4]} == ends and rec[4] == 17 and rec[5:7] == (10, 10) and \
                                rec[7] == rec[8] > 0:
                            found.append(rec)
                            return True
            return False
        seen = self.frames(listener, udp_reported, 60)

        self.step("the HTTP connection's URL when its dual flow ends")

        def url_sent(frames):
            return any((m, t) == (3, 29) for m, t, _ in frames)
        seen += self.frames(listener, url_sent, 150)
        urls = [bytes.fromhex(p) for m, t, p in seen if (m, t) == (3, 29)]
        assert len(urls) == 1, urls
        rec = urls[0]
        url = b"http://b.example/index.html"
        assert len(rec) == 81 + len(url) and rec[80:] == url + b"\0", rec
        src, dst = struct.unpack_from("<II", rec, 4)[0], struct.unpack_from("<I", rec, 20)[0]
        sport, dport, proto = struct.unpack_from("<HHB", rec, 36)
        assert (ip4(src), ip4(dst), dport, proto) == (ADDR_A, ADDR_B, HTTP_PORT, 6), (ip4(src), ip4(dst), dport)
        tx, rx = struct.unpack_from("<QQ", rec, 64)
        assert tx > 0 and rx > 0, (tx, rx)
        listener.kill()

        self.step("the agent's decoder saw the same notices")
        udp_line = "report DataType=1 Src=%s:%d Dst=%s:%d Protocol=17 TxPackets=%d RxPackets=%d" % (
            found[0][:4] + found[0][5:7])
        url_line = "url Src=%s:%d Dst=%s:%d Protocol=6 Url=http://b.example/index.html" % (ADDR_A, sport, ADDR_B,
                                                                                           HTTP_PORT)
        kept = []

        def decoded():
            kept.extend(self.d.call("notices")[1])
            return udp_line in kept and url_line in kept
        self.wait("the decoded report and URL lines", decoded, 20)
        assert [l for l in kept if l.startswith("url ")] == [url_line], kept
        named = [l for l in kept if ":7000 " in l or ":40123 " in l]
        assert all(l.startswith("report DataType=1 ") and " Protocol=17 " in l for l in named), named
        self.close_driver()

        self.stop_and_exit()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))
