#!/usr/bin/python3
"""The real AeroSpan under Xvfb, in mount, PID and network namespaces of its own.

From a private program folder and configuration folder it checks: single instance (a second
start ends with 0 and shows nothing), the socket UI_SOCKET (owner-only; a client of another uid
is closed unread even when the file mode would let it in; the file is gone after exit and a file
left by a killed GUI is cleared), the settings folder mode, the window in the accessibility tree
(AT-SPI on a private session bus), the Deepin compositing query against a com.deepin.wm
stand-in, and a screenshot kept in the build tree.

Exit 77 (skipped) when not root or when a tool is missing. Everything the scenario starts lives
in its PID namespace and its files on a tmpfs of its mount namespace: both vanish with it, also
on failure.
"""

import argparse
import base64
import glob
import hashlib
import json
import urllib.parse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from netns_scenario import NetnsScenario  # noqa: E402
TOOLS = ("Xvfb", "dbus-run-session", "xdotool", "setpriv", "unshare", "openssl", "zbarimg", "oathtool")
sys.path.insert(0, HERE)
from orch_standin import make_certs  # noqa: E402,F401


def wait(what, fn, timeout=20):
    """Polls fn until it gives a true value, with the end-to-end scenarios' own deadline loop."""
    return NetnsScenario.wait(None, what, fn, timeout)


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


