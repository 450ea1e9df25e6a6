// The datapath's named 64-bit event counters. The datapath process counts into one shared
// QN_STATS; snapshots of it cross the IMC channel and are rendered as text, so the member order
// (the counter index) is fixed.
#ifndef QN_STATS_H
#define QN_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/linux-uspace/qn_time.h"

// X(name) for every counter, in index order. Sections: NetIO 0-159, RateLimit 160-169,
// Datapath 170-250, Match 251-329.
#define QN_STATS_COUNTERS(X)                                                                                           \
    X(L2RxBypassInDevNull)                                                                                             \
    X(L2RxBypassNotFoundBridgeDev)                                                                                     \
    X(L2RxBypassToLocalHost)                                                                                           \
    X(L2RxBypassNotFoundLanWan)                                                                                        \
    X(L2RxBypasNotIpProto)                                                                                             \
    X(L2RxBypassCheckIpHdrErr)                                                                                         \
    X(L2RxBypassLocalDstIp)                                                                                            \
    X(L2RxBypassBroadcastIp)                                                                                           \
    X(L2RxBypassBridgeToSameLanWan)                                                                                    \
    X(L2RxBypassVirtualSwitch)                                                                                         \
    X(L2RxBypassMacFilter)                                                                                             \
    X(L2RxBypassLinearizeErr)                                                                                          \
    X(L2RxBypassDefragIncomplete)                                                                                      \
    X(L2RxBypassDefragFailed)                                                                                          \
    X(L2RxDropResumeVlanTagFail)                                                                                       \
    X(L2RxDropIpHdrErr)                                                                                                \
    X(L2RxDropTcpHdrErr)                                                                                               \
    X(L2RxDropUdpHdrErr)                                                                                               \
    X(L2RxDropIcmpHdrErr)                                                                                              \
    X(L2RxDropIpChecksumErr)                                                                                           \
    X(L2RxDropTcpChecksumErr)                                                                                          \
    X(L2RxDropUdpChecksumErr)                                                                                          \
    X(L2RxDropIcmpChecksumErr)                                                                                         \
    X(L2RxDropUdpHdrLenErr)                                                                                            \
    X(L2RxDropLinearizeErr)                                                                                            \
    X(L2RxDropSkbPullEthHdrFail)                                                                                       \
    X(L2RxDropSkbPullIpHdrFail)                                                                                        \
    X(L2RxDropSkbPullTcpHdrFail)                                                                                       \
    X(L2RxDropSkbPullUdpHdrFail)                                                                                       \
    X(L2RxDropSkbPullIcmpHdrFail)                                                                                      \
    X(L2RxDropSkbPullPPPoEHdrFail)                                                                                     \
    X(L2RxDropSkbPullVlanHdrFail)                                                                                      \
    X(L2RxDropSkbTrimFail)                                                                                             \
    X(L2RxDropCheckPktFail)                                                                                            \
    X(L2RxDropMacFilter)                                                                                               \
    X(L2RxHookPkts)                                                                                                    \
    X(L2RxDropIpMacFilter)                                                                                             \
    X(L2RxDropLoopBack)                                                                                                \
    X(L2TxDropNotFoundOutDev)                                                                                          \
    X(L2TxDropValidIpv4Err)                                                                                            \
    X(L2TxDropValidIpv6Err)                                                                                            \
    X(L2TxDropSkbNotForwardable)                                                                                       \
    X(L2TxDropSkbCowHeadErr)                                                                                           \
    X(L2TxDropNoRxHookOkFn)                                                                                            \
    X(L2TxDropNoBrFdbEntry)                                                                                            \
    X(L2TxNoHeedRoomProxyMode)                                                                                         \
    X(L2TxNotIpPacketBiggerMtu)                                                                                        \
    X(L2TxResumeHookFail)                                                                                              \
    X(L2TxDevQueueXimitFail)                                                                                           \
    X(L2TxDropFragFail)                                                                                                \
    X(L2PacketXmitFail)                                                                                                \
    X(L2OutputPkts)                                                                                                    \
    X(L2OutputPktsFail)                                                                                                \
    X(L3RxBypassInDevNull)                                                                                             \
    X(L3RxBypassLoopBackDev)                                                                                           \
    X(L3RxBypassNotQNConnNet)                                                                                          \
    X(L3RxBypassExclusiveFilter)                                                                                       \
    X(L3RxBypassShareSkb)                                                                                              \
    X(L3RxBypassLinearizeErr)                                                                                          \
    X(L3RxBypassDefragIncomplete)                                                                                      \
    X(L3RxBypassDefragFailed)                                                                                          \
    X(L3RxBypassBroadcastIp)                                                                                           \
    X(L3RxBypassNotFoundLanWan)                                                                                        \
    X(L3RxBypassXfrm)                                                                                                  \
    X(L3RxBypassVrrp)                                                                                                  \
    X(L3RxBypassGre)                                                                                                   \
    X(L3BypassIpHdrCheckFail)                                                                                          \
    X(L3BypassL4HdrCheckFail)                                                                                          \
    X(L3RxBypassIpv6NotSupport)                                                                                        \
    X(L3RxBypassIpv6Icmpv6NsNaRsRa)                                                                                    \
    X(L3RxBypassIpv6Icmpv6Ra)                                                                                          \
    X(L3RxDropIpv6Icmpv6Ra)                                                                                            \
    X(L3BypassPktCheckFail)                                                                                            \
    X(L3RxBypassMacFilter)                                                                                             \
    X(L3RxBypassAccLink)                                                                                               \
    X(L3DropGsoErr)                                                                                                    \
    X(L3RxDropToLocalNotFoundDev)                                                                                      \
    X(L3RxDropToLocalL3RxOkfn)                                                                                         \
    X(L3RxDropDefragFail)                                                                                              \
    X(L3RxDropRouteLookupFail)                                                                                         \
    X(L3RxDropSkbPullTcpHdrFail)                                                                                       \
    X(L3RxDropSkbPullUdpHdrFail)                                                                                       \
    X(L3RxDropSkbPullIcmpHdrFail)                                                                                      \
    X(L3RxDropTcpHdrErr)                                                                                               \
    X(L3RxDropUdpHdrErr)                                                                                               \
    X(L3RxDropIcmpHdrErr)                                                                                              \
    X(L3RxDropTcpChecksumErr)                                                                                          \
    X(L3RxDropUdpChecksumErr)                                                                                          \
    X(L3RxDropIcmpChecksumErr)                                                                                         \
    X(L3RxDropUdpHdrLenErr)                                                                                            \
    X(L3RxDropPktCheckFail)                                                                                            \
    X(L3RxDropMacFilter)                                                                                               \
    X(L3RxDropNotFoundNet)                                                                                             \
    X(L3RxHMResumeHookFail)                                                                                            \
    X(L3RxHookPkts)                                                                                                    \
    X(L3IpLenMismatch)                                                                                                 \
    X(L3RxDropBlockList)                                                                                               \
    X(L3Ip4OutputPkts)                                                                                                 \
    X(L3Ip4OutputPktsFail)                                                                                             \
    X(L3Ip4FastOutputPkts)                                                                                             \
    X(L3Ip6OutputPkts)                                                                                                 \
    X(L3Ip6OutputPktsFail)                                                                                             \
    X(L3Ip6FastOutputPkts)                                                                                             \
    X(L3TxBypassNoDstOrMuticast)                                                                                       \
    X(L3TxBypassNoRoute)                                                                                               \
    X(L3TxBypassOutDevNull)                                                                                            \
    X(L3TxBypassNotQNConnNet)                                                                                          \
    X(L3TxBypassExclusiveFilter)                                                                                       \
    X(L3RxBypassInclusiveFilter)                                                                                       \
    X(L3TxBypassLoopBackDev)                                                                                           \
    X(L3TxBypassShareSkb)                                                                                              \
    X(L3TxBypassLinearizeErr)                                                                                          \
    X(L3TxBypassQNConn)                                                                                                \
    X(L3TxBypassNotFoundLanWan)                                                                                        \
    X(L3TxBypassXfrm)                                                                                                  \
    X(L3TxBypassVrrp)                                                                                                  \
    X(L3TxBypassGre)                                                                                                   \
    X(L3TxBypassIpv6Icmpv6NsNaRsRa)                                                                                    \
    X(L3TxBypassAccLink)                                                                                               \
    X(L3TxHookPkts)                                                                                                    \
    X(L3TxDropNoHeadRoom)                                                                                              \
    X(L3TxDropNotFoundDev)                                                                                             \
    X(L3TxDropRouteLookupFail)                                                                                         \
    X(L3TxDropGatewayZero)                                                                                             \
    X(L3TxDropHeadRoomAllocFail)                                                                                       \
    X(L3TxDropArpLookupFail)                                                                                           \
    X(L3TxDropGsoFail)                                                                                                 \
    X(L3TxDropFragFail)                                                                                                \
    X(L3TxDropFragDF)                                                                                                  \
    X(L3TxDropPktCheckFail)                                                                                            \
    X(L3TxDropNotFoundNet)                                                                                             \
    X(L3TxNeighOutputFail)                                                                                             \
    X(L3TxTTLZero)                                                                                                     \
    X(L3TxHMResumeHookFail)                                                                                            \
    X(L3DropForBlackHoleRoute)                                                                                         \
    X(L3PacketXmitFail)                                                                                                \
    X(L3Ip4XmitToLocal)                                                                                                \
    X(L3Ip4XmitToLocalFail)                                                                                            \
    X(L3Ip6XmitToLocal)                                                                                                \
    X(L3Ip6XmitToLocalFail)                                                                                            \
    X(DropPktLenOverflow)                                                                                              \
    X(DropSkbToPacketFail)                                                                                             \
    X(RxGsoPackets)                                                                                                    \
    X(TxGsoPackets)                                                                                                    \
    X(OutputGsoPkts)                                                                                                   \
    X(OutputIpFragPkts)                                                                                                \
    X(VLANPktMtuReduceCalcOverflow)                                                                                    \
    X(MPLSPktMtuReduceCalcOverflow)                                                                                    \
    X(L3TxNeighOutputPkts)                                                                                             \
    X(SkbShrink)                                                                                                       \
    X(SkbShrinkFail)                                                                                                   \
    X(PacketReasmTimeout)                                                                                              \
    X(PcapNoMemFailed)                                                                                                 \
    X(PcapWriteFileFailed)                                                                                             \
    X(DnsRelayBypass)                                                                                                  \
    X(DpConnGtpUTunnelPkts)                                                                                            \
    X(DpNetIoGtpUTunnelPkts)                                                                                           \
    X(DpGtpUTunnelIpFragment)                                                                                          \
    X(DpGtpUTunnelIpv4Pkts)                                                                                            \
    X(DpGtpUTunnelIpv6Pkts)                                                                                            \
    X(RLProcessPkts)                                                                                                   \
    X(RLPktsActionDrop)                                                                                                \
    X(RLPktsActionAccept)                                                                                              \
    X(RLPktsActionAcceptAndThrottle)                                                                                   \
    X(RLLocalIdFull)                                                                                                   \
    X(RLUnknowPktType)                                                                                                 \
    X(RLMemIdFull)                                                                                                     \
    X(RLNoMemFailed)                                                                                                   \
    X(RLTimerModFailed)                                                                                                \
    X(RLBonusNoRLO)                                                                                                    \
    X(DpPreInitFailDrop)                                                                                               \
    X(DPTTLZeroDrop)                                                                                                   \
    X(DpKeyParseFailDrop)                                                                                              \
    X(DpFlowTableLookupFail)                                                                                           \
    X(DpRuleTableLookupFail)                                                                                           \
    X(DpMatchFailDrop)                                                                                                 \
    X(DpNoHashFlagDrop)                                                                                                \
    X(DpProcessPkts)                                                                                                   \
    X(DpRxQNConnPkts)                                                                                                  \
    X(DpRxTransConnPkts)                                                                                               \
    X(DpNormalReturn)                                                                                                  \
    X(DpLocalToLocalDrop)                                                                                              \
    X(DpDnsType4ADrop)                                                                                                 \
    X(DpMemAlertDrop)                                                                                                  \
    X(DpL2ToL3ConnPkts)                                                                                                \
    X(DpKeyAllocFail)                                                                                                  \
    X(DpKeyDomainInfoAllocFail)                                                                                        \
    X(DpKeyIpsetMatchedAllocFail)                                                                                      \
    X(DpIpsetQueryResultAllocFail)                                                                                     \
    X(DpIpsetQueryResultPolicyAllocFail)                                                                               \
    X(DpDualFlowAllocFail)                                                                                             \
    X(DpFlowDomainAllocFail)                                                                                           \
    X(DpLanActsTTLDrop)                                                                                                \
    X(DpLanActsMtuDrop)                                                                                                \
    X(DpWanActsTTLDrop)                                                                                                \
    X(DpWanActsMtuDrop)                                                                                                \
    X(DpAtkInPkts)                                                                                                     \
    X(DpAtkBypassPkts)                                                                                                 \
    X(DpAtkDropPkts)                                                                                                   \
    X(DpAppProfileInPkts)                                                                                              \
    X(DpAppProfileDropPkts)                                                                                            \
    X(DpAppProfileRstPkts)                                                                                             \
    X(DpAppProfileRstPktsSmall)                                                                                        \
    X(DpAppProfileRstPktsErr)                                                                                          \
    X(DpL3Ipv4AtkInPktsV2)                                                                                             \
    X(DpL3Ipv4AtkDropPktsV2)                                                                                           \
    X(DpL3Ipv4AppProfileInPktsV2)                                                                                      \
    X(DpL3Ipv4AppProfileDropPktsV2)                                                                                    \
    X(DpL3Ipv4AppProfileRstPktsV2)                                                                                     \
    X(DpL3Ipv4AppProfileRstPktsSmallV2)                                                                                \
    X(DpL3Ipv4AppProfileRstPktsErrV2)                                                                                  \
    X(DpL3Ipv6AtkInPktsV2)                                                                                             \
    X(DpL3Ipv6AtkDropPktsV2)                                                                                           \
    X(DpL3Ipv6AppProfileInPktsV2)                                                                                      \
    X(DpL3Ipv6AppProfileDropPktsV2)                                                                                    \
    X(DpL3Ipv6AppProfileRstPktsV2)                                                                                     \
    X(DpL3Ipv6AppProfileRstPktsSmallV2)                                                                                \
    X(DpL3Ipv6AppProfileRstPktsErrV2)                                                                                  \
    X(DpL2Ipv4AtkInPktsV2)                                                                                             \
    X(DpL2Ipv4AtkDropPktsV2)                                                                                           \
    X(DpL2Ipv4AppProfileInPktsV2)                                                                                      \
    X(DpL2Ipv4AppProfileDropPktsV2)                                                                                    \
    X(DpL2Ipv4AppProfileRstPktsV2)                                                                                     \
    X(DpL2Ipv4AppProfileRstPktsSmallV2)                                                                                \
    X(DpL2Ipv4AppProfileRstPktsErrV2)                                                                                  \
    X(DpL2Ipv6AtkInPktsV2)                                                                                             \
    X(DpL2Ipv6AtkDropPktsV2)                                                                                           \
    X(DpL2Ipv6AppProfileInPktsV2)                                                                                      \
    X(DpL2Ipv6AppProfileDropPktsV2)                                                                                    \
    X(DpL2Ipv6AppProfileRstPktsV2)                                                                                     \
    X(DpL2Ipv6AppProfileRstPktsSmallV2)                                                                                \
    X(DpL2Ipv6AppProfileRstPktsErrV2)                                                                                  \
    X(DpFromConnAtkInPkts)                                                                                             \
    X(DpFromConnAtkDropPkts)                                                                                           \
    X(DpAtkInPktsV2)                                                                                                   \
    X(DpAtkDropPktsV2)                                                                                                 \
    X(DpAppProfileInPktsV2)                                                                                            \
    X(DpAppProfileDropPktsV2)                                                                                          \
    X(DpAppProfileRstPktsV2)                                                                                           \
    X(DpNoEngineDrop)                                                                                                  \
    X(DpNotifyDomainAuditFail)                                                                                         \
    X(DpNotifyFlowAuditFail)                                                                                           \
    X(DpNotifyNatAuditFail)                                                                                            \
    X(DpNotifyFlowReportFail)                                                                                          \
    X(DpAuditSyslogNum)                                                                                                \
    X(DpAuditDnsNum)                                                                                                   \
    X(DpAuditHttpUrlNum)                                                                                               \
    X(EngOutL2HdrError)                                                                                                \
    X(EngOutL3HdrError)                                                                                                \
    X(EngOutL4HdrError)                                                                                                \
    X(EngInIpLenMismatch)                                                                                              \
    X(DpMatchNullFlowDrop)                                                                                             \
    X(DpMatchAuthErr)                                                                                                  \
    X(DpMatchAuthDrop)                                                                                                 \
    X(DpMatchDnsProxyErr)                                                                                              \
    X(DpMatchDnsProxyDrop)                                                                                             \
    X(DpMatchDnatErr)                                                                                                  \
    X(DpMatchDnatDrop)                                                                                                 \
    X(DpMatchToOrchErr)                                                                                                \
    X(DpMatchDnsErr)                                                                                                   \
    X(DpMatchDnsReplyInconsistent)                                                                                     \
    X(DpMatchPolicyErr)                                                                                                \
    X(DpMatchPolicyNotMatch)                                                                                           \
    X(DpMatchPolicyDrop)                                                                                               \
    X(DpMatchDnsTtlExpired)                                                                                            \
    X(DpMatchUpdatedPolicyErr)                                                                                         \
    X(DpMatchSnatErr)                                                                                                  \
    X(DpMatchAsymRoute)                                                                                                \
    X(DpMatchNotMatch)                                                                                                 \
    X(DpMatchNullOutput)                                                                                               \
    X(DpMatchFlowInsertErr)                                                                                            \
    X(DpMatchFlowNullRule)                                                                                             \
    X(DpMatchFlowDiffCustomer)                                                                                         \
    X(DpMatchFlowIfDown)                                                                                               \
    X(DpMatchFlowHashCollision)                                                                                        \
    X(DpMatchFlowLoopDrop)                                                                                             \
    X(DpMatchEntrance)                                                                                                 \
    X(DpMatchDnsEntrance)                                                                                              \
    X(DpMatchFlowRevalidatePolicy)                                                                                     \
    X(DpMatchFlowRevalidateAllRules)                                                                                   \
    X(DpMatchFlowCorrect)                                                                                              \
    X(DpMatchFlowGetHashIndexErr)                                                                                      \
    X(DpMatchSnatDualFlowSnatEnd)                                                                                      \
    X(DpMatchSnatRevalidate)                                                                                           \
    X(DpMatchSnatSPortRevFlowNoExist)                                                                                  \
    X(DpMatchSnatProtConflictWithExp)                                                                                  \
    X(DpMatchSnatProtConflictWithLTT)                                                                                  \
    X(DpMatchH323TCPFragmented)                                                                                        \
    X(DpMatchH323RASNatAlg)                                                                                            \
    X(DpMatchH323H245NatAlg)                                                                                           \
    X(DpMatchH323Q931NatAlg)                                                                                           \
    X(DpMatchH323GateKeeperRequest)                                                                                    \
    X(DpMatchH323GateKeeperConfirm)                                                                                    \
    X(DpMatchH323GateKeeperRegistrationRequest)                                                                        \
    X(DpMatchH323GateKeeperRegistrationConfirm)                                                                        \
    X(DpMatchH323GateKeeperUnRegistrationRequest)                                                                      \
    X(DpMatchH323GateKeeperAdmissionRequest)                                                                           \
    X(DpMatchH323GateKeeperAdmissionConfirm)                                                                           \
    X(DpMatchH323GateKeeperLocationRequest)                                                                            \
    X(DpMatchH323GateKeeperLocationConfirm)                                                                            \
    X(DpMatchH323InfoRequestReponse)                                                                                   \
    X(DpMatchH323Setup)                                                                                                \
    X(DpMatchH323CallProceeding)                                                                                       \
    X(DpMatchH323Connect)                                                                                              \
    X(DpMatchH323Alerting)                                                                                             \
    X(DpMatchH323Facility)                                                                                             \
    X(DpMatchH323Progress)                                                                                             \
    X(DpMatchH323ReleaseComplete)                                                                                      \
    X(DpMatchH323OpenLogicalChannelRq)                                                                                 \
    X(DpMatchH323OpenLogicalChannelAck)                                                                                \
    X(DpMatchH323H225Nat)                                                                                              \
    X(DpMatchH323H245Nat)                                                                                              \
    X(DpMatchH323Rtp)                                                                                                  \
    X(DpMatchH323Fragmented)                                                                                           \
    X(DpMatchH323IpCheckFail)                                                                                          \
    X(DpMatchSipNatAlg)                                                                                                \
    X(DpMatchSipProxy)                                                                                                 \
    X(DpMatchSipNatProcess)                                                                                            \
    X(DpMatchSipNatContact)                                                                                            \
    X(DpMatchSipNatViaReceive)                                                                                         \
    X(DpMatchSipNatViaRport)                                                                                           \
    X(DpMatchSipNatRtpPort)                                                                                            \
    X(DpMatchSipNatMediaConnection)                                                                                    \
    X(DpMatchSipNatProcessSdpSession)                                                                                  \
    X(DpMatchSipNatProcessSipMsg)                                                                                      \
    X(DpMatchSipFragmented)                                                                                            \
    X(DpMatchSipAbnormalPacket)                                                                                        \
    X(DpMatchFtpNatAlg)                                                                                                \
    X(DpMatchFtpNatFmt)                                                                                                \
    X(DpMatchFtpNatContent)

