// Records as the controller finally reads them: each test fills every field of a datapath record
// with a value of its own, lets the agent's real code carry it into the controller's message, and
// looks for each value at the field of its name in the frame taken off the send queue and
// decoded. A field read a few bytes off, or put into a neighbour, shows by its name.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpe-agent/src/base/device_info.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "cpe-agent/src/modules/stats/stat_vpn_list.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_query.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/pb_field_path.h"
#include "tests/cpe-agent/sent_msg.h"

namespace {

using qnagenttest::ImcRecorder;
using qnagenttest::PbFieldAt;
using qnagenttest::PbPresentPaths;
using qnagenttest::SentMsg;

// One field of a record: where it lies, its width, and the message field that must carry it.
struct RecordField {
    // Off and Width are taken from the record's declaration by the table macro and follow it when
    // it changes. Path is typed by hand and is the one link between a member and its message
    // field.
    size_t Off;
    size_t Width;
    const char *Path;
};

// A value of its own for field i of a record: both halves of a 64-bit field differ from each
// other and from every other field's, so a read that starts a few bytes early or late, or takes
// a neighbour, finds another value.
uint64_t DistinctValue(size_t Index, size_t Width)
{
    // Index 0 gives 0x01010101 and index 1 gives 0x02020202. The remainder by 200 limits the
    // factor of the top byte to 200, which keeps that product within 32 bits.
    const uint64_t low = 0x01000000u * (Index % 200 + 1) + 0x010101u * (Index + 1);
    // The upper half starts at 0x40, so index 0 becomes 0x40 above 0x01010101. A reader that takes
    // just 32 bits of the field, or swaps its halves, gets a different number.
    if (Width == 8)
        return (static_cast<uint64_t>(0x40u + Index) << 32) | low;
    if (Width == 2)
        return 0x100u + Index;
    // Distinct up to index 254. At 255 the value would be 256, which PutValue would store as a
    // zero byte.
    if (Width == 1)
        return 1 + Index;
    return low;
}

// F.Width must not exceed 8, the size of V. Bytes of V above the width are dropped, so the value
// has to fit the field if a test is to find it again; DistinctValue picks its result by width for
// that reason.
void PutValue(uint8_t *Rec, const RecordField &F, uint64_t V)
{
    memcpy(Rec + F.Off, &V, F.Width); // little-endian host: the low bytes
}

// The fields of a table lie apart inside a record of Size bytes.
void ExpectFieldsApart(const std::vector<RecordField> &Fields, size_t Size)
{
    // One slot for each byte of the record, holding the index of the field that claimed it, or -1
    // while it is free. Bytes still free at the end are accepted, so padding or an unlisted member
    // doesn't fail the check.
    std::vector<int> owner(Size, -1);
    for (size_t i = 0; i < Fields.size(); i++) {
        // Must come before the inner loop, which indexes owner up to the field's end. A fatal
        // assertion leaves just this helper; the calling test goes on.
        ASSERT_LE(Fields[i].Off + Fields[i].Width, Size) << Fields[i].Path;
        for (size_t b = Fields[i].Off; b < Fields[i].Off + Fields[i].Width; b++) {
            // The message is built on failure only, when owner[b] is a valid index. While the byte
            // is free, Fields[-1] is therefore not touched.
            ASSERT_EQ(owner[b], -1) << Fields[i].Path << " overlaps " << Fields[owner[b]].Path;
            owner[b] = static_cast<int>(i);
        }
    }
}

// ---- the engine counters (IMC 3 op 32) into EngineStat of element 0 ----

#define QN_ENGINE_FIELD(member, path)                                                                                  \
    RecordField                                                                                                        \
    {                                                                                                                  \
        offsetof(QN_ENGINE_STATS, member), sizeof(static_cast<QN_ENGINE_STATS *>(nullptr)->member), path               \
    }

// The position of a row picks its value: the test writes DistinctValue(i) at row i and looks for
// the same number at that row's path. Rows may therefore be reordered freely, but adding or
// removing one also means changing the count of 70 that the test asserts. The table is built on
// the first call and the reference stays valid until the program ends.
const std::vector<RecordField> &EngineCounters()
{
    static const std::vector<RecordField> t = {
        QN_ENGINE_FIELD(IPV.ReasDiscards, "generalStat.reasDiscards"),
        QN_ENGINE_FIELD(IPV.ReasBadFragDiscards, "generalStat.reasBadFragDiscards"),
        QN_ENGINE_FIELD(IPV.ReasBadPacketDiscards, "generalStat.reasBadPacketDiscards"),
        QN_ENGINE_FIELD(IPV.ReasBadChksumDiscards, "generalStat.reasBadChksumDiscards"),
        QN_ENGINE_FIELD(IPV.MalformedDiscards, "generalStat.malformedDiscards"),
        QN_ENGINE_FIELD(L2_UntunneledDiscards, "l2_UntunneledDiscards"),
        QN_ENGINE_FIELD(AcquirePacketFails, "acquirePacketFails"),
        QN_ENGINE_FIELD(AcquireOpaquePacketFails, "acquireOpaquePacketFails"),
        QN_ENGINE_FIELD(CloneOpaquePacketFails, "cloneOpaquePacketFails"),
        QN_ENGINE_FIELD(TcpPacketLimitFails, "tcpPacketLimitFails"),
        QN_ENGINE_FIELD(CreateFlowFails, "createFlowFails"),
        QN_ENGINE_FIELD(CreateTcpFlowFails, "createTcpFlowFails"),
        QN_ENGINE_FIELD(CreateCompLinkFails, "createCompLinkFails"),
        QN_ENGINE_FIELD(BadComps, "badComps"),
        QN_ENGINE_FIELD(ByteCacheEdgeFails, "byteCacheEdgeFails"),
        QN_ENGINE_FIELD(AcquirePacketBaseFails, "acquirePacketBaseFails"),
        QN_ENGINE_FIELD(Tcp.IntfLanOutDiscards, "tcpTraffic.intfLanOutDiscards"),
        QN_ENGINE_FIELD(Tcp.IntfWanOutDiscards, "tcpTraffic.intfWanOutDiscards"),
        QN_ENGINE_FIELD(Tcp.ClsfRecvDiscards, "tcpTraffic.clsfRecvDiscards"),
        QN_ENGINE_FIELD(Tcp.ClsfSendDiscards, "tcpTraffic.clsfSendDiscards"),
        QN_ENGINE_FIELD(Tcp.PacketPoolLowDiscards, "tcpTraffic.packetPoolLowDiscards"),
        QN_ENGINE_FIELD(Tcp.PacketBasePoolLowDiscards, "tcpTraffic.packetBasePoolLowDiscards"),
        QN_ENGINE_FIELD(Tcp.MssDiscards, "tcpTraffic.mssDiscards"),
        QN_ENGINE_FIELD(Tcp.BadAckDiscards, "tcpTraffic.badAckDiscards"),
        QN_ENGINE_FIELD(Tcp.BadPacketDiscards, "tcpTraffic.badPacketDiscards"),
        QN_ENGINE_FIELD(Tcp.FlowNullDiscards, "tcpTraffic.flowNullDiscards"),
        QN_ENGINE_FIELD(Tcp.FlowDropDiscards, "tcpTraffic.flowDropDiscards"),
        QN_ENGINE_FIELD(Tcp.FlowDestroyDiscards, "tcpTraffic.flowDestroyDiscards"),
        QN_ENGINE_FIELD(Tcp.FlowDestroyAckDiscards, "tcpTraffic.flowDestroyAckDiscards"),
        QN_ENGINE_FIELD(Tcp.SchdQueueFullDiscards, "tcpTraffic.schdQueueFullDiscards"),
        QN_ENGINE_FIELD(Tcp.SchdAckQueueFullDiscards, "tcpTraffic.schdAckQueueFullDiscards"),
        QN_ENGINE_FIELD(Tcp.SchdAckMergeDiscards, "tcpTraffic.schdAckMergeDiscards"),
        QN_ENGINE_FIELD(Tcp.AccClsfSendDiscards, "tcpTraffic.accClsfSendDiscards"),
        QN_ENGINE_FIELD(Tcp.AccPacketPoolLowDiscards, "tcpTraffic.accPacketPoolLowDiscards"),
        QN_ENGINE_FIELD(Tcp.AccPacketMemLowDiscards, "tcpTraffic.accPacketMemLowDiscards"),
        QN_ENGINE_FIELD(Udp.IntfLanOutDiscards, "udpTraffic.intfLanOutDiscards"),
        QN_ENGINE_FIELD(Udp.IntfWanOutDiscards, "udpTraffic.intfWanOutDiscards"),
        QN_ENGINE_FIELD(Udp.ClsfRecvDiscards, "udpTraffic.clsfRecvDiscards"),
        QN_ENGINE_FIELD(Udp.ClsfSendDiscards, "udpTraffic.clsfSendDiscards"),
        QN_ENGINE_FIELD(Udp.PacketPoolLowDiscards, "udpTraffic.packetPoolLowDiscards"),
        QN_ENGINE_FIELD(Udp.PacketBasePoolLowDiscards, "udpTraffic.packetBasePoolLowDiscards"),
        QN_ENGINE_FIELD(Udp.FlowNullDiscards, "udpTraffic.flowNullDiscards"),
        QN_ENGINE_FIELD(Udp.FlowDropDiscards, "udpTraffic.flowDropDiscards"),
        QN_ENGINE_FIELD(Udp.FlowDestroyDiscards, "udpTraffic.flowDestroyDiscards"),
        QN_ENGINE_FIELD(Udp.SchdQueueFullDiscards, "udpTraffic.schdQueueFullDiscards"),
        QN_ENGINE_FIELD(Misc.IntfLanOutDiscards, "miscTraffic.intfLanOutDiscards"),
        QN_ENGINE_FIELD(Misc.IntfWanOutDiscards, "miscTraffic.intfWanOutDiscards"),
        QN_ENGINE_FIELD(Misc.ClsfRecvDiscards, "miscTraffic.clsfRecvDiscards"),
        QN_ENGINE_FIELD(Misc.ClsfSendDiscards, "miscTraffic.clsfSendDiscards"),
        QN_ENGINE_FIELD(Misc.PacketPoolLowDiscards, "miscTraffic.packetPoolLowDiscards"),
        QN_ENGINE_FIELD(Misc.PacketBasePoolLowDiscards, "miscTraffic.packetBasePoolLowDiscards"),
        QN_ENGINE_FIELD(Misc.FlowNullDiscards, "miscTraffic.flowNullDiscards"),
        QN_ENGINE_FIELD(Misc.FlowDropDiscards, "miscTraffic.flowDropDiscards"),
        QN_ENGINE_FIELD(Misc.FlowDestroyDiscards, "miscTraffic.flowDestroyDiscards"),
        QN_ENGINE_FIELD(Misc.SchdQueueFullDiscards, "miscTraffic.schdQueueFullDiscards"),
        QN_ENGINE_FIELD(Ltt.TunnelLimitFails, "lttTraffic.tunnelLimitFails"),
        QN_ENGINE_FIELD(Ltt.TunnelNatSipFails, "lttTraffic.tunnelNatSipFails"),
        QN_ENGINE_FIELD(Ltt.TunnelNoRouteDiscards, "lttTraffic.tunnelNoRouteDiscards"),
        QN_ENGINE_FIELD(Ltt.TunnelMtuDiscards, "lttTraffic.tunnelMtuDiscards"),
        QN_ENGINE_FIELD(Ltt.TunnelFullDiscards, "lttTraffic.tunnelFullDiscards"),
        QN_ENGINE_FIELD(Ltt.TunnelResDiscards, "lttTraffic.tunnelResDiscards"),
        QN_ENGINE_FIELD(Ltt.TunnelNatDiscards, "lttTraffic.tunnelNatDiscards"),
        QN_ENGINE_FIELD(Ltt.NoTunnelDiscards, "lttTraffic.noTunnelDiscards"),
        QN_ENGINE_FIELD(Ltt.ConflictFlowDiscards, "lttTraffic.conflictFlowDiscards"),
        QN_ENGINE_FIELD(Ltt.L2HeaderTooBigDiscards, "lttTraffic.l2HeaderTooBigDiscards"),
        QN_ENGINE_FIELD(Ltt.CryptEncapFailDiscards, "lttTraffic.cryptEncapFailDiscards"),
        QN_ENGINE_FIELD(Ltt.CryptEncapMtuDiscards, "lttTraffic.cryptEncapMtuDiscards"),
        QN_ENGINE_FIELD(Ltt.CryptDecapFailDiscards, "lttTraffic.cryptDecapFailDiscards"),
        QN_ENGINE_FIELD(Ltt.CryptNoFlowDiscards, "lttTraffic.cryptNoFlowDiscards"),
        QN_ENGINE_FIELD(NoSchedulerDiscards, "noSchedulerDiscards"),
    };
    return t;
}

#undef QN_ENGINE_FIELD

// The time that the statistics code sees while the fixture has TestClock installed. TwoCycles sets
// it to 1000 and then 1001, so the interval between two samples is exactly one second and doesn't
// depend on how fast the test runs.
uint64_t g_Now = 0;
uint64_t TestClock(void)
{
    return g_Now;
}

// What one decoded message must carry: numbers and texts by path, and nothing else.
struct Want {
    // An entry with the value 0 still demands that the field is present. The alarm flags that are
    // down and the loss figures of TCP tunnels rely on this.
    std::map<std::string, uint64_t> Num;
    // Compared over the full length, zero bytes included, so it also serves for binary fields such
    // as the 16-byte IPv6 addresses.
    std::map<std::string, std::string> Text;
};

// Works by elimination: it collects the paths of the fields present in M, strikes out each one
// that W names after comparing its value, and reports what is left over. A counter that lands in a
// second field as well as its own therefore fails, even though the wanted field is right.
void ExpectCarries(const ProtobufCMessage *M, const Want &W)
{
    std::set<std::string> present;
    PbPresentPaths(M, "", &present);
    for (const auto &kv : W.Num) {
        // Starts with all bits set, so a field that can't be read doesn't look like a genuine 0.
        uint64_t v = ~0ULL;
        EXPECT_TRUE(PbFieldAt(M, kv.first, &v)) << kv.first << " is absent";
        EXPECT_EQ(v, kv.second) << kv.first;
        present.erase(kv.first);
    }
    for (const auto &kv : W.Text) {
        // PbFieldAt takes a place for a number even when the text is wanted.
        uint64_t unused = 0;
        std::string t;
        EXPECT_TRUE(PbFieldAt(M, kv.first, &unused, &t)) << kv.first << " is absent";
        EXPECT_EQ(t, kv.second) << kv.first;
        present.erase(kv.first);
    }
    // What remains was named by neither map. The value is fetched for the message, since it often
    // tells which record member strayed here: 0x144 for example is the growth of counter 4.
    for (const std::string &p : present) {
        uint64_t v = 0;
        PbFieldAt(M, p, &v);
        ADD_FAILURE() << "carries " << p << " = " << v << ", which no field of the record gives";
    }
}

// One object's four traffic counters as reported one second after a sample that was Grew lower:
// each rate, smoothed rate and increment is the growth of its own counter.
struct Traffic {
    // The tests fill this by position, as in {bytes in, bytes out, packets in, packets out}.
    // Changing the order of these members would silently swap their expectations.
    uint64_t RxBytes, TxBytes, RxPkts, TxPkts;
};

// Adds sixteen numbers to W, four for each counter. The rate can equal the growth because the
// samples are one second apart: a counter that grew by 0x122 is expected at 0x122 per second,
// smoothed rate included. P is put straight before the field name, so it must end in a dot unless
// it is empty.
void WantTraffic(Want *W, const std::string &P, const Traffic &Now, const Traffic &Grew)
{
    const struct {
        const char *Counter, *Rate, *Smooth, *Inc;
        uint64_t Value, Growth;
    } rows[] = {
        {"rxBytes", "rxBps", "smoothrxBps", "incRxBytes", Now.RxBytes, Grew.RxBytes},
        {"txBytes", "txBps", "smoothtxBps", "incTxBytes", Now.TxBytes, Grew.TxBytes},
        {"rxPackets", "rxPps", "smoothrxPps", "incRxPkts", Now.RxPkts, Grew.RxPkts},
        {"txPackets", "txPps", "smoothtxPps", "incTxPkts", Now.TxPkts, Grew.TxPkts},
    };
    for (const auto &r : rows) {
        W->Num[P + r.Counter] = r.Value;
        W->Num[P + r.Rate] = r.Growth;
        W->Num[P + r.Smooth] = r.Growth;
        W->Num[P + r.Inc] = r.Growth;
    }
}

// Counter k of a test: its value in the second sample and its growth since the first, both
// different from every other counter's.
uint64_t NowOf(size_t K, size_t Width)
{
    return DistinctValue(K, Width);
}
// Counter 0 grows by 0x100, counter 1 by 0x111, counter 2 by 0x122. With the indices used here, up
// to 71, the growth stays far below the smallest four-byte value, 0x01010101, so the first sample
// can't fall below zero.
uint64_t GrewOf(size_t K)
{
    return 0x100 + 0x11 * K;
}
// Sample 0 is the base and sample 1 the reported state. Counter 2 with eight bytes has the low
// half 0x030301E1 first and 0x03030303 second, 0x122 apart, under the same upper half 0x42.
uint64_t At(size_t K, size_t Width, int Sample)
{
    return Sample == 1 ? NowOf(K, Width) : NowOf(K, Width) - GrewOf(K);
}
// A quality value of the datapath (eighths) whose reported value, an eighth of it, is 0x40 + K.
uint16_t Eighths(size_t K)
{
    // The added K % 8 is a remainder that the division must drop. For K = 10 the stored value is 8
    // * 74 + 2 = 594, and 594 / 8 gives 74, which is 0x4A. Results fit 16 bits up to K = 8127.
    return static_cast<uint16_t>(8 * (0x40 + K) + K % 8);
}

// Takes the object's memory as it stands, padding included, so T must be a plain record and should
// be cleared with memset before its members are set. The string is built with an explicit length
// and keeps zero bytes.
template <typename T>
std::string BytesOf(const T &Rec)
{
    return std::string(reinterpret_cast<const char *>(&Rec), sizeof(Rec));
}

// A page of a multi-record read: its head, then the entries.
std::string Page(uint32_t Count, const std::string &Entries)
{
    // Describes a read that is complete in one page: total, count and next offset are the same,
    // and the last-entry mark is set. DataLen covers the entries without this head. Count is not
    // derived from Entries, so the caller must pass the number that matches them.
    QN_CONF_MULTI_ENTRY_MSG_HEAD h;
    memset(&h, 0, sizeof(h));
    h.TotalCount = Count;
    h.Count = Count;
    h.NextOffset = Count;
    h.IsLastEntry = 1;
    h.DataLen = static_cast<uint32_t>(Entries.size());
    return BytesOf(h) + Entries;
}

// Carries one test from the datapath's answer to the decoded frame. A test sets replies on an
// ImcRecorder, then SendElementZero or TwoCycles runs the agent's functions, sends the message and
// takes it back from the queue. The fixture changes process-wide state, namely the CPU count, the
// clock, the report buffer, the send queue and the agent status, so tests that use it can't run at
// the same time in one process.
class ReportFields : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_LibrtcMemModuleEnsure());
        ASSERT_TRUE(qnagenttest::SendQueueReady());
        // Kept before the overwrite below, because TearDown puts it back for whatever runs later
        // in this process.
        savedCpus_ = g_CpuNum;
        g_CpuNum = 4;
        // Comes after the change of g_CpuNum, and TearDown calls it again after restoring the
        // number, so the calculated size matches the count in force on both occasions.
        _QN_CalculateStatsPbMsgSize();
        // Installed before the buffer is set up, so the statistics code has the test's time from
        // its start.
        _QN_StatsSetClock(TestClock);
        ASSERT_EQ(_QN_StatsReportBufferInit(), 0);
        // OnlyNode and TearDown read the list even if a test is skipped before it fills anything,
        // so it has to be a valid empty list from here on.
        list_.VpnNum = 0;
        QN_InitListHead(&list_.Head);
    }
    void TearDown() override
    {
        _QN_ReleaseMultiVpnStatsList(&list_);
        _QN_StatsReportBufferRelease();
        // Takes TestClock out again, so that later code in the process doesn't see a time that
        // stands still at the last g_Now.
        _QN_StatsSetClock(nullptr);
        g_CpuNum = savedCpus_;
        _QN_CalculateStatsPbMsgSize();
        // A test that stopped early may have left a frame in the queue, and the next TakeSent
        // would pick it up as its own.
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    }
    // Element 0 of a one-fragment report, filled by Fill, sent as the report thread sends it,
    // and taken back decoded from the send queue (the last fragment when Fill sent some).
    static SentMsg SendElementZero(const std::function<void(QN_MSG **, StatsReportV2C2O *)> &Fill)
    {
        QN_MSG *m = _QN_CreateStatsMsg(0);
        if (m == nullptr)
            return nullptr;
        // Allocated from the message, which is why no path below frees it separately.
        StatsReportV2C2O *e = QnArenaNew(m, stats_report_v2__c2_o__init);
        e->timestamp = 1;
        // The element is attached and counted before Fill runs, so a Fill that works on the
        // message rather than on E finds it in its place.
        m->Payload->msgbase->statsreportv2[0] = e;
        m->Payload->msgbase->n_statsreportv2 = 1;
        // Passes the address of m because Fill may send the message as a fragment and carry on
        // with another. The lines below must go through m again for that reason, and e should not
        // be used after this call.
        Fill(&m, e);
        // Set after Fill, so that it marks the message that is really the last one.
        m->Payload->fraginfo->endflag = TRUE;
        // A failed send leaves the message with the caller, who frees it. After a successful send
        // it must not be touched here.
        if (QN_SendMsg(m, m->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr) != 0) {
            QN_FreeMsg(m);
            return nullptr;
        }
        std::vector<SentMsg> sent = qnagenttest::TakeSent();
        if (sent.empty())
            return nullptr;
        // Moved out because the vector is local; fragments before the last are discarded with it.
        return std::move(sent.back());
    }
    // The one VPN node the last read sorted its records into.
    QN_AGENT_MULTI_VPN_LIST_NODE *OnlyNode()
    {
        // Returns null both for an empty list and for records spread over several VPNs. The tests
        // give their records one VPN id, so either case means that the sorting went wrong.
        if (list_.VpnNum != 1)
            return nullptr;
        return QN_ListFirstEntry(&list_.Head, QN_AGENT_MULTI_VPN_LIST_NODE, List);
    }
    // Two report cycles one second apart, each after Prepare(sample) set the datapath's answers;
    // the second cycle's element, decoded.
    SentMsg TwoCycles(const std::function<void(int)> &Prepare,
                      const std::function<void(QN_MSG **, StatsReportV2C2O *)> &Fill)
    {
        // Stays null if no cycle delivers a message, which Element then turns into a null result
        // for the test to assert on. The first cycle's report is overwritten unread: it serves to
        // give the second one a base.
        SentMsg last;
        for (int sample = 0; sample < 2; sample++) {
            // The clock moves before Prepare and the read, so that both belong to the same second.
            g_Now = 1000 + sample;
            Prepare(sample);
            last = SendElementZero(Fill);
            // The second cycle must sort its records into an empty list, or the nodes of the first
            // would still be there for OnlyNode to find. Only the list is reset: growth can be
            // reported only if the sample of the first cycle is still remembered.
            _QN_ReleaseMultiVpnStatsList(&list_);
            list_.VpnNum = 0;
            QN_InitListHead(&list_.Head);
        }
        return last;
    }
    // Gives the generic base that the path helpers walk, or null when there is no message or not
    // exactly one element. The pointer lies inside the decoded message, so the SentMsg has to
    // outlive it.
    static const ProtobufCMessage *Element(const SentMsg &M)
    {
        if (M == nullptr || M->msgbase->n_statsreportv2 != 1)
            return nullptr;
        return &M->msgbase->statsreportv2[0]->base;
    }
    // Filled by the _QN_Insert... functions inside a Fill callback and emptied by TwoCycles after
    // each cycle.
    QN_AGENT_MULTI_VPN_LIST_HEAD list_;
    uint32_t savedCpus_ = 0;
};

