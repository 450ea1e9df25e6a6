// What the flow table's own files share: the aging timer's start and stop, the enumerator's
// state, the address text of a flow key and the search for a referenced flow.
#ifndef QN_FLOW_INTERNAL_H
#define QN_FLOW_INTERNAL_H

#include <stdint.h>

#include "qnconn/flow/qn_flow.h"

// 0, or -ENOMEM when the timer cannot be made or armed.
int _QN_FlowTimerStart(uint32_t TableSize);
void _QN_FlowTimerStop(void);
void _QN_FlowEnumInit(void);
void _QN_FlowLookupInit(void);
// The TCP step of a counted TCP packet: handshake and teardown marks, time-out changes.
void _QN_FlowTcpStep(QN_DUAL_FLOW *D, QN_FLOW *R, const QN_DP_KEY *Key, uint8_t MatchType);
// "%u.%u.%u.%u", the IPv6 text or "n/a" for the key's source (Src) or destination address.
void QN_FlowKeyAddrText(char *Buf, uint32_t Size, const QN_FLOW_KEY *Key, bool Src);
// The first flow with Key in Bucket, with a reference on its dual flow; nullptr when none.
// WithoutVpnId compares the 52 bytes after the VPN id.
QN_FLOW *_QN_FlowFindRef(const QN_FLOW_KEY *Key, uint32_t Bucket, bool WithoutVpnId);
// The first flow with the per-direction id FlowId in the bucket of the RSS hash, referenced.
QN_FLOW *_QN_FlowFindByIdRef(uint32_t FlowId, uint32_t HashIdx);

#endif
