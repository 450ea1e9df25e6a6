#!/usr/bin/python3
"""H.323 peer stand-in: hand-built aligned-PER messages from the standard's encoding rules, with
the address fields patched in. Two roles, each printing one JSON line per event on stdout:

  terminal ADDR GK   binds ADDR:1719 (RAS) and ADDR:1720 (call signalling), sends a registration
                     request to GK:1719 every 0.5 s naming ADDR:1720 and ADDR:1719 until a call
                     signalling connection arrives; prints {"event": "accepted", "peer": ...,
                     "data": ...} with the first octets that connection carries.
  gatekeeper ADDR    binds ADDR:1719, prints {"event": "rrq", "from": ..., "callSignal": ...,
                     "ras": ...} for the first registration request, read at the positions the
                     template puts its addresses.
"""

import json
import socket
import sys
import threading


class Writer:
    """Aligned PER, bit by bit: bits, alignment, length determinants, octets."""

    def __init__(self):
        self.out = bytearray()
        self.bit = 0

    def bits(self, value, n):
        for i in range(n - 1, -1, -1):
            if self.bit == 0:
                self.out.append(0)
            if (value >> i) & 1:
                self.out[-1] |= 0x80 >> self.bit
            self.bit = (self.bit + 1) % 8
        return self

    def align(self):
        self.bit = 0
        return self

    def octets(self, data):
        self.align()
        self.out += bytes(data)
        return self

    def length(self, n):
        self.align()
        self.out += bytes([n]) if n < 128 else bytes([0x80 | n >> 8, n & 0xFF])
        return self

    def ip4(self, addr, port):
        """TransportAddress choice ipAddress (extensible choice, index 0 of 7): returns the
        position of the four address octets, which the two port octets follow."""
        self.bits(0, 1).bits(0, 3).align()
        at = len(self.out)
        self.out += socket.inet_aton(addr) + port.to_bytes(2, "big")
        return at


def rrq(addr, sig_port=1720, ras_port=1719, seq=1):
    """RasMessage registrationRequest: one call-signalling and one RAS address, a terminal, a
    vendor, no additions. Returns the encoding and the positions of the two addresses."""
    w = Writer()
    w.bits(0, 1).bits(3, 5)  # RasMessage: extension bit, choice 3 of 25
    w.bits(0, 1).bits(0, 3)  # no additions, three optionals absent
    w.octets(seq.to_bytes(2, "big"))  # requestSeqNum
    w.octets(bytes([0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x05]))  # protocolIdentifier 0.0.8.2250.0.5
    w.bits(0, 1)  # discoveryComplete FALSE
    w.length(1)
    sig = w.ip4(addr, sig_port)
    w.length(1)
    ras = w.ip4(addr, ras_port)
    # terminalType: no extension, only `terminal` present (empty), mc and undefinedNode FALSE.
    w.bits(0, 1).bits(0x01, 6).bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)
    # endpointVendor: no extension, no productId/versionId; H221NonStandard without extension.
    w.bits(0, 1).bits(0, 2).bits(0, 1).octets(bytes([0xB5, 0x00, 0x12, 0x34]))
    return bytes(w.out), sig, ras


def addr_at(data, pos):
    return "%s:%d" % (socket.inet_ntoa(data[pos:pos + 4]), int.from_bytes(data[pos + 4:pos + 6], "big"))


def emit(**kw):
    print(json.dumps(kw), flush=True)


def terminal(addr, gk):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, 1720))
    listener.listen(4)
    ras = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ras.bind((addr, 1719))
    done = threading.Event()

    def register():
        seq = 1
        while not done.is_set():
            ras.sendto(rrq(addr, seq=seq)[0], (gk, 1719))
            seq += 1
            done.wait(0.5)

    threading.Thread(target=register, daemon=True).start()
    emit(event="ready")
    listener.settimeout(30)
    try:
        conn, peer = listener.accept()
    except socket.timeout:
        emit(event="none")
        return 1
    done.set()
    conn.settimeout(10)
    try:
        data = conn.recv(4096)
    except socket.timeout:
        data = b""
    emit(event="accepted", peer="%s:%d" % peer, data=data.hex())
    conn.close()
    return 0


def gatekeeper(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 1719))
    s.settimeout(30)
    emit(event="ready")
    _, sig, ras = rrq("0.0.0.0")
    try:
        data, peer = s.recvfrom(4096)
    except socket.timeout:
        emit(event="none")
        return 1
    if len(data) < ras + 6 or data[0] != 0x0C:
        emit(event="bad", data=data.hex())
        return 1
    emit(event="rrq", **{"from": "%s:%d" % peer, "callSignal": addr_at(data, sig), "ras": addr_at(data, ras)})
    return 0


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    if role == "terminal" and len(sys.argv) == 4:
        sys.exit(terminal(sys.argv[2], sys.argv[3]))
    if role == "gatekeeper" and len(sys.argv) == 3:
        sys.exit(gatekeeper(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