// Every counter of the engine record, each with its own growth, arrives in the EngineStat field
// of its name, and the report carries no counter the record does not.
TEST_F(ReportFields, EngineCountersReachTheirFieldsOfTheReport)
{
    // Leaves the test as skipped, not passed, so a run without root says nothing about the path
    // through IMC. SetUp and TearDown still run.
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    const std::vector<RecordField> &fields = EngineCounters();
    // Guards against a row lost from or added to the table without a matching change here.
    ASSERT_EQ(fields.size(), 70u);
    // Overlapping rows would overwrite each other's values in the record, and the failures further
    // down would then blame the agent.
    ExpectFieldsApart(fields, sizeof(QN_ENGINE_STATS));
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));

    // A sample of zeros as the base, whether or not this is the process's first one.
    _QN_EngineStatReset();
    std::string zero(sizeof(QN_ENGINE_STATS), '\0');
    ImcRecorder::ReplyPayload(QN_IMC_MOD_QNCONN, zero);
    // A message used just to give the zero sample somewhere to be built. It is freed unsent.
    QN_MSG *base = QN_AllocMsg();
    ASSERT_NE(base, nullptr);
    size_t n = 0;
    EXPECT_NE(_QN_CreateEngineStat(base, &n), nullptr);
    QN_FreeMsg(base);

    // With a base of zeros the growth of a counter equals its value, so the report must show
    // DistinctValue(i) itself.
    std::string cur(sizeof(QN_ENGINE_STATS), '\0');
    for (size_t i = 0; i < fields.size(); i++)
        PutValue(reinterpret_cast<uint8_t *>(&cur[0]), fields[i], DistinctValue(i, fields[i].Width));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_QNCONN, cur);
    SentMsg sent = SendElementZero(
        [](QN_MSG **M, StatsReportV2C2O *E) { E->enginestat = _QN_CreateEngineStat(*M, &E->n_enginestat); });
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->msgbase->n_statsreportv2, 1u);
    const StatsReportV2C2O *e0 = sent->msgbase->statsreportv2[0];
    ASSERT_EQ(e0->n_enginestat, 1u);
    const ProtobufCMessage *es = &e0->enginestat[0]->base;
    EXPECT_EQ(e0->enginestat[0]->engineid, 65535u);
    std::set<std::string> carried;
    PbPresentPaths(es, "", &carried);
    // The engine id is checked above by itself, as it has no row in the table.
    carried.erase("engineId");
    for (size_t i = 0; i < fields.size(); i++) {
        uint64_t got = 0;
        EXPECT_TRUE(PbFieldAt(es, fields[i].Path, &got)) << fields[i].Path;
        EXPECT_EQ(got, DistinctValue(i, fields[i].Width)) << fields[i].Path;
        carried.erase(fields[i].Path);
    }
    // The dereference is part of the failure message, so it is evaluated only when the set has at
    // least one element.
    EXPECT_TRUE(carried.empty()) << *carried.begin();
    imc.Stop();
}

