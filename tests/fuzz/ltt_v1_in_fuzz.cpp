// The receive side of a version 1 tunnel on arbitrary bytes: two engines hold an established
// version 1 tunnel between two hosts (started by a transparent datagram of A's host); each input
// is a run of steps, each either a tunnel segment to B whose payload (the record stream) and
// options are the input's bytes, at B's next sequence or skipped ahead, or a datagram of the
// input's bytes (UDP header included) from B's host or from the WAN, through B's UDP NAT map.
// Whatever the bytes say, the engines deliver, map, report or drop them without reading or
// writing past a packet; time runs on so held data leaves early or its hole is skipped. A tunnel
// the stream broke is made again for the next input.
// Input: steps as [flags byte][16-bit length][bytes]; flags bit 0: skip ahead by the next byte,
// bit 1: a datagram from B's host, bit 2: a datagram from the WAN to B's host, bit 3: the
// segment's first 8 bytes are its TCP options.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

constexpr uint32_t kLan = 1, kWan = 2;
constexpr uint32_t kHostA = 0xc0a8010a, kHostB = 0xc0a80214; // 192.168.1.10, 192.168.2.20
constexpr uint16_t kPortA = 12345, kPortB = 5000;

uint64_t g_Ms = 100000;
ORV_ENGINE *g_Engine[2];
ORV_OPAQUE_ENGINE *g_Oe[2];
std::deque<std::pair<uint8_t, QN_OPAQUE_PACKET *>> g_Wire;

int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    if (T->OutIfIndex == kWan && g_Wire.size() < 256)
        g_Wire.emplace_back(static_cast<uint8_t>(EngineId ^ 1), P);
    else
        QN_OpaquePacketDestory(P);
    return 0;
}

void Put16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
void Put32(uint8_t *P, uint32_t V)
{
    Put16(P, V >> 16);
    Put16(P + 2, V);
}

// An IPv4 packet of Proto from Src to Dst carrying L4 (L4Len bytes), as the datapath hands it in.
QN_OPAQUE_PACKET *Packet(uint32_t Src, uint32_t Dst, uint8_t Proto, const uint8_t *L4, uint32_t L4Len, bool FromLan)
{
    const uint32_t total = 20 + L4Len;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return nullptr;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = e.L3Offset = 128;
    e.L4Offset = 148;
    e.Data = e.Buf + 128;
    e.DataLen = static_cast<uint16_t>(total);
    e.Tail = e.Data + total;
    uint8_t *ip = e.Data;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    Put16(ip + 2, total);
    ip[8] = 64;
    ip[9] = Proto;
    Put32(ip + 12, Src);
    Put32(ip + 16, Dst);
    memcpy(ip + 20, L4, L4Len);
    p->L2Len = static_cast<uint16_t>(total);
    p->Flags = FromLan ? ORV_TRANSIT_FLAG_L2W : ORV_TRANSIT_FLAG_W2L;
    p->CtxType = 1;
    return p;
}

void Process(uint8_t To, QN_OPAQUE_PACKET *P, bool FromLan, uint32_t Actions)
{
    ORV_TRANSIT t{};
    t.InIfIndex = FromLan ? kLan : kWan;
    t.OutIfIndex = FromLan ? kWan : kLan;
    t.Actions = Actions;
    ORV_EngineProcessEvents(g_Engine[To], P, &t);
}

void Run(uint32_t Steps, uint32_t Ms = 1)
{
    for (uint32_t i = 0; i < Steps; i++) {
        while (!g_Wire.empty()) {
            auto s = g_Wire.front();
            g_Wire.pop_front();
            s.second->Tid = 0;
            s.second->Flags = ORV_TRANSIT_FLAG_W2L;
            Process(s.first, s.second, false, ORV_FLOW_ACTION_ACC);
        }
        g_Ms += Ms;
        for (ORV_ENGINE *e : g_Engine)
            ORV_EngineProcessEvents(e, nullptr, nullptr);
    }
}

// B's version 1 tunnel, established, or null.
ORV_FLOW_TCP_EXT *TunnelB()
{
    const ORV_FLOW_MGR *m = g_Engine[1]->FlowMgr;
    for (uint32_t b = 0; b <= m->FlowHashMask; b++)
        for (ORV_FLOW *f = m->FlowHashTable[b]; f; f = f->Next)
            if (f->IsV1Tunnel && f->Ext) {
                ORV_FLOW_TCP_EXT *x = ORV_ELttExtOf(f);
                if (x->Ltt && x->L2W.TcpLink.State == LINK_ESTABLISHED && x->W2L.State == LINK_ESTABLISHED)
                    return x;
            }
    return nullptr;
}

// A datagram of A's host to B's host that asks for the tunnel.
void SendFromA(uint32_t Payload, uint8_t Fill)
{
    static uint8_t u[4096];
    if (Payload > sizeof(u) - 8)
        Payload = sizeof(u) - 8;
    Put16(u, kPortA);
    Put16(u + 2, kPortB);
    Put16(u + 4, 8 + Payload);
    memset(u + 8, Fill, Payload);
    if (QN_OPAQUE_PACKET *p = Packet(kHostA, kHostB, 17, u, 8 + Payload, true))
        Process(0, p, true, ORV_FLOW_ACTION_LTT_V1);
}

void Establish()
{
    // A tunnel broken by the last input goes; the next datagram of A's host starts a new one.
    for (int i = 0; i < 40 && !TunnelB(); i++) {
        if (i % 10 == 0)
            SendFromA(16, 1);
        Run(1, 100);
    }
}

