#!/usr/bin/python3
"""End-to-end scenario of the engine parameters and the communication-key groups.

Runs the real service daemon in a network namespace with the stand-in comm server (the set-up of
agent_imc_e2e.py, the IMC port captured with tshark). The daemon runs in a private mount
namespace whose /etc is an overlay with a tmpfs on top, where the project's installed default
engine.conf is placed as /etc/orvex/engine.conf; nothing of the host's /etc changes.

- An engine.conf with three single values, one multi-value and two capture filters yields exactly
  those module-8 records at the agent's start, single values in table order, then the
  multi-value, then the filter.
- A configuration task of category 101 adds a group and is answered 0. A key notification (151)
  with a group of three keys, the second and third SM4-encrypted under
  the first, digests given, is answered (152) with result 0; one with a wrong digest with 22,
  and the held group stays. The next login carries the group id and the SM3 hex of key 1; a
  connection task whose key is encrypted under KID group x 256 + 2 reaches IMC module 3 with the
  key that openssl decrypts.
- After the agent is stopped and started again without engine.conf, the installed default is
  copied in and pushed, and the login still announces the group. No file under the key folder
  holds a key's bytes, and no log holds a key's hexadecimal text.

Keys, cipher texts and digests are made by the openssl command line. Needs root; exits 77
(skipped) without it.

    engine_key_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
                      --engine-conf cpe-agent/conf/engine.conf
"""

import json
import os
import re
import struct
import subprocess
import sys

from agent_imc_e2e import CONN, Scenario as ImcScenario
from controller_link_e2e import SERIAL, TOKEN
from netns_scenario import scenario_args

DEFAULT_CONF = None  # the project's installed default, from the command line
MOD_CONN, MOD_ENGINE = 3, 8

# The daemon's private /etc: the host's, with a tmpfs overlay that takes the installed default.
ETC_SH = ('mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && mount -t tmpfs tmpfs "$1" && '
          'mkdir "$1/u" "$1/w" && mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/u",workdir="$1/w" /etc && '
          'mkdir -p /etc/orvex && cp "$2" /etc/orvex/engine.conf && shift 2 && exec "$@"')

ENGINE_CONF = {
    "singleValue": {"lttPort": 18001, "udpBurst": 12000, "conservMode": 1},
    "multiValue": {"rtoLimit": [7, 100]},
    "specialValue": {"ipFilters": [{"ip": "10.1.0.0", "mask": 16}, {"ip": "192.168.5.5", "mask": 32}]},
}
# (kind, setting, values) the file above yields, in push order.
ENGINE_RECORDS = [(0, 19, [1]), (0, 32, [12000]), (0, 81, [18001]), (1, 66, [7, 100]),
                  (4, None, [(0x0A010000, 16), (0xC0A80505, 32)])]
# Single and multi rows by name: (setting, row); the push order is the row order.
SINGLE_ROWS = {"engSysEnable": (20, 2), "shaperEnable": (6, 9), "tcpAccEnable": (3, 10), "maxCwndWan": (45, 23),
               "tcpFlags": (73, 40), "lttPort": (81, 47)}
MULTI_ROWS = {"engine": (33, 0)}

GROUP, BAD_GROUP, TASK_GROUP = 0x4D2, 0x4D3, 0x4D1
KEYS = [b"K1-comm-key-0001", b"K2-comm-key-0002", b"K3-comm-key-0003"]
CIPHER_KEY, HMAC_KEY = b"cipher-key-16-by", b"hmac-key-of-20-bytes"


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def sm4(key, plain):
    return openssl(["enc", "-sm4-ecb", "-nopad", "-K", key.hex()], plain)


def sm3(data):
    return openssl(["dgst", "-sm3", "-r"], data).decode().split()[0]


def engine_record(payload):
    """(kind, setting, values) of a 104-byte module-8 record."""
    kind = payload[0]
    if kind == 0:
        return (0, payload[4], [struct.unpack_from("<I", payload, 8)[0]])
    if kind == 1:
        num = payload[6]
        return (1, payload[4], list(struct.unpack_from("<%dI" % num, payload, 8)))
    num = payload[4]
    return (kind, None, [(struct.unpack_from("<I", payload, 16 + 4 * i)[0], payload[5 + i]) for i in range(num)])


def default_records():
    with open(DEFAULT_CONF) as f:
        conf = json.load(f)
    singles = sorted((SINGLE_ROWS[k][1], SINGLE_ROWS[k][0], v) for k, v in conf.get("singleValue", {}).items())
    multis = sorted((MULTI_ROWS[k][1], MULTI_ROWS[k][0], v) for k, v in conf.get("multiValue", {}).items())
    return [(0, s, [v]) for _, s, v in singles] + [(1, s, v) for _, s, v in multis]


