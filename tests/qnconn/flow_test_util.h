// Packet builders and descriptors for the key, flow and pipeline tests.
#ifndef QN_FLOW_TEST_UTIL_H
#define QN_FLOW_TEST_UTIL_H

#include <arpa/inet.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "qnconn/base/qn_worker_input.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "tessel/common/checksum.h"
#include "tessel/common/opaque_packet.h"

namespace qnflow {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &B, size_t At, uint16_t V)
{
    B[At] = static_cast<uint8_t>(V >> 8);
    B[At + 1] = static_cast<uint8_t>(V);
}

inline uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

inline Bytes Cat(Bytes A, const Bytes &B)
{
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

inline Bytes Ip4(uint8_t Proto, const Bytes &L4, const char *Src = "10.0.0.1", const char *Dst = "10.0.0.2",
                 uint8_t Ttl = 64)
{
    Bytes b(20);
    b[0] = 0x45;
    Put16(b, 2, static_cast<uint16_t>(20 + L4.size()));
    b[8] = Ttl;
    b[9] = Proto;
    inet_pton(AF_INET, Src, &b[12]);
    inet_pton(AF_INET, Dst, &b[16]);
    uint16_t c = QN_CsumIpFast(b.data(), 20);
    memcpy(&b[10], &c, 2);
    return Cat(b, L4);
}

inline Bytes Ip6(uint8_t Next, const Bytes &Rest, const char *Src = "2001:db8::1", const char *Dst = "2001:db8::2")
{
    Bytes b(40);
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(Rest.size()));
    b[6] = Next;
    b[7] = 64;
    inet_pton(AF_INET6, Src, &b[8]);
    inet_pton(AF_INET6, Dst, &b[24]);
    return Cat(b, Rest);
}

inline Bytes Udp(uint16_t Sport, uint16_t Dport, const Bytes &Payload = Bytes(4, 0xab))
{
    Bytes u(8);
    Put16(u, 0, Sport);
    Put16(u, 2, Dport);
    Put16(u, 4, static_cast<uint16_t>(8 + Payload.size()));
    return Cat(u, Payload);
}

// TCP flags: 0x02 SYN, 0x10 ACK, 0x01 FIN, 0x04 RST.
inline Bytes Tcp(uint16_t Sport, uint16_t Dport, uint8_t Flags, const Bytes &Options = {})
{
    Bytes t(20);
    Put16(t, 0, Sport);
    Put16(t, 2, Dport);
    t[12] = static_cast<uint8_t>(((20 + Options.size()) / 4) << 4);
    t[13] = Flags;
    Put16(t, 14, 65535);
    return Cat(t, Options);
}

inline Bytes Icmp(uint8_t Type, uint8_t Code, uint16_t Id, const Bytes &Rest = {})
{
    Bytes i(8);
    i[0] = Type;
    i[1] = Code;
    Put16(i, 4, Id);
    return Cat(i, Rest);
}

// A DNS message with the given id, QR bit and opcode and one question (A record of "a").
inline Bytes Dns(uint16_t Id, bool Qr, uint8_t Opcode = 0)
{
    Bytes d(12);
    Put16(d, 0, Id);
    d[2] = static_cast<uint8_t>((Qr ? 0x80 : 0) | (Opcode << 3));
    Put16(d, 4, 1);
    return Cat(d, Bytes{1, 'a', 0, 0, 1, 0, 1});
}

// A descriptor holding Data as an IP packet (v6 when the version nibble says so) with head room.
inline QN_OPAQUE_PACKET *Packet(const Bytes &Data, uint32_t HeadRoom = 64)
{
    QN_OPAQUE_PACKET *p =
        QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Data.size() + HeadRoom + 64), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (p == nullptr)
        return nullptr;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.Data = e.Buf + HeadRoom;
    e.Tail = e.Data;
    e.DataLen = 0;
    if (!Data.empty())
        memcpy(e.Data, Data.data(), Data.size());
    e.Tail = e.Data + Data.size();
    e.DataLen = static_cast<uint16_t>(Data.size());
    e.L2Offset = e.L3Offset = static_cast<uint16_t>(HeadRoom);
    p->L2Len = static_cast<uint16_t>(Data.size());
    if (!Data.empty() && (Data[0] >> 4) == 6) {
        p->PacketFlags |= QN_PKT_FLAG_IPV6;
        e.L4Offset = static_cast<uint16_t>(HeadRoom + 40);
        e.L4Proto = Data.size() > 6 ? Data[6] : 0;
    } else if (!Data.empty()) {
        e.L4Offset = static_cast<uint16_t>(HeadRoom + (Data[0] & 0xf) * 4);
        e.L4Proto = Data.size() > 9 ? Data[9] : 0;
    }
    return p;
}

inline QN_DP_WORKER_INPUT Input(uint8_t InType, uint32_t InId, bool V6 = false, uint8_t OutType = 0, uint32_t OutId = 0)
{
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = InType;
    in.InId = InId;
    in.OutType = OutType;
    in.OutId = OutId;
    in.L3Proto = htons(V6 ? 0x86DD : 0x0800);
    return in;
}

inline QN_BE32 Addr4(const char *Text)
{
    QN_BE32 a = 0;
    inet_pton(AF_INET, Text, &a);
    return a;
}

} // namespace qnflow

#endif
