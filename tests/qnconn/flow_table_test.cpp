// The flow table: ids and buckets, insertion and its clash rules, deletion and deferred frees,
// the lookup's checks and accounting, TCP time-outs and aging on a controlled clock, the IMC
// module 11, the enumerator and the flow text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_hdr.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/flow_test_util.h"

using namespace qnflow;

namespace {

// Entry indexes of the built-in policies, in the order the rule engine installs them.
constexpr uint16_t kLocalInIdx = 0, kLocalOutIdx = 1;

uint64_t s_Now = 10000000;
uint64_t TestNow(void)
{
    return s_Now;
}

uint64_t Stat(uint32_t Index)
{
    return g_QnStats != nullptr ? QN_StatsCounters(g_QnStats)[Index] : 0;
}

class FlowTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_OpaquePacketCacheInit();
        QN_FlexMsgInit();
    }
    static void TearDownTestSuite()
    {
        QN_OpaquePacketCacheRelease();
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        s_Now = 10000000;
        QN_FlowClockSet(TestNow);
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
    }
    void TearDown() override
    {
        QN_FlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_FlowClockSet(nullptr);
        QN_SetFlowTableHashBits(QN_FLOW_HASH_BITS_DEFAULT);
    }

    // A key as the parser gives it for Data arriving on In.
    static QN_DP_KEY Key(const Bytes &Data, const QN_DP_WORKER_INPUT &In, int Allow = 1)
    {
        QN_DP_KEY k;
        memset(&k, 0, sizeof(k));
        QN_OPAQUE_PACKET *p = Packet(Data);
        EXPECT_EQ(QN_DpKeyParse(p, &In, &k, Allow), 0);
        QN_OpaquePacketDestory(p);
        return k;
    }
    // A dual flow of the built-in rule Rule from Key, with LAN-side output Out (the
    // local host by default: an output that is always up).
    static QN_DUAL_FLOW *Make(const QN_DP_KEY &K, uint32_t Customer = 0, uint32_t Policy = 0x80000014U,
                              uint16_t Rule = kLocalOutIdx, uint8_t Out = QN_CONF_DP_IF_TYPE_LOCAL, uint32_t OutId = 0)
    {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        QN_DualFlowInitFromKey(&K, d);
        for (QN_FLOW &f : d->Flow) {
            f.CustomerId = Customer;
            f.PolicyId = Policy;
            f.RuleIdx = Rule;
            f.PolicyVer = 0;
        }
        d->Flow[0].Acts[0].OutputIdType = Out;
        d->Flow[0].Acts[0].OutputId = OutId;
        d->Flow[0].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
        d->Flow[1].Acts[0].OutputIdType = K.InPortType;
        d->Flow[1].Acts[0].OutputId = K.InPortId;
        d->Flow[1].Acts[1].OutputIdType = QN_DP_IF_TYPE_LAN_BY_ENGINE;
        d->TimeOut.store(QN_GetFlowDefaultTimeOutFromKey(&K));
        d->LastUsedTime.store(s_Now);
        return d;
    }
    // Inserts in merge mode and keeps no reference.
    static int Insert(const QN_DP_KEY &K, QN_DUAL_FLOW *D, uint8_t Replace = 0, uint8_t Merge = 1)
    {
        QN_FLOW *out = nullptr;
        int ret = QN_DualFlowInsert(&K, D, nullptr, &out, Replace, Merge);
        if (ret == 1)
            QN_FlowUnref(out);
        QN_DualFlowUnref(D);
        return ret;
    }
    static int Lookup(QN_DP_KEY &K, uint8_t Match, QN_FLOW **Out, uint32_t Len = 100, uint8_t Partner = 0)
    {
        return QN_FlowTableLookup(&K, Match, nullptr, Len, 1, Partner, Out);
    }
    // Advances the clock by Secs seconds with one aging tick per second.
    static void Age(uint32_t Secs)
    {
        for (uint32_t i = 0; i < Secs; i++) {
            s_Now += 1000;
            _QN_FlowTimerFunc();
        }
        QN_RcuBarrier();
    }

    QN_DP_WORKER_INPUT local_ = Input(QN_NETIO_TYPE_LOCAL, 0, false, QN_NETIO_TYPE_WAN, 1);
    QN_DP_WORKER_INPUT wan_ = Input(QN_NETIO_TYPE_WAN, 1);
};

TEST_F(FlowTable, IdsAndBuckets)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DUAL_FLOW *d = Make(k);
    EXPECT_NE(d->Flow[0].FlowId, 0u);
    EXPECT_EQ(d->Flow[0].FlowId % 2, 0u);
    EXPECT_EQ(d->Flow[1].FlowId, d->Flow[0].FlowId + 1);
    EXPECT_EQ(d->Flow[1].Key.SrcPort, 7000);
    EXPECT_EQ(d->Flow[1].Key.Ip.V4.SrcAddr, Addr4("10.0.0.2"));
    EXPECT_TRUE(QN_FlowIsRev(&d->Flow[1]));
    EXPECT_EQ(QN_Flow2DualFlow(&d->Flow[1]), d);
    EXPECT_EQ(QN_Flow2RevFlow(&d->Flow[0]), &d->Flow[1]);
    QN_DualFlowUnref(d);
    EXPECT_EQ(QN_GetFlowTableSize(), 65536u);
    EXPECT_EQ(_QN_FlowGetFlowHashIdxFromRssHashIdx(0x85), (0x05u << 9) | 1u);
    // Both directions of an un-translated flow hash alike.
    EXPECT_EQ(_QN_FlowHash(&d->Flow[0].Key, 0), _QN_FlowHash(&d->Flow[1].Key, 0));

    QN_FlowExit();
    QN_SetFlowTableHashBits(7);
    ASSERT_EQ(QN_FlowInit(), 0);
    for (uint32_t h : {0u, 0x7fu, 0x12345u, 0x7fffffffu})
        EXPECT_EQ(_QN_FlowGetFlowHashIdxFromRssHashIdx(h), h & 0x7f) << h;
}

