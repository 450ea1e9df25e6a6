// The datapath key's parser and pools: one key per packet in the pipeline (its records are in
// qnconn/flow/qn_flow_key.h). Keys and their set-match and domain records come from four fixed
// pools.
#ifndef QN_DATAPATH_KEY_H
#define QN_DATAPATH_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/base/qn_worker_input.h"
#include "qnconn/flow/qn_flow_key.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/qn_inet_addr.h"

// 0, or -ENOMEM with no pool left behind.
int QN_DpKeyInit(void);
void QN_DpKeyExit(void);
QN_DP_KEY *QN_DpKeyZeroAlloc(void);
void QN_DpKeyFree(QN_DP_KEY *Key);
void QN_DpKeyCopy(QN_DP_KEY *Dst, const QN_DP_KEY *Src);
QN_DP_KEY_IPSET_MATCHED *QN_DpKeyIpsetMatchedZeroAlloc(void);
void QN_DpKeyIpsetMatchedFree(QN_DP_KEY_IPSET_MATCHED *Rec);
uint64_t *QN_DpKeyIpsetBitmapZeroAlloc(void);
void QN_DpKeyIpsetBitmapFree(uint64_t *Bitmap);
QN_DP_KEY_DOMAIN_INFO *QN_DpKeyDomainInfoZeroAlloc(void);
void QN_DpKeyDomainInfoFree(QN_DP_KEY_DOMAIN_INFO *Rec);
void QN_BitmapCopy(uint64_t *Dst, const uint64_t *Src, uint32_t Bits);

// Fills Key from the descriptor and its input record. ParseErrorPayload 1 describes the packet
// quoted in an ICMP or ICMPv6 error instead of the error itself. 0, or -EINVAL (a header not
// fully present, a wrong version or header length, an error inside an error, an L2 packet on
// another in-port, a DNS QR flag against the ports), or the DNS check's or extension walk's code.
int QN_DpKeyParse(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, QN_DP_KEY *Key, int ParseErrorPayload);

#endif
