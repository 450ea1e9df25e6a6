#!/usr/bin/python3
"""End-to-end scenario of the application gateways on the fixture of the rule scenario (A runs the
real `quiltnet`, B its peer; bypass removed, B whitelisted). A Policy rule and a SNAT-table rule
(IMC module 4) translate A's TCP traffic to B to a second address S that B routes back to A; the
gateway switches are set with global arguments on IMC module 3 operation 26. With `vsftpd` in B,
`curl` in A downloads a 5 MB file in active mode (EPRT, then PORT) and in passive mode (EPSV, then
PASV), and `lftp` once active and once passive: each copy's sha256 matches and vsftpd's log shows
the client as S, and the datapath's log holds no gateway error for the control connections'
segments without payload. While a control connection holds an announced PORT, the dump of dispatch module
11 lists a class FTP expectation toward S that saved A's address; another request type answers
-22. SIP: `sipp` as UAS in B traces what it receives, `sipp` as UAC in A calls it over UDP and over
TCP: the INVITE that B receives names S in Via, Contact, "o=" and "c=", offers an even media port
of 50000-52047 and carries a Content-Length that matches its body; a UDP stream that B sends to
that port reaches the UAC's media port in A; the TCP call completes. DNAT: a DNAT-table rule publishes
`vsftpd` in A (at A's own address) at S; B's PASV reply reaches B naming S and a NAT port while the
dump holds a class FTP expectation that saved A's address and vsftpd's port, and `curl` in B
downloads the file from S in PASV mode and after EPSV (whose 229 reply passes unchanged, so the
client falls back to PASV); vsftpd in A saw B's own address. Needs root and the Debian
packages vsftpd, lftp, curl and sip-tester; exits 77 (skipped) without them.

    nat_alg_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import hashlib
import os
import re
import shutil
import socket
import struct

from datapath_e2e import ADDR_A, ADDR_B, OWNER_UID
from netns_scenario import run_scenario
from rule_e2e import INSERT, IMC_MOD_RULE, RULE_LEN, Scenario as RuleScenario, dnat_rule, rule

S_ADDR, SNAT_PORTS = "10.99.0.7", (20000, 20999)
IMC_MOD_CONN, OP_GLOBAL_ARG = 3, 26
GLOBAL_ARG = struct.Struct("<HH4xQ")
ARG_NAT_ALG_SIP, ARG_NAT_ALG_FTP = 16, 17
DISPATCH_MOD_EXPFLOW = 11
SIZE = 5 * 1024 * 1024
# A control connection that announces a data port with PORT and holds it until told to quit.
PORT_HOLDER = """
import ftplib, socket, sys
f = ftplib.FTP()
f.connect(sys.argv[1], 21, timeout=10)
f.login()
l = socket.socket()
l.bind((sys.argv[2], 0))
l.listen(1)
p = l.getsockname()[1]
f.sendcmd("PORT %s,%d,%d" % (sys.argv[2].replace(".", ","), p >> 8, p & 255))
print(p, flush=True)
sys.stdin.readline()
f.close()
"""
# A control connection to the published server that asks for PASV, prints the reply and holds it.
PASV_HOLDER = """
import ftplib, sys
f = ftplib.FTP()
f.connect(sys.argv[1], 21, timeout=10)
f.login()
print(f.sendcmd("PASV"), flush=True)
sys.stdin.readline()
f.close()
"""


# B's media: datagrams to S at the port the INVITE offered, one every 100 ms for up to 10 s.
MEDIA_SEND = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(100):
    s.sendto(b"rtp %d" % i, (sys.argv[1], int(sys.argv[2])))
    time.sleep(0.1)
"""
# A's media port: the first datagram that arrives, or "none".
MEDIA_SINK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(15)
print("ready", flush=True)
try:
    print(s.recvfrom(2048)[0].decode(), flush=True)
except socket.timeout:
    print("none", flush=True)