TEST_F(FlowTable, InsertionAndClashes)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DP_KEY rk = Key(Ip4(17, Udp(7000, 1000), "10.0.0.2", "10.0.0.1"), wan_);
    ASSERT_EQ(Insert(k, Make(k)), 0);
    EXPECT_EQ(QN_GetFlowNum(), 2);

    // Merge: both keys exist in one dual flow with the same owners.
    QN_DUAL_FLOW *again = Make(k);
    again->Flow[0].Stats.Packets = 3;
    QN_FLOW *out = nullptr;
    ASSERT_EQ(QN_DualFlowInsert(&k, again, nullptr, &out, 0, 1), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(QN_Flow2DualFlow(out), again);
    EXPECT_EQ(out->Stats.Packets, 3u) << "the new counters are added to the existing flow";
    QN_FlowUnref(out);
    QN_DualFlowUnref(again);
    EXPECT_EQ(QN_GetFlowNum(), 2);

    // Same forward key, another policy.
    uint64_t collisions = Stat(QN_STATS_IDX_DpMatchFlowHashCollision);
    EXPECT_EQ(Insert(k, Make(k, 0, 0x8000000aU, kLocalInIdx)), -EINVAL);
    EXPECT_GE(Stat(QN_STATS_IDX_DpMatchFlowHashCollision), collisions + 1);

    // Neither mode: both keys exist.
    EXPECT_EQ(Insert(k, Make(k), 0, 0), -EINVAL);
    // The pair seen from the other side is the same dual flow: merged into its reverse.
    out = nullptr;
    QN_DUAL_FLOW *mirror = Make(rk);
    ASSERT_EQ(QN_DualFlowInsert(&rk, mirror, nullptr, &out, 0, 1), 1);
    EXPECT_TRUE(QN_FlowIsRev(out));
    QN_FlowUnref(out);
    QN_DualFlowUnref(mirror);
    // A new forward key whose (translated) reverse key exists, and both directions of that flow
    // carried packets: refused.
    ASSERT_EQ(Lookup(rk, 1, &out), 1);
    QN_FlowUnref(out);
    QN_DP_KEY nk = Key(Ip4(17, Udp(1000, 7001)), local_);
    QN_DUAL_FLOW *snat = Make(nk);
    snat->Flow[1].Key = QN_Flow2RevFlow(out)->Key;
    EXPECT_EQ(Insert(nk, snat), -EINVAL);
    EXPECT_EQ(QN_GetFlowNum(), 2);

    // Replace mode: the old dual flow goes, the new one is linked.
    QN_DUAL_FLOW *repl = Make(k);
    uint32_t newId = repl->Flow[0].FlowId;
    EXPECT_EQ(Insert(k, repl, 1, 1), 0);
    QN_RcuBarrier();
    EXPECT_EQ(QN_GetFlowNum(), 2);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(Lookup(k, 0, &f), 1);
    EXPECT_EQ(f->FlowId, newId);
    QN_FlowUnref(f);
}

TEST_F(FlowTable, StaleReverseFlowIsReplacedAndSelfConnectionDrops)
{
    // A translated flow from the WAN that carried packets while its reverse never answered.
    QN_DP_KEY wk = Key(Ip4(17, Udp(7000, 1000), "10.0.0.2", "10.0.0.1"), wan_);
    QN_DUAL_FLOW *old = Make(wk, 0, 0x8000000aU, kLocalInIdx);
    old->Flow[0].Stats.Packets = 5;
    old->Flow[1].Key.Ip.V4.SrcAddr = Addr4("192.168.1.1");
    old->Flow[0].Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
    ASSERT_EQ(Insert(wk, old), 0);
    // The local host now starts the reverse connection: its reverse key is the stale flow's key.
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    EXPECT_EQ(Insert(k, Make(k)), 0);
    QN_RcuBarrier();
    EXPECT_EQ(QN_GetFlowNum(), 2);

    QN_DP_KEY self = Key(Ip4(17, Udp(5, 5), "10.0.0.1", "10.0.0.1"), local_);
    QN_DUAL_FLOW *d = Make(self);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(self, d), 0);
    for (const QN_FLOW &x : d->Flow)
        for (const QN_FLOW_ACTIONS &a : x.Acts)
            EXPECT_EQ(a.OutputIdType, QN_CONF_DP_IF_TYPE_DROP);
    QN_DualFlowUnref(d);
}

TEST_F(FlowTable, DestroyTwiceAndDeleteUnknown)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DUAL_FLOW *d = Make(k);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(k, d), 0);
    QN_DualFlowScheduleDestroy(d);
    EXPECT_EQ(QN_GetFlowNum(), 0);
    QN_DualFlowScheduleDestroy(d);
    EXPECT_EQ(QN_GetFlowNum(), 0);
    QN_RcuBarrier();
    // The holder still reads its dual flow after the grace period.
    EXPECT_EQ(d->Flow[0].Key.SrcPort, 1000);
    EXPECT_EQ(d->RefCnt.load(), 1);
    QN_DualFlowUnref(d);

    QN_DP_KEY other = Key(Ip4(17, Udp(1, 2)), local_);
    EXPECT_EQ(QN_FlowDelete(&other, 0), 0);
    ASSERT_EQ(Insert(other, Make(other)), 0);
    EXPECT_EQ(QN_FlowDelete(&other, 0), 1);
    EXPECT_EQ(QN_GetFlowNum(), 0);
    EXPECT_EQ(QN_GetRuleEntry(0, kLocalOutIdx)->ActiveFlows.load(), 0) << "the rule's active flows do not go negative";
}

TEST_F(FlowTable, LookupAccountsLearnsAndMarks)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    ASSERT_EQ(Insert(k, Make(k)), 0);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(Lookup(k, 0, &f, 120), 1);
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
    EXPECT_EQ(f->Stats.Packets, 1u);
    EXPECT_EQ(f->Stats.Bytes, 120u);
    EXPECT_EQ(f->Stats.LanMatchPackets, 1u);
    EXPECT_FALSE(QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_ANSWERED));
    QN_FlowUnref(f);

    // A reverse packet with RST does not mark the flow answered; a plain one does.
    QN_DP_KEY rst = Key(Ip4(6, Tcp(7000, 1000, 0x04), "10.0.0.2", "10.0.0.1"), wan_);
    QN_DP_KEY tk = Key(Ip4(6, Tcp(1000, 7000, 0x02)), local_);
    ASSERT_EQ(Insert(tk, Make(tk)), 0);
    ASSERT_EQ(Lookup(rst, 1, &f), 1);
    EXPECT_TRUE(QN_FlowIsRev(f));
    EXPECT_FALSE(QN_FlagTest(&QN_Flow2DualFlow(f)->Flags, QN_DUAL_FLOW_F_ANSWERED));
    QN_FlowUnref(f);
    QN_DP_KEY rev = Key(Ip4(17, Udp(7000, 1000), "10.0.0.2", "10.0.0.1"), wan_);
    ASSERT_EQ(Lookup(rev, 1, &f), 1);
    EXPECT_TRUE(QN_FlagTest(&QN_Flow2DualFlow(f)->Flags, QN_DUAL_FLOW_F_ANSWERED));
    EXPECT_EQ(f->Stats.WanMatchPackets, 1u);
    QN_FlowUnref(f);
}

