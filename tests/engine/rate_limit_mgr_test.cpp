// The engine's rate-limit manager on a fake platform clock and a fake throttle answer: entries
// by id in shared buckets, the 32 ms poll, the wake of every waiting direction in queue order,
// and re-marking.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "engine/platform/orvapi.h"
#include "engine/private/orvexEngineRateLimit.h"
#include "engine/private/orvexEngineTcpFlowControl.h"

namespace {

uint64_t s_NowMs = 1000;
std::set<uint32_t> s_Throttled;
std::vector<uint32_t> s_Asked;

class RateLimitMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_NowMs = 1000;
        s_Throttled.clear();
        s_Asked.clear();
        QN_ENGINE_PLATFORM_OPS ops{};
        ops.GetMilliSecondTicks = [] { return s_NowMs; };
        ops.RateLimitIsThrottle = [](uint32_t Id) -> uint32_t {
            s_Asked.push_back(Id);
            return s_Throttled.count(Id) != 0 ? 1U : 0U;
        };
        QN_EnginePlatformSetOps(&ops);
        engine_.reset(new ORV_ENGINE());
        ORV_ERateLimitMgrInit(engine_.get());
    }
    void TearDown() override
    {
        ORV_ERateLimitMgrUninit(engine_.get());
        QN_EnginePlatformSetOps(nullptr);
    }
    // An accelerated extension whose links never saw a SYN: waking it goes to the TCP engine,
    // which has no window to reopen there and sends nothing.
    ORV_FLOW_BASE_TCP_EXT *Ext()
    {
        exts_.emplace_back(new ORV_FLOW_TCP_EXT());
        ORV_FLOW_BASE_TCP_EXT *e = &exts_.back()->Base;
        e->IsAcc = 1;
        e->W2L.IsW2L = 1;
        return e;
    }
    void ThrottleBy(ORV_QN_FLOW_RATE *Rate, uint32_t Id)
    {
        ORV_ERateLimitAddThrottledId(engine_.get(), Rate, Id);
        ORV_ERateLimitThrottle(engine_.get(), Rate);
    }
    std::vector<ORV_QN_FLOW_RATE *> Waiting(uint32_t Id)
    {
        std::vector<ORV_QN_FLOW_RATE *> out;
        ORV_QN_RATE_LIMIT *r = _ORV_ERateLimitFind(engine_.get(), Id);
        if (r == nullptr)
            return out;
        for (ORV_LIST *n = r->FlowList.Next; n != &r->FlowList; n = n->Next)
            out.push_back(QN_CONTAINER_OF(n, ORV_QN_FLOW_RATE, ListNode));
        return out;
    }
    std::unique_ptr<ORV_ENGINE> engine_;
    std::vector<std::unique_ptr<ORV_FLOW_TCP_EXT>> exts_;
};

TEST_F(RateLimitMgr, NothingWaitingNeverShortensTheSleep)
{
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), ORV_RATE_LIMIT_NO_TIMEOUT);
    EXPECT_TRUE(s_Asked.empty());
}

TEST_F(RateLimitMgr, SharedBucketKeepsIdsApartAndWakesInQueueOrder)
{
    ORV_FLOW_BASE_TCP_EXT *a = Ext(), *b = Ext(), *c = Ext();
    ThrottleBy(&a->L2W, 5);
    ThrottleBy(&b->W2L, 261); // the same bucket as 5
    ThrottleBy(&c->L2W, 5);
    ThrottleBy(&a->W2L, 5);
    EXPECT_EQ(engine_->RateLimitMgr.RateLimitCnt, 2u);
    EXPECT_NE(_ORV_ERateLimitFind(engine_.get(), 5), _ORV_ERateLimitFind(engine_.get(), 261));
    EXPECT_EQ(Waiting(5), (std::vector<ORV_QN_FLOW_RATE *>{&a->L2W, &c->L2W, &a->W2L}));
    EXPECT_EQ(Waiting(261), (std::vector<ORV_QN_FLOW_RATE *>{&b->W2L}));

    s_Throttled = {5, 261};
    s_NowMs += 10;
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), 22);
    EXPECT_TRUE(s_Asked.empty());
    s_NowMs += 22;
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), 32) << "both still throttled, asked again in 32 ms";
    EXPECT_EQ(s_Asked, (std::vector<uint32_t>{5, 261}));

    s_Throttled = {261};
    s_NowMs += 32;
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), 32);
    EXPECT_TRUE(Waiting(5).empty());
    for (ORV_QN_FLOW_RATE *r : {&a->L2W, &c->L2W, &a->W2L}) {
        EXPECT_FALSE(r->IsThrottle);
        EXPECT_FALSE(ORV_ListIsNodeLinked(&r->ListNode));
    }
    EXPECT_TRUE(b->W2L.IsThrottle);
    EXPECT_NE(_ORV_ERateLimitFind(engine_.get(), 5), nullptr) << "the entry stays in its bucket";

    s_Throttled.clear();
    s_NowMs += 32;
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), ORV_RATE_LIMIT_NO_TIMEOUT);
    EXPECT_FALSE(b->W2L.IsThrottle);
}

