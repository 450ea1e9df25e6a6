// Records as the controller finally reads them: each test fills every field of a datapath record
// with a value of its own, lets the agent's real code carry it into the controller's message, and
// looks for each value at the field of its name in the frame taken off the send queue and
// decoded. A field read a few bytes off, or put into a neighbour, shows by its name.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "librtc/rtc_mem.h"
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
    size_t Off;
    size_t Width;
    const char *Path;
};

// A value of its own for field i of a record: both halves of a 64-bit field differ from each
// other and from every other field's, so a read that starts a few bytes early or late, or takes
// a neighbour, finds another value.
uint64_t DistinctValue(size_t Index, size_t Width)
{
    const uint64_t low = 0x01000000u * (Index % 200 + 1) + 0x010101u * (Index + 1);
    if (Width == 8)
        return (static_cast<uint64_t>(0x40u + Index) << 32) | low;
    if (Width == 2)
        return 0x100u + Index;
    if (Width == 1)
        return 1 + Index;
    return low;
}

void PutValue(uint8_t *Rec, const RecordField &F, uint64_t V)
{
    memcpy(Rec + F.Off, &V, F.Width); // little-endian host: the low bytes
}

// The fields of a table lie apart inside a record of Size bytes.
void ExpectFieldsApart(const std::vector<RecordField> &Fields, size_t Size)
{
    std::vector<int> owner(Size, -1);
    for (size_t i = 0; i < Fields.size(); i++) {
        ASSERT_LE(Fields[i].Off + Fields[i].Width, Size) << Fields[i].Path;
        for (size_t b = Fields[i].Off; b < Fields[i].Off + Fields[i].Width; b++) {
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

class ReportFields : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_LibrtcMemModuleEnsure());
        ASSERT_TRUE(qnagenttest::SendQueueReady());
    }
    void TearDown() override
    {
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    }
    // Element 0 of a one-fragment report, filled by Fill, sent as the report thread sends it,
    // and taken back decoded from the send queue.
    template <typename F>
    static SentMsg SendElementZero(F Fill)
    {
        QN_MSG *m = _QN_CreateStatsMsg(0);
        if (m == nullptr)
            return nullptr;
        StatsReportV2C2O *e = QnArenaNew(m, stats_report_v2__c2_o__init);
        e->timestamp = 1;
        m->Payload->msgbase->statsreportv2[0] = e;
        m->Payload->msgbase->n_statsreportv2 = 1;
        Fill(m, e);
        m->Payload->fraginfo->endflag = TRUE;
        if (QN_SendMsg(m, m->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr) != 0) {
            QN_FreeMsg(m);
            return nullptr;
        }
        std::vector<SentMsg> sent = qnagenttest::TakeSent();
        if (sent.size() != 1)
            return nullptr;
        return std::move(sent[0]);
    }
};

// Every counter of the engine record, each with its own growth, arrives in the EngineStat field
// of its name, and the report carries no counter the record does not.
TEST_F(ReportFields, EngineCountersReachTheirFieldsOfTheReport)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    const std::vector<RecordField> &fields = EngineCounters();
    ASSERT_EQ(fields.size(), 70u);
    ExpectFieldsApart(fields, sizeof(QN_ENGINE_STATS));
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_QNCONN}));

    // A sample of zeros as the base, whether or not this is the process's first one.
    _QN_EngineStatReset();
    std::string zero(sizeof(QN_ENGINE_STATS), '\0');
    ImcRecorder::ReplyPayload(QN_IMC_MOD_QNCONN, zero);
    QN_MSG *base = QN_AllocMsg();
    ASSERT_NE(base, nullptr);
    size_t n = 0;
    EXPECT_NE(_QN_CreateEngineStat(base, &n), nullptr);
    QN_FreeMsg(base);

    std::string cur(sizeof(QN_ENGINE_STATS), '\0');
    for (size_t i = 0; i < fields.size(); i++)
        PutValue(reinterpret_cast<uint8_t *>(&cur[0]), fields[i], DistinctValue(i, fields[i].Width));
    ImcRecorder::ReplyPayload(QN_IMC_MOD_QNCONN, cur);
    SentMsg sent = SendElementZero(
        [](QN_MSG *M, StatsReportV2C2O *E) { E->enginestat = _QN_CreateEngineStat(M, &E->n_enginestat); });
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->msgbase->n_statsreportv2, 1u);
    const StatsReportV2C2O *e0 = sent->msgbase->statsreportv2[0];
    ASSERT_EQ(e0->n_enginestat, 1u);
    const ProtobufCMessage *es = &e0->enginestat[0]->base;
    EXPECT_EQ(e0->enginestat[0]->engineid, 65535u);
    std::set<std::string> carried;
    PbPresentPaths(es, "", &carried);
    carried.erase("engineId");
    for (size_t i = 0; i < fields.size(); i++) {
        uint64_t got = 0;
        EXPECT_TRUE(PbFieldAt(es, fields[i].Path, &got)) << fields[i].Path;
        EXPECT_EQ(got, DistinctValue(i, fields[i].Width)) << fields[i].Path;
        carried.erase(fields[i].Path);
    }
    EXPECT_TRUE(carried.empty()) << *carried.begin();
    imc.Stop();
}

} // namespace