void Setup()
{
    QN_OpaquePacketCacheInit();
    static QN_ENGINE_PLATFORM_OPS ops{};
    ops.BaseSendPacket = SendOp;
    ops.GetMilliSecondTicks = [] { return g_Ms; };
    ops.GetMicroSecondTicks = [] { return g_Ms * 1000; };
    ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
    QN_EnginePlatformSetOps(&ops);
    QN_BaseEngineInit();
    qnfuzz::StopAtExit(QN_BaseEngineRelease);
    for (uint8_t i = 0; i < 2; i++) {
        g_Engine[i] = QN_BaseEngineCreate(i, 0, 2048, &g_Oe[i]);
        qnfuzz::Check(g_Engine[i] != nullptr);
        qnfuzz::Check(ORV_ShaperCreate(g_Engine[i], 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
        g_Engine[i]->Flags = 0x1006;
    }
    ORV_ECfg.TcpFlags = (ORV_ECfg.TcpFlags & ~ORV_ETCP_FLAG_LTT_CLIENT) | ORV_ETCP_FLAG_LTT_V1;
    // Held data leaves after 20 ms, or its hole is skipped.
    ORV_ECfg.LttMaxUDelayMS = 20;
    Establish();
    qnfuzz::Check(TunnelB() != nullptr);
}

// A segment of B's tunnel from A carrying Payload (options first when Opts) at B's next sequence
// plus Skip.
void SendSegment(const uint8_t *Payload, uint32_t Len, uint32_t Skip, bool Opts)
{
    ORV_FLOW_TCP_EXT *b = TunnelB();
    if (!b)
        return;
    const uint32_t optLen = Opts && Len >= 8 ? 8 : 0;
    uint8_t seg[20 + 1600] = {};
    uint8_t *t = seg;
    Put16(t, b->L2W.TcpLink.Flow->Key.DstPort);
    Put16(t + 2, b->L2W.TcpLink.Flow->Key.SrcPort);
    Put32(t + 4, static_cast<uint32_t>(b->W2L.In.NextRecvSeq) + Skip);
    Put32(t + 8, static_cast<uint32_t>(b->L2W.TcpLink.Out.SndUnaSeq));
    t[12] = static_cast<uint8_t>((20 + optLen) / 4) << 4;
    t[13] = 0x18;
    t[14] = t[15] = 0xFF;
    memcpy(t + 20, Payload, Len);
    if (QN_OPAQUE_PACKET *p = Packet(kHostA, kHostB, 6, seg, 20 + Len, false))
        g_Wire.emplace_back(1, p);
}

// Seeds for the corpus: the record stream A really sends for a few datagrams of its host (one
// input each, its segments as steps), and an answer of B's host; written into Dir (run once by
// hand with QN_LTT_FUZZ_SEED_DIR set).
void WriteSeeds(const char *Dir)
{
    const uint32_t sizes[] = {0, 300, 1400, 3000};
    int n = 0;
    for (uint32_t size : sizes) {
        g_Wire.clear();
        SendFromA(size, static_cast<uint8_t>(size));
        std::vector<uint8_t> in;
        for (auto &w : g_Wire) {
            const QN_ENV_PACKET &we = w.second->EnvPacket;
            const uint8_t *ip = we.Buf + we.L3Offset;
            const uint32_t off = 20 + (ip[32] >> 4) * 4u, tot = static_cast<uint32_t>(ip[2] << 8 | ip[3]);
            if (w.first == 1 && tot > off) {
                in.push_back(0);
                in.push_back(static_cast<uint8_t>((tot - off) >> 8));
                in.push_back(static_cast<uint8_t>(tot - off));
                in.insert(in.end(), ip + off, ip + tot);
            }
        }
        Run(5);
        char path[512];
        snprintf(path, sizeof(path), "%s/seed%d", Dir, n++);
        if (FILE *f = fopen(path, "wb")) {
            fwrite(in.data(), 1, in.size(), f);
            fclose(f);
        }
    }
    const uint8_t answer[] = {2, 0, 12, 0x13, 0x88, 0x30, 0x39, 0, 12, 0, 0, 'a', 'n', 's', 'w'};
    char path[512];
    snprintf(path, sizeof(path), "%s/seed%d", Dir, n++);
    if (FILE *f = fopen(path, "wb")) {
        fwrite(answer, 1, sizeof(answer), f);
        fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static const bool ready = (Setup(), true);
    (void)ready;
    if (const char *dir = getenv("QN_LTT_FUZZ_SEED_DIR")) {
        static bool written = false;
        if (!written)
            WriteSeeds(dir);
        written = true;
    }
    if (!TunnelB())
        Establish();
    size_t i = 0;
    for (int n = 0; n < 8 && i + 3 <= Size; n++) {
        const uint8_t flags = Data[i++];
        uint32_t skip = 0;
        if ((flags & 1) && i < Size)
            skip = Data[i++];
        if (i + 2 > Size)
            break;
        uint32_t len = static_cast<uint32_t>(Data[i] << 8 | Data[i + 1]) % 1500;
        i += 2;
        if (len > Size - i)
            len = static_cast<uint32_t>(Size - i);
        if (len == 0)
            continue;
        if (flags & 2) {
            if (QN_OPAQUE_PACKET *p = Packet(kHostB, kHostA, 17, Data + i, len, true))
                Process(1, p, true, 0);
        } else if (flags & 4) {
            if (QN_OPAQUE_PACKET *p = Packet(kHostA, kHostB, 17, Data + i, len, false))
                Process(1, p, false, 0);
        } else {
            SendSegment(Data + i, len, skip, (flags & 8) != 0);
        }
        i += len;
        Run(1);
    }
    Run(3, 16);
    return 0;
}