class Scenario(ImcScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="ek")

    def start_daemon(self):
        etc = os.path.join(self.work, "etcfs")
        os.makedirs(etc, exist_ok=True)
        prefix = ["ip", "netns", "exec", self.ns, "sh", "-c", ETC_SH, self.shadow, etc, os.path.abspath(DEFAULT_CONF)]
        r = self.run(prefix + [self.quiltnet, "-p", self.work])
        assert r.returncode == 0, r

    def engine_frames(self, port):
        return [(engine_record(p), code) for m, op, p, code in self.imc_frames(port) if m == MOD_ENGINE]

    def group_items(self):
        kid1 = GROUP * 256 + 1
        items = [{"seqIndex": 1, "key": KEYS[0].hex(), "keyLen": 32, "keyDigest": sm3(KEYS[0])},
                 {"seqIndex": 2, "key": sm4(KEYS[0], KEYS[1]).hex(), "keyLen": 32, "encryptKeyId": str(kid1),
                  "keyDigest": sm3(KEYS[1])},
                 {"seqIndex": 3, "key": sm4(KEYS[0], KEYS[2]).hex(), "keyLen": 32, "encryptKeyId": str(kid1),
                  "keyDigest": sm3(KEYS[2])}]
        good = {"groupId": str(GROUP), "encryptMethod": 1, "keyItem": items}
        bad = {"groupId": str(BAD_GROUP), "encryptMethod": 1,
               "keyItem": [{"seqIndex": 1, "key": KEYS[1].hex(), "keyLen": 32, "keyDigest": sm3(KEYS[0])}]}
        return good, bad

    def login_key_info(self, f):
        info = f["envelope"]["msgBase"]["login"].get("keyInfo", [])
        assert len(info) == 1, info
        return info[0]["groupKey"][0]

    def imc_port(self):
        ms = self.wait("the IMC port in the log",
                       lambda: re.findall(r"imc config=(\d+)", self.log("quiltnet_serviced.log")), 10)
        return int(ms[-1])

    def scenario(self):
        good, bad = self.group_items()
        padded_hmac = HMAC_KEY + bytes(12)
        crypto = {"cryptoSuite": 4, "cipherKeyLen": 16, "hmacKeyLen": 20,
                  "cipherKey": sm4(KEYS[1], CIPHER_KEY).hex(), "hmacKey": sm4(KEYS[1], padded_hmac).hex(),
                  "keyTimestamp": 1234,
                  "keyEncryptInfo": {"encryptMethod": 1, "digestMethod": 1, "encryptKId": str(GROUP * 256 + 2),
                                     "cipherKeyDigest": sm3(CIPHER_KEY), "hmacKeyDigest": sm3(HMAC_KEY)}}
        tunnel = dict(CONN)
        tunnel["cryptoConf"] = crypto

        def notify(tid, group):
            return {"send": {"type": 151, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid, "msgBase": {
                "commKeyNotify": {"kmKeyNotify": {"operationType": 1, "keyType": 1, "groupKey": [group]}}}}}}
        # A configuration task of category 101 adds a group first; the notification's group then
        # becomes the valid one.
        task_group = {"groupId": str(TASK_GROUP), "keyItem": [{"seqIndex": 1, "key": KEYS[2].hex(), "keyLen": 32}]}
        script = [{"send": {"type": 1, "envelope": {"transactionId": 699, "businessKey": "bk-699", "msgBase": {
                      "configure": {"tasks": [{"category": 101, "method": 1,
                                               "keyInfo": {"keyType": 1, "groupKey": [task_group]}}]}}}}},
                  {"expect": 2}, notify(700, good), {"expect": 152}, notify(701, bad), {"expect": 152},
                  {"send": {"type": 1, "envelope": {"transactionId": 702, "businessKey": "bk-702", "msgBase": {
                      "configure": {"tasks": [{"category": 6, "method": 1, "tunnelRtt": [tunnel]}]}}}}},
                  {"expect": 2}, {"close": True}]

        self.step("the agent starts with an engine.conf of three single values, one multi-value, two filters")
        with open(os.path.join(self.work, "engine.conf"), "w") as f:
            json.dump(ENGINE_CONF, f)
        self.start_capture()
        self.start_server(script)
        self.start_daemon()
        self.start_when_listening(SERIAL, TOKEN)
        port = self.imc_port()
        first = self.frame(401, 30, "the first login")
        gk = self.login_key_info(first)
        assert "firstKeyDigest" not in gk and int(gk.get("groupId", 0)) == 0, gk
        frames = self.wait("the five engine records answered",
                           lambda: (lambda f: f if len(f) >= 5 and all(c is not None for _, c in f) else None)(
                               self.engine_frames(port)), 20)
        print("    engine records: %r" % frames, flush=True)
        assert [r for r, _ in frames] == ENGINE_RECORDS, frames
        assert all(code == 0 for _, code in frames), frames
        assert all(len(p) == 104 for m, _, p, _ in self.imc_frames(port) if m == MOD_ENGINE)

        self.step("a key-info task of category 101 is answered 0")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 699, 30,
                            "the reply to the key-info task")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f

        self.step("a group of three keys is answered 0; a wrong digest 22, the held group stays")
        replies = []
        for tid in (700, 701):
            f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 152 and e["transaction_id"] == tid,
                                30, "the reply to %d" % tid)
            replies.append(f["envelope"]["msgBase"]["commKeyReply"]["kmKeyNotify"])
        print("    key replies: %r" % replies, flush=True)
        assert replies[0].get("result", 0) == 0 and replies[0]["groupKey"][0]["groupId"] == str(GROUP), replies
        assert replies[1]["result"] == 22 and replies[1]["groupKey"][0]["groupId"] == str(BAD_GROUP), replies

        self.step("the connection's key, encrypted under KID group x 256 + 2, reaches module 3 in clear")
        reply = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 702,
                                30, "the reply to the connection task")
        print("    connection task result: %r" % reply["envelope"]["msgBase"]["configureReply"], flush=True)
        conn = self.wait("the connection record on the wire",
                         lambda: next((p for m, op, p, _ in self.imc_frames(port)
                                       if (m, op) == (MOD_CONN, 18) and CIPHER_KEY in p), None), 20)
        assert HMAC_KEY in conn, conn.hex()

        self.step("the next login carries the group id and the SM3 hex of key 1")
        second = self.frame(401, 60, "the login after the comm server closed")
        gk = self.login_key_info(second)
        assert int(gk["groupId"]) == GROUP and gk.get("firstKeyDigest") == sm3(KEYS[0]), gk

        self.step("without engine.conf the installed default is copied in and pushed; the group stays")
        before = len(self.engine_frames(port))
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        os.unlink(os.path.join(self.work, "engine.conf"))
        self.wait("the agent started again",
                  lambda: self.q("-S", SERIAL, "-T", TOKEN, "-D", "start").returncode == 0, 20)
        third = self.frame(401, 60, "the login after the agent started again")
        gk = self.login_key_info(third)
        assert int(gk["groupId"]) == GROUP and gk.get("firstKeyDigest") == sm3(KEYS[0]), gk
        port = self.imc_port()
        want = default_records()

        def pushed():
            f = self.engine_frames(port)
            f = f[before:] if len(f) > before else f
            return f if len(f) >= len(want) and all(c is not None for _, c in f[:len(want)]) else None
        again = self.wait("the default's records", pushed, 20)
        print("    engine records after the restart: %r" % again, flush=True)
        assert [r for r, _ in again[-len(want):]] == want, (again, want)
        with open(os.path.join(self.work, "engine.conf")) as f, open(DEFAULT_CONF) as d:
            assert json.load(f) == json.load(d)

        self.step("no key file holds a key's bytes; no log holds a key's hexadecimal text")
        secrets = KEYS + [CIPHER_KEY, HMAC_KEY]
        for top, _, names in os.walk(os.path.join(self.work, "crypto")):
            for n in names:
                path = os.path.join(top, n)
                st = os.lstat(path)
                assert st.st_mode & 0o777 == 0o600, (path, oct(st.st_mode))
                with open(path, "rb") as f:
                    data = f.read()
                for k in secrets:
                    assert k not in data and k.hex().encode() not in data, (path, k)
        for n in os.listdir(self.work):
            path = os.path.join(self.work, n)
            if not os.path.isfile(path) or not (n.endswith(".log") or ".log." in n):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for k in secrets:
                for form in (k.hex().encode(), k.hex().upper().encode()):
                    assert form not in data, (n, k)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


def main():
    global DEFAULT_CONF
    args = scenario_args("server", "py", engine_conf=dict(required=True, help="the installed default engine.conf"))
    DEFAULT_CONF = os.path.abspath(args.engine_conf)
    sys.exit(Scenario(args.quiltnet, args.server, args.py).main())


if __name__ == "__main__":
    main()