// ---- WANs, their priorities and LANs (IMC module 5: the lists, then each WAN by id) ----

// Every counter of the WAN record (the WAN's own, the leased line's, eight priorities') has its own
// value and growth: the WAN's and each priority's land in the fields of their names, the leased
// line's in none.
TEST_F(ReportFields, WanAndPriorityCountersReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    // The number of 64-bit counters in the record. They are filled by index without naming them,
    // so the leased line's block gets real values too.
    constexpr size_t kCounters = QN_CONF_WAN_STATS_LEN / 8;
    auto prepare = [](int Sample) {
        QN_CONF_WAN wan;
        memset(&wan, 0, sizeof(wan));
        // These two ids must come back as wanID 7 and vpnId 3. The second also decides which VPN
        // node the WAN is sorted into.
        wan.CommConf.WanId = 7;
        wan.CommConf.VpnId = 3;
        snprintf(wan.PhyIfName, sizeof(wan.PhyIfName), "wan-seven");
        // Each block of four: packets in, packets out, bytes in, bytes out.
        for (size_t k = 0; k < kCounters; k++)
            wan.Stats[k] = At(k, 8, Sample);
        // The same record answers both the list and the read of one WAN by id. If they differed,
        // the growth would depend on which of the two the agent took its counters from.
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL, BytesOf(wan));
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_WANIF, BytesOf(wan));
    };
    SentMsg sent = TwoCycles(prepare, [this](QN_MSG **M, StatsReportV2C2O *E) {
        // The order matters: the read sorts the WANs into VPN nodes, and _QN_CreateWanStat then
        // builds its part from one node. An assertion that fails here leaves the callback alone,
        // and the element is still sent, so the checks below fail as well.
        ASSERT_EQ(_QN_InsertWanMultiVpnStatsNode(&list_), 0);
        QN_AGENT_MULTI_VPN_LIST_NODE *node = OnlyNode();
        ASSERT_NE(node, nullptr);
        E->has_vpnid = TRUE;
        // The callback copies the id from the node, so the expected vpnId of 3 tests the sorting
        // and not _QN_CreateWanStat.
        E->vpnid = node->VpnId;
        ASSERT_EQ(_QN_CreateWanStat(*M, E, node), 0);
    });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    // A block of four as the report's traffic: bytes in are rx, out are tx.
    auto block = [](size_t First, Traffic *Now, Traffic *Grew) {
        *Now = {NowOf(First + 2, 8), NowOf(First + 3, 8), NowOf(First, 8), NowOf(First + 1, 8)};
        *Grew = {GrewOf(First + 2), GrewOf(First + 3), GrewOf(First), GrewOf(First + 1)};
    };
    Want w;
    // The timestamp is the 1 that SendElementZero put into the element. It has to be listed, as
    // ExpectCarries rejects fields that aren't.
    w.Num["timestamp"] = 1;
    w.Num["vpnId"] = 3;
    w.Num["wanStats[0].wanID"] = 7;
    w.Num["wanStats[0].isWanUp"] = 1;
    w.Text["wanStats[0].wanInterface.interfaceName"] = "wan-seven";
    w.Num["wanStats[0].wanInterface.interfaceType"] = 2;
    Traffic now, grew;
    // For First = 0 the received bytes come from counter 2, the sent bytes from 3, and the packets
    // from 0 and 1.
    block(0, &now, &grew);
    WantTraffic(&w, "wanStats[0].wanInterface.", now, grew);
    for (size_t p = 0; p < 8; p++) {
        const std::string at = "wanStats[0].wanPriorityStats[" + std::to_string(p) + "].";
        w.Num[at + "wanPriority"] = p;
        // Priority 0 starts at counter 8 and priority 7 ends at 39. Counters 4 to 7, the leased
        // line's, are skipped on purpose: their values are expected nowhere and show up as a
        // mismatch if they are read for another block.
        block(8 + 4 * p, &now, &grew);
        WantTraffic(&w, at, now, grew);
    }
    ExpectCarries(e, w);
    imc.Stop();
}

