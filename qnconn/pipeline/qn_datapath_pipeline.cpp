// The per-packet pipeline: every packet that a datapath worker, the engine's return path or the
// tunnel layer hands over gets a key, finds its flow (flow table, expected flows, rule tables or
// the DNS road) and has that flow's actions applied. The descriptor is the callee's from the
// call on: it is handed on (outcome 2) or destroyed here (outcome 0).
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/qn_dns.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/packet_hdr_check.h"
#include "tessel/common/qn_log.h"

namespace {

// A failed match is often one of a flood (new flows past the pool, say): its line is written a
// few times a window of its own, and the datapath's other lines keep their shared budget.
QN_RATELIMIT_STATE_S s_MatchErrorLog = {5, 5, 0, 0, {0, 0}, 0};

// The outcome that makes QN_DpProcess destroy the descriptor. It is also the starting outcome
// there, so a jump to the exit before any action has run drops the packet.
constexpr int kDrop = 0;

bool IsIpPacket(const QN_OPAQUE_PACKET *Pkt)
{
    return QN_NetIoPktHasL3(Pkt);
}

// Turns a table's hit into the result of _QN_DoMatch: 1 when a flow came with it, -EINVAL when the
// lookup reported a hit but left the flow null. The null check has to come before the debug line,
// which reads the flow's policy and its first action.
int LogMatch(const char *Where, QN_FLOW *Flow)
{
    if (Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Find in %s. But the flow is NULL.\n", Where);
        QN_StatsInc(QN_STATS_IDX_DpMatchNullFlowDrop);
        return -EINVAL;
    }
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Find in %s. PolicyID: %u-%u, OutputID: %u, OutputIDType: %u\n",
              Where, Flow->CustomerId, Flow->PolicyId, Flow->Acts[0].OutputId, Flow->Acts[0].OutputIdType);
    return 1;
}

} // namespace

// Returns -EINVAL only when the TTL or hop limit can be read and is 0. A packet without an IP
// header, or too short to hold the byte, gives 0 and goes on to the key parser. Nothing is dropped
// or counted here; QN_DpProcess does both.
int _QN_DpCheckTTLValid(const QN_OPAQUE_PACKET *Pkt)
{
    if (!IsIpPacket(Pkt))
        return 0;
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    uint32_t start = static_cast<uint32_t>(e.Data - e.Buf);
    bool v6 = (Pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    // The hop limit is byte 7 of an IPv6 header, the TTL byte 8 of an IPv4 one. L3Offset counts
    // from Buf, not from Data, so the bounds are shifted by start: with Data 64 bytes into Buf, 60
    // bytes of data and L3Offset 78, the IPv4 byte is at 86, inside 64 to 123.
    uint32_t at = e.L3Offset + (v6 ? 7U : 8U);
    if (at < start || at >= start + e.DataLen)
        return 0; // no header to read: the key parser refuses the packet
    return e.Buf[at] == 0 ? -EINVAL : 0;
}

// Match type 0 runs the LAN actions and 1 the WAN actions; their result goes back unchanged as the
// outcome. A null flow, a null key or another match type gives a drop. The flow's reference is not
// released here: the caller does that after the call.
int _QN_DoActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, uint8_t MatchType, QN_DP_KEY *Key)
{
    if (Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Flow is NULL when doing actions.\n");
        return kDrop;
    }
    if (Key == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Key is NULL when doing actions.\n");
        return kDrop;
    }
    if (MatchType == 0)
        return _QN_DoLanActions(Pkt, Flow, Key);
    if (MatchType == 1)
        return _QN_DoWanActions(Pkt, Flow, Key);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Invalid Match Type: %u\n", MatchType);
    return kDrop;
}

