#!/usr/bin/python3
"""End-to-end scenario of the datapath's host side.

The real `quiltnet` service daemon runs in namespace A, joined by a veth pair to namespace B,
with a stand-in GUI serving UI_SOCKET in the work directory and an owner set with -o. After
"start" the scenario asks the datapath's loopback channels from inside A: the dispatch port that
the GUI was told answers the version for root and the owner and is closed to anyone else, the
owner's requests that would change datapath state are answered -13 and change nothing, and
the IMC port answers a control request for root only. It checks
the netfilter chains, rules and sets, the NFQUEUE queues, the TUN device and its settings; puts
a setting and the accept rule out of place and waits for the datapath to put them back (and
tell the GUI); then, with the bypass removed and B's address in qn_whitelist, sends a UDP
datagram and a ping from B to A through NFQUEUE, the relay and the TUN device; floods A with
malformed datagrams from port 53 and checks that the error line keeps to its module's rate
limit and counts every packet; and finally
checks that "stop" closes both channels and that "stop" and "exit" leave nothing behind; that
"exit" answers once the service has ended, a token given on standard input is on no command
line, and after kill -9 of the daemon "-c" and the next daemon put back the settings from before
the first start. Every state is polled for with a deadline;
the namespaces, processes and files it made are removed at the end, also when a step fails.
Needs root; exits 77 (skipped) without it.

    datapath_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import re
import signal
import stat
import struct
import subprocess
import time

from agent_driver import AgentDriver
from netns_scenario import NetnsScenario, python_program, run_scenario

CHANNELS = python_program("loopback_channels.py")
# The owner given with -o (a bare number: no account is needed) and a uid that is neither it nor
# root.
OWNER_UID, OTHER_UID = 4242, 65534
VERSION_TEXT = b"Version:6.1.0.1436    Version Type:release\n"
DISPATCH_MOD_DISPATCH, DISPATCH_GET_VERSION = 1, 3
DISPATCH_MOD_LOG, DISPATCH_LOG_GET, DISPATCH_LOG_CONFIG = 8, 2, 1
DISPATCH_SET_BUF = 5
DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD, DISPATCH_IPSET_GET = 6, 1, 10
DISPATCH_MOD_ENGINE, ENGINE_PCAP_ENABLE, ENGINE_CMD, ENGINE_TCP_ACC = 7, 10, 15, 3
ENGINE_GET_PCAP_ENABLE, ENGINE_GET_CMD = 310, 315
IMC_MOD_CTRL, IMC_CTRL_STOP_CONF_SERVER = 0, 2
IMC_MOD_DATAPATH, IMC_DATAPATH_GET_FEATURE_LIST = 2, 4
FEATURE_PSK_SM4_HMAC_SM3 = 104

ADDR_A, ADDR_B = "10.203.0.1", "10.203.0.2"
ADDR6_A, ADDR6_B = "fd03::1", "fd03::2"
LINK_A, LINK_B = "qnA", "qnB"
# A's settings before the first start: they must come back however the datapath ended.
HOST_SETTINGS = {"net.ipv4.ip_forward": "0", "net.ipv4.conf.all.rp_filter": "1", "net.ipv6.conf.all.forwarding": "0"}
# The TUN interface is named with -t: every rule and check must follow the option.
TUN = "qntun5"

# The installed state with the bypass on, as iptables-save and ip6tables-save print it (mark 999
# is 0x3e7); the served interface LINK_A has id 0: inbound queue 0, outbound queue 1, its UDP to
# the split queues 16 and 17.
MANGLE = [
    ":quiltnet_in",
    ":quiltnet_out",
    "-A INPUT -j ACCEPT",
    "-A INPUT -m mark ! --mark 0x3e7 -j quiltnet_in",
    "-A OUTPUT -j ACCEPT",
    "-A OUTPUT -m mark ! --mark 0x3e7 -j quiltnet_out",
    "-A quiltnet_in -i {i} -p udp -m udp --sport 53 -j NFQUEUE --queue-num 16 --queue-bypass",
    "-A quiltnet_in -i {i} -p tcp -m tcp --sport 53 -j NFQUEUE --queue-num 0 --queue-bypass",
    "-A quiltnet_in -i {i} -p udp -m set --match-set {w} src -m set ! --match-set {b} src -j NFQUEUE "
    "--queue-num 16 --queue-bypass",
    "-A quiltnet_in -i {i} -m set --match-set {w} src -m set ! --match-set {b} src -j NFQUEUE --queue-num 0 "
    "--queue-bypass",
    "-A quiltnet_out -o {i} -p udp -m udp --dport 53 -j NFQUEUE --queue-num 17 --queue-bypass",
    "-A quiltnet_out -o {i} -p tcp -m tcp --dport 53 -j NFQUEUE --queue-num 1 --queue-bypass",
    "-A quiltnet_out -o {i} -p udp -m set --match-set {w} dst -m set ! --match-set {b} dst -j NFQUEUE "
    "--queue-num 17 --queue-bypass",
    "-A quiltnet_out -o {i} -m set --match-set {w} dst -m set ! --match-set {b} dst -j NFQUEUE --queue-num 1 "
    "--queue-bypass",
]
RAW = ["-A PREROUTING -i %s -j MARK --set-xmark 0x3e7/0xffffffff" % TUN]
FILTER = ["-A INPUT -i %s -j ACCEPT" % TUN, "-A FORWARD -m mark --mark 0x3e7 -j ACCEPT"]
SETS = {
    "qn_whitelist": "family inet hashsize 4096 maxelem 262144",
    "qn_blacklist": "family inet hashsize 4096 maxelem 262144",
    "qn_whitelistv6": "family inet6 hashsize 4096 maxelem 262144",
    "qn_blacklistv6": "family inet6 hashsize 4096 maxelem 262144",
}


# UDP datagrams from port 53 whose length field disagrees with the IP length: any host on a
# served link can send them, and the datapath leaves them to the kernel.
FLOOD53 = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
bad = struct.pack("!HHHH", 53, 7001, 200, 0) + b"x"
for i in range(int(sys.argv[2])):
    s.sendto(bad, (sys.argv[1], 0))
"""
FLOOD_COUNT = 3000

