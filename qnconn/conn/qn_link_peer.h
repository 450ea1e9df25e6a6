// Who speaks for a link: the state table of docs/datapath.md ("Who speaks for a link"), in one
// place. The receive paths of both wire versions ask it what a link message from a source does.
#ifndef QNCONN_CONN_QN_LINK_PEER_H
#define QNCONN_CONN_QN_LINK_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_link.h"

// The top 16 bits of a challenge's nonce: the responder checks proofs.
#define QN_LINK_PROOF_TAG 0x514CULL
// Challenges a responder sends a second to strangers, and apart from them to the configured
// address and the last proven peer's address; the same counts of proofs it checks for them.
#define QN_LINK_CHALLENGES_PER_SEC 32
// Seconds a cookie secret is used for new challenges; the one before it is still accepted.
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
// site, forgets that a proving peer held it. Link lock held.
void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite);
// The nonce a source draws from a link now (exposed for tests).
uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port);

#endif
