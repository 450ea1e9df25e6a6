// The engine's capture on arbitrary packets: the filters (address, sampling, protocol, connection
// and the inner address of a tunnelled packet) and the record built from the packet never read
// outside the packet's bytes, every record lands whole in a file, and markers with any key and
// interface index are taken.
// Input: [0] bits: 0 LAN side, 1 tunnel connection, 2 inner filter, 3 address filter, 4 pseudo
// header (no layer-2 bytes), 5-6 record kind; [1] filter prefix length; [2] protocol filter;
// [3] sampling bits; [4] snap length / 8; [5] layer-2 bytes; [6..9] connection id filter and
// packet Tid; then the packet.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stop.h"
#include "tessel/common/opaque_packet.h"

namespace {

std::string g_Root;

int RootGet(char *Buf, uint32_t Size)
{
    snprintf(Buf, Size, "%s", g_Root.c_str());
    return 0;
}

void RemoveRoot()
{
    const std::string cmd = "rm -rf '" + g_Root + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_Root.c_str());
}

const QN_ENGINE_PLATFORM_OPS kOps = {
    [](uint8_t, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *) {
        QN_OpaquePacketDestory(P);
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [] { return uint64_t(1000); },
    [] { return uint64_t(1000000); },
    nullptr,
    nullptr,
    RootGet,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int Set(ORV_OPAQUE_ENGINE *Oe, uint8_t Type, uint32_t Value)
{
    QN_CONF_ENGINE_SINGLE c = {};
    c.Type = Type;
    c.Value = Value;
    return QN_DpConfEngineFunc(Oe, &c);
}

ORV_OPAQUE_ENGINE *Engine()
{
    static ORV_OPAQUE_ENGINE *oe = [] {
        char tmpl[] = "/tmp/qn-fuzz-pcap-XXXXXX";
        qnfuzz::Check(mkdtemp(tmpl) != nullptr);
        g_Root = tmpl;
        atexit(RemoveRoot);
        QN_OpaquePacketCacheInit();
        QN_EnginePlatformSetOps(&kOps);
        QN_BaseEngineInit();
        // Stopped before RemoveRoot runs: the capture writer writes below the root.
        qnfuzz::StopAtExit(QN_BaseEngineRelease);
        ORV_OPAQUE_ENGINE *o = nullptr;
        qnfuzz::Check(QN_BaseEngineCreate(0, 0, 64, &o) != nullptr && o != nullptr);
        qnfuzz::Check(Set(o, 38, 65535) == 0); // rotate often
        qnfuzz::Check(Set(o, 10, 1) == 0);
        return o;
    }();
    return oe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_OPAQUE_ENGINE *oe = Engine();
    if (Size < 10 || Size > 10 + 4096)
        return 0;
    const uint8_t bits = Data[0];
    QN_CONF_ENGINE_PCAP_IP_FILTER f = {};
    if (bits & 0x08) {
        f.Num = 2;
        f.FilterIp[0] = 0x0a000000;
        f.FilterIpMask[0] = Data[1]; // any length, also past 32
        f.FilterIp[1] = 0xc0a80101;
        f.FilterIpMask[1] = static_cast<uint8_t>(Data[1] >> 2);
    }
    QN_DpConfEnginePcapIpFilterFunc(oe, &f);
    Set(oe, 36, Data[2] & 0x80 ? Data[2] & 0x7f : 0);
    Set(oe, 37, Data[3] & 0x1f);
    Set(oe, 39, uint32_t(Data[4]) * 8);
    Set(oe, 107, (bits >> 2) & 1);
    uint32_t conn;
    memcpy(&conn, Data + 6, 4);
    Set(oe, 110, conn & 0x100 ? conn >> 8 : 0);

    const size_t len = Size - 10;
    const uint32_t l2 = (bits & 0x10) ? 0 : (Data[5] % 32u < len ? Data[5] % 32u : 0);
    // Exactly the packet's bytes: a read past them is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
    qnfuzz::Check(buf != nullptr);
    memcpy(buf, Data + 10, len);
    QN_OPAQUE_PACKET p = {};
    p.Tid = conn;
    p.Flags = static_cast<uint16_t>(conn);
    p.PolicyId = conn ^ 0x5a5a5a5a;
    p.Priority = static_cast<uint8_t>(bits & 7);
    p.Actions = static_cast<uint16_t>(conn >> 16);
    p.EnvPacket.Buf = p.EnvPacket.Data = buf;
    p.EnvPacket.Tail = buf + len;
    p.EnvPacket.BufSize = static_cast<uint16_t>(len);
    p.EnvPacket.DataLen = static_cast<uint16_t>(len);
    p.EnvPacket.L2Offset = 0;
    p.EnvPacket.L3Offset = static_cast<uint16_t>(l2);
    const uint64_t dropped = oe->Counter[ORV_BASE_CNT_PCAP_DISC];
    ORV_BaseIoPcapLogPacket(oe, &p, (bits >> 1) & 1, bits & 1, static_cast<ORV_PCAP_TYPE>((bits >> 5) & 3));

    ORV_FLOW_KEY key = {};
    if (len >= 8) {
        memcpy(&key.SrcIp.V4, buf, 4);
        memcpy(&key.DstIp.V4, buf + 4, 4);
        key.Protocol = buf[len - 1];
        key.IsV6 = buf[0] & 1;
    }
    ORV_BasePcapLogMarker(oe, conn & 0xfff, len >= 8 && (bits & 0x80) ? &key : nullptr, conn, ~conn);
    free(buf);
    QN_BaseIoFlush();
    // Nothing here comes near the queue ceiling: no record is dropped, capture stays on.
    qnfuzz::Check(oe->Counter[ORV_BASE_CNT_PCAP_DISC] == dropped);
    qnfuzz::Check(oe->EnablePcap && oe->PcapLanFd.load() >= 0 && oe->PcapWanFd.load() >= 0);
    return 0;
}