// A flow whose WAN-side packets go on to the LAN-side decision: a packet handed over that way was
// counted on the WAN side, but a reply from the host that meets the LAN side first is counted
// there, once.
TEST_F(FlowTable, EachPacketIsCountedOnceWhereItPassed)
{
    // B (10.0.0.2) to A, the host, from the WAN: the flow's reply direction hands what meets its
    // WAN side on to the LAN side. A's replies leave from the host and meet only the LAN side.
    QN_DP_KEY in = Key(Ip4(17, Udp(7000, 1000), "10.0.0.2", "10.0.0.1"), wan_);
    ASSERT_EQ(Insert(in, Make(in)), 0);
    QN_DP_KEY reply = Key(Ip4(17, Udp(1000, 7000)), local_);
    for (uint64_t n = 1; n <= 3; n++) {
        QN_FLOW *f = nullptr;
        QN_DP_KEY k = reply;
        ASSERT_EQ(Lookup(k, 0, &f, 100), 1);
        EXPECT_TRUE(QN_FlowIsRev(f));
        EXPECT_EQ(f->Acts[1].OutputIdType, QN_DP_IF_TYPE_LAN_BY_ENGINE);
        EXPECT_EQ(f->Stats.Packets, n) << "every reply counted";
        EXPECT_EQ(f->Stats.Bytes, n * 100);
        EXPECT_EQ(f->Stats.LanMatchPackets, n);
        QN_FlowUnref(f);
    }

    // A packet the WAN side handed on: counted there, and not again when it comes back from the
    // engine (with the WAN as its input) to the LAN side.
    QN_DP_KEY wk = Key(Ip4(17, Udp(2000, 53000)), Input(QN_NETIO_TYPE_WAN, 3));
    QN_DUAL_FLOW *w = Make(wk, 0, 0x8000000aU, kLocalInIdx, QN_CONF_DP_IF_TYPE_LOCAL, 0);
    w->Flow[1].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
    w->Flow[1].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    w->Flow[0].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    ASSERT_EQ(Insert(wk, w), 0);
    QN_DP_KEY wr = Key(Ip4(17, Udp(53000, 2000), "10.0.0.2", "10.0.0.1"), Input(QN_NETIO_TYPE_WAN, 4));
    for (uint8_t m : {1, 0}) {
        QN_FLOW *f = nullptr;
        QN_DP_KEY k = wr;
        ASSERT_EQ(Lookup(k, m, &f, 100), 1) << int(m);
        EXPECT_EQ(f->Acts[1].OutputIdType, QN_DP_IF_TYPE_LAN_BY_ENGINE) << int(m);
        EXPECT_EQ(f->Stats.Packets, 1u) << int(m);
        EXPECT_EQ(f->Stats.WanMatchPackets, 1u) << int(m);
        EXPECT_EQ(f->Stats.LanMatchPackets, m == 0 ? 1u : 0u) << int(m);
        QN_FlowUnref(f);
    }
}

TEST_F(FlowTable, DroppedPacketsAndIcmpErrorsKeepNoFlowAlive)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DUAL_FLOW *d = Make(k, 0, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_DROP, 0);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(k, d), 0);
    uint64_t before = d->LastUsedTime.load();
    s_Now += 5000;
    QN_FLOW *f = nullptr;
    ASSERT_EQ(Lookup(k, 0, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->LastUsedTime.load(), before);
    QN_DualFlowUnref(d);

    // An ICMP error the local host sends about a flow matches whatever its VPN id and applies
    // the flow's other direction.
    QN_DP_KEY uk = Key(Ip4(17, Udp(2000, 7000), "10.0.0.2", "10.0.0.1"), wan_);
    QN_DUAL_FLOW *u = Make(uk, 0, 0x8000000aU, kLocalInIdx, QN_CONF_DP_IF_TYPE_LOCAL, 0);
    ASSERT_EQ(Insert(uk, u), 0);
    Bytes quoted = Ip4(17, Udp(2000, 7000), "10.0.0.2", "10.0.0.1");
    QN_OPAQUE_PACKET *p = Packet(Ip4(1, Icmp(3, 3, 0, quoted), "10.0.0.1", "10.0.0.2"));
    p->CtxId = 9;
    QN_DP_KEY ek;
    memset(&ek, 0, sizeof(ek));
    QN_DP_WORKER_INPUT in = Input(QN_NETIO_TYPE_LOCAL, 0);
    ASSERT_EQ(QN_DpKeyParse(p, &in, &ek, 1), 0);
    QN_OpaquePacketDestory(p);
    ASSERT_TRUE(QN_DpKeyIsIcmpErr(&ek));
    ASSERT_EQ(Lookup(ek, 0, &f, 60, 1), 1);
    EXPECT_TRUE(QN_FlowIsRev(f)) << "the partner of the matched forward flow";
    EXPECT_EQ(f->Stats.LanMatchIcmpErrPackets, 1u);
    EXPECT_EQ(f->Stats.IcmpErrPackets, 1u) << "counted where it passed: it never met the WAN side";
    EXPECT_EQ(f->Stats.Packets, 0u);
    QN_FlowUnref(f);
}

