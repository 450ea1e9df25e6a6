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
  caller ADDR B PORT calls B:1720 with a Setup naming ADDR:1503 as its h245Address and tunnelling
                     an OpenLogicalChannel with media at ADDR:PORT+2; on the H.245
                     connection that arrives there sends an OpenLogicalChannel with media at
                     ADDR:PORT; prints "h245 accepted" and "media" (the first datagram on PORT);
                     after a line on stdin forwards the call to ADDR:1730 with a Facility and
                     prints "forwarded" for the connection that arrives there, then the
                     h245Address of the callee's Connect ("connect"); after another line sends
                     a Release Complete ("released").
  callee ADDR        answers on ADDR:1720, prints the Setup's h245Address and tunnelled media
                     address ("setup"), after a line
                     on stdin connects to it and prints the OpenLogicalChannel's media address
                     ("olc"), the Facility's alternativeAddress ("facility"); after another
                     line answers with a Connect naming ADDR:1504 as its own h245Address
                     ("connect sent"), then prints the next call-signalling message ("release
                     complete").
  capture PATH       writes a capture (pcap) of every template for a dissector to check.
"""

import json
import socket
import struct
import sys
import threading

CALLEE_H245_PORT = 1504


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

    def open(self, inner):
        """An open type: the length, then the octets of another encoding."""
        return self.length(len(inner)).octets(inner)

    def h245_ip4(self, addr, port):
        """H.245 TransportAddress unicastAddress iPAddress: returns the address octets' position."""
        self.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 3).bits(0, 1).align()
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


def q931(kind, uuie):
    """A Q.931 message (call reference 0x1234) with bearer capability, display and a user-user
    element holding `uuie`; returns the message and where the element's contents start."""
    m = bytearray([0x08, 0x02, 0x12, 0x34, kind, 0x04, 0x03, 0x80, 0x90, 0xA5, 0x28, 0x02]) + b"hi"
    m += bytes([0x7E, (len(uuie) + 1) >> 8, (len(uuie) + 1) & 0xFF, 0x05])
    return bytes(m) + uuie, len(m)


def setup(h245, dest, src, media):
    """A Setup naming h245Address `h245`, destCallSignalAddress `dest` and sourceCallSignalAddress
    `src`, with a tunnelled OpenLogicalChannel whose media channel is `media` (each (address,
    port)) after the body; returns the message and the positions of the h245Address and of that
    media address."""
    w = Writer()
    w.bits(0, 1).bits(0, 1)  # H323-UserInformation: no extension, no user-data
    w.bits(1, 1).bits(0, 1)  # h323-uu-pdu: additions after the body, no nonStandardData
    w.bits(0, 1).bits(0, 3)  # h323-message-body: setup
    w.bits(1, 1).bits(0x48, 7)  # Setup-UUIE: extension; h245Address, destCallSignalAddress
    w.octets(bytes([0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04]))
    at = w.ip4(*h245)
    w.bits(0, 1).bits(0x01, 6).bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)  # sourceInfo: terminal
    w.ip4(*dest)
    w.bits(0, 1).octets(bytes([0x77] * 16))  # activeMC, conferenceID
    w.bits(0, 1).bits(0, 2).bits(0, 1).bits(0, 2)  # conferenceGoal create, callType pointToPoint
    # Twelve additions as endpoints send them: sourceCallSignalAddress, callIdentifier, then
    # multipleCalls and maintainConnection beyond endpointIdentifier.
    w.bits(11, 7).bits(0xA03, 12).align()
    inner = Writer()
    inner.ip4(*src)
    w.open(bytes(inner.out))
    w.open(bytes([0x11] * 17))
    w.open(b"\x00").open(b"\x80")  # multipleCalls FALSE, maintainConnection TRUE
    # The user information's additions: h245Tunnelling TRUE and h245Control with one message.
    w.bits(2, 7).bits(0x3, 3).align()
    w.open(b"\x80")
    olc, olc_media = olc_request(media)
    control = Writer()
    control.length(1).length(len(olc))
    olc_at = len(control.out)
    control.octets(olc)
    w.length(len(control.out))
    control_at = len(w.out)
    w.octets(bytes(control.out))
    msg, base = q931(0x05, bytes(w.out))
    return msg, base + at, base + control_at + olc_at + olc_media


def connect(h245):
    """A Connect naming h245Address `h245` ((address, port)); returns it and the address's
    position."""
    w = Writer()
    w.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)  # no extensions, no user-data, no nonStandardData
    w.bits(0, 1).bits(2, 3)  # h323-message-body: connect
    w.bits(0, 1).bits(1, 1)  # Connect-UUIE: no additions; h245Address present
    w.octets(bytes([0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04]))
    at = w.ip4(*h245)
    w.bits(0, 1).bits(0x01, 6).bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)  # destinationInfo: terminal
    w.octets(bytes([0x77] * 16))  # conferenceID
    msg, base = q931(0x07, bytes(w.out))
    return msg, base + at