// Differs from the WAN test in that the list read is the only one answered, so the LAN's counters
// have to come from the list itself. The same two cycles apply, with one block of four counters
// and no priorities.
TEST_F(ReportFields, LanCountersReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    auto prepare = [](int Sample) {
        QN_CONF_LAN lan;
        memset(&lan, 0, sizeof(lan));
        lan.CommConf.Id = 0x1234;
        lan.CommConf.VpnId = 4;
        snprintf(lan.PhyIfName, sizeof(lan.PhyIfName), "lan-a");
        for (size_t k = 0; k < 4; k++)
            lan.Stats[k] = At(k, 8, Sample);
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_LANIF_ALL, BytesOf(lan));
    };
    SentMsg sent = TwoCycles(prepare, [this](QN_MSG **M, StatsReportV2C2O *E) {
        ASSERT_EQ(_QN_InsertLanMultiVpnStatsNode(&list_), 0);
        QN_AGENT_MULTI_VPN_LIST_NODE *node = OnlyNode();
        ASSERT_NE(node, nullptr);
        E->has_vpnid = TRUE;
        E->vpnid = node->VpnId;
        ASSERT_EQ(_QN_CreateLanStat(*M, E, node), 0);
    });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    Want w;
    w.Num["timestamp"] = 1;
    w.Num["vpnId"] = 4;
    w.Num["lanStat[0].lanId"] = 0x1234;
    w.Num["lanStat[0].isLanUp"] = 1;
    w.Text["lanStat[0].lanStats.interfaceName"] = "lan-a";
    w.Num["lanStat[0].lanStats.interfaceType"] = 1;
    // The record holds packets in, packets out, bytes in and bytes out, while Traffic wants bytes
    // first; hence the index order 2, 3, 0, 1.
    WantTraffic(&w, "lanStat[0].lanStats.", {NowOf(2, 8), NowOf(3, 8), NowOf(0, 8), NowOf(1, 8)},
                {GrewOf(2), GrewOf(3), GrewOf(0), GrewOf(1)});
    ExpectCarries(e, w);
    imc.Stop();
}