# Reads every process's command line in a loop until the stop file appears; prints "seen" when
# one held the token, else "clean".
CMDLINE_READER = r"""
import os, sys
token, stop = sys.argv[1].encode(), sys.argv[2]
print("ready", flush=True)
seen = False
while not os.path.exists(stop) and not seen:
    for pid in os.listdir("/proc"):
        if pid.isdigit() and pid != str(os.getpid()):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    seen = seen or token in f.read()
            except OSError:
                pass
print("seen" if seen else "clean", flush=True)
"""

# ICMP echo from a raw socket: prints "reply" for each echo answered within 2 s.
PING = r"""
import os, socket, struct, sys, time
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
dst, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident = os.getpid() & 0xffff
for seq in range(1, count + 1):
    body = b"quiltnet-e2e"
    hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    s.sendto(struct.pack("!BBHHH", 8, 0, csum(hdr + body), ident, seq) + body, (dst, 0))
    deadline = time.monotonic() + 2
    got = False
    while not got and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            pkt, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        ihl = (pkt[0] & 0x0f) * 4
        t, _, _, i, q = struct.unpack("!BBHHH", pkt[ihl:ihl + 8])
        got = t == 0 and i == ident and q == seq
    print("reply" if got else "lost", flush=True)
"""


class Scenario(NetnsScenario):
    def __init__(self, quiltnet, driver=None):
        tag = "%d" % os.getpid()
        self.ns_a = "qn_e2e_dpA_" + tag
        self.ns_b = "qn_e2e_dpB_" + tag
        super().__init__(quiltnet, [self.ns_a, self.ns_b], "qn_e2e_dp.", 4)
        # The agent's library (qn_agent_driver) for the scenarios given it, and its client.
        if driver is not None:
            self.driver_path = os.path.abspath(driver)
        self.d = None

    def cleanup(self):
        if self.d is not None:
            self.d.close()
        super().cleanup()

    # ---- plumbing -------------------------------------------------------------------------

    def a(self, *args, **kw):
        return self.run(self.netns_exec(self.ns_a) + list(args), **kw)

    def b(self, *args, **kw):
        return self.run(["ip", "netns", "exec", self.ns_b] + list(args), **kw)

    def q(self, *args, timeout=40):
        return self.a(self.quiltnet, *args, timeout=timeout)

    def log(self, name="quiltnet_datapath.log"):
        return super().log(name)

    def expect_no_key_hex(self):
        """No log line holds 16 key bytes or more in hex, and the security engine's lines (which
        see the device access code and every key it loads) hold no 8-byte run either."""
        engine_lines = 0
        for name in sorted(os.listdir(self.work)):
            if not name.endswith(".log") and ".log." not in name:
                continue
            for line in self.log(name).splitlines():
                longest = max((len(m) for m in re.findall(r"[0-9A-Fa-f]+", line)), default=0)
                limit = 16 if "SecurityEngine" in line else 32
                engine_lines += limit == 16
                assert longest < limit, "%s holds a hex run of %d: %s" % (name, longest, line)
        assert engine_lines > 0, "the security engine's lines were looked at"

    def channel(self, kind, port, module, op, uid=None, payload=b""):
        """One request on a loopback channel from inside A, as root or as `uid`."""
        user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid is not None else []
        args = [kind, str(port), str(module), str(op)] + ([payload.hex()] if payload else [])
        r = self.a(*(user + CHANNELS + args), timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        return json.loads(r.stdout)

    def procs(self, comm_prefix):
        """Pids of the programs in A whose name begins with comm_prefix."""
        return [p[0] for p in self.programs(self.ns_a, lambda p: p[2].startswith(comm_prefix))]

    def thread_nices(self, pid):
        """{thread name and id: nice value} of every thread of a process."""
        out = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    stat = f.read()
            except OSError:
                continue  # ended meanwhile
            name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
            out["%s/%s" % (name, tid)] = int(rest[16])
        return out

    def rules(self, tool, table):
        """The rule lines and the declarations of the datapath's chains, without counters."""
        out = []
        for line in self.a(tool, "-t", table, check=True).stdout.splitlines():
            if line.startswith("-A "):
                out.append(line)
            elif line.startswith(":quiltnet"):
                out.append(line.split(" ")[0])
        return out

    def sets(self):
        r = self.a("ipset", "list", "-t", check=True).stdout
        found = {}
        for block in r.split("Name: ")[1:]:
            name = block.split("\n", 1)[0].strip()
            m = re.search(r"Header: (family \S+ hashsize \d+ maxelem \d+)", block)
            found[name] = m.group(1) if m else block
        return found

    def queues(self):
        """{queue number: id_sequence} of the bound queues in A."""
        out = {}
        for line in self.a("cat", "/proc/net/netfilter/nfnetlink_queue").stdout.splitlines():
            f = line.split()
            if len(f) >= 8:
                out[int(f[0])] = int(f[7])
        return out

    def sysctl(self, key):
        return self.a("sysctl", "-n", key).stdout.strip()

    # ---- set-up and clean-up --------------------------------------------------------------

    def setup_links(self):
        self.run(["ip", "-n", self.ns_a, "link", "add", LINK_A, "type", "veth", "peer", "name", LINK_B,
                  "netns", self.ns_b], check=True)
        for ns, link, a4, a6 in ((self.ns_a, LINK_A, ADDR_A, ADDR6_A), (self.ns_b, LINK_B, ADDR_B, ADDR6_B)):
            self.run(["ip", "-n", ns, "addr", "add", a4 + "/24", "dev", link], check=True)
            self.run(["ip", "-n", ns, "-6", "addr", "add", a6 + "/64", "dev", link, "nodad"], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)

    # ---- the scenario ---------------------------------------------------------------------

    def expect_installed(self):
        for tool, w, b in (("iptables-save", "qn_whitelist", "qn_blacklist"),
                           ("ip6tables-save", "qn_whitelistv6", "qn_blacklistv6")):
            want = sorted(r.format(i=LINK_A, w=w, b=b) for r in MANGLE)
            got = sorted(self.rules(tool, "mangle"))
            assert got == want, "%s mangle:\n%s\nwanted:\n%s" % (tool, "\n".join(got), "\n".join(want))
            assert self.rules(tool, "raw") == RAW, (tool, self.rules(tool, "raw"))
            assert sorted(self.rules(tool, "filter")) == sorted(FILTER), (tool, self.rules(tool, "filter"))
        assert self.sets() == SETS, self.sets()

    def expect_nothing_left(self):
        for tool in ("iptables-save", "ip6tables-save"):
            for table in ("raw", "mangle", "filter"):
                left = self.rules(tool, table)
                assert left == [], "%s -t %s: %s" % (tool, table, left)
        assert self.sets() == {}, self.sets()
        assert self.queues() == {}, self.queues()
        assert self.a("ip", "link", "show", TUN).returncode != 0, TUN + " still exists"

    def remove_bypass(self, whitelist=None):
        """Once the datapath's rules on the served interface are in, deletes the accept rules
        ahead of its chains, so that packets reach it; adds the address whitelist, when given, to
        qn_whitelist."""
        self.wait("the rules of the served interface",
                  lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        if whitelist is not None:
            self.a("ipset", "add", "qn_whitelist", whitelist, check=True)

    def start_driver(self, driver, ports):
        """The agent's library in A on the datapath's ports (dispatch, notify, IMC), initialised;
        its log is driver_agent.log."""
        log = os.path.join(self.work, "driver_agent.log")
        self.d = AgentDriver(self.netns_exec(self.ns_a), driver, log, ports=ports)
        rc, out = self.d.call("QN_RTCInit " + log)
        assert rc == 0, (rc, out)

    def served_wan(self, wan_id):
        """A's served interface becomes WAN wan_id through the agent's calls."""
        for call in ("QN_NetioOneStaticInterfaceAddByIpv4 IfName=%s Ip=%s/24" % (LINK_A, ADDR_A),
                     "QN_RtcNetioWanAdd WanId=%d PhyIfName=%s Priority=1" % (wan_id, LINK_A)):
            rc, out = self.d.call(call)
            assert rc == 0, (rc, out)

    def close_driver(self):
        self.d.call("QN_RTCExit")
        self.d.close()
        self.d = None

    def stop_and_exit(self):
        self.step("stop and exit leave nothing behind")
        self.stop_datapath()
        self.exit_daemon()
        self.expect_nothing_left()

    def udp_from_b(self, payload, timeout=5):
        """Sends one datagram from B to A's port 7000; what A's socket received (or None)."""
        rx = subprocess.Popen(
            ["ip", "netns", "exec", self.ns_a, "/usr/bin/python3", "-c",
             "import socket,sys\n"
             "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('%s',7000)); s.settimeout(%d)\n"
             "print('ready', flush=True)\n"
             "try:\n  d,a=s.recvfrom(2048); print(d.decode(), a[0], flush=True)\n"
             "except socket.timeout:\n  print('timeout', flush=True)\n" % (ADDR_A, timeout)],
            stdout=subprocess.PIPE, text=True)
        self.helpers.append(rx)
        assert rx.stdout.readline().strip() == "ready"
        self.b("/usr/bin/python3", "-c",
               "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(%r, ('%s', 7000))"
               % (payload.encode(), ADDR_A), check=True)
        line = rx.stdout.readline().strip()
        rx.wait()
        return None if line == "timeout" else line

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        for key, value in HOST_SETTINGS.items():
            self.a("sysctl", "-q", "-w", "%s=%s" % (key, value), check=True)
        r = self.q("-p", self.work, "-o", "%d:%d" % (OWNER_UID, OWNER_UID), "-t", TUN)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.wait("quiltnet_serviced", lambda: self.procs("quiltnet_servic"), 5)
        t_start = time.monotonic()
        r = self.q("-S", "SN-dp-e2e", "-T", "token-dp-e2e", "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait("the datapath process", lambda: self.procs("quiltnet_datapa"), 10)
        self.wait("the datapath's poll loop", lambda: "<Info>Datapath start to run" in self.log(), 30)

        self.step("every thread of the datapath process runs at the raised priority, its packet threads too")
        nices = self.thread_nices(self.procs("quiltnet_datapa")[0])
        assert any(n.startswith("QN_tasklet") for n in nices), nices
        assert set(nices.values()) == {-20}, nices

        self.step("the dispatch port told to the GUI answers the version to root and the owner")
        told = self.gui.wait_for(lambda m: m.startswith(b'{ "type": 8,'), 5, t_start)
        assert told is not None, self.gui.messages()
        port = json.loads(told.rstrip(b"\0"))["dispatchConfPort"]
        want = [0, DISPATCH_MOD_DISPATCH, DISPATCH_GET_VERSION, VERSION_TEXT.hex()]
        got = self.wait("the dispatch server's answer",
                        lambda: self.channel("dispatch", port, DISPATCH_MOD_DISPATCH, DISPATCH_GET_VERSION)["reply"],
                        10)
        assert got == want, (got, want)
        got = self.channel("dispatch", port, DISPATCH_MOD_DISPATCH, DISPATCH_GET_VERSION, uid=OWNER_UID)
        assert got["reply"] == want, got
        # The datapath's log modules are up: their listing comes from the log commands.
        got = self.channel("dispatch", port, DISPATCH_MOD_LOG, DISPATCH_LOG_GET)["reply"]
        assert got is not None and b"Default(2,5,150)" in bytes.fromhex(got[3]), got

        self.step("the owner reads over dispatch but changes no datapath state")
        refused = struct.pack("<i", -13).hex()
        listing = self.channel("dispatch", port, DISPATCH_MOD_LOG, DISPATCH_LOG_GET)["reply"]
        set_name = "qn_owner_e2e"
        for module, op, payload in [(DISPATCH_MOD_LOG, DISPATCH_LOG_CONFIG, b"NETIO=6 Default=0,1,100000\0"),
                                    (DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD, b"create %s hash:ip\0" % set_name.encode()),
                                    (DISPATCH_MOD_DISPATCH, DISPATCH_SET_BUF, b"1 1\0")]:
            got = self.channel("dispatch", port, module, op, uid=OWNER_UID, payload=payload)["reply"]
            assert got == [0, module, op, refused], (module, op, got)
        assert self.channel("dispatch", port, DISPATCH_MOD_LOG, DISPATCH_LOG_GET)["reply"] == listing
        got = self.channel("dispatch", port, DISPATCH_MOD_IPSET, DISPATCH_IPSET_GET, uid=OWNER_UID,
                           payload=set_name.encode() + b"\0")["reply"]
        assert got is not None and got[3] != refused, got
        # Root's same command goes through: the owner's was refused, not broken.
        got = self.channel("dispatch", port, DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD,
                           payload=b"create %s hash:ip\0" % set_name.encode())["reply"]
        assert got == [0, DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD, struct.pack("<i", 0).hex()], got
        got = self.channel("dispatch", port, DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD, uid=OWNER_UID,
                           payload=b"destroy %s\0" % set_name.encode())["reply"]
        assert got[3] == refused, got
        self.wait("the refusal in the datapath's log",
                  lambda: "Refuse dispatch request 6/1 of uid %d" % OWNER_UID in self.log(), 5)
        # Frames on the notify port reach the modules' handlers too, and pass the same check.
        m = re.search(r"dispatch config=%d, notify=(\d+)" % port, self.log("quiltnet_serviced.log"))
        assert m is not None, self.log("quiltnet_serviced.log")
        user = ["setpriv", "--reuid=%d" % OWNER_UID, "--regid=%d" % OWNER_UID, "--clear-groups"]
        r = self.a(*(user + CHANNELS + ["dispatch", m.group(1), str(DISPATCH_MOD_LOG), str(DISPATCH_LOG_CONFIG),
                                        b"NETIO=6\0".hex()]), timeout=20, env=dict(os.environ, QN_CHANNEL_TIMEOUT="1"))
        assert r.returncode == 0 and json.loads(r.stdout)["reply"] is None, (r.stdout, r.stderr)
        # The config port refused one such request above; this is the second.
        self.wait("the notify port's refusal in the datapath's log",
                  lambda: self.log().count("Refuse dispatch request 8/1 of uid %d" % OWNER_UID) == 2, 5)
        assert self.channel("dispatch", port, DISPATCH_MOD_LOG, DISPATCH_LOG_GET)["reply"] == listing

        self.step("the owner's diagnosis switches the engine's capture and its file count, nothing else of the engine")
        ok = struct.pack("<i", 0).hex()
        engine = lambda op, text, uid=OWNER_UID: self.channel("dispatch", port, DISPATCH_MOD_ENGINE, op, uid=uid,
                                                              payload=text + b"\0")["reply"]
        settings = lambda: bytes.fromhex(engine(ENGINE_GET_CMD, b"engine=0")[3])
        before = settings()
        assert b"pcapFileNum: " in before and b"tcpFlags" in before, before
        for op, text in [(ENGINE_CMD, b"engine=0 tcpFlags: 0x2000"), (ENGINE_TCP_ACC, b"engine=0 0"),
                         (ENGINE_CMD, b"engine=0 pcapFileNum: 3 tcpFlags: 0x2000")]:
            got = engine(op, text)
            assert got == [0, DISPATCH_MOD_ENGINE, op, refused], (text, got)
        assert settings() == before, (settings(), before)
        self.wait("the engine command's refusal in the datapath's log",
                  lambda: "Refuse dispatch request 7/15 of uid %d" % OWNER_UID in self.log(), 5)
        for op, text in [(ENGINE_CMD, b"engine=0 pcapFileNum: 1"), (ENGINE_PCAP_ENABLE, b"engine=0 1")]:
            got = engine(op, text)
            assert got == [0, DISPATCH_MOD_ENGINE, op, ok], (text, got)
        assert b"pcapFileNum: 1\n" in settings(), settings()
        assert bytes.fromhex(engine(ENGINE_GET_PCAP_ENABLE, b"engine=0")[3]) == b"1\n"
        got = engine(ENGINE_PCAP_ENABLE, b"engine=0 0")
        assert got == [0, DISPATCH_MOD_ENGINE, ENGINE_PCAP_ENABLE, ok], got
        assert bytes.fromhex(engine(ENGINE_GET_PCAP_ENABLE, b"engine=0")[3]) == b"0\n"

        self.step("the dispatch port is closed, unanswered, to a uid that is neither root nor the owner")
        got = self.channel("dispatch", port, DISPATCH_MOD_DISPATCH, DISPATCH_GET_VERSION, uid=OTHER_UID)
        assert got == {"reply": None, "closed": True, "error": None}, got
        self.wait("the refusal in the datapath's log",
                  lambda: "Refuse config socket, peer 127.0.0.1:" in self.log() and
                  "of uid %d" % OTHER_UID in self.log(), 5)

        self.step("the IMC port answers a control request to root only")
        _, _, imc_port = self.served_ports()
        got = self.wait("the IMC server's answer",
                        lambda: self.channel("imc", imc_port, IMC_MOD_CTRL, IMC_CTRL_STOP_CONF_SERVER)["reply"], 10)
        assert got == [0, ""], got
        got = self.channel("imc", imc_port, IMC_MOD_CTRL, 7)
        assert got["reply"] == [-22, ""], got
        got = self.channel("imc", imc_port, IMC_MOD_CTRL, IMC_CTRL_STOP_CONF_SERVER, uid=OWNER_UID)
        assert got == {"reply": None, "closed": True, "error": None}, got
        # The control request changed nothing: the server still answers.
        got = self.channel("imc", imc_port, IMC_MOD_CTRL, IMC_CTRL_STOP_CONF_SERVER)
        assert got["reply"] == [0, ""], got

        self.step("the security engine is up and the PSK SM4 + HMAC-SM3 suite is offered")
        self.wait("the security engine's start line",
                  lambda: re.search(r"SE Cipher Adapter Init success .*Support Status 0x2", self.log()), 10)
        got = self.channel("imc", imc_port, IMC_MOD_DATAPATH, IMC_DATAPATH_GET_FEATURE_LIST)
        assert got["reply"] is not None and got["reply"][0] == 0, got
        features = struct.unpack("<%dI" % (len(got["reply"][1]) // 8), bytes.fromhex(got["reply"][1]))
        assert len(features) > FEATURE_PSK_SM4_HMAC_SM3 and features[FEATURE_PSK_SM4_HMAC_SM3] == 1, features

        self.step("chains, rules and sets as installed with the bypass on")
        self.wait("the rules of the served interface",
                  lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)
        self.expect_installed()

        self.step("the queues of the served interface are bound, and the two split queues above every interface's")
        assert sorted(self.queues()) == [0, 1, 16, 17], self.queues()

        self.step("the TUN device and its settings")
        link = self.a("ip", "-d", "link", "show", TUN, check=True).stdout
        # One queue per online processor (at most 4), each written by a writer thread of its own.
        queues = min(os.cpu_count() or 1, 4)
        kind = ("multi_queue numqueues %d numdisabled 0 persist off" % queues) if queues > 1 else "persist off"
        assert ",UP" in link and ("tun type tun pi off vnet_hdr on " + kind) in link, link
        writers = [t for t in self.thread_nices(self.procs("quiltnet_datapa")[0]) if t.startswith("QN_TunWriter")]
        assert len(writers) == queues, writers
        assert self.sysctl("net.ipv4.conf.%s.rp_filter" % TUN) == "0"
        assert self.sysctl("net.ipv4.conf.%s.accept_local" % TUN) == "1"
        assert self.sysctl("net.ipv4.ip_forward") == "1"
        assert self.sysctl("net.ipv4.conf.all.rp_filter") == "0"
        assert self.sysctl("net.ipv6.conf.all.forwarding") == "1"

        self.step("settings changed by hand are put back")
        self.a("sysctl", "-q", "-w", "net.ipv4.ip_forward=0", check=True)
        self.wait("ip_forward back to 1", lambda: self.sysctl("net.ipv4.ip_forward") == "1", 3)
        assert "<Info>updated /proc/sys/net/ipv4/ip_forward to 1." in self.log()
        self.a("sysctl", "-q", "-w", "net.ipv4.conf.%s.rp_filter=2" % TUN, check=True)
        self.wait(TUN + " rp_filter back to 0",
                  lambda: self.sysctl("net.ipv4.conf.%s.rp_filter" % TUN) == "0", 12)

        self.step("a deleted accept rule is back within 10 s and the GUI is told")
        t_del = time.monotonic()
        self.a("iptables", "-D", "INPUT", "-i", TUN, "-j", "ACCEPT", check=True)
        self.wait("the accept rule", lambda: "-A INPUT -i %s -j ACCEPT" % TUN in self.rules("iptables-save", "filter"), 13)
        assert self.gui.wait_for(lambda m: m == b"rule not found", 3, t_del) is not None, self.gui.messages()
        assert "<Error>bypass rule has been deleted. notify linux client" in self.log()

        self.step("with the bypass on, B's traffic does not reach the queues")
        before = self.queues()
        assert self.udp_from_b("bypassed") == "bypassed " + ADDR_B
        assert self.queues() == before, (before, self.queues())

        self.step("bypass removed, B whitelisted: UDP and ping pass through NFQUEUE, relay and TUN")
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        self.a("ipset", "add", "qn_whitelist", ADDR_B, check=True)
        before = self.queues()
        assert self.udp_from_b("through the datapath") == "through the datapath " + ADDR_B
        after = self.queues()
        assert after[16] > before[16], ("the inbound UDP queue saw nothing", before, after)
        r = self.b("/usr/bin/python3", "-c", PING, ADDR_A, "3", timeout=20)
        assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, "ping: %s %s" % (r.stdout, r.stderr)
        later = self.queues()
        assert later[0] >= after[0] + 3 and later[1] >= after[1] + 3, ("echo and reply queued", after, later)
        # The datapath's own output is marked and never queued a second time.
        assert later[0] - before[0] < 20 and later[16] - before[16] < 20, (before, later)

        self.step("malformed datagrams from port 53: the error line keeps to the module's limit and counts them")
        # At most one line an hour (none when the running window has used it up): every further
        # line is the limit's to hold back. Warnings are off, so only the error line draws on it.
        set_netio = lambda text: self.channel("dispatch", port, DISPATCH_MOD_LOG, DISPATCH_LOG_CONFIG,
                                              payload=text + b"\0")["reply"]
        assert set_netio(b"NETIO=4,3600,1")[3] == "00000000"
        for burst in range(2):
            r = self.b("/usr/bin/python3", "-c", FLOOD53, ADDR_A, str(FLOOD_COUNT), timeout=60)
            assert r.returncode == 0, r.stderr
            # The queue is served in order: this datagram arrives after every flooded one was read.
            assert self.udp_from_b("after flood %d" % burst) == "after flood %d %s" % (burst, ADDR_B)
        lines = [l for l in self.log().splitlines() if "<Error>NFQ packet error: " in l]
        assert len(lines) <= 1, lines
        # With the limit off the next line tells every packet so far.
        assert set_netio(b"NETIO=4,0,0")[3] == "00000000"
        r = self.b("/usr/bin/python3", "-c", FLOOD53, ADDR_A, "1", timeout=60)
        assert r.returncode == 0, r.stderr
        want = 2 * FLOOD_COUNT + 1
        self.wait("the count of every malformed datagram",
                  lambda: any(int(m) >= want for m in re.findall(
                      r"<Error>NFQ packet error: Bad message \(74\)\. (\d+) packets passed unchanged\.", self.log())),
                  10)
        assert set_netio(b"NETIO=2,5,30")[3] == "00000000"

        self.step("stop removes every chain, rule, set and queue and the TUN device")
        self.stop_datapath()
        self.expect_nothing_left()
        for kind, p in (("dispatch", port), ("imc", imc_port)):
            got = self.channel(kind, p, 1, 3)
            assert got["error"] == "refused", (kind, got)
        log = self.log()
        assert log.index("<QNLog:Warn:IMC server stop.") < log.index("<QNLog:Info:Dispath Server unloaded!"), \
            "the channel servers stop in the reverse order of their start"
        assert self.sysctl("net.ipv4.ip_forward") == "0", "ip_forward is restored"

        self.step("no log holds key material in hex")
        self.expect_no_key_hex()

        self.step("start again, then exit: nothing is left behind")
        r = self.q("-S", "SN-dp-e2e", "-T", "token-dp-e2e", "-D", "start")
        assert r.returncode == 0, r
        self.wait("the datapath again", lambda: self.a("ip", "link", "show", TUN).returncode == 0, 30)
        self.wait("the rules again", lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)

        self.step("a killed datapath leaves nothing behind, and its recovery starts bypassed again")
        old = self.procs("quiltnet_datapa")
        assert len(old) == 1, old
        os.kill(old[0], signal.SIGKILL)
        self.wait("the recovered datapath", lambda: self.procs("quiltnet_datapa") not in ([], old), 20)
        self.wait("the recovered rules and bypass",
                  lambda: "-A OUTPUT -j ACCEPT" in self.rules("ip6tables-save", "mangle"), 20)
        for tool in ("iptables-save", "ip6tables-save"):
            mangle = self.rules(tool, "mangle")
            for chain in ("INPUT", "OUTPUT"):
                rules = [r for r in mangle if r.startswith("-A %s " % chain)]
                assert rules.count("-A %s -j ACCEPT" % chain) == 1, (tool, mangle)
                assert rules[0] == "-A %s -j ACCEPT" % chain, ("the bypass comes first", tool, mangle)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r
        self.step("'exit' answers once the children are gone and the host is restored")
        assert not self.procs("quiltnet_datapa") and not self.procs("quiltnet_agent"), self.procs("quiltnet")
        self.expect_host_settings()
        assert not os.path.lexists(self.state_file())
        self.wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 20)
        self.expect_nothing_left()

        self.step("a daemon started right after 'exit' starts the datapath; the settings are kept root's")
        self.start_service()
        st = os.lstat(self.state_file())
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o600, st

        self.step("after kill -9 of the daemon, -c puts back the settings from before the first start")
        self.kill_daemon()
        r = self.q("-c", "-p", self.work, "-t", TUN)
        assert r.returncode == 0, r
        self.expect_host_settings()
        assert not os.path.lexists(self.state_file())
        self.expect_nothing_left()

        self.step("after kill -9 of the daemon, the next daemon puts them back")
        self.start_service()
        self.kill_daemon()
        self.start_service()
        r = self.q("-D", "exit")
        assert r.returncode == 0, r
        self.expect_host_settings()
        self.wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 20)
        self.expect_nothing_left()
        assert time.monotonic() > t_start

    def state_file(self):
        return os.path.join(self.work, "sysctl.state")

    def expect_host_settings(self):
        for key, value in HOST_SETTINGS.items():
            assert self.sysctl(key) == value, "%s is %s, not the host's %s" % (key, self.sysctl(key), value)

    def start_service(self):
        r = self.q("-p", self.work, "-o", "%d:%d" % (OWNER_UID, OWNER_UID), "-t", TUN)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        # The token comes on standard input: a reader polling every command line in A all
        # through the start never sees it.
        token = "tok-stdin-%d" % os.getpid()
        stop = os.path.join(self.work, "cmdline_reader.stop")
        reader = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", CMDLINE_READER, token, stop],
                                  stdout=subprocess.PIPE, text=True)
        self.helpers.append(reader)
        assert reader.stdout.readline().strip() == "ready"
        r = self.a(self.quiltnet, "-S", "SN-dp-e2e", "-T", "-", "-D", "start", input=token + "\n", timeout=40)
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait("the agent", lambda: self.procs("quiltnet_agent"), 20)
        open(stop, "w").close()
        out, _ = reader.communicate(timeout=20)
        assert out.split() == ["clean"], out
        os.unlink(stop)
        self.wait("the datapath's settings", lambda: self.sysctl("net.ipv4.ip_forward") == "1" and
                  self.sysctl("net.ipv6.conf.all.forwarding") == "1", 30)
        self.wait("the rules", lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)

    def kill_daemon(self):
        daemons = self.procs("quiltnet_servic")
        assert len(daemons) == 1, daemons
        os.kill(daemons[0], signal.SIGKILL)
        # The datapath and the agent end with the daemon; the settings they made stay behind.
        self.wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 20)
        assert self.sysctl("net.ipv4.ip_forward") == "1"


if __name__ == "__main__":
    run_scenario(Scenario)
