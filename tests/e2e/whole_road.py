"""The whole road's fixture: a desktop D with two WAN links through a middle W (the WAN relay on
each link), the remote site S with a server H on its host, and the controller C (the stand-in comm
server and the stand-in orchestrator).

    D wr1 10.71.1.1/24 -- W (wan_shim) -- S wr1 10.71.1.2/24
    D wr2 10.71.2.1/24 -- W (wan_shim) -- S wr2 10.71.2.2/24
    D ctl 10.73.0.1/24 ------------------ C ctl 10.73.0.2/24   (comm server :5000, orchestrator :443)
                                           H 192.168.50.2 on S's lo

The desktop's own address is 10.8.0.2 (on D's lo, the address the orchestrator assigns); H is
reached by it through the site-to-site connection.

The outer process (root, the host's mount namespace) makes the namespaces and links and removes
them again, also on failure. The scenario itself runs as PID 1 of a PID and mount namespace of
its own inside D ("inner"): Xvfb, the session bus of the desktop user, AeroSpan as that user, the
daemon as root with that user as owner, and every helper it starts in the other namespaces end
with it. Its /etc/hosts and /etc/ssl/certs name the stand-in orchestrator and its CA, in that
mount namespace only.
"""

import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "stubs"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
from netns_scenario import SHADOW_SH, python_program, wait_for  # noqa: E402

# The desktop user that runs AeroSpan and owns its program folder.
USER = 1
ADDR = {"D1": "10.71.1.1", "D2": "10.71.2.1", "S1": "10.71.1.2", "S2": "10.71.2.2", "DC": "10.73.0.1",
        "C": "10.73.0.2", "H": "192.168.50.2", "DESK": "10.8.0.2"}
LAN_NET = "192.168.50.0/24"
COMM_PORT = 5000
KEY = "key=qnroad01\niv=road0iv8\n"
ORCH = "orch.test.example"
LOOKUP = ("orchinfo.vt-anchor.net", "orchinfo-backup.vt-anchor.net")
TOOLS = ("Xvfb", "dbus-daemon", "xdotool", "setpriv", "unshare", "openssl", "ipset", "iptables-save", "curl")
# Host state compared before the first start and after the last exit.
SNAPSHOT_SYSCTLS = ("net/ipv4/ip_forward", "net/ipv6/conf/all/forwarding", "net/ipv4/conf/all/rp_filter",
                    "net/ipv4/conf/default/rp_filter", "net/ipv4/conf/wr1/rp_filter", "net/ipv4/conf/wr2/rp_filter",
                    "net/ipv4/conf/ctl/rp_filter")