// ---- links (IMC module 3, operation 17) ----

const std::string kLocal6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\x01\x01", 16);
// The length 16 is needed because the text contains zero bytes. Without it the string would end
// after the first four.
const std::string kPeer6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\x02\x02", 16);

// Link i of the page: link i + 0x101 of net 9, every figure its own; link 0 an IPv4 link of type
// C2P, link 1 an IPv6 link of type C2C. A third link whose role is the responder's is not reported.
QN_IMC_LINK_INFO LinkRecord(size_t I, int Sample)
{
    QN_IMC_LINK_INFO r;
    memset(&r, 0, sizeof(r));
    // Link 0 draws on indices 0 to 7, link 1 on 16 to 23 and link 2 on 32 to 39, so no two links
    // share a figure. Quality values and counters both start at k, but they can't be confused: one
    // is near 0x40, the other at least 0x01010101.
    const size_t k = 16 * I;
    if (I == 0) {
        // Written as a number with the first octet in the top byte. IpType stays 0 from the
        // memset, which marks the address as IPv4.
        r.LocalIp.Ip = 0x0a010203;
        r.PeerIp.Ip = 0xc0000207;
    } else {
        memcpy(&r.LocalIp.Ip6, kLocal6.data(), 16);
        r.LocalIp.IpType = 1;
        memcpy(&r.PeerIp.Ip6, kPeer6.data(), 16);
        r.PeerIp.IpType = 1;
    }
    // These ticks and the MTU, like the control counters below, have no field in the report. Their
    // values are unusual so that a stray one is easy to recognise in a failure.
    r.LastReplyRxTicks = 0x71;
    r.LastRequestTxTicks = 0x72;
    r.Mtu = 0x7374;
    // The net number 9 is not expected anywhere in the report; linkID must be 0x101 or 0x102
    // without it.
    QN_ConfLinkSetIds(&r.LinkConf, 9, static_cast<uint32_t>(0x101 + I));
    r.LinkConf.Flags =
        static_cast<uint8_t>(((I == 0 ? 1 : 2) << QN_CONF_LINK_TYPE_SHIFT) | (I == 2 ? QN_CONF_LINK_ROLE : 0));
    QN_STATS_LINK &s = r.LinkStats;
    s.Jitter = Eighths(k);
    s.RealTimeJitter = Eighths(k + 1);
    s.Latency = Eighths(k + 2);
    s.RealTimeLatency = Eighths(k + 3);
    s.RcvLossRate = Eighths(k + 4);
    s.SndLossRate = Eighths(k + 5);
    s.RealTimeRcvLossRate = Eighths(k + 6);
    s.RealTimeSndLossRate = Eighths(k + 7);
    s.SendBytes = At(k, 8, Sample);
    s.RecvBytes = At(k + 1, 8, Sample);
    // Packet counters have 32 bits in this record, so At is asked for a four-byte value and the
    // cast loses nothing. Asking for eight bytes would cut off the upper half, and the expected
    // number would no longer match.
    s.SendPkts = static_cast<uint32_t>(At(k + 2, 4, Sample));
    s.RecvPkts = static_cast<uint32_t>(At(k + 3, 4, Sample));
    s.SendCtrls = 0x7575;
    s.RecvCtrls = 0x7676;
    return r;
}

