// The packet-level receive of a tunnel on arbitrary segments: two engines hold an established
// version 2 tunnel; each input is a run of segments whose payloads (the record stream) are the
// input's bytes, sent to the far engine at the stream's next sequence or skipped ahead. Whatever
// the records say, the engine delivers, reports or drops them without reading or writing past a
// packet. A tunnel the stream broke is made again for the next input.
// Input: segments as [flags byte (bit 0: skip ahead by the next byte)][16-bit length][bytes].
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

constexpr uint32_t kTid = 0x05A00100;
constexpr uint32_t kIpA = 0x0a000002, kIpB = 0x0a010002;
constexpr uint16_t kPort = 0x4500;

uint64_t g_Ms = 100000;
ORV_ENGINE *g_Engine[2];
ORV_OPAQUE_ENGINE *g_Oe[2];
std::deque<std::pair<uint8_t, QN_OPAQUE_PACKET *>> g_Wire;

int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    if (T->OutIfIndex == kTid + 128 && g_Wire.size() < 256)
        g_Wire.emplace_back(static_cast<uint8_t>(EngineId ^ 1), P);
    else
        QN_OpaquePacketDestory(P);
    return 0;
}

int Derive(QN_OPAQUE_PACKET *P, uint32_t Tid, ORV_TRANSIT *T)
{
    T->InIfIndex = 0xFFFFFFFFu;
    T->OutIfIndex = (P->Flags & ORV_TRANSIT_FLAG_INTERNAL) ? Tid + 128 : Tid;
    return 0;
}

int Query(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    if (Key->SrcPort != kPort)
        return -2;
    Cfg->TunnelId = kTid;
    Cfg->Mtu = 1400;
    return 0;
}

QN_ENGINE_PLATFORM_OPS g_Ops;

ORV_FLOW_KEY KeyA()
{
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = kIpA;
    k.DstIp.V4 = kIpB;
    k.SrcPort = k.DstPort = kPort;
    k.Protocol = 6;
    return k;
}

void Deliver(uint8_t To, QN_OPAQUE_PACKET *P)
{
    ORV_TRANSIT t{};
    t.InIfIndex = kTid + 128;
    t.OutIfIndex = 0xFFFFFFFFu;
    t.Actions = 1;
    P->Flags = ORV_TRANSIT_FLAG_W2L;
    P->Tid = 0;
    ORV_EngineProcessEvents(g_Engine[To], P, &t);
}

void Run(uint32_t Steps)
{
    for (uint32_t i = 0; i < Steps; i++) {
        while (!g_Wire.empty()) {
            auto s = g_Wire.front();
            g_Wire.pop_front();
            Deliver(s.first, s.second);
        }
        g_Ms += 1;
        for (ORV_ENGINE *e : g_Engine)
            ORV_EngineProcessEvents(e, nullptr, nullptr);
    }
}

bool Established()
{
    return ORV_ELttGetEstablishedTunnelFlowById(g_Engine[0], kTid) &&
           ORV_ELttGetEstablishedTunnelFlowById(g_Engine[1], kTid);
}

void Establish()
{
    for (ORV_ENGINE *e : g_Engine)
        ORV_EngineLttDestroy(e, kTid, ORV_LTT_EOP_FORCE);
    Run(2);
    const ORV_FLOW_KEY k = KeyA();
    ORV_EngineLttCreate(g_Engine[0], &k, 0, ORV_LTT_TYPE_V2);
    for (int i = 0; i < 20 && !Established(); i++)
        Run(1);
    qnfuzz::Check(Established());
}

void Setup()
{
    QN_OpaquePacketCacheInit();
    g_Ops = QN_ENGINE_PLATFORM_OPS{};
    g_Ops.BaseSendPacket = SendOp;
    g_Ops.GetMilliSecondTicks = [] { return g_Ms; };
    g_Ops.GetMicroSecondTicks = [] { return g_Ms * 1000; };
    g_Ops.LttIfDeriveFlowCtx = Derive;
    g_Ops.LttQueryCfg = Query;
    g_Ops.WanLanGetSmallestMtu = [](uint32_t, uint8_t) { return uint16_t(1500); };
    QN_EnginePlatformSetOps(&g_Ops);
    QN_BaseEngineInit();
    qnfuzz::StopAtExit(QN_BaseEngineRelease);
    for (uint8_t i = 0; i < 2; i++) {
        g_Engine[i] = QN_BaseEngineCreate(i, 0, 2048, &g_Oe[i]);
        qnfuzz::Check(g_Engine[i] != nullptr);
        qnfuzz::Check(ORV_ShaperCreate(g_Engine[i], 0, nullptr, nullptr, nullptr) == ORV_STATUS_OK);
        g_Engine[i]->Flags = 0x1006;
    }
    ORV_ECfg.TcpFlags = (ORV_ECfg.TcpFlags & ~ORV_ETCP_FLAG_LTT_CLIENT) | ORV_ETCP_FLAG_LTT_V2;
    Establish();
}

