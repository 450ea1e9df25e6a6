// The expectation table and payload NAT of the application gateways in their least form.
// Replaced by the module itself.
#include <errno.h>

#include <atomic>

#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_nat_alg.h"

// Answers the NAT path's gateway calls when no gateway is built. The switches keep whatever number
// they are given, and no packet call here reads them. A lookup gives no expectation, so the later
// steps make no flow and have nothing to free, and packets pass unchanged except that the SIP
// proxy call reports it is not supported.
QN_MODULE_STANDIN(QN_ExpFlowInit, QN_ExpFlowExit)

QN_MODULE_STANDIN(QN_PayLoadNatInit, QN_PayLoadNatExit)

// The switches are stored; with no gateway built there are still no expectations and no SIP
// proxy.
namespace {

// Relaxed order is enough for the four switches: each is a lone number, and no other data is
// published through it.
std::atomic<uint32_t> s_NatAlgOn{0};
std::atomic<uint32_t> s_NatAlgSip{0};
std::atomic<uint32_t> s_NatAlgFtp{0};
std::atomic<uint32_t> s_NatAlgH323{0};

} // namespace

uint32_t QN_GetDpNatAlgFeature(void)
{
    return s_NatAlgOn.load(std::memory_order_relaxed);
}

uint32_t QN_GetDpNatAlgH323(void)
{
    return s_NatAlgH323.load(std::memory_order_relaxed);
}

uint32_t QN_GetDpNatAlgSip(void)
{
    return s_NatAlgSip.load(std::memory_order_relaxed);
}

uint32_t QN_GetDpNatAlgFtp(void)
{
    return s_NatAlgFtp.load(std::memory_order_relaxed);
}

void QN_SetDpNatAlgFeature(uint32_t On)
{
    s_NatAlgOn.store(On, std::memory_order_relaxed);
}

void QN_SetDpNatAlgSip(uint32_t On)
{
    s_NatAlgSip.store(On, std::memory_order_relaxed);
}

void QN_SetDpNatAlgFtp(uint32_t On)
{
    s_NatAlgFtp.store(On, std::memory_order_relaxed);
}

void QN_SetDpNatAlgH323(uint32_t On)
{
    s_NatAlgH323.store(On, std::memory_order_relaxed);
}

void *QN_RemoveFlowClashWithExpFlow(QN_DP_KEY *Key)
{
    (void)Key;
    return nullptr;
}

int QN_GenFlowFromExpFlow(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, void *Exp, QN_FLOW **Flow)
{
    (void)Key;
    (void)Packet;
    (void)PacketLen;
    (void)Exp;
    *Flow = nullptr;
    // With *Flow null, 0 means no flow was made and nothing failed, so a caller must test the
    // pointer or a positive result, not just the sign.
    return 0;
}

void QN_ExpFlowFree(void *Exp)
{
    (void)Exp;
}

void QN_SetExpectPortUnused(QN_DUAL_FLOW *DualFlow)
{
    (void)DualFlow;
}

void QN_H245UnregistNatHelperforFlow(QN_FLOW *Flow)
{
    (void)Flow;
}

int QN_Sip_Proxy(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Packet;
    (void)Flow;
    return -EOPNOTSUPP;
}

int QN_PayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Packet;
    (void)Flow;
    // Generic NAT takes a negative result as a gateway error, so 0 lets the packet go on without a
    // warning.
    return 0;
}