// Tries the flow table, then the expected flow, then the rule tables, going on only while the
// result so far is 0. Returns 1 with *Flow set, 0 when nothing matched and a negative code on
// error; the caller drops the packet for both of the latter.
int _QN_DoMatch(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Pkt, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType,
                uint32_t PacketLen, QN_FLOW **Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchEntrance);
    *Flow = nullptr;
    bool icmpErr = QN_DpKeyIsIcmpErr(Key);
    bool l2 = (Key->ParseFlags & QN_DP_KEY_PF_L2) != 0;
    // Marks an ICMP error that came in on a local port; only the flow table lookup is told of it.
    uint8_t localErr = icmpErr && Key->InPortType == QN_NETIO_TYPE_LOCAL ? 1 : 0;
    bool alg = QN_GetDpNatAlgFeature() != 0;
    void *exp = nullptr;
    // This has to run before the flow table lookup, whose result may depend on the flow it
    // removes. The returned handle is used after a miss to build a flow from the expected one, and
    // is given back on each way out of the function.
    if (alg && !icmpErr && !l2)
        exp = QN_RemoveFlowClashWithExpFlow(Key);
    int retFlow = QN_FlowTableLookup(Key, MatchType, Pkt, PacketLen, 1, localErr, Flow);
    int retExp = 0, retRule = 0;
    if (retFlow == 0) {
        if (icmpErr) {
            // An ICMP error that belongs to no known flow is looked up in the rule tables as a
            // packet of its own. The mark is cleared and the key parsed again with 0 as the last
            // argument, where QN_DpProcess passed 1, because the key used for the flow lookup was
            // built for the error case.
            Key->ParseFlags &= static_cast<uint8_t>(~QN_DP_KEY_PF_ICMP_ERR);
            int ret = QN_DpKeyParse(Pkt, Input, Key, 0);
            if (ret < 0) {
                QN_StatsInc(QN_STATS_IDX_DpKeyParseFailDrop);
                QN_ExpFlowFree(exp);
                return ret;
            }
            retRule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        } else {
            if (alg && !l2)
                retExp = QN_GenFlowFromExpFlow(Key, Pkt, PacketLen, exp, Flow);
            // A negative result from the expected flow also skips the rule tables, so an error
            // there is not hidden by a rule that happens to match.
            if (retExp == 0)
                retRule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        }
    }
    int ret;
    // The branches rely on later results staying 0 when their lookup was skipped. For example 0,
    // 0, 1 is a rule hit and 0, 0, 0 is no match, while -12, 0, 0 falls through to the last
    // branch. There the caller gets -EINVAL, and the three separate codes appear only in the log.
    if (retFlow > 0) {
        ret = LogMatch("Flow Table", *Flow);
    } else if (retFlow == 0 && retExp > 0) {
        ret = LogMatch("Exp Flow Table", *Flow);
    } else if (retFlow == 0 && retExp == 0 && retRule > 0) {
        ret = LogMatch("Rule Table", *Flow);
    } else if (retFlow == 0 && retExp == 0 && retRule == 0) {
        QN_StatsInc(QN_STATS_IDX_DpMatchNotMatch);
        ret = 0;
    } else {
        // The level is tested first, so that a line which would not be written anyway does not use
        // up the budget of s_MatchErrorLog.
        if (QN_LogTest(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, FALSE, __func__) &&
            QN_LogRatelimit(&s_MatchErrorLog, __func__))
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "Error happened in Match: retFlowTable:%d, retExpFlow:%d, retRuleTable:%d.\n", retFlow, retExp,
                      retRule);
        ret = -EINVAL;
    }
    QN_ExpFlowFree(exp);
    return ret;
}