def wait(what, fn, timeout=20):
    return wait_for(what, fn, timeout)


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def run(args, timeout=60, check_rc=False, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check_rc and r.returncode != 0:
        raise AssertionError("%s: %d %s %s" % (" ".join(args), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r


# ---- the outer side: namespaces and links -------------------------------------------------------

class Namespaces:
    def __init__(self, tag):
        self.ns = {k: "qnwr%s_%d_%s" % (tag, os.getpid(), k) for k in ("D", "W", "S", "C")}

    def veth(self, a, ifa, b, ifb):
        run(["ip", "link", "add", "qnwrtmp%d" % os.getpid(), "netns", self.ns[a], "type", "veth", "peer", "name",
             "qnwrtmq%d" % os.getpid(), "netns", self.ns[b]], check_rc=True)
        run(["ip", "-n", self.ns[a], "link", "set", "qnwrtmp%d" % os.getpid(), "name", ifa], check_rc=True)
        run(["ip", "-n", self.ns[b], "link", "set", "qnwrtmq%d" % os.getpid(), "name", ifb], check_rc=True)
        for n, i in ((a, ifa), (b, ifb)):
            run(["ip", "-n", self.ns[n], "link", "set", i, "up"], check_rc=True)

    def addr(self, n, ifname, cidr):
        run(["ip", "-n", self.ns[n], "addr", "add", cidr, "dev", ifname], check_rc=True)

    def setup(self):
        for ns in self.ns.values():
            run(["ip", "netns", "add", ns], check_rc=True)
            run(["ip", "-n", ns, "link", "set", "lo", "up"], check_rc=True)
        # Each WAN link is a wire through W, where the relay copies frames between its two ends.
        for i in (1, 2):
            self.veth("D", "wr%d" % i, "W", "d%d" % i)
            self.veth("W", "s%d" % i, "S", "wr%d" % i)
            self.addr("D", "wr%d" % i, ADDR["D%d" % i] + "/24")
            self.addr("S", "wr%d" % i, ADDR["S%d" % i] + "/24")
            # The relay copies what the veth hands it, offloads included.
            for n, ifname in (("D", "wr%d" % i), ("S", "wr%d" % i)):
                run(["ip", "netns", "exec", self.ns[n], "ethtool", "-K", ifname, "tx", "off"])
        self.veth("D", "ctl", "C", "ctl")
        self.addr("D", "ctl", ADDR["DC"] + "/24")
        self.addr("C", "ctl", ADDR["C"] + "/24")
        # H is a server on S's own host: the datapath serves the host's own traffic (its chains
        # hook INPUT and OUTPUT), not a LAN routed through it.
        self.addr("S", "lo", ADDR["H"] + "/32")
        run(["ip", "-n", self.ns["S"], "route", "add", ADDR["DESK"], "via", ADDR["D1"], "dev", "wr1", "src", ADDR["H"]],
            check_rc=True)
        # The desktop's default route goes out of wr1; S answers what reaches its second address
        # through its second link.
        run(["ip", "-n", self.ns["D"], "route", "add", "default", "via", ADDR["S1"], "dev", "wr1"], check_rc=True)
        run(["ip", "-n", self.ns["S"], "rule", "add", "from", ADDR["S2"], "table", "102"], check_rc=True)
        run(["ip", "-n", self.ns["S"], "route", "add", ADDR["D1"], "dev", "wr2", "table", "102"], check_rc=True)
        self.addr("D", "lo", ADDR["DESK"] + "/32")
        # Only the tunnel carries H's traffic: bare packets from it are dropped on the wires.
        for i in (1, 2):
            run(["ip", "netns", "exec", self.ns["D"], "iptables", "-t", "raw", "-A", "PREROUTING", "-i", "wr%d" % i,
                 "-s", LAN_NET, "-j", "DROP"], check_rc=True)
        # The desktop reaches the site's LAN from its assigned address.
        run(["ip", "-n", self.ns["D"], "route", "add", LAN_NET, "via", ADDR["S1"], "dev", "wr1", "src", ADDR["DESK"]],
            check_rc=True)

    def cleanup(self):
        for ns in self.ns.values():
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        for ns in self.ns.values():
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def outer(argv, phase_tag):
    """Runs the scenario file's --inner side as PID 1 of new PID and mount namespaces in D."""
    nss = Namespaces(phase_tag)
    root = tempfile.mkdtemp(prefix="qn_wr%s." % phase_tag)
    os.chmod(root, 0o755)
    rc = 1
    try:
        nss.setup()
        args = ["ip", "netns", "exec", nss.ns["D"], "unshare", "--mount", "--pid", "--fork", "--mount-proc",
                "--ipc", "/usr/bin/python3"] + argv + ["--inner", "--root", root, "--ns", json.dumps(nss.ns)]
        rc = subprocess.run(args, timeout=900).returncode
    finally:
        nss.cleanup()
        shutil.rmtree(root, ignore_errors=True)
    return rc


# ---- the inner side: the road ------------------------------------------------------------------

class Road:
    """Everything the phases share, run inside D's namespaces."""

    def __init__(self, a):
        self.a = a
        self.ns = json.loads(a.ns)
        self.root = a.root
        self.prog = os.path.join(self.root, "prog")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        self.cdir = os.path.join(self.root, "controller")
        self.quiltnet = os.path.join(self.prog, "quiltnet")
        self.helpers = []
        self.events = queue.Queue()
        self.frames = []
        self.comm = None
        self.gui = None
        self.env = None
        self.snapshot_before = None
        self.site = None
        self.atspi_text = None
        self.shims = {}
        self.channels = python_program("loopback_channels.py")

    # ---- plumbing ----------------------------------------------------------------------------

    def in_ns(self, n, args, **kw):
        return run(["ip", "netns", "exec", self.ns[n]] + list(args), **kw)

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.helpers.append(p)
        return p

    def log(self, name, folder=None):
        try:
            with open(os.path.join(folder or self.prog, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def as_user(self, args):
        return ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"] + list(args)

    def step(self, text):
        print("-- " + text, flush=True)

    # ---- the desktop: X, bus, folders ------------------------------------------------------------

    def desktop(self):
        run(["mount", "--make-rprivate", "/"], check_rc=True)
        # /tmp of its own (X sockets and lock files), with the scenario's folder, the checkout and
        # the programs kept at their paths when they lie under /tmp.
        keep = sorted({d for d in (self.root, os.path.dirname(HERE), os.path.dirname(self.a.quiltnet),
                                   os.path.dirname(self.a.aerospan), os.path.dirname(self.a.server), self.a.py,
                                   os.path.dirname(self.a.shim), os.path.dirname(self.a.driver))
                       if d.startswith("/tmp/")})
        run(["mount", "-t", "tmpfs", "tmpfs", "/mnt"], check_rc=True)
        for i, d in enumerate(keep):
            os.makedirs("/mnt/keep%d" % i)
            run(["mount", "--bind", d, "/mnt/keep%d" % i], check_rc=True)
        run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check_rc=True)
        for i, d in enumerate(keep):
            os.makedirs(d, exist_ok=True)
            run(["mount", "--bind", "/mnt/keep%d" % i, d], check_rc=True)
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
        if os.path.isdir("/var/lib/xkb"):
            run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/xkb"], check_rc=True)
        run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm"], check_rc=True)
        # The daemon raises the inotify limit: shadowed in this mount namespace.
        shadow = os.path.join(self.root, "max_user_instances")
        shutil.copyfile("/proc/sys/fs/inotify/max_user_instances", shadow)
        run(["mount", "--bind", shadow, "/proc/sys/fs/inotify/max_user_instances"], check_rc=True)
        self.shadow = shadow
        for d, mode in ((self.prog, 0o755), (self.config, 0o700), (self.runtime, 0o700)):
            os.makedirs(d)
            os.chmod(d, mode)
            os.chown(d, USER, USER)
        os.makedirs(self.cdir)
        for src, name in ((self.a.aerospan, "AeroSpan"), (self.a.quiltnet, "quiltnet")):
            shutil.copy2(src, os.path.join(self.prog, name))
            os.chown(os.path.join(self.prog, name), USER, USER)
        # The legacy transport's key: root's, 0600, as the agent requires.
        fd = os.open(os.path.join(self.prog, "legacy.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, KEY.encode())
        os.close(fd)
        with open(os.path.join(self.prog, "product.conf"), "w") as f:
            f.write("LogPath=%s\nLogNum=2\nLogSize=8\n" % self.prog)
        self.display = ":77"
        xvfb = self.spawn(["Xvfb", self.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-ac", "-noreset"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("Xvfb", lambda: xvfb.poll() is None and os.path.exists("/tmp/.X11-unix/X" + self.display[1:]), 60)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display,
                    "XDG_CONFIG_HOME": self.config, "XDG_RUNTIME_DIR": self.runtime, "HOME": self.root,
                    "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LANG": "C.UTF-8",
                    "LC_ALL": "C.UTF-8", "NO_AT_BRIDGE": "0"}
        for link in (1, 2):
            self.shim(link)
        bus = run(self.as_user(["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1"]),
                  env=self.env, check_rc=True, timeout=30)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.strip().splitlines()[0]

    # ---- the WAN links: the relay in W on each ------------------------------------------------

    def shim(self, link, *options):
        """(Re)starts the relay of link 1 or 2 with the options given (delay, loss, drops)."""
        old = self.shims.get(link)
        if old is not None:
            old.terminate()
            old.wait(timeout=20)
        p = self.spawn(["ip", "netns", "exec", self.ns["W"], self.a.shim, "--if-a", "d%d" % link, "--if-b",
                        "s%d" % link] + list(options), stdout=subprocess.PIPE, text=True)
        check(p.stdout.readline().strip() == "ready", "the relay of link %d runs in W %s" % (link, " ".join(options)))
        self.shims[link] = p

    # ---- the controller: orchestrator and comm server ---------------------------------------------

    def orchestrator(self):
        orch_dir = os.path.join(self.cdir, "orch")
        os.makedirs(orch_dir)
        self.orch_dir = orch_dir
        names = list(LOOKUP) + [ORCH]
        p = self.spawn(["ip", "netns", "exec", self.ns["C"], "/usr/bin/python3", os.path.join(HERE, "..", "gui",
                                                                                              "orch_standin.py"),
                        "--dir", orch_dir, "--names", ",".join(names), "--bind", ADDR["C"], "--port", "443"],
                       stdout=subprocess.PIPE, text=True)
        check(p.stdout.readline().startswith("PORT 443"), "the orchestrator stand-in listens in C")
        certs = os.path.join(self.root, "certs")
        os.makedirs(certs)
        ca = os.path.join(orch_dir, "ca.crt")
        shutil.copy(ca, os.path.join(certs, "ca-certificates.crt"))
        shutil.copy(ca, os.path.join(certs, "road-ca.pem"))
        h = run(["openssl", "x509", "-hash", "-noout", "-in", ca], check_rc=True).stdout.strip()
        os.symlink("road-ca.pem", os.path.join(certs, h + ".0"))
        run(["mount", "--bind", certs, "/etc/ssl/certs"], check_rc=True)
        hosts = os.path.join(self.root, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (ADDR["C"], " ".join(names)))
        run(["mount", "--bind", hosts, "/etc/hosts"], check_rc=True)
        key = os.path.join(orch_dir, "rsa.pem")
        run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
            check_rc=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        comm = "%s:%d" % (ADDR["C"], COMM_PORT)
        orch = "https://" + ORCH
        self.routes = {
            "GET /static/version/privacyversion.json": {"status": 200,
                                                        "body": {"vtanchor_privacy_version": "20240101"}},
            "POST /api/mobile/v1/orchinfo": {"status": 200, "body": {"code": 0, "orchDomain": ORCH,
                                                                     "customerId": 1000}},
            "GET /s/mobile/pubkey/obtain": {"status": 200, "body": {"key": base64.b64encode(der).decode(),
                                                                    "rsaType": [0, 1]}},
            "POST /api/mobile/v2/auth": {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tokRoad"}},
            "POST /api/mobile/v2/connect": {"status": 200, "body": {
                "code": 0, "heartbeatUrl": orch + "/api/mobile/v2/heartbeat", "heartbeatInterval": 3,
                "lanAssignIp": ADDR["DESK"], "orchDomains": [ORCH], "cpeId": 42, "orchId": 7, "customerId": 1000,
                "commuServerAddr": comm, "candidateCommServers": [comm], "siteTemplateId": "road",
                "mobileTrafficVersion": 1, "mobileTrafficDownloadUrl": orch + "/filter/1"}},
            "GET /filter/1": {"status": 200, "body": {"code": 0, "ipSetMode": 1, "whiteIpSet": [LAN_NET]}},
            "POST /api/mobile/v2/heartbeat": {"status": 200, "body": {"success": True}},
            "POST /api/mobile/v2/disconnect": {"status": 200, "body": {"code": 0}},
            "POST /api/mobile/v2/signout": {"status": 200, "body": {"code": 0}},
        }
        with open(os.path.join(orch_dir, "script.json"), "w") as f:
            json.dump(self.routes, f)

    def orch_requests(self):
        out = []
        try:
            with open(os.path.join(self.orch_dir, "requests.jsonl")) as f:
                for line in f:
                    out.append(json.loads(line))
        except OSError:
            pass
        return [r["method"] + " " + r["path"] for r in out]

    def comm_server(self, script, every_login=False):
        """The stand-in comm server in C over the legacy transport; its events are read into
        self.events by a thread."""
        path = os.path.join(self.cdir, "script.jsonl")
        with open(path, "w") as f:
            for s in script:
                f.write(json.dumps(s) + "\n")
        key = os.path.join(self.cdir, "legacy.key")
        with open(key, "w") as f:
            f.write(KEY)
        self.comm = self.spawn(["ip", "netns", "exec", self.ns["C"], "/usr/bin/python3", self.a.server, "--listen",
                                "%s:%d" % (ADDR["C"], COMM_PORT), "--key-file", key, "--py", self.a.py,
                                "--script", path] + (["--every-login"] if every_login else []),
                               stdout=subprocess.PIPE, text=True)
        events = self.events

        def pump(out):
            for line in out:
                try:
                    events.put(json.loads(line))
                except ValueError:
                    pass
        threading.Thread(target=pump, args=(self.comm.stdout,), daemon=True).start()
        self.next_event(lambda e: e["event"] == "listening", 15, "the comm server listening in C")

    def stop_comm_server(self):
        self.comm.terminate()
        self.comm.wait(timeout=20)
        self.comm = None

    def next_event(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for " + what + "\n" + self.log("qn_agent.log")[-3000:])
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev.get("event") == "frame":
                self.frames.append(ev)
            if pred(ev):
                return ev

    def frame(self, typ, timeout, what):
        return self.next_event(lambda e: e["event"] == "frame" and e["type"] == typ, timeout, what)

    # ---- the host's state --------------------------------------------------------------------------

    def snapshot(self):
        """Rules, sets, routes, policy rules, sysctls and interfaces of D (once its link-local
        addresses have settled)."""
        wait("D's addresses settled", lambda: not run(["ip", "-6", "addr", "show", "tentative"]).stdout.strip(), 20)
        snap = {}
        builtin = re.compile(r"^:(PREROUTING|INPUT|FORWARD|OUTPUT|POSTROUTING) ACCEPT ")
        for tool in ("iptables-save", "ip6tables-save"):
            # A table is listed once anything has looked at it: its rules, chains of its own and
            # policies other than ACCEPT are what count.
            text = run([tool], check_rc=True).stdout
            snap[tool] = [l for l in text.splitlines() if l.startswith("-") or (l.startswith(":") and
                                                                                not builtin.match(l))]
        snap["ipset"] = sorted(run(["ipset", "list", "-n"]).stdout.split())
        for fam in ("-4", "-6"):
            snap["route" + fam] = sorted(run(["ip", fam, "route", "show", "table", "all"]).stdout.splitlines())
            snap["rule" + fam] = run(["ip", fam, "rule"]).stdout.splitlines()
        snap["links"] = sorted(re.sub(r"^\d+: ", "", l).split(" <")[0] + " " + l.split("<")[1].split(">")[0]
                               for l in run(["ip", "-o", "link"]).stdout.splitlines())
        snap["addrs"] = sorted(" ".join(l.split()[1:4]) for l in run(["ip", "-o", "addr"]).stdout.splitlines())
        for s in SNAPSHOT_SYSCTLS:
            try:
                with open("/proc/sys/" + s) as f:
                    snap[s] = f.read().strip()
            except OSError:
                snap[s] = None
        return snap

    # ---- the daemon and the GUI --------------------------------------------------------------------

    def start_daemon(self):
        r = run([self.quiltnet, "-p", self.prog, "-o", "%d:%d" % (USER, USER)], timeout=40)
        check(r.returncode == 0, "the service daemon starts as root with the desktop user as owner (%s)"
              % r.stderr.strip())
        wait("the daemon's control socket", lambda: "cfg.service.quiltnet" in run(["ss", "-xlp"]).stdout, 20)

    def procs(self, prefix):
        """D's processes whose name starts with prefix (S's run in this PID namespace too)."""
        out = []
        own = os.readlink("/proc/self/ns/net")
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % d) != own:
                    continue
                with open("/proc/%s/comm" % d) as f:
                    comm = f.read().strip()
                with open("/proc/%s/stat" % d) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                continue
            # The daemon's orphans are this namespace's init's children: one that has ended
            # stays a zombie until the scenario ends.
            if comm.startswith(prefix) and state != "Z":
                out.append(int(d))
        return out

    def atspi(self, *args):
        # Its text on the command line: the desktop user may not read the checkout.
        if self.atspi_text is None:
            with open(os.path.join(HERE, "..", "gui", "atspi_tool.py")) as f:
                self.atspi_text = f.read()
        return run(self.as_user(["/usr/bin/python3", "-c", self.atspi_text] + list(args)), env=self.env, timeout=40)

    def tree(self):
        return self.atspi("tree").stdout

    def press(self, name, timeout=60, done=None):
        """Presses the button; done() tells that the press took effect even when the call's answer
        was lost with the window it closed."""
        try:
            wait("the button " + name, lambda: (done is not None and done()) or
                 self.atspi("press", name).returncode == 0, timeout)
        except AssertionError:
            print(self.tree(), flush=True)
            raise

    def type_into(self, field, text):
        wait("the field " + field, lambda: self.atspi("focus", field).returncode == 0, 60)
        run(["xdotool", "type", "--delay", "20", text], env=self.env, check_rc=True)

    def ui_log(self):
        return self.log("ui.log")

    def settings(self):
        try:
            with open(os.path.join(self.config, "VT-Anchor", "setting.conf")) as f:
                return f.read()
        except OSError:
            return ""

    def start_gui(self, args=()):
        self.gui = self.spawn(self.as_user([os.path.join(self.prog, "AeroSpan")] + list(args)), env=self.env,
                              cwd=self.prog, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sock = os.path.join(self.prog, "UI_SOCKET")
        wait("the GUI's UI_SOCKET", lambda: os.path.exists(sock) and stat.S_ISSOCK(os.lstat(sock).st_mode), 30)

    def gui_pids(self):
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if args and os.path.basename(args[0].decode(errors="replace")) == "AeroSpan":
                out.append(int(pid))
        return out

    def sign_in(self):
        """A new user as a user would: consent, customer id, name, password, Login."""
        self.start_gui()
        self.press("Accept")
        wait("the consent stored", lambda: "AGREE_PRIVACY=1" in self.settings())
        self.type_into("Enter the customer ID", "1000")
        self.press("Continue")
        self.type_into("Enter the username", "alice")
        self.type_into("Enter the password", "pw-road-1")
        self.login()
        wait("the session in setting.conf", lambda: "TOKEN=tokRoad" in self.settings(), 60)

    def login(self):
        before = self.orch_requests().count("POST /api/mobile/v2/auth")
        # The press took effect when the sign-in reached the orchestrator or the login window has
        # gone (a loaded machine may lose the press call's answer with the window it closed).
        self.press("Login", done=lambda: self.orch_requests().count("POST /api/mobile/v2/auth") > before or
                   "push button|Login" not in self.tree())

    def connected(self, times=1, timeout=90):
        wait("NOTICE Connected", lambda: self.ui_log().count("[NOTICE]  Connected") >= times, timeout)
        wait("the Stop button", lambda: "push button|Stop" in self.tree(), 30)

    def quiltnet_lines(self):
        return [l for l in self.ui_log().splitlines() if "quiltnet" in l]


# ---- the remote site S: the same quiltnet as the responder, configured by its records ----------

IMC_MOD_RULE, IMC_MOD_QNCONN = 4, 3
OP_ADD_POPIP, OP_ADD_LINK, OP_ADD_TUNNEL, OP_DEL_TUNNEL, OP_GET_LINK_ALL = 9, 13, 18, 19, 17
DISPATCH_MOD_QNCONN, TYPE_STATE = 2, 240
CONN_UP = 0
RULE_LEN = 17544
# (connection label, link id, S's WAN, tunnel port): one connection over each link, from the
# desktop's one WAN (its address on wr1, where its default route goes) to each of S's WANs; what
# goes to S's second address leaves D through wr2, and S answers it back the same way.
CONNS = ((5, 7, 1, 4790), (6, 8, 2, 4791))
SUITE = 3
CIPHER_KEY = bytes(range(0x71, 0x91))
HMAC_KEY = bytes(range(0x91, 0xb1))
STAMP = 5000
# The engine tunnels' addresses of each connection: a connection is found by its pair.
OVERLAY = {5: ("172.16.0.1", "172.16.0.2"), 6: ("172.16.1.1", "172.16.1.2")}


def host_order(addr):
    return struct.unpack("!I", socket.inet_aton(addr))[0]


def pop_ip(ip_id, ip):
    """QN_CONF_LINK_IP_ENTRY of the other site's WAN address ip_id."""
    return struct.pack("<BBBxIIII16s", 2, ip_id, 0x02, 0, 0, 0, host_order(ip), b"")


def link_record(link_id, wan_id, peer_ip_id, port, responder):
    """QN_CONF_LINK of a link between the sites, version 2, keep-alive 1 s, time-out 5 s."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", link_id << 8, flags, 0, 0, 2, wan_id, peer_ip_id, 0, 0, port, port, 0,
                       0, 1, 5)


def conn_record(label, link_id, wan_id, passive):
    """QN_CONF_CONN of a persistent C2C connection over one link, one TCP and one UDP engine
    tunnel, keep-alive 1 s, time-out 3 s, with the ESP suite's keys."""
    r = bytearray(624)
    struct.pack_into("<IIIII", r, 0, 0, label, 0, wan_id, 0)
    local, peer = OVERLAY[label][::-1] if passive else OVERLAY[label]
    struct.pack_into("<I", r, 20, host_order(local))
    struct.pack_into("<I", r, 40, host_order(peer))
    flags = 0x0008 | (0x0002 if passive else 0)
    struct.pack_into("<IIBBHI", r, 100, 9, 0, label - 4, 2, flags, 77)
    struct.pack_into("<i", r, 116, link_id)
    struct.pack_into("<BBBBBB", r, 140, 1, 1, 3, 1, 1, 0)
    struct.pack_into("<IIBB", r, 148, SUITE, 1, len(CIPHER_KEY), len(HMAC_KEY))
    r[148 + 46:148 + 46 + len(CIPHER_KEY)] = CIPHER_KEY
    r[148 + 110:148 + 110 + len(HMAC_KEY)] = HMAC_KEY
    struct.pack_into("<HH", r, 522, 100, 0)
    struct.pack_into("<Q", r, 552, STAMP)
    return bytes(r)


def conn_rule(rule_id, dst, prefix, labels):
    """A QN_CONF_RULE of the Policy zone: any traffic to dst/prefix, out of the connections in
    order (the first usable one)."""
    r = bytearray(RULE_LEN)
    r[2] = 1
    struct.pack_into("<IIII", r, 12, 0xFFFFFFFF, rule_id, 1, 5)
    r[41] = 1
    struct.pack_into("<I12xBB", r, 2376, host_order(dst), 0, prefix)
    r[14602] = len(labels)
    for i, label in enumerate(labels):
        struct.pack_into("<IB", r, 14632 + 8 * i, label, 3)
    return bytes(r)


def notice(body):
    """(Type, Id, Value) of a connection or link notice."""
    return struct.unpack_from("<BxxxII", body)


class Site:
    """S: its daemon, datapath and records; H's traffic reaches it over its LAN."""

    def __init__(self, road):
        self.road = road
        self.work = os.path.join(road.root, "siteS")
        self.ports = None
        self.listener = None
        self.driver = None
        self.notices = queue.Queue()

    def prefix(self):
        return ["ip", "netns", "exec", self.road.ns["S"], "sh", "-c", SHADOW_SH, self.road.shadow]

    def run(self, *args, **kw):
        return run(self.prefix() + list(args), **kw)

    def log(self, name="quiltnet_datapath.log"):
        return self.road.log(name, self.work)

    def imc(self, module, op, payload=b""):
        r = self.run(*(self.road.channels + ["imc", str(self.ports[2]), str(module), str(op), payload.hex()]),
                     timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        got = json.loads(r.stdout)["reply"]
        assert got is not None, (module, op)
        return got[0], bytes.fromhex(got[1])

    def start(self):
        from gui_socket_standin import GuiSocketStandin
        from agent_driver import AgentDriver
        os.makedirs(self.work)
        with open(os.path.join(self.work, "product.conf"), "w") as f:
            f.write("LogPath=%s\nLogNum=2\nLogSize=8\n" % self.work)
        with open(os.path.join(self.work, "filterConfig.conf"), "w") as f:
            f.write('{"ipSetMode": 1}\n')
        self.gui = GuiSocketStandin(os.path.join(self.work, "UI_SOCKET")).start()
        r = self.run(self.road.a.quiltnet, "-p", self.work, timeout=40)
        check(r.returncode == 0, "S: the daemon starts")
        wait("S's control socket", lambda: self.run(self.road.a.quiltnet, "-S", "SN-road-S", "-T", "token-road-S",
                                                   "-D", "start", timeout=40).returncode == 0, 20)
        wait("S's datapath running", lambda: "<Info>Datapath start to run" in self.log(), 30)
        m = re.search(r"dispatch config=(\d+), notify=(\d+), imc config=(\d+)", self.log("quiltnet_serviced.log"))
        self.ports = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
        wait("S's IMC server", lambda: self.imc(IMC_MOD_QNCONN, OP_GET_LINK_ALL)[0] == 0, 15)
        drv_log = os.path.join(self.work, "driver_agent.log")
        self.driver = AgentDriver(self.prefix(), self.road.a.driver, drv_log, ports=self.ports)
        calls = ["QN_RTCInit " + drv_log]
        for i in (1, 2):
            calls += ["QN_NetioOneStaticInterfaceAddByIpv4 IfName=wr%d Ip=%s/24" % (i, ADDR["S%d" % i]),
                      "QN_RtcNetioWanAdd WanId=%d PhyIfName=wr%d Priority=%d" % (i, i, i)]
        for call in calls:
            rc, out = self.driver.call(call)
            assert rc == 0, (call, rc, out)

        def mangle():
            out = self.run("iptables-save", "-t", "mangle", check_rc=True).stdout
            return [l for l in out.splitlines() if l.startswith("-A ")]
        wait("S's rules of its WAN interfaces", lambda: all(any(i in l for l in mangle()) for i in ("wr1", "wr2")), 15)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.run(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check_rc=True)
        self.listener = self.road.spawn(self.prefix() + self.road.channels + ["notify", str(self.ports[1]), "900"],
                                        stdout=subprocess.PIPE, text=True)
        notices = self.notices

        def pump(out):
            for line in out:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if "frame" in msg and tuple(msg["frame"][:2]) == (DISPATCH_MOD_QNCONN, TYPE_STATE):
                    notices.put((time.monotonic(),) + notice(bytes.fromhex(msg["frame"][2])) + (msg["frame"][2],))
        threading.Thread(target=pump, args=(self.listener.stdout,), daemon=True).start()

    def configure(self, labels=(5,)):
        """D's addresses, the two links and connections as responder, and the rule that sends the
        desktop's address back into connection 5."""
        for i in (1, 2):
            code, _ = self.imc(IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(i, ADDR["D1"]))
            assert code == 0, code
        for label, link_id, wan, port in CONNS:
            code, ack = self.imc(IMC_MOD_QNCONN, OP_ADD_LINK, link_record(link_id, wan, wan, port, True))
            assert code == 0, (link_id, code, ack.hex())
        for label, link_id, wan, port in CONNS:
            code, ack = self.imc(IMC_MOD_QNCONN, OP_ADD_TUNNEL, conn_record(label, link_id, wan, True))
            assert code == 0, (label, code, ack.hex(), self.log()[-2000:])
        for addr in (ADDR["D1"], ADDR["D2"], ADDR["DESK"]):
            self.run("ipset", "-exist", "add", "qn_whitelist", addr, check_rc=True)
        code, _ = self.imc(IMC_MOD_RULE, 0, conn_rule(500, ADDR["DESK"], 32, labels))
        assert code == 0, code
        # Only the tunnel carries the desktop's address: bare packets from it are dropped.
        for i in (1, 2):
            self.run("iptables", "-t", "raw", "-A", "PREROUTING", "-i", "wr%d" % i, "-s", ADDR["DESK"], "-j", "DROP",
                     check_rc=True)

    def conn_up(self, label, timeout):
        """Waits for S's CONN_UP of the connection and acknowledges it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "S: no CONN_UP of connection %d\n%s" % (label, "\n".join(
                l for l in self.log().splitlines() if "onn" in l)[-3000:])
            try:
                n = self.notices.get(timeout=left)
            except queue.Empty:
                continue
            if n[1] == CONN_UP and n[2] == label:
                args = ["dispatch", str(self.ports[0]), str(DISPATCH_MOD_QNCONN), str(TYPE_STATE), n[4]]
                r = self.run(*(self.road.channels + args), timeout=20)
                assert r.returncode == 0, r.stderr
                return n
