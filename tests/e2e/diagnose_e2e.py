#!/usr/bin/python3
"""End-to-end scenario of the agent's diagnosis: the real daemon in a network namespace, the
stand-in comm server (legacy transport) sending Diagnose_O2C (frame 205), and HTTPS upload
stand-ins with their own CA, all inside the namespaces.

Without diagnose.conf a log request is reported with reason 22. With a root-owned diagnose.conf:
an uploaded tar.gz holds the 17 module folders (no log_files for a zero log duration) and
persistent_conf/zovorivu.conf, and the report carries its size; a server answering 204 gives
reason 204 and leaves R_last_collect; an expired URL gives 28; a certificate for another name
gives a libcurl code and no body; the id "../x" gives 22 and touches nothing. A capture on the
veth with a port filter yields a pcap holding that port only, stopped by its id. Command 26 with
"0" leaves R_Local.tar.gz without log_files. The dispatch program run as the owner writes the
datapath dump and switches the captures of the datapath and the acceleration engine. Needs root;
exits 77 (skipped) without it.

    diagnose_e2e.py --quiltnet Q --server comm_server_standin.py --py DIR --upload upload_server_standin.py
                    --dispatch DISPATCH
"""

import io
import json
import os
import struct
import subprocess
import tarfile
import tempfile
import time

from controller_link_e2e import NOBODY, Scenario as LinkScenario, make_certs
from netns_scenario import python_program, run_scenario

CMDLINE = python_program("agent_cmdline.py")
NS_ADDR, PEER_ADDR = "10.77.0.1", "10.77.0.2"
OWNER = 4242  # the desktop user whose GUI runs the dispatch program
MODULES = ["health_check", "hardware_info", "netstat_info", "console_info", "system_info", "nic_info",
           "performance_data", "ssh_info", "persistent_conf", "datapath_info", "route_table", "dyn_route_info",
           "sys_and_service_version", "wireless_network_info", "crash_info", "crypto_info"]