TEST_F(ReportFields, LinkFiguresReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));
    auto prepare = [](int Sample) {
        std::string links;
        // Three links go in although two are expected. If the responder's link were reported, it
        // would appear as linkStats[2] and ExpectCarries would list its fields as surplus.
        for (size_t i = 0; i < 3; i++)
            links += BytesOf(LinkRecord(i, Sample));
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_LINK_ALL, Page(3, links));
    };
    SentMsg sent = TwoCycles(prepare, [](QN_MSG **M, StatsReportV2C2O *) {
        // Passed by address and expected to be 0 still after the call. That shows no fragment was
        // sent on the way, so the one message taken back holds both links.
        uint32_t seq = 0;
        ASSERT_EQ(_QN_CreateLinkStat(M, &seq), 0);
        EXPECT_EQ(seq, 0u);
    });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    Want w;
    w.Num["timestamp"] = 1;
    for (size_t i = 0; i < 2; i++) {
        const std::string at = "linkStats[" + std::to_string(i) + "].";
        const size_t k = 16 * i;
        w.Num[at + "linkID"] = 0x101 + i;
        // The numbers of record and report are crossed: type 1 in the flags of link 0 is reported
        // as 2, and type 2 of link 1 as 1.
        w.Num[at + "linkType"] = i == 0 ? 2 : 1;
        w.Num[at + "jitter"] = 0x40 + k;
        w.Num[at + "realtimeJitter"] = 0x40 + k + 1;
        w.Num[at + "rtt"] = 0x40 + k + 2;
        w.Num[at + "realtimeRtt"] = 0x40 + k + 3;
        // The loss on the receiving side is reported as the peer's loss and the loss on the
        // sending side as the link's own. The real-time pair two lines below follows the same
        // rule.
        w.Num[at + "peerPktLoss"] = 0x40 + k + 4;
        w.Num[at + "pktLoss"] = 0x40 + k + 5;
        w.Num[at + "realtimePeerPktLoss"] = 0x40 + k + 6;
        w.Num[at + "realtimePktLoss"] = 0x40 + k + 7;
        // Sent is tx, received rx.
        WantTraffic(&w, at, {NowOf(k + 1, 8), NowOf(k, 8), NowOf(k + 3, 4), NowOf(k + 2, 4)},
                    {GrewOf(k + 1), GrewOf(k), GrewOf(k + 3), GrewOf(k + 2)});
        // IPv4 addresses arrive as dotted text, IPv6 ones as their 16 raw bytes. The pair that
        // doesn't apply must be absent, not empty, or it would count as surplus.
        if (i == 0) {
            w.Text[at + "srcIP"] = "10.1.2.3";
            w.Text[at + "dstIP"] = "192.0.2.7";
        } else {
            w.Text[at + "srcIpv6"] = kLocal6;
            w.Text[at + "dstIpv6"] = kPeer6;
        }
    }
    ExpectCarries(e, w);
    imc.Stop();
}

// ---- connections (IMC module 3, operation 23) ----