"""
UAC_MEDIA_PORT = 6000


def any_port_rule(rule_id, proto, zone=1, pre_id=1, outputs=((2, 1),)):
    """A rule for TCP or UDP to any port of B."""
    r = bytearray(rule(rule_id, pre_id=pre_id, outputs=outputs, zone=zone))
    struct.pack_into("<HH", r, 8840, 1, 65535)
    r[12936] = proto
    return r


def snat_rule(rule_id, proto):
    r = any_port_rule(rule_id, proto, zone=0, pre_id=0, outputs=())
    r[14600] = 0x01
    nat = 14600 + 544
    struct.pack_into("<I", r, nat + 4, struct.unpack("!I", socket.inet_aton(S_ADDR))[0])
    struct.pack_into("<BBHH", r, nat + 2308, 1, 0, SNAT_PORTS[0], SNAT_PORTS[1])
    assert len(r) == RULE_LEN
    return bytes(r)


def published_rule(rule_id):
    """A DNAT-table rule: TCP to S port 21 goes to A's own address, the port kept. The static
    mapping keeps the host part of the prefix, so the published address is mapped as a /32."""
    r = bytearray(dnat_rule(rule_id, 21, S_ADDR, ADDR_A, prefix=32))
    r[12936] = 6
    return bytes(r)


class Scenario(RuleScenario):
    def start_datapath(self):
        self.start_daemon_datapath("SN-nat-alg-e2e", "token-nat-alg-e2e", owner=OWNER_UID)
        disp, _, imc = self.served_ports()
        return imc, disp

    def start_with_s_routed(self):
        """The first steps of the gateways' scenarios: the daemon and the datapath in A, the
        bypass removed, B whitelisted, S routed back to A; the IMC and dispatch ports."""
        self.step("the daemon starts in A and starts the datapath")
        port, disp = self.start_datapath()

        self.step("bypass removed, B whitelisted, S routed back to A")
        self.remove_bypass(ADDR_B)
        self.b("ip", "route", "add", S_ADDR + "/32", "via", ADDR_A, check=True)
        self.a("ip", "addr", "add", S_ADDR + "/32", "dev", "lo", check=True)
        return port, disp

    def vsftpd(self, root, ns=None, addr=ADDR_B, name="vsftpd"):
        """vsftpd serving root at addr:21 in namespace ns (B's by default); its log is self.ftp_log."""
        ns = ns or self.ns_b
        conf = os.path.join(self.work, name + ".conf")
        self.ftp_log = os.path.join(self.work, name + ".log")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=" + addr, "background=NO",
                "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + root, "local_enable=NO",
                "write_enable=NO", "pasv_enable=YES", "port_enable=YES", "connect_from_port_20=NO",
                "pasv_min_port=30000", "pasv_max_port=30100", "seccomp_sandbox=NO",
                "xferlog_enable=YES", "xferlog_std_format=NO", "log_ftp_protocol=YES",
                "vsftpd_log_file=" + self.ftp_log, "secure_chroot_dir=/var/run/vsftpd/empty", ""]))
        os.chmod(conf, 0o600)
        p = self.spawn(self.netns_exec(ns), "/usr/sbin/vsftpd", conf)

        def listening():
            return addr + ":21 " in self.run(self.netns_exec(ns) + ["ss", "-ltn"]).stdout

        self.wait("vsftpd listening", listening, 10)
        return p

    def download(self, name, *cmd):
        out = os.path.join(self.work, "got_" + name)
        if os.path.exists(out):
            os.unlink(out)
        r = self.a(*cmd, out, timeout=120) if cmd[0] == "curl" else self.a(*cmd, timeout=120)
        assert r.returncode == 0, "%s: %d %s %s" % (name, r.returncode, r.stdout, r.stderr)
        with open(out, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def scenario(self):
        for tool in ("/usr/sbin/vsftpd", "/usr/bin/lftp", "/usr/bin/curl"):
            if not os.path.exists(tool):
                print("skipped: %s is missing" % tool)
                raise SystemExit(77)
        port, disp = self.start_with_s_routed()

        self.step("TCP and UDP to B are translated to S; the FTP and SIP gateways are switched on")
        assert self.rule_op(port, 0, INSERT, bytes(any_port_rule(401, 6))) == 0
        assert self.rule_op(port, 0, INSERT, bytes(any_port_rule(403, 17, pre_id=401))) == 0
        assert self.rule_op(port, 1, INSERT, snat_rule(402, 6)) == 0
        assert self.rule_op(port, 1, INSERT, snat_rule(404, 17)) == 0
        for typ in (ARG_NAT_ALG_FTP, ARG_NAT_ALG_SIP):
            code, _ = self.imc(port, IMC_MOD_CONN, OP_GLOBAL_ARG, GLOBAL_ARG.pack(typ, 4, 1) + bytes(8))
            assert code == 0, (typ, code)
        dump = self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"]
        assert dump is not None and "NAT ALG Feature: SIP FTP(21) \n" in bytes.fromhex(dump[3]).decode(), dump

        self.step("vsftpd in B serves a 5 MB file")
        root = os.path.join(self.work, "ftproot")
        os.mkdir(root, 0o755)
        data = os.urandom(SIZE)
        with open(os.path.join(root, "file"), "wb") as f:
            f.write(data)
        want = hashlib.sha256(data).hexdigest()
        self.vsftpd(root)
        url = "ftp://%s/file" % ADDR_B

        self.step("an announced PORT waits in the dump as a class FTP expectation that saved A's address")
        holder = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", PORT_HOLDER, ADDR_B, ADDR_A)
        announced = int(holder.stdout.readline().strip())
        text = bytes.fromhex(self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"][3]).decode()
        assert "dstip:%s" % S_ADDR in text and "class:FTP" in text, text
        assert "saved=(srcip:%s srcport:%d )" % (ADDR_A, announced) in text, text
        holder.stdin.write("\n")
        holder.stdin.flush()
        got = self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 2)["reply"]
        assert got[3] == struct.pack("<i", -22).hex(), got

        cases = [
            ("curl_eprt", "curl", "-sS", "--max-time", "60", "--ftp-port", ADDR_A, url, "-o"),
            ("curl_port", "curl", "-sS", "--max-time", "60", "--ftp-port", ADDR_A, "--disable-eprt", url, "-o"),
            ("curl_epsv", "curl", "-sS", "--max-time", "60", url, "-o"),
            ("curl_pasv", "curl", "-sS", "--max-time", "60", "--disable-epsv", url, "-o"),
        ]
        for name, *cmd in cases:
            self.step("curl downloads in %s mode; the copy is whole" % name[5:].upper())
            got = self.download(name, *cmd)
            assert got == want, "%s: sha256 %s\ncounters %s" % (name, got, self.counters(port))
        for name, passive in (("lftp_active", "off"), ("lftp_passive", "on")):
            self.step("lftp downloads with passive mode %s" % passive)
            out = os.path.join(self.work, "got_" + name)
            got = self.download(name, "lftp", "-c", "set ftp:passive-mode %s; set net:max-retries 1; "
                                "set net:timeout 20; open %s; get file -o %s" % (passive, ADDR_B, out))
            assert got == want, "%s: sha256 %s" % (name, got)

        self.step("vsftpd saw every client as S, and the data addresses announced as S")
        with open(self.ftp_log) as f:
            text = f.read()
        clients = set(re.findall(r'Client "([0-9.]+)"', text))
        assert clients == {S_ADDR}, clients
        ports = re.findall(r'"PORT ([0-9,]+)"', text)
        eprts = re.findall(r'"EPRT \|1\|([0-9.]+)\|(\d+)\|"', text)
        assert ports and eprts, text[-3000:]
        for p in ports:
            n = [int(x) for x in p.split(",")]
            assert ".".join(map(str, n[:4])) == S_ADDR and 50000 <= n[4] * 256 + n[5] <= 52047, p
        for addr, p in eprts:
            assert addr == S_ADDR and 50000 <= int(p) <= 52047, (addr, p)

        self.step("the control connections' segments without payload logged no gateway error")
        log = self.log()
        for text in ("Ftp Parse Error", "Payloadnat ret=-22", "Error happened in NAT ALG Handle."):
            assert text not in log, (text, [l for l in log.splitlines() if text in l][:5])

        for transport in ("u1", "t1"):
            self.sip_call(port, transport)
        self.published(port, disp, root, want)

    def published(self, port, disp, root, want):
        """vsftpd in A published at S by a DNAT-table rule; B downloads from S in passive mode."""
        self.step("vsftpd in A is published at S: a PASV from B waits in the dump as an expectation toward S")
        assert self.rule_op(port, 2, INSERT, published_rule(405)) == 0
        self.vsftpd(root, ns=self.ns_a, addr=ADDR_A, name="vsftpd_a")
        holder = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", PASV_HOLDER, S_ADDR)
        reply = holder.stdout.readline().strip()
        m = re.match(r"227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
        assert m is not None, reply
        n = [int(x) for x in m.groups()]
        nat_port = n[4] * 256 + n[5]
        assert ".".join(map(str, n[:4])) == S_ADDR and 50000 <= nat_port <= 52047, reply
        with open(self.ftp_log) as f:
            sent = re.findall(r'"227 Entering Passive Mode \(([0-9,]+)\)', f.read())
        assert sent, "vsftpd's 227"
        announced = [int(x) for x in sent[-1].split(",")]
        assert ".".join(map(str, announced[:4])) == ADDR_A, sent
        text = bytes.fromhex(self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"][3]).decode()
        assert "dstip:%s" % S_ADDR in text and "dstport:%d" % nat_port in text and "class:FTP" in text, text
        assert "saved=(srcip:%s srcport:%d )" % (ADDR_A, announced[4] * 256 + announced[5]) in text, text
        holder.stdin.write("\n")
        holder.stdin.flush()

        url = "ftp://%s/file" % S_ADDR
        # The 229 reply carries no address and passes unchanged: its port is not open at S, so the
        # client falls back to PASV. With --no-ftp-skip-pasv-ip curl connects to the 227's address,
        # which is S only through the gateway's rewrite.
        for name, *opts in (("b_pasv", "--disable-epsv"), ("b_epsv_then_pasv",)):
            self.step("B downloads %s from S; the copy is whole" % name[2:].replace("_", " ").upper())
            out = os.path.join(self.work, "got_" + name)
            r = self.b("curl", "-v", "-sS", "--max-time", "60", "--no-ftp-skip-pasv-ip", *opts, url, "-o", out,
                       timeout=120)
            assert r.returncode == 0, "%s: %d %s\ncounters %s" % (name, r.returncode, r.stderr[-3000:],
                                                                  self.counters(port))
            with open(out, "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
            assert got == want, "%s: sha256 %s" % (name, got)
            m = re.search(r"^< 227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", r.stderr, re.M)
            assert m is not None, r.stderr[-3000:]
            n = [int(x) for x in m.groups()]
            assert ".".join(map(str, n[:4])) == S_ADDR and 50000 <= n[4] * 256 + n[5] <= 52047, m.group(0)
            if not opts:
                assert re.search(r"^< 229 .*\(\|\|\|3\d{4}\|\)", r.stderr, re.M), r.stderr[-3000:]
        with open(self.ftp_log) as f:
            text = f.read()
        assert set(re.findall(r'Client "([0-9.]+)"', text)) == {ADDR_B}, text[-2000:]

    def received_invite(self, trace):
        """The first INVITE in a sipp message trace, as text with CRLF line ends."""
        with open(trace, "rb") as f:
            text = f.read().decode(errors="replace")
        at = text.find("INVITE sip:")
        assert at >= 0, text[-2000:]
        end = text.find("\n-----", at)
        msg = text[at:end if end >= 0 else len(text)].rstrip("\r\n")
        return "\r\n".join(line.rstrip("\r") for line in msg.split("\n"))

    def sip_call(self, port, transport):
        tcp = transport == "t1"
        self.step("a SIP call over %s" % ("TCP" if tcp else "UDP"))
        trace = os.path.join(self.work, "uas_%s.log" % transport)
        uas = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/sipp", "-sn", "uas", "-i", ADDR_B, "-p", "5060",
                         "-t", transport, "-mp", "6100", "-trace_msg", "-message_file", trace, "-nostdin")
        self.wait("the UAS listening", lambda: ":5060 " in self.b("ss", "-ltn" if tcp else "-lun").stdout, 10)
        r = self.a("/usr/bin/sipp", "-sn", "uac", ADDR_B + ":5060", "-i", ADDR_A, "-p", "5070", "-t", transport,
                   "-mp", str(UAC_MEDIA_PORT), "-m", "1", "-timeout", "30", "-nostdin", timeout=60)
        assert r.returncode == 0, "the call failed: %d\n%s\n%s\ncounters %s" % (
            r.returncode, r.stdout[-2000:], r.stderr[-2000:], self.counters(port))
        invite = self.received_invite(trace)
        head, _, body = invite.partition("\r\n\r\n")
        lines = head.split("\r\n")
        via = [l for l in lines if l.startswith("Via:")][0]
        contact = [l for l in lines if l.startswith("Contact:")][0]
        length = int([l for l in lines if l.startswith("Content-Length:")][0].split(":", 1)[1])
        assert S_ADDR + ":" in via and ADDR_A not in via, invite
        assert S_ADDR in contact and ADDR_A not in contact, invite
        owner = [l for l in body.split("\r\n") if l.startswith("o=")][0]
        conn = [l for l in body.split("\r\n") if l.startswith("c=")][0]
        assert owner.endswith("IN IP4 " + S_ADDR) and conn == "c=IN IP4 " + S_ADDR, invite
        media = int(re.search(r"^m=audio (\d+) ", body, re.M).group(1))
        assert media % 2 == 0 and 50000 <= media <= 52047, invite
        # The trace drops the line end after the last body line.
        assert length == len(body.encode()) + 2, (length, len(body), invite)
        uas.kill()
        uas.wait()
        if not tcp:
            self.step("B's media stream to S at the offered port reaches the UAC's media port in A")
            sink = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", MEDIA_SINK, ADDR_A,
                              str(UAC_MEDIA_PORT))
            assert sink.stdout.readline().strip() == "ready"
            self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", MEDIA_SEND, S_ADDR, str(media))
            got = sink.stdout.readline().strip()
            assert got.startswith("rtp "), "media: %s; counters %s" % (got, self.counters(port))


if __name__ == "__main__":
    run_scenario(Scenario)