#define QN_STATS_MEMBER_(name) uint64_t name;
typedef struct _QN_STATS {
    QN_STATS_COUNTERS(QN_STATS_MEMBER_)
} QN_STATS;
#undef QN_STATS_MEMBER_

// Counter indexes: QN_STATS_IDX_<name>.
#define QN_STATS_INDEX_(name) QN_STATS_IDX_##name,
enum _QN_STATS_IDX { QN_STATS_COUNTERS(QN_STATS_INDEX_) QN_STATS_NUM };
#undef QN_STATS_INDEX_

#define QN_STATS_NETIO_FIRST 0
#define QN_STATS_RATELIMIT_FIRST 160
#define QN_STATS_DATAPATH_FIRST 170
#define QN_STATS_MATCH_FIRST 251

static_assert(QN_STATS_NUM == 330, "330 counters");
static_assert(sizeof(QN_STATS) == 330 * sizeof(uint64_t), "QN_STATS is a plain array of counters");
static_assert(QN_STATS_IDX_RLProcessPkts == QN_STATS_RATELIMIT_FIRST, "RateLimit section");
static_assert(QN_STATS_IDX_DpPreInitFailDrop == QN_STATS_DATAPATH_FIRST, "Datapath section");
static_assert(QN_STATS_IDX_DpMatchNullFlowDrop == QN_STATS_MATCH_FIRST, "Match section");
static_assert(QN_STATS_IDX_DpMatchFtpNatContent == 329, "last counter");

