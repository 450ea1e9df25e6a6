#include "engine/private/orvexEngineRateLimit.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpFlowControl.h"

namespace {

ORV_SH_LIST *_ORV_ERateLimitHashBucket(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    return &Engine->RateLimitMgr.Bucket[RateLimitId & (ORV_RATE_LIMIT_BUCKETS - 1)];
}

ORV_QN_RATE_LIMIT *_ORV_ERateLimitHashFind(ORV_SH_LIST *Head, uint32_t RateLimitId)
{
    ORV_LIST *first = *Head;
    if (first == nullptr)
        return nullptr;
    ORV_LIST *n = first;
    do {
        ORV_QN_RATE_LIMIT *r = QN_CONTAINER_OF(n, ORV_QN_RATE_LIMIT, HashNode);
        if (r->RateLimitId == RateLimitId)
            return r;
        n = n->Next;
    } while (n != first);
    return nullptr;
}

ORV_QN_RATE_LIMIT *EntryOfList(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_QN_RATE_LIMIT, ListNode);
}

ORV_QN_FLOW_RATE *RateOfList(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_QN_FLOW_RATE, ListNode);
}

ORV_FLOW_BASE_TCP_EXT *ExtOfRate(ORV_QN_FLOW_RATE *Rate)
{
    return Rate->IsW2L ? QN_CONTAINER_OF(Rate, ORV_FLOW_BASE_TCP_EXT, W2L)
                       : QN_CONTAINER_OF(Rate, ORV_FLOW_BASE_TCP_EXT, L2W);
}

void Wake(ORV_QN_FLOW_RATE *Rate)
{
    Rate->IsThrottle = 0;
    ORV_FLOW_BASE_TCP_EXT *ext = ExtOfRate(Rate);
    if (ext->IsAcc)
        ORV_ETcpOnRateLimitUnthrottle(ext, Rate->IsW2L ? TRUE : FALSE);
    else
        ORV_EFlowOnRateLimitUnthrottle(reinterpret_cast<ORV_FLOW_TCP_EXT_NA *>(ext), Rate->IsW2L ? TRUE : FALSE);
}

} // namespace

ORV_QN_RATE_LIMIT *_ORV_ERateLimitFind(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    return _ORV_ERateLimitHashFind(_ORV_ERateLimitHashBucket(Engine, RateLimitId), RateLimitId);
}

void ORV_ERateLimitMgrInit(ORV_ENGINE *Engine)
{
    ORV_RATE_LIMIT_MGR &m = Engine->RateLimitMgr;
    ORV_ListInit(&m.ThrottleList);
    m.RateLimitCnt = 0;
    for (ORV_SH_LIST &b : m.Bucket)
        ORV_ShListInit(&b);
}

void ORV_ERateLimitMgrUninit(ORV_ENGINE *Engine)
{
    ORV_RATE_LIMIT_MGR &m = Engine->RateLimitMgr;
    for (ORV_SH_LIST &b : m.Bucket) {
        while (!ORV_ShListIsEmpty(&b)) {
            ORV_LIST *n = b;
            ORV_ShListRemoveNode(&b, n);
            ORV_QN_RATE_LIMIT *r = QN_CONTAINER_OF(n, ORV_QN_RATE_LIMIT, HashNode);
            if (ORV_ListIsNodeLinked(&r->ListNode))
                ORV_ListRemoveNode(&r->ListNode);
            // Flow directions still listed are the flows' own memory: they only lose the link.
            while (!ORV_ListIsEmpty(&r->FlowList)) {
                ORV_QN_FLOW_RATE *rate = RateOfList(r->FlowList.Next);
                ORV_ListRemoveNode(&rate->ListNode);
                rate->IsThrottle = 0;
            }
            ORV_BaseMemFree(r);
            m.RateLimitCnt--;
        }
    }
    if (m.ThrottleList.Next != nullptr)
        ORV_ListInit(&m.ThrottleList);
}

ORV_STATUS ORV_ERateLimitCreateIdIfNotExist(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    ORV_SH_LIST *head = _ORV_ERateLimitHashBucket(Engine, RateLimitId);
    if (_ORV_ERateLimitHashFind(head, RateLimitId) != nullptr)
        return ORV_STATUS_OK;
    auto *r = static_cast<ORV_QN_RATE_LIMIT *>(ORV_BaseMemAllocZero(sizeof(ORV_QN_RATE_LIMIT)));
    if (r == nullptr)
        return ORV_STATUS_OUTOFMEMORY;
    ORV_ShListInsertHeadNode(head, &r->HashNode);
    ORV_ListInit(&r->FlowList);
    r->RateLimitId = RateLimitId;
    Engine->RateLimitMgr.RateLimitCnt++;
    return ORV_STATUS_FALSE;
}