TEST_F(FlowTable, MissingRuleOutputDownAndTheRuleOwner)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    // Rule 300 does not exist (its block was never made): the forward packet removes the flow, a
    // reverse one gets -126.
    ASSERT_EQ(Insert(k, Make(k, 0, 0x80000014U, 300)), 0);
    QN_DP_KEY rev = Key(Ip4(17, Udp(7000, 1000), "10.0.0.2", "10.0.0.1"), wan_);
    QN_FLOW *f = nullptr;
    EXPECT_EQ(Lookup(rev, 1, &f), QN_FLOW_ERR_NO_RULE);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(QN_GetFlowNum(), 2);
    EXPECT_EQ(Lookup(k, 0, &f), 0);
    EXPECT_EQ(QN_GetFlowNum(), 0);

    // A flow that names rule 0 with another policy: -129 for the reverse, removal forward.
    ASSERT_EQ(Insert(k, Make(k, 0, 0x80000099U, 0)), 0);
    EXPECT_EQ(Lookup(rev, 1, &f), QN_FLOW_ERR_DIFF_RULE);
    EXPECT_EQ(Lookup(k, 0, &f), 0);
    EXPECT_EQ(QN_GetFlowNum(), 0);

    // An output that does not exist is down: the forward packet removes the flow.
    uint64_t down = Stat(QN_STATS_IDX_DpMatchFlowIfDown);
    ASSERT_EQ(Insert(k, Make(k, 0, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_QNCONN_C2P, 0x01200005)), 0);
    EXPECT_EQ(Lookup(rev, 1, &f), 1) << "a reverse packet keeps it";
    QN_FlowUnref(f);
    EXPECT_EQ(Lookup(k, 0, &f), 0);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchFlowIfDown), down + 1);
    EXPECT_EQ(QN_GetFlowNum(), 0);
}