def release_complete():
    """A Release Complete without a reason or tunnelled H.245."""
    w = Writer()
    w.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)  # no extensions, no nonStandardData
    w.bits(0, 1).bits(5, 3)  # h323-message-body: releaseComplete
    w.bits(0, 1).bits(0, 1).octets(bytes([0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04]))
    return q931(0x5A, bytes(w.out))[0]


def facility_forwarded(alt):
    """A Facility with reason callForwarded and alternativeAddress `alt` ((address, port));
    returns it and the address's position."""
    w = Writer()
    w.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1)  # no extensions, no nonStandardData
    w.bits(0, 1).bits(6, 3)  # h323-message-body: facility
    w.bits(0, 1).bits(0x4, 3)  # Facility-UUIE: no additions; only alternativeAddress present
    w.octets(bytes([0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04]))
    at = w.ip4(*alt)
    w.bits(0, 1).bits(1, 2)  # reason: callForwarded
    msg, base = q931(0x62, bytes(w.out))
    return msg, base + at


def olc_request(media):
    """MultimediaSystemControlMessage request openLogicalChannel: G.711 audio, h2250 parameters
    with the media channel `media` ((address, port)); returns it and the address's position."""
    w = Writer()
    w.bits(0, 1).bits(0, 2).bits(0, 1).bits(3, 4)  # request: openLogicalChannel
    w.bits(0, 1).bits(0, 1).octets(b"\x00\x01")  # no extension, no reverse; channel 1
    w.bits(0, 1).bits(0, 1)  # forwardLogicalChannelParameters: no portNumber
    w.bits(0, 1).bits(3, 3).bits(0, 1).bits(3, 4).octets(bytes([19]))  # audioData g711Ulaw64k 20
    h = Writer()
    h.bits(0, 1).bits(0x80, 10).octets(bytes([1]))  # sessionID 1, mediaChannel present
    at = h.h245_ip4(*media)
    w.bits(1, 1).bits(0, 7)  # multiplexParameters: h2250LogicalChannelParameters (extension)
    w.length(len(h.out))
    base = len(w.out)
    w.octets(bytes(h.out))
    return bytes(w.out), base + at


def tpkt(data):
    return bytes([3, 0, (len(data) + 4) >> 8, (len(data) + 4) & 0xFF]) + data


def read_tpkt(conn):
    """The data of one TPKT from a stream socket, however it is segmented; b"" at its end."""
    buf = b""
    while len(buf) < 4 or len(buf) < int.from_bytes(buf[2:4], "big"):
        more = conn.recv(4096)
        if not more:
            return b""
        buf += more
    return buf[4:int.from_bytes(buf[2:4], "big")]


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


def capture(path):
    """Writes a capture of every template with known addresses: the registration request on UDP
    1719, then Setup, Facility, Connect and Release Complete in TPKTs on TCP 1720 and the
    OpenLogicalChannel in a TPKT on TCP 1503, one segment each."""

    def ip(proto, l4):
        hdr = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 1, 0, 64, proto, 0,
                                    socket.inet_aton("10.0.0.2"), socket.inet_aton("198.51.100.7")))
        total = sum(struct.unpack("!10H", hdr))
        total = (total >> 16) + (total & 0xFFFF)
        struct.pack_into("!H", hdr, 10, ~(total + (total >> 16)) & 0xFFFF)
        return bytes(hdr) + l4

    def tcp(dport, seq, data):
        return struct.pack("!HHIIBBHHH", 40000 + dport, dport, seq, 0, 0x50, 0x18, 0xFFFF, 0, 0) + data

    ras = rrq("10.0.0.2", 1720, 1719)[0]
    frames = [ip(17, struct.pack("!HHHH", 1719, 1719, 8 + len(ras), 0) + ras)]
    seq = 1000
    for msg in (setup(("10.0.0.2", 1503), ("172.16.5.5", 1720), ("10.0.0.2", 1720), ("10.0.0.2", 6002))[0],
                facility_forwarded(("10.0.0.2", 1730))[0], connect(("10.0.0.2", 1504))[0], release_complete()):
        frames.append(ip(6, tcp(1720, seq, tpkt(msg))))
        seq += len(msg) + 4
    frames.append(ip(6, tcp(1503, 1, tpkt(olc_request(("10.0.0.2", 6000))[0]))))
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)  # raw IP frames
    for f in frames:
        out += struct.pack("<IIII", 0, 0, len(f), len(f)) + f
    with open(path, "wb") as f:
        f.write(out)
    return 0


