// The parameter extension of the version-2 tunnel wire (next header 18): the full parameter set
// the active end attaches to every probe, and the short SA-synchronisation form of keepalives.
// The parser reads every element only as far as the element itself reaches: an element shorter
// than its layout is refused, so nothing past the extension is ever read.
#ifndef QN_PARAM_EXT_H
#define QN_PARAM_EXT_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "tessel/common/opaque_packet.h"

#define QN_ERR_QNCONN_PARAM_NEGO_FAILED (-11223)
#define QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH (-11224)
#define QN_ERR_QNCONN_NEED_REPROBE (-11225)

#define QN_PARAM_EXT_FIXED_LEN 16U
#define QN_PARAM_EXT_MAX_LEN 1024U
#define QN_PARAM_EXT_SA_SYN_LEN 32U

#define QN_PARAM_CAP_V6_FLOW 0x0100U
#define QN_PARAM_CAP_LTT_RECOVER 0x0400U

typedef struct _QN_PARAM_SA_SYN_INFO {
    uint32_t WorkKeyTimestamp; // as the crypto context stores them (network order)
    uint32_t NegoKeyTimestamp;
    uint16_t Value;
} QN_PARAM_SA_SYN_INFO;

// Ext: the 16 fixed bytes the caller has put at the packet's tail; the elements follow them.
// 0 or QN_ERR_QNCONN_PARAM_NEGO_FAILED (the extension would reach 1024 bytes).
int QN_ProtParamExtHdrGenerate_V2(QN_OPAQUE_PACKET *Pkt, uint8_t *Ext, QN_CONN *Conn, uint16_t FirstLinkMtu);
int QN_ProtParamExtHdrGenerateWithSASynInfo_V2(QN_OPAQUE_PACKET *Pkt, uint8_t *Ext, QN_CONN *Conn,
                                               const QN_PARAM_SA_SYN_INFO *Info);
// Inside a read section. Ext holds at least its declared length (byte 1 x 4). 0,
// QN_ERR_QNCONN_PARAM_NEGO_FAILED, QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH, QN_ERR_QNCONN_NEED_REPROBE
// or -22.
int QN_ProtParamExtHdrPhrase_V2(QN_OPAQUE_PACKET *Pkt, QN_CONN *Conn, const uint8_t *Ext, bool FromProbe);
int QN_ProtIsParamExtHdrPhraseWithSASynInfo_V2(const uint8_t *Ext);
void QN_ProtParamExtHdrParseSASynInfo_V2(const uint8_t *Element, QN_PARAM_SA_SYN_INFO *Info);
// Next header 18 of the receive table.
void _QN_ProtParamExtHdrHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);

#endif