// Connection I of the page, every figure its own. Connection 0 is connected, with two TCP tunnels
// and one other, the SLA flags of the smoothed latency and loss and the real-time jitter raised;
// connection 1 is in the probe state, without tunnels, with the other three flags raised.
std::string ConnEntry(size_t I, int Sample)
{
    // Indices k to k + 17 serve the connection and k + 20 to k + 43 its tunnels, so steps of 64
    // keep the two connections apart.
    const size_t k = 64 * I;
    QN_IMC_CONN_INFO info;
    // A pattern instead of zeros, so that a read from an offset that this function doesn't set
    // yields 0x5a5a... and fails, where a zero might pass unnoticed.
    memset(&info, 0x5a, sizeof(info));
    const int32_t state = I == 0 ? 2 : 1;
    // State, policy, counters and SLA block are written through the offset constants, the places
    // where the datapath's layout puts them.
    memcpy(reinterpret_cast<uint8_t *>(&info) + QN_IMC_CONN_INFO_STATE_OFFSET, &state, 4);
    const uint32_t policy = static_cast<uint32_t>(0x0b0c0d00 + I);
    memcpy(reinterpret_cast<uint8_t *>(&info) + QN_IMC_CONN_INFO_POLICY_OFFSET, &policy, 4);
    QN_CONF_CONN &c = info.Config;
    memset(&c, 0, sizeof(c));
    c.VpnId = 6;
    // Label, VNI and net number are packed into one word. The report must take them apart again:
    // 0x12345, 5 and 0xa1 for connection 0.
    c.IdWord = QN_ConfConnIdWord(static_cast<uint32_t>(0x12345 + I), static_cast<uint32_t>(5 + I),
                                 static_cast<uint32_t>(0xa1 + I));
    c.BuddyConnId = QN_ConfConnIdWord(static_cast<uint32_t>(0x54321 + I), static_cast<uint32_t>(3 - I),
                                      static_cast<uint32_t>(0xb1 + I));
    c.TcpTunNum = I == 0 ? 2 : 0;
    c.UdpTunNum = I == 0 ? 1 : 0;
    QN_CONN_STATISTICS st;
    memset(&st, 0x6b, sizeof(st));
    // The record has two sets of counters: these four at k to k + 3, and the user's at k + 4 to k
    // + 7. They end in tunnelStats and connInterface respectively, so both need values of their
    // own.
    st.RxPackets = static_cast<uint32_t>(At(k, 4, Sample));
    st.TxPackets = static_cast<uint32_t>(At(k + 1, 4, Sample));
    st.RxBytes = At(k + 2, 8, Sample);
    st.TxBytes = At(k + 3, 8, Sample);
    st.NonTcpRxPackets = 0x6c6c6c6c;
    st.NonTcpTxPackets = 0x6d6d6d6d;
    st.UserRxPackets = static_cast<uint32_t>(At(k + 4, 4, Sample));
    st.UserTxPackets = static_cast<uint32_t>(At(k + 5, 4, Sample));
    st.UserRxBytes = At(k + 6, 8, Sample);
    st.UserTxBytes = At(k + 7, 8, Sample);
    memcpy(reinterpret_cast<uint8_t *>(&info) + QN_IMC_CONN_INFO_STATS_OFFSET, &st, sizeof(st));
    QN_CONN_SLA_STATS sla;
    memset(&sla, 0, sizeof(sla));
    // Three flags are raised on both connections and lead to no expected field. The six alarm
    // flags are split between the two, so each alarm is seen once raised and once down, and a flag
    // tested with the wrong bit can't pass on both.
    sla.Flags = static_cast<uint16_t>(
        QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID | QN_CONN_SLA_BW_LOWER |
        (I == 0 ? QN_CONN_SLA_SRTT_HIGH | QN_CONN_SLA_DUAL_LOSS_HIGH | QN_CONN_SLA_RT_JITTER_HIGH
                : QN_CONN_SLA_JITTER_HIGH | QN_CONN_SLA_RT_SRTT_HIGH | QN_CONN_SLA_RT_DUAL_LOSS_HIGH));
    sla.ConnSmoothSRtt = Eighths(k + 8);
    sla.ConnSmoothOutBW = 0x6e6e6e6e;
    sla.ConnSmoothJitter = Eighths(k + 9);
    sla.ConnSmoothLossRate = Eighths(k + 10);
    sla.ConnPeerSmoothLossRate = Eighths(k + 11);
    sla.ConnSmoothDualLossRate = Eighths(k + 12);
    sla.ConnLossRate = Eighths(k + 13);
    sla.ConnPeerLossRate = Eighths(k + 14);
    sla.ConnDualLossRate = Eighths(k + 15);
    sla.ConnSRtt = Eighths(k + 16);
    sla.ConnJitter = Eighths(k + 17);
    memcpy(reinterpret_cast<uint8_t *>(&info) + QN_IMC_CONN_INFO_SLA_OFFSET, &sla, sizeof(sla));
    std::string rec = BytesOf(info);
    // DataLen counts the bytes after this head. For connection 1 that stays the size of the info
    // record.
    QN_IMC_CONN_INFO_HEAD head = {0, 0, static_cast<uint16_t>(sizeof(info))};
    const size_t tunnels = static_cast<size_t>(c.TcpTunNum) + c.UdpTunNum;
    // Without tunnels the tunnel block is left out entirely, and the head's include mark stays 0.
    // The two connections of the page thus have different lengths, so a reader must advance by
    // DataLen to reach the second.
    if (tunnels != 0) {
        QN_IMC_CONN_LTT_INFO ltt;
        memset(&ltt, 0, sizeof(ltt));
        ltt.TcpTunNum = c.TcpTunNum;
        ltt.UdpTunNum = c.UdpTunNum;
        // Covers the tunnel entries alone, without the small head in front of them: three entries
        // for connection 0.
        ltt.DataLen = static_cast<uint16_t>(tunnels * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO));
        std::string entries;
        for (size_t t = 0; t < tunnels; t++) {
            QN_IMC_CONN_LTT_ENTRY_INFO x;
            memset(&x, 0x3c, sizeof(x));
            QN_CONN_SLA_STATS ts;
            memset(&ts, 0, sizeof(ts));
            // Tunnel 0 takes the indices 20 to 27, tunnel 1 28 to 35 and tunnel 2 36 to 43.
            const size_t j = k + 20 + 8 * t;
            ts.ConnSmoothSRtt = Eighths(j);
            ts.ConnSRtt = Eighths(j + 1);
            ts.ConnSmoothJitter = Eighths(j + 2);
            ts.ConnJitter = Eighths(j + 3);
            ts.ConnSmoothLossRate = Eighths(j + 4);
            ts.ConnLossRate = Eighths(j + 5);
            ts.ConnPeerSmoothLossRate = Eighths(j + 6);
            ts.ConnPeerLossRate = Eighths(j + 7);
            // The report has no field for a tunnel's dual loss, so this value must not turn up.
            ts.ConnSmoothDualLossRate = 0x3d3d;
            memcpy(reinterpret_cast<uint8_t *>(&x) + QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET, &ts, sizeof(ts));
            entries += BytesOf(x);
        }
        rec += BytesOf(ltt) + entries;
        head.LttInfoIsInclude = 1;
        // Set again now that rec holds the info record, the tunnel head and the entries.
        head.DataLen = static_cast<uint16_t>(rec.size());
    }
    return BytesOf(head) + rec;
}

TEST_F(ReportFields, ConnectionFiguresReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));
    auto prepare = [](int Sample) {
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_TUNNEL_ALL,
                                     Page(2, ConnEntry(0, Sample) + ConnEntry(1, Sample)));
    };
    SentMsg sent = TwoCycles(prepare, [this](QN_MSG **M, StatsReportV2C2O *E) {
        ASSERT_EQ(_QN_InsertConnMultiVpnStatsNode(&list_), 0);
        QN_AGENT_MULTI_VPN_LIST_NODE *node = OnlyNode();
        ASSERT_NE(node, nullptr);
        E->has_vpnid = TRUE;
        E->vpnid = node->VpnId;
        ASSERT_EQ(_QN_CreateConnStat(*M, E, node), 0);
    });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    Want w;
    w.Num["timestamp"] = 1;
    w.Num["vpnId"] = 6;
    for (size_t i = 0; i < 2; i++) {
        const std::string at = "connStats[" + std::to_string(i) + "].";
        const size_t k = 64 * i;
        const uint64_t label = 0x12345 + i, vni = 5 + i;
        // The label appears in decimal: 0x12345 is 74565, so connection 0 is named ltt-74565-5 and
        // connection 1 ltt-74566-6.
        w.Text[at + "connInterface.interfaceName"] = "ltt-" + std::to_string(label) + "-" + std::to_string(vni);
        w.Num[at + "connInterface.interfaceType"] = 3;
        // The interface shows the user's traffic, counters k + 4 to k + 7, and tunnelStats the
        // connection's own, k to k + 3.
        WantTraffic(&w, at + "connInterface.", {NowOf(k + 6, 8), NowOf(k + 7, 8), NowOf(k + 4, 4), NowOf(k + 5, 4)},
                    {GrewOf(k + 6), GrewOf(k + 7), GrewOf(k + 4), GrewOf(k + 5)});
        WantTraffic(&w, at + "tunnelStats.", {NowOf(k + 2, 8), NowOf(k + 3, 8), NowOf(k, 4), NowOf(k + 1, 4)},
                    {GrewOf(k + 2), GrewOf(k + 3), GrewOf(k), GrewOf(k + 1)});
        // State 2 of the record is reported as 4, and state 1, the probe state, as 3.
        w.Num[at + "connStatus"] = i == 0 ? 4 : 3;
        w.Num[at + "policyId"] = 0x0b0c0d00 + i;
        w.Num[at + "latency"] = 0x40 + k + 8;
        w.Num[at + "jitter"] = 0x40 + k + 9;
        w.Num[at + "recvLossRate"] = 0x40 + k + 10;
        w.Num[at + "sendLossRate"] = 0x40 + k + 11;
        w.Num[at + "dualLossRate"] = 0x40 + k + 12;
        w.Num[at + "realtimeRecvLossRate"] = 0x40 + k + 13;
        w.Num[at + "realtimeSendLossRate"] = 0x40 + k + 14;
        w.Num[at + "realtimeDualLossRate"] = 0x40 + k + 15;
        w.Num[at + "realtimeLatency"] = 0x40 + k + 16;
        w.Num[at + "realtimeJitter"] = 0x40 + k + 17;
        // A comparison gives 1 or 0, and the 0 is an expectation too: an alarm that is down must
        // be sent as false, not left out.
        w.Num[at + "slaState.isSrttAlarm"] = i == 0;
        w.Num[at + "slaState.isJitterAlarm"] = i == 1;
        w.Num[at + "slaState.isLossrateAlarm"] = i == 0;
        w.Num[at + "slaState.isRtSrttAlarm"] = i == 1;
        w.Num[at + "slaState.isRtJitterAlarm"] = i == 0;
        w.Num[at + "slaState.isRtLossrateAlarm"] = i == 1;
        w.Num[at + "connId.netId"] = 0xa1 + i;
        w.Num[at + "connId.vni"] = vni;
        w.Num[at + "connId.label"] = label;
        w.Num[at + "buddyConnId.netId"] = 0xb1 + i;
        // Counts down where the other ids count up: 3 for the first connection and 2 for the
        // second.
        w.Num[at + "buddyConnId.vni"] = 3 - i;
        w.Num[at + "buddyConnId.label"] = 0x54321 + i;
    }
    // The tunnels of connection 0: the TCP ones without loss figures, then the other one.
    for (size_t t = 0; t < 3; t++) {
        const std::string at =
            t < 2 ? "connStats[0].tcpLttStats[" + std::to_string(t) + "]." : "connStats[0].nonTcpLttStats[0].";
        // The same indices as in ConnEntry, with k = 0. The third tunnel continues at 36 although
        // its list starts again at index 0.
        const size_t j = 20 + 8 * t;
        w.Num[at + "smLatency"] = 0x40 + j;
        w.Num[at + "rtLatency"] = 0x40 + j + 1;
        w.Num[at + "smJitter"] = 0x40 + j + 2;
        w.Num[at + "rtJitter"] = 0x40 + j + 3;
        // The records of the TCP tunnels do hold loss figures, for instance 0x40 + 24 for the
        // first, yet the report must carry 0 in their place.
        w.Num[at + "smRxLossRate"] = t < 2 ? 0 : 0x40 + j + 4;
        w.Num[at + "rtRxLossRate"] = t < 2 ? 0 : 0x40 + j + 5;
        w.Num[at + "smTxLossRate"] = t < 2 ? 0 : 0x40 + j + 6;
        w.Num[at + "rtTxLossRate"] = t < 2 ? 0 : 0x40 + j + 7;
    }
    ExpectCarries(e, w);
    imc.Stop();
}

