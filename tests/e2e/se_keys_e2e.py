#!/usr/bin/python3
"""End-to-end scenario of the security engine's key services across processes.

One mount namespace, held open by a sleeping process, has "/etc" overlaid on a tmpfs and a tmpfs on
"/var/run": the engine's key files and card-session files live there and never on the host. Each
step runs a new `qn_se_driver` process inside it (one engine call per line), so every key crosses
a restart through its key file:
  1. start as CPE, record the serial, generate an SM2 pair stored at index 1; the key files are
     root's, mode 0600;
  2. a new process signs data with index 1; `openssl pkeyutl` verifies it with the exported key;
  3. a KEK wrapped by `openssl pkeyutl -encrypt` under that key (turned into C1 || C2 || C3) and a
     TIK private key wrapped by `openssl enc -sm4-ecb -nopad` under the KEK are injected;
  4. a third process decrypts what `openssl` enciphered under the KEK and under the TIK's public
     key, and reads back the plaintexts;
and no key appears in hex in the engine's log. Needs root; exits 77 (skipped) without it.

    se_keys_e2e.py --driver build/tests/stubs/qn_se_driver
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from netns_scenario import scenario_args

CPE = 2
TYPE_SM4, TYPE_PRI, TYPE_PUB = "8000000", "20000000", "40000000"
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004")


def der_len(data, i):
    n = data[i]
    i += 1
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[i:i + k], "big")
        i += k
    return n, i


def der_fields(data):
    """The fields of one DER SEQUENCE as (tag, bytes)."""
    assert data[0] == 0x30, data.hex()
    total, i = der_len(data, 1)
    end, out = i + total, []
    while i < end:
        tag = data[i]
        n, i = der_len(data, i + 1)
        out.append((tag, data[i:i + n]))
        i += n
    return out


def num32(b):
    b = b.lstrip(b"\0")
    assert len(b) <= 32
    return b"\0" * (32 - len(b)) + b


def der_int(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return bytes([2, len(b)]) + b


def der_signature(raw):
    body = der_int(raw[:32]) + der_int(raw[32:])
    return bytes([0x30, len(body)]) + body


class Scenario:
    def __init__(self, driver):
        self.driver = driver
        self.tmp = tempfile.mkdtemp(prefix="qn_se_e2e_")
        os.chmod(self.tmp, 0o700)
        self.mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(self.mnt, 0o700)
        self.log = os.path.join(self.tmp, "se.log")
        self.holder = None

    def file(self, name, data=None):
        path = os.path.join(self.tmp, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def openssl(self, *args, data=b""):
        r = subprocess.run(["/usr/bin/openssl"] + list(args), input=data, capture_output=True, timeout=30)
        assert r.returncode == 0, (args, r.stderr)
        return r.stdout

    def inside(self, *argv, data=b""):
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m"] + list(argv), input=data,
                              capture_output=True, timeout=60)

    def engine(self, *lines):
        """One driver process inside the namespace; its answers, one per line."""
        r = self.inside(self.driver, "--log", self.log, data=("\n".join(lines) + "\n").encode())
        assert r.returncode == 0, r
        answers = [json.loads(a) for a in r.stdout.decode().splitlines()]
        assert len(answers) == len(lines), (lines, answers)
        return answers

    def start_namespace(self):
        script = ('set -e; mount -t tmpfs -o mode=0700 tmpfs "$1"; mkdir "$1/up" "$1/work"; '
                  'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/work" /etc; '
                  'mount -t tmpfs -o mode=0755 tmpfs /var/run; echo ready; exec sleep 600')
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                        "sh", self.mnt], stdout=subprocess.PIPE)
        line = self.holder.stdout.readline()
        assert line == b"ready\n", line

    def step(self, text):
        print("step:", text, flush=True)

    def run(self):
        self.start_namespace()
        data = os.urandom(1024)

        self.step("start as CPE and store an SM2 pair at index 1")
        a = self.engine("start %d" % CPE, "deviceinfo", "genpair 1", "exists %s 1" % TYPE_PRI,
                        "exists %s 1" % TYPE_PUB)
        assert [x["ret"] for x in a] == [0, 0, 0, 1, 1], a
        pub = bytes.fromhex(a[2]["pub"])
        assert len(pub) == 64
        listing = self.inside("sh", "-c", "stat -c '%a %u %F %n' /etc/zovorivu /etc/zovorivu/crypto "
                              "/etc/zovorivu/crypto/*")
        assert listing.returncode == 0, listing
        modes = listing.stdout.decode().splitlines()
        files = [m for m in modes if "pri_key_1.dat" in m or "pub_key_1.dat" in m or "cardSN" in m]
        assert len(files) == 3, modes
        for m in modes:
            want = "700 0 directory" if m.endswith(("/zovorivu", "/crypto")) else "600 0 regular file"
            assert m.startswith(want), m
        assert not os.path.exists("/etc/zovorivu"), "the host's /etc was touched"

        self.step("a new process signs with index 1; the command line verifies with the exported key")
        a = self.engine("start %d" % CPE, "signdata 1 %s" % data.hex(), "pubkey 1")
        assert [x["ret"] for x in a] == [0, 0, 0], a
        assert bytes.fromhex(a[2]["pub"]) == pub
        sig = bytes.fromhex(a[1]["sig"])
        pub_der = self.file("pub.der", SPKI_PREFIX + pub)
        r = subprocess.run(["/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub_der,
                            "-in", self.file("dgst", self.openssl("dgst", "-sm3", "-binary", data=data)),
                            "-sigfile", self.file("sig.der", der_signature(sig))], capture_output=True, timeout=30)
        assert r.returncode == 0 and b"Signature Verified Successfully" in r.stdout, r

        self.step("inject a KEK wrapped under that key and a TIK wrapped under the KEK")
        kek = os.urandom(16)
        der = self.openssl("pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", pub_der,
                           "-in", self.file("kek", kek))
        (t1, x), (t2, y), (t3, c3), (t4, c2) = der_fields(der)
        assert (t1, t2, t3, t4) == (2, 2, 4, 4)
        wrapped_kek = num32(x) + num32(y) + c2 + c3
        assert len(wrapped_kek) == 112
        tik_pem = self.file("tik.pem")
        self.openssl("genpkey", "-algorithm", "SM2", "-out", tik_pem)
        text = self.openssl("pkey", "-in", tik_pem, "-text", "-noout").decode()
        m = re.search(r"priv:\s*([0-9a-f:\s]+?)\s*pub:\s*([0-9a-f:\s]+?)\s*(ASN1|$)", text, re.S)
        assert m, text
        tik_d = num32(bytes.fromhex(re.sub(r"[\s:]", "", m.group(1))))
        wrapped_tik = self.openssl("enc", "-sm4-ecb", "-nopad", "-K", kek.hex(), data=tik_d)
        assert len(wrapped_tik) == 32
        a = self.engine("start %d" % CPE, "inject %s %s 2 3" % (wrapped_kek.hex(), wrapped_tik.hex()),
                        "exists %s 2" % TYPE_SM4, "exists %s 3" % TYPE_PRI)
        assert [x["ret"] for x in a] == [0, 0, 1, 1], a

        self.step("a third process reads back what the command line enciphered under the KEK and the TIK")
        plain = os.urandom(48)
        under_kek = self.openssl("enc", "-sm4-ecb", "-nopad", "-K", kek.hex(), data=plain)
        msg = os.urandom(40)
        der = self.openssl("pkeyutl", "-encrypt", "-inkey", tik_pem, "-in", self.file("msg", msg))
        (_, x), (_, y), (_, c3), (_, c2) = der_fields(der)
        under_tik = num32(x) + num32(y) + c2 + c3
        a = self.engine("start %d" % CPE, "decrypt_index 2 %s" % under_kek.hex(), "decrypt_pri 3 %s" % under_tik.hex(),
                        "stop")
        assert [x["ret"] for x in a] == [0, 0, 0, 0], a
        assert bytes.fromhex(a[1]["out"]) == plain
        assert bytes.fromhex(a[2]["out"]) == msg

        self.step("no key in the engine's log, in hex of either case")
        with open(self.log, errors="replace") as f:
            log = f.read()
        assert "Secure manager inject KEK and DIK successed ret 0" in log, log
        for key in (kek, tik_d):
            for text in (key.hex(), key.hex().upper()):
                assert text not in log, "key bytes in the engine's log"
        longest = max((len(r) for r in re.findall(r"[0-9A-Fa-f]+", log)), default=0)
        assert longest < 32, "a hex run of %d in the engine's log" % longest
        return 0

    def cleanup(self):
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    args = scenario_args("driver", quiltnet=False, needs="mount namespaces")
    s = Scenario(os.path.abspath(args.driver))
    try:
        return s.run()
    finally:
        s.cleanup()
        if os.path.exists("/etc/zovorivu"):
            print("the host's /etc/zovorivu exists after the scenario")


if __name__ == "__main__":
    sys.exit(main())