class Scenario:
    def __init__(self, a):
        self.a = a
        self.root = "/tmp/aerospan-e2e-" + a.phase
        self.prog = os.path.join(self.root, "prog")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        self.sock = os.path.join(self.prog, "UI_SOCKET")
        self.log = os.path.join(self.prog, "ui.log")
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": ":77", "XDG_CONFIG_HOME": self.config, "XDG_RUNTIME_DIR": self.runtime,
            "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8", "HOME": self.root, "NO_AT_BRIDGE": "0",
        })
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        self.gui = None

    def ui_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start_gui(self, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        self.gui = subprocess.Popen([os.path.join(self.prog, "AeroSpan")], env=env, cwd=self.prog,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("UI_SOCKET", lambda: os.path.exists(self.sock) and stat.S_ISSOCK(os.lstat(self.sock).st_mode))
        wait("the login window", lambda: self.window_id() is not None)

    def window_id(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^VT-Anchor$"], env=self.env,
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return ids if ids else None

    def stop_gui(self):
        self.gui.send_signal(signal.SIGTERM)
        return self.gui.wait(timeout=20)

    def a11y(self):
        """Names of the AeroSpan application's windows and their labels, read through AT-SPI."""
        code = (
            "import gi\n"
            "gi.require_version('Atspi', '2.0')\n"
            "from gi.repository import Atspi\n"
            "d = Atspi.get_desktop(0)\n"
            "def walk(o, depth):\n"
            "    if depth > 6: return\n"
            "    print('%s%s|%s' % ('  ' * depth, o.get_role_name(), o.get_name()))\n"
            "    for i in range(o.get_child_count()):\n"
            "        c = o.get_child_at_index(i)\n"
            "        if c is not None: walk(c, depth + 1)\n"
            "for i in range(d.get_child_count()):\n"
            "    app = d.get_child_at_index(i)\n"
            "    if app is not None and app.get_name() == 'AeroSpan': walk(app, 0)\n")
        r = subprocess.run(["/usr/bin/python3", "-c", code], env=self.env, capture_output=True, text=True,
                           timeout=30)
        return r.stdout

    def atspi(self, *args):
        return subprocess.run(["/usr/bin/python3", os.path.join(HERE, "atspi_tool.py")] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=30)

    def press(self, name):
        try:
            wait("the button " + name, lambda: self.atspi("press", name).returncode == 0, timeout=60)
        except AssertionError:
            t = self.atspi("tree")
            print(t.stdout, t.stderr[-2000:], "gui alive:", self.gui.poll() is None, flush=True)
            raise

    def type_into(self, field, text):
        wait("the field " + field, lambda: self.atspi("focus", field).returncode == 0, timeout=60)
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.env, check=True, timeout=30)

    def settings(self):
        try:
            with open(os.path.join(self.config, "VT-Anchor", "setting.conf")) as f:
                return f.read()
        except OSError:
            return ""

    def windows(self):
        """Places on the screen ("x,y,w,h") of the AeroSpan windows shown now (no window manager:
        their own places), leaving out helper windows of a few pixels."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "AeroSpan"], env=self.env,
                           capture_output=True, text=True, timeout=30)
        out = []
        for wid in r.stdout.split():
            g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env, capture_output=True,
                               text=True, timeout=30).stdout
            d = dict(line.split("=", 1) for line in g.split() if "=" in line)
            if {"X", "Y", "WIDTH", "HEIGHT"} <= set(d) and int(d["WIDTH"]) >= 20 and int(d["HEIGHT"]) >= 20:
                out.append("%s,%s,%s,%s" % (d["X"], d["Y"], d["WIDTH"], d["HEIGHT"]))
        return out

    def screenshot(self, name):
        """Grabs the screen into the artifacts and checks that every window shown drew its content:
        a window whose inside stays uniformly black fails the phase (a window that has just been
        mapped gets a few seconds to draw)."""
        os.makedirs(self.a.artifacts, exist_ok=True)
        out = os.path.join(self.a.artifacts, name)
        seen = {}

        def drawn():
            wins = self.windows()
            r = subprocess.run([self.a.xshot, out] + wins, env=dict(self.env, QT_QPA_PLATFORM="xcb"),
                               capture_output=True, text=True, timeout=30)
            if r.returncode not in (0, 3):
                raise AssertionError("gui_xshot ended with %d: %s" % (r.returncode, r.stderr[-500:]))
            seen["windows"], seen["black"] = wins, r.stdout.strip()
            return r.returncode == 0
        try:
            wait("the windows in %s drawn" % name, drawn, timeout=10)
        except AssertionError:
            raise AssertionError("%s: a window's inside is uniformly black (%s)" % (name, seen.get("black")))
        print("screenshot:", out, "windows:", " ".join(seen["windows"]), flush=True)

    def run(self):
        os.makedirs(self.prog)
        os.makedirs(self.config)
        os.makedirs(self.runtime, mode=0o700)
        shutil.copy2(self.a.aerospan, os.path.join(self.prog, "AeroSpan"))
        if self.a.phase == "zh":
            self.chinese()
            return
        if self.a.phase in ("signin", "connect", "password", "diagnosis", "factors", "approval", "otp",
                            "upgrade", "forced", "forcedconn", "maintenance", "passchange", "apihost"):
            # The phases share the network namespace: the helpers of one end with it.
            try:
                {"signin": self.sign_in, "connect": self.connect_road, "password": self.password_pages,
                 "diagnosis": self.diagnosis, "factors": self.second_factors, "approval": self.approval,
                 "otp": self.authenticator, "upgrade": self.pages, "forced": self.pages,
                 "forcedconn": self.forced_while_connected, "apihost": self.api_host,
                 "maintenance": self.pages, "passchange": self.pages}[self.a.phase]()
            finally:
                for name in ("orch", "dns", "dp"):
                    proc = getattr(self, name, None)
                    if proc is not None:
                        proc.kill()
                        proc.wait()
                # A failed phase leaves no GUI behind for the next one to mistake for its own.
                for pid, _ in self.gui_processes():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            return

        # 1. First start: the socket is owner-only; the settings folder is private.
        self.start_gui()
        mode = stat.S_IMODE(os.lstat(self.sock).st_mode)
        check(mode == 0o700, "UI_SOCKET is owner-only (%o)" % mode)
        vt = os.path.join(self.config, "VT-Anchor")
        check(stat.S_IMODE(os.stat(vt).st_mode) == 0o700, "settings folder 0700")
        conf = os.path.join(vt, "setting.conf")
        if os.path.exists(conf):
            check(stat.S_IMODE(os.stat(conf).st_mode) == 0o600, "setting.conf 0600")

        # 2. The window in the accessibility tree.
        tree = wait("the window in the accessibility tree", lambda: "VT-Anchor" in self.a11y() and self.a11y())
        print(tree, flush=True)
        check("dialog|VT-Anchor" in tree or "frame|VT-Anchor" in tree, "a window VT-Anchor via AT-SPI")
        check("push button|Continue" in tree, "its Continue button via AT-SPI")
        self.screenshot("aerospan_login.png")

        # 3. A second start from the same folder ends with 0 and shows no window.
        r = subprocess.run([os.path.join(self.prog, "AeroSpan")], env=self.env, cwd=self.prog, timeout=30,
                           capture_output=True)
        check(r.returncode == 0, "second start ends with 0")
        check(len(self.window_id()) == 1, "still one window")
        check(self.gui.poll() is None, "the first GUI runs on")

        # 4. Another uid: kept out by the mode, and closed unread even when the mode lets it in.
        client = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX)\n"
                  "try:\n"
                  "    s.connect(sys.argv[1])\n"
                  "except PermissionError:\n"
                  "    print('denied'); sys.exit(0)\n"
                  "s.settimeout(5)\n"
                  "try:\n"
                  "    s.sendall(b'hello\\0'); print('closed' if s.recv(1)==b'' else 'open')\n"
                  "except (ConnectionResetError, BrokenPipeError):\n"
                  "    print('closed')\n")
        other = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c",
                 client, self.sock]
        r = subprocess.run(other, capture_output=True, text=True, timeout=30)
        check(r.stdout.strip() == "denied", "uid 65534 denied by the socket mode (%s)" % r.stdout.strip())
        for d in (self.root, self.prog):
            os.chmod(d, 0o755)
        os.chmod(self.sock, 0o777)
        r = subprocess.run(other, capture_output=True, text=True, timeout=30)
        check(r.stdout.strip() == "closed", "uid 65534 closed unread by the peer check (%s)" % r.stdout.strip())
        wait("the refusal in ui.log", lambda: "connection of uid 65534 refused" in self.ui_log())
        check(self.gui.poll() is None, "the GUI runs on after the refused peer")

        # 5. Declining the consent ends the GUI with 0, writes no consent and removes the socket.
        self.press("Decline")
        rc = self.gui.wait(timeout=20)
        check(rc == 0, "Decline ends the GUI with 0")
        check("AGREE_PRIVACY" not in self.settings(), "nothing of the consent written")
        check(not os.path.exists(self.sock), "UI_SOCKET gone after exit")

        # 6. A GUI killed hard leaves its socket file; the next start clears it and listens.
        self.start_gui()
        self.gui.kill()
        self.gui.wait(timeout=10)
        check(os.path.exists(self.sock), "a killed GUI leaves UI_SOCKET behind")
        self.start_gui()
        check(self.gui.poll() is None, "the next start clears the stale socket and runs")
        check(self.stop_gui() == 0, "SIGTERM ends the GUI with 0")
        check(not os.path.exists(self.sock), "UI_SOCKET gone after SIGTERM")

        # 7. Deepin desktop: the compositing state is read from com.deepin.wm; without the
        # service one debug line names the D-Bus error.
        self.start_gui({"XDG_CURRENT_DESKTOP": "deepin"})
        self.stop_gui()
        check("com.deepin.wm dbus interface error, org.freedesktop.DBus.Error.ServiceUnknown" in self.ui_log(),
              "no window manager: the D-Bus error is logged")
        record = os.path.join(self.root, "wm.record")
        wm = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "deepin_wm_standin.py"), record, "true"],
                              env=self.env)
        try:
            wait("the window manager stand-in", lambda: os.path.exists(record) and "ready" in open(record).read())
            self.start_gui({"XDG_CURRENT_DESKTOP": "DEEPIN"})
            wait("the compositing read", lambda: "compositingEnabled" in open(record).read())
            check(True, "compositingEnabled read from com.deepin.wm")
            self.stop_gui()
        finally:
            wm.kill()
        with open(self.log) as f:
            print("---- ui.log\n" + f.read(), flush=True)

    # ---- the sign-in road against the stand-in lookup service and orchestrator -------------

    def orch_requests(self):
        out = []
        try:
            with open(os.path.join(self.orch_dir, "requests.jsonl")) as f:
                for line in f:
                    # The stand-in may be writing its last line as it is read: that one waits.
                    if line.endswith("\n"):
                        out.append(json.loads(line))
        except OSError:
            pass
        return out

    def script(self, routes):
        with open(os.path.join(self.orch_dir, "script.json"), "w") as f:
            json.dump(routes, f)

    def start_orchestrator(self):
        """The stand-in on 127.0.0.1:443 for the lookup hosts and the orchestrator, its CA in
        place of the system's certificate folder and the host names in /etc/hosts, both only in
        this mount namespace."""
        self.orch_dir = os.path.join(self.root, "orch")
        os.makedirs(self.orch_dir)
        self.hosts = [urllib.parse.urlparse(self.a.lookup_main).hostname,
                      urllib.parse.urlparse(self.a.lookup_backup).hostname, "orch.test.example", "api.test.example"]
        self.orch = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "orch_standin.py"), "--dir",
                                      self.orch_dir, "--names", ",".join(self.hosts), "--port", "443"],
                                     stdout=subprocess.PIPE, text=True)
        line = self.orch.stdout.readline()
        check(line.startswith("PORT 443"), "stand-in orchestrator listens on 443")
        certs = os.path.join(self.root, "certs")
        os.makedirs(certs)
        ca = os.path.join(self.orch_dir, "ca.crt")
        shutil.copy(ca, os.path.join(certs, "ca-certificates.crt"))
        shutil.copy(ca, os.path.join(certs, "aerospan-test-ca.pem"))
        h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], capture_output=True, text=True,
                           check=True).stdout.strip()
        os.symlink("aerospan-test-ca.pem", os.path.join(certs, h + ".0"))
        subprocess.run(["mount", "--bind", certs, "/etc/ssl/certs"], check=True)
        hosts = os.path.join(self.root, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost " + " ".join(self.hosts) + "\n")
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        key = os.path.join(self.orch_dir, "rsa.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.rsa_key = key
        self.spki = base64.b64encode(der).decode()
        self.base_script = {
            "GET /static/version/privacyversion.json": {"status": 200,
                                                        "body": {"vtanchor_privacy_version": "20240101"}},
            "POST /api/mobile/v1/orchinfo": {"status": 200, "body": {"code": 0, "orchDomain": "orch.test.example",
                                                                     "customerId": 1024}},
            "GET /s/mobile/pubkey/obtain": {"status": 200, "body": {"key": self.spki, "rsaType": [0, 1]}},
            "POST /api/mobile/v2/auth": {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tokSession"}},
        }
        self.script(self.base_script)

    def decrypt(self, text):
        blob = base64.b64decode(text.split(":", 1)[1])
        path = os.path.join(self.root, "field.bin")
        with open(path, "wb") as f:
            f.write(blob)
        return subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", self.rsa_key, "-in", path, "-pkeyopt",
                               "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                               "rsa_mgf1_md:sha256"], capture_output=True, check=True).stdout

    def main_window(self):
        return "dialog|VT-Anchor" in self.atspi("tree").stdout and "push button|Login" not in self.atspi("tree").stdout

    def sign_in(self):
        self.start_orchestrator()
        shutil.rmtree(self.config)
        os.makedirs(self.config)

        # A new user: consent, customer id, user name and password, Login.
        self.start_gui()
        self.press("Accept")
        wait("the consent stored", lambda: "AGREE_PRIVACY=1" in self.settings())
        self.type_into("Enter the customer ID", "1024")
        self.press("Continue")
        self.type_into("Enter the username", "alice")
        self.type_into("Enter the password", "pw123")
        self.press("Remember me")
        self.screenshot("aerospan_login_filled.png")
        self.press("Login")
        wait("the session in setting.conf", lambda: "TOKEN=tokSession" in self.settings(), timeout=60)
        # The sign-in writes its settings one after another: the token may be there first.
        wait("the ticked Remember me stored", lambda: "REMEMBER_PASSWORD=2" in self.settings(), timeout=30)
        check("PASSWORD=*****" in self.settings(), "setting.conf holds the password mask")
        check("AUTHURL=https://orch.test.example/api/mobile/v2/auth" in self.settings(), "AUTHURL stored")
        wait("the main window", self.main_window, timeout=30)
        self.screenshot("aerospan_after_login.png")
        lines = [r["method"] + " " + r["path"] for r in self.orch_requests() if "error/resource" not in r["path"]]
        print("requests:", lines, flush=True)
        # The main window's own requests follow the sign-in.
        lines = lines[:lines.index("POST /api/mobile/v2/auth") + 1] if "POST /api/mobile/v2/auth" in lines else lines
        check(lines == ["GET /static/version/privacyversion.json", "POST /api/mobile/v1/orchinfo", "POST /api/mobile/auth/config", "POST /s/mobile/v1/upgrade",
                        "POST /api/mobile/v2/upgradeNotice", "POST /api/mobile/v2/upgradeNotice",
                        "GET /s/mobile/pubkey/obtain", "POST /api/mobile/v2/auth"],
              "lookup, configuration, upgrade, notice, key, sign-in in order")
        login = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/auth"][-1]
        body = json.loads(login["body"])
        check(body.get("rsaType") == 1 and "password" not in body, "sign-in carries only encrypted fields")
        pw = self.decrypt(body["encryptPassword"])
        user = self.decrypt(body["encryptAccountName"])
        stamp = pw.split(b"\n", 1)[1]
        check(pw.startswith(b"pw123\n") and user.startswith(b"alice\n"), "fields decrypt to text and LF")
        check(len(stamp) == 13 and abs(int(stamp) / 1000 - time.time()) < 120, "13-digit time stamp near now")
        check(body.get("agreeToPrivacy") is True and body.get("customerId") == 1024, "consent and customer id sent")
        log = self.ui_log()
        check("tokSession" not in log and "pw123" not in log, "no token or password in ui.log")
        check(self.stop_gui() == 0, "the main window ends with 0")

        # Restart after a sign-out by the user: the notice with the old token and reason 1.
        self.start_gui_args(["-logout", "-byuser"])
        so = wait("the sign-out notice", lambda: [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/signout"])
        check(so[-1]["headers"].get("X-QN-AUTH-HEADER") == "tokSession", "sign-out carries the old token")
        check(json.loads(so[-1]["body"]) == {"mobileActionLogType": 1}, "sign-out reason 1")
        check("TOKEN=\n" in self.settings() or "TOKEN=" + "\n" in self.settings(), "TOKEN emptied")
        self.stop_gui()

        # Auto Login with the stored token, and the main lookup host down: the backup answers.
        conf = os.path.join(self.config, "VT-Anchor", "setting.conf")
        text = self.settings().replace("TOKEN=\n", "TOKEN=tokSession\n")
        text = text.replace("AUTO_LOGIN=0", "AUTO_LOGIN=2").replace("REMEMBER_PASSWORD=0", "REMEMBER_PASSWORD=2")
        with open(conf, "w") as f:
            f.write(text)
        s = dict(self.base_script)
        s[self.hosts[0] + " POST /api/mobile/v1/orchinfo"] = {"status": 503, "body": "down"}
        self.script(s)
        before = len(self.orch_requests())
        self.start_gui()
        wait("the automatic sign-in", lambda: len([r for r in self.orch_requests()[before:]
                                                   if r["path"] == "/api/mobile/v2/auth"]) == 1, timeout=60)
        wait("the session stored again", lambda: "TOKEN=tokSession" in self.settings())
        new = self.orch_requests()[before:]
        hosts = [r["host"].split(":")[0] for r in new if r["path"].endswith("/orchinfo")]
        check(hosts == [self.hosts[0], self.hosts[1]], "main lookup host down: the backup answered")
        auth = [r for r in new if r["path"] == "/api/mobile/v2/auth"][0]
        check(auth["headers"].get("X-QN-AUTH-HEADER") == "tokSession", "automatic sign-in with the stored token")
        b = json.loads(auth["body"])
        check("password" not in b and "encryptPassword" not in b and b.get("automaticLogin") is True,
              "a token sign-in sends no password")
        self.stop_gui()

        # Restart into a sign-in refused with "mobileBindDevice": the binding dialog, and its
        # Request Association posts the request with the binding token.
        s = dict(self.base_script)
        s["POST /api/mobile/v2/auth"] = {"status": 401, "body": {
            "code": 401, "message": "mobileBindDevice",
            "parameters": {"accountName": "alice", "deviceBindMiddleToken": "bind-mid-1"}}}
        s["POST /api/mobile/v2/binddevice"] = {"status": 200, "body": {"code": 0}}
        self.script(s)
        before = len(self.orch_requests())
        self.start_gui()
        wait("the refused sign-in", lambda: [r for r in self.orch_requests()[before:]
                                             if r["path"] == "/api/mobile/v2/auth"], timeout=60)
        # The binding dialog is modal over the login window; Return presses its default button.
        time.sleep(3)
        self.screenshot("aerospan_device_bind.png")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        bind = wait("the binding request", lambda: [r for r in self.orch_requests()[before:]
                                                    if r["path"] == "/api/mobile/v2/binddevice"], timeout=60)
        check(bind[0]["headers"].get("X-QN-AUTH-DEVICE-BIND") == "bind-mid-1", "binding carries its token")
        b = json.loads(bind[0]["body"])
        check(b.get("username") == "alice" and b.get("customerId") == 1024 and "traceExtraInfo" in b,
              "binding names user, customer and device")
        time.sleep(3)
        self.screenshot("aerospan_bind_result.png")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        check("bind-mid-1" not in self.ui_log(), "the binding token stays out of ui.log")
        self.stop_gui()

        # Restart with a minimum version above the client's: the forced upgrade dialog, and the
        # road stops there (no notice query, no sign-in).
        s = dict(self.base_script)
        s["POST /s/mobile/v1/upgrade"] = {"status": 200, "body": {
            "code": 0, "version": "6.1.21", "minVersion": "6.1.21", "releaseNoteEn": "Security fixes",
            "url": "https://orch.test.example/AeroSpan-6.1.21.deb"}}
        self.script(s)
        before = len(self.orch_requests())
        self.start_gui()
        wait("the upgrade check", lambda: [r for r in self.orch_requests()[before:]
                                           if r["path"] == "/s/mobile/v1/upgrade"], timeout=60)
        wait("the forced upgrade logged", lambda: "Force upgrade" in self.ui_log(), timeout=30)
        self.screenshot("aerospan_forced_upgrade.png")
        time.sleep(2)
        paths = [r["method"] + " " + r["path"] for r in self.orch_requests()[before:]]
        check("POST /s/mobile/v1/upgrade" in paths, "the upgrade check ran")
        after = paths[paths.index("POST /s/mobile/v1/upgrade") + 1:]
        check("POST /api/mobile/v2/upgradeNotice" not in after and "POST /api/mobile/v2/auth" not in after,
              "no notice query and no sign-in behind the forced dialog (%s)" % after)
        self.stop_gui()

    def api_host(self):
        """An orchestrator whose host name begins with "api.": the requests built from its base
        address (the public key, the device binding) go to that host with their own paths."""
        self.start_orchestrator()
        s = dict(self.base_script)
        s["POST /api/mobile/v1/orchinfo"] = {"status": 200, "body": {"code": 0, "orchDomain": "api.test.example",
                                                                      "customerId": 1024}}
        s["POST /api/mobile/v2/auth"] = {"status": 401, "body": {
            "code": 401, "message": "mobileBindDevice",
            "parameters": {"accountName": "alice", "deviceBindMiddleToken": "bind-mid-2"}}}
        s["POST /api/mobile/v2/binddevice"] = {"status": 200, "body": {"code": 0}}
        self.new_user_login(s)
        wait("the sign-in", lambda: self.orch_requests_for("/api/mobile/v2/auth"), timeout=60)
        check("AUTHURL=https://api.test.example/api/mobile/v2/auth" in self.settings(), "AUTHURL on the api. host")
        key = self.orch_requests_for("/s/mobile/pubkey/obtain")
        check(key and key[-1]["host"].split(":")[0] == "api.test.example", "the public key asked of the api. host")
        # The binding dialog is modal over the login window; Return presses its default button.
        wait("the binding dialog", lambda: self.showing("Request Association"), timeout=30)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        bind = wait("the binding request", lambda: self.orch_requests_for("/api/mobile/v2/binddevice"), timeout=60)
        check(bind[0]["host"].split(":")[0] == "api.test.example" and
              bind[0]["headers"].get("X-QN-AUTH-DEVICE-BIND") == "bind-mid-2", "the binding sent to the api. host")
        check(self.stop_gui() == 0, "the GUI ends with 0")

    # ---- the password pages: a forced change at sign-in, then a forgotten password ----------

    def requests_to(self, path, before=0):
        return [json.loads(r["body"]) for r in self.orch_requests()[before:] if r["path"] == path]

    def answer_dialog(self, text):
        """Confirms the modal dialog that shows `text` (Return presses its button)."""
        wait("the dialog " + text, lambda: text in self.tree(), timeout=30)
        self.screenshot("aerospan_dialog_%d.png" % len(text))
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        wait("the dialog closed", lambda: text not in self.tree(), timeout=30)

    def password_pages(self):
        self.start_orchestrator()
        s = dict(self.base_script)
        s["POST /api/mobile/auth/config"] = {"status": 200, "body": {"code": 0, "enableForgetPassword": True}}
        s["POST /api/mobile/v2/auth"] = {"status": 200, "body": {
            "code": 0, "X-QN-AUTH-HEADER": "tokForce", "needResetPassword": True,
            "needResetPasswordReasonEn": "Your password has expired.", "needResetPasswordReasonCn": "密码已过期。"}}
        s["POST /api/mobile/v2/Cryptographic/rule"] = {"status": 200, "body": {
            "code": 0, "confirmPwdSame": "Passwords differ",
            "firstPwdRule": [{"pwdRegularStr": ".{8,}", "clientName": "At least 8 characters"}]}}
        s["POST /api/mobile/v2/resetpassword"] = {"status": 200, "body": {"code": 0, "success": True}}
        s["POST /api/mobile/v2/forgotpassword/mode"] = {"status": 200, "body": {
            "code": 0, "resetPwdMethod": 1, "phone": "138****0000", "phoneMiddleToken": "pmid-1"}}
        s["POST /api/mobile/v2/verification/send"] = {"status": 200, "body": {"code": 0, "data": {"id": "sms-7"}}}
        s["POST /api/mobile/smsStatus"] = {"status": 200, "body": {"code": 0}}
        s["POST /api/mobile/v2/forgotpassword"] = {"status": 200, "body": {"code": 0, "success": True}}

        # A sign-in answered with a demanded change: the forced-change page with the reason.
        self.new_user_login(s, password="Old-pw-1")
        wait("the forced-change page", lambda: "Your password has expired." in self.tree(), timeout=60)
        check("TOKEN=tokForce" in self.settings(), "the session token kept for the change")
        self.type_into("Enter Old Password", "Old-pw-1")
        self.type_into("Enter New Password", "short")
        self.type_into("Enter New Password Again", "short")
        self.screenshot("aerospan_forced_change_rule.png")
        self.retype("Enter New Password", "Longer-pw-2")
        self.retype("Enter New Password Again", "Longer-pw-2")
        self.screenshot("aerospan_forced_change.png")
        self.press("Confirm")
        self.answer_dialog("Your password has been changed successfully. Please use your new password to log in.")
        wait("the login page again", lambda: "push button|Login" in self.tree(), timeout=30)
        change = self.orch_requests_for("/api/mobile/v2/resetpassword")
        check(len(change) == 1, "one password change sent")
        check(change[0]["headers"].get("X-QN-AUTH-HEADER") == "tokForce", "the change carries the session token")
        body = json.loads(change[0]["body"])
        check(body.get("rsaType") == 1 and "oldPassword" not in body and "newPassword" not in body,
              "only encrypted passwords in the change")
        check(self.decrypt(body["oldEncryptPassword"]).startswith(b"Old-pw-1\n") and
              self.decrypt(body["newEncryptPassword"]).startswith(b"Longer-pw-2\n"), "old and new password decrypt")
        wait("token and mask emptied", lambda: re.search(r"^TOKEN=$", self.settings(), re.M) and
             re.search(r"^PASSWORD=$", self.settings(), re.M), timeout=10)
        check(self.atspi("text", "Enter the password").stdout.strip() == "", "the password field is empty")

        # A forgotten password, reset through the phone channel.
        before = len(self.orch_requests())
        self.press("Forget Password?")
        self.type_into("Username", "alice")
        self.screenshot("aerospan_forget_password.png")
        self.press("Submit")
        wait("the reset page", lambda: "Authentication Code" in self.tree(), timeout=30)
        mode = self.requests_to("/api/mobile/v2/forgotpassword/mode", before)
        check(len(mode) == 1 and self.decrypt(mode[0]["encryptAccountName"]).startswith(b"alice\n") and
              "username" not in mode[0], "the reset-mode request names the user encrypted only")
        self.type_into("Enter New Password", "Brand-new-3")
        self.type_into("Enter New Password Again", "Brand-new-3")
        self.press("Send Code")
        wait("the countdown", lambda: "Send Code(" in self.tree(), timeout=30)
        send = self.requests_to("/api/mobile/v2/verification/send", before)
        check(len(send) == 1 and send[0].get("sendType") == "phone" and
              send[0].get("forgetPasswordMiddleToken") == "pmid-1", "one code sent by phone with its token")
        check([q.get("id") for q in self.requests_to("/api/mobile/smsStatus", before)] == ["sms-7"],
              "one delivery-status query for the sent code")
        self.type_into("Authentication Code", "123456")
        self.screenshot("aerospan_reset_password.png")
        self.press("Confirm")
        self.answer_dialog("Your password has been successfully reset. Please login again.")
        wait("the login page after the reset", lambda: "push button|Login" in self.tree(), timeout=30)
        reset = self.requests_to("/api/mobile/v2/forgotpassword", before)
        check(len(reset) == 1, "one reset sent")
        r = reset[0]
        check(r.get("verification") == "123456" and r.get("verifiCodeType") == "phone" and
              r.get("middleToken") == "pmid-1" and r.get("resetTimes") == 1 and "password" not in r,
              "the reset carries code, channel, token and attempt")
        check(self.decrypt(r["encryptPassword"]).startswith(b"Brand-new-3\n") and
              self.decrypt(r["encryptAccountName"]).startswith(b"alice\n"), "new password and user decrypt")
        log = self.ui_log()
        check(all(p not in log for p in ("Old-pw-1", "Longer-pw-2", "Brand-new-3", "123456", "tokForce", "pmid-1")),
              "no password, code or token in ui.log")
        check(self.stop_gui() == 0, "the GUI ends with 0")

    def retype(self, field, text):
        wait("the field " + field, lambda: self.atspi("focus", field).returncode == 0, timeout=60)
        subprocess.run(["xdotool", "key", "ctrl+a"], env=self.env, check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.env, check=True, timeout=30)

    # ---- second factors: approval poll, SMS code, authenticator --------------------------------

    def login_again(self, password="pw123"):
        self.type_into("Enter the password", password)
        self.press("Login")

    def next_to_code_page(self):
        """Next on the enrolment page; the six boxes take the keyboard once the code page shows."""
        self.press("Next")
        wait("the code page", lambda: "push button|Verify" in self.tree(), timeout=30)
        time.sleep(1)

    def new_user_login(self, script, password="pw123"):
        """A fresh configuration, the stand-in with `script`, consent, customer id, Login. Each
        GUI start of these phases runs in a session bus of its own (the accessibility registry
        keeps answering for an ended GUI for a while)."""
        shutil.rmtree(self.config)
        os.makedirs(self.config)
        self.script(script)
        self.start_gui()
        self.press("Accept")
        self.type_into("Enter the customer ID", "1024")
        self.press("Continue")
        self.type_into("Enter the username", "alice")
        wait("the password field", lambda: self.atspi("focus", "Enter the password").returncode == 0, timeout=60)
        subprocess.run(["xdotool", "type", "--delay", "20", password], env=self.env, check=True, timeout=30)
        self.press("Login")

    POLL = "https://orch.test.example/api/mobile/v2/authResult"

    def second_factors(self):
        self.start_orchestrator()
        s = dict(self.base_script)
        s["POST /api/mobile/v2/auth"] = {"status": 200, "body": {
            "code": 0, "requestIdForPoll": "req-0", "authResultCheckUrl": self.POLL, "authResultCheckTimes": 0}}
        self.new_user_login(s)
        # An approval plan of no polls: 6039 and no poll at all.
        wait("6039", lambda: "6039 Asynchronous authentication timed out" in self.ui_log(), timeout=60)
        check(not self.orch_requests_for("/api/mobile/v2/authResult"), "plan 0: no poll")

        # SMS: one send on open, five "in sending" answers end in 6045 (3 s apart).
        s["POST /api/mobile/v2/auth"] = [
            {"status": 200, "body": {"code": 0, "middleToken": "sms-mid", "phoneNumber": "13800000000"}},
            {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tokSms"}}]
        s["POST /api/mobile/v2/verification/send"] = {"status": 200, "body": {"code": 0, "data": {"id": "s-1"}}}
        s["POST /api/mobile/smsStatus"] = {"status": 400, "body": {"code": 427}}
        self.script(s)
        before = len(self.orch_requests())
        self.press("Login")
        wait("6045", lambda: "6045 Query timeout" in self.ui_log(), timeout=60)
        check(len(self.requests_to("/api/mobile/v2/verification/send", before)) == 1, "one SMS send")
        check(len(self.requests_to("/api/mobile/smsStatus", before)) == 5, "five status queries")
        self.screenshot("aerospan_sms.png")
        # The code field has the focus; Return is the dialog's OK.
        subprocess.run(["xdotool", "type", "--delay", "20", "246810"], env=self.env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        wait("the SMS sign-in's session", lambda: "TOKEN=tokSms" in self.settings(), timeout=60)
        check("PASSWORD=***********\n" in self.settings(), "the password mask is eleven '*'")
        verify = self.requests_to("/api/mobile/v2/auth", before)[-1]
        check(verify.get("verification") == "246810" and verify.get("customerId") == "1024",
              "the SMS sign-in carries the code and the customer id as text")
        check("246810" not in self.ui_log() and "pw123" not in self.ui_log(), "no code or password in ui.log")
        check(self.stop_gui() == 0, "the GUI ends with 0")

    def approval(self):
        # Approval: answers 2, 2, 0 give three polls and a sign-in carrying "requestIdForPoll".
        self.start_orchestrator()
        s = dict(self.base_script)
        s["POST /api/mobile/v2/auth"] = [
            {"status": 200, "body": {"code": 0, "requestIdForPoll": "req-9", "authResultCheckUrl": self.POLL,
                                     "authResultCheckTimes": 5, "authResultCheckInterval": 1}},
            {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tokPoll"}}]
        s["POST /api/mobile/v2/authResult"] = [{"status": 200, "body": {"code": 0, "resultCode": 2}},
                                               {"status": 200, "body": {"code": 0, "resultCode": 2}},
                                               {"status": 200, "body": {"code": 0, "resultCode": 0}}]
        self.new_user_login(s)
        wait("the approved session", lambda: "TOKEN=tokPoll" in self.settings(), timeout=60)
        check(len(self.orch_requests_for("/api/mobile/v2/authResult")) == 3, "three polls")
        auths = self.requests_to("/api/mobile/v2/auth")
        check(len(auths) == 2 and "requestIdForPoll" not in auths[0] and auths[1].get("requestIdForPoll") == "req-9",
              "the sign-in after approval carries requestIdForPoll")
        check(self.stop_gui() == 0, "the GUI ends with 0")

    def authenticator(self):
        # Enrolment, a wrong code (1108: back to the login page, password emptied), then a code
        # made from the stand-in's key.
        key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
        self.start_orchestrator()
        s = dict(self.base_script)
        s["POST /api/mobile/v2/auth"] = {"totp": {
            "key": key,
            "first": {"status": 200, "body": {"code": 0, "otpMiddleToken": "om-1", "otpKey": key}},
            "ok": {"status": 200, "body": {"code": 0, "X-QN-AUTH-HEADER": "tokOtp"}},
            "bad": {"status": 400, "body": {"code": 1108, "message": "code invalid"}}}}
        self.new_user_login(s)
        before = 0
        # The QR code on the screen, read by zbar: the exact enrolment URI.
        wait("the enrolment page", lambda: self.showing("Next"), timeout=60)
        self.screenshot("aerospan_otp_enrolment.png")
        shot = os.path.join(self.a.artifacts, "aerospan_otp_enrolment.png")
        qr = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True, timeout=60)
        check(qr.stdout.strip() == "otpauth://totp/alice?secret=%s&issuer=VT-Anchor_1024" % key,
              "the QR code on the screen decodes to the enrolment URI (%r)" % qr.stdout.strip())
        self.next_to_code_page()
        self.screenshot("aerospan_otp_code_page.png")
        # Codes from oathtool, not from the scenario's own arithmetic (the stand-in checks with its own).
        wrong = "%06d" % ((int(self.oathtool(key)) + 500000) % 1000000)
        subprocess.run(["xdotool", "type", "--delay", "60", wrong], env=self.env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        wait("1108: the login page", lambda: len(self.requests_to("/api/mobile/v2/auth", before)) == 2 and
             self.atspi("text", "Enter the password").stdout.strip() == "", timeout=60)
        self.login_again()
        self.next_to_code_page()
        code = self.oathtool(key)
        subprocess.run(["xdotool", "type", "--delay", "60", code], env=self.env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        try:
            wait("the authenticator session", lambda: "TOKEN=tokOtp" in self.settings(), timeout=60)
        except AssertionError:
            self.screenshot("aerospan_otp_failed.png")
            print(code, self.requests_to("/api/mobile/v2/auth"), self.ui_log()[-2000:], flush=True)
            raise
        last = self.requests_to("/api/mobile/v2/auth", before)[-1]
        check(last.get("supportOtpCode") == code and last.get("otpMiddleToken") == "om-1",
              "the code and the middle token sent")
        check(key not in self.ui_log(), "the authenticator key stays out of ui.log")
        check(self.stop_gui() == 0, "the GUI ends with 0")

    def oathtool(self, key):
        r = subprocess.run(["oathtool", "--totp", "--base32", key], capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and re.fullmatch(r"[0-9]{6}", r.stdout.strip()), "oathtool gives a code")
        return r.stdout.strip()

    def orch_requests_for(self, path):
        return [r for r in self.orch_requests() if r["path"] == path]

    # ---- the main window's connection road --------------------------------------------------

    def plan(self, **kw):
        with open(os.path.join(self.prog, "quiltnet.plan.json"), "w") as f:
            json.dump(kw, f)

    def quiltnet_runs(self):
        try:
            with open(os.path.join(self.prog, "quiltnet.argv.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def quiltnet_tokens(self):
        try:
            with open(os.path.join(self.prog, "quiltnet.stdin.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def paths(self, since=0):
        return [r["method"] + " " + r["path"] for r in self.orch_requests()[since:]
                if "error/resource" not in r["path"]]

    def tree(self):
        return self.atspi("tree").stdout

    def gui_processes(self):
        """Command lines of the AeroSpan processes in this PID namespace."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if args and os.path.basename(args[0].decode()) == "AeroSpan":
                out.append((int(pid), [a.decode() for a in args[1:]]))
        return out

    def connection_stand_ins(self):
        """The comm servers' names in DNS, the dispatch stand-in and the quiltnet stand-in beside
        the GUI, whose start brings the agent's notices up to "connected". Gives the dispatch
        port, the notices and the DNS stand-in's log."""
        # DNS: the comm servers' names answered by a stand-in on 127.0.0.1:53.
        dns_log = os.path.join(self.root, "dns.log")
        self.dns = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "dns_standin.py"), "--port", "53",
                                     "--record", "comm.test.example=198.51.100.7", "--record",
                                     "comm.test.example=2001:db8:51::7", "--record",
                                     "bak.test.example=198.51.100.8", "--log", dns_log],
                                    stdout=subprocess.PIPE, text=True)
        check(self.dns.stdout.readline().strip() == "READY", "DNS stand-in on 127.0.0.1:53")
        resolv = os.path.join(self.root, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        self.dp = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "dispatch_standin.py"), "--dir",
                                    self.root], stdout=subprocess.PIPE, text=True)
        line = self.dp.stdout.readline()
        check(line.startswith("PORT "), "dispatch stand-in listens")
        dport = int(line.split()[1])
        quiltnet = os.path.join(self.prog, "quiltnet")
        shutil.copy(os.path.join(HERE, "quiltnet_standin.py"), quiltnet)
        os.chmod(quiltnet, 0o755)
        notices = ['{"type": 8, "dispatchConfPort": @port}', '{"type": 10}', '{"type": 0}']
        self.plan(dispatch_port=dport, notices=notices)
        return dport, notices, dns_log

    def connection_routes(self):
        """The orchestrator's answers for a connection: the connect reply and the routes."""
        orch = "https://orch.test.example"
        connect_reply = {"code": 0, "heartbeatUrl": orch + "/api/mobile/v2/heartbeat", "heartbeatInterval": 3,
                         "lanAssignIp": "10.8.0.2", "orchDomains": ["orch.test.example", "orch2.test.example"],
                         "cpeId": 77, "orchId": 5, "customerId": 1024, "commuServerAddr": "comm.test.example:443",
                         "candidateCommServers": ["comm.test.example:443", "bak.test.example:8443"],
                         "siteTemplateId": "t1", "mobileTrafficVersion": 3,
                         "mobileTrafficDownloadUrl": orch + "/filter/1"}
        filter_doc = {"ipSetMode": 0, "whiteIpSet": ["10.0.0.0/8", "10.0.0.0/8"],
                      "blackIpSet": ["192.168.1.1", 5, None], "code": 0}
        routes = dict(self.base_script)
        routes.update({
            "POST /api/mobile/v2/connect": {"status": 200, "body": connect_reply},
            "GET /filter/1": {"status": 200, "body": filter_doc},
            "POST /api/mobile/v2/heartbeat": {"status": 200, "body": {"success": True}},
            "POST /api/mobile/v2/disconnect": {"status": 200, "body": {"code": 0}},
        })
        return connect_reply, routes

    def connect_road(self):
        self.start_orchestrator()
        dport, notices, dns_log = self.connection_stand_ins()
        orch = "https://orch.test.example"
        connect_reply, routes = self.connection_routes()
        self.script(routes)

        # Seeded settings: the stored session signs in and the main window connects untouched.
        vt = os.path.join(self.config, "VT-Anchor")
        os.makedirs(vt, mode=0o700)
        with open(os.path.join(vt, "setting.conf"), "w") as f:
            f.write("[General]\nAGREE_PRIVACY=1\nPRIVACY_VERSION=20240101\nTOKEN=tokSession\n"
                    "AUTHURL=%s/api/mobile/v2/auth\nCUSTOMERID=1024\nCUSTOMERIDSTR=1024\nUSERNAME=alice\n"
                    "PASSWORD=*****\nREMEMBER_PASSWORD=2\nAUTO_LOGIN=2\n" % orch)
        with open(os.path.join(self.prog, "PersistentConf.db"), "w") as f:
            f.write("agent state of another user")
        self.start_gui()
        wait("NOTICE Connected", lambda: "[NOTICE]  Connected" in self.ui_log(), timeout=90)
        wait("the Stop button", lambda: "push button|Stop" in self.tree(), timeout=30)
        self.screenshot("aerospan_connected.png")
        # The stop prompt and the quit dialog, each answered No: the connection stays.
        self.press("Stop")
        wait("the stop prompt", lambda: "Are you sure to stop" in self.tree(), timeout=30)
        self.screenshot("aerospan_stop_prompt.png")
        self.press("No")
        wait("the stop prompt closed", lambda: "Are you sure to stop" not in self.tree(), timeout=30)
        self.open_page("Quit")
        self.press("Quit Application")
        wait("the quit dialog", lambda: "Are you sure to quit?" in self.tree(), timeout=30)
        self.screenshot("aerospan_quit_dialog.png")
        self.press("No")
        wait("the quit dialog closed", lambda: "Are you sure to quit?" not in self.tree(), timeout=30)
        check(self.gui.poll() is None and "[NOTICE]  Disconnected" not in self.ui_log(), "No keeps the GUI connected")
        self.open_page("Home")
        with open(os.path.join(self.prog, "zovorivu.conf"), "rb") as f:
            conf = f.read()
        check(conf == b"orchid=5\ncpeid=77\ncustomerid=1024\ncommaddr=comm.test.example:443\n"
              b"bakcommaddr=comm.test.example:443\nbakcommaddr=bak.test.example:8443\n", "zovorivu.conf bytes")
        with open(os.path.join(self.prog, "filterConfig.conf"), "rb") as f:
            filt = f.read()
        expect = (b'{"blackIpSet":["192.168.1.1","198.51.100.7","198.51.100.8"],"blackIpv6Set":["2001:db8:51::7"],'
                  b'"code":0,"ipSetMode":0,"whiteIpSet":["10.0.0.0/8"]}\n')
        check(filt == expect, "filterConfig.conf: cleaned, comm servers of both families added, sorted keys, "
              "one LF (%r)" % filt)
        md5 = subprocess.run(["md5sum"], input=filt[:-1], capture_output=True, check=True).stdout.split()[0].decode()
        check("FILTERVERIFY=" + md5 in self.settings(), "FILTERVERIFY holds the MD5 of the written filter")
        check("FILTERVERSION=t1/3" in self.settings(), "FILTERVERSION holds template and version")
        check(not os.path.exists(os.path.join(self.prog, "PersistentConf.db")), "a new user's PersistentConf.db deleted")
        runs = self.quiltnet_runs()
        check(len(runs) == 1 and runs[0][0] == "-S" and len(runs[0][1]) == 32 and
              runs[0][2:] == ["-T", "-", "-R", "orch.test.example,orch2.test.example", "-D", "start"],
              "quiltnet -S serial -T - -R domains -D start (%s)" % runs)
        check(self.quiltnet_tokens() == ["tokSession"], "the token comes on standard input, never on the command line")
        paths = self.paths()
        i = paths.index("POST /api/mobile/v2/connect")
        # The main window's upgrade check runs beside the connection.
        after = [p for p in paths[i + 1:] if p != "POST /s/mobile/v1/upgrade"]
        check(after[0] == "GET /filter/1", "connect, then the filter download")
        flt = [r for r in self.orch_requests() if r["path"] == "/filter/1"][0]
        check(flt["headers"].get("X-QN-AUTH-HEADER") == "tokSession" and flt["headers"].get("customerId") == "1024",
              "filter request carries token and customer id")
        with open(dns_log) as f:
            asked = f.read()
        check("1 comm.test.example" in asked and "1 bak.test.example" in asked and "28 comm.test.example" in asked and
              "28 bak.test.example" in asked, "A and AAAA lookups of both comm servers")
        wait("two heartbeats", lambda: self.paths().count("POST /api/mobile/v2/heartbeat") >= 2, timeout=30)
        hb = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/heartbeat"][-1]
        check(hb["body"] == "{}" and hb["headers"].get("type") == "linux", "heartbeat body {} with its headers")
        dlog = os.path.join(self.root, "dispatch.log")
        wait("statistics requests", lambda: os.path.exists(dlog) and open(dlog).read().count("0002100008000000") >= 2,
             timeout=30)
        check(set(open(dlog).read().split()) == {"0002100008000000"}, "every statistics request is 00 02 10 00 08 00 00 00")
        # 375,000 bytes more at every 3 s read: the smoothed rate climbs towards 1 Mbit/s.
        rate = re.compile(r"label\|([1-9][0-9]*\.[0-9]|0\.[1-9])$", re.M)
        wait("a rate on the Home page", lambda: rate.search(self.tree()), timeout=30)
        log = self.ui_log()
        check("tokSession" not in log, "no token in ui.log")
        check("The assigned virtual IP is 10.8.0.2" in log, "the assigned address logged")

        # The agent process vanishes: the process monitor brings a reconnection (notice reason 3,
        # quiltnet stopped and started again, connected once more).
        starts = sum(1 for r in self.quiltnet_runs() if r[-1] == "start")
        with open(os.path.join(self.prog, "agent.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        wait("the reconnection's start", lambda: sum(1 for r in self.quiltnet_runs() if r[-1] == "start") > starts,
             timeout=60)
        note = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/disconnect"]
        check(note and json.loads(note[-1]["body"]).get("mobileActionLogType") == 3, "disconnect notice with reason 3")
        check("The datapath process has exited, try to restart." in self.ui_log(), "the restart logged")
        wait("connected again", lambda: self.ui_log().count("[NOTICE]  Connected") >= 2, timeout=60)
        wait("the Stop button again", lambda: "push button|Stop" in self.tree(), timeout=30)

        # Action 1 in a heartbeat reply: disconnect with a notice, quiltnet -D stop.
        routes["POST /api/mobile/v2/heartbeat"] = {"status": 200, "body": {
            "success": True, "actionDataList": [{"action": 1, "reason_en": "maintenance", "reason_zh": "x"}]}}
        notices_before = self.paths().count("POST /api/mobile/v2/disconnect")
        self.script(routes)
        wait("the disconnect notice",
             lambda: self.paths().count("POST /api/mobile/v2/disconnect") > notices_before, timeout=30)
        note = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/disconnect"][-1]
        body = json.loads(note["body"])
        check(body.get("mobileActionLogType") == 2 and body.get("customerId") == 1024 and
              body.get("mobileVersion") == "6.1.20", "disconnect notice with reason 2 (%s)" % body)
        wait("the Connect button", lambda: "push button|Connect" in self.tree(), timeout=30)
        check(self.quiltnet_runs()[-1] == ["-D", "stop"], "quiltnet -D stop")
        wait("the orchestrator's reason logged", lambda: "maintenance" in self.ui_log(), timeout=10)

        # Connect again: the kept filter is current, no second download; quiltnet exits 3 → 6021.
        routes["POST /api/mobile/v2/heartbeat"] = {"status": 200, "body": {"success": True}}
        self.script(routes)
        self.plan(dispatch_port=dport, notices=notices, start_exit=3)
        before = len(self.orch_requests())
        self.press("Connect")
        wait("6021", lambda: "6021 Failed to load executable file Datapath" in self.ui_log(), timeout=60)
        wait("the Connect button again", lambda: "push button|Connect" in self.tree(), timeout=30)
        check("GET /filter/1" not in self.paths(before), "the current filter is not downloaded again")
        check("Latest IP filter configurations, no need for reload" in self.ui_log(), "the kept filter is written")
        check("-D start " + self.quiltnet_runs()[-1][1] + " ***" in self.ui_log(),
              "quiltnet's output logged with the token masked")

        # A forced disconnect (type 1) while connecting: sign-out, the next GUI with -invalidToken.
        self.plan(dispatch_port=dport, notices=['{"type": 8, "dispatchConfPort": @port}', '{"type": 1, "errorCode": 9}'])
        old = self.gui
        self.press("Connect")
        check(old.wait(timeout=60) == 0, "the old GUI ends after the forced disconnect")
        procs = wait("the new GUI", lambda: [p for p in self.gui_processes() if p[0] != old.pid], timeout=30)
        print("new GUI:", procs, flush=True)
        check(procs[0][1] == ["-logout", "-invalidToken"], "the new GUI runs with -logout -invalidToken")
        wait("TOKEN emptied", lambda: "TOKEN=\n" in self.settings() or "TOKEN=\r\n" in self.settings())
        check("PASSWORD=\n" in self.settings(), "the password mask emptied")
        wait("the 6027 banner", lambda: "6027" in self.ui_log(), timeout=30)
        os.kill(procs[0][0], signal.SIGTERM)
        wait("the new GUI ends", lambda: not self.gui_processes(), timeout=30)
        self.screenshot("aerospan_after_forced_disconnect.png")

        # Intranet mode: the stored session again, a connect reply with "mobileDetect": no
        # quiltnet, the intranet notice, heartbeats marked "intranetMode".
        with open(os.path.join(vt, "setting.conf")) as f:
            text = f.read()
        with open(os.path.join(vt, "setting.conf"), "w") as f:
            text = re.sub(r"^TOKEN=.*$", "TOKEN=tokSession", text, flags=re.M)
            f.write(re.sub(r"^PASSWORD=.*$", "PASSWORD=*****", text, flags=re.M))
        routes["POST /api/mobile/v2/connect"] = {"status": 200, "body": dict(connect_reply, mobileDetect=True)}
        self.script(routes)
        runs = len(self.quiltnet_runs())
        self.start_gui()
        wait("the intranet connection", lambda: "Connect Mode:Intranet" in self.ui_log(), timeout=90)
        check("[NOTICE]  Connected" in self.ui_log().split("Connect Mode:Intranet")[0].rsplit("Reconnecting", 1)[1],
              "connected without quiltnet")
        wait("an intranet heartbeat", lambda: [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/heartbeat"
                                                and r["body"] == '{"intranetMode":true}'], timeout=30)
        self.screenshot("aerospan_intranet.png")
        check(len(self.quiltnet_runs()) == runs, "intranet mode starts no quiltnet")

        # A heartbeat answered 401 with reason 3: the forced-log-out notice, then a sign-out
        # whose next GUI gets only -logout and an empty token.
        routes["POST /api/mobile/v2/heartbeat"] = {"status": 401, "body": {
            "code": 401, "message": "kicked", "parameters": {"invalidReasonCode": 3}}}
        self.script(routes)
        old = self.gui
        # The notice is modal over the window: Return on it confirms.
        time.sleep(5)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
        check(old.wait(timeout=60) == 0, "the old GUI ends after the notice")
        procs = wait("the new GUI", lambda: [p for p in self.gui_processes() if p[0] != old.pid], timeout=30)
        check(procs[0][1] == ["-logout"], "the new GUI runs with -logout only (%s)" % procs[0][1])
        check(re.search(r"^TOKEN=$", self.settings(), re.M), "TOKEN emptied")
        check(all(r[-1] == "stop" for r in self.quiltnet_runs()[runs:]), "no quiltnet start in intranet mode")
        os.kill(procs[0][0], signal.SIGTERM)
        wait("the new GUI ends", lambda: not self.gui_processes(), timeout=30)
        with open(self.log) as f:
            print("---- ui.log\n" + f.read(), flush=True)

    def forced_while_connected(self):
        """A forced upgrade offered while connected: the connection ends first (a disconnect
        notice of reason 3, quiltnet -D stop), then the forced dialog, whose Upgrade starts the
        software centre; closing it signs out."""
        self.start_orchestrator()
        centre_env = self.software_centres()
        self.connection_stand_ins()
        _, routes = self.connection_routes()
        routes["POST /s/mobile/v1/upgrade"] = {"status": 200, "body": {"version": "6.1.20"}}
        self.seed_session()
        self.script(routes)
        self.start_gui()
        wait("NOTICE Connected", lambda: "[NOTICE]  Connected" in self.ui_log(), timeout=90)
        wait("the Stop button", lambda: "push button|Stop" in self.tree(), timeout=30)
        check(self.quiltnet_runs()[-1][-2:] == ["-D", "start"], "quiltnet started for the connection")
        notices = self.paths().count("POST /api/mobile/v2/disconnect")
        routes["POST /s/mobile/v1/upgrade"] = {"status": 200, "body": {
            "version": "6.1.22", "minVersion": "6.1.21", "releaseNoteEn": "Required"}}
        self.script(routes)
        self.press("btnAbout")
        wait("the forced dialog", lambda: "Your client is outdated" in self.tree(), timeout=30)
        wait("the disconnect notice", lambda: self.paths().count("POST /api/mobile/v2/disconnect") > notices,
             timeout=30)
        note = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/disconnect"][-1]
        check(json.loads(note["body"]).get("mobileActionLogType") == 3, "the disconnect notice has reason 3")
        wait("quiltnet -D stop", lambda: self.quiltnet_runs()[-1] == ["-D", "stop"], timeout=30)
        wait("the connection ended", lambda: "[NOTICE]  Disconnected" in self.ui_log() or
             "push button|Connect" in self.tree(), timeout=30)
        self.screenshot("aerospan_forced_while_connected.png")
        self.press("Upgrade")
        wait("the software centre's start", lambda: os.path.exists(centre_env("deepin")), timeout=30)
        check(sum(1 for r in self.quiltnet_runs() if r[-1] == "start") == 1, "no new connection behind the dialog")
        old = self.gui
        self.press("Close")
        self.end_with_signout(old, "the forced dialog")

    # ---- diagnosis ---------------------------------------------------------------------------

    def diag_archives(self):
        return sorted(glob.glob("/tmp/aerospan-diagnosis-*/linux_*.tar.gz"))

    def diagnosis(self):
        """Diagnosis runs asked for by the orchestrator's "orch-logfile" header while connected:
        the dispatch switches, the renamed logs in the archive, its upload, a failed upload-URL
        request retried at the next connect, and a 401 that signs the user out."""
        self.start_orchestrator()
        # The four ping targets answer inside the namespace: two addresses on lo, two names in hosts.
        for addr in ("114.114.114.114/32", "8.8.8.8/32"):
            subprocess.run(["ip", "addr", "add", addr, "dev", "lo"], check=True)
        with open(os.path.join(self.root, "hosts"), "a") as f:
            f.write("127.0.0.2 www.google.com\n127.0.0.3 www.baidu.com\n")
        self.dp = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "dispatch_standin.py"), "--dir",
                                    self.root], stdout=subprocess.PIPE, text=True)
        dport = int(self.dp.stdout.readline().split()[1])
        quiltnet = os.path.join(self.prog, "quiltnet")
        shutil.copy(os.path.join(HERE, "quiltnet_standin.py"), quiltnet)
        os.chmod(quiltnet, 0o755)
        self.plan(dispatch_port=dport, notices=['{"type": 8, "dispatchConfPort": @port}', '{"type": 0}'])
        # The dispatch tool beside the GUI records each call's arguments, one JSON line.
        tool = os.path.join(self.prog, "dispatch")
        with open(tool, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                    "with open(os.path.join(os.path.dirname(sys.argv[0]), 'dispatch.args'), 'a') as f:\n"
                    "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                    "if sys.argv[1:2] == ['diagnose']:\n"
                    "    open(sys.argv[2], 'w').write('datapath dump\\n')\n")
        os.chmod(tool, 0o755)
        logs = ["qn_agent.log", "qn_agent.log.0", "qn_agent.log.1", "quiltnet_datapath.log", "quiltnet_datapath.log.0",
                "quiltnet_serviced.log", "quiltnet_serviced.log.0"]
        for name in logs:
            with open(os.path.join(self.prog, name), "w") as f:
                f.write("log " + name + "\n")
        with open(os.path.join(self.prog, "PersistentConf.db"), "w") as f:
            f.write("agent database")

        orch = "https://orch.test.example"
        connect_reply = {"code": 0, "heartbeatUrl": orch + "/api/mobile/v2/heartbeat", "heartbeatInterval": 3,
                         "lanAssignIp": "10.8.0.2", "orchDomains": ["orch.test.example"], "cpeId": 77, "orchId": 5,
                         "customerId": 1024, "commuServerAddr": "198.51.100.7:443", "candidateCommServers": [],
                         "siteTemplateId": "t1", "mobileTrafficVersion": 3, "mobileTrafficDownloadUrl": orch + "/filter/1"}
        hb = {"status": 200, "body": {"success": True}}
        ask = {"logfile": {"status": 200, "body": {"success": True}, "headers": {"orch-logfile": "1"}}}
        url_ok = {"status": 200, "body": {"code": 0, "uploadUrl": orch + "/upload/d1", "requestId": "rq-1",
                                          "logId": "lg-1"}}
        routes = dict(self.base_script)
        routes.update({
            "POST /api/mobile/v2/connect": {"status": 200, "body": connect_reply},
            "GET /filter/1": {"status": 200, "body": {"ipSetMode": 0, "whiteIpSet": [], "blackIpSet": [], "code": 0}},
            "POST /api/mobile/v2/heartbeat": hb,
            "POST /api/mobile/v2/disconnect": {"status": 200, "body": {"code": 0}},
            "POST /api/mobile/v2/log/url": url_ok,
            "PUT /upload/d1": {"status": 200, "body": ""},
            "POST /api/mobile/v2/log/result": {"status": 200, "body": {"code": 0}},
        })
        self.script(routes)
        vt = os.path.join(self.config, "VT-Anchor")
        os.makedirs(vt, mode=0o700)
        seed = ("[General]\nAGREE_PRIVACY=1\nPRIVACY_VERSION=20240101\nTOKEN=tokSession\n"
                "AUTHURL=%s/api/mobile/v2/auth\nCUSTOMERID=1024\nCUSTOMERIDSTR=1024\nUSERNAME=alice\n"
                "OLD_CUSTOMERID=1024\nOLD_USERNAME=alice\nCPE_ID=77\n"
                "PASSWORD=*****\nREMEMBER_PASSWORD=2\nAUTO_LOGIN=2\n" % orch)
        with open(os.path.join(vt, "setting.conf"), "w") as f:
            f.write(seed)
        self.start_gui()
        wait("NOTICE Connected", lambda: "[NOTICE]  Connected" in self.ui_log(), timeout=90)

        # 1. A heartbeat reply with "orch-logfile" while connected: a run of type 1.
        routes["POST /api/mobile/v2/heartbeat"] = [ask["logfile"], hb]
        self.script(routes)
        wait("the result report", lambda: [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/log/result"],
             timeout=120)
        args = [json.loads(line) for line in open(os.path.join(self.prog, "dispatch.args"))]
        archives = self.diag_archives()
        check(len(archives) == 1, "one archive in the private folder (%s)" % archives)
        archive = archives[0]
        priv = os.path.dirname(archive)
        work = os.path.join(priv, "linux_diagnosis")
        check(stat.S_IMODE(os.stat(priv).st_mode) == 0o700, "the private folder is 0700")
        check(stat.S_IMODE(os.stat(archive).st_mode) == 0o600, "the archive is 0600")
        check(args == [["set_pcap_dir/" + work], ["set_orvex_pcapEnable/engine=0 1"], ["set_dp_pcap/1"],
                       ["diagnose", work + "/dispatchStart.log"], ["diagnose", work + "/dispatchEnd.log"],
                       ["set_orvex_pcapEnable/engine=0 0"], ["set_dp_pcap/0"]],
              "the dispatch switches and dumps in order, each switch one argument (%s)" % args)
        listed = sorted(subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True, check=True)
                        .stdout.split())
        expect = sorted(["linux_diagnosis/"] + ["linux_diagnosis/" + n for n in (
            "ui.log", "network.log", "device.log", "PersistentConf.db", "dispatchStart.log", "dispatchEnd.log",
            "zovorivu.log", "zovorivu.log.0", "zovorivu.log.1", "qnconn.log", "qnconn.log.0", "service.log",
            "service.log.0")])
        check(listed == expect, "tar -tzf lists the renamed logs and the rest (%s)" % listed)
        name = os.path.basename(archive)
        serial = re.search(r"^SERIAL=(.*)$", self.settings(), re.M).group(1)
        check(re.fullmatch(r"linux_%s_\d{8}_\d{6}\.tar\.gz" % serial[:10], name), "archive name " + name)
        url = [r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/log/url"][-1]
        body = json.loads(url["body"])
        check(body["fileName"] == name and body["fileSize"] == os.path.getsize(archive) and body["type"] == 1 and
              body["cpeId"] == 77 and body["sn"] == serial, "the upload-URL request (%s)" % body)
        put = [r for r in self.orch_requests() if r["path"] == "/upload/d1"][-1]
        digest = hashlib.sha256(open(archive, "rb").read()).hexdigest()
        check(put["method"] == "PUT" and put["sha256"] == digest and put["headers"]["Content-Type"] == "application/gzip",
              "the PUT carries the archive whole (SHA-256)")
        result = json.loads([r for r in self.orch_requests() if r["path"] == "/api/mobile/v2/log/result"][-1]["body"])
        check(result["errorCode"] == 200 and result["uploaded"] is True and result["logId"] == "lg-1" and
              result["requestId"] == "rq-1", "the result report (%s)" % result)
        wait("DIAGNOSIS_FAIL 0", lambda: "DIAGNOSIS_FAIL=0" in self.settings())
        log = self.ui_log()
        check("DPI / Display Diagnostics" in log and '  QT_SCALE_FACTOR: ""' in log, "the display report in ui.log")
        check("tokSession" not in log, "no token in ui.log")
        with open(os.path.join(work, "network.log")) as f:
            pings = f.read()
        check(all("--- %s ping statistics ---\n3 packets transmitted, 3 received" % t in pings
                  for t in ("114.114.114.114", "8.8.8.8", "www.google.com", "www.baidu.com")),
              "the four ping targets answered in the namespace (%s)" % pings)

        # 1b. A run from the settings page's start button: type 0 and the result panel.
        # The page buttons act on clicks, which the accessibility action does not give: click it.
        xy = wait("the Setting button's place", lambda: self.atspi("center", "Setting").stdout.split(), timeout=30)
        subprocess.run(["xdotool", "mousemove", xy[0], xy[1], "click", "1"], env=self.env, timeout=30)
        if "|Network Diagnosis" not in self.tree():
            print("note: this build's settings page has no diagnosis control; its run is not driven", flush=True)
        else:
            self.press("Network Diagnosis")
            before = len(self.orch_requests())
            self.press("Start")
            wait("the result panel", lambda: "label|Network Normal" in self.tree() and
                 "label|Orchestrator Connected" in self.tree(), timeout=120)
            self.screenshot("aerospan_diagnosis_result.png")
            run = [r for r in self.orch_requests()[before:] if r["path"] == "/api/mobile/v2/log/url"]
            check(run and json.loads(run[0]["body"])["type"] == 0, "the settings page's run is of type 0")
            check("label|Network Normal" in self.tree() and "label|Orchestrator Connected" in self.tree(),
                  "the panel reads Network Normal and Orchestrator Connected")
            wait("the start button again", lambda: "push button|Start" in self.tree(), timeout=30)
        xy = wait("the Home button's place", lambda: self.atspi("center", "Home").stdout.split(), timeout=30)
        subprocess.run(["xdotool", "mousemove", xy[0], xy[1], "click", "1"], env=self.env, timeout=30)

        # 2. The upload-URL request fails: DIAGNOSIS_FAIL 1 with the type; the next connect
        # (a new GUI signing in with the session) runs again with type 1.
        routes["POST /api/mobile/v2/log/url"] = {"status": 500, "body": {"code": 500, "message": "down"}}
        routes["POST /api/mobile/v2/heartbeat"] = [ask["logfile"], hb]
        self.script(routes)
        before = len(self.orch_requests())
        wait("the failed request", lambda: "DIAGNOSIS_FAIL=1" in self.settings(), timeout=120)
        wait("DIAGNOSIS_TRIGGER_TYPE 1 kept", lambda: "DIAGNOSIS_TRIGGER_TYPE=1" in self.settings())
        check(not [r for r in self.orch_requests()[before:] if r["path"] == "/api/mobile/v2/log/result"],
              "no result report after the failed request")
        wait("the run's end", lambda: "Failed to get upload URL" in self.ui_log(), timeout=30)
        check(self.stop_gui() == 0, "the GUI ends with 0")
        routes["POST /api/mobile/v2/log/url"] = url_ok
        routes["POST /api/mobile/v2/heartbeat"] = hb
        self.script(routes)
        before = len(self.orch_requests())
        self.start_gui()
        wait("the retry's report", lambda: [r for r in self.orch_requests()[before:]
                                            if r["path"] == "/api/mobile/v2/log/result"], timeout=120)
        retry = [r for r in self.orch_requests()[before:] if r["path"] == "/api/mobile/v2/log/url"][0]
        check(json.loads(retry["body"])["type"] == 1, "the next connect retries with the stored type 1")
        wait("DIAGNOSIS_FAIL 0 again", lambda: "DIAGNOSIS_FAIL=0" in self.settings())
        wait("connected", lambda: self.ui_log().count("[NOTICE]  Connected") >= 2, timeout=90)

        # 3. A 401 with reason 1 whose body says "password": the notice, then a sign-out.
        routes["POST /api/mobile/v2/log/url"] = {"status": 401, "body": {
            "code": 401, "message": "password changed", "parameters": {"invalidReasonCode": 1}}}
        routes["POST /api/mobile/v2/heartbeat"] = [ask["logfile"], hb]
        self.script(routes)
        old = self.gui
        wait("the 401", lambda: "Failed to get upload URL" in self.ui_log().split("[NOTICE]  Connected")[-1], timeout=120)
        # The password-changed notice is modal over the window: Return on it confirms.
        deadline = time.time() + 60
        while old.poll() is None and time.time() < deadline:
            subprocess.run(["xdotool", "key", "Return"], env=self.env, timeout=30)
            time.sleep(1)
        self.screenshot("aerospan_diagnosis_signout.png")
        check(old.wait(timeout=30) == 0, "the GUI ends after the notice")
        procs = wait("the new GUI", lambda: [p for p in self.gui_processes() if p[0] != old.pid], timeout=30)
        check(procs[0][1][:1] == ["-logout"], "the new GUI runs with -logout (%s)" % procs[0][1])
        check("DIAGNOSIS_FAIL=1" in self.settings(), "the failed run is kept for a retry")
        os.kill(procs[0][0], signal.SIGTERM)
        wait("the new GUI ends", lambda: not self.gui_processes(), timeout=30)
    # ---- the settings and About pages, client upgrades, maintenance notices ----------------

    def seed_session(self):
        vt = os.path.join(self.config, "VT-Anchor")
        os.makedirs(vt, mode=0o700, exist_ok=True)
        with open(os.path.join(vt, "setting.conf"), "w") as f:
            f.write("[General]\nAGREE_PRIVACY=1\nPRIVACY_VERSION=20240101\nTOKEN=tokSession\n"
                    "AUTHURL=https://orch.test.example/api/mobile/v2/auth\nCUSTOMERID=1024\nCUSTOMERIDSTR=1024\n"
                    "USERNAME=alice\nPASSWORD=*****\nREMEMBER_PASSWORD=2\nAUTO_LOGIN=2\n")

    def start_main(self, routes, extra_env=None):
        """The stored session signs in; the main window's automatic upgrade check finds nothing."""
        self.script(routes)
        done = lambda: self.ui_log().count("Finish checking for updates") + self.ui_log().count("Failed to check")
        before = done()
        self.start_gui(extra_env)
        try:
            wait("the main window", self.main_window, timeout=60)
        except AssertionError:
            t = self.atspi("tree")
            code = ("import gi\ngi.require_version('Atspi', '2.0')\nfrom gi.repository import Atspi\n"
                    "d = Atspi.get_desktop(0)\n"
                    "for i in range(d.get_child_count()):\n"
                    "    a = d.get_child_at_index(i)\n"
                    "    try:\n"
                    "        print('APP', a.get_name(), a.get_process_id(), a.get_child_count())\n"
                    "    except Exception as e:\n"
                    "        print('APP err', e)\n")
            r = subprocess.run(["/usr/bin/python3", "-c", code], env=self.env, capture_output=True, text=True)
            print(r.stdout, r.stderr[-1500:], self.gui.pid, flush=True)
            print(t.stdout, t.stderr[-2000:], "\n".join(self.ui_log().splitlines()[-10:]), flush=True)
            raise
        wait("the main window's upgrade check", lambda: done() > before, timeout=60)

    def end_with_signout(self, old, what):
        check(old.wait(timeout=60) == 0, "the old GUI ends after " + what)
        procs = wait("the new GUI", lambda: [p for p in self.gui_processes() if p[0] != old.pid], timeout=30)
        check(procs[0][1] == ["-logout"], "the new GUI runs with -logout (%s)" % procs[0][1])
        os.kill(procs[0][0], signal.SIGTERM)
        wait("the new GUI ends", lambda: not self.gui_processes(), timeout=30)

    def click(self, x, y):
        """A left click at window coordinates of the main window."""
        subprocess.run(["xdotool", "mousemove", "--window", self.window_id()[0], str(x), str(y), "click", "1"],
                       env=self.env, timeout=30, check=True)

    def open_page(self, name):
        """The page buttons and section headers act on clicks, which the accessibility action does
        not give: click at the object's place."""
        xy = wait("the %s button's place" % name, lambda: self.atspi("center", name).stdout.split(), timeout=30)
        subprocess.run(["xdotool", "mousemove", xy[0], xy[1], "click", "1"], env=self.env, timeout=30)

    def showing(self, name):
        return self.atspi("showing", name).returncode == 0

    def password_page(self):
        """The settings page with its password fields shown (they are how the window's focus goes
        away and comes back)."""
        if not self.showing("Old Password"):
            self.open_page("Setting")
            self.open_page("Change Password")

    def notice_queries(self):
        return self.paths().count("POST /api/mobile/v2/upgradeNotice")

    def focus_in_until(self, what, fn, timeout):
        """Gives the main window its own focus back from a field of the settings page, again and
        again, until fn holds. The window asks for notices only at a focus-in that comes more than
        the notice time after its last query, in whole seconds of its own clock, and a click on a
        window not yet active again gives it focus only once it is: one focus-in may come too
        early to ask."""
        def attempt():
            if self.atspi("focus", "Old Password").returncode == 0:
                self.click(300, 20)
            end = time.monotonic() + 5
            while not fn():
                if time.monotonic() > end:
                    return False
                time.sleep(0.2)
            return True
        wait(what, attempt, timeout)

    def software_centres(self):
        """Stand-in entries of the two software centres in a private /usr/share/applications; each
        program records its environment."""
        apps = os.path.join(self.root, "applications")
        os.makedirs(apps)
        for entry, name in (("deepin-app-store.desktop", "deepin"), ("kylin-software-center.desktop", "kylin")):
            prog = os.path.join(self.root, "centre-" + name)
            with open(prog, "w") as f:
                # Written whole, then renamed: the scenario reads it as soon as the name exists.
                f.write("#!/bin/sh\nenv > %s.env.part && mv %s.env.part %s.env\n" % (prog, prog, prog))
            os.chmod(prog, 0o755)
            with open(os.path.join(apps, entry), "w") as f:
                f.write("[Desktop Entry]\nName=%s\nExec=%s %%U\nType=Application\n" % (name, prog))
        # Only inside this scenario's mount namespace.
        subprocess.run(["mount", "--bind", apps, "/usr/share/applications"], check=True)
        return lambda name: os.path.join(self.root, "centre-%s.env" % name)

    def pages(self):
        try:
            self.pages_road()
        except Exception:
            t = self.atspi("tree")
            print(t.stdout, t.stderr[-2000:], "---- ui.log tail\n" + "\n".join(self.ui_log().splitlines()[-60:]),
                  flush=True)
            raise

    def pages_road(self):
        self.start_orchestrator()
        centre_env = self.software_centres()
        self.seed_session()
        base = dict(self.base_script)
        base.update({
            "POST /api/mobile/v2/connect": {"status": 403, "body": {"code": 1, "message": "not now"}},
            "POST /s/mobile/v1/upgrade": {"status": 200, "body": {"version": "6.1.20"}},
            "POST /api/mobile/v2/upgradeNotice": {"status": 200, "body": {"noticeTime": 60}},
        })
        newer = {"status": 200, "body": {"version": "6.1.21", "releaseNoteEn": "Faster tunnels", "checkingPeriod": 5}}

        # Each part is a phase of its own: one GUI start per session bus.
        if self.a.phase == "upgrade":
            # 1. The About page asks; 6.1.21 pops up the offer. "Upgrade" starts the software centre
            # named by its desktop entry, without LD_LIBRARY_PATH.
            self.start_main(base, {"LD_LIBRARY_PATH": "/nonexistent-lib"})
            self.script(dict(base, **{"POST /s/mobile/v1/upgrade": newer}))
            self.press("btnAbout")
            wait("the upgrade offer", lambda: self.showing("Skip This Version"), timeout=30)
            check("label|Version 6.1.20" in self.tree(), "the About page shows Version 6.1.20")
            check("Discover a new version 6.1.21" in self.ui_log(), "the offer logged")
            self.screenshot("aerospan_upgrade_offer.png")
            self.press("Upgrade")
            wait("the software centre's start", lambda: os.path.exists(centre_env("deepin")))
            with open(centre_env("deepin")) as f:
                env = f.read()
            check("LD_LIBRARY_PATH" not in env, "the software centre starts without LD_LIBRARY_PATH")
            wait("the offer closed", lambda: not self.showing("Skip This Version"))
            # Again from the About page's offer; "Skip This Version" stores the version and the page
            # keeps offering it, without popping up at the next check.
            self.press("Discover A New Version 6.1.21")
            wait("the offer again", lambda: self.showing("Skip This Version"), timeout=30)
            self.press("Skip This Version")
            wait("SKIP_VERSION stored", lambda: "SKIP_VERSION=6.1.21" in self.settings())
            checks = self.paths().count("POST /s/mobile/v1/upgrade")
            self.click(86, 175)  # the Home button
            self.press("btnAbout")
            wait("the next check", lambda: self.paths().count("POST /s/mobile/v1/upgrade") > checks, timeout=30)
            wait("the page's offer", lambda: "push button|Discover A New Version 6.1.21" in self.tree(), timeout=30)
            time.sleep(2)
            check(not self.showing("Skip This Version"), "a skipped version does not pop up")
            self.screenshot("aerospan_about.png")
            check(self.stop_gui() == 0, "the GUI ends with 0")

        if self.a.phase == "forced":
            # 2. A higher "minVersion": the forced dialog stays open after "Upgrade" (on UKUI its
            # software centre keeps LD_LIBRARY_PATH); closing it signs out.
            self.start_main(base, {"LD_LIBRARY_PATH": "/nonexistent-lib", "XDG_CURRENT_DESKTOP": "UKUI"})
            self.script(dict(base, **{"POST /s/mobile/v1/upgrade": {"status": 200, "body": {
                "version": "6.1.22", "minVersion": "6.1.21", "releaseNoteEn": "Required"}}}))
            self.press("btnAbout")
            wait("the forced dialog", lambda: "Your client is outdated" in self.tree(), timeout=30)
            self.screenshot("aerospan_forced_upgrade.png")
            self.press("Upgrade")
            wait("the UKUI software centre's start", lambda: os.path.exists(centre_env("kylin")))
            with open(centre_env("kylin")) as f:
                check("LD_LIBRARY_PATH=/nonexistent-lib" in f.read(), "on UKUI LD_LIBRARY_PATH is kept")
            time.sleep(1)
            check("Your client is outdated" in self.tree(), "the forced dialog stays open after Upgrade")
            old = self.gui
            self.press("Close")
            self.end_with_signout(old, "the forced dialog")

        if self.a.phase == "maintenance":
            # 3. Maintenance: the connect answered 502 while it runs shows the running notice; an
            # announcement comes at the first focus-in after the login's notice time (1 minute), and
            # with "noticeTime" 0 every later focus-in asks again, showing each announcement once.
            now = int(time.time() * 1000)
            running = {"code": 0, "type": "upgrade", "state": "run", "id": "m1", "startTime": now - 60000,
                       "currentTime": now, "endTime": now + 3600000, "noticeTime": 1,
                       "title_en": "Maintenance now", "message_en": "not shown"}
            routes = dict(base, **{"POST /api/mobile/v2/connect": {"status": 502, "body": "bad gateway"},
                                   "POST /api/mobile/v2/upgradeNotice": {"status": 200, "body": running}})
            self.seed_session()
            self.script(routes)
            self.start_gui()
            wait("the running-maintenance notice", lambda: "label|Maintenance now" in self.tree(), timeout=60)
            self.screenshot("aerospan_maintenance_running.png")
            check(re.search(r"^ORCH_UPGRADE_TASK_ID=m1$", self.settings(), re.M), "its id recorded")
            # The announcement is in place before the notice closes: the focus that comes back to
            # the window then may already be the one that asks.
            announced = dict(running, state="prepare", id="m2", startTime=now + 7200000, endTime=now + 9000000,
                             noticeTime=0, title_en="Maintenance soon")
            self.script(dict(routes, **{"POST /api/mobile/v2/upgradeNotice": {"status": 200, "body": announced}}))
            queries = self.notice_queries()
            self.press("Close")
            wait("the notice closed", lambda: "label|Maintenance now" not in self.tree())
            self.password_page()
            # The minute runs from the main window's start on the GUI's clock: focus-ins until one
            # asks, however many come before.
            self.focus_in_until("the periodic query", lambda: self.notice_queries() > queries, timeout=180)
            wait("the announcement", lambda: "label|Maintenance soon" in self.tree(), timeout=30)
            check(self.notice_queries() == queries + 1, "one periodic query")
            self.screenshot("aerospan_maintenance_announced.png")
            self.press("Close")
            wait("the announcement closed", lambda: "label|Maintenance soon" not in self.tree())
            wait("m2 recorded", lambda: "m2" in self.settings())
            queries = self.notice_queries()
            self.password_page()
            self.focus_in_until("another periodic query", lambda: self.notice_queries() > queries, timeout=60)
            # Time for its answer to be handled: a second showing would come with it.
            time.sleep(2)
            check("label|Maintenance soon" not in self.tree(), "an announcement is shown once")
            check(self.stop_gui() == 0, "the GUI ends with 0")

        if self.a.phase == "passchange":
            # 4. Password change from the settings page: both passwords encrypted with the
            # orchestrator's key, then the confirmation and a sign-out.
            self.seed_session()
            self.start_main(dict(base, **{"POST /api/mobile/v2/resetpassword": {"status": 200, "body": {"code": 0}}}))
            self.open_page("Setting")
            self.open_page("Change Password")
            self.type_into("Old Password", "old-pw")
            self.type_into("New Password", "N3w-pw")
            self.type_into("Confirm Password", "N3w-pw")
            self.screenshot("aerospan_change_password.png")
            self.press("Save Changes")
            reset = wait("the reset request", lambda: [r for r in self.orch_requests()
                                                       if r["path"] == "/api/mobile/v2/resetpassword"], timeout=30)
            body = json.loads(reset[-1]["body"])
            check(body.get("rsaType") == 1 and "oldPassword" not in body and "newPassword" not in body,
                  "OAEP chosen, no password in clear (%s)" % sorted(body))
            check(self.decrypt(body["oldEncryptPassword"]).startswith(b"old-pw\n"), "the old password decrypts")
            check(self.decrypt(body["newEncryptPassword"]).startswith(b"N3w-pw\n"), "the new password decrypts")
            check(reset[-1]["headers"].get("X-QN-AUTH-HEADER") == "tokSession" and
                  reset[-1]["headers"].get("type") == "linux", "the reset carries the token and the type")
            wait("the confirmation", lambda: self.showing("OK"), timeout=30)
            check("old-pw" not in self.ui_log() and "N3w-pw" not in self.ui_log(), "no password in ui.log")
            old = self.gui
            self.press("OK")
            self.end_with_signout(old, "the password change")
            with open(self.log) as f:
                print("---- ui.log\n" + f.read(), flush=True)

    def chinese(self):
        """A Chinese locale: the compiled-in translation is loaded and the windows read Chinese."""
        zh = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}
        self.start_gui(zh)
        tree = wait("the Chinese login window", lambda: "继续" in self.tree() and self.tree(), timeout=30)
        print(tree, flush=True)
        check("push button|继续" in tree, "Continue reads 继续")
        check("登录" in tree, "Login reads 登录")
        self.screenshot("aerospan_login_zh.png")
        check(self.stop_gui() == 0, "the Chinese GUI ends with 0")

    def start_gui_args(self, args, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        self.gui = subprocess.Popen([os.path.join(self.prog, "AeroSpan")] + args, env=env, cwd=self.prog,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("UI_SOCKET", lambda: os.path.exists(self.sock) and stat.S_ISSOCK(os.lstat(self.sock).st_mode))


def inner(a):
    """Runs as PID 1 of the scenario's namespaces."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    # The checkout and the build tree may lie under /tmp: keep them reachable at the same paths
    # above the scenario's own tmpfs.
    keep = sorted({d for d in (os.path.dirname(HERE), os.path.dirname(a.aerospan),
                               os.path.dirname(a.xshot), a.artifacts)
                   if d == "/tmp" or d.startswith("/tmp/")})
    os.makedirs(a.artifacts, exist_ok=True)
    # Parked on a tmpfs over /mnt (this mount namespace's own) while /tmp is covered.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/mnt"], check=True)
    for i, d in enumerate(keep):
        os.makedirs("/mnt/keep%d" % i)
        subprocess.run(["mount", "--bind", d, "/mnt/keep%d" % i], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm"], check=True)
    for i, d in enumerate(keep):
        os.makedirs(d, exist_ok=True)
        subprocess.run(["mount", "--bind", "/mnt/keep%d" % i, d], check=True)
    # Xvfb has its keymap compiled into the host's /var/lib/xkb/server-77.xkm and removes the file
    # once read: phases running side by side would take each other's file away.
    if os.path.isdir("/var/lib/xkb"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/xkb"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    xvfb_log = "/tmp/xvfb.log"
    # No reset when the last client leaves, as on a desktop that always has other clients: the
    # reset makes the listening sockets anew, and a GUI that restarts itself (sign-out) connects
    # just as its old self leaves; its connection is dropped with the old socket.
    with open(xvfb_log, "w") as err:
        xvfb = subprocess.Popen(["Xvfb", ":77", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-ac",
                                 "-noreset"], stdout=subprocess.DEVNULL, stderr=err)

    def xvfb_up():
        if xvfb.poll() is not None:
            raise AssertionError("Xvfb ended with %d" % xvfb.returncode)
        return os.path.exists("/tmp/.X11-unix/X77")
    try:
        wait("Xvfb", xvfb_up, timeout=60)
    except AssertionError:
        with open(xvfb_log, errors="replace") as f:
            print("---- Xvfb\n" + f.read()[-3000:], flush=True)
        raise
    # A session bus (and through it an accessibility bus) for each phase.
    rc = 0
    for phase in a.phases.split(","):
        # The accessibility bus puts its socket under XDG_RUNTIME_DIR (else the host's
        # ~/.cache, shared with every scenario that runs at the same time).
        bus_dir = "/tmp/a11y-" + phase
        os.makedirs(bus_dir, mode=0o700, exist_ok=True)
        r = subprocess.run(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__), "--phase",
                            phase, "--aerospan", a.aerospan, "--xshot", a.xshot, "--artifacts", a.artifacts,
                            "--lookup-main", a.lookup_main, "--lookup-backup", a.lookup_backup],
                           env=dict(os.environ, XDG_RUNTIME_DIR=bus_dir))
        rc = rc or r.returncode
    xvfb.terminate()
    return rc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aerospan", required=True)
    ap.add_argument("--xshot", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--lookup-main", required=True)
    ap.add_argument("--lookup-backup", required=True)
    ap.add_argument("--phase", default="outer")
    # tests/gui/CMakeLists.txt registers one test per phase of this default list.
    ap.add_argument("--phases", default=os.environ.get(
        "QN_GUI_PHASES", "session,signin,apihost,password,factors,approval,otp,connect,diagnosis,upgrade,forced,forcedconn,maintenance,passchange,zh"))
    a = ap.parse_args()
    a.aerospan = os.path.abspath(a.aerospan)
    a.xshot = os.path.abspath(a.xshot)
    a.artifacts = os.path.abspath(a.artifacts)
    if a.phase == "outer":
        if os.geteuid() != 0:
            print("skipped: needs root for its namespaces")
            return 77
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            print("skipped: missing", " ".join(missing))
            return 77
        # IPC and /dev/shm of its own as well: the phases run side by side.
        r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--mount-proc", "--net", "--ipc", "/usr/bin/python3",
                            os.path.abspath(__file__), "--phase", "inner", "--aerospan", a.aerospan, "--xshot",
                            a.xshot, "--artifacts", a.artifacts, "--lookup-main", a.lookup_main,
                            "--lookup-backup", a.lookup_backup, "--phases", a.phases], timeout=580)
        return r.returncode
    if a.phase == "inner":
        return inner(a)
    try:
        Scenario(a).run()
    except Exception:
        traceback.print_exc()
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