TEST_F(FlowTable, RouteLearning)
{
    // A LAN flow whose reply goes to LAN 5; the next packet of the connection comes from LAN 7:
    // the return route is learned.
    QN_DP_WORKER_INPUT lan5 = Input(QN_MATCH_TYPE_LAN, 5), lan7 = Input(QN_MATCH_TYPE_LAN, 7);
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), lan5);
    QN_DUAL_FLOW *d = Make(k);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(k, d), 0);
    QN_DP_KEY again = Key(Ip4(17, Udp(1000, 7000)), lan7);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(Lookup(again, 0, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->Flow[1].Acts[0].OutputIdType, QN_CONF_DP_IF_TYPE_LAN);
    EXPECT_EQ(d->Flow[1].Acts[0].OutputId, 7u);
    EXPECT_TRUE(d->Flow[1].Acts[0].Flags & QN_FLOW_ACT_F_LEARN_ASYM);
    // A do-not-learn mark stops it.
    QN_FlagSet(&d->Flow[1].Flags2, QN_FLOW_F2_NOT_LEARN_ACTION);
    ASSERT_EQ(Lookup(k, 0, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->Flow[1].Acts[0].OutputId, 7u);
    QN_DualFlowScheduleDestroy(d);
    QN_DualFlowUnref(d);

    // Between two tunnel endpoints a forward flow learns its return connection only where the
    // arriving packet's source address is not above its destination.
    struct Case {
        const char *Src, *Dst; // of the forward flow; the reply comes the other way
        bool Learns;
    } cases[] = {{"10.0.0.1", "10.0.0.2", false}, {"10.0.0.9", "10.0.0.2", true}};
    for (const Case &c : cases) {
        QN_DP_KEY fk = Key(Ip4(17, Udp(1000, 7000), c.Src, c.Dst), local_);
        QN_DUAL_FLOW *t = Make(fk, 0, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_QNCONN_C2C, 0x01200001);
        QN_DualFlowRef(t);
        ASSERT_EQ(Insert(fk, t), 0);
        QN_DP_KEY reply = Key(Ip4(17, Udp(7000, 1000), c.Dst, c.Src), Input(QN_NETIO_TYPE_C2C, 0x01200002));
        ASSERT_EQ(Lookup(reply, 0, &f), 1) << c.Src;
        QN_FlowUnref(f);
        EXPECT_EQ(t->Flow[0].Acts[0].OutputId, c.Learns ? 0x01200002u : 0x01200001u) << c.Src;
        QN_DualFlowScheduleDestroy(t);
        QN_DualFlowUnref(t);
    }

    // WAN side: a flow to the local host whose reply arrives from a WAN it did not expect hands
    // the reply on to the LAN side and learns that WAN.
    QN_DP_KEY wk = Key(Ip4(17, Udp(2000, 53000)), Input(QN_NETIO_TYPE_WAN, 3));
    QN_DUAL_FLOW *w = Make(wk, 0, 0x8000000aU, kLocalInIdx, QN_CONF_DP_IF_TYPE_LOCAL, 0);
    w->Flow[1].Acts[0].OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
    w->Flow[1].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    w->Flow[0].Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    QN_DualFlowRef(w);
    ASSERT_EQ(Insert(wk, w), 0);
    QN_DP_KEY wr = Key(Ip4(17, Udp(53000, 2000), "10.0.0.2", "10.0.0.1"), Input(QN_NETIO_TYPE_WAN, 4));
    ASSERT_EQ(Lookup(wr, 1, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(w->Flow[0].Acts[0].OutputIdType, QN_CONF_DP_IF_TYPE_WAN);
    EXPECT_EQ(w->Flow[0].Acts[0].OutputId, 4u);
    EXPECT_EQ(w->Flow[1].Acts[1].OutputIdType, QN_DP_IF_TYPE_LAN_BY_ENGINE);
    QN_DualFlowUnref(w);
}

TEST_F(FlowTable, TcpTimeOutsOnAControlledClock)
{
    QN_DP_KEY syn = Key(Ip4(6, Tcp(40000, 80, 0x02)), local_);
    QN_DUAL_FLOW *d = Make(syn);
    QN_FlagSet(&d->Flow[0].Flags2, QN_FLOW_F2_SYN);
    d->SynTime = s_Now;
    EXPECT_EQ(d->TimeOut.load(), 3u);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(syn, d), 0);
    s_Now += 42;
    QN_DP_KEY synack = Key(Ip4(6, Tcp(80, 40000, 0x12), "10.0.0.2", "10.0.0.1"), wan_);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(Lookup(synack, 1, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->TimeOut.load(), 1200u);
    EXPECT_EQ(d->SynRtt, 42u);
    // A FIN while both sides hold SYN halves the time-out on the WAN side.
    QN_DP_KEY fin = Key(Ip4(6, Tcp(80, 40000, 0x11), "10.0.0.2", "10.0.0.1"), wan_);
    ASSERT_EQ(Lookup(fin, 1, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->TimeOut.load(), 600u);
    // The other side's FIN sets the FIN time-out.
    QN_DP_KEY fin2 = Key(Ip4(6, Tcp(40000, 80, 0x11)), local_);
    ASSERT_EQ(Lookup(fin2, 0, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->TimeOut.load(), 30u);
    QN_DP_KEY rst = Key(Ip4(6, Tcp(40000, 80, 0x04)), local_);
    d->TimeOut.store(10);
    ASSERT_EQ(Lookup(rst, 0, &f), 1);
    QN_FlowUnref(f);
    EXPECT_EQ(d->TimeOut.load(), 10u) << "a RST only lowers";
    QN_DualFlowScheduleDestroy(d);
    QN_DualFlowUnref(d);

    // An unanswered SYN leaves within its 3 s plus one pass of the table.
    QN_DP_KEY lone = Key(Ip4(6, Tcp(40001, 81, 0x02)), local_);
    ASSERT_EQ(Insert(lone, Make(lone)), 0);
    int before = QN_GetFlowNum();
    Age(2);
    EXPECT_EQ(QN_GetFlowNum(), before);
    Age(3 + 64);
    EXPECT_EQ(QN_GetFlowNum(), before - 2);
}

TEST_F(FlowTable, UdpAgingAndTheRevalidationRequest)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DP_KEY k2 = Key(Ip4(17, Udp(1001, 7000)), local_);
    ASSERT_EQ(Insert(k, Make(k)), 0);
    ASSERT_EQ(Insert(k2, Make(k2)), 0);
    // One packet every 59 s keeps the first flow; the second goes after 60 s + at most 64 s.
    QN_FLOW *f = nullptr;
    for (int round = 0; round < 3; round++) {
        Age(59);
        ASSERT_EQ(Lookup(k, 0, &f), 1) << round;
        QN_FlowUnref(f);
    }
    EXPECT_EQ(QN_GetFlowNum(), 2);
    EXPECT_EQ(Lookup(k2, 0, &f), 0);

    int32_t v = QN_GetRevalidateVersion();
    QN_SetFlowRevalidate();
    Age(8);
    EXPECT_EQ(QN_GetRevalidateVersion(), v + 1);
    EXPECT_EQ(QN_GetFlowRevalidate(), 0u);
    Age(16);
    EXPECT_EQ(QN_GetRevalidateVersion(), v + 1) << "one request, one update";
}

// A flow is filed under what its first packet brought: the full hash of its tuple (a packet of
// this host) or the 7-bit index of a tunnel header (the peer's flow hash). Packets of the other
// kind find it all the same, in both orders, instead of making a second flow.
TEST_F(FlowTable, ATunnelsSevenBitIndexAndTheTuplesFullHashFindTheSameFlow)
{
    struct Case {
        const char *Name;
        bool FirstFromTunnel; // the flow was made by a tunnel packet
    } cases[] = {{"made by a local packet, answered through a tunnel", false},
                 {"made by a tunnel packet, answered by a local one", true}};
    uint16_t port = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        port++;
        QN_DP_KEY k = Key(Ip4(17, Udp(port, 7000)), local_);
        QN_DP_KEY rk = Key(Ip4(17, Udp(7000, port), "10.0.0.2", "10.0.0.1"), wan_);
        const uint32_t full = _QN_FlowHash(&k.FlowKey, 0);
        ASSERT_NE(_QN_FlowGetFlowHashIdxFromRssHashIdx(full), _QN_FlowGetFlowHashIdxFromRssHashIdx(full & 0x7FU))
            << "the two forms must lie in different buckets for this case to mean anything";
        QN_OPAQUE_PACKET *first = Packet(Ip4(17, Udp(port, 7000)));
        QN_OPAQUE_PACKET *answer = Packet(Ip4(17, Udp(7000, port), "10.0.0.2", "10.0.0.1"));
        QN_OpaquePacketSetHashIdx(c.FirstFromTunnel ? first : answer, full & 0x7FU);
        QN_FLOW *out = nullptr;
        QN_DUAL_FLOW *d = Make(k);
        ASSERT_EQ(QN_DualFlowInsert(&k, d, first, &out, 0, 1), 0);
        QN_DualFlowUnref(d);
        const int before = QN_GetFlowNum();
        QN_FLOW *f = nullptr;
        ASSERT_EQ(QN_FlowTableLookup(&rk, 1, c.FirstFromTunnel ? nullptr : answer, 100, 1, 0, &f), 1);
        EXPECT_EQ(QN_Flow2DualFlow(f), d) << "the answer is the same dual flow's return";
        EXPECT_TRUE(QN_FlowIsRev(f));
        QN_FlowUnref(f);
        EXPECT_EQ(QN_GetFlowNum(), before);
        QN_OpaquePacketDestory(first);
        QN_OpaquePacketDestory(answer);
    }
}

TEST_F(FlowTable, TwoExpiredFlowsInOneBucketGoInOneTick)
{
    QN_DP_KEY a = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DP_KEY b = Key(Ip4(17, Udp(1000, 7000), "10.0.0.1", "10.0.0.3"), local_);
    QN_DUAL_FLOW *da = Make(a), *db = Make(b);
    QN_OPAQUE_PACKET *p = Packet(Ip4(17, Udp(1, 2)));
    QN_OpaquePacketSetHashIdx(p, 0x42);
    QN_FLOW *out = nullptr;
    ASSERT_EQ(QN_DualFlowInsert(&a, da, p, &out, 0, 1), 0);
    ASSERT_EQ(QN_DualFlowInsert(&b, db, p, &out, 0, 1), 0);
    QN_DualFlowUnref(da);
    QN_DualFlowUnref(db);
    QN_OpaquePacketDestory(p);
    s_Now += 61 * 1000;
    // Every bucket is visited once per 64 ticks; all four flows share one bucket.
    for (int i = 0; i < 64 && QN_GetFlowNum() != 0; i++) {
        int before = QN_GetFlowNum();
        _QN_FlowTimerFunc();
        EXPECT_TRUE(QN_GetFlowNum() == before || QN_GetFlowNum() == 0) << "both dual flows in the same tick";
    }
    EXPECT_EQ(QN_GetFlowNum(), 0);
}

// An IMC request of module 11 with Payload; answers the reply code and data.
int Imc(uint16_t Op, const void *Payload, size_t Len, std::string *Data = nullptr)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_FLOW, Op);
    if (Len != 0)
        QN_ImcSafeSetRequestPayload(m, Payload, Len);
    int ret = _QN_FlowImcConfFunc(m);
    QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    EXPECT_EQ(h->RetCode, ret);
    if (Data != nullptr)
        Data->assign(QN_ImcReplyPayload(m), static_cast<size_t>(h->PayloadBytes));
    QN_FlexMsgFree(m);
    return ret;
}

// The agent's record of a dual flow: both directions with their keys, counters and outputs, the
// per-direction ids unshifted and the policy id with its locality bit. A record that held another
// dual flow keeps nothing of it (no domain, no addresses for a key of another ether type).
TEST_F(FlowTable, DualFlowRecordForTheAgent)
{
    const QN_DP_WORKER_INPUT local6 = Input(QN_NETIO_TYPE_LOCAL, 0, true, QN_NETIO_TYPE_WAN, 1);
    static char domain[QN_CONF_DUAL_FLOW_DOMAIN_LEN] = "example.test";
    const struct {
        const char *Name;
        QN_DP_KEY Key;
        uint16_t EthType; // 0: as parsed
        bool Domain;
        uint32_t IpType;
        const char *Src, *Dst; // the first direction's addresses in the record, as text
    } cases[] = {
        {"ipv4 udp with a domain", Key(Ip4(17, Udp(1000, 7000)), local_), 0, true, QN_IN_ADDR_TYPE_IPV4, "10.0.0.1",
         "10.0.0.2"},
        {"ipv6 tcp", Key(Ip6(6, Tcp(1000, 443, 0x02)), local6), 0, false, QN_IN_ADDR_TYPE_IPV6, "2001:db8::1",
         "2001:db8::2"},
        {"another ether type", Key(Ip4(17, Udp(1000, 7000)), local_), 0x0806, false, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        QN_DUAL_FLOW *d = Make(c.Key, 7, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_QNCONN_C2C, 0x01200005U);
        ASSERT_NE(d, nullptr) << c.Name;
        if (c.EthType != 0)
            d->Flow[0].Key.EthType = d->Flow[1].Key.EthType = htons(c.EthType);
        d->Domain = c.Domain ? domain : nullptr;
        d->CreateTime = 1700000000;
        d->TimeOut.store(60);
        d->Flow[0].Stats.Packets = 3;
        d->Flow[0].Stats.Bytes = 300;
        d->Flow[1].Stats.Packets = 2;
        d->Flow[0].Acts[0].OutputPhyIfIndex = 9;
        QN_FlagSet(&d->Flow[1].Flags3, QN_FLOW_F3_RELATED);
        QN_CONF_DUAL_FLOW rec;
        memset(&rec, 0xa5, sizeof(rec));
        {
            QN_RcuReadGuard rcu;
            QN_DualFlowDumpToConf_RCU(&rec, d);
        }
        EXPECT_EQ(rec.StartTime, 1700000000u) << c.Name;
        EXPECT_EQ(rec.TimeOut, 60u) << c.Name;
        EXPECT_EQ(std::string(rec.Domain), c.Domain ? "example.test" : "") << c.Name;
        for (int dir = 0; dir < 2; dir++) {
            const QN_CONF_FLOW &f = rec.Flow[dir];
            const QN_FLOW &src = d->Flow[dir];
            EXPECT_EQ(f.FlowId, src.FlowId) << c.Name << " dir " << dir;
            EXPECT_EQ(f.PolicyId, 0x80000014U) << c.Name;
            EXPECT_EQ(f.CustomerId, 7u) << c.Name;
            EXPECT_EQ(f.Related, dir) << c.Name;
            EXPECT_EQ(f.FlowKey.Proto, src.Key.Proto) << c.Name;
            EXPECT_EQ(f.FlowKey.SrcPort, src.Key.SrcPort) << c.Name;
            EXPECT_EQ(f.FlowKey.DstPort, src.Key.DstPort) << c.Name;
            EXPECT_EQ(f.FlowKey.IpType, c.IpType) << c.Name;
            EXPECT_EQ(f.FlowStats.PacketCount, dir == 0 ? 3u : 2u) << c.Name;
            EXPECT_EQ(f.FlowStats.ByteCount, dir == 0 ? 300u : 0u) << c.Name;
            for (int side = 0; side < 2; side++) {
                EXPECT_EQ(f.FlowActs[side].OutputIdType, src.Acts[side].OutputIdType) << c.Name;
                EXPECT_EQ(f.FlowActs[side].OutputId, src.Acts[side].OutputId) << c.Name;
                EXPECT_EQ(f.FlowActs[side].OutputPhyIfIndex, src.Acts[side].OutputPhyIfIndex) << c.Name;
            }
        }
        EXPECT_EQ(d->Flow[0].FlowId + 1, d->Flow[1].FlowId) << c.Name << ": the ids of one dual flow";
        EXPECT_EQ(rec.Flow[0].FlowActs[0].OutputId, 0x01200005U) << c.Name;
        EXPECT_EQ(rec.Flow[0].FlowActs[0].OutputPhyIfIndex, 9u) << c.Name;
        char src[64] = "", dst[64] = "";
        if (c.Src == nullptr) {
            const QN_CONF_FLOW_ADDR_PAIR zero = {};
            EXPECT_EQ(memcmp(&rec.Flow[0].FlowKey.Addr, &zero, sizeof(zero)), 0) << c.Name;
        } else if (c.IpType == QN_IN_ADDR_TYPE_IPV4) {
            inet_ntop(AF_INET, &rec.Flow[0].FlowKey.Addr.V4.SrcAddr, src, sizeof(src));
            inet_ntop(AF_INET, &rec.Flow[0].FlowKey.Addr.V4.DstAddr, dst, sizeof(dst));
        } else if (c.IpType == QN_IN_ADDR_TYPE_IPV6) {
            inet_ntop(AF_INET6, rec.Flow[0].FlowKey.Addr.V6.SrcAddr, src, sizeof(src));
            inet_ntop(AF_INET6, rec.Flow[0].FlowKey.Addr.V6.DstAddr, dst, sizeof(dst));
        }
        EXPECT_EQ(std::string(src), c.Src != nullptr ? c.Src : "") << c.Name;
        EXPECT_EQ(std::string(dst), c.Dst != nullptr ? c.Dst : "") << c.Name;
        d->Domain = nullptr;
        QN_DualFlowUnref(d);
    }
}

TEST_F(FlowTable, ImcModule11)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DP_KEY k2 = Key(Ip4(6, Tcp(1000, 80, 0x10)), local_);
    QN_DUAL_FLOW *d = Make(k);
    d->Flow[0].Stats.Packets = 10;
    uint32_t id = d->Flow[0].FlowId >> 1;
    ASSERT_EQ(Insert(k, d), 0);
    ASSERT_EQ(Insert(k2, Make(k2)), 0);

    std::string data;
    ASSERT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_NUM, nullptr, 0, &data), 0);
    ASSERT_EQ(data.size(), 4u);
    uint32_t n;
    memcpy(&n, data.data(), 4);
    EXPECT_EQ(n, 2u);

    QN_FLOW_QUERY_PARAM q;
    memset(&q, 0, sizeof(q));
    q.QueryKey.Proto = 17;
    q.QueryKey.DstPort = 7000;
    q.DualFlowNum = 64;
    ASSERT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, sizeof(q), &data), 0);
    ASSERT_EQ(data.size(), 8u + 528u);
    QN_CONF_DUAL_FLOW rec;
    memcpy(&n, data.data(), 4);
    memcpy(&rec, data.data() + 8, sizeof(rec));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(rec.Flow[0].FlowStats.PacketCount, 10u);
    EXPECT_EQ(rec.Flow[0].FlowKey.SrcPort, 1000);
    EXPECT_EQ(rec.Flow[0].FlowKey.Addr.V4.DstAddr, Addr4("10.0.0.2"));
    EXPECT_EQ(rec.Flow[0].FlowActs[0].OutputIdType, QN_CONF_DP_IF_TYPE_LOCAL);
    EXPECT_EQ(rec.TimeOut, 60u);
    EXPECT_EQ(rec.Domain[0], '\0');

    q.DualFlowNum = 0;
    ASSERT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, sizeof(q), &data), 0);
    EXPECT_EQ(data, std::string(8, '\0')) << "no dual flow asked, none given";
    q.DualFlowNum = 65;
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, sizeof(q)), -EINVAL);
    q.DualFlowNum = 1;
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, 51), -EINVAL);

    // All fields zero: the first dual flow of the lowest bucket.
    memset(&q.QueryKey, 0, sizeof(q.QueryKey));
    ASSERT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, sizeof(q), &data), 0);
    EXPECT_EQ(data.size(), 8u + 528u);

    QN_CONF_FLOW_DEL_PARAM del = {id};
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_DEL_DUALFLOW, &del, sizeof(del)), 0);
    EXPECT_EQ(QN_GetFlowNum(), 2);
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_DEL_DUALFLOW, &del, sizeof(del)), -ENOENT);
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_DEL_DUALFLOW, &del, 3), -EINVAL);
    EXPECT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_REVALIDATE, nullptr, 0), 0);
    EXPECT_EQ(QN_GetFlowRevalidate(), 1u);
    QN_ResetFlowRevalidate();
    EXPECT_EQ(Imc(7, nullptr, 0), -EINVAL);
}

