// The link statistics of a packet-stream emulation: loss of the server's packets, round-trip time
// and jitter from the server's heartbeats, and the client's heartbeat. Losses on the scale 8000 =
// 100 %, times 8 = 1 ms.
#ifndef QUILTNET_PROBE_HB_H
#define QUILTNET_PROBE_HB_H

#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

// The fewest new packets a loss sample is taken over.
#define QN_PROBE_LOSS_SAMPLE_PKTS 10
#define QN_PROBE_ENGINE_PROBE_PORT 18000

// One server heartbeat (its send counter and the client's echoed time stamp); called with the
// event map locked.
QN_ERR_T QN_CalculateProbeStats(uint32_t PacketSendCounter, uint32_t TimeStamp, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
// One loss sample once at least CaculatePktNum packets were sent since the last (counters modulo
// 2^32); a sample is at most 2000 (25 %).
void _QN_ProbeLossRate(uint32_t SendCnt, uint32_t *LastSendCnt, uint32_t RecvCnt, uint32_t *LastRecvCnt,
                       uint16_t *SmoothedLossRate, uint16_t *CurLossRate, uint32_t CaculatePktNum);
// The acceleration engine's smoothed RTT (ms) of its probe flow towards DstIp.
BOOL _QN_GetSrttFromEngineStats(uint32_t DstIp, uint32_t *Srtt);
// The client's 16-byte heartbeat with the figures of Stats.
QN_ERR_T QN_ProbeClientSendCtrlMsg(QN_SOCKET Fd, const QN_AGENT_PROBE_STATS *Stats);
// The server's answer to a client heartbeat, from the server's own task record (not called by the
// agent; the test server speaks the same wire).
QN_ERR_T QN_ProbeServerSendCtrlMsg(QN_PROBE_PROTOCOL_LIST_NODE *ServerTask, const QN_PROBE_CTL_MSG_HEADER *Body);

#endif