TEST_F(RateLimitMgr, RemarkingAndUnthrottle)
{
    ORV_FLOW_BASE_TCP_EXT *a = Ext(), *b = Ext();
    ThrottleBy(&a->L2W, 7);
    ThrottleBy(&a->L2W, 7);
    EXPECT_EQ(Waiting(7).size(), 1u) << "the same id changes nothing";
    ThrottleBy(&a->L2W, 8);
    EXPECT_TRUE(Waiting(7).empty());
    EXPECT_EQ(Waiting(8).size(), 1u);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&_ORV_ERateLimitFind(engine_.get(), 7)->ListNode))
        << "the emptied entry is no longer polled";

    ThrottleBy(&b->L2W, 8);
    ORV_ERateLimitUnthrottle(engine_.get(), &a->L2W, TRUE);
    EXPECT_FALSE(a->L2W.IsThrottle);
    EXPECT_EQ(Waiting(8), (std::vector<ORV_QN_FLOW_RATE *>{&b->L2W}));
    ORV_ERateLimitUnthrottle(engine_.get(), &b->L2W, TRUE);
    EXPECT_EQ(ORV_ERateLimitProcess(engine_.get()), ORV_RATE_LIMIT_NO_TIMEOUT);

    // Marked but without a queue of its own id, the record is never queued.
    a->W2L.IsThrottle = 1;
    a->W2L.RateLimitId = 99;
    ORV_ERateLimitThrottle(engine_.get(), &a->W2L);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&a->W2L.ListNode));
}

// The entry of an id is made once; directions join its flow list through the timer call, which
// arms the id's poll once, and the poll is disarmed only when the list is empty. A closed window
// queues the throttled direction it names, and nothing for a direction not throttled.
TEST_F(RateLimitMgr, EntriesTimersAndTheClosedWindowsQueue)
{
    ORV_ENGINE *e = engine_.get();
    EXPECT_EQ(ORV_ERateLimitCreateIdIfNotExist(e, 12), 1u) << "made";
    EXPECT_EQ(ORV_ERateLimitCreateIdIfNotExist(e, 12), 0u) << "already there";
    EXPECT_EQ(e->RateLimitMgr.RateLimitCnt, 1u);
    ORV_QN_RATE_LIMIT *r = _ORV_ERateLimitFind(e, 12);
    ASSERT_NE(r, nullptr);

    ORV_FLOW_BASE_TCP_EXT *a = Ext(), *b = Ext();
    a->L2W.RateLimitId = b->W2L.RateLimitId = 12;
    ORV_ERateLimitThrottleSetTimer(e, &a->L2W);
    EXPECT_TRUE(ORV_ListIsNodeLinked(&r->ListNode));
    const int32_t due = r->TimeoutTimeMS;
    s_NowMs += 5;
    ORV_ERateLimitThrottleSetTimer(e, &b->W2L);
    EXPECT_EQ(r->TimeoutTimeMS, due) << "an armed poll keeps its time";
    EXPECT_EQ(ORV_ERateLimitProcess(e), 27);
    EXPECT_EQ(Waiting(12), (std::vector<ORV_QN_FLOW_RATE *>{&a->L2W, &b->W2L}));
    ORV_ERateLimitThrottleRemoveTimer(e, 12);
    EXPECT_TRUE(ORV_ListIsNodeLinked(&r->ListNode)) << "directions still wait";
    ORV_ListRemoveNode(&a->L2W.ListNode);
    ORV_ListRemoveNode(&b->W2L.ListNode);
    ORV_ERateLimitThrottleRemoveTimer(e, 12);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&r->ListNode));
    ORV_ERateLimitThrottleRemoveTimer(e, 13); // no entry: nothing
    a->L2W.RateLimitId = 13;
    ORV_ERateLimitThrottleSetTimer(e, &a->L2W);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&a->L2W.ListNode)) << "an id without an entry queues nothing";

    ORV_ERateLimitAddThrottledId(e, &a->W2L, 12);
    ORV_ERateLimitThrottleFlow(e, a, FALSE);
    EXPECT_TRUE(Waiting(12).empty()) << "the L2W direction is not throttled";
    ORV_ERateLimitThrottleFlow(e, a, TRUE);
    EXPECT_EQ(Waiting(12), (std::vector<ORV_QN_FLOW_RATE *>{&a->W2L}));
    ORV_ERateLimitThrottleFlow(e, a, TRUE);
    EXPECT_EQ(Waiting(12).size(), 1u) << "queued once";
}

} // namespace