namespace {

// The DNS message behind the key's UDP header: its length from the UDP length field, never
// beyond the linear data.
const QN_DNS_HEADER *DnsMessage(const QN_DP_KEY *Key, const QN_OPAQUE_PACKET *Pkt, uint32_t *Len)
{
    *Len = 0;
    // L4Offset counts from Data here. The 8 bytes of the UDP header must lie within the data
    // before its length field is read.
    uint32_t l4 = Key->L4Offset, have = Pkt->EnvPacket.DataLen;
    const uint8_t *data = Pkt->EnvPacket.Data;
    if (data == nullptr || l4 + 8 > have)
        return nullptr;
    // The length field is bytes 4 and 5 of the UDP header, high byte first, and includes the
    // header's own 8 bytes. With 80 bytes of data and the UDP header at 34, a field of 45 gives a
    // message of 37 bytes, a field of 100 is cut from 92 to the 38 present, and a field below 8
    // gives 0.
    uint32_t udpLen = (static_cast<uint32_t>(data[l4 + 4]) << 8) | data[l4 + 5];
    uint32_t len = udpLen >= 8 ? udpLen - 8 : 0;
    if (len > have - (l4 + 8))
        len = have - (l4 + 8);
    *Len = len;
    return reinterpret_cast<const QN_DNS_HEADER *>(data + l4 + 8);
}

// The result of inet_ntop is ignored, so callers pass a buffer that already holds an empty string.
// INET6_ADDRSTRLEN bytes are enough for both families.
void IpText(const QN_IP_TYPE_ADDR &A, char *Buf, size_t Size)
{
    inet_ntop(A.AddrType == QN_IN_ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET, &A.Addr, Buf, static_cast<socklen_t>(Size));
}

// Adds every address of Ips to set SetId with the reply's domain; the failures other than
// "present already", logged. Returns whether all went in.
bool AddAnswers(uint32_t SetId, const QN_DNS_DOMAIN_IP *Ips, uint8_t TimeOutAct, uint32_t OrchDomainSetId,
                uint32_t OrchAppId)
{
    bool ok = true;
    uint32_t cache = QN_GetDpDnsCacheTimeout();
    for (uint32_t i = 0; i < Ips->IpNum && i < QN_DNS_MAX_IP_NUM; i++) {
        // An address is learnt for a day at most, whatever TTL the answer claims.
        uint32_t ttl = Ips->Ttl[i] < QN_ACSNAME_LEARNED_MAX_SECS ? Ips->Ttl[i] : QN_ACSNAME_LEARNED_MAX_SECS;
        // The entry lives at least as long as the DNS cache timeout, while the capped TTL is
        // passed beside it unchanged. With a cache timeout of 600, a TTL of 60 gives a timeout of
        // 600 and a ttl of 60; a TTL of 900 gives 900 for both.
        uint32_t timeout = ttl > cache ? ttl : cache;
        const QN_IP_TYPE_ADDR &a = Ips->Ip[i];
        int r = a.AddrType == QN_IN_ADDR_TYPE_IPV6
                    ? QN_IPSetAddIp6WithDomainById(static_cast<int32_t>(SetId), &a.Addr, Ips->Domain, timeout, ttl,
                                                   TimeOutAct, OrchDomainSetId, OrchAppId)
                    : QN_IPSetAddIpWithDomainById(static_cast<int32_t>(SetId), a.Addr.Ip, Ips->Domain, timeout, ttl,
                                                  TimeOutAct, OrchDomainSetId, OrchAppId);
        // An address already in the set counts as success. Other failures are logged and
        // remembered, but the loop goes on, so one bad address does not keep the rest out.
        if (r != 0 && r != -EEXIST) {
            char text[INET6_ADDRSTRLEN] = "";
            IpText(a, text, sizeof(text));
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Reply] IPSet Insert Error: %d, IPSet ID: %u, IP: %s", r, SetId, text);
            ok = false;
        }
    }
    return ok;
}