def caller(addr, callee, media_port):
    """Calls callee:1720 with a Setup whose h245Address is addr:1503; on the H.245 connection
    that arrives there, opens a logical channel with media at addr:media_port and waits for a
    datagram on that port."""
    h245 = socket.socket()
    h245.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    h245.bind((addr, 1503))
    h245.listen(1)
    h245.settimeout(30)
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media.bind((addr, media_port))
    media.settimeout(30)
    sig = socket.create_connection((callee, 1720), timeout=10)
    sig.sendall(tpkt(setup((addr, 1503), (callee, 1720), (addr, 1720), (addr, media_port + 2))[0]))
    emit(event="setup sent")
    try:
        conn, peer = h245.accept()
    except socket.timeout:
        emit(event="none")
        return 1
    emit(event="h245 accepted", peer="%s:%d" % peer)
    conn.sendall(tpkt(olc_request((addr, media_port))[0]))
    try:
        data, peer = media.recvfrom(2048)
    except socket.timeout:
        emit(event="none")
        return 1
    emit(event="media", peer="%s:%d" % peer, data=data.decode(errors="replace"))
    sys.stdin.readline()  # then the call is forwarded to addr:1730
    fwd = socket.socket()
    fwd.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    fwd.bind((addr, 1730))
    fwd.listen(1)
    fwd.settimeout(30)
    sig.sendall(tpkt(facility_forwarded((addr, 1730))[0]))
    emit(event="facility sent")
    try:
        conn, peer = fwd.accept()
    except socket.timeout:
        emit(event="none")
        return 1
    conn.settimeout(10)
    emit(event="forwarded", peer="%s:%d" % peer, data=conn.recv(4096).hex())
    msg = read_tpkt(sig)  # the callee's Connect
    want, at = connect(("0.0.0.0", 0))
    if len(msg) != len(want) or msg[4] != 0x07:
        emit(event="bad", data=msg.hex())
        return 1
    emit(event="connect", h245Address=addr_at(msg, at))
    sys.stdin.readline()  # then the call ends with a Release Complete
    sig.sendall(tpkt(release_complete()))
    emit(event="released")
    sys.stdin.readline()
    return 0


def callee(addr):
    """Answers on addr:1720: prints the Setup's h245Address, connects there and prints the media
    channel of the OpenLogicalChannel that arrives."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, 1720))
    listener.listen(1)
    listener.settimeout(30)
    emit(event="ready")
    try:
        sig, peer = listener.accept()
    except socket.timeout:
        emit(event="none")
        return 1
    sig.settimeout(10)
    msg = read_tpkt(sig)
    want, at, media_at = setup(("0.0.0.0", 0), ("0.0.0.0", 0), ("0.0.0.0", 0), ("0.0.0.0", 0))
    if len(msg) != len(want):
        emit(event="bad", data=msg.hex())
        return 1
    h245 = addr_at(msg, at)
    emit(event="setup", **{"from": "%s:%d" % peer, "h245Address": h245, "tunnelledMedia": addr_at(msg, media_at)})
    sys.stdin.readline()  # the H.245 connection waits for a line
    a, p = h245.split(":")
    conn = socket.create_connection((a, int(p)), timeout=10)
    msg = read_tpkt(conn)
    want, at = olc_request(("0.0.0.0", 0))
    if len(msg) != len(want):
        emit(event="bad", data=msg.hex())
        return 1
    emit(event="olc", media=addr_at(msg, at))
    msg = read_tpkt(sig)
    want, at = facility_forwarded(("0.0.0.0", 0))
    if len(msg) != len(want) or msg[4] != 0x62:
        emit(event="bad", data=msg.hex())
        return 1
    emit(event="facility", alternativeAddress=addr_at(msg, at))
    sys.stdin.readline()  # then the call is connected, with an H.245 address of the callee's own
    sig.sendall(tpkt(connect((addr, CALLEE_H245_PORT))[0]))
    emit(event="connect sent")
    emit(event="release complete", data=read_tpkt(sig).hex())
    sys.stdin.readline()
    return 0


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    if role == "terminal" and len(sys.argv) == 4:
        sys.exit(terminal(sys.argv[2], sys.argv[3]))
    if role == "gatekeeper" and len(sys.argv) == 3:
        sys.exit(gatekeeper(sys.argv[2]))
    if role == "capture" and len(sys.argv) == 3:
        sys.exit(capture(sys.argv[2]))
    if role == "caller" and len(sys.argv) == 5:
        sys.exit(caller(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    if role == "callee" and len(sys.argv) == 3:
        sys.exit(callee(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