void ORV_ERateLimitAddThrottledId(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate, uint32_t RateLimitId)
{
    if (Rate->IsThrottle && Rate->RateLimitId == RateLimitId)
        return;
    ORV_ERateLimitUnthrottle(Engine, Rate, TRUE);
    Rate->RateLimitId = RateLimitId;
    Rate->IsThrottle = 1;
    ORV_ERateLimitCreateIdIfNotExist(Engine, RateLimitId);
}

void ORV_ERateLimitThrottleSetTimer(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate)
{
    ORV_QN_RATE_LIMIT *r = _ORV_ERateLimitFind(Engine, Rate->RateLimitId);
    if (r == nullptr)
        return;
    ORV_ListInsertTailNode(&r->FlowList, &Rate->ListNode);
    if (!ORV_ListIsNodeLinked(&r->ListNode)) {
        r->TimeoutTimeMS = ORV_BaseGetMilliSecondTicks() + ORV_RATE_LIMIT_POLL_MS;
        ORV_ListInsertTailNode(&Engine->RateLimitMgr.ThrottleList, &r->ListNode);
    }
}

void ORV_ERateLimitThrottle(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate)
{
    if (!Rate->IsThrottle || ORV_ListIsNodeLinked(&Rate->ListNode))
        return;
    ORV_ERateLimitThrottleSetTimer(Engine, Rate);
}

void ORV_ERateLimitThrottleRemoveTimer(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    ORV_QN_RATE_LIMIT *r = _ORV_ERateLimitFind(Engine, RateLimitId);
    if (r != nullptr && ORV_ListIsEmpty(&r->FlowList) && ORV_ListIsNodeLinked(&r->ListNode))
        ORV_ListRemoveNode(&r->ListNode);
}

void ORV_ERateLimitUnthrottle(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate, BOOL RemoveTimeout)
{
    if (RemoveTimeout && ORV_ListIsNodeLinked(&Rate->ListNode)) {
        const bool only = ORV_ListIsTheOnlyNode(&Rate->ListNode);
        ORV_ListRemoveNode(&Rate->ListNode);
        if (only)
            ORV_ERateLimitThrottleRemoveTimer(Engine, Rate->RateLimitId);
    }
    Rate->IsThrottle = 0;
}

void ORV_ERateLimitThrottleFlow(ORV_ENGINE *Engine, ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsThrottleW2L)
{
    ORV_ERateLimitThrottle(Engine, IsThrottleW2L ? &Ext->W2L : &Ext->L2W);
}

void ORV_EFlowSetTcpThrottle(ORV_FLOW_BASE_TCP_EXT *Ext, ORV_FLOW *Flow)
{
    ORV_ENGINE *e = Flow->Engine;
    const uint32_t l2w = ORV_BaseRateLimitFlow(Flow->QN.L2WFlowId, Flow->QN.L2WHashIdx);
    if (static_cast<int32_t>(l2w) >= 0)
        ORV_ERateLimitAddThrottledId(e, &Ext->L2W, l2w & 0xffffU);
    else
        ORV_ERateLimitUnthrottle(e, &Ext->L2W, FALSE);
    const uint32_t w2l = ORV_BaseRateLimitFlow(Flow->QN.L2WFlowId ^ 1U, Flow->QN.W2LHashIdx);
    if (static_cast<int32_t>(w2l) >= 0)
        ORV_ERateLimitAddThrottledId(e, &Ext->W2L, w2l & 0xffffU);
    else
        ORV_ERateLimitUnthrottle(e, &Ext->W2L, FALSE);
}

int32_t ORV_ERateLimitProcess(ORV_ENGINE *Engine)
{
    ORV_LIST *list = &Engine->RateLimitMgr.ThrottleList;
    while (!ORV_ListIsEmpty(list)) {
        ORV_QN_RATE_LIMIT *r = EntryOfList(list->Next);
        const int32_t now = ORV_BaseGetMilliSecondTicks();
        const int32_t left = r->TimeoutTimeMS - now;
        if (left > 0)
            return left;
        ORV_ListRemoveNode(&r->ListNode);
        if (ORV_ListIsEmpty(&r->FlowList))
            continue;
        if (ORV_BaseIsRateLimitThrottle(r->RateLimitId)) {
            r->TimeoutTimeMS = now + ORV_RATE_LIMIT_POLL_MS;
            ORV_ListInsertTailNode(list, &r->ListNode);
            continue;
        }
        while (!ORV_ListIsEmpty(&r->FlowList)) {
            ORV_QN_FLOW_RATE *rate = RateOfList(r->FlowList.Next);
            ORV_ListRemoveNode(&rate->ListNode);
            Wake(rate);
        }
    }
    return ORV_RATE_LIMIT_NO_TIMEOUT;
}