// Learning from a reply whose request's flow was found (the access names' sets, the domain audit
// and the VPN's flow-audit set); the result for the pipeline.
int DnsReplyLearn(QN_DP_KEY *Key, const QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow)
{
    // The result stays 1 when learning stops early, so the reply is still forwarded. It becomes 4
    // when all answers went into the access name's set, 3 when some did not, and -ENOMEM only when
    // no domain buffer could be had, which drops the packet. QN_DpProcess looks at the sign alone.
    QN_DNS_DOMAIN_IP *answers = QN_DnsDomainIpAlloc();
    QN_DNS_DOMAIN_IP *referrals = QN_DnsDomainIpAlloc();
    QN_DNS_CNAME_DOMAINS *cnames = QN_DnsCnameDomainsAlloc();
    int ret = 1;
    // The loop runs once; each break leads to the three frees below, which a direct return would
    // skip.
    do {
        if (answers == nullptr || referrals == nullptr || cnames == nullptr)
            break;
        uint32_t len = 0;
        const QN_DNS_HEADER *msg = DnsMessage(Key, Pkt, &len);
        if (msg == nullptr || QN_DnsReplyAnalysis(msg, len, answers, referrals, cnames) < 0)
            break;
        // The address kinds are noted on the key before the domain is compared, so a reply that
        // stops at the comparison still carries them into the actions.
        if (answers->HasTypeA != 0)
            Key->L4Info |= QN_DP_KEY_L4_DNS_HAS_A;
        if (answers->HasType4A != 0)
            Key->L4Info |= QN_DP_KEY_L4_DNS_HAS_AAAA;
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "domain: %s, HasTypeA: %u, HasType4A: %u\n", answers->Domain,
                  answers->HasTypeA, answers->HasType4A);
        uint32_t ns = QN_GetNameserverIpsetId();
        for (uint32_t i = 0; i < referrals->IpNum && i < QN_DNS_MAX_IP_NUM; i++) {
            const QN_IP_TYPE_ADDR &a = referrals->Ip[i];
            int r = a.AddrType == QN_IN_ADDR_TYPE_IPV6
                        ? QN_IPSetAddIp6ById(static_cast<int32_t>(ns), &a.Addr, referrals->Ttl[i])
                        : QN_IPSetAddIpById(static_cast<int32_t>(ns), a.Addr.Ip, referrals->Ttl[i]);
            // A failed insert of a referral address is only logged; it neither ends the loop nor
            // changes the result.
            if (r != 0 && r != -EEXIST) {
                char text[INET6_ADDRSTRLEN] = "";
                IpText(a, text, sizeof(text));
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                          "[DNS Reply] IPSet Insert Error: %d, IPSet ID: %u, IP: %s", r, ns, text);
            }
        }
        QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
        if (d->Domain == nullptr) {
            char *buf = QN_FlowDomainMemPoolAlloc();
            if (buf == nullptr) {
                QN_StatsInc(QN_STATS_IDX_DpFlowDomainAllocFail);
                ret = -ENOMEM;
                break;
            }
            buf[0] = '\0';
            // Only this packet's thread gives the dual flow its domain buffer.
            char *expected = nullptr;
            // If another buffer was installed in the meantime, the exchange fails and this one
            // goes back to the pool. Either way d->Domain is not null for the comparison that
            // follows.
            if (!__atomic_compare_exchange_n(&d->Domain, &expected, buf, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                QN_FlowDomainMemPoolFree(buf);
        }
        // Domain names compare without regard to case. A buffer installed just above holds an
        // empty string, so a reply with a name in it stops here with result 1 and teaches nothing
        // to the access name or the audit.
        if (strncasecmp(d->Domain, answers->Domain, QN_DNS_DOMAIN_LEN) != 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Domain Inconsistent, request: %s, Reply: %s\n",
                      d->Domain, answers->Domain);
            QN_StatsInc(QN_STATS_IDX_DpMatchDnsReplyInconsistent);
            break;
        }
        uint32_t acs = Flow->AcsNameId, orchDomain = Flow->OrchDomainSetId, orchApp = Flow->OrchAppId;
        // Canonical names are learned only for a real access name, neither 0 nor 0xFFFF. This
        // comes before the test for addresses, so a reply that carries only canonical names still
        // teaches them.
        if (acs != 0 && acs != 0xFFFF) {
            for (uint32_t i = 0; i < cnames->CnameNum && i < QN_DNS_MAX_CNAME_NUM; i++) {
                const QN_DNS_CNAME_DOMAIN &c = cnames->Cname[i];
                if ((c.Flags & QN_DNS_CNAME_VALID) == 0)
                    continue;
                // A learned name is a domain, always: never a prefix, never a top-level domain.
                int r = QN_AcsNameAddLearnedDomain(acs, c.Domain, strnlen(c.Domain, QN_DNS_DOMAIN_LEN), c.ExpireTime,
                                                   orchDomain, orchApp);
                if (r != 0 && r != -EEXIST)
                    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                              "[DNS Reply] Cname Insert Error: %d, AcsNameId ID: %u, cnameDomains: %s", r, acs,
                              c.Domain);
            }
        }
        if (answers->IpNum == 0)
            break;
        // Flow belongs to the reply's direction, so the audit record and its probe test use the
        // reverse flow, the one of the request. Only the first answer's address goes into the
        // record.
        QN_FLOW *rev = QN_Flow2RevFlow(Flow);
        if (QN_GetDomainAuditFeature() != 0 && !QN_FlagTest(&rev->Flags2, QN_FLOW_F2_PROBE)) {
            const QN_IP_TYPE_ADDR &a = answers->Ip[0];
            QN_DomainAuditRecordGenerate(
                rev, answers->Domain,
                a.AddrType == QN_IN_ADDR_TYPE_IPV6 ? QN_DOMAIN_AUDIT_ADDR_IPV6 : QN_DOMAIN_AUDIT_ADDR_IPV4, &a.Addr);
        }
        // The VPN's audit set is filled before the access name is checked, so replies with an id
        // of 0 or 0xFFFF are still audited. A failure here is logged by AddAnswers and does not
        // affect the result.
        uint32_t auditSet = 0;
        if (QN_DpVpnGetFlowAuditIpset(Key->FlowKey.VpnId, &auditSet) == 0)
            AddAnswers(auditSet, answers, 0, orchDomain, orchApp);
        if (acs == 0xFFFF) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "[DNS Reply] Don't need to match the domain.\n");
            break;
        }
        if (acs == 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "[DNS Reply] Can't Find Access Name ID in Flow Table: %u.\n", acs);
            break;
        }
        uint32_t setId = 0;
        if (QN_AcsNameGetIpsetId(acs, &setId) != 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Reply] Can't find the IPSet ID %u. AcessName ID: %u.\n", setId, acs);
            break;
        }
        // Ids up to 65535 go on; a larger one ends here with result 1, before an address is
        // offered to the set.
        if (setId >= 65536) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Reply] IPSet ID %u is invalid.\n", setId);
            break;
        }
        ret = AddAnswers(setId, answers, 1, orchDomain, orchApp) ? 4 : 3;
    } while (false);
    QN_DnsDomainIpFree(answers);
    QN_DnsDomainIpFree(referrals);
    QN_DnsCnameDomainsFree(cnames);
    return ret;
}

} // namespace

