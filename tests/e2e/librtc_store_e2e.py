"""The runtime-configuration client against the datapath's channel stand-in, in a network
namespace: starts and stops with their counts, a start without a datapath, and the encrypted
store (rows read by the sqlcipher tool with the key file and refused by plain SQLite, another
key or a garbage file recreated, a held lock waited out and the file kept, rows across a
restart, file modes), and the stop of a process that ignores SIGTERM."""

import os
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_driver import DriverScenario, run_driver_scenario  # noqa: E402

PORTS = (54321, 54322, 55435)
NAME = "o'brien"
CONTENT = "{\"AcsName\":\"o'brien\",\"Version\":18446744073709551615}"


def enc(text):
    return text.replace("%", "%25").replace(" ", "%20")


class Scenario(DriverScenario):
    def __init__(self, stub, driver):
        super().__init__(stub, driver, "qnrtc")

    def prepare(self):
        with open(os.path.join(self.work, "TempManual.conf"), "w") as f:
            f.write("loglevel=info\n")

    def new_driver(self, ports=PORTS):
        return super().new_driver(ports, os.path.join(self.work, "TempManual.conf"))

    def db(self):
        return os.path.join(self.work, "PersistentConf.db")

    def key(self):
        with open(self.db() + ".key") as f:
            return f.read()

    def sqlcipher(self, sql):
        r = subprocess.run(["sqlcipher", self.db()], input="PRAGMA key='%s';\n%s\n" % (self.key(), sql),
                           capture_output=True, text=True, timeout=30)
        return r.stdout

    def expect(self, cond, what):
        if not cond:
            raise AssertionError(what)

    def open_store(self, d):
        self.expect(d.call("QN_RTCInit")[0] == 0, "start")
        rc, _ = d.call("QN_SqliteSetDbPath %s %s" % (self.db(), os.path.join(self.work, "BakPersistentConf.db")))
        self.expect(rc == 0, "set path: %d" % rc)

    def rows(self, d):
        rc, out = d.call("QN_SqliteGetAcsUnitConf")
        return rc, out

    def scenario(self):
        self.step("datapath stand-in in the namespace")
        stub = self.spawn(self.nsexec() + [self.stub_path, "serve", "--dispatch-port", str(PORTS[0]),
                                           "--notify-port", str(PORTS[1]), "--imc-port", str(PORTS[2]),
                                           "--log", os.path.join(self.work, "dp_stub.log")])
        self.expect(stub.stdout.readline().strip() == "ready", "stub ready")

        self.step("two starts and two stops")
        d = self.new_driver()
        self.expect(d.call("QN_RTCInit")[0] == 0, "first start")
        self.expect(d.call("QN_RTCInitRef")[0] == 1, "count 1")
        self.expect(d.call("QN_RTCBaseInit")[0] == 0, "second start")
        self.expect(d.call("QN_RTCInitRef")[0] == 2, "count 2")
        d.call("QN_RTCBaseExit")
        self.expect(d.call("QN_RTCInitRef")[0] == 1, "count back to 1")
        d.call("QN_RTCExit")
        # The monitor's memory goes back to the client's memory module before the module goes.
        with open(os.path.join(self.work, "qn_agent.log.process"), errors="replace") as f:
            process_log = f.read()
        self.expect("is not registered" not in process_log, "exit order: %s" % process_log)
        self.expect(d.call("QN_RTCInitRef")[0] == 0, "count back to 0")
        d.call("QN_RTCBaseExit")
        d.close()
        log = self.log()
        for line in ("QN Librtc version: 6.1.0.1436, git: ", "<INFO>", "librtc init(1)",
                     "librtc already init(2)", "librtc exit(1)", "librtc already exit(0)"):
            self.expect(line in log, "log line %r" % line)

        self.step("no dispatch server: 0 and the count stays 0")
        d = self.new_driver(ports=(1, 2, 3))
        self.expect(d.call("QN_RTCInit")[0] == 0, "start without datapath")
        self.expect(d.call("QN_RTCInitRef")[0] == 0, "count 0")
        d.close()

        self.step("a row with quoted texts and the largest version")
        d = self.new_driver()
        self.open_store(d)
        rc, _ = d.call("QN_RtcAcsNameAddPersistentConf AcsName=%s Version=18446744073709551615 Content=%s"
                       % (enc(NAME), enc(CONTENT)))
        self.expect(rc == 0, "add: %d" % rc)
        rc, out = self.rows(d)
        self.expect(rc == 1 and out == ["AcsName=o'brien Version=18446744073709551615"], "read back %r" % out)
        for path in (self.db(), self.db() + ".key"):
            self.expect(os.stat(path).st_mode & 0o777 == 0o600, "%s is 0600" % path)
        got = self.sqlcipher("select name, version, content from accessunit;")
        self.expect(got.strip() == "%s|18446744073709551615|%s" % (NAME, CONTENT), "sqlcipher read %r" % got)
        try:
            sqlite3.connect(self.db()).execute("select * from sqlite_master").fetchall()
            raise AssertionError("plain SQLite read the encrypted file")
        except sqlite3.DatabaseError:
            pass

        self.step("a held exclusive lock: the write waits out the busy handler, the file is kept")
        holder = self.spawn(["sqlcipher", self.db()])
        holder.stdin.write("PRAGMA key='%s';\nselect count(*) from accessunit;\nBEGIN EXCLUSIVE;\n"
                           "select 'locked';\n" % self.key())
        holder.stdin.flush()
        self.expect(holder.stdout.readline().strip() == "1", "holder reads the row")
        self.expect(holder.stdout.readline().strip() == "locked", "holder holds the lock")
        start = time.monotonic()
        rc, _ = d.call("QN_RtcAcsNameAddPersistentConf AcsName=second Version=2 Content=%s"
                       % enc('{"AcsName":"second","Version":2}'), timeout=60)
        waited = time.monotonic() - start
        self.expect(rc == -16, "locked write gives -16, got %d" % rc)
        self.expect(waited > 3.0, "the write waited for the lock (%.1f s)" % waited)
        holder.stdin.write("COMMIT;\n.quit\n")
        holder.stdin.close()
        holder.wait(timeout=30)
        self.expect(d.call("QN_IsPersistentConfEnable")[0] == 1, "persistence stays on")
        rc, out = self.rows(d)
        self.expect(rc == 1, "file kept with its row: %r" % out)
        d.close()

        self.step("rows survive a restart")
        d = self.new_driver()
        self.open_store(d)
        rc, out = self.rows(d)
        self.expect(rc == 1 and out == ["AcsName=o'brien Version=18446744073709551615"], "after restart %r" % out)
        d.close()

        self.step("another key: recreated")
        with open(self.db() + ".key", "w") as f:
            f.write("Z" * 32)
        d = self.new_driver()
        self.open_store(d)
        rc, out = self.rows(d)
        self.expect(rc == 0 and out == [], "empty after another key: %d %r" % (rc, out))
        d.call("QN_RtcAcsNameAddPersistentConf AcsName=x Version=1 Content=%s" % enc('{"AcsName":"x","Version":1}'))
        d.close()
        # The store was made anew under the key of the file.
        self.expect(self.sqlcipher("select name from accessunit;").strip() == "x", "new store keyed by the file")

        self.step("garbage file: recreated")
        with open(self.db(), "wb") as f:
            f.write(b"\xde\xad" * 4096)
        d = self.new_driver()
        self.open_store(d)
        rc, out = self.rows(d)
        self.expect(rc == 0, "empty after garbage: %d %r" % (rc, out))
        self.expect(os.stat(self.db()).st_mode & 0o777 == 0o600, "recreated file is 0600")

        self.step("stop of a process that ignores SIGTERM")
        victim = self.spawn(self.nsexec() + ["/usr/bin/python3", "-c",
                                             "import signal,sys,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                             "print('ready', flush=True)\ntime.sleep(120)"])
        self.expect(victim.stdout.readline().strip() == "ready", "victim ready")
        # ip netns exec runs the program in place: the pid is the victim's.
        rc, _ = d.call("QN_KillPid %d" % victim.pid)
        self.expect(rc == 0, "QN_KillPid gives 0, got %d" % rc)
        victim.wait(timeout=10)
        self.expect(victim.returncode == -signal.SIGKILL, "victim ended by SIGKILL (%s)" % victim.returncode)
        d.close()
        stub.stdin.close()
        stub.wait(timeout=10)



if __name__ == "__main__":
    run_driver_scenario(Scenario, need=("sqlcipher",))