// A flow query that names an address matches only flows of the address's family: an IPv4
// address read from an IPv6 flow's key is four bytes of its source, and an IPv6 address read from
// an IPv4 flow's key is its two addresses and padding.
TEST_F(FlowTable, FlowQueryByAddressKeepsToItsFamily)
{
    // The IPv6 flow's source holds 10.0.0.2 in its bytes 4 to 7; the IPv4 flow goes to 10.0.0.2.
    QN_DP_KEY k4 = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DP_KEY k6 = Key(Ip6(17, Udp(1000, 7000), "2001:db8:a00:2::1", "2001:db8::2"),
                       Input(QN_NETIO_TYPE_LOCAL, 0, true, QN_NETIO_TYPE_WAN, 1));
    ASSERT_EQ(Insert(k4, Make(k4, 0, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_LOCAL, 4)), 0);
    ASSERT_EQ(Insert(k6, Make(k6, 0, 0x80000014U, kLocalOutIdx, QN_CONF_DP_IF_TYPE_LOCAL, 6)), 0);
    struct Case {
        const char *Name;
        uint32_t IpType;
        const char *Src;            // null: any
        const char *Dst;            // null: any
        std::vector<uint32_t> Want; // the output ids of the flows found
    };
    const Case cases[] = {
        {"IPv4 destination", QN_IN_ADDR_TYPE_IPV4, nullptr, "10.0.0.2", {4}},
        {"IPv6 destination", QN_IN_ADDR_TYPE_IPV6, nullptr, "2001:db8::2", {6}},
        {"IPv6 source made of the IPv4 flow's addresses", QN_IN_ADDR_TYPE_IPV6, "a00:1:a00:2::", nullptr, {}},
        {"no address: either family", QN_IN_ADDR_TYPE_IPV4, nullptr, nullptr, {4, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_FLOW_QUERY_PARAM q;
        memset(&q, 0, sizeof(q));
        q.QueryKey.IpType = c.IpType;
        const int af = c.IpType == QN_IN_ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET;
        void *src = af == AF_INET6 ? static_cast<void *>(q.QueryKey.Addr.V6.SrcAddr) : &q.QueryKey.Addr.V4.SrcAddr;
        void *dst = af == AF_INET6 ? static_cast<void *>(q.QueryKey.Addr.V6.DstAddr) : &q.QueryKey.Addr.V4.DstAddr;
        ASSERT_TRUE(c.Src == nullptr || inet_pton(af, c.Src, src) == 1);
        ASSERT_TRUE(c.Dst == nullptr || inet_pton(af, c.Dst, dst) == 1);
        q.QueryKey.Proto = 17;
        q.QueryKey.DstPort = 7000;
        q.DualFlowNum = 64;
        std::string data;
        ASSERT_EQ(Imc(QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY, &q, sizeof(q), &data), 0);
        uint32_t n = 0;
        ASSERT_GE(data.size(), 4u);
        memcpy(&n, data.data(), 4);
        ASSERT_EQ(data.size(), 8u + n * sizeof(QN_CONF_DUAL_FLOW));
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < n; i++) {
            QN_CONF_DUAL_FLOW rec;
            memcpy(&rec, data.data() + 8 + i * sizeof(rec), sizeof(rec));
            got.push_back(rec.Flow[0].FlowActs[0].OutputId);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.Want);
    }
}

TEST_F(FlowTable, EnumeratorSurvivesDeletion)
{
    QN_DP_KEY keys[3] = {Key(Ip4(17, Udp(1, 7000)), local_), Key(Ip4(17, Udp(2, 7000)), local_),
                         Key(Ip4(17, Udp(3, 7000)), local_)};
    QN_OPAQUE_PACKET *p = Packet(Ip4(17, Udp(1, 2)));
    QN_OpaquePacketSetHashIdx(p, 0x99);
    for (QN_DP_KEY &k : keys) {
        QN_DUAL_FLOW *d = Make(k);
        QN_FLOW *out = nullptr;
        ASSERT_EQ(QN_DualFlowInsert(&k, d, p, &out, 0, 1), 0);
        QN_DualFlowUnref(d);
    }
    QN_OpaquePacketDestory(p);
    QN_DUAL_FLOW_ENUM *e = QN_DualFlowEnumAlloc();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(QN_DualFlowEnumAlloc(), nullptr) << "one enumeration at a time";
    ASSERT_EQ(QN_DualFlowEnumNext(e), 1);
    QN_DualFlowScheduleDestroy(QN_DualFlowEnumCurrent(e));
    int more = 0;
    while (QN_DualFlowEnumNext(e) == 1)
        more++;
    EXPECT_EQ(more, 2);
    EXPECT_EQ(QN_DualFlowEnumCnt(e), 3u);
    QN_DualFlowEnumFree(e);
    e = QN_DualFlowEnumAlloc();
    ASSERT_NE(e, nullptr);
    QN_DualFlowEnumFree(e);
}

TEST_F(FlowTable, GoldenFlowText)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DUAL_FLOW *d = Make(k);
    d->CreateTime = 1700000000;
    d->TimeOut.store(60);
    QN_FlowSetHashIdx(&d->Flow[0], 0x85);
    QN_FlowSetHashIdx(&d->Flow[1], 0x85);
    d->Flow[0].FlowId = 20;
    d->Flow[1].FlowId = 21;
    d->Flow[0].RevalVer = d->Flow[1].RevalVer = 1;
    d->Flow[0].Stats.Packets = 10;
    d->Flow[0].Stats.Bytes = 320;
    d->Flow[0].Stats.LanMatchPackets = 10;
    d->Flow[0].Stats.LanMatchBytes = 320;
    char buf[2048];
    uint32_t n = QN_DualFlowPrintf(buf, sizeof(buf), d, 3);
    ASSERT_LT(n, sizeof(buf));
    EXPECT_EQ(std::string(buf, n),
              "flow[3:0]           flowid=10 customerid=0 policyid=2147483668(local:20) hashidx=133 "
              "flowhashidx=2561 lttindex=0 engineid=0 dir=0 revalver=1 policyver=0 passid=0 "
              "stats=(n_packets=10(Mlan:10 Mwan:0) n_bytes=320(Mlan:320 Mwan:0) n_icmperrorpackets=0(Mlan:0 Mwan:0) "
              "n_icmperrorbytes=0(Mlan:0 Mwan:0) create_time=1700000000 idle_time(s)=0 time_out(s)=60) "
              "match=(vpn=0 ethtype=ip srcip=10.0.0.1 dstip=10.0.0.2 proto=udp srcport=1000 dstport=7000) "
              "lan_actions=(output=local layer-3) wan_actions=(output=drop layer-3)\n"
              "flow[3:1]           flowid=10 customerid=0 policyid=2147483668(local:20) hashidx=133 "
              "flowhashidx=2561 lttindex=0 engineid=0 dir=0 revalver=1 policyver=0 passid=0 "
              "stats=(n_packets=0(Mlan:0 Mwan:0) n_bytes=0(Mlan:0 Mwan:0) n_icmperrorpackets=0(Mlan:0 Mwan:0) "
              "n_icmperrorbytes=0(Mlan:0 Mwan:0) create_time=1700000000 idle_time(s)=0 time_out(s)=60) "
              "match=(vpn=0 ethtype=ip srcip=10.0.0.2 dstip=10.0.0.1 proto=udp srcport=7000 dstport=1000) "
              "lan_actions=(output=local layer-3) wan_actions=(output=tolanmatch-engine layer-3)\n");
    // A text that does not fit reports the whole size.
    EXPECT_EQ(QN_DualFlowPrintf(buf, 100, d, 3), 100u);
    EXPECT_EQ(QN_DualFlowPrintf(buf, sizeof(buf), nullptr, 0), 0u);
    QN_DualFlowUnref(d);
    n = QN_FlowTblInfoPrintf(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n),
              "Flow Table\nVersion v.6.1.0.1436\nFlow Revalidate: 0\nTable Size: 65536\nFlow Number: 0\n\n");
}

TEST_F(FlowTable, EngineHooksByIdAndHash)
{
    QN_DP_KEY k = Key(Ip4(17, Udp(1000, 7000)), local_);
    QN_DUAL_FLOW *d = Make(k);
    QN_DualFlowRef(d);
    ASSERT_EQ(Insert(k, d), 0);
    uint32_t hash = QN_FlowHashIdx(&d->Flow[0]);
    EXPECT_EQ(QN_FlowThrottle(12345, hash), 0xffffffffu) << "unknown flow";
    EXPECT_EQ(QN_FlowThrottle(d->Flow[0].FlowId, hash), 0xffffffffu) << "only the rule's limit, which passes";
    QN_FlowSetForceFragFlag(d->Flow[0].FlowId, hash);
    EXPECT_TRUE(QN_FlagTest(&d->Flow[0].Acts[0].Flags2, QN_FLOW_ACT_F2_CLEAR_DF));
    QN_FlowPmtuIgnoredSet(d->Flow[1].FlowId, QN_FlowHashIdx(&d->Flow[1]));
    EXPECT_TRUE(QN_FlagTest(&d->Flow[1].Flags3, QN_FLOW_F3_PMTU_IGNORED));
    QN_DualFlowUnref(d);
}

} // namespace