// Requests and replies share the flow table lookup and then part. A request that misses is matched
// against the rules by its domain; a reply that hits is used for learning, and one that misses
// gets a plain rule lookup. Negative is an error, 0 no match and any positive value a match: 1 for
// a plain one, 2 for a request whose rule has an access name, 3 or 4 from DnsReplyLearn.
int _QN_DoDnsMatch(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Pkt, uint32_t PacketLen, QN_FLOW **Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchDnsEntrance);
    *Flow = nullptr;
    if (!QN_DpKeyIsDns(Key)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Match] Invalid TransactionID DNS Packet.\n");
        return -EINVAL;
    }
    if (Key->FlowKey.Proto != 17) {
        if (QN_DpKeyIsIpv6(Key))
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Match] Invalid IPv6 Next Header for DNS Packet.\n");
        else
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Match] Invalid IP Protocol for DNS Packet.\n");
        return -EINVAL;
    }
    int ret = QN_FlowTableLookup(Key, MatchType, Pkt, PacketLen, 1, 0, Flow);
    bool reply = (Key->L4Info & QN_DP_KEY_L4_DNS_QR) != 0;
    if (!reply) {
        if (ret < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Request] Need drop in Flow Table %d.\n", ret);
            QN_StatsInc(QN_STATS_IDX_DpFlowTableLookupFail);
            return ret;
        }
        // A request of a known flow ends here: its message is not analysed, and neither the domain
        // nor the query types are put on the key.
        if (ret > 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "[DNS Request] Find in Flow Table.\n");
            return 1;
        }
        // The key may already carry a domain block; one is allocated only when it does not.
        if (Key->DomainInfo == nullptr)
            Key->DomainInfo = QN_DpKeyDomainInfoZeroAlloc();
        if (Key->DomainInfo == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Request] Error happens in DomainInfo Alloc.\n");
            QN_StatsInc(QN_STATS_IDX_DpKeyDomainInfoAllocFail);
            return -ENOMEM;
        }
        QN_DNS_DOMAIN_INFO info;
        // Zeroed first, so that a message that could not be located leaves both query types at 0
        // when they are copied to the key below.
        memset(&info, 0, sizeof(info));
        uint32_t len = 0;
        const QN_DNS_HEADER *msg = DnsMessage(Key, Pkt, &len);
        // Mode 1 means that the request was analysed and has a valid domain, 2 that it was
        // analysed without one, and 0 that there was no message or the analysis failed. All three
        // still go to the rule tables, which are told the mode.
        uint8_t mode = 0;
        if (msg != nullptr && QN_DnsRequestAnalysis(msg, len, &info) == 0)
            mode = (info.Flags & QN_DNS_DOMAIN_VALID) != 0 ? 1 : 2;
        if (mode == 1) {
            // At most QN_DP_KEY_DOMAIN_LEN - 1 characters are taken, which leaves room for the
            // terminator written after the copy.
            size_t n = strnlen(info.Domain, QN_DP_KEY_DOMAIN_LEN - 1);
            memcpy(Key->DomainInfo->Domain, info.Domain, n);
            Key->DomainInfo->Domain[n] = '\0';
            Key->DomainInfo->Flags |= QN_DP_KEY_DOMAIN_PRESENT;
        }
        Key->DomainInfo->QueryTypeA = info.HasTypeA;
        Key->DomainInfo->QueryTypeAAAA = info.HasType4A;
        if (info.HasTypeA != 0)
            Key->L4Info |= QN_DP_KEY_L4_DNS_HAS_A;
        if (info.HasType4A != 0)
            Key->L4Info |= QN_DP_KEY_L4_DNS_HAS_AAAA;
        int rule = QN_RuleTableLookup(Key, MatchType, mode, Pkt, PacketLen, Flow);
        if (rule < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "[DNS Request] Error happens in Rule Match, MatchMode=%u.\n", mode);
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return rule;
        }
        if (rule == 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Request] No Matched Entry in Flow Table and Rule Table, MatchMode=%u.\n", mode);
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return 0;
        }
        if (*Flow == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Request] Find in Rule Table. But the flow is NULL.\n");
            return -EINVAL;
        }
        if (mode == 1) {
            QN_FLOW *f = *Flow;
            // A request whose first action is a drop is recorded here, without an address.
            // Requests that are let through are not recorded at this point; DnsReplyLearn makes a
            // record when their reply brings addresses. Probe flows are left out in both places.
            if (QN_GetDomainAuditFeature() != 0 && f->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_DROP &&
                !QN_FlagTest(&f->Flags2, QN_FLOW_F2_PROBE))
                QN_DomainAuditRecordGenerate(f, info.Domain, QN_DOMAIN_AUDIT_ADDR_NONE, nullptr);
            // Any id other than 0 counts here, 0xFFFF included; DnsReplyLearn is where that value
            // is told apart.
            if (f->AcsNameId != 0) {
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                          "[DNS Request] Find Matched Access Name in Rule Table.\n");
                return 2;
            }
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                      "[DNS Request] Find Matched Rule but not Access Name in Rule Table.\n");
            return 1;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "[DNS Request] Find in Rule Table. PolicyId=%u:%u, OutputId=%u, OutputIdType=%u, MatchMode=%u\n",
                  (*Flow)->CustomerId, (*Flow)->PolicyId, (*Flow)->Acts[0].OutputId, (*Flow)->Acts[0].OutputIdType,
                  mode);
        return 1;
    }
    if (ret < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Reply] Need drop in Flow Table %d.\n", ret);
        QN_StatsInc(QN_STATS_IDX_DpFlowTableLookupFail);
        return ret;
    }
    if (ret == 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Reply] No Matched Entry in Flow Table.\n");
        // The mark has to be on the key before the rule lookup that takes the key. A reply matched
        // this way has no request flow to compare its domain with, so nothing is learned from it.
        Key->ParseFlags |= QN_DP_KEY_PF_REPLY;
        int rule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        if (rule < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "[DNS Reply] Error happens in Rule Match.\n");
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return rule;
        }
        if (rule == 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Reply] No Matched Entry in Flow Table and Rule Table.\n");
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return 0;
        }
        if (*Flow == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Reply] Find in Rule Table. But the flow is NULL.\n");
            return -EINVAL;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "[DNS Reply] Find Matched Rule but not Access Name in Rule Table.\n");
        return 1;
    }
    // DnsReplyLearn reads the flow without a check of its own, so a hit without a flow has to end
    // here.
    if (*Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Reply] Find in Flow Table. But the flow is NULL.\n");
        return -EINVAL;
    }
    return DnsReplyLearn(Key, Pkt, *Flow);
}