// A's next tunnel segment to B, carrying Payload at B's next sequence plus Skip.
void SendSegment(const uint8_t *Payload, uint32_t Len, uint32_t Skip)
{
    ORV_FLOW_TCP_EXT *b = ORV_ELttGetEstablishedTunnelFlowById(g_Engine[1], kTid);
    if (!b)
        return;
    const uint32_t total = 40 + Len;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(total + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
    if (!p)
        return;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = e.L3Offset = 128;
    e.L4Offset = 148;
    e.Data = e.Buf + 128;
    e.DataLen = static_cast<uint16_t>(total);
    e.Tail = e.Data + total;
    uint8_t *ip = e.Data;
    memset(ip, 0, 40);
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    const uint32_t a = kIpA, bb = kIpB;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
        ip[16 + i] = static_cast<uint8_t>(bb >> (24 - 8 * i));
    }
    uint8_t *t = ip + 20;
    t[0] = t[2] = static_cast<uint8_t>(kPort >> 8);
    t[1] = t[3] = static_cast<uint8_t>(kPort);
    const uint32_t seq = static_cast<uint32_t>(b->W2L.In.NextRecvSeq) + Skip;
    const uint32_t ack = static_cast<uint32_t>(b->L2W.TcpLink.Out.SndUnaSeq);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    t[12] = 5 << 4;
    t[13] = 0x18;
    t[14] = t[15] = 0xFF;
    memcpy(t + 20, Payload, Len);
    auto fold = [](uint32_t x) {
        while (x >> 16)
            x = (x & 0xFFFF) + (x >> 16);
        return static_cast<uint16_t>(~x);
    };
    uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2)
        sum += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
    const uint16_t ipSum = fold(sum);
    ip[10] = static_cast<uint8_t>(ipSum >> 8);
    ip[11] = static_cast<uint8_t>(ipSum);
    sum = 6 + 20 + Len;
    for (int k = 12; k < 20; k += 2)
        sum += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
    for (uint32_t k = 0; k < 20 + Len; k += 2)
        sum += static_cast<uint32_t>(t[k] << 8 | (k + 1 < 20 + Len ? t[k + 1] : 0));
    const uint16_t tcpSum = fold(sum);
    t[16] = static_cast<uint8_t>(tcpSum >> 8);
    t[17] = static_cast<uint8_t>(tcpSum);
    p->L2Len = static_cast<uint16_t>(total);
    g_Wire.emplace_back(1, p);
}

// Seeds for the corpus: the record stream A really sends for a few inner datagrams, written as
// inputs of this entry into Dir (run once by hand with QN_LTT_FUZZ_SEED_DIR set).
void WriteSeeds(const char *Dir)
{
    const uint32_t sizes[] = {28, 300, 1392, 1500};
    int n = 0;
    for (uint32_t size : sizes) {
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(size + 256, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        e.L2Offset = e.L3Offset = 128;
        e.L4Offset = 148;
        e.Data = e.Buf + 128;
        e.DataLen = static_cast<uint16_t>(size);
        e.Tail = e.Data + size;
        uint8_t *ip = e.Data;
        memset(ip, 0x5A, size);
        ip[0] = 0x45;
        ip[1] = 0;
        ip[2] = static_cast<uint8_t>(size >> 8);
        ip[3] = static_cast<uint8_t>(size);
        ip[6] = ip[7] = 0;
        const uint8_t src[4] = {192, 168, 1, 10}, dst[4] = {192, 168, 2, 20};
        memcpy(ip + 12, src, 4);
        memcpy(ip + 16, dst, 4);
        ip[8] = 64;
        ip[9] = 17;
        ip[10] = ip[11] = 0;
        ip[24] = static_cast<uint8_t>((size - 20) >> 8);
        ip[25] = static_cast<uint8_t>(size - 20);
        ip[26] = ip[27] = 0;
        uint32_t sum = 0;
        for (int k = 0; k < 20; k += 2)
            sum += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        p->L2Len = static_cast<uint16_t>(size);
        p->Flags = ORV_TRANSIT_FLAG_W2L;
        p->CtxType = 1;
        p->Tid = kTid;
        ORV_TRANSIT t{};
        t.InIfIndex = kTid;
        t.OutIfIndex = 0xFFFFFFFFu;
        ORV_EngineProcessEvents(g_Engine[0], p, &t);
        for (int k = 0; k < 3; k++) {
            g_Ms++;
            ORV_EngineProcessEvents(g_Engine[0], nullptr, nullptr);
        }
        for (auto &w : g_Wire) {
            const QN_ENV_PACKET &we = w.second->EnvPacket;
            const uint8_t *wip = we.Buf + we.L3Offset;
            const uint32_t off = 20 + (wip[32] >> 4) * 4u;
            const uint32_t tot = static_cast<uint32_t>(wip[2] << 8 | wip[3]);
            if (tot <= off)
                continue;
            char path[512];
            snprintf(path, sizeof(path), "%s/seed%d", Dir, n++);
            if (FILE *f = fopen(path, "wb")) {
                const uint8_t hdr[3] = {0, static_cast<uint8_t>((tot - off) >> 8), static_cast<uint8_t>(tot - off)};
                fwrite(hdr, 1, 3, f);
                fwrite(wip + off, 1, tot - off, f);
                fclose(f);
            }
        }
        Run(2);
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
    if (!Established())
        Establish();
    size_t i = 0;
    for (int n = 0; n < 8 && i + 3 <= Size; n++) {
        const uint8_t flags = Data[i];
        uint32_t skip = 0;
        i++;
        if ((flags & 1) && i < Size)
            skip = Data[i++];
        if (i >= Size)
            break;
        if (i + 2 > Size)
            break;
        uint32_t len = static_cast<uint32_t>(Data[i] << 8 | Data[i + 1]) % 1600;
        i += 2;
        if (len > Size - i)
            len = static_cast<uint32_t>(Size - i);
        if (len == 0)
            continue;
        SendSegment(Data + i, len, skip);
        i += len;
        Run(1);
    }
    Run(3);
    return 0;
}