// ---- policies (IMC module 4, operation 4) ----

QN_CONF_RULE_STATS RuleRecord(size_t I, int Sample)
{
    // Rule 0 uses counters 0 to 4 and rule 1 uses 16 to 20. Both have VPN id 5, so they are sorted
    // into the same node.
    const size_t k = 16 * I;
    QN_CONF_RULE_STATS r;
    memset(&r, 0, sizeof(r));
    // The zone, the customer id and the packets really sent have no field in the report. The
    // customer and rule ids differ by 0x100, so a mix-up of the two shows at once.
    r.ZoneId = 0x4e4e;
    r.VpnId = 5;
    r.CustomerId = static_cast<uint32_t>(0x7100 + I);
    r.RuleId = static_cast<uint32_t>(0x7200 + I);
    // The added 1 must vanish when the count is halved: rule 0 stores 0xE601 and the report shows
    // 0x7300.
    r.ActiveFlows = static_cast<uint32_t>(2 * (0x7300 + I) + 1);
    // The second rule gets a different flag instead of none, so that exclusiveMode must follow its
    // own bit and not merely a nonzero Flags.
    r.Flags = I == 0 ? QN_CONF_RULE_STATS_EXCLU : QN_CONF_RULE_STATS_RELATED;
    // This record puts sent before received and bytes before packets, the reverse of Traffic's
    // direction order.
    r.TxBytes = At(k, 8, Sample);
    r.RxBytes = At(k + 1, 8, Sample);
    r.TxPackets = At(k + 2, 8, Sample);
    r.RxPackets = At(k + 3, 8, Sample);
    r.TxBytesRealSend = At(k + 4, 8, Sample);
    r.TxPacketsRealSend = 0x4f4f;
    return r;
}

TEST_F(ReportFields, PolicyFiguresReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_RULE}));
    auto prepare = [](int Sample) {
        ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_RULE, QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL,
                                     Page(2, BytesOf(RuleRecord(0, Sample)) + BytesOf(RuleRecord(1, Sample))));
    };
    SentMsg sent = TwoCycles(prepare, [this](QN_MSG **M, StatsReportV2C2O *E) {
        ASSERT_EQ(_QN_InsertPolicyMultiVpnStatsNode(&list_), 0);
        QN_AGENT_MULTI_VPN_LIST_NODE *node = OnlyNode();
        ASSERT_NE(node, nullptr);
        E->has_vpnid = TRUE;
        E->vpnid = node->VpnId;
        ASSERT_EQ(_QN_CreatePolicyStat(*M, E, node), 0);
    });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    Want w;
    w.Num["timestamp"] = 1;
    w.Num["vpnId"] = 5;
    for (size_t i = 0; i < 2; i++) {
        const std::string at = "policyStats[" + std::to_string(i) + "].";
        const size_t k = 16 * i;
        w.Num[at + "policyId"] = 0x7200 + i;
        w.Num[at + "activeFlows"] = 0x7300 + i; // a dual flow counts in both directions
        w.Num[at + "exclusiveMode"] = i == 0;
        // The indices swap within each pair, since counter k is sent and k + 1 received.
        WantTraffic(&w, at, {NowOf(k + 1, 8), NowOf(k, 8), NowOf(k + 3, 8), NowOf(k + 2, 8)},
                    {GrewOf(k + 1), GrewOf(k), GrewOf(k + 3), GrewOf(k + 2)});
        // Of the bytes really sent only the rate is reported; total, smoothed rate and increment
        // must not appear. For rule 0 it is GrewOf(4) = 0x144.
        w.Num[at + "txRealSendBps"] = GrewOf(k + 4);
    }
    ExpectCarries(e, w);
    imc.Stop();
}

// ---- the set table (IMC module 7, operation 13) ----

TEST_F(ReportFields, SetTableFiguresReachTheirFields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_IPSET}));
    // The maximum comes first and the number in use second. Both are plain levels, not counters.
    const QN_STATUS_IPSET_SET_NUM num = {0x00a1b2c3, 0x00d4e5f6};
    ImcRecorder::ReplyPayloadFor(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_SET_NUM, BytesOf(num));
    // One cycle is enough here, because no rate or growth is derived and so no earlier sample is
    // needed.
    SentMsg sent = SendElementZero([](QN_MSG **M, StatsReportV2C2O *E) { E->ipsetstats = _QN_CreateIpsetStat(*M); });
    const ProtobufCMessage *e = Element(sent);
    ASSERT_NE(e, nullptr);
    Want w;
    w.Num["timestamp"] = 1;
    w.Num["ipsetStats.ipsetMaxSize"] = 0x00a1b2c3;
    w.Num["ipsetStats.ipsetUsedSize"] = 0x00d4e5f6;
    ExpectCarries(e, w);
    imc.Stop();
}

} // namespace