// Packets marked for a connection are handed over at once, without a key or a match. The others
// get a key and run through the TTL check, parsing, matching, hash index and actions in that
// order. A failure on the way jumps to the common exit, which frees the key and destroys the
// descriptor.
void QN_DpProcess(QN_OPAQUE_PACKET *Pkt)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return;
    QN_StatsInc(QN_STATS_IDX_DpProcessPkts);
    // Checksums are completed only for packets the actions rewrite (they set the mark): an
    // unchanged packet keeps its checksum state, and an offloaded one stays partial for the
    // segmentation behind the output.
    bool csumPartial = (Pkt->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0;
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    QN_DP_WORKER_INPUT input;
    // The input is copied out of the descriptor's private bytes at the start, so later steps do
    // not depend on how those bytes are aligned.
    memcpy(&input, Pkt->WorkerPriData, sizeof(input));
    if (Pkt->PacketFlags & QN_PKT_FLAG_PROXY_CONN) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Datapath: Send Packet to QN Connection.\n");
        // The mark is removed before the handover, so the same descriptor is not sent down this
        // branch again if it comes back to the pipeline.
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_PROXY_CONN);
        QN_StatsInc(QN_STATS_IDX_DpRxQNConnPkts);
        QN_ConnRx(Pkt);
        return;
    }
    if (Pkt->PacketFlags & QN_PKT_FLAG_TRANS_CONN) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Datapath: Send Packet to QN Transparent Connection.\n");
        Pkt->IfIndex = input.InId;
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_TRANS_CONN);
        QN_StatsInc(QN_STATS_IDX_DpRxTransConnPkts);
        QN_TransConnRx(Pkt);
        return;
    }
    // The header check only counts here: a packet with a bad header goes on to the key parser like
    // the others.
    if (Pkt->PacketFlags & QN_PKT_FLAG_LTT_OUT) {
        int chk = QN_OpaquePacketCheckHdr(Pkt);
        if (chk == QN_ERR_PKT_L2_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL2HdrError);
        else if (chk == QN_ERR_PKT_L3_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL3HdrError);
        else if (chk == QN_ERR_PKT_L4_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL4HdrError);
    }
    QN_DP_KEY *key = QN_DpKeyZeroAlloc();
    if (key == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpKeyAllocFail);
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    // The mark was cleared from the packet above, so from here on the key is what remembers that
    // the checksum was partial.
    key->CsumPartial = csumPartial ? 1 : 0;
    uint8_t matchType = Pkt->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET];
    uint32_t len = Pkt->EnvPacket.DataLen;
    // These are declared before the first goto because C++ does not allow a jump past an
    // initialised variable into its scope.
    int outcome = kDrop;
    QN_FLOW *flow = nullptr;
    int ret;
    if (IsIpPacket(Pkt) && _QN_DpCheckTTLValid(Pkt) < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "TTL is 0.\n");
        QN_StatsInc(QN_STATS_IDX_DPTTLZeroDrop);
        goto out;
    }
    ret = QN_DpKeyParse(Pkt, &input, key, 1);
    if (ret < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse Packet Error.\n");
        QN_StatsInc(QN_STATS_IDX_DpKeyParseFailDrop);
        goto out;
    }
    // With match type 1, DNS takes this road only when it came in through a tunnel; other DNS from
    // that side is matched like ordinary traffic. ICMP errors are kept out as well, since
    // _QN_DoMatch has their second parse.
    if (QN_GetDpDnsMatchFeature() && !QN_DpKeyIsIcmpErr(key) && QN_DpKeyIsDns(key) &&
        (matchType == 0 || (key->MatchFlags & QN_DP_KEY_MF_TUNNEL_IN)))
        ret = _QN_DoDnsMatch(key, matchType, Pkt, len, &flow);
    else
        ret = _QN_DoMatch(key, Pkt, &input, matchType, len, &flow);
    // A failed match may still hold a flow: DnsReplyLearn can return -ENOMEM after the lookup
    // found one. Its reference is therefore released here too.
    if (ret <= 0 || flow == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpMatchFailDrop);
        QN_FlowUnref(flow);
        goto out;
    }
    // L3Proto is in network byte order, hence htons on the constants. An index already on the flow
    // overrides the packet's, so the flow's packets keep the same one; otherwise the flow takes
    // over the index of this packet. When neither has one, the packet is dropped.
    if (IsIpPacket(Pkt) && (input.L3Proto == htons(QN_ETH_TYPE_IPV4) || input.L3Proto == htons(QN_ETH_TYPE_IPV6))) {
        if (QN_FlowHasHashIdx(flow)) {
            QN_OpaquePacketSetHashIdx(Pkt, QN_FlowHashIdx(flow));
            QN_FLOW *rev = QN_Flow2RevFlow(flow);
            if (QN_FlowHasHashIdx(rev))
                QN_OpaquePacketSetReverseHashIdx(Pkt, QN_FlowHashIdx(rev));
        } else if (!QN_OpaquePacketHashIdxFlag(Pkt)) {
            QN_StatsInc(QN_STATS_IDX_DpNoHashFlagDrop);
            QN_FlowUnref(flow);
            goto out;
        } else {
            QN_FlowSetHashIdx(flow, QN_OpaquePacketHashIdx(Pkt));
        }
    }
    // The key and the flow must outlive this call. After a positive outcome the descriptor belongs
    // to someone else, so nothing below may touch Pkt unless the outcome is 0 or less. The
    // normal-return counter includes packets that the actions dropped.
    outcome = _QN_DoActions(Pkt, flow, matchType, key);
    QN_FlowUnref(flow);
    QN_StatsInc(QN_STATS_IDX_DpNormalReturn);
out:
    QN_DpKeyFree(key);
    if (outcome <= 0)
        QN_OpaquePacketDestory(Pkt);
}
