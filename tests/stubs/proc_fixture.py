#!/usr/bin/python3
"""Runs a program with a fixture folder in place of its /proc/net.

    proc_fixture.py [--fixture DIR] -- PROGRAM [ARGS...]

The program runs in a private mount namespace in which a writable copy of DIR (an empty folder
without --fixture) is bind-mounted over /proc/<pid>/net of the very process that then becomes
the program (the mount is made before exec, so the pid is the program's): the fixed paths
/proc/net/... of the program reach the fixture's files, and nothing of the host's /proc changes.
The program finds QN_PROC_FIXTURE=1 in its environment and may make its own entries there
(a FIFO to capture each write, a link to /dev/full for a failing write, a missing file).

Exits with the program's status; 77 (skipped) without root. The copy is removed afterwards.
"""

import os
import shutil
import subprocess
import sys
import tempfile

# $1 is the folder, the rest the program: mount over our own /proc/<pid>/net, then become the
# program under the same pid.
MOUNT_AND_EXEC = 'dir=$1; shift; mount --bind "$dir" "/proc/$$/net" && exec "$@"'


def main(argv):
    fixture = None
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    opts, program = argv[:split], argv[split + 1:]
    if opts[:1] == ["--fixture"] and len(opts) == 2:
        fixture = opts[1]
    elif opts or not program:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("skipped: needs root (a private mount namespace)")
        return 77
    work = tempfile.mkdtemp(prefix="qn_procnet.")
    try:
        if fixture:
            shutil.copytree(fixture, work, symlinks=True, dirs_exist_ok=True)
        env = dict(os.environ, QN_PROC_FIXTURE="1")
        return subprocess.call(["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_AND_EXEC,
                                "sh", work] + program, env=env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
