// Who speaks for a link: the state table of docs/datapath.md ("Who speaks for a link"), in one
// place. The receive paths of both wire versions ask it what a link message from a source does.
#ifndef QNCONN_CONN_QN_LINK_PEER_H
#define QNCONN_CONN_QN_LINK_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_link.h"

// The top 16 bits of a challenge's nonce: the responder checks proofs.
#define QN_LINK_PROOF_TAG 0x514CULL
// Ceilings a second per link of the challenges a responder sends to sources that are not its peer
// and of the proofs it checks: each is one datagram's answer or one HMAC per keyed connection, and
// they sit far above what a rightful peer and a third party of up to 1,000 datagrams a second
// need, so no such third party can spend them.
#define QN_LINK_CHALLENGES_PER_SEC 4096
#define QN_LINK_PROOF_CHECKS_PER_SEC 4096
// Seconds a cookie secret is used for new challenges; the one before it is still accepted, so an
// echo is good for 16 to 32 s.
#define QN_LINK_COOKIE_SECS 16

// True when the outer source (port in host order) is the link's peer.
bool QN_LinkIsFromPeer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port);

// A link request from a source that is not the peer: true with the nonce (the source's cookie)
// when the source is challenged; false when it is not (counted by the caller).
bool QN_LinkPeerChallenge(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t *Nonce);
// A dummy reply from a source that is not the peer, with its nonce and the proof it carries (0:
// none): true when the source became the peer.
bool QN_LinkPeerAnswer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t Nonce, uint32_t Mac);
// After a request of the peer: true with the nonce when a responder whose connections hold keys
// challenges its peer, which has not proved them, for the proof (once a second).
bool QN_LinkProofAsk(QN_LINK *Link, uint64_t *Nonce);
// A dummy reply of the peer: with its cookie and the right proof the peer is proven.
void QN_LinkProofAnswer(QN_LINK *Link, uint64_t Nonce, uint32_t Mac);
// The proof to put into the echo of the peer's dummy request carrying Nonce: true only on an
// initiator whose connections hold keys, for a nonce that asks for it. A responder proves nothing.
bool QN_LinkProofFor(QN_LINK *Link, uint64_t Nonce, uint32_t *Mac);

// The link's part of the peer state at its add or update: a new link, or one given another peer
// site, forgets that a proving peer held it and that its peer was heard. Link lock held.
void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite);
// A request from the peer's own address and port: the peer is heard. Link lock held.
void QN_LinkPeerNoteHeard(QN_LINK *Link);
// The link's second: a peer silent past the time-out is no longer heard. Link lock held.
void QN_LinkPeerPeriod(QN_LINK *Link);
// The nonce a source draws from a link now (exposed for tests).
uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port);
// Shifts the clock the cookie secrets are renewed by (tests).
void QN_LinkCookieSkew(int64_t Ms);
// Tests only: of the proof's first 32-bit word only the top Bits bits are compared; 0 restores
// the whole comparison.
void QN_LinkProofNarrow(unsigned Bits);

#endif
