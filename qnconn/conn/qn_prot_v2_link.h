// Version 2 link control (next headers 33 to 36): the receive handler of the header table.
#ifndef QNCONN_CONN_QN_PROT_V2_LINK_H
#define QNCONN_CONN_QN_PROT_V2_LINK_H

#include <stdint.h>

#include "qnconn/conn/qn_prot_v2.h"

void _QN_ProtLinkHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);

// Each tenth of a second (the connection layer's run): every link of net 0, or of NetId, that is
// to ask again now does (qn_link_peer.h, the keep-alive schedule): an initiator a request, a
// responder a check of its peer. Nothing while this end is an HA backup.
void QN_LinkAskAgainFn(void);
void QN_LinkAskAgainNetFn(uint8_t NetId);

#endif
