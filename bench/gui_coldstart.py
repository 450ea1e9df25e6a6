#!/usr/bin/python3
"""Cold start of AeroSpan to its mapped login window, beside the least Qt program that maps a
window of the same title, alternating under one private Xvfb in one run; again with a
200,000-line ui.log beside the program. Prints the medians and the ratios, and every start that
failed (the program did not start, ended, or mapped no window in time): then, or when Xvfb does
not start, it ends with 1. Tools missing: it says so and ends with 0.

    gui_coldstart.py --aerospan PATH --minimal PATH [--runs 7]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "^VT-Anchor$"


def mapped(env):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env=env, capture_output=True)
    return bool(r.stdout.strip())


def cold_start(argv, env, cwd, timeout=30):
    """Seconds from the spawn to a visible window of the title, or why there was none (a string);
    the program is ended after."""
    start = time.monotonic()
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError as e:
        return "did not start: %s" % e
    try:
        while not mapped(env):
            if proc.poll() is not None:
                return "ended with status %d before mapping its window" % proc.returncode
            if time.monotonic() - start > timeout:
                return "mapped no window within %d s" % timeout
        return time.monotonic() - start
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # The next start begins on an empty screen.
        deadline = time.monotonic() + 10
        while mapped(env) and time.monotonic() < deadline:
            time.sleep(0.01)


def write_log(path, lines):
    today = time.strftime("%Y-%m-%d")
    tags = ("[INFO]", "[DEBUG]", "[WARN]", "[ERROR]", "[NOTICE]")
    with open(path, "w") as f:
        for i in range(lines):
            f.write("%s 12:00:%02d %s connection step %d of the benchmark log\n" % (today, i % 60, tags[i % 5], i))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aerospan", required=True)
    ap.add_argument("--minimal", required=True)
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    a.aerospan, a.minimal = os.path.abspath(a.aerospan), os.path.abspath(a.minimal)
    missing = [t for t in ("Xvfb", "xdotool") if shutil.which(t) is None]
    if missing:
        print("gui_coldstart: skipped, missing", " ".join(missing))
        return 0
    root = tempfile.mkdtemp(prefix="qn-gui-coldstart.")
    prog = os.path.join(root, "prog")
    os.makedirs(prog)
    os.makedirs(os.path.join(root, "config"))
    os.makedirs(os.path.join(root, "runtime"), mode=0o700)
    shutil.copy2(a.aerospan, os.path.join(prog, "AeroSpan"))
    saved_log = os.path.join(root, "ui.log.200k")
    write_log(saved_log, 200000)
    rfd, wfd = os.pipe()
    # -noreset: the server otherwise resets each time its last client leaves (between two starts,
    # after every xdotool poll), and a program that connects meanwhile is refused and aborts.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wfd)
    # Xvfb writes the number and its newline apart, then closes its end: a read end closed after
    # the first write ends Xvfb with "Cannot write display number".
    display = b""
    while True:
        chunk = os.read(rfd, 16)
        if not chunk:
            break
        display += chunk
    display = display.decode().strip()
    os.close(rfd)
    if not display:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)
        print("gui_coldstart: Xvfb did not start (status %d); nothing measured" % xvfb.returncode)
        return 1
    env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb", HOME=root,
               XDG_CONFIG_HOME=os.path.join(root, "config"), XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("XDG_CURRENT_DESKTOP", None)
    times = {"minimal": [], "aerospan": [], "aerospan, 200,000-line ui.log": []}
    failures = {name: [] for name in times}
    try:
        for _ in range(a.runs):
            for name in times:
                if name == "minimal":
                    argv = [a.minimal]
                else:
                    argv = [os.path.join(prog, "AeroSpan")]
                    log = os.path.join(prog, "ui.log")
                    if "ui.log" in name:
                        shutil.copy(saved_log, log)
                    elif os.path.exists(log):
                        os.remove(log)
                t = cold_start(argv, env, prog)
                if isinstance(t, str):
                    failures[name].append(t)
                else:
                    times[name].append(t)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)
    base = statistics.median(times["minimal"]) if times["minimal"] else None
    for name, ts in times.items():
        if not ts:
            print("%-32s no window mapped" % name)
        else:
            med = statistics.median(ts)
            ratio = " ratio %.2f" % (med / base) if base else ""
            print("%-32s median %7.1f ms over %d starts%s" % (name, med * 1000, len(ts), ratio))
        for why in sorted(set(failures[name])):
            print("%-32s %d of %d starts failed: %s" % ("", failures[name].count(why), a.runs, why))
    print("(a cold start under 1 s on an idle machine is indicative only)")
    if any(failures.values()) or not all(times.values()):
        print("gui_coldstart: failed: not every start mapped its window")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