// The counters as an array, for code that works by index.
static inline uint64_t *QN_StatsCounters(QN_STATS *Stats)
{
    return reinterpret_cast<uint64_t *>(Stats);
}
static inline const uint64_t *QN_StatsCounters(const QN_STATS *Stats)
{
    return reinterpret_cast<const uint64_t *>(Stats);
}

// A snapshot of the counters, as the IMC statistics reply carries it (host byte order).
typedef struct _QN_STATS_SHOW {
    QN_SYSTIME_T CurrentTime; // local time of this snapshot
    QN_SYSTIME_T LastTime;    // local time of the previous snapshot; all zero for the first
    QN_STATS Total;           // every counter since start
    QN_STATS Inc;             // every counter's increase since the previous snapshot
} QN_STATS_SHOW;

static_assert(sizeof(QN_SYSTIME_T) == 10, "QN_SYSTIME_T layout");
static_assert(offsetof(QN_STATS_SHOW, LastTime) == 10, "QN_STATS_SHOW layout");
static_assert(offsetof(QN_STATS_SHOW, Total) == 24, "QN_STATS_SHOW layout");
static_assert(offsetof(QN_STATS_SHOW, Inc) == 2664, "QN_STATS_SHOW layout");
static_assert(sizeof(QN_STATS_SHOW) == 5304, "QN_STATS_SHOW layout");

// Member name of counter Index, or nullptr outside 0..329.
const char *QN_StatsCounterName(uint32_t Index);

#endif
