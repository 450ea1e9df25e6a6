// Builds Ethernet/IP/transport packets in a buffer with head room and points a packet
// descriptor's view at them, for tests of code that works on QN_OPAQUE_PACKET.
#ifndef QN_TEST_PACKET_H
#define QN_TEST_PACKET_H

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "tessel/common/ip_headers.h"
#include "tessel/common/opaque_packet.h"

namespace qntest {

// Text must be a valid IPv6 literal. The address comes back in network byte order, so Ipv6() can
// copy it into the header byte for byte.
inline QN_IN6_ADDR In6(const char *text)
{
    QN_IN6_ADDR a;
    inet_pton(AF_INET6, text, &a);
    return a;
}

// Gives the address in network byte order; Ipv4() copies it with memcpy and no htonl.
inline QN_BE32 In4(const char *text)
{
    QN_BE32 a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// A packet in its own buffer: [head room][Ethernet][IP][transport][payload][tail room].
class TestPacket {
public:
    // Spare bytes before the frame, so that code under test can move Data down and prepend headers
    // without leaving the buffer.
    static constexpr uint16_t kHeadRoom = 32;
    static constexpr uint16_t kTailRoom = 16;

    // IPv4 packet; L4 is the transport header and payload as bytes (checksum fields as given).
    static TestPacket Ipv4(uint8_t Proto, const std::vector<uint8_t> &L4, const char *Src = "192.0.2.1",
                           const char *Dst = "198.51.100.2", uint16_t FragOfs = 0)
    {
        TestPacket p;
        std::vector<uint8_t> ip(20);
        // Version 4 in the high nibble and a header length of 5 words in the low one, 5 * 4 = 20
        // bytes, so there are no options.
        ip[0] = 0x45;
        // The IPv4 length field covers header and payload: a 25-byte L4 gives 45, stored as 0x00
        // 0x2d. It has 16 bits, so L4 may be at most 65515 bytes.
        uint16_t total = (uint16_t)(20 + L4.size());
        ip[2] = (uint8_t)(total >> 8);
        ip[3] = (uint8_t)total;
        ip[4] = 0x12;
        ip[5] = 0x34;
        // FragOfs is the whole flags-and-offset field in host order, with the offset in units of 8
        // bytes. 0x2000 sets "more fragments", and 185 (0x00b9) means byte offset 1480.
        ip[6] = (uint8_t)(FragOfs >> 8);
        ip[7] = (uint8_t)FragOfs;
        ip[8] = 64;
        ip[9] = Proto;
        QN_BE32 s = In4(Src), d = In4(Dst);
        memcpy(&ip[12], &s, 4);
        memcpy(&ip[16], &d, 4);
        p.Build(0x0800, ip, L4, Proto);
        return p;
    }

    static TestPacket Ipv6(uint8_t Proto, const std::vector<uint8_t> &L4, const char *Src = "2001:db8::1",
                           const char *Dst = "2001:db8::2")
    {
        TestPacket p;
        std::vector<uint8_t> ip(40);
        ip[0] = 0x60;
        // Unlike the IPv4 total length, this counts only what follows the 40-byte header: a
        // 25-byte L4 is stored as 25.
        ip[4] = (uint8_t)(L4.size() >> 8);
        ip[5] = (uint8_t)L4.size();
        ip[6] = Proto;
        ip[7] = 64;
        QN_IN6_ADDR s = In6(Src), d = In6(Dst);
        memcpy(&ip[8], &s, 16);
        memcpy(&ip[24], &d, 16);
        p.Build(0x86dd, ip, L4, Proto);
        // Build() does not set this flag. Ipv4() leaves it clear, as the constructor zeroed it.
        p.pkt.PacketFlags |= QN_PKT_FLAG_IPV6;
        return p;
    }

    // The zeroed descriptor has a null Buf, which Rebase() takes as the mark of a packet that was
    // not built yet.
    TestPacket() { memset(&pkt, 0, sizeof(pkt)); }
    // A plain copy of pkt would still point into the other packet's buffer, so Rebase() must
    // follow. Declaring this also rules out an implicit move, so moving a packet copies it and
    // rebases too.
    TestPacket(const TestPacket &o) : buf(o.buf), pkt(o.pkt) { Rebase(o); }
    TestPacket &operator=(const TestPacket &o)
    {
        buf = o.buf;
        pkt = o.pkt;
        Rebase(o);
        return *this;
    }

    QN_OPAQUE_PACKET *Pkt() { return &pkt; }
    QN_ENV_PACKET *Env() { return &pkt.EnvPacket; }
    // Worked out from the descriptor at each call, so it follows changes that the tested code made
    // to Buf or L3Offset. Resizing buf leaves the pointer dangling.
    uint8_t *L3() { return pkt.EnvPacket.Buf + pkt.EnvPacket.L3Offset; }
    uint8_t *L4() { return pkt.EnvPacket.Buf + pkt.EnvPacket.L4Offset; }
    // The frame from the Ethernet header to the end of the data.
    std::vector<uint8_t> Frame() const { return std::vector<uint8_t>(pkt.EnvPacket.Data, pkt.EnvPacket.Tail); }

    // Owns the bytes that the pointers in pkt refer to. Anything that makes it reallocate has to
    // set those pointers again.
    std::vector<uint8_t> buf;
    QN_OPAQUE_PACKET pkt;

private:
    void Build(uint16_t EthType, const std::vector<uint8_t> &Ip, const std::vector<uint8_t> &L4, uint8_t Proto)
    {
        // Destination 02:00:00:00:00:02, then source 02:00:00:00:00:01, both locally administered
        // unicast addresses, then the EtherType with its high byte first.
        std::vector<uint8_t> eth = {
            0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, (uint8_t)(EthType >> 8), (uint8_t)EthType};
        buf.assign(kHeadRoom, 0);
        buf.insert(buf.end(), eth.begin(), eth.end());
        buf.insert(buf.end(), Ip.begin(), Ip.end());
        buf.insert(buf.end(), L4.begin(), L4.end());
        // Measured before the tail room is appended, so that Tail ends at the payload. IPv4 with a
        // 25-byte L4 gives 14 + 20 + 25 = 59, while the buffer grows to 32 + 59 + 16 = 107.
        size_t dataLen = buf.size() - kHeadRoom;
        buf.resize(buf.size() + kTailRoom, 0);
        QN_ENV_PACKET *env = &pkt.EnvPacket;
        // Taken only after the last insert and resize, since each of them may move the vector's
        // storage.
        env->Buf = buf.data();
        env->BufSize = (uint16_t)buf.size();
        env->Data = env->Buf + kHeadRoom;
        env->DataLen = (uint16_t)dataLen;
        env->Tail = env->Data + dataLen;
        // Offsets count from Buf, not from Data, so they include the head room: L3 is at 32 + 14 =
        // 46, and L4 at 66 for IPv4 or 86 for IPv6.
        env->L2Offset = kHeadRoom;
        env->L3Offset = kHeadRoom + 14;
        env->L4Offset = (uint16_t)(env->L3Offset + Ip.size());
        env->L4Proto = Proto;
        pkt.L2Len = (uint16_t)dataLen; // the whole frame from L2Offset
    }

    // Moves the three pointers into this packet's buffer by keeping their distances from the start
    // of the other one. The offsets in the descriptor need no change because they are relative to
    // Buf.
    void Rebase(const TestPacket &o)
    {
        QN_ENV_PACKET *env = &pkt.EnvPacket;
        const QN_ENV_PACKET *oe = &o.pkt.EnvPacket;
        if (oe->Buf == nullptr)
            return;
        env->Buf = buf.data();
        env->Data = env->Buf + (oe->Data - oe->Buf);
        env->Tail = env->Buf + (oe->Tail - oe->Buf);
    }
};

// Transport headers with zero checksums followed by a payload.
inline std::vector<uint8_t> Tcp(uint16_t Sport, uint16_t Dport, const std::string &Payload)
{
    // The vector starts zeroed, so the acknowledgement number, checksum and urgent pointer stay 0.
    std::vector<uint8_t> t(20);
    t[0] = (uint8_t)(Sport >> 8);
    t[1] = (uint8_t)Sport;
    t[2] = (uint8_t)(Dport >> 8);
    t[3] = (uint8_t)Dport;
    t[7] = 1;       // sequence number 1
    // The data offset sits in the high nibble and counts 4-byte words: 5 words are 20 bytes,
    // stored as 0x50.
    t[12] = 5 << 4; // 20-byte header
    t[13] = 0x18;   // PSH, ACK
    t[14] = 0xff;
    t[15] = 0xff;
    t.insert(t.end(), Payload.begin(), Payload.end());
    return t;
}

inline std::vector<uint8_t> Udp(uint16_t Sport, uint16_t Dport, const std::string &Payload)
{
    std::vector<uint8_t> u(8);
    // The UDP length includes its own 8-byte header: the payload "abc" gives 11.
    uint16_t len = (uint16_t)(8 + Payload.size());
    u[0] = (uint8_t)(Sport >> 8);
    u[1] = (uint8_t)Sport;
    u[2] = (uint8_t)(Dport >> 8);
    u[3] = (uint8_t)Dport;
    u[4] = (uint8_t)(len >> 8);
    u[5] = (uint8_t)len;
    u.insert(u.end(), Payload.begin(), Payload.end());
    return u;
}

inline std::vector<uint8_t> Icmp(uint8_t Type, const std::string &Payload)
{
    // Code 0 and checksum 0, then the identifier 0x1234 and sequence number 1 of an echo message.
    std::vector<uint8_t> i = {Type, 0, 0, 0, 0x12, 0x34, 0, 1};
    i.insert(i.end(), Payload.begin(), Payload.end());
    return i;
}

} // namespace qntest

#endif