def udp_dst_ports(pcap):
    """Destination ports of the IPv4 UDP packets of a classic pcap file (Ethernet links)."""
    magic = struct.unpack("<I", pcap[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    ports = []
    off = 24
    while off + 16 <= len(pcap):
        incl = struct.unpack(endian + "I", pcap[off + 8:off + 12])[0]
        pkt = pcap[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(pkt) >= 14 + 20 + 4 and pkt[12:14] == b"\x08\x00" and pkt[14 + 9] == 17:
            ihl = (pkt[14] & 0x0F) * 4
            ports.append(struct.unpack(">H", pkt[14 + ihl + 2:14 + ihl + 4])[0])
    return ports


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py, upload, dispatch):
        super().__init__(quiltnet, server, py)
        self.peer = "qn_e2e_diagp_%d" % os.getpid()
        self.namespaces.append(self.peer)
        self.upload_py = os.path.abspath(upload)
        self.dispatch = os.path.abspath(dispatch)
        self.base = None
        self.tid = 100

    def setup_links(self):
        self.run(["ip", "link", "add", "vdA", "netns", self.ns, "type", "veth", "peer", "name", "vdB", "netns",
                  self.peer], check=True)
        self.run(["ip", "-n", self.ns, "addr", "add", NS_ADDR + "/24", "dev", "vdA"], check=True)
        self.run(["ip", "-n", self.peer, "addr", "add", PEER_ADDR + "/24", "dev", "vdB"], check=True)
        self.run(["ip", "-n", self.ns, "link", "set", "vdA", "up"], check=True)
        self.run(["ip", "-n", self.peer, "link", "set", "vdB", "up"], check=True)

    def setup(self):
        super().setup()
        # The diagnosis root's folder: root's and writable by no one else.
        self.base = tempfile.mkdtemp(prefix="diag.", dir=self.work)
        os.chmod(self.base, 0o755)
        self.certs = tempfile.mkdtemp(prefix="certs.", dir=self.work)
        make_certs(self.certs)

    def upload_server(self, status, cert="server"):
        folder = tempfile.mkdtemp(prefix="up.", dir=self.work)
        p = subprocess.Popen(self.in_ns(["/usr/bin/python3", self.upload_py, "--cert",
                                         os.path.join(self.certs, cert + ".crt"), "--key",
                                         os.path.join(self.certs, cert + ".key"), "--dir", folder,
                                         "--status", str(status)]), stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        line = p.stdout.readline()
        assert line.startswith("PORT "), line
        return int(line.split()[1]), folder

    def request(self, log_id, url, expires=3600, cap=None, typ=0):
        self.tid += 1
        diag = {"type": typ, "logfile": {"logId": log_id, "uploadUrl": url,
                                         "urlExpiredTime": int(time.time()) + expires, "urlMethod": 0,
                                         "level": 0, "all": True, "logDuration": 0}}
        if cap is not None:
            diag["intfPktCap"] = cap
        return [{"send": {"type": 205, "envelope": {"transactionId": self.tid, "msgBase": {"diagnose": diag}}}},
                {"expect": 613}]

    def report(self, log_id, timeout):
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 613 and e["envelope"]["msgBase"]
                            ["diagnoseReport"]["logfile"]["logId"] == log_id, timeout, "the report of " + log_id)
        return f["envelope"]["msgBase"]["diagnoseReport"]

    def scenario(self):
        self.step("without diagnose.conf a log request is reported with reason 22")
        self.start_server(self.request("e0", "https://127.0.0.1:1/"))
        self.start_daemon_agent("SN-diag", "tok-diag", owner=OWNER)
        rep = self.report("e0", 60)
        assert rep["type"] == 0 and rep["logfile"]["uploaded"] is False and rep["logfile"]["reason"] == 22, rep

        self.step("with a root-owned diagnose.conf the runs upload, fail and report as the server decides")
        root = os.path.join(self.base, "diag")
        conf = os.path.join(self.work, "diagnose.conf")
        with open(conf, "w") as f:
            f.write("DiagnoseLogRoot=%s\nUploadCaFile=%s\n" % (root, os.path.join(self.certs, "test-ca.crt")))
        os.chmod(conf, 0o644)
        ok_port, ok_dir = self.upload_server(200)
        nc_port, nc_dir = self.upload_server(204)
        url = "https://127.0.0.1:%d/up" % ok_port
        script = (self.request("e1", url) + self.request("../x", url) +
                  self.request("e2", "https://127.0.0.1:%d/up" % nc_port) +
                  self.request("e3", url, expires=0) +
                  self.request("e4", "https://localhost:%d/up" % ok_port))
        self.restart_server(script)
        rep = self.report("e1", 90)
        lf = rep["logfile"]
        assert lf["uploaded"] is True and "reason" not in lf and int(lf["fileSize"]) > 0, rep
        body = open(os.path.join(ok_dir, "1.body"), "rb").read()
        assert len(body) == int(lf["fileSize"]), (len(body), lf)
        names = tarfile.open(fileobj=io.BytesIO(body)).getnames()
        for m in MODULES:
            assert m in names, (m, names)
        assert "log_files" not in names and "persistent_conf/zovorivu.conf" in names, names
        for f in ("datapath_info/version", "system_info/meminfo", "nic_info/ip_addr_show", "route_table/ip_rule"):
            assert f in names, (f, names)

        rep = self.report("../x", 30)
        assert rep["logfile"]["reason"] == 22, rep
        assert "diag_.." not in os.listdir(self.base), os.listdir(self.base)
        assert not os.path.exists(os.path.join(os.path.dirname(self.base), "x"))

        rep = self.report("e2", 90)
        assert rep["logfile"]["reason"] == 204 and rep["logfile"]["uploaded"] is False, rep
        self.wait("R_last_collect", lambda: os.path.isdir(root + "_last_collect"), 20)
        assert os.stat(root + "_last_collect").st_mode & 0o777 == 0o700

        rep = self.report("e3", 90)
        assert rep["logfile"]["reason"] == 28, rep
        rep = self.report("e4", 120)
        assert rep["logfile"]["reason"] == 60 and rep["logfile"]["uploaded"] is False, rep
        assert sorted(n for n in os.listdir(ok_dir) if n.endswith(".body")) == ["1.body"], os.listdir(ok_dir)

        self.step("a capture on the veth with a port filter holds that port only, stopped by its id")
        cap = {"pktCapId": "c1", "pktCapOp": 0, "timeout": 120, "fileSize": 1, "fileCount": 1,
               "intfCapCondition": [{"ifname": "vdA", "dstPort": [5001]}]}
        self.tid += 1
        start = [{"send": {"type": 205, "envelope": {"transactionId": self.tid, "msgBase": {"diagnose": {
            "type": 2, "logfile": {"logId": "cap-log", "uploadUrl": url, "urlExpiredTime": int(time.time()) + 3600,
                                   "urlMethod": 0, "level": 0, "all": True}, "intfPktCap": cap}}}}}]
        self.restart_server(start)
        self.wait("tcpdump on vdA", lambda: any(p[2] == "tcpdump" for p in self.procs(self.ns)), 30)
        sender = ("import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "for i in range(20):\n for p in (5001,5002):\n  s.sendto(b'x'*32,('%s',p))\n time.sleep(0.02)\n"
                  % NS_ADDR)
        self.run(self.netns_exec(self.peer) + ["/usr/bin/python3", "-c", sender], check=True)
        self.tid += 1
        stop = [{"send": {"type": 205, "envelope": {"transactionId": self.tid, "msgBase": {"diagnose": {
            "type": 2, "intfPktCap": {"pktCapId": "c1", "pktCapOp": 1, "timeout": 0, "fileSize": 0,
                                      "fileCount": 0}}}}}}]
        self.restart_server(stop)
        rep = self.report("cap-log", 60)
        assert rep["type"] == 2 and rep["logfile"]["uploaded"] is True, rep
        body = open(os.path.join(ok_dir, "2.body"), "rb").read()
        t = tarfile.open(fileobj=io.BytesIO(body))
        pcaps = [m for m in t.getmembers() if m.name.startswith("vdA.pcap")]
        assert pcaps, t.getnames()
        ports = udp_dst_ports(t.extractfile(pcaps[0]).read())
        assert ports and set(ports) == {5001}, ports
        self.wait("tcpdump stopped", lambda: not any(p[2] == "tcpdump" for p in self.procs(self.ns)), 20)

        self.step("command 26 with 0 leaves R_Local.tar.gz without log_files")
        got = self.cmd(1, 26, "0")
        assert got["code"] == 0 and "diagnose_Local.tar.gz" in got["text"], got
        local = root + "_Local"
        self.wait("R_Local.tar.gz", lambda: os.path.exists(local + ".tar.gz") and not os.path.exists(local), 60)
        names = tarfile.open(local + ".tar.gz").getnames()
        assert "crash_info" in names and "log_files" not in names, names

        self.step("the dispatch program run as the owner writes the datapath dump and switches the capture")
        as_owner = ["setpriv", "--reuid=%d" % OWNER, "--regid=%d" % OWNER, "--clear-groups"]
        gui_dir = tempfile.mkdtemp(prefix="gui.", dir=self.work)
        os.chown(gui_dir, OWNER, OWNER)
        dump = os.path.join(gui_dir, "dispatchStart.log")
        r = self.run(self.in_ns(as_owner + [self.dispatch, "diagnose", dump]), timeout=60)
        assert r.returncode == 0, r
        assert os.stat(dump).st_uid == OWNER
        with open(dump) as f:
            text = f.read()
        # Every listing of the dump is the owner's to read, the DNS rule tables among them.
        for heading in ("mem_usage", "if_tbl", "dns_table", "dns_proxy_table", "orvex_cmd"):
            assert "---------%s---------" % heading in text, (heading, text[:2000])
        for arg in ("set_dp_pcap/1", "set_orvex_pcapEnable/engine=0 1", "set_orvex_pcapEnable/engine=0 0",
                    "set_dp_pcap/0"):
            r = self.run(self.in_ns(as_owner + [self.dispatch, arg]), timeout=30)
            assert r.returncode == 0, (arg, r)
        r = self.run(self.in_ns(NOBODY + [self.dispatch, "set_dp_pcap/1"]), timeout=30)
        assert r.returncode != 0, "a user who is not the owner is refused: %r" % r
        pcap_dir = tempfile.mkdtemp(prefix="dppcap.", dir=self.work)
        for arg in ("set_pcap_dir/" + pcap_dir, "set_dp_pcap/1"):
            r = self.run(self.in_ns([self.dispatch, arg]), timeout=30)
            assert r.returncode == 0, (arg, r)
        r = self.run(self.in_ns([self.dispatch, "get_pcap_dir"]), timeout=30)
        assert r.returncode == 0 and "##############\n" in r.stdout, r
        r = self.run(self.in_ns([self.dispatch, "set_dp_pcap/0"]), timeout=30)
        assert r.returncode == 0, r
        r = self.run(self.in_ns([self.dispatch, "set_dp_pcap/2"]), timeout=30)
        assert r.returncode != 0, r

        r = self.q("-D", "exit")
        assert r.returncode == 0, r

    def cmd(self, module, cmd, text=None):
        args = CMDLINE + [str(module), str(cmd)] + ([text] if text is not None else [])
        r = self.run(self.in_ns(args))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "upload", "dispatch"))
