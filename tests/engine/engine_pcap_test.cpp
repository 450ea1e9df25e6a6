// The engine's own capture: file pairs under the capture root, record layout, the address,
// sampling, protocol, connection and inner-address filters, markers, rotation, files that are
// private and never reached through a planted link, and files tshark reads back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBaseCfg.h"
#include "engine/platform/quiltnetBaseEngine.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

namespace {

std::string g_Root;

int RootGet(char *Buf, uint32_t Size)
{
    snprintf(Buf, Size, "%s", g_Root.c_str());
    return 0;
}

std::vector<uint8_t> Ipv4(uint32_t Src, uint32_t Dst, uint8_t Proto, uint16_t TotalLen)
{
    std::vector<uint8_t> p(TotalLen, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(TotalLen >> 8);
    p[3] = static_cast<uint8_t>(TotalLen);
    p[8] = 64;
    p[9] = Proto;
    for (int i = 0; i < 4; i++) {
        p[12 + i] = static_cast<uint8_t>(Src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(Dst >> (24 - 8 * i));
    }
    if (Proto == 6 && TotalLen >= 40)
        p[32] = 0x50; // TCP data offset 5
    return p;
}

std::vector<uint8_t> Ipv6(uint16_t PayloadLen)
{
    std::vector<uint8_t> p(40 + PayloadLen, 0);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(PayloadLen >> 8);
    p[5] = static_cast<uint8_t>(PayloadLen);
    p[6] = 17;
    return p;
}

struct Rec {
    uint32_t CapLen, Len;
    std::vector<uint8_t> Data;
};

std::vector<uint8_t> ReadFile(const std::string &Path)
{
    std::ifstream f(Path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The records behind the 64-byte start.
std::vector<Rec> Records(const std::string &Path)
{
    std::vector<uint8_t> b = ReadFile(Path);
    std::vector<Rec> out;
    size_t off = 64;
    while (off + 16 <= b.size()) {
        uint32_t h[4];
        memcpy(h, &b[off], 16);
        off += 16;
        if (off + h[2] > b.size())
            break;
        out.push_back(Rec{h[2], h[3], std::vector<uint8_t>(b.begin() + off, b.begin() + off + h[2])});
        off += h[2];
    }
    return out;
}

class EnginePcap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QN_OpaquePacketCacheInit(); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/qn-engine-pcap-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_Root = std::string(tmpl) + "/capture";
        ops.PcapDirRootGet = RootGet;
        QN_EnginePlatformSetOps(&ops);
        ASSERT_EQ(0, QN_BaseEngineInit());
        ASSERT_NE(nullptr, QN_BaseEngineCreate(0, 0, 64, &oe));
    }
    void TearDown() override
    {
        QN_BaseEngineDestroy(0);
        QN_BaseEngineRelease();
        QN_EnginePlatformSetOps(nullptr);
        std::string cmd = "rm -rf '" + g_Root.substr(0, g_Root.rfind('/')) + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    int Set(uint32_t Type, uint32_t Value)
    {
        QN_CONF_ENGINE_SINGLE c = {};
        c.Type = Type;
        c.Value = Value;
        return QN_DpConfEngineFunc(oe, &c);
    }
    std::string File(const char *Kind, int Num) { return g_Root + "/0/" + Kind + std::to_string(Num) + ".pcap"; }
    void Log(std::vector<uint8_t> &Bytes, bool Lan, uint32_t Tid = 0, bool IsConn = false)
    {
        QN_OPAQUE_PACKET p = {};
        p.Tid = Tid;
        p.EnvPacket.Buf = p.EnvPacket.Data = Bytes.data();
        p.EnvPacket.Tail = Bytes.data() + Bytes.size();
        p.EnvPacket.DataLen = static_cast<uint16_t>(Bytes.size());
        ORV_BaseIoPcapLogPacket(oe, &p, IsConn, Lan, ORV_PCAP_NORMAL);
    }
    QN_ENGINE_PLATFORM_OPS ops = {};
    ORV_OPAQUE_ENGINE *oe = nullptr;
};

TEST_F(EnginePcap, FileStartRecordLayoutAndTsharkReadsThem)
{
    ASSERT_EQ(0, Set(10, 1));
    EXPECT_TRUE(oe->EnablePcap);
    std::vector<uint8_t> big = Ipv4(0x0a010203, 0x0a010204, 17, 1500);
    std::vector<uint8_t> v6 = Ipv6(100);
    Log(big, true);
    Log(v6, false);
    ORV_BasePcapLogMarker(oe, 300, nullptr, 7, 9);
    ORV_BasePcapLogMarker(oe, 700, nullptr, 8, 10);
    QN_BaseIoFlush();

    std::vector<uint8_t> start = ReadFile(File("lan", 0));
    ASSERT_GE(start.size(), 64u);
    uint32_t magic;
    memcpy(&magic, start.data(), 4);
    EXPECT_EQ(0xa1b2c3d4u, magic);
    EXPECT_EQ(0, memcmp(&start[40], "ORVEX-START ", 12));
    const uint8_t build[] = {0xff, 0xff, 3, 12, 8, 0};
    EXPECT_EQ(0, memcmp(&start[52], build, sizeof(build)));

    // 1500 bytes without a layer-2 header at snap length 128: a pseudo header, Len 1514, Caplen 142.
    std::vector<Rec> lan = Records(File("lan", 0));
    ASSERT_EQ(2u, lan.size());
    EXPECT_EQ(142u, lan[0].CapLen);
    EXPECT_EQ(1514u, lan[0].Len);
    EXPECT_EQ(0x08, lan[0].Data[12]);
    EXPECT_EQ(0x00, lan[0].Data[13]);
    EXPECT_EQ(0, memcmp(&lan[1].Data[0], "ORVEX-MARKER", 12)) << "index 300 goes to the LAN file";
    EXPECT_EQ(7, lan[1].Data[19]);
    std::vector<Rec> wan = Records(File("wan", 0));
    ASSERT_EQ(2u, wan.size());
    EXPECT_EQ(0x86, wan[0].Data[12]);
    EXPECT_EQ(154u, wan[0].Len);
    EXPECT_EQ(0, memcmp(&wan[1].Data[0], "ORVEX-MARKER", 12)) << "index 700 (bit 7) goes to the WAN file";

    for (const char *kind : {"lan", "wan"}) {
        struct stat st;
        ASSERT_EQ(0, lstat(File(kind, 0).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << kind;
        std::string cmd = "tshark -r '" + File(kind, 0) + "' -T fields -e frame.len 2>/dev/null";
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, f);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        EXPECT_EQ(0, pclose(f)) << kind;
        EXPECT_EQ(std::string(kind) == "lan" ? "24\n1514\n24\n" : "24\n154\n24\n", out) << kind;
    }

    ASSERT_EQ(0, Set(10, 0));
    EXPECT_FALSE(oe->EnablePcap);
    EXPECT_EQ(-1, oe->PcapLanFd.load());
}

TEST_F(EnginePcap, Filters)
{
    struct Case {
        const char *Name;
        uint32_t FilterIp, Mask, Split, Proto, ConnId, Inner;
        uint32_t Src, Dst, PktProto, Tid;
        bool V6, Lan, IsConn, Logged;
    } cases[] = {
        {"no filter", 0, 0, 0, 0, 0, 0, 0x0a010203, 0x0b000001, 17, 0, false, true, false, true},
        {"10/8 passes 10.1.2.3", 0x0a000000, 8, 0, 0, 0, 0, 0x0a010203, 0x0b000001, 17, 0, false, true, false, true},
        {"10/8 drops 11/8 pair", 0x0a000000, 8, 0, 0, 0, 0, 0x0c010203, 0x0b000001, 17, 0, false, true, false, false},
        {"10/8 drops IPv6", 0x0a000000, 8, 0, 0, 0, 0, 0, 0, 0, 0, true, true, false, false},
        {"prefix 40 compares the whole address", 0x0a010203, 40, 0, 0, 0, 0, 0x0a010203, 0x0b000001, 17, 0, false, true,
         false, true},
        {"prefix 40 refuses a neighbour", 0x0a010203, 40, 0, 0, 0, 0, 0x0a010202, 0x0b000001, 17, 0, false, true, false,
         false},
        {"split 1 drops pair differing in bit 0", 0, 0, 1, 0, 0, 0, 0x0a000001, 0x0a000000, 17, 0, false, true, false,
         false},
        {"split 1 drops the reverse too", 0, 0, 1, 0, 0, 0, 0x0a000000, 0x0a000001, 17, 0, false, true, false, false},
        {"split 1 keeps pair differing in bit 1", 0, 0, 1, 0, 0, 0, 0x0a000002, 0x0a000000, 17, 0, false, true, false,
         true},
        {"split ignores IPv6", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, true, true, false, true},
        {"proto 6 drops UDP", 0, 0, 0, 6, 0, 0, 0x0a010203, 0x0b000001, 17, 0, false, true, false, false},
        {"proto 17 keeps UDP", 0, 0, 0, 17, 0, 0, 0x0a010203, 0x0b000001, 17, 0, false, true, false, true},
        {"conn id other", 0, 0, 0, 0, 5, 0, 0x0a010203, 0x0b000001, 17, 0x600, false, true, false, false},
        {"conn id same", 0, 0, 0, 0, 6, 0, 0x0a010203, 0x0b000001, 17, 0x600, false, true, false, true},
        {"inner match on WAN", 0xc0a80000, 16, 0, 0, 0, 1, 0x01010101, 0x02020202, 6, 0, false, false, true, true},
        {"inner match on LAN refused", 0xc0a80000, 16, 0, 0, 0, 1, 0x01010101, 0x02020202, 6, 0, false, true, true,
         false},
        {"inner filter off", 0xc0a80000, 16, 0, 0, 0, 0, 0x01010101, 0x02020202, 6, 0, false, false, true, false},
    };
    for (const Case &c : cases) {
        QN_CONF_ENGINE_PCAP_IP_FILTER f = {};
        f.Num = c.FilterIp ? 1 : 0;
        f.FilterIp[0] = c.FilterIp;
        f.FilterIpMask[0] = static_cast<uint8_t>(c.Mask);
        ASSERT_EQ(0, QN_DpConfEnginePcapIpFilterFunc(oe, &f));
        ASSERT_EQ(0, Set(37, c.Split));
        ASSERT_EQ(0, Set(36, c.Proto));
        ASSERT_EQ(0, Set(110, c.ConnId));
        ASSERT_EQ(0, Set(107, c.Inner));
        ASSERT_EQ(0, Set(10, 1)) << c.Name;
        std::vector<uint8_t> pkt;
        if (c.V6) {
            pkt = Ipv6(20);
        } else {
            pkt = Ipv4(c.Src, c.Dst, static_cast<uint8_t>(c.PktProto), 120);
            // A tunnelled packet 8 bytes into the TCP payload, from 192.168.1.1.
            std::vector<uint8_t> in = Ipv4(0xc0a80101, 0x0a0a0a0a, 17, 40);
            memcpy(&pkt[48], in.data(), in.size());
        }
        QN_OPAQUE_PACKET p = {};
        p.Tid = c.Tid;
        p.EnvPacket.Buf = pkt.data();
        p.EnvPacket.Tail = pkt.data() + pkt.size();
        ORV_BaseIoPcapLogPacket(oe, &p, c.IsConn, c.Lan, ORV_PCAP_NORMAL);
        QN_BaseIoFlush();
        const size_t n = Records(File(c.Lan ? "lan" : "wan", oe->PcapFileNum == 0 ? 1 : 0)).size();
        EXPECT_EQ(c.Logged ? 1u : 0u, n) << c.Name;
        ASSERT_EQ(0, Set(10, 0));
    }
}

TEST_F(EnginePcap, RotationReusesPairsAndNeverFollowsAPlantedLink)
{
    ASSERT_EQ(0, Set(38, 1000)); // taken as 65535
    EXPECT_EQ(65535u, oe->PcapFileSize);
    ASSERT_EQ(0, Set(39, 0)); // whole packets

    // A link planted where the first LAN file goes must be replaced, its target left alone.
    std::string dir = g_Root + "/0";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    std::string victim = g_Root + "/victim";
    {
        std::ofstream(victim) << "keep";
    }
    ASSERT_EQ(0, symlink(victim.c_str(), File("lan", 0).c_str()));

    ASSERT_EQ(0, Set(10, 1));
    std::vector<uint8_t> pkt = Ipv4(0x0a000001, 0x0a000002, 17, 1400);
    struct stat st;
    ASSERT_EQ(0, lstat(File("lan", 0).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'e', 'p'}), ReadFile(victim));

    // About 47 records fill a 65535-byte file: 0, then 1, then 0 again.
    for (int i = 0; i < 47 * 2 + 10; i++) {
        Log(pkt, true);
        QN_BaseIoFlush();
    }
    EXPECT_EQ(0, access(File("lan", 1).c_str(), F_OK));
    EXPECT_EQ(0, access(File("wan", 1).c_str(), F_OK));
    EXPECT_NE(0, access(File("lan", 2).c_str(), F_OK)) << "only two pairs are kept";
    size_t now0 = Records(File("lan", 0)).size();
    EXPECT_GT(now0, 0u);
    EXPECT_LT(now0, 47u) << "lan0 was emptied and rewritten";
}

// The capture root's parent belongs to the desktop owner, who swaps it for a link to a folder
// only root may write before the capture starts: the engine's capture does not start and makes
// nothing there.
TEST_F(EnginePcap, ParentSwappedForALinkMakesNothingInItsTarget)
{
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    const std::string top = g_Root.substr(0, g_Root.rfind('/')), saved = g_Root;
    const std::string parent = top + "/owner", target = top + "/rootonly";
    ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
    ASSERT_EQ(0, chown(parent.c_str(), owner, owner));
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    g_Root = parent + "/sub/capture";
    ASSERT_EQ(0, symlink(target.c_str(), (parent + "/sub").c_str()));
    ASSERT_EQ(0, lchown((parent + "/sub").c_str(), owner, owner));
    Set(10, 1);
    EXPECT_EQ(0, oe->EnablePcap);
    struct stat st;
    EXPECT_NE(0, lstat((target + "/capture").c_str(), &st)) << "made in root's folder";
    g_Root = saved;
}

// An outbound UDP datagram of 1454 bytes as the engine's queues hand it over.
QN_OPAQUE_PACKET *EngineUdp(uint32_t Src, uint32_t Dst, uint16_t IpId)
{
    std::vector<uint8_t> ip = Ipv4(Src, Dst, 17, 1454);
    ip[4] = static_cast<uint8_t>(IpId >> 8);
    ip[5] = static_cast<uint8_t>(IpId);
    ip[20] = 0x9c; // ports 40000 -> 53
    ip[21] = 0x40;
    ip[23] = 53;
    ip[24] = static_cast<uint8_t>((1454 - 20) >> 8);
    ip[25] = static_cast<uint8_t>(1454 - 20);
    QN_OPAQUE_PACKET *p =
        QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(ip.size()) + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
    QN_ENV_PACKET &e = p->EnvPacket;
    e.L2Offset = 50;
    e.L3Offset = 64;
    e.Data = e.Buf + 64;
    memcpy(e.Data, ip.data(), ip.size());
    e.Tail = e.Data + ip.size();
    e.DataLen = static_cast<uint16_t>(ip.size());
    p->L2Len = static_cast<uint16_t>(ip.size() + 14);
    p->Flags = ORV_TRANSIT_FLAG_L2W;
    p->CtxType = 130;
    return p;
}

// The engine core marks its drops in the capture: a flow-layer drop with the reason and the IPv4
// identification, in the file of the side the packet came from; a full transmit queue with the
// priority, protocol and queue counts, in the WAN file.
TEST_F(EnginePcap, EngineCoreMarksItsDrops)
{
    ASSERT_EQ(ORV_STATUS_OK, ORV_ShaperCreate(oe->Engine, 0, nullptr, nullptr, nullptr));
    ORV_ESchdSetBandwidth(ORV_ESchdGetScheduler(oe->Engine, 0), ORV_INBOUND | ORV_OUTBOUND, 100);
    ASSERT_EQ(0, Set(10, 1));
    const uint32_t lanHost = 0x0a000002, wanHost = 0x0a010002;
    ORV_TRANSIT t = {};
    t.InIfIndex = 257;
    t.OutIfIndex = 1;

    // No layer-2 length: malformed (15), marked in the LAN file by its input interface.
    QN_OPAQUE_PACKET *bad = EngineUdp(lanHost, wanHost, 0x1234);
    bad->L2Len = 0;
    EXPECT_EQ(ORV_STATUS_MALFORMED, ORV_EFlowProcessOpaquePacket(oe->Engine, bad, &t));
    // Until the first refusal the scheduler takes the datagrams; nothing sends them meanwhile.
    ORV_STATUS st = ORV_STATUS_OK;
    int queued = 0;
    while (queued < 1000 &&
           (st = ORV_EFlowProcessOpaquePacket(oe->Engine, EngineUdp(lanHost, wanHost, 1), &t)) == ORV_STATUS_OK)
        queued++;
    EXPECT_EQ(ORV_STATUS_QUEUEFULL, st);
    QN_BaseIoFlush();

    // The LAN file holds only markers here (packets are captured by the integration around the
    // engine): the malformed drop, then the refused datagram's drop with the queue's reason 7.
    std::vector<Rec> lan = Records(File("lan", 0));
    ASSERT_EQ(2u, lan.size());
    const uint8_t dropWant[2][8] = {{0xf0, 15, 0x12, 0x34, 0x0a, 0x01, 0x00, 0x02}, // code, WAN-side address
                                    {0xf0, 7, 0x00, 0x01, 0x0a, 0x01, 0x00, 0x02}};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(24u, lan[i].CapLen);
        EXPECT_EQ(0, memcmp(lan[i].Data.data(), "ORVEX-MARKER", 12));
        EXPECT_EQ(0, memcmp(&lan[i].Data[16], dropWant[i], 8)) << i;
    }

    std::vector<Rec> wan = Records(File("wan", 0));
    ASSERT_EQ(1u, wan.size());
    const Rec &full = wan[0];
    ASSERT_EQ(24u, full.CapLen);
    EXPECT_EQ(0, memcmp(full.Data.data(), "ORVEX-MARKER", 12));
    // 0xe0000000 | priority 0 x 256 | UDP; one aggregate with queued packets, all of them of this flow.
    const uint8_t fullWant[8] = {
        0xe0, 0x00, 0x00, 17, 0x00, 0x01, static_cast<uint8_t>(queued >> 8), static_cast<uint8_t>(queued)};
    EXPECT_EQ(0, memcmp(&full.Data[16], fullWant, 8));
    EXPECT_EQ(0, Set(10, 0));
}

// Each tunnel creation the platform asks for leaves a marker with its result and port pair in the
// WAN file, a refused one too; ending a tunnel the engine does not have leaves none.
TEST_F(EnginePcap, TunnelCreationsAreMarkedWithTheirResult)
{
    ASSERT_EQ(0, Set(10, 1));
    const uint32_t savedFlags = ORV_ECfg.TcpFlags;
    const uint32_t savedEngine = oe->Engine->Flags;
    struct Row {
        const char *Name;
        ORV_LTT_TYPE Type;
        uint32_t TcpFlags; // the versions the configuration enables
        bool FlowCtrl;
        uint16_t Port;
    } rows[] = {
        {"version 1 not enabled", ORV_LTT_TYPE_V1, ORV_ETCP_FLAG_LTT_V2, true, 18000},
        {"version 2 not enabled", ORV_LTT_TYPE_V2, ORV_ETCP_FLAG_LTT_V1, true, 0x4500},
        {"no flow control", ORV_LTT_TYPE_V1, ORV_ETCP_FLAG_LTT_V1 | ORV_ETCP_FLAG_LTT_V2, false, 0x4541},
    };
    for (const Row &r : rows) {
        ORV_ECfg.TcpFlags = (savedFlags & ~(ORV_ETCP_FLAG_LTT_V1 | ORV_ETCP_FLAG_LTT_V2)) | r.TcpFlags;
        oe->Engine->Flags =
            r.FlowCtrl ? (savedEngine | ORV_ENGINE_FLAG_FLOW_CTRL) : (savedEngine & ~ORV_ENGINE_FLAG_FLOW_CTRL);
        ORV_FLOW_KEY k = {};
        k.SrcIp.V4 = 0x0a000002;
        k.DstIp.V4 = 0x0a010002;
        k.SrcPort = r.Port;
        k.DstPort = static_cast<uint16_t>(r.Port + 1);
        k.Protocol = 6;
        EXPECT_EQ(ORV_STATUS_CANNOTAGREE, ORV_EngineLttCreate(oe->Engine, &k, 0, r.Type)) << r.Name;
    }
    ORV_EngineLttDestroy(oe->Engine, 0x05A00123, ORV_LTT_EOP_FORCE);
    ORV_ECfg.TcpFlags = savedFlags;
    oe->Engine->Flags = savedEngine;
    QN_BaseIoFlush();

    std::vector<Rec> wan = Records(File("wan", 0));
    ASSERT_EQ(3u, wan.size()) << "one marker per creation, none for the unknown tunnel";
    for (size_t i = 0; i < wan.size(); i++) {
        SCOPED_TRACE(rows[i].Name);
        ASSERT_EQ(24u, wan[i].CapLen);
        EXPECT_EQ(0, memcmp(wan[i].Data.data(), "ORVEX-MARKER", 12));
        const uint32_t marker = 0xbb000000u | (ORV_STATUS_CANNOTAGREE & 0xffffffu);
        const uint16_t sport = rows[i].Port, dport = static_cast<uint16_t>(rows[i].Port + 1);
        const uint8_t want[8] = {static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
                                 static_cast<uint8_t>(marker >> 8),  static_cast<uint8_t>(marker),
                                 static_cast<uint8_t>(sport >> 8),   static_cast<uint8_t>(sport),
                                 static_cast<uint8_t>(dport >> 8),   static_cast<uint8_t>(dport)};
        EXPECT_EQ(0, memcmp(&wan[i].Data[16], want, 8));
    }
    EXPECT_EQ(0, Set(10, 0));
}

TEST_F(EnginePcap, SettingsRows)
{
    struct Case {
        uint32_t Code, Value;
        int Ret;
        uint32_t Want;
        uint32_t ORV_OPAQUE_ENGINE::*Field;
    } cases[] = {
        {37, 20, 0, 16, &ORV_OPAQUE_ENGINE::PcapFilterSplit},
        {37, 3, 0, 3, &ORV_OPAQUE_ENGINE::PcapFilterSplit},
        {110, 77, 0, 77, &ORV_OPAQUE_ENGINE::PcapFilterConnId},
        {40, 0, -EINVAL, 2, &ORV_OPAQUE_ENGINE::PcapFileTotalNum},
        {40, 256, -EINVAL, 2, &ORV_OPAQUE_ENGINE::PcapFileTotalNum},
        {40, 255, 0, 255, &ORV_OPAQUE_ENGINE::PcapFileTotalNum},
        {39, 70000, 0, 65535, &ORV_OPAQUE_ENGINE::PcapPacketSize},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Ret, Set(c.Code, c.Value)) << c.Code << " " << c.Value;
        EXPECT_EQ(c.Want, oe->*c.Field) << c.Code << " " << c.Value;
    }
    EXPECT_EQ(0, Set(36, 0x106));
    EXPECT_EQ(6, oe->PcapFilterProto);
    EXPECT_EQ(0, Set(107, 5));
    EXPECT_EQ(1, oe->IsPcapFilterInnerIp);

    // The capture root cannot be made: the start fails, capture stays off.
    const std::string root = g_Root;
    g_Root = "/proc/qn-no-such/capture";
    EXPECT_EQ(-ENOENT, Set(10, 1));
    EXPECT_FALSE(oe->EnablePcap);
    g_Root = root;
}

// Write command 10 switches capture: a number, or text without digits read as 0; the settings
// text names the engine's capture folder.
// An agent's record with a prefix past 32 is stored as 32, as the text command stores it, and
// the settings text shows what is stored.
TEST_F(EnginePcap, RecordPrefixPast32IsStoredAs32)
{
    struct Case {
        uint8_t Given, Stored;
    } cases[] = {{0, 0}, {8, 8}, {32, 32}, {33, 32}, {200, 32}, {255, 32}};
    for (const Case &c : cases) {
        QN_CONF_ENGINE_PCAP_IP_FILTER f = {};
        f.Num = 1;
        f.FilterIp[0] = 0x0a010203;
        f.FilterIpMask[0] = c.Given;
        ASSERT_EQ(0, QN_DpConfEnginePcapIpFilterFunc(oe, &f));
        EXPECT_EQ(c.Stored, oe->PcapFilterIPMask[0]) << int(c.Given);
        EXPECT_TRUE(orvexFilterLogPacket(oe, 0x0a010203, 0x0b000001, 17)) << int(c.Given);
        EXPECT_EQ(c.Stored != 0 && c.Stored < 32, bool(orvexFilterLogPacket(oe, 0x0a010202, 0x0b000001, 17)))
            << int(c.Given);
    }
    char page[4096];
    ASSERT_GT(ORV_BaseCfgRead(oe, 15, 0, page, sizeof(page)), 0);
    EXPECT_NE(nullptr, strstr(page, "\npcapFilterIp: 0a010203/32\n")) << page;
}

TEST_F(EnginePcap, TextSwitchesCaptureAndNamesItsFolder)
{
    char page[4096];
    EXPECT_EQ(1, ORV_BaseCfgWrite(oe, 10, "1", 1));
    EXPECT_TRUE(oe->EnablePcap);
    EXPECT_EQ(2, ORV_BaseCfgRead(oe, 10, 0, page, sizeof(page)));
    EXPECT_STREQ("1\n", page);
    EXPECT_EQ(0, access(File("lan", 0).c_str(), F_OK));
    EXPECT_EQ(3, ORV_BaseCfgWrite(oe, 10, "off", 3));
    EXPECT_FALSE(oe->EnablePcap);
    ASSERT_GT(ORV_BaseCfgRead(oe, 15, 0, page, sizeof(page)), 0);
    EXPECT_NE(nullptr, strstr(page, ("\npcapDir(RO): " + g_Root + "/0\n").c_str())) << page;
}

TEST_F(EnginePcap, AddressFilterText)
{
    struct Case {
        const char *Text;
        std::vector<uint32_t> Ip;
        std::vector<uint8_t> Mask;
    } cases[] = {
        {"pcapFilterIp c0a80101 0a000000/8", {0xc0a80101, 0x0a000000}, {0, 8}},
        {"pcapFilterIp 0a010203/40", {0x0a010203}, {32}},
        {"pcapFilterIp 0a000000/8x c0a80101", {}, {}},
        {"pcapFilterIp zz 0a000000/8", {}, {}},
        {"pcapFilterIp 1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"pcapFilterIp", {}, {}},
    };
    for (const Case &c : cases) {
        oe->PcapFilterIP[0] = 0xdeadbeef; // replaced whatever was read
        const uint32_t len = static_cast<uint32_t>(strlen(c.Text));
        EXPECT_EQ(static_cast<int>(len), ORV_BaseCfgWrite(oe, 15, c.Text, len)) << c.Text;
        std::vector<uint32_t> ip;
        std::vector<uint8_t> mask;
        for (int i = 0; i < 8 && oe->PcapFilterIP[i] != 0; i++) {
            ip.push_back(oe->PcapFilterIP[i]);
            mask.push_back(oe->PcapFilterIPMask[i]);
        }
        EXPECT_EQ(c.Ip, ip) << c.Text;
        EXPECT_EQ(c.Mask, mask) << c.Text;
    }
}

} // namespace
