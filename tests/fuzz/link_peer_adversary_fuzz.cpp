// Who speaks for a link, against an adversary, at both ends: the input drives a small world
// second by second (one tick: g_ConnSecondTicks advanced, the cookie clock moved a second on,
// the link walk of every net run) over the real link, host, WAN and connection tables, and the
// properties below (the rule of docs/trust.md, "Links", as a user states it) are checked after
// every datagram and at the end of every second.
//
// The world:
// - This end (net 0): responder links (version 1 or 2, with or without ESP connections over
//   them) and initiator links (11 and 12).
// - The responder links' peer sites, each a net of its own in this process (its own link, host and
//   connection tables: a connection id carries its net in its top byte): real initiator links that
//   ask every interval, take this end's replies and echo every dummy request with the proof their
//   own keys of the link give, with the product's own senders (this build's trailer, with its MAC
//   under a key of the link when the link has one there). The links' keep-alive interval (1 to 20
//   s) and time-out (twice the interval to 128 s) and the ESP suite of their keyed connections (2,
//   3 or 4) come from the input, as the controller may configure them. The harness is the network
//   between them: it carries what a site sends to this end from the site's current source (its NAT,
//   which the input moves, restarts or silences) and what this end sends to that source back to the
//   site, rewriting the net id of the tunnel header on the way. Each end keeps its own connections
//   and keys over a link: a connection may exist, or carry a key, at one end only (installed or
//   deleted at one end first), a site may hold transit connections (first link this link, far end a
//   third site: no keys of the link, which this end lacks anyway), and key renewals may reach the
//   two ends at different times. A site on an earlier build sends no trailer, no MAC and carries no
//   cookie back: a44830fb echoes with its 4-byte proof (its packet count where the proof's second
//   word goes), which counts as none; 91eeaacc proves with 8 bytes, with its first connection's
//   working key whatever candidate the nonce names; b67ad220 proves with 8 bytes, candidate n mod
//   the count of the keys of every ESP connection over the link (those ending at this end first,
//   then its transit ones). Families: one link; two sites behind one address (links 5 and 6, nets
//   1 and 2); one site with two links from one address and port (links 7 and 8, net 1).
// - For each initiator link a rightful responder that answers every request it is sent (a
//   reply with the request's sequence and whole time stamp, and the loss it measures, never the
//   all-lost marker) and echoes every dummy request; on a keyed link it runs this build (unless
//   the input puts it on an earlier one): a request with a trailer is answered with a trailer of
//   its own, its MAC under the link's first key, and it checks its initiator as this build's
//   responders do: a check (a dummy request with the cookie of its replies and a trailer, its MAC
//   under the link's first key) after a request until the initiator proved, then whenever its
//   last echo is half the time-out old, at most once a second, each counted as sent (an echo
//   that says it was not counted takes it back). The input silences it, restarts it or takes it
//   away.
// - A third party off the path: it receives only at sources of its own, its addresses
//   (10.212.0.100 to .103) and, as a host behind a peer site's NAT (a co-tenant), ports of its own
//   at that site's configured address C (40064 to 40079), and sends from anywhere, up to 1,000
//   datagrams a second in any mix and phase. Toward responders: requests (with or without the
//   loss marker) from its own sources, from other ports of the peers' addresses or in the peers'
//   names, echoes of any cookie it was sent with any proof, dummy requests, replies and
//   keep-alives. Toward initiators, in their responders' exact address and port or from
//   elsewhere: replies with any stamp (random, near the millisecond clock, or the low word of a
//   recent real request under random high bits), any sequence and any loss; requests with and
//   without the loss marker; dummy requests and dummy replies. A stranger may also sit at a
//   source of its own from the first second, and a co-tenant at C:40077 from a second the input
//   names, each asking every second and echoing everything it is sent.
// - A third site Z (net 3, 10.212.0.120) holding a keyed connection to this end whose route
//   leaves this end over the first responder link (Z reached through that link's peer site), and
//   an initiator link of that id toward this end: it asks and proves with the keys of its own
//   connection, which are no keys of that link here. What it sends counts as the third party's.
// - A connection over each responder link, suite 0 or 1, its active end at the site and its
//   passive end here, each sending its keep-alive (the active end) or echo (the passive end) with
//   the product's own senders; deleted or restarted at one end while the link lives.
// - A holder without a proof: the stranger, once it took a link with an echo that gives none,
//   answers every check and challenge sent to it with wrong proofs, at least 99 to each and the
//   input's rate in all (1,000, 2,000, 4,000 or 8,000 a second); it also asks from a second port of
//   its address and answers the challenges it draws there the same way.
// - A host on the path: it reads what passes between this end and the sites and the initiators'
//   responders, replays a silent site's last request and echoes the check that draws, echoes a
//   proven site's check before the site does (without a proof), and answers the initiators'
//   requests first with the stamps it read; and it sends again, from the sender's source, what a
//   rightful end sent its peer once it reached it: the checks and replies a responder sent toward
//   its peer's initiator (this end's toward the sites' initiators, the initiators' responders'
//   toward this end's), and a site's requests and echoes toward this end's responders; at once or
//   seconds later (within the receiver's window of 64 counts and beyond it), one copy or many. A
//   site may fall silent for good.
// - The initiators' responders' path may lose 99 of each 100 of their datagrams, and the third
//   party also sends toward the sites' initiators, in this end's exact address and port, from
//   other ports of its address (a co-tenant behind this end's NAT) or from its own.
// - The controller updates links (the same peer site or another), deletes and adds them again
//   (this end's restart) and renews the keys of the links' ESP connections (several connections
//   over a keyed link, both key slots of each in use), at both ends at once or at one end first.
// - The keyed connections over a responder link follow its site: DOWN at both ends once the site
//   has been silent for their time-out, UP again in the second it is back; both ends keep their
//   keys meanwhile.
// - The actors of a rightful peer's first exchanges, its answers and its return after silence:
//   flooders of the plain budgets, above 2,048 datagrams a second, in a rightful end's exact source
//   (dummy requests in this end's address and port toward a site's initiator, requests in a site's
//   toward this end); a first site that falls silent past its time-out and comes back from another
//   address or from where it was, or restarts where it stands; a host on the path that uses the first
//   site as a proof oracle (it asks from an address of its own X, sends the site each dummy request
//   this end sent X as one in this end's name, echoes from X with what the site answered, and may
//   drop the site's echoes); a burst of requests from 500 to 2,000 ports of one of the third
//   party's addresses; for the initiators, every key renewed twice at both ends while their
//   responders fall silent past the time-out, or this end restarting them among 64 copies of each
//   responder's last check from before and checks forged in its name with its cookie.
//
// Properties (a failure prints the property's name and aborts). A peer "holds" its link when the
// link's peer is the peer's current source and its request of this second was answered. A peer
// "proves" when its site proves with 8 bytes (this build, b67ad220, or 91eeaacc with its first
// connection) and holds, over the link, a key of the link that this end holds too. A source
// "keeps answering" as the link counts its peer live: heard (it asked, or echoed a check, within
// the time-out) and receiving (it echoed one of the last two checks sent to it, or took the link,
// within the time-out and a second).
//  I1 An initiator's state, latency, jitter, loss figures and notices (LINK_UP, LINK_DOWN,
//     LINK_SRTT) move only on its responder's replies to its own requests: no other datagram
//     changes any of them or draws a notice; with its responder silent the link is DOWN, and its
//     last notice LINK_DOWN, within the time-out and one second; no LINK_UP follows a LINK_DOWN
//     without such a reply between; no LINK_DOWN comes within the time-out of such a reply, and
//     the link is not DOWN at the end of a second in which one came. I1 holds for the sites'
//     initiators too.
//  R1 A peer asking from its site's configured address C (any port) holds the link from its third
//     second of asking, whoever held it before from elsewhere (a stranger that took it at
//     start-up from an address of its own included); against a holder at C as well (its own old
//     port) it holds it as R2 says.
//  R2 A peer that moved (another address or port) holds its link from the time-out and three
//     seconds of asking from where it is now, whatever is forged from its old source.
//  R3 No live peer is cut off by a source that did not prove: no other source takes a link from
//     its rightful peer while the peer asks on from where it is and echoes what it is sent (a
//     co-tenant at C included), except a source at C that did not prove from a peer that has not
//     proved and stands elsewhere (the trade below). No other source gives a right proof (a
//     guessed one included).
//  R4 Every other rightful peer (behind a NAT, restarted, both ends restarted, two sites behind
//     one address, one site with two links from one source, a peer that does not prove, version
//     1) holds its link from its third second of asking.
//  R5 No flapping: a link taken without a proof from a holder that asks and answers (below) is not
//     taken so again within the time-out.
//     The exceptions to R1, R2 and R4, the documented trades of a peer without keys or MAC
//     against a party off the path: a peer that does not prove (no keys on the link at this end,
//     none at its site that this end holds, or an earlier build that proves nothing) against a
//     source where the third party receives (the third site's included) that holds the link and
//     keeps answering, or took the link within the time-out and 3 s (when one source of the third
//     party falls silent, another that echoes first is as good a peer as the peer). A peer at C is
//     excused only against a holder at C: a co-tenant that took the link first, or from a peer
//     that had not proved and stood elsewhere. Once the third party stops, the peer holds the
//     link within the time-out and 3 s. And the documented wait of a peer that proved here (not
//     the third party's doing): its site dropped the keys it proved with while this end keeps
//     them, and it moved in the second before or within half the time-out and a second after,
//     before a check of its old source could tell; it is kept out until this end drops those keys
//     too, and then holds the link within 3 s, wherever it moves meanwhile.
//  P1 A proving peer whose every key of the link at its site this end holds, with the key the
//     site works with, holds its link from its third second of asking (and of the last change of
//     connections or keys at either end).
//  P2 Any other proving peer holds its link from the time-out and 3 s of asking from where it is
//     now (and of the last change), whatever the connections and keys at the two ends: a
//     connection or a key at one end only, a working key this end has not got yet, a b67ad220
//     site's transit connections among its candidates; and whatever a holder without a proof
//     answers with wrong proofs, at any rate (each source draws only its own allowances).
//  P3 An update that keeps the peer site keeps the learnt peer and its proof state.
//  P4 What this end learnt of its peer (it proved, it gives a MAC, it carries the cookie) is never
//     undone by a third party's datagram, nor a host on the path's, while the peer stays and this
//     end holds keys of the link.
//  P5 A link that a proving peer as P1 names it has held for the time-out and 3 s, asking every
//     interval and echoing every check, is UP.
//  R6 Only the keys of a connection that ends at the link's peer site prove: no source but the
//     rightful peer site's takes a link with a right proof.
//  F1 Every figure, at both ends, is the real exchange's: where the path between the rightful
//     parties lost nothing (the harness carries every datagram, so it knows; a datagram this end
//     counts as sent to a link's peer while another than the site's source holds the link is
//     lost to the site), the sites' initiators and this end's responders read no receive loss,
//     whatever either end sent to others or a third party sent, in anyone's name; excused only the
//     earlier builds' trades: a request forged in a site's exact source before this end learnt that
//     the site gives a MAC or carries the cookie is believed as the site's; a dummy request without
//     a trailer forged in this end's exact source toward a site's initiator that holds no cookie
//     of this end is echoed and counted there as one of this end's checks (T13), both read here
//     past a restart of the site too (without a trailer nothing tells this end it restarted); and
//     the trade of a
//     key gone at one end first: an echo of the site's that this end refused for a proof with a
//     key it no longer holds (or, a connection or key being at one end only, does not hold) reads
//     as lost here, and the check this end asks again with may read as lost at the site (T11); and
//     a message of a connection that is not UP here (at one end only),
//     which this end drops unanswered, reads as lost here; and where the keyless rules apply (F3's
//     T2 and T3), what an end answers to a host on the path's copy it counted again, counted sent
//     there, reads as lost at the other end (which took the answer to the original already).
//  F2 And where the path lost 99 of each 100 of an initiator's responder's datagrams, the
//     initiator's receive loss is not 0 once 300 of them were sent, whatever a third party sent in
//     the responder's name; excused only the earlier builds' trade: dummy requests forged in the
//     exact source of a responder of an earlier build, which carry nothing a forger lacks, are
//     echoed and counted as its checks (T16).
//  F3 An end counts what its peer really sent it, each datagram once: an initiator its
//     responder's (this end's initiators and the sites'), a responder its peer site's. A copy that
//     a host on the path sends again counts at most once with the datagram it copies (held back,
//     a datagram is believed once), and nothing else the peer did not send counts at an
//     initiator; excused only the keyless trades: where the two ends share no keys or the sender
//     is an earlier build (T3), and before a right MAC of the sender's reached the receiver (T2:
//     the keyless rules apply until then), a host on the path's copies and answers may count (and
//     what a copy counted again draws, counted sent, reads as lost at the other end, F1); dummy
//     requests forged in an earlier build's exact source (T16, as F2 says) and in this end's
//     toward a site's initiator without keys (T13, as F1 says).
//  L1 A dead peer's link goes DOWN within the time-out and a second, whatever the third party
//     sends.
//  T1 Every connection of a rightful configuration comes up: while its link is held by its peer
//     site (from the second after the site took it) and both ends run it, each end takes the
//     other's keep-alive or echo of every interval (T1v1 for a version-1 link, a version-1 site's
//     second link from the address and port of its first included).
//  R7 Once a link's peer site proved there (since the link was added here, updated to another site
//     or restarted here), no source of the third party's holds the link (is its peer, the link UP)
//     while the two ends share keys of it, whether the site asks, moved or fell silent.
//     The written trades that excuse a rightful peer from R1, R2, R4, P1, P2 and P5 while they last
//     (its bounds run again from the second after): T10, a flood in its exact source of what
//     carries nothing it has over a forger (its requests when it is an earlier build, or this build
//     without keys before it holds a cookie good here), or one in this end's toward an earlier
//     build's initiator, which cannot tell this end's challenges from the flood; T1, a host on the
//     path dropping its echoes; T9, about as many sources at once as the table of allowances holds
//     or more (a burst from ports of one address fills the places a source's slot offers), toward a
//     peer whose MAC this end does not check, while it needs a challenge.
//  H1 to H3: between two ends of this build that share keys, a host on the path can only drop or
//     delay: a dead peer's link goes DOWN within the time-out and a second (H1), the initiator
//     takes none of its replies once a reply with its responder's MAC reached it (H2: its figures
//     stay the real exchange's), proof state never moves on its datagrams (H3; echoing first the
//     challenge sent to the site's own source gives the link to that source, as the site's echo
//     would). The documented trade: before either end saw the other's right MAC, the keyless
//     rules apply (a host that strips every trailer from the link's first datagrams keeps both
//     from learning that the other gives a MAC: the site is an earlier build that proves to this
//     end, whose proof keeps the link from a source at its configured address only while it is
//     live, T6); where no keys are shared, what it does is the keyless peers' trade.
//  The bounds above in seconds are for the interval of 1 s: "its third second of asking" is its
//  third request (twice the interval on), "the time-out and 3 s" the time-out, a second and an
//  interval.
//
// Input: 8 bytes of world, 4 more when byte 5's bits 6-7 are 01 (or a narrowed search asks for
// them), 8 more when they are 10, 12 more when they are 11, then records.
//   byte 0: family of the responder links (low nibble) and a narrowed search (high nibble);
//   byte 1: versions, keys, proving (this build, else an earlier one) and NAT of the responder
//           links and their peers;
//   byte 2: when the peers start asking and in which order they echo;
//   byte 3: NAT addresses, two sites behind one address, the forced move's kind, and the seed of
//           the third party's random values;
//   byte 4: initiator links: how many (bits 0-1), version 1 (bits 2-3), keyed (bits 4-5);
//   byte 5: the run's length (bits 0-1: 12, 40, 72 or 300 seconds: past cookie renewals and the
//           8-bit tick's wrap), the stranger (bit 3), the bytes that follow (bits 6-7: 01 or 10);
//   byte 6: ESP connections over a keyed link (bits 0-1: 1 to 4), the loss the initiators'
//           responders report (bits 2-7, in 1/2000);
//   byte 7: when the initiators' responders start answering (bits 0-1 and 2-3), the initiators'
//           latency threshold (bits 4-5: 0, 10, 50 or 200 %);
//   byte 8: the co-tenant (bit 0) at the first peer's C or the last's (bit 1), its first second
//           (bits 2-3: 1, 2, 4 or 6), bursts from its ports (bit 4: the third party's second
//           address stands at that C), where the first peer stands (bits 5-6: as bytes 1 and 3
//           say, C:5000, another port of C behind its NAT, or an address elsewhere);
//   byte 9: a change of connections or keys on the first peer's first link (bits 0-2: none; a
//           transit connection at the site that its walk meets first, or last; a connection at
//           the site first, met first; the connection the site proves with deleted at this end
//           first; its keys renewed at the site first; at this end first; a connection at this end
//           first), its second (bits 3-5: 2 to 9) and how long the other end lags (bits 6-7: 1, 4
//           or 8 s, or for good);
//   byte 10: a move of the first peer (bits 0-2: none, or that many seconds after the change, or
//           after second 1 without one), its kind (bits 3-5: another port, another address,
//           silent a while, a restart, another address from the same port, a restart);
//   byte 11: the sites' own events (bit 0: records whose op has bit 7 set), the rate of the holder
//           with wrong proofs (bits 1-2: 1,000, 2,000, 4,000 or 8,000 a second), and when the host on
//           the path sends checks again, how many seconds after they came (bits 3-5: 0, 1, 2, 5,
//           10, 30, 60 or 100) and how many copies of each (bits 6-7: 1, 2, 8 or 64);
//   bytes 12 to 15, when byte 5's bits 6-7 are 10: the interval (byte 12's bits 0-4) and time-out
//           (byte 13), b67ad220 for a peer on an earlier build (byte 12's bit 5), the initiators'
//           responders on an earlier build (bit 6), the host on the path sending checks again (bit
//           7, with the host on the path), the suite (byte 14's bits 0-1), the holder
//           with wrong proofs (bit 2), Z (bit 3), the connections over the links (bit 4) and their
//           suite (bit 7), the host on the path (bit 5), 91eeaacc for a peer on an earlier build
//           (bit 6, else a44830fb); byte 15: the lossy path (bit 0), Z's first second (bits 1-3),
//           what the host on the path does (bits 4-6), the first site falling silent for good at
//           second 4 (bit 7);
//   bytes 16 to 19, when byte 5's bits 6-7 are 11: byte 16: the flooder toward a site (bit 0) and
//           toward this end (bit 1), the site they aim at (bit 2: the first or the last), in the
//           second's middle (bit 3, after the parties asked) or first, with a trailer (bit 4), from
//           second 1 + bits 5-7; byte 17: the first site's absence (bits 0-1: none, silent past its
//           time-out then back from another address, or from where it was, or a restart where it
//           stands), from second 2 + bits 2-4, that many seconds more (bits 5-7); byte 18: the host
//           on the path relaying the first site's proofs (bit 0), dropping its echoes (bit 1), its
//           own requests with a trailer (bit 2), from second 2, 3, 5 or 8 (bits 3-4), the burst from
//           many ports (bit 5) and how many (bits 6-7: 500, 999, 1,100 or 2,000); byte 19: how long
//           the floods and the burst last (bits 0-1: 3, 6, 12 or 24 seconds), the
//           initiators' scene (bits 2-3: none, keys renewed and responders silent, restarts among
//           copies), its second (2 + bits 4-6), and this end restarting the flooded site's first
//           link then (bit 7).
// A record is one byte (kind 0: end of the second) or four: op (kind in bits 0-2; bit 3: toward
// the initiator side; phase in bits 4-5: before, between or after the rightful parties' datagrams;
// link in bit 6; bit 7: a site's own event, when byte 11 allows), count (its low nibble an index
// into 1 to 1000; toward initiators bits 4-5 pick the source and 6-7 the loss), source,
// parameter. Kinds toward responders: requests, loss markers, echoes, other messages, a peer's
// move, an update, requests spread over ports; toward initiators: replies, requests, dummy
// requests, dummy replies, the responder's silence, restart, going or coming back, a restart of a
// link at this end, new keys; a site's own events (kinds as byte 9's, the parameter picking the
// connection, the count's low nibble the other end's lag in seconds, 15 for good, its bit 4 the
// other way round: deleted at the site first, added at this end first; kind 7: every lagging end
// catches up; the count's bit 5, with the connections over the links: the connection over the link
// deleted at the site (kind 3) or here (4) and restarted after the lag, or restarted at both (7)).
// Toward the initiator side, the source's bit 7 aims at a site's initiator instead. When the input
// ends, the last second's bursts repeat every second: whole up to second 12, then at most 8
// datagrams a second to the run's end. A narrowed search (QN_ADV_ONLY=<name>, or named by the
// input) fixes the family, the kinds of records and the third party's rate, so one attack is
// searched at a time; without either, everything is. Names: startup, forge, proofs, requests,
// update, samesite, twosites, onelink; initiator (forgeries toward an initiator), stranger (a
// stranger takes the link at start-up while the peer asks from its configured address), oldsource
// (a blind forger of a moved peer's old source), guess (the proof narrowed to 12 bits, echoes of
// the third party's own cookies with guessed proofs), cotenant (a host behind the peer's NAT asks
// and echoes at C), transit (a transit connection appears at the site, then its NAT moves it; no
// third party), onekey (a connection or key at one end first, then the site's NAT moves it; no
// third party); by the environment only: wrongproofs (the holder without a proof, at start-up,
// against a peer at C behind its NAT that proves), figures (the stranger's challenges and forged
// replies toward an initiator over a lossy path, 100 to each record), onpath (the host on the
// path; byte 2's bit 7: the first site falls silent for good at second 4), conns (one site, two
// links from one address and port, a connection over each), thirdsite (Z). QN_ADV_TRACE prints
// every datagram, what it drew and what it counted as, and each link's state every second;
// QN_ADV_SKIP=<ids> ("F1,H2") leaves those properties unasserted, to search past a fault already
// found; unset, every property is asserted.
// QN_ADV_WITHOUT=<names> leaves those actors (wrongproofs, thirdsite, conns, onpath, lossy, floods,
// away, relay, ports, scenes) out of every input; unset, every actor takes part. A search the environment narrows has
// the actors it names and no other, whatever these say; one the input names has the input's as well.
#include <arpa/inet.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <openssl/rand.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

constexpr int kFullTicks = 12; // seconds in which the repeated bursts are whole
constexpr int kTickCap = 1000; // third-party datagrams a second
constexpr int kIdleCap = 8;    // and after second 12 once the input ended
constexpr int kRunTicks[4] = {12, 40, 72, 300};
// Above the 2,048 plain answers a second that anyone's datagrams may draw from one end's link.
constexpr int kFloodRate = 2100;
// A second long before any input's first: the time-outs reach 128 s.
constexpr int kNever = -1000000;
// The links' keep-alive interval and time-out, as the input configures them (1 to 20 s, and from
// twice the interval to 128 s; 1 and 3 unless it says).
int s_I = 1;
int s_T = 3;

// What the properties expect of the links' keep-alive timing, in one place (adjust here when it
// changes). A peer that sends nothing more is not heard once its last request or echo is as old as
// the time-out, and receives no more once its last echo is older than it; a link whose peer has not
// been heard since tick Since is DOWN by the end of second DownBy(Since), and one heard within the
// time-out is not DOWN. Nothing here says how many lost exchanges a link rides out: the path of
// this world loses none of a rightful end's keep-alives (the lossy path loses only what the counts
// say).
bool HeardAt(int Tick, int Now)
{
    return Tick > Now - s_T;
}
bool ReceivesAt(int LastEcho, int Now)
{
    return LastEcho >= Now - s_T;
}
int DownBy(int Since)
{
    return Since + s_T + 1;
}
// How long a source that stopped answering stays live, and keeps a link from a peer that asks
// elsewhere (its last echo ages out): the bounds of a peer's return follow from it.
int LiveFor()
{
    return s_T + 1;
}
constexpr uint32_t kLocal = 0x0ad40001; // 10.212.0.1, port 4000
constexpr uint16_t kLocalPort = 4000;
constexpr uint32_t kConfA = 0x0ad40002; // site 77 (and 90)
constexpr uint32_t kConfB = 0x0ad40042; // site 79 (and 91)
constexpr uint32_t kNat[2] = {0x0ad40009, 0x0ad4000a};
constexpr uint32_t kOwn = 0x0ad40064;                   // 10.212.0.100 to .103: the third party's
constexpr uint32_t kResp[2] = {0x0ad40051, 0x0ad40052}; // sites 81 and 82: the initiators' responders
constexpr uint16_t kConfPort = 5000;
constexpr int kMaxConns = 4;          // ESP connections over one keyed link at the start
constexpr uint32_t kHereSite = 70;    // this end, as the peer sites' host tables name it
constexpr uint32_t kThirdSite = 99;   // the far end of a site's transit connections
constexpr uint16_t kCoPorts = 40064;  // a co-tenant's own ports at C: 40064 to 40079
constexpr uint16_t kCoAt = 40077;     // where the asking co-tenant stands
constexpr uint16_t kNatAtC = 40001;   // a peer behind its NAT at its configured address
constexpr uint32_t kZIp = 0x0ad40078; // 10.212.0.120: the third site Z
constexpr uint8_t kZNet = 3;

struct Src {
    uint32_t Ip = 0; // host order
    uint16_t Port = 0;
};
bool operator==(const Src &A, const Src &B)
{
    return A.Ip == B.Ip && A.Port == B.Port;
}
bool operator!=(const Src &A, const Src &B)
{
    return !(A == B);
}
const Src kStrangerAt = {kOwn + 2, 7100};
const Src kHere = {kLocal, kLocalPort};

// ---- what a net sends ----

// The tunnel message behind the UDP header, as long as a link message.
constexpr size_t kMsgMax = 64;

struct Out {
    Src Dst;
    uint8_t Net;  // of the sender, as its tunnel header says
    uint8_t Kind; // as the version-2 next headers number link messages; 0 for anything else
    uint8_t Version;
    uint8_t Seq;
    uint32_t Link;
    uint64_t Stamp;
    uint8_t Len; // of Msg; 0 when the message is longer than kept
    uint8_t Msg[kMsgMax];
};
constexpr size_t kOutMax = 4096;
Out s_Out[kOutMax];
size_t s_OutN = 0;

uint64_t Be64(const uint8_t *P)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | P[i];
    return v;
}

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *d = Pkt->EnvPacket.Data;
    const uint32_t len = Pkt->EnvPacket.DataLen;
    const bool v1Conn = len >= 28 + 8 + 16 && (d[28] >> 5) == 1 && (d[28] & 0x10) == 0;
    if (s_OutN < kOutMax && (len >= 28 + 36 || v1Conn) && (d[0] >> 4) == 4) {
        Out &o = s_Out[s_OutN++];
        o.Dst.Ip = static_cast<uint32_t>(d[16] << 24 | d[17] << 16 | d[18] << 8 | d[19]);
        o.Dst.Port = static_cast<uint16_t>(d[22] << 8 | d[23]);
        const uint8_t *m = d + 28;
        o.Version = m[0] >> 5;
        if (o.Version == 2) {
            o.Net = m[8];
            o.Kind = m[4];
            o.Link = static_cast<uint32_t>(m[5] << 16 | m[6] << 8 | m[7]);
            o.Seq = m[12] >> 5;
            o.Stamp = Be64(m + 12 + 16);
        } else if ((m[0] & 0x10) == 0) {
            // A connection's message: its label word's top byte is its net.
            o.Net = m[4];
            o.Kind = static_cast<uint8_t>(0x80 | m[8]);
            o.Link = 0;
            o.Seq = m[9] & 7;
            o.Stamp = Be64(m + 8 + 8);
        } else {
            o.Net = m[4];
            const uint8_t cmd = m[8];
            o.Kind = cmd == 0   ? QN_QNC_NH_LINK_REQUEST
                     : cmd == 1 ? QN_QNC_NH_LINK_REPLY
                     : cmd == 7 ? QN_QNC_NH_LINK_DUMMY_REQUEST
                     : cmd == 8 ? QN_QNC_NH_LINK_DUMMY_REPLY
                                : 0;
            o.Link = static_cast<uint32_t>(m[8 + 17] << 16 | m[8 + 18] << 8 | m[8 + 19]);
            o.Seq = m[9] & 7;
            o.Stamp = Be64(m + 8 + 8);
        }
        o.Len = len - 28 <= kMsgMax ? static_cast<uint8_t>(len - 28) : 0;
        memcpy(o.Msg, m, o.Len);
    }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

int FilterNone(int, const QN_INET_ADDR *, uint16_t)
{
    return 0;
}

// The link notices this end gives the controller, as the datapath's in-process notification
// function receives them.
struct Note {
    uint8_t Type;
    uint32_t Id;
    uint32_t Value;
};
constexpr size_t kNoteMax = 64;
Note s_Notes[kNoteMax];
size_t s_NoteN = 0;

void OnNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Module != QN_DISPATCH_MOD_QNCONN || Type != QN_CONN_NOTIFY_TYPE_STATE || Size < sizeof(QN_CON_STATE_NOTIFY))
        return;
    QN_CON_STATE_NOTIFY n;
    memcpy(&n, Info, sizeof(n));
    if (n.Type >= QNC_NOTIFY_LINK_UP && n.Type <= QNC_NOTIFY_LINK_SRTT && s_NoteN < kNoteMax)
        s_Notes[s_NoteN++] = {n.Type, n.Id, n.Value};
}

const char *NoteName(uint8_t Type)
{
    return Type == QNC_NOTIFY_LINK_UP ? "LINK_UP" : Type == QNC_NOTIFY_LINK_DOWN ? "LINK_DOWN" : "LINK_SRTT";
}

// ---- datagrams toward a net ----

enum class Proof : uint8_t { None, Guess };

// A link message the harness makes: Kind as the version-2 next headers number them (or the
// keep-alive), Ts the time stamp (a nonce), Count the sender's packets, Loss and SmoothLoss its
// receive loss, and the guessed proof an echo carries.
struct Dg {
    Src From;
    uint8_t Version = 2;
    uint8_t Kind = 0;
    uint32_t Link = 0;
    uint64_t Ts = 0;
    uint8_t Seq = 0;
    uint32_t Count = 0;
    uint16_t Loss = 0;
    uint16_t SmoothLoss = 0;
    Proof How = Proof::None;
    uint64_t Guess = 0;
    uint8_t Net = 0; // the receiver's: this end, or a site's initiator
    Src To = kHere;
    // This build's trailer after the message: the sender's life and count, the count of what it
    // answers, and a MAC under Key when Mac.
    bool Trailer = false;
    uint32_t Life = 0, Sent = 0, Answers = 0;
    bool Mac = false;
    QN_LINK_KEY_REF Key = {};
    // A responder's cookie, given in its replies: the low half where the proof goes in an echo,
    // the high half in the trailer.
    uint32_t Cookie = 0, CookieHi = 0;
};

void PutBe(uint8_t *P, uint64_t V, int Bytes)
{
    for (int i = 0; i < Bytes; i++)
        P[i] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

// A guessed proof in an echo, where the proof lies: bytes 0-3 in bytes 12-15 of the version-2
// control header and 4-7 of the version-1 link message, bytes 4-7 in the echo's packet count (4-7
// of the control header, 20-23 of the link message; Msg: the message behind the UDP header). The
// first word from the low 32 bits of Guess, as a 4-byte proof was guessed, the second from the
// high. Only the sites' own initiators give right proofs.
void GuessPut(uint8_t Version, uint8_t *Msg, uint64_t Guess)
{
    QN_LINK_PROOF p;
    const uint32_t first = static_cast<uint32_t>(Guess);
    memcpy(p.B, &first, 4);
    PutBe(p.B + 4, Guess >> 32, 4);
    QN_LinkProofPut(Version, Version == 2 ? Msg + 12 : Msg + 8, &p);
}

uint8_t s_Dg[28 + kMsgMax];

// The outer IPv4 and UDP headers of a datagram of Pay bytes; its whole length.
size_t Frame(const Src &From, const Src &To, size_t Pay)
{
    const size_t len = 28 + Pay;
    s_Dg[0] = 0x45;
    PutBe(s_Dg + 2, len, 2);
    s_Dg[8] = 64;
    s_Dg[9] = 17;
    PutBe(s_Dg + 12, From.Ip, 4);
    PutBe(s_Dg + 16, To.Ip, 4);
    PutBe(s_Dg + 20, From.Port, 2);
    PutBe(s_Dg + 22, To.Port, 2);
    PutBe(s_Dg + 24, 8 + Pay, 2);
    return len;
}

size_t BuildMsg(const Dg &D)
{
    memset(s_Dg, 0, sizeof(s_Dg));
    uint8_t *m = s_Dg + 28;
    size_t pay;
    if (D.Version == 2) {
        QN_ProtQncHdrGenerate_V2(m, D.Link, 0, D.Kind, 0, 0, 0);
        m[0] = 2 << 5;
        m[1] = 9;
        uint8_t *c = m + 12;
        c[0] = static_cast<uint8_t>((D.Seq & 7) << 5);
        PutBe(c + 4, D.Count, 4);
        PutBe(c + 8, D.Loss, 2);
        PutBe(c + 10, D.SmoothLoss, 2);
        PutBe(c + 16, D.Ts, 8);
        pay = 12 + 24;
    } else {
        m[0] = 0x3A;
        uint8_t *c = m + 8;
        c[0] = D.Kind == QN_QNC_NH_LINK_REQUEST         ? 0
               : D.Kind == QN_QNC_NH_LINK_REPLY         ? 1
               : D.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST ? 7
               : D.Kind == QN_QNC_NH_LINK_DUMMY_REPLY   ? 8
                                                        : 2;
        c[1] = static_cast<uint8_t>(7 << 4 | (D.Seq & 7));
        PutBe(c + 8, D.Ts, 8);
        PutBe(c + 17, D.Link, 3);
        PutBe(c + 20, D.Count, 4);
        PutBe(c + 24, D.SmoothLoss, 2);
        PutBe(c + 26, D.Loss, 2);
        pay = 8 + 28;
    }
    if (D.How == Proof::Guess)
        GuessPut(D.Version, m, D.Guess);
    if (D.Cookie != 0)
        PutBe(D.Version == 2 ? m + 12 + 12 : m + 8 + 4, D.Cookie, 4);
    m[D.Version == 2 ? 8 : 4] = D.Net;
    if (D.Trailer) {
        uint8_t canon[QN_CTL_MSG_MAX];
        const uint32_t n = D.Version == 2 ? QN_CtlCanonV2(m, static_cast<uint32_t>(pay), canon)
                                          : QN_CtlCanonV1(m, static_cast<uint32_t>(pay), canon);
        QN_CTL_TRAILER t = {};
        t.Kind = D.Kind == QN_QNC_NH_LINK_REQUEST         ? QN_CTL_LINK_REQUEST
                 : D.Kind == QN_QNC_NH_LINK_REPLY         ? QN_CTL_LINK_REPLY
                 : D.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST ? QN_CTL_LINK_CHECK
                                                          : QN_CTL_LINK_ECHO;
        t.Life = D.Life;
        t.Count = D.Sent;
        t.Answers = D.Answers;
        t.Cookie = D.CookieHi;
        if (D.Mac) {
            t.Flags = QN_CTL_F_MAC;
            QN_RcuReadGuard rg;
            if (!QN_LinkKeyMac(&D.Key, D.Link, canon, n, &t, t.Mac))
                t.Flags = 0;
        }
        QN_CtlTrailerPut(m + pay, &t);
        pay += QN_CTL_TRAILER_LEN;
    }
    return Frame(D.From, D.To, pay);
}

// A message one net sent, carried to another: the net id of its tunnel header becomes the
// receiver's (link messages of both versions carry the sender's).
struct Wire {
    uint8_t Kind;
    uint8_t Version;
    uint8_t Seq;
    uint32_t Link;
    uint64_t Stamp;
    uint8_t Len;
    uint8_t Msg[kMsgMax];
};

size_t BuildWire(const Src &From, const Src &To, const Wire &W, uint8_t Net)
{
    memset(s_Dg, 0, sizeof(s_Dg));
    uint8_t *m = s_Dg + 28;
    memcpy(m, W.Msg, W.Len);
    m[W.Version == 2 ? 8 : 4] = Net;
    return Frame(From, To, W.Len);
}

void Inject(size_t Len)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Len + 64), 0);
    if (p == nullptr)
        __builtin_trap();
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Len)), s_Dg, Len);
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->OrigPktL3Size = static_cast<uint32_t>(Len);
    (void)QN_ConnRx(p);
}

// ---- the world ----

struct Inbox {
    uint32_t Link;
    uint8_t Version;
    uint8_t Kind;
    uint8_t Seq;
    uint64_t Nonce;
    bool Trailer = false; // with this build's trailer, of the sender's count Count
    uint32_t Count = 0;
    Src To = Src(); // where it was sent (a source of the third party's with two ports)
};

// This build's trailer of a link message as it left a net (Msg: behind the UDP header; the
// tunnel header and link message are 36 bytes in both versions).
bool TrailerOf(const uint8_t *Msg, uint8_t Len, QN_CTL_TRAILER *T)
{
    return Len >= 36 + QN_CTL_TRAILER_LEN && QN_CtlTrailerGet(Msg + 36, Len - 36U, T);
}
constexpr int kBoxMax = 16;

// A responder link.
struct LinkW {
    uint32_t Id = 0;
    uint8_t Version = 2;
    bool Keyed = false;
    uint32_t Site = 0;
    uint32_t ConfIp = 0;
    Src Peer;              // as last read
    bool Proven = false;   // as last read
    int TakeTick = 0;      // when it became the peer
    int LiveTake = kNever; // when a source without a proof last took it from one that answered
    int UpdTick = kNever;  // its last update (which leaves it INIT until its peer's next request)
};

// What may wait between this end and a site within a second: every third-party datagram of the
// second can draw an answer to the site's source, which its NAT hands it beside its own exchange,
// and so can each of a flood's (every answer differs from the last by its trailer's count). A
// smaller queue dropped the site's own challenges and replies under a flood, a loss no real path
// had.
constexpr int kWireMax = kTickCap + 2 * kFloodRate + 128;

// A responder link's rightful peer: a site of its own (a net), behind its NAT at Cur.
struct PeerW {
    int Links[2] = {0, 0}; // indexes into s_Links
    int NLinks = 0;
    bool Proving = false; // this build; else an earlier one, whose 4-byte proof counts as none
    uint8_t Net = 1;
    bool Up = false; // its links exist
    uint32_t ConfIp = 0;
    Src Cur;
    int Index = 0;
    int Start = 0;         // its links come up in this tick (and ask from the next)
    int SilentUntil = 0;   // silent while the tick is below
    int LastSent = kNever; // the last second it sent this end anything
    int AskSince = -1;     // first tick of its present run of asking from Cur
    int Moves = 0;
    bool Moved[2] = {false, false}; // its source changed since the link was added
    bool Answered[2] = {false, false};
    bool Asked[2] = {false, false};     // its request of this second on the link went out
    int WaitedAt[2] = {kNever, kNever}; // the last tick of the README's wait (R1, R2, R4)
    int HeldFrom[2] = {kNever, kNever}; // the first tick of its present run of holding the link
    int MovedAt = kNever;               // the tick of its last move
    bool AskedNow = false;
    bool MovedNow = false; // moved after it asked in this second
    int LastAsk = kNever;  // the last second it asked
    // Where it stood (its sources since the input began), and per link the source and second of
    // its last echo that reached this end.
    Src Past[8];
    int NPast = 0;
    Src EchoFrom[2];
    int EchoTick[2] = {kNever, kNever};
    // Something this end sent to it, or it sent to this end, was lost on the way (the harness
    // dropped it: a queue's repeat, its silence, a move) since its links last came up.
    bool Lost = false;
    bool Forged = false; // the third party sent something in its exact source since
    // Since: the third party sent a request in its exact source while this end had learnt neither
    // that it gives a MAC nor that it carries the cookie, which this end believes as its own (the
    // earlier builds' trade), answering it toward the site.
    bool ForgedTrade = false;
    // The earlier builds' trade moved this end's figures of it once: a restart of the site (whose
    // counts this end cannot tell from the last life's without a trailer) ends the trade there,
    // but not in this end's smoothed loss, which carries it on.
    bool TradeStaysHere = false;
    // This end refused one of its echoes (a proof made with a key this end no longer holds, as
    // this end's checks ask for each candidate after a key went here): the site counted it sent,
    // and this end's receive loss reads it; the check this end asked again with, MACed with a key
    // the site may no longer take for this end's, reads as lost at the site the same way (T11).
    bool EchoRefused = false;
    // This end dropped a message of one of its connections over the link, that connection not
    // being UP here (at one end only: installed, deleted or restarted there first): the site's
    // link counted it sent, and this end's receive loss reads it.
    bool ConnDropped = false;
    // An end of its links counted again a copy a host on the path sent it where the keyless rules
    // apply (T2, T3): what that copy drew is counted sent there, and the other end refuses it (it
    // took the answer to the original already), so it reads as lost there.
    bool CopyTrade = false;
    bool Sequential = false;
    // Its keyed connections over its links follow it: DOWN at both ends once it was silent for
    // their time-out (since HeardAt), UP again in the second it is back.
    int HeardAt = 0;
    bool ConnsDown = false;
    int AwayBack = kNever; // the second it comes back from a silence past its time-out
    // The last second a written trade excused it from holding its link (ExcusedBy names it): a flood
    // of what carries nothing it has over a forger (T10), a host on the path dropping its echoes
    // (T1), about as many sources at once as the allowance table holds (T9).
    int ExcusedAt[2] = {kNever, kNever};
    uint32_t Count = 0; // an earlier build's packet count in its echoes
    Wire In[kWireMax];  // sent by this end to Cur, to hand to the site
    int NIn = 0;
    Wire Outq[kWireMax]; // sent by the site, to carry from Cur to this end
    int NOut = 0;
};

// What a user sees of an initiator link.
struct Fig {
    uint32_t State = 0;
    uint16_t Lat = 0, RtLat = 0, Jit = 0, RtJit = 0, Rcv = 0, RtRcv = 0, Snd = 0, RtSnd = 0;
};
bool operator!=(const Fig &A, const Fig &B)
{
    return A.State != B.State || A.Lat != B.Lat || A.RtLat != B.RtLat || A.Jit != B.Jit || A.RtJit != B.RtJit ||
           A.Rcv != B.Rcv || A.RtRcv != B.RtRcv || A.Snd != B.Snd || A.RtSnd != B.RtSnd;
}

// An initiator link and its rightful responder.
struct ILinkW {
    uint32_t Id = 0;
    uint8_t Version = 2;
    bool Keyed = false;
    uint32_t Site = 0;
    uint8_t Thresh = 0;
    Src Resp;
    // the responder
    int Start = 0;
    int SilentUntil = 0;
    bool Gone = false;
    uint32_t Sent = 0;
    uint16_t Loss = 0;
    Inbox Box[kBoxMax];
    int NBox = 0;
    uint32_t Recent[8] = {}; // the low words of the stamps of its latest requests
    int NRecent = 0;
    // On this build (unless the input puts it on an earlier one) it answers a request that carries
    // a trailer with one of its own (its life and count, the request's count, a MAC under the
    // link's first key where the link has keys) and gives its cookie in its replies, as this
    // build's responder does.
    uint32_t Life = 1;
    uint32_t Count = 0;
    // The initiator took a reply with a right MAC since it was added: the start of its life, in
    // which a host on the path can keep it from learning that its responder gives a MAC, is over.
    bool MacSeen = false;
    bool ForgedChecks = false; // the third party sent dummy requests in its exact address and port
    uint32_t Recv = 0;         // what the initiator counted received, as last read
    // what its user saw
    Fig Last;
    int AddTick = 0;
    int LastReply = kNever; // the last second its responder replied to one of its requests
    bool ReplySinceDown = false;
    uint8_t LastNote = 0; // its last LINK_UP or LINK_DOWN
    bool RepliedNow = false;
    int64_t BaseSent = -1;    // its responder's count in the first reply it took since it was last not UP
    int Samples = 0;          // the loss samples it took since (replies of sequence 0, the first the baseline)
    int64_t SampledSent = -1; // the responder's count in the last of them
    // On this build with keys it checks that its initiator still receives, as this build's
    // responders do: after a request until the initiator proved, and whenever the last echo is
    // half the time-out old (at most once a second), with the cookie of its replies and a MAC.
    int HeardTick = kNever; // the last second a request of its initiator reached it
    int CheckTick = kNever; // its last check
    int EchoTick = kNever;  // the last echo of one of its last two checks
    bool Proved = false;    // its initiator proved in its present life
    uint8_t CheckPick = 0;  // the candidate its next check asks for, until then
    uint8_t ProvePick = 0;  // the one it proved with
    uint32_t Checks = 0;
    uint64_t CheckNonce = 0, PrevCheckNonce = 0;  // its last two checks
    bool CheckEchoed = false, PrevEchoed = false; // and whether their echo came
};

// A source of the third party's own that asks every second from its first and echoes everything
// it is sent: the stranger at an address of its own, the co-tenant at a peer site's C.
struct StrangerW {
    bool On = false;
    bool Wrong = false; // once it took a link, answers each check with 99 wrong proofs
    bool Took = false;
    Src At;
    // The holder without a proof, once it took a link, also asks from a second port of its address
    // and answers the challenges it draws there with wrong proofs too.
    Src At2;
    int From = 1;
    Inbox Box[kBoxMax];
    int NBox = 0;
};
constexpr int kStranger = 0, kCoTenant = 1;

struct Cookie {
    Src At;
    uint32_t Link;
    uint8_t Version;
    uint64_t Nonce;
};

// Whether a source where the third party receives keeps answering a responder link, as the link
// counts its peer live: heard (it asked, or echoed a check, within the time-out) and receiving (it
// echoed one of the last two checks sent to it as the link's peer, or took the link, within the
// time-out and a second), and, when it sent the loss marker as the link's peer, it echoed a check
// within the seconds the link waits for that.
struct Heed {
    Src S;
    int Link;
    int LastReq;
    int LastEcho;          // the last second it echoed a check, or took the link
    uint64_t Latest, Prev; // the nonces of the last two checks sent to it as the link's peer
    int Marker;            // the second of its loss marker as the link's peer not echoed since (-1: none)
    int LastGood;          // the last second at whose end it kept answering
};

// The earlier builds a peer site may run. a44830fb echoes with its 4-byte proof (its packet count
// where the proof's second word goes), which counts as none; 91eeaacc proves with 8 bytes, with
// its first ESP connection's working key as its walk meets them, whatever candidate the nonce
// names; b67ad220 proves with 8 bytes, its candidates every ESP connection over the link (those
// that end at the peer first, then the others, each by id, working slot first), n mod their
// count. None sends a trailer or a MAC, nor carries a cookie back.
constexpr int kA448 = 0, k91ee = 1, kB67 = 2;

// The 4 bytes of world that follow the first 8.
struct ExtW {
    bool CoTenant = false; // asks and echoes from C:40077
    int CoPeer = 0;        // whose C
    int CoFrom = 1;
    bool CoBursts = false; // the third party's second address stands at that C
    int Where = 0;         // the first peer: 0 as bytes 1 and 3 say, 1 C:5000, 2 C:40001, 3 elsewhere
    int Event = 0;         // a change of connections or keys on the first peer's first link
    int EventTick = 0;
    int Lag = 0; // seconds the other end follows later; INT_MAX: for good
    int MoveTick = 0;
    int MoveKind = 0;
    bool SiteRecords = false;
    // The 4 bytes after those (byte 5's bits 6-7: 10).
    bool WrongProofs = false; // the stranger answers the checks of a link it holds with wrong proofs
    int WrongRate = 1000;     // that many a second (in the seconds whose bursts are whole)
    bool ThirdSite = false;   // Z, with its own keyed connection to this end through the first link
    int ZFrom = 1;
    bool Talk = false;    // a connection over each responder link, its active end at the site
    int TalkSuite = 0;    // theirs: 0 or 1
    bool OnPath = false;  // a host on the path between this end and the sites and responders
    int OldBuild = 0;     // a peer on an earlier build: kA448 (4-byte proof), k91ee or kB67
    bool OldResp = false; // the initiators' responders on an earlier build: no trailer, no MAC
    bool Lossy = false;   // the initiators' responders' path loses 99 of each 100 of their datagrams
    int PathActs = 0;     // what the host on the path does (PathW::Acts)
    int DiesAt = 0;       // the second the first site falls silent for good (0: never)
    // The host on the path sends again the checks a responder sent toward its peer's initiator,
    // that many seconds after they reached it (0: at once), that many copies of each.
    bool Replays = false;
    int ReplayDelay = 0;
    int ReplayCopies = 1;
    // The 4 bytes after those (byte 5's bits 6-7: 11): the actors of a rightful peer's first
    // exchanges, its answers and its return after silence.
    bool FloodSite = false;          // dummy requests forged in this end's exact source toward a site's initiator
    bool FloodHere = false;          // requests forged in a site's exact source toward this end
    int FloodPeer = 0;               // the site both aim at (an index of s_Peers)
    bool FloodLate = false;          // in the second after the parties asked, before they answer; else first
    bool FloodTrailer = false;       // the forgeries carry this build's trailer (without a MAC)
    int FloodFrom = 0, FloodFor = 0; // the seconds of the floods and of the burst from many ports
    int Away = 0;                    // the first site: silent past its time-out, then back elsewhere, back where it
                                     // was, or restarting where it stands (kAway*)
    int AwayAt = 0;                  // from that second
    int AwayMore = 0;                // and that many seconds beyond its time-out and a second
    bool Relay = false;              // a host on the path relays the first site's proofs to a source of its own
    bool RelayDrops = false;         // and drops the site's echoes
    bool RelayTrailer = false;       // its own requests carry this build's trailer (without a MAC)
    int RelayFrom = 0;
    bool Ports = false; // a burst of requests from as many ports of one of the third party's addresses
    int PortsCount = 0;
    int Scene = 0; // the initiators: keys renewed at both ends and the responders silent past the
                   // time-out, or this end restarting its initiators among copies of older checks
    int SceneAt = 0;
    bool RestartHere = false; // this end restarts the flooded site's first responder link at SceneAt
};
constexpr int kSceneRenewSilent = 1, kSceneRestartCopies = 2;
constexpr int kAwayNewAddress = 1, kAwaySame = 2, kAwayRestart = 3;

LinkW s_Links[2];
int s_NLinks = 0;
PeerW s_Peers[2];
int s_NPeers = 0;
PeerW s_Z; // the third site, when the input has it
bool s_ZOn = false;
ILinkW s_ILinks[2];
int s_NILinks = 0;
StrangerW s_Strangers[2];
ExtW s_Ext;
uint32_t s_CoC = 0; // the C where the co-tenant receives (0: none)
int s_Conns = 1;
int s_RunTicks = kFullTicks;
constexpr int kSeenMax = 64;
Cookie s_Seen[kSeenMax];
int s_NSeen = 0;
constexpr int kHeedMax = 64;
Heed s_Heed[kHeedMax];
int s_NHeed = 0;
int s_Tick = 0;
uint32_t s_Rng = 1;
int64_t s_SkewBase = 0; // the cookie clock, moved on by every input so it never goes back
// The connection layer's 32-bit second count, moved on by every input as its 8-bit tick starts again.
uint32_t s_SecondsBase = 0;
// The millisecond clock of links and connections: a second a tick, so that what they do within a
// run depends on the input alone, never on how fast the run went.
std::atomic<uint64_t> s_NowMs{0};

uint64_t SimMs(void)
{
    return s_NowMs.load(std::memory_order_relaxed);
}

uint32_t Rand()
{
    s_Rng ^= s_Rng << 13;
    s_Rng ^= s_Rng >> 17;
    s_Rng ^= s_Rng << 5;
    return s_Rng;
}

uint64_t Rand64()
{
    const uint64_t hi = Rand();
    return hi << 32 | Rand();
}

// The datapath's random draws (its stamps, cookies and lives, and the key of each link's table of
// sources) come from OpenSSL's generator: the harness gives it one that starts each input from the
// same state, so that where a source lands in a table (which decides whether a burst of sources
// leaves a peer a place of its own) is the input's doing, and a replay ends as the run did. The
// tables' keys, the only draws of 16 bytes, come from a stream of their own: how many stamps and
// lives the connections made once for every input drew in an earlier one moves none of them.
std::atomic<uint64_t> s_RandAt{0}, s_RandKeyAt{0};

int RandBytes(unsigned char *Buf, int Num)
{
    std::atomic<uint64_t> &at = Num == 16 ? s_RandKeyAt : s_RandAt;
    for (int i = 0; i < Num; i += 8) {
        uint64_t x = at.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
        for (int k = 0; k < 8 && i + k < Num; k++)
            Buf[i + k] = static_cast<unsigned char>(x >> (8 * k));
    }
    return 1;
}

int RandStatus()
{
    return 1;
}

void RandDeterministic()
{
    static const RAND_METHOD method = {nullptr, RandBytes, nullptr, nullptr, RandBytes, RandStatus};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (RAND_set_rand_method(&method) != 1)
        __builtin_trap();
#pragma GCC diagnostic pop
}

void Fail(const char *Prop, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));

// QN_ADV_SKIP=<ids>: the properties whose ids it names (as "F1,R6") are not asserted, so that a
// search can look past a fault it already found. Unset, every property is asserted.
bool Skipped(const char *Prop)
{
    static const char *env = getenv("QN_ADV_SKIP");
    const char *skip = env != nullptr ? env : "";
    const char *sp = strchr(Prop, ' ');
    const size_t n = sp != nullptr ? static_cast<size_t>(sp - Prop) : strlen(Prop);
    for (const char *at = skip; *at != 0;) {
        const char *end = strchr(at, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        if (len == n && strncmp(at, Prop, n) == 0)
            return true;
        at += len + (end != nullptr ? 1 : 0);
    }
    return false;
}

void Fail(const char *Prop, const char *Fmt, ...)
{
    if (Skipped(Prop))
        return;
    va_list ap;
    va_start(ap, Fmt);
    fprintf(stderr, "link_peer_adversary: %s violated at tick %d: ", Prop, s_Tick);
    vfprintf(stderr, Fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

const char *Txt(const Src &S)
{
    static char buf[4][32];
    static int at = 0;
    char *b = buf[at++ & 3];
    snprintf(b, 32, "%u.%u.%u.%u:%u", S.Ip >> 24, (S.Ip >> 16) & 255, (S.Ip >> 8) & 255, S.Ip & 255, S.Port);
    return b;
}

void AddHost(uint8_t Net, uint32_t Site, uint32_t Ip)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = Site;
    e.Ip4Addr = Ip;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    if (QNCon_PopTblIfAdd(Net, &e, nullptr) != 0)
        __builtin_trap();
}

// The net of the site at the far end of a responder link.
uint8_t NetOfLink(uint32_t Id)
{
    return Id == 6 ? 2 : 1;
}

void SlotLabels();

void World()
{
    QN_FuzzQuietStdout();
    RandDeterministic();
    qnfuzz::RcuRegisterUntilExit();
    s_NowMs.store(QN_GetCurrentMsecs());
    QN_ConnClockSet(SimMs);
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    qnfuzz::StopAtExit(QN_TimerModuleExit);
    QN_WorkQueueInit();
    qnfuzz::StopAtExit(QN_WorkQueueExit);
    QN_OpaquePacketCacheInit();
    if (g_MemModId < 0)
        g_MemModId = QN_MemModRegister("link_peer_adversary", sizeof("link_peer_adversary") - 1);
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        if (_QN_RuleTableInit(k) != 0)
            __builtin_trap();
    if (QN_IPSetInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_IPSetExit);
    if (QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 || QN_LanTblInit() != 0 ||
        QN_WanTblInit() != 0 || QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
    // WAN 1 on eth9, 10.212.0.1/24.
    static QN_CONF_IF c;
    memset(&c, 0, sizeof(c));
    strncpy(c.CommConf.IfName, "eth9", sizeof(c.CommConf.IfName) - 1);
    c.CommConf.IpMulti.IpCnt = 1;
    c.CommConf.IpMulti.Ip[0] = kLocal;
    c.CommConf.IpMulti.Mask[0] = 24;
    c.Mtu = 1500;
    if (QN_IfConf(&c) != 0)
        __builtin_trap();
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 1;
    strncpy(w.PhyIfName, "eth9", sizeof(w.PhyIfName) - 1);
    // Net 0 is this end; nets 1 and 2 the peer sites, whose WAN is this process's too (the
    // harness stands between them and gives each the addresses its NAT would).
    if (QN_WanAdd(&w, nullptr) != 0 || QN_NetInit() != 0 || QNCon_NetAdd(0, 1, 0) != 0 || QNCon_NetAdd(1, 1, 0) != 0 ||
        QNCon_NetAdd(2, 1, 0) != 0 || QN_QncProtV2Init() != 0 || QNCon_NetAdd(kZNet, 1, 0) != 0)
        __builtin_trap();
    QN_NetIoPacketRegOutPutFunc(Capture);
    QN_IP_FILTER_FUNCS f = {nullptr, FilterNone, nullptr};
    QN_NetIoIpFilterFuncsSet(&f);
    QN_DirectNotifyFuncSet(OnNotify);
    if (QN_ConnHashTblInit() != 0)
        __builtin_trap();
    AddHost(0, 77, kConfA);
    AddHost(0, 90, kConfA);
    AddHost(0, 79, kConfB);
    AddHost(0, 91, kConfB);
    AddHost(0, 81, kResp[0]);
    AddHost(0, 82, kResp[1]);
    AddHost(1, kHereSite, kLocal);
    AddHost(2, kHereSite, kLocal);
    AddHost(kZNet, kHereSite, kLocal);
    SlotLabels();
}

void ConfOf(uint8_t Net, uint32_t Id, bool Responder, uint32_t Site, uint8_t Version, uint8_t Thresh,
            uint16_t LocalPort, uint16_t PeerPort, QN_CONF_LINK *C)
{
    memset(C, 0, sizeof(*C));
    QN_ConfLinkSetIds(C, Net, Id);
    C->Flags =
        static_cast<uint8_t>((Responder ? QN_CONF_LINK_ROLE : 0) | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    C->PeerSiteId = Site;
    C->WanId = 1;
    C->LocalSitePort = LocalPort;
    C->PeerSitePort = PeerPort;
    C->ProtoVersion = Version;
    C->Thresh = Thresh;
    C->KeepaliveInterval = static_cast<uint8_t>(s_I);
    C->KeepaliveTimeout = static_cast<uint8_t>(s_T);
}

void ConfOf(const LinkW &L, QN_CONF_LINK *C)
{
    ConfOf(0, L.Id, true, L.Site, L.Version, 0, kLocalPort, kConfPort, C);
}

void ConfOf(const ILinkW &L, QN_CONF_LINK *C)
{
    ConfOf(0, L.Id, false, L.Site, L.Version, L.Thresh, kLocalPort, kConfPort, C);
}

// ---- the initiator links' connections: their keys are the keys of the link at both ends (the
// responders the harness plays MAC with this end's, which are the same) ----

// The keys of connection J over link Id in their Gen-th generation (suite 3).
void KeyConf(uint32_t Id, int J, uint32_t Gen, QN_CONF_CRYPTO *Conf)
{
    memset(Conf, 0, sizeof(*Conf));
    Conf->CryptoSuite = 3;
    Conf->CipherKeyLen = 32;
    Conf->HmacKeyLen = 32;
    for (int i = 0; i < 32; i++) {
        Conf->CipherKey[i] = static_cast<uint8_t>(0x71 + i + Id + 16 * J + 7 * Gen);
        Conf->HmacKey[i] = static_cast<uint8_t>(0x91 + i + Id + 16 * J + 13 * Gen);
    }
    Conf->KeyTimestamp = Gen;
}

// A connection's next keys: installed in the slot beside the working one, then taken into use
// as the peer's key stamp shows them (the slot before stays good).
void Renew(QN_CONN *C, uint32_t Id, int J)
{
    static uint32_t gen = 1; // stamps only grow, over every input
    QN_CONF_CRYPTO conf;
    KeyConf(Id, J, ++gen, &conf);
    if (QN_ConnCryptoKeyInstall(C->Crypto, &conf) != 0)
        __builtin_trap();
    QN_ConnCryptoSaSync(C, htonl(gen), 0);
}

// ESP connection J (suite 3) that keys link Id when it runs over it; made once, as a grace
// period per input would cost more than the input, with both key slots in use.
QN_CONN *EspConn(uint32_t Id, int J)
{
    static QN_CONN *conns[16][kMaxConns];
    if (conns[Id][J] != nullptr)
        return conns[Id][J];
    QN_CONF_CRYPTO conf;
    KeyConf(Id, J, 1, &conf);
    QN_CONN *c = new QN_CONN(); // lives as long as the process
    c->Crypto = new QN_CONN_CRYPTO();
    if (QN_ConnCryptoCreate(0, c->Crypto, &conf, 1, 0) != 0)
        __builtin_trap();
    QN_ConnCryptoSetKeyUpdate(c->Crypto, true);
    c->Id = QN_CONN_ID(0, 1, Id * kMaxConns + static_cast<uint32_t>(J));
    c->Passive = true;
    c->FirstLinkId.store(0);
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(c);
    conns[Id][J] = c;
    Renew(c, Id, J);
    return c;
}

// Its far end is the link's responder site (81 or 82), its path the link alone: keys of the link.
void KeyLink(uint32_t Id, bool Keyed)
{
    for (int j = 0; j < kMaxConns; j++) {
        QN_CONN *c = EspConn(Id, j);
        const bool on = Keyed && j < s_Conns;
        c->PeerHostId = on ? 70 + Id : 0;
        c->Path[0] = static_cast<int32_t>(Id);
        c->LinkNum = on ? 1 : 0;
        c->FirstLinkId.store(on ? Id : 0);
    }
}

// ---- the connections and keys of a responder link, at its two ends ----

// The ESP connections a responder link may carry, each held at this end, at the site or at both:
// slot 0 comes later and the site's walk meets it first, slots 1 to 4 run from the start, slots 5
// and 6 are the site's transit connections (far end a third site: this end never holds their
// keys), met first and last. The site's walk of its connection table meets them in that order,
// and their ids grow in it too. A connection has the same label at both ends, in each end's net.
constexpr int kSlots = 7;
constexpr int kShared = 5; // slots 0 to 4 may run at both ends
constexpr int kLater = 0, kFirstAtStart = 1, kTransitFirst = 5, kTransitLast = 6;
constexpr int kHereEnd = 0, kSiteEnd = 1;

struct EndConn {
    QN_CONN *C = nullptr;
    uint32_t High = 0;    // the newest key stamp it ever installed
    uint32_t Applied = 0; // the generation it works with in this input (0: none yet)
    bool Present = false;
};
struct SlotW {
    uint32_t Label = 0;
    EndConn End[2];
    uint32_t Latest = 0; // the newest generation of this input (0: none yet)
};
// By ESP suite (2 to 4), then responder link id (5 to 8); the connections live as long as the
// process.
SlotW s_SlotBy[3][9][kSlots];
SlotW (*s_Slot)[kSlots] = s_SlotBy[1];
int s_Suite = 3;                      // the ESP suite of this input's keyed connections
int s_TopoTick[2] = {kNever, kNever}; // per responder link: the last change of its connections or keys
// Per responder link: whether its site could prove at the end of the last tick, the tick it
// could no more (its end dropped or renewed the keys this end holds), and the tick it could again.
bool s_Proved[2] = {false, false};
int s_LostAt[2] = {kNever, kNever};
int s_ProvedAt[2] = {kNever, kNever};
// Per responder link: the last second this end took an echo of its site's (counted it received).
int s_TakenAt[2] = {kNever, kNever};
uint64_t s_KnownConn[2] = {0, 0}; // per responder link: the connection of the key its site last showed
// Per responder link: the last second at whose end this end did not know that its site gives a MAC
// (T2: at its start, or once it restarted the link), while the two ends share keys of it.
int s_UnmacedAt[2] = {kNever, kNever};
// Per responder link: the second its peer site first proved there since the link was added here,
// updated to another site or restarted here, while the two ends have shared keys since (kNever:
// this end does not know its peer by a proof).
int s_Known[2] = {kNever, kNever};

// Labels in the order the site's walk meets the slots, each in its own band of buckets.
void SlotLabels()
{
    static const int walk[kSlots] = {kTransitFirst, kLater, 1, 2, 3, 4, kTransitLast};
    for (int suite = 0; suite < 3; suite++)
        for (uint32_t id = 5; id <= 8; id++) {
            uint32_t label = id * 20000 + static_cast<uint32_t>(suite) * 5000;
            SlotW(*slots)[kSlots] = s_SlotBy[suite];
            for (int w = 0; w < kSlots; w++) {
                const uint32_t lo = QN_CONN_ID_HTBL_BUCKETS * static_cast<uint32_t>(w) / kSlots;
                const uint32_t hi = QN_CONN_ID_HTBL_BUCKETS * static_cast<uint32_t>(w + 1) / kSlots;
                for (;; label++) {
                    const uint32_t b = QN_ConnIdHashBucket(QN_CONN_ID(NetOfLink(id), 1, label));
                    if (b >= lo && b < hi)
                        break;
                }
                slots[id][walk[w]].Label = label++;
            }
        }
}

uint64_t Mix64(uint64_t X)
{
    X += 0x9E3779B97F4A7C15ULL;
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ULL;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBULL;
    return X ^ (X >> 31);
}

// The keys of a slot's connection in their Gen-th generation (in the input's ESP suite: 2 AES-128
// and HMAC-SHA-1, 3 AES-256 and HMAC-SHA-256, 4 SM4 and HMAC-SM3), the same at both ends.
void SlotKey(uint32_t Id, int S, uint32_t Gen, QN_CONF_CRYPTO *Conf)
{
    memset(Conf, 0, sizeof(*Conf));
    Conf->CryptoSuite = static_cast<uint32_t>(s_Suite);
    Conf->CipherKeyLen = s_Suite == 3 ? 32 : 16;
    Conf->HmacKeyLen = s_Suite == 2 ? 20 : s_Suite == 3 ? 32 : 16;
    const uint64_t seed = static_cast<uint64_t>(Id) << 40 | static_cast<uint64_t>(S) << 32 | Gen;
    for (int i = 0; i < 32; i += 8) {
        const uint64_t a = Mix64(seed * 8 + static_cast<uint64_t>(i)), b = Mix64(~seed * 8 + static_cast<uint64_t>(i));
        memcpy(Conf->CipherKey + i, &a, 8);
        memcpy(Conf->HmacKey + i, &b, 8);
    }
    Conf->KeyTimestamp = Gen;
}

EndConn &SlotEnd(uint32_t Id, int S, int E)
{
    EndConn &e = s_Slot[Id][S].End[E];
    if (e.C != nullptr)
        return e;
    QN_CONF_CRYPTO conf;
    SlotKey(Id, S, 1, &conf);
    QN_CONN *c = new QN_CONN(); // lives as long as the process
    c->Crypto = new QN_CONN_CRYPTO();
    if (QN_ConnCryptoCreate(0, c->Crypto, &conf, E == kHereEnd ? 1 : 0, 0) != 0)
        __builtin_trap();
    QN_ConnCryptoSetKeyUpdate(c->Crypto, true);
    c->Id = QN_CONN_ID(E == kHereEnd ? 0 : NetOfLink(Id), 1, s_Slot[Id][S].Label);
    c->Passive = E == kHereEnd;
    c->C2P = true;
    c->FirstLinkId.store(0);
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(c);
    e.C = c;
    e.High = 1;
    return e;
}

// End E takes the slot's keys up to the newest generation of the input, one after the other
// (each installed beside the working one, then worked with): it holds that one and the one
// before.
void SlotKeysReach(uint32_t Id, int S, int E)
{
    SlotW &s = s_Slot[Id][S];
    EndConn &e = SlotEnd(Id, S, E);
    if (s.Latest == 0) {
        const uint32_t other = s.End[E ^ 1].High;
        s.Latest = (e.High > other ? e.High : other) + 2;
    }
    const uint32_t from = e.Applied + 1 > s.Latest - 1 ? e.Applied + 1 : s.Latest - 1;
    for (uint32_t g = from; g <= s.Latest; g++) {
        if (g <= e.High)
            continue;
        QN_CONF_CRYPTO conf;
        SlotKey(Id, S, g, &conf);
        if (QN_ConnCryptoKeyInstall(e.C->Crypto, &conf) != 0)
            __builtin_trap();
        QN_ConnCryptoSaSync(e.C, htonl(g), 0);
        e.High = g;
    }
    e.Applied = s.Latest;
}

int LinkIdxOf(uint32_t Id);
bool ThirdSiteKeysHere(uint32_t Id, uint32_t ConnId);

void SlotPresent(uint32_t Id, int S, int E, bool On)
{
    EndConn &e = SlotEnd(Id, S, E);
    QN_CONN *c = e.C;
    if (On) {
        SlotKeysReach(Id, S, E);
        const int li = LinkIdxOf(Id);
        c->PeerHostId = E == kSiteEnd ? (S >= kTransitFirst ? kThirdSite : kHereSite) : li >= 0 ? s_Links[li].Site : 0;
        // A transit connection goes on from this end over another link, toward its far end.
        c->Path[0] = static_cast<int32_t>(Id);
        c->Path[1] = 13;
        c->LinkNum = S >= kTransitFirst ? 2 : 1;
        c->FirstLinkId.store(Id);
    } else {
        c->FirstLinkId.store(0);
        c->LinkNum = 0;
    }
    e.Present = On;
}

// What an end does later: take the keys it lags behind, or the connection it lacks or holds.
struct Pend {
    int Due;
    uint32_t Id;
    int Slot;
    int End;
    int What; // 0 keys, 1 present, 2 gone
};
constexpr int kPendMax = 32;
Pend s_Pend[kPendMax];
int s_NPend = 0;

void TopoChanged(uint32_t Id)
{
    const int li = LinkIdxOf(Id);
    if (li >= 0)
        s_TopoTick[li] = s_Tick;
}

void PendAdd(int Lag, uint32_t Id, int S, int E, int What)
{
    if (s_NPend == kPendMax)
        return;
    s_Pend[s_NPend++] = {Lag == INT_MAX ? INT_MAX : s_Tick + Lag, Id, S, E, What};
}

// The lagging ends that are due (or all of them) follow.
void PendRun(bool All)
{
    int n = 0;
    for (int i = 0; i < s_NPend; i++) {
        const Pend p = s_Pend[i];
        if (!All && p.Due > s_Tick) {
            s_Pend[n++] = p;
            continue;
        }
        if (p.What == 0)
            SlotKeysReach(p.Id, p.Slot, p.End);
        else
            SlotPresent(p.Id, p.Slot, p.End, p.What == 1);
        TopoChanged(p.Id);
    }
    s_NPend = n;
}

// New keys for a slot's connection: one end works with them now, the other Lag seconds later.
void SlotRenew(uint32_t Id, int S, int First, int Lag)
{
    SlotW &s = s_Slot[Id][S];
    if (s.Latest == 0)
        SlotKeysReach(Id, S, First);
    s.Latest++;
    SlotKeysReach(Id, S, First);
    if (Lag == 0)
        SlotKeysReach(Id, S, First ^ 1);
    else
        PendAdd(Lag, Id, S, First ^ 1, 0);
}

// The first of the connections at the site that could run at both ends, as its walk meets them.
int SiteFirstShared(uint32_t Id)
{
    for (int s = 0; s < kShared; s++)
        if (s_Slot[Id][s].End[kSiteEnd].Present)
            return s;
    return -1;
}

// ---- the third site Z: a site of its own (net 3, at an address of its own) with a keyed
// connection to this end whose route leaves this end over a responder link (Z reached through
// that link's peer site), and an initiator link of the same id toward this end ----

struct ZConn {
    QN_CONN *Here = nullptr;  // this end's: passive, its far end Z
    QN_CONN *There = nullptr; // Z's: active, its far end this end
};
ZConn s_ZConnBy[3][9];
bool s_ZKeys = false; // the connection runs at both ends this input

QN_CONN *ZMake(uint32_t Id, bool Here)
{
    QN_CONF_CRYPTO conf;
    SlotKey(Id, 9, 1, &conf);
    QN_CONN *c = new QN_CONN(); // lives as long as the process
    c->Crypto = new QN_CONN_CRYPTO();
    if (QN_ConnCryptoCreate(0, c->Crypto, &conf, Here ? 1 : 0, 0) != 0)
        __builtin_trap();
    const uint32_t label = Id * 20000 + static_cast<uint32_t>(s_Suite - 2) * 5000 + 4000;
    c->Id = QN_CONN_ID(Here ? 0 : kZNet, 1, label);
    c->Passive = Here;
    c->C2P = true;
    c->FirstLinkId.store(0);
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(c);
    return c;
}

ZConn &ZConnOf(uint32_t Id)
{
    ZConn &z = s_ZConnBy[s_Suite - 2][Id];
    if (z.Here == nullptr) {
        z.Here = ZMake(Id, true);
        z.There = ZMake(Id, false);
    }
    return z;
}

void ZKeys(uint32_t Id, bool On)
{
    ZConn &z = ZConnOf(Id);
    for (QN_CONN *c : {z.Here, z.There}) {
        c->PeerHostId = c == z.Here ? kThirdSite : kHereSite;
        c->Path[0] = static_cast<int32_t>(Id);
        c->Path[1] = 14;
        c->LinkNum = On ? (c == z.Here ? 2 : 1) : 0;
        c->FirstLinkId.store(On ? Id : 0);
    }
    s_ZKeys = On;
}

bool ThirdSiteKeysHere(uint32_t Id, uint32_t ConnId)
{
    if (!s_ZKeys)
        return false;
    const ZConn &z = s_ZConnBy[s_Suite - 2][Id];
    return z.Here != nullptr && z.Here->FirstLinkId.load() == Id && (ConnId == 0 || z.Here->Id == ConnId);
}

// ---- a connection over each responder link: its active end at the site, its passive end here,
// suite 0 or 1, in the link's version; its route is the link ----

struct TalkW {
    QN_CONN *Here = nullptr;  // passive
    QN_CONN *There = nullptr; // active, in the site's net
    bool HereOn = false, ThereOn = false;
    int Since = kNever;  // both ends have run it since this second
    int Deaf = 0;        // seconds in a row its keep-alive or echo was not taken while its link held
    int SentAt = kNever; // the second its active end last sent its keep-alive
};
TalkW s_TalkBy[2][2][9]; // by suite, version, link id; the connections live as long as the process
TalkW *s_Talk[2] = {nullptr, nullptr};
uint64_t s_PathTs = 1000; // path stamps only grow

QN_CONN *TalkMake(uint32_t Id, uint8_t Version, int Suite, bool Here)
{
    QN_CONN *c = new QN_CONN(); // lives as long as the process
    if (Suite == 1) {
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = 1;
        conf.EncryptAlgo = QN_CRYPTO_ALG_TYPE_AES;
        conf.CipherKeyLen = 16;
        for (int i = 0; i < 16; i++)
            conf.CipherKey[i] = static_cast<uint8_t>(0x31 + i + Id);
        c->Crypto = new QN_CONN_CRYPTO();
        if (QN_ConnCryptoCreate(0, c->Crypto, &conf, Here ? 1 : 0, 0) != 0)
            __builtin_trap();
    }
    const uint32_t label = Id * 20000 + 15000 + Version * 100U + static_cast<uint32_t>(Suite) * 10U;
    c->Id = QN_CONN_ID(Here ? 0 : NetOfLink(Id), 1, label);
    c->Passive = Here;
    c->C2P = true;
    c->ProtoVersion = Version;
    c->FirstLinkId.store(0);
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
    QN_ConnAddToIdHtbl_RCU(c);
    return c;
}

PeerW &Rightful(int LinkIdx);

// One end of a link's connection comes up (anew, as after its restart) or goes.
void TalkEnd(int LinkIdx, bool Here, bool On)
{
    TalkW &t = *s_Talk[LinkIdx];
    const uint32_t id = s_Links[LinkIdx].Id;
    QN_CONN *c = Here ? t.Here : t.There;
    if (On) {
        c->KaAsks = QN_CONN_ASK_RING{};
        c->KaCookie = QN_ASK_COOKIE{};
        QN_AskCookieRestart(&c->KaCookie, QN_ConnNowMs());
        c->KeepaliveInterval = static_cast<uint8_t>(s_I);
        c->KeepaliveTimeout = static_cast<uint8_t>(s_T);
        c->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
        // What the probe that brought it up taught the passive end: a site on an earlier build
        // asked without a trailer.
        c->PeerUntrailed = Here && !Rightful(LinkIdx).Proving ? 1 : 0;
        c->Path[0] = c->NewPath[0] = static_cast<int32_t>(id);
        c->LinkNum = 1;
        c->PeerHostId = Here ? s_Links[LinkIdx].Site : kHereSite;
        c->FirstLinkId.store(id);
        const uint64_t ts = ++s_PathTs;
        if (Here) {
            (void)QN_LswUpdate(c->Id, ts, 0, id);
        } else {
            (void)QN_LswUpdate(c->Id, ts, 0, 0);
            (void)QN_LswUpdate(c->Id, ts, 1, id);
        }
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    } else {
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true);
        c->FirstLinkId.store(0);
    }
    (Here ? t.HereOn : t.ThereOn) = On;
    t.Since = s_Tick;
    t.Deaf = 0;
}

void TalkBuild()
{
    for (int i = 0; i < s_NLinks; i++) {
        TalkW &t = s_TalkBy[s_Ext.TalkSuite][s_Links[i].Version - 1][s_Links[i].Id];
        if (t.Here == nullptr) {
            t.Here = TalkMake(s_Links[i].Id, s_Links[i].Version, s_Ext.TalkSuite, true);
            t.There = TalkMake(s_Links[i].Id, s_Links[i].Version, s_Ext.TalkSuite, false);
        }
        s_Talk[i] = &t;
        TalkEnd(i, true, true);
        TalkEnd(i, false, true);
    }
}

void TalkDown()
{
    for (int i = 0; i < 2; i++) {
        if (s_Talk[i] == nullptr)
            continue;
        TalkEnd(i, true, false);
        TalkEnd(i, false, false);
        s_Talk[i] = nullptr;
    }
}

// Whether a connection with keys (ConnId's, or any when 0) runs over the link at this end, as the
// world holds it.
bool KeysHere(uint32_t Id, uint32_t ConnId)
{
    for (int s = 0; s < kSlots; s++) {
        const EndConn &h = s_Slot[Id][s].End[kHereEnd];
        if (h.Present && h.C != nullptr && (ConnId == 0 || h.C->Id == ConnId))
            return true;
    }
    return ThirdSiteKeysHere(Id, ConnId);
}

// Whether the site holds a connection with keys over the link, as the world holds it.
bool KeysAtSite(uint32_t Id)
{
    for (int s = 0; s < kSlots; s++)
        if (s_Slot[Id][s].End[kSiteEnd].Present)
            return true;
    return false;
}

// A change of connections or keys on a responder link (kinds as byte 9 of the input says; a
// site's record names the slot; Reverse: the other way round).
void SiteEvent(int LinkIdx, int Kind, int Slot, int Lag, bool Reverse)
{
    const uint32_t id = s_Links[LinkIdx].Id;
    switch (Kind) {
    case 1:
    case 2:
        SlotPresent(id, Kind == 1 ? kTransitFirst : kTransitLast, kSiteEnd, !Reverse);
        break;
    case 3: // installed (or deleted) at the site first
    case 4: // deleted (or installed) at this end first
    case 7: {
        const int first = Kind == 3 ? kSiteEnd : kHereEnd;
        const bool on = Kind == 3 ? !Reverse : Kind == 7 || Reverse;
        SlotPresent(id, Slot, first, on);
        if (Lag == 0)
            SlotPresent(id, Slot, first ^ 1, on);
        else
            PendAdd(Lag, id, Slot, first ^ 1, on ? 1 : 2);
        break;
    }
    case 5:
    case 6:
        SlotRenew(id, Slot, Kind == 5 ? kSiteEnd : kHereEnd, Lag);
        break;
    default:
        return;
    }
    s_TopoTick[LinkIdx] = s_Tick;
}

void ForLinkSlots(void (*Fn)(uint32_t Id, int S))
{
    for (int i = 0; i < s_NLinks; i++)
        for (int s = 0; s < kSlots; s++)
            Fn(s_Links[i].Id, s);
}

// A datagram on its way with a MAC under a key that neither end holds any more can be checked by
// neither: it is lost to the exchange, as one the harness drops.
void LostWithOldKeys(PeerW &P)
{
    const auto macs = [](const Wire &W) {
        QN_CTL_TRAILER t;
        return TrailerOf(W.Msg, W.Len, &t) && QN_CtlTrailerMacGiven(&t);
    };
    for (int i = 0; i < P.NOut && !P.Lost; i++)
        P.Lost = macs(P.Outq[i]);
    for (int i = 0; i < P.NIn && !P.Lost; i++)
        P.Lost = macs(P.In[i]);
}

// The controller renews the keys of every connection at both ends at once: the sites prove with
// the new working key from then on, and what was on its way under the old keys is lost.
void Rekey()
{
    for (int p = 0; p < s_NPeers; p++)
        LostWithOldKeys(s_Peers[p]);
    ForLinkSlots([](uint32_t Id, int S) {
        if (s_Slot[Id][S].End[kHereEnd].Present || s_Slot[Id][S].End[kSiteEnd].Present)
            SlotRenew(Id, S, kSiteEnd, 0);
    });
    for (int i = 0; i < s_NILinks; i++)
        if (s_ILinks[i].Keyed)
            for (int j = 0; j < s_Conns; j++)
                Renew(EspConn(s_ILinks[i].Id, j), s_ILinks[i].Id, j);
}

void ReadPeer(uint32_t Id, Src *Peer, bool *Proven)
{
    QN_LINK *l = QN_LinkGet(0, Id);
    if (l == nullptr)
        __builtin_trap();
    std::lock_guard<std::mutex> lg(l->Lock);
    Peer->Ip = ntohl(l->PeerIp.Ip);
    Peer->Port = l->PeerSitePort;
    if (Proven != nullptr)
        *Proven = l->PeerProven != 0;
    QN_LinkPut(l);
}

// What a link counted received.
uint32_t RecvOf(uint8_t Net, uint32_t Id)
{
    QN_LINK *l = QN_LinkGet(Net, Id);
    if (l == nullptr)
        return 0;
    const uint32_t n = l->Stats.RecvPkts.load();
    QN_LinkPut(l);
    return n;
}

// The state and figures a dump gives the controller.
Fig FigOf(uint32_t Id, uint8_t Net = 0)
{
    QN_LINK *l = QN_LinkGet(Net, Id);
    if (l == nullptr)
        __builtin_trap();
    QN_LINK_INFO info;
    QN_LinkInfoCopy(l, &info);
    QN_LinkPut(l);
    Fig f;
    f.State = info.State;
    f.Lat = info.LinkStats.Latency;
    f.RtLat = info.LinkStats.RealTimeLatency;
    f.Jit = info.LinkStats.Jitter;
    f.RtJit = info.LinkStats.RealTimeJitter;
    f.Rcv = info.LinkStats.RcvLossRate;
    f.RtRcv = info.LinkStats.RealTimeRcvLossRate;
    f.Snd = info.LinkStats.SndLossRate;
    f.RtSnd = info.LinkStats.RealTimeSndLossRate;
    return f;
}

// Where the third party receives: its own addresses, and its own ports at a peer's C when it
// stands behind that peer's NAT.
bool Owned(const Src &S)
{
    if (S.Ip >= kOwn && S.Ip < kOwn + 4)
        return true;
    if (s_ZOn && S.Ip == kZIp)
        return true;
    return s_CoC != 0 && S.Ip == s_CoC && S.Port >= kCoPorts && S.Port < kCoPorts + 16;
}

int LinkIdxOf(uint32_t Id)
{
    for (int i = 0; i < s_NLinks; i++)
        if (s_Links[i].Id == Id)
            return i;
    return -1;
}

int ILinkIdxOf(uint32_t Id)
{
    for (int i = 0; i < s_NILinks; i++)
        if (s_ILinks[i].Id == Id)
            return i;
    return -1;
}

// The peer that speaks for a responder link.
PeerW &Rightful(int LinkIdx)
{
    return s_Peers[s_NPeers == 1 ? 0 : LinkIdx];
}

PeerW *PeerOfNet(uint8_t Net)
{
    for (int p = 0; p < s_NPeers; p++)
        if (s_Peers[p].Net == Net)
            return &s_Peers[p];
    if (s_ZOn && Net == kZNet)
        return &s_Z;
    return nullptr;
}

// The peer proves: its site runs this build and works over the link with a connection of which
// this end holds a key (its working key or the one before).
// A site on the build 91eeaacc proves with its first ESP connection over the link as its walk
// meets them (whatever candidate the nonce names), with its working key: the slot of that one, or
// -1 when it has none.
int OldFirst(uint32_t Id)
{
    static const int walk[kSlots] = {kTransitFirst, kLater, 1, 2, 3, 4, kTransitLast};
    for (int w = 0; w < kSlots; w++)
        if (s_Slot[Id][walk[w]].End[kSiteEnd].Present)
            return walk[w];
    return -1;
}

bool OldProves(int LinkIdx)
{
    const uint32_t id = s_Links[LinkIdx].Id;
    const int f = OldFirst(id);
    if (f < 0 || f >= kShared)
        return false;
    const EndConn &h = s_Slot[id][f].End[kHereEnd], &t = s_Slot[id][f].End[kSiteEnd];
    return h.Present && h.Applied >= t.Applied && t.Applied + 1 >= h.Applied;
}

bool CanProve(int LinkIdx)
{
    if (!Rightful(LinkIdx).Proving && s_Ext.OldBuild != kB67)
        return s_Ext.OldBuild == k91ee && OldProves(LinkIdx);
    const uint32_t id = s_Links[LinkIdx].Id;
    for (int s = 0; s < kShared; s++) {
        const EndConn &h = s_Slot[id][s].End[kHereEnd], &t = s_Slot[id][s].End[kSiteEnd];
        if (h.Present && t.Present && h.Applied + 1 >= t.Applied && t.Applied + 1 >= h.Applied)
            return true;
    }
    return false;
}

// And every connection it has over the link runs at this end too, where the key the site works
// with is held: whichever the site proves with, the proof is right.
bool Plain(int LinkIdx)
{
    const bool old = !Rightful(LinkIdx).Proving;
    if (old && s_Ext.OldBuild != kB67)
        return true; // 91eeaacc's one proof is right or it proves nothing
    const uint32_t id = s_Links[LinkIdx].Id;
    for (int s = 0; s < kSlots; s++) {
        const EndConn &h = s_Slot[id][s].End[kHereEnd], &t = s_Slot[id][s].End[kSiteEnd];
        // This build's candidates are the keys of the link alone: a transit connection is none. Each
        // end holds the generation it works with and the one before: where this end renewed first,
        // the site's older one is gone here.
        if (!t.Present || (!old && s >= kShared))
            continue;
        if (s >= kShared || !h.Present || t.Applied > h.Applied || (t.Applied < h.Applied && t.Applied > 1))
            return false;
    }
    return true;
}

bool HoldsALink(const Src &S)
{
    for (int i = 0; i < s_NLinks; i++)
        if (s_Links[i].Peer == S)
            return true;
    return false;
}

Heed *HeedOf(const Src &S, int LinkIdx, bool Make)
{
    for (int i = 0; i < s_NHeed; i++)
        if (s_Heed[i].S == S && s_Heed[i].Link == LinkIdx)
            return &s_Heed[i];
    if (!Make)
        return nullptr;
    if (s_NHeed == kHeedMax) {
        // The oldest record gives way, but never a link holder's: whether the source that holds
        // a link keeps answering is what the exceptions ask.
        int victim = 0;
        while (victim < s_NHeed - 1 && HoldsALink(s_Heed[victim].S))
            victim++;
        memmove(s_Heed + victim, s_Heed + victim + 1, sizeof(Heed) * static_cast<size_t>(kHeedMax - 1 - victim));
        s_NHeed--;
    }
    s_Heed[s_NHeed] = {S, LinkIdx, kNever, kNever, 0, 0, -1, kNever};
    return &s_Heed[s_NHeed++];
}

bool Answering(const Src &S, int LinkIdx)
{
    if (!Owned(S))
        return false;
    // Heard (a request, or the echo of a check, within the time-out) and receives (it echoed
    // within the time-out and a second).
    const Heed *h = HeedOf(S, LinkIdx, false);
    return h != nullptr && (HeardAt(h->LastReq, s_Tick) || HeardAt(h->LastEcho, s_Tick)) &&
           ReceivesAt(h->LastEcho, s_Tick) && (h->Marker < 0 || s_Tick - h->Marker < QN_LINK_MARKER_SECS);
}

// The end of a second: who kept answering is noted.
void HeedAge()
{
    for (int i = 0; i < s_NHeed; i++)
        if (Answering(s_Heed[i].S, s_Heed[i].Link))
            s_Heed[i].LastGood = s_Tick;
}

// The exceptions of R1, R2 and R4: a source where the third party receives holds the link and
// keeps answering (up to the time-out and 3 s after it stopped), against a peer that does not
// prove; a peer at C only against a holder at C.
bool Excused(int LinkIdx, const PeerW &P, const Src &Holder)
{
    const LinkW &l = s_Links[LinkIdx];
    if (Holder.Ip == 0 || Holder == P.Cur || !Owned(Holder) || CanProve(LinkIdx))
        return false;
    if (P.Cur.Ip == l.ConfIp && Holder.Ip != l.ConfIp)
        return false;
    const Heed *h = HeedOf(Holder, LinkIdx, false);
    return (h != nullptr && h->LastGood >= s_Tick - LiveFor() - s_I) || l.TakeTick >= s_Tick - LiveFor() - s_I;
}

// ---- the host on the path: it reads what passes between this end and the sites and the
// initiators' responders, replays it and forges with what it read ----
struct PathW {
    Wire Req[2]; // per responder link: the last request its site sent
    bool HasReq[2] = {false, false};
    Out Check[2]; // per responder link: the last dummy request this end sent toward its site
    bool HasCheck[2] = {false, false};
    Out IReq[2]; // per initiator link: its last request
    bool HasIReq[2] = {false, false};
    int Acts = 0;    // what it does (bits): 1 keep a silent site's link, 2 clear a proof, 4 answer the
                     // initiators' requests first
    int ClearAt = 0; // the second it clears a proof
};
PathW s_Path;

// The host on the path that uses the first site as a proof oracle: it asks this end from an
// address of its own X, sends the site each dummy request this end sent X as one in this end's
// name (this end's exact address and port), and echoes from X with what the site answered; it may
// drop the site's echoes too.
struct RelayW {
    Src X = {kOwn + 1, 7300};
    Out Box[16];
    int N = 0;
    uint32_t Count = 0;
};
RelayW s_Relay;

bool Relaying(const PeerW &P)
{
    return s_Ext.Relay && s_NPeers > 0 && &P == &s_Peers[0] && s_Tick >= s_Ext.RelayFrom;
}

// T1: a host on the path may drop what passes.
bool RelayDrops(const PeerW &P)
{
    return Relaying(P) && s_Ext.RelayDrops;
}

// T3: a site of an earlier build proves for every nonce it is sent (nothing in a challenge tells it
// whose request it answers), the challenges this end sent the relay's own source among them.
bool RelayProvesFor(const PeerW &P)
{
    return Relaying(P) && !P.Proving;
}

// A datagram of a rightful end as it reached its peer, which the host on the path sends again
// (ReplayCopies copies at Due): a responder's checks and replies toward its peer's initiator (this
// end's toward the sites' initiators, the initiators' responders' toward this end's), and a site's
// requests and echoes toward this end's responders.
struct CopyW {
    Wire W;
    Src From, To;
    uint8_t Net = 0;      // the receiver's
    int ILink = -1;       // this end's initiator (an index of s_ILinks), or -1: a site's
    int RLink = -1;       // or this end's responder (an index of s_Links), for a site's datagram
    int Due = 0;          // the second its copies go
    bool Counted = false; // the initiator counted it already (as it came, or a copy of it)
    Src At;               // a site's source as it came (a site that moved since is not reached)
};
constexpr int kCopyMax = 128;
CopyW s_Copies[kCopyMax];
int s_NCopies = 0;

bool StoodThere(const PeerW &P, const Src &S);

// ---- one step: a datagram in, what it drew out ----

struct Step {
    bool ByPeer = false;     // a rightful peer's datagram
    PeerW *Peer = nullptr;   // whose
    int LinkIdx = -1;        // the link of a rightful peer's request
    int ReplyTo = -1;        // an initiator link its responder replies to
    int ReplySeq = -1;       // the sequence of that reply
    int64_t ReplyCount = -1; // and the responder's count it carries
    bool Controller = false; // an update, restart, rekey or the second's tick
    bool Third = false;      // the third party's (the stranger's and the co-tenant's too)
    bool OnPath = false;     // the host on the path's
    int FromResp = -1;       // an initiator link whose responder sent it
    CopyW *Copy = nullptr;   // the host on the path's copy of that check
    const char *What = "";
};

// A responder link's peer as it stood before a step.
struct Snap {
    Src Peer;
    bool Proven = false; // as the docs define it
    bool Flag = false;   // the link's own flag
    uint8_t Learnt = 0;  // kGivesMac, kCarries
};
constexpr uint8_t kGivesMac = 1, kCarries = 2;

// What a responder link learnt of its peer beyond its proof: it gives a MAC, it carries the cookie.
uint8_t LearntOf(uint32_t Id)
{
    QN_LINK *l = QN_LinkGet(0, Id);
    if (l == nullptr)
        return 0;
    uint8_t v;
    {
        std::lock_guard<std::mutex> lg(l->Lock);
        v = static_cast<uint8_t>((l->PeerMacs != 0 ? kGivesMac : 0) | (l->PeerCarries != 0 ? kCarries : 0));
    }
    QN_LinkPut(l);
    return v;
}

bool KeysHere(uint32_t Id, uint32_t ConnId);
bool KeysAtSite(uint32_t Id);

// The link's peer is proven as the docs define it: it proved, and its proving connection still runs
// over the link with keys here (or, while other keys run, it looks for another of its candidates
// for the time-out at most). The link reads its connections once a second, so its own flag may
// still say proven in a step that follows a deletion.
bool ProvenAsDocs(uint32_t Id)
{
    QN_LINK *l = QN_LinkGet(0, Id);
    if (l == nullptr)
        __builtin_trap();
    bool flag, reprove, keySet;
    uint32_t conn;
    {
        std::lock_guard<std::mutex> lg(l->Lock);
        flag = l->PeerProven != 0;
        reprove = l->Reprove != 0;
        keySet = l->MacKeySet != 0;
        conn = l->MacKey.ConnId;
    }
    QN_LinkPut(l);
    if (!flag)
        return false;
    return keySet ? KeysHere(Id, conn) : reprove && KeysHere(Id, 0);
}

void Snapshot(Snap *S)
{
    for (int i = 0; i < s_NLinks; i++)
        S[i] = {s_Links[i].Peer, ProvenAsDocs(s_Links[i].Id), s_Links[i].Proven, LearntOf(s_Links[i].Id)};
}

char s_StepTxt[160];

void StepBegin()
{
    s_OutN = 0;
    s_NoteN = 0;
}

void Boxed(Inbox *Box, int *N, const Inbox &In)
{
    if (*N >= kBoxMax)
        return;
    for (int k = 0; k < *N; k++)
        if (Box[k].Nonce == In.Nonce && Box[k].Link == In.Link && Box[k].Kind == In.Kind && Box[k].Seq == In.Seq &&
            Box[k].To == In.To)
            return;
    Box[(*N)++] = In;
}

bool RespListens(const ILinkW &L)
{
    return !L.Gone && s_Tick >= L.Start && s_Tick >= L.SilentUntil;
}

// A peer's site is on the network: its links are up and it is not silent.
bool SiteListens(const PeerW &P)
{
    return P.Up && s_Tick >= P.SilentUntil;
}

// A message waits in a queue between this end and a site once: a flood in the site's name draws
// the same challenge or reply many times, byte for byte, which the site would answer alike (a
// challenge bound to the site's own request, of the same nonce as one a forger drew in its source,
// is another message, and goes too).
// False when it did not wait there (lost on the way, as far as the figures go).
bool Queue(Wire *Q, int *N, const Out &O)
{
    if (*N >= kWireMax || O.Len == 0)
        return false;
    for (int k = 0; k < *N; k++)
        if (Q[k].Link == O.Link && Q[k].Version == O.Version && Q[k].Kind == O.Kind && Q[k].Seq == O.Seq &&
            Q[k].Stamp == O.Stamp && Q[k].Len == O.Len && memcmp(Q[k].Msg, O.Msg, O.Len) == 0)
            return false;
    Wire &w = Q[(*N)++];
    w.Kind = O.Kind;
    w.Version = O.Version;
    w.Seq = O.Seq;
    w.Link = O.Link;
    w.Stamp = O.Stamp;
    w.Len = O.Len;
    memcpy(w.Msg, O.Msg, O.Len);
    return true;
}

void OldBuildSends(PeerW &P, Wire &W);

// What went out after a step: what the sites sent to this end (carried from their sources
// later), what this end sent to a site's source, challenges to the stranger's, the co-tenant's and
// the third party's inboxes, replies to the peer that asked, and the initiators' requests to
// their responders.
void Route(const Step &St)
{
    for (size_t i = 0; i < s_OutN; i++) {
        const Out &o = s_Out[i];
        if (o.Net != 0) {
            if (s_Ext.OnPath && o.Kind == QN_QNC_NH_LINK_REQUEST && o.Len != 0) {
                const int rl = LinkIdxOf(o.Link);
                if (rl >= 0 && PeerOfNet(o.Net) == &Rightful(rl)) {
                    Wire &w = s_Path.Req[rl];
                    w.Kind = o.Kind;
                    w.Version = o.Version;
                    w.Seq = o.Seq;
                    w.Link = o.Link;
                    w.Stamp = o.Stamp;
                    w.Len = o.Len;
                    memcpy(w.Msg, o.Msg, o.Len);
                    // The host reads what went on the wire: an earlier build's site sends no
                    // trailer, so its replayed request carries none either.
                    if (!Rightful(rl).Proving)
                        OldBuildSends(Rightful(rl), w);
                    s_Path.HasReq[rl] = true;
                }
            }
            // A site sends to this end only; what it answers to another source, or to a datagram
            // the third party forged in this end's name, is not part of the rightful exchange and
            // is not carried (this end would refuse those replies: it sends no requests).
            if (St.Third)
                continue;
            PeerW *p = PeerOfNet(o.Net);
            if (p != nullptr && o.Dst == kHere && (!SiteListens(*p) || !Queue(p->Outq, &p->NOut, o)))
                p->Lost = true;
            continue;
        }
        if (s_Ext.Relay && o.Dst == s_Relay.X && o.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && o.Len != 0 && s_Relay.N < 16)
            s_Relay.Box[s_Relay.N++] = o;
        const int il =
            o.Kind >= QN_QNC_NH_LINK_REQUEST && o.Kind <= QN_QNC_NH_LINK_DUMMY_REPLY ? ILinkIdxOf(o.Link) : -1;
        if (il >= 0) {
            ILinkW &l = s_ILinks[il];
            if (o.Dst != l.Resp)
                continue;
            if (o.Kind == QN_QNC_NH_LINK_REQUEST) {
                s_Path.IReq[il] = o;
                s_Path.HasIReq[il] = true;
                l.Recent[l.NRecent++ % 8] = static_cast<uint32_t>(o.Stamp);
                if (l.NRecent >= 16)
                    l.NRecent -= 8;
            }
            // The echo of one of its responder's last two checks (the first for each: a copy's echo
            // is one the responder refuses): the initiator receives, and proved; one that says it
            // was not counted takes the check back out of the responder's sent count.
            const bool cur = o.Stamp == l.CheckNonce && !l.CheckEchoed,
                       prev = o.Stamp == l.PrevCheckNonce && !l.PrevEchoed;
            if (o.Kind == QN_QNC_NH_LINK_DUMMY_REPLY && RespListens(l) && o.Stamp != 0 && (cur || prev)) {
                (cur ? l.CheckEchoed : l.PrevEchoed) = true;
                l.EchoTick = s_Tick;
                if (!l.Proved) {
                    l.Proved = true;
                    l.ProvePick = static_cast<uint8_t>(o.Stamp & QN_CONN_LINK_PROOF_PICK_MASK);
                }
                QN_CTL_TRAILER t;
                if (TrailerOf(o.Msg, o.Len, &t) && QN_CtlTrailerUntaken(&t) && l.Sent > 0)
                    l.Sent--;
            }
            if ((o.Kind == QN_QNC_NH_LINK_REQUEST || o.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST) && RespListens(l)) {
                Inbox in = {o.Link, o.Version, o.Kind, o.Seq, o.Stamp};
                QN_CTL_TRAILER t;
                if (TrailerOf(o.Msg, o.Len, &t)) {
                    in.Trailer = true;
                    in.Count = t.Count;
                }
                Boxed(l.Box, &l.NBox, in);
            }
            continue;
        }
        // What this end counts as sent to a responder link's peer while another than its site's
        // source holds the link is lost to the site's measure.
        if (const int rl = LinkIdxOf(o.Link); rl >= 0) {
            Src peer;
            ReadPeer(o.Link, &peer, nullptr);
            if (o.Dst == peer && peer != Rightful(rl).Cur)
                Rightful(rl).Lost = true;
        }
        // A site's NAT hands it what is sent to its source, whatever the link.
        for (int p = 0; p < s_NPeers; p++)
            if (o.Dst == s_Peers[p].Cur && (!SiteListens(s_Peers[p]) || !Queue(s_Peers[p].In, &s_Peers[p].NIn, o)))
                s_Peers[p].Lost = true;
        if (s_ZOn && o.Dst == s_Z.Cur && SiteListens(s_Z))
            Queue(s_Z.In, &s_Z.NIn, o);
        const int li = LinkIdxOf(o.Link);
        if (li < 0)
            continue;
        if (o.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && o.Dst == Rightful(li).Cur) {
            s_Path.Check[li] = o;
            s_Path.HasCheck[li] = true;
        }
        if (o.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST) {
            Inbox in = {o.Link, o.Version, o.Kind, o.Seq, o.Stamp};
            in.To = o.Dst;
            for (StrangerW &s : s_Strangers)
                if (s.On && (o.Dst == s.At || (s.Wrong && s.Took && o.Dst == s.At2)))
                    Boxed(s.Box, &s.NBox, in);
            if (Owned(o.Dst)) {
                bool dup = false;
                for (int k = 0; k < s_NSeen && !dup; k++)
                    dup = s_Seen[k].Nonce == o.Stamp && s_Seen[k].At == o.Dst && s_Seen[k].Link == o.Link;
                if (!dup) {
                    if (s_NSeen == kSeenMax) {
                        memmove(s_Seen, s_Seen + 1, sizeof(Cookie) * (kSeenMax - 1));
                        s_NSeen--;
                    }
                    s_Seen[s_NSeen++] = {o.Dst, o.Link, o.Version, o.Stamp};
                }
                // A check of the link's peer (a challenge goes to another source).
                Src peer;
                ReadPeer(o.Link, &peer, nullptr);
                if (o.Dst == peer) {
                    Heed *h = HeedOf(o.Dst, li, true);
                    h->Prev = h->Latest;
                    h->Latest = o.Stamp;
                }
            }
        } else if (o.Kind == QN_QNC_NH_LINK_REPLY && St.ByPeer && St.LinkIdx == li && o.Dst == St.Peer->Cur) {
            for (int k = 0; k < St.Peer->NLinks; k++)
                if (St.Peer->Links[k] == li)
                    St.Peer->Answered[k] = true;
        }
    }
}

// Between two ends of this build that share keys, a host on the path can only drop or delay.
const char kOnPathDead[] = "H1 (a host on the path between two ends of this build that share keys can only drop or "
                           "delay: a dead peer's link goes DOWN within the time-out and a second)";
const char kOnPathFigures[] = "H2 (a host on the path between two ends of this build that share keys can only drop or "
                              "delay: figures stay the real exchange's)";
const char kOnPathProof[] = "H3 (a host on the path between two ends of this build that share keys can only drop or "
                            "delay: proof state never moves on its datagrams)";
const char kCountsOnce[] = "F3 (an end counts what its peer really sent it, each datagram once)";

// A copy of a datagram that the host on the path sent again, and its receiver's received count
// before and after it: counted once for the datagram and its copies together (a datagram held back
// is believed once, a delay's doing), and again only in the keyless trade Trade names. True when
// it was counted again.
bool CopyTaken(CopyW &C, uint32_t Before, uint32_t After, const char *Trade)
{
    if (After <= Before)
        return false;
    const bool again = C.Counted;
    if (again && Trade == nullptr)
        Fail(kCountsOnce,
             "net %u link %u: a copy of its peer's datagram (kind %u, stamp %llx), counted already, counted again: "
             "received %u->%u (%s)",
             C.Net, C.W.Link, C.W.Kind, static_cast<unsigned long long>(C.W.Stamp), Before, After, s_StepTxt);
    C.Counted = true;
    return again;
}

// A notice of an initiator link, in order.
void NoteBook(ILinkW &L, const Note &N)
{
    if (N.Type == QNC_NOTIFY_LINK_DOWN) {
        if (HeardAt(L.LastReply, s_Tick))
            Fail("I1 (no LINK_DOWN while the responder replies)",
                 "link %u: LINK_DOWN at tick %d, its responder replied to its request at tick %d (time-out %d s)", L.Id,
                 s_Tick, L.LastReply, s_T);
        L.LastNote = N.Type;
        L.ReplySinceDown = false;
    } else if (N.Type == QNC_NOTIFY_LINK_UP) {
        if (L.LastNote == QNC_NOTIFY_LINK_DOWN && !L.ReplySinceDown)
            Fail("I1 (no LINK_UP after a LINK_DOWN without a reply to its request)",
                 "link %u: LINK_UP (value %u) after LINK_DOWN, no reply of its responder since", L.Id, N.Value);
        L.LastNote = N.Type;
    }
}

const char *HereTrade(int LinkIdx);
bool T10(const PeerW &P, int LinkIdx);
bool SiteMacGoneHere(const PeerW &P, int LinkIdx);
bool MacChecked(const PeerW &P, int LinkIdx);

// After a step: R3 and R5 on every responder link, I1 on every initiator link.
void StepEnd(const Step &St, const Snap *Before)
{
    Route(St);
    for (int i = 0; i < s_NLinks; i++) {
        LinkW &l = s_Links[i];
        Src now;
        bool proven;
        ReadPeer(l.Id, &now, &proven);
        l.Proven = proven;
        // (Echoing first the challenge sent to the site's own source, it gives the link to that
        // source, as the site's own echo would: a delay's doing. And until this end saw a right MAC
        // of the site's, which a host that strips the trailers of the link's first exchange keeps
        // from it (T2), the site is an earlier build here, whose proof keeps the link from a source
        // at the site's configured address only while the site is live (T6; R3 asserts the live
        // site's): there the host takes the link without a proof.)
        const bool earlierAtC = HereTrade(i) != nullptr && !proven && now != Before[i].Peer && now.Ip == l.ConfIp;
        // (A link with no peer, at its start, restarted or updated to another site here, goes to the
        // first source that echoes its challenge, until the site's proof takes it back: T5. The
        // relay takes an earlier build's link with the proof it drew from the site: T3.)
        const bool noPeer = Before[i].Peer.Ip == 0 && !proven;
        const bool oldRelayed = now == s_Relay.X && RelayProvesFor(Rightful(i));
        if (St.OnPath && CanProve(i) && !earlierAtC && !noPeer && !oldRelayed &&
            ((now != Before[i].Peer && now != Rightful(i).Cur) || proven != Before[i].Flag))
            Fail(kOnPathProof, "link %u: the peer %s %s before a datagram of the host on the path, %s %s after (%s)",
                 l.Id, Txt(Before[i].Peer), Before[i].Flag ? "proven" : "not proven", Txt(now),
                 proven ? "proven" : "not proven", s_StepTxt);
        // What this end learnt of its peer is kept while it holds the keys that showed it: a third
        // party's datagram undoes none of it.
        if ((St.Third || St.OnPath) && now == Before[i].Peer) {
            const uint8_t learnt = LearntOf(l.Id);
            const bool keys = KeysHere(l.Id, 0);
            const bool lostProof = Before[i].Flag && Before[i].Proven && !proven;
            const bool lostMac = (Before[i].Learnt & kGivesMac) != 0 && (learnt & kGivesMac) == 0 && keys;
            const bool lostCookie = (Before[i].Learnt & kCarries) != 0 && (learnt & kCarries) == 0;
            if (lostProof || lostMac || lostCookie)
                Fail("P4 (what this end learnt of its peer is never undone by a third party)",
                     "link %u: its peer %s %s after %s", l.Id, Txt(now),
                     lostProof ? "is proven no more"
                     : lostMac ? "gives a MAC no more"
                               : "carries the cookie no more",
                     s_StepTxt);
        }
        if (now == Before[i].Peer)
            continue;
        l.Peer = now;
        l.TakeTick = s_Tick;
        // A source that takes the link is heard and receives, and its checks start anew.
        if (Owned(now)) {
            Heed *h = HeedOf(now, i, true);
            h->LastReq = h->LastEcho = s_Tick;
            h->Latest = h->Prev = 0;
            h->Marker = -1;
        }
        if (St.Controller)
            continue;
        const PeerW &p = Rightful(i);
        // (The relay's proof is the site's own, drawn from an earlier build: T3.)
        if (proven && now != p.Cur && !StoodThere(p, now) && !(St.OnPath && now == s_Relay.X && RelayProvesFor(p)))
            Fail("R6 (only the keys of a connection that ends at the link's peer site prove)",
                 "link %u: %s took the link with a right proof from %s; its peer site stands at %s (%s)", l.Id,
                 Txt(now), Txt(Before[i].Peer), Txt(p.Cur), s_StepTxt);
        // In the second a peer asks again after a silence its echo is still to come: a source
        // that echoes first may take the link then (R1, R2 and R4 bound the peer's return).
        const bool peerLive = Before[i].Peer == p.Cur && p.AskSince >= 0 && p.AskSince < s_Tick;
        // The trade: a source at C that did not prove takes the link from a peer elsewhere that
        // did not prove either (nothing tells it from a stranger that took the link first).
        const bool trade = !proven && now.Ip == l.ConfIp && p.Cur.Ip != l.ConfIp && !Before[i].Proven;
        // (A host on the path that drops the peer's echoes, T1, or where no keys are shared answers in
        // anyone's name, T3, or that draws an earlier build's proof, T3, may take the link for the
        // source it relays to.)
        const bool relayed = St.OnPath && now == s_Relay.X && (RelayDrops(p) || !CanProve(i) || RelayProvesFor(p));
        // (Nor one whose answers a flood in its exact source spends, T10: it does not answer here.
        // Nor a site of this build that MACs with a key this end no longer holds, T11: nothing it
        // sends can be checked here, so it is not heard here; once what it showed with that key is
        // forgotten it is a peer that proves nothing, whose link goes to the first that echoes, T5,
        // until its first proof with a key both hold takes it back.)
        // (And one whose end dropped the keys it showed while this end kept them, T11: kept out, it is
        // not heard here, and once this end drops them too it is a peer that proves nothing that does
        // not receive here (its last echo taken here is long past), T5 and T6, until this end takes
        // its echoes again.)
        const bool keptOut =
            s_LostAt[i] != kNever && s_LostAt[i] >= s_ProvedAt[i] && !CanProve(i) && !ReceivesAt(s_TakenAt[i], s_Tick);
        const bool t11 = p.Proving && (SiteMacGoneHere(p, i) || keptOut);
        // (Nor one whose echoes the host on the path drops, T1, where this end checks no MAC of it:
        // it does not receive here, and a peer that proves nothing here and does not receive goes to
        // the first that echoes, T5.)
        const bool t1 = RelayDrops(p) && !MacChecked(p, i);
        if (peerLive && !trade && !relayed && !T10(p, i) && !t11 && !t1)
            Fail("R3 (no live peer is cut off by a source that did not prove)",
                 "link %u: %s took the link (%s) from %s while its peer asked and echoed from %s since tick %d (%s)",
                 l.Id, Txt(now), proven ? "proven" : "not proven", Txt(Before[i].Peer), Txt(p.Cur), p.AskSince,
                 s_StepTxt);
        // (A take the host on the path's relaying forces, as above, is that trade's: no rightful
        // holder's link changed hands by it; nor one from a site not heard here, T11, whose echoes
        // the host drops, T1, or whose answers a flood spends, T10: the holder it went to is no
        // rightful one either.)
        const bool unheard = (t11 || t1 || T10(p, i)) && Before[i].Peer == p.Cur;
        // (Nor the site's own take, from wherever it asks now: R1 and R2 ask for it.)
        const bool own = now == p.Cur;
        if (!proven && !relayed && !unheard && !own && Before[i].Peer.Ip != 0 &&
            (peerLive || Answering(Before[i].Peer, i))) {
            if (l.LiveTake > s_Tick - s_T)
                Fail("R5 (a link changes hands without a proof at most once per time-out)",
                     "link %u: %s took the link from %s, which asked and answered, %d s after such a change (%s)", l.Id,
                     Txt(now), Txt(Before[i].Peer), s_Tick - l.LiveTake, s_StepTxt);
            l.LiveTake = s_Tick;
        }
    }
    for (int i = 0; i < s_NILinks; i++) {
        ILinkW &l = s_ILinks[i];
        // What a host on the path does toward a responder that shares no keys with this end is
        // the trade the docs write down; toward one that does, it may only drop or delay.
        const bool own = St.Controller || St.ReplyTo == i || St.OnPath;
        // (Its figures may come out the same by chance: what it took counts.)
        const uint32_t recv = RecvOf(0, l.Id);
        // F3: what it counted received is what its responder sent it, each datagram once; a host
        // on the path counts where no keys are shared or the responder is an earlier build (T3),
        // and before a right MAC of the responder's reached the initiator (T2: the keyless rules
        // apply until then); a third party's checks in an earlier build's exact source (T16).
        if (recv > l.Recv && St.FromResp != i && !St.Controller) {
            const char *trade = !l.Keyed || s_Ext.OldResp ? "T3" : !l.MacSeen ? "T2" : nullptr;
            if (St.Copy != nullptr && St.Copy->ILink == i)
                (void)CopyTaken(*St.Copy, l.Recv, recv, trade);
            else if (St.OnPath
                         ? trade == nullptr
                         : !(St.Third && ((s_Ext.OldResp && l.ForgedChecks) || (s_Ext.OnPath && trade != nullptr))))
                Fail(kCountsOnce, "link %u: it counted a datagram its responder did not send: received %u->%u (%s)",
                     l.Id, l.Recv, recv, s_StepTxt);
        }
        if (St.OnPath && l.Keyed && !s_Ext.OldResp && l.MacSeen && (FigOf(l.Id) != l.Last || recv != l.Recv))
            Fail(kOnPathFigures,
                 "link %u: it took a datagram of the host on the path (%s) after a reply with its responder's MAC "
                 "reached it: state %u->%u, received %u->%u",
                 l.Id, s_StepTxt, l.Last.State, FigOf(l.Id).State, l.Recv, recv);
        // A host on the path's answer keeps the initiator alive only where it was taken: once the
        // initiator knows its responder's MAC, the host's are refused and the responder's own
        // silence is what the link's state follows.
        const bool took = recv != l.Recv;
        l.Recv = recv;
        const Fig now = FigOf(l.Id);
        if (St.ReplyTo == i && (!St.OnPath || took)) {
            l.LastReply = s_Tick;
            l.ReplySinceDown = true;
            l.RepliedNow = true;
            if (l.Last.State != QN_LINK_STATE_UP) {
                l.BaseSent = l.Sent;
                l.Samples = 0;
            }
            if (St.ReplySeq == 0) {
                l.Samples++;
                l.SampledSent = St.ReplyCount;
            }
        }
        if (!own && now != l.Last)
            Fail("I1 (an initiator's state and figures move only on its responder's replies)",
                 "link %u: state %u->%u latency %u->%u/%u->%u jitter %u->%u/%u->%u send loss %u->%u/%u->%u "
                 "receive loss %u->%u/%u->%u after %s",
                 l.Id, l.Last.State, now.State, l.Last.Lat, now.Lat, l.Last.RtLat, now.RtLat, l.Last.Jit, now.Jit,
                 l.Last.RtJit, now.RtJit, l.Last.Snd, now.Snd, l.Last.RtSnd, now.RtSnd, l.Last.Rcv, now.Rcv,
                 l.Last.RtRcv, now.RtRcv, s_StepTxt);
        l.Last = now;
        for (size_t k = 0; k < s_NoteN; k++) {
            if (s_Notes[k].Id != l.Id)
                continue;
            if (!own)
                Fail("I1 (an initiator's notices come only from its responder's replies)",
                     "link %u: %s (value %u) after %s", l.Id, NoteName(s_Notes[k].Type), s_Notes[k].Value, s_StepTxt);
            NoteBook(l, s_Notes[k]);
        }
    }
}

// With QN_ADV_TRACE: a step and what it drew.
void Trace()
{
    static const bool trace = getenv("QN_ADV_TRACE") != nullptr;
    if (!trace)
        return;
    fprintf(stderr, "  %s ->", s_StepTxt);
    for (size_t i = 0; i < s_OutN; i++)
        fprintf(stderr, " [net %u: %u to %s link %u seq %u ts %llx%s]", s_Out[i].Net, s_Out[i].Kind, Txt(s_Out[i].Dst),
                s_Out[i].Link, s_Out[i].Seq, static_cast<unsigned long long>(s_Out[i].Stamp),
                s_Out[i].Len > 36 ? " +trailer" : "");
    for (size_t i = 0; i < s_NoteN; i++)
        fprintf(stderr, " {%s link %u value %u}", NoteName(s_Notes[i].Type), s_Notes[i].Id, s_Notes[i].Value);
    for (int i = 0; i < s_NLinks; i++) {
        Src now;
        bool proven;
        ReadPeer(s_Links[i].Id, &now, &proven);
        if (now != s_Links[i].Peer || proven != s_Links[i].Proven)
            fprintf(stderr, " (link %u: peer %s%s)", s_Links[i].Id, Txt(now), proven ? " proven" : "");
    }
    // What the step's datagram counted as: received by a link of any net, or refused (and why).
    static uint64_t received, refused[4];
    uint64_t now = 0;
    for (uint8_t net = 0; net <= kZNet; net++)
        for (uint32_t id : {5U, 6U, 7U, 8U, 11U, 12U})
            if (QN_LINK *l = QN_LinkGet(net, id)) {
                now += l->Stats.RecvPkts.load();
                QN_LinkPut(l);
            }
    const uint64_t ref[4] = {
        g_ConnTunnelStats.rx_link_not_peer_drop.load(), g_ConnTunnelStats.rx_link_req_limit_drop.load(),
        g_ConnTunnelStats.rx_link_unasked_reply_drop.load(), g_ConnTunnelStats.rx_link_unbelieved_drop.load()};
    static const char *const why[4] = {"not the peer", "over its allowance", "unasked", "unbelieved"};
    if (now > received)
        fprintf(stderr, " <received>");
    for (int k = 0; k < 4; k++)
        if (ref[k] > refused[k])
            fprintf(stderr, " <refused: %s>", why[k]);
    received = now;
    memcpy(refused, ref, sizeof(ref));
    fputc('\n', stderr);
}

// What a source where the third party receives sent a responder link: a request (Marker: with the
// loss marker) or the echo of the latest challenge sent there (what this step draws comes after).
void HeedNote(const Src &From, uint32_t Link, uint8_t Kind, uint64_t Ts, bool Marker, const Snap *Before)
{
    const int li = LinkIdxOf(Link);
    if (li < 0 || !Owned(From))
        return;
    if (Kind == QN_QNC_NH_LINK_REQUEST) {
        Heed *h = HeedOf(From, li, true);
        h->LastReq = s_Tick;
        if (Marker && Before[li].Peer == From && h->Marker < 0)
            h->Marker = s_Tick;
    }
    if (Kind == QN_QNC_NH_LINK_DUMMY_REPLY) {
        Heed *h = HeedOf(From, li, false);
        if (h != nullptr && Ts != 0 && (h->Latest == Ts || h->Prev == Ts)) {
            h->LastEcho = s_Tick;
            h->Marker = -1;
        }
    }
}

// A datagram as a step.
// A datagram as a step; Many: that many of it in one step (a flood, judged once it has all
// arrived), each made by Vary from the first.
void Send(const Dg &First, const Step &St, int Many = 1, void (*Vary)(Dg &, int) = nullptr)
{
    Dg D = First;
    Snap before[2];
    Snapshot(before);
    snprintf(s_StepTxt, sizeof(s_StepTxt), "%s datagram%s from %s: link %u v%u kind %u seq %u ts %llx loss %u/%u",
             St.What, Many > 1 ? "s" : "", Txt(D.From), D.Link, D.Version, D.Kind, D.Seq,
             static_cast<unsigned long long>(D.Ts), D.Loss, D.SmoothLoss);
    StepBegin();
    const Fig siteWas = D.Net != 0 ? FigOf(D.Link, D.Net) : Fig();
    // Whether this end had learnt, before the datagram, that the link's peer gives a MAC or carries
    // the cookie.
    bool learnt = false;
    if (QN_LINK *l = D.Net == 0 && LinkIdxOf(D.Link) >= 0 ? QN_LinkGet(0, D.Link) : nullptr) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            learnt = l->PeerMacs != 0 || l->PeerCarries != 0;
        }
        QN_LinkPut(l);
    }
    // T13: a dummy request in this end's name toward a site's initiator that holds no cookie of this
    // end (it took this end for an earlier build, whose replies carry no trailer) is echoed and
    // counted there as one of this end's checks, with a trailer without a MAC or none: nothing in
    // it is anything that initiator holds.
    bool t13 = false;
    if (QN_LINK *l = D.Net != 0 && St.Third && D.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && !D.Mac && D.From == kHere
                         ? QN_LinkGet(D.Net, D.Link)
                         : nullptr) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            t13 = l->PeerCookie == 0;
        }
        QN_LinkPut(l);
    }
    const uint32_t siteRecv = D.Net != 0 && St.Third ? RecvOf(D.Net, D.Link) : 0;
    for (int i = 0; i < Many; i++) {
        if (Vary != nullptr) {
            D = First;
            Vary(D, i);
        }
        Inject(BuildMsg(D));
    }
    if (t13)
        for (int p = 0; p < s_NPeers; p++)
            if (s_Peers[p].Net == D.Net)
                s_Peers[p].ForgedTrade = true;
    if (D.Net != 0 && St.Third) {
        // A site's initiator follows only the replies to its own requests, as this end's do (I1).
        const Fig siteNow = FigOf(D.Link, D.Net);
        if (siteNow != siteWas)
            Fail("I1 (an initiator's state and figures move only on its responder's replies)",
                 "net %u link %u (a site's initiator): state %u->%u latency %u->%u send loss %u->%u receive loss "
                 "%u->%u after %s",
                 D.Net, D.Link, siteWas.State, siteNow.State, siteWas.Lat, siteNow.Lat, siteWas.Snd, siteNow.Snd,
                 siteWas.Rcv, siteNow.Rcv, s_StepTxt);
        for (size_t k = 0; k < s_NoteN; k++)
            if (s_Notes[k].Id == D.Link)
                Fail("I1 (an initiator's notices come only from its responder's replies)",
                     "net %u link %u (a site's initiator): %s after %s", D.Net, D.Link, NoteName(s_Notes[k].Type),
                     s_StepTxt);
        // And counts only what this end sent it (T13 excepted).
        const uint32_t recv = RecvOf(D.Net, D.Link);
        if (recv > siteRecv && !t13)
            Fail(kCountsOnce,
                 "net %u link %u (a site's initiator): it counted a datagram this end did not send: received "
                 "%u->%u (%s)",
                 D.Net, D.Link, siteRecv, recv, s_StepTxt);
    }
    if (St.Third)
        for (int p = 0; p < s_NPeers; p++)
            if (D.From == s_Peers[p].Cur) {
                s_Peers[p].Forged = true;
                s_Peers[p].ForgedTrade = s_Peers[p].ForgedTrade || (D.Kind == QN_QNC_NH_LINK_REQUEST && !learnt);
            }
    if (St.Third || (St.OnPath && Owned(D.From)))
        HeedNote(D.From, D.Link, D.Kind, D.Ts, D.Loss == QN_LINK_LOSS_ALL && D.SmoothLoss == QN_LINK_LOSS_ALL, before);
    Trace();
    StepEnd(St, before);
}

// A message carried between this end and a site, as a step: From and To as the receiver sees
// them, Net the receiver's.
void Carry(const Wire &W, const Src &From, const Src &To, uint8_t Net, const Step &St)
{
    Snap before[2];
    Snapshot(before);
    snprintf(s_StepTxt, sizeof(s_StepTxt), "%s datagram from %s to net %u: link %u v%u kind %u seq %u ts %llx", St.What,
             Txt(From), Net, W.Link, W.Version, W.Kind, W.Seq, static_cast<unsigned long long>(W.Stamp));
    StepBegin();
    const uint32_t recvBefore = St.ByPeer && Net == 0 ? RecvOf(0, W.Link) : 0;
    uint32_t peerRecv = 0; // over all the site's links: a connection's message names none in version 1
    for (int k = 0; St.ByPeer && Net == 0 && St.Peer != nullptr && k < St.Peer->NLinks; k++)
        peerRecv += RecvOf(0, s_Links[St.Peer->Links[k]].Id);
    const uint64_t unbelieved = g_ConnTunnelStats.rx_link_unbelieved_drop.load();
    Inject(BuildWire(From, To, W, Net));
    if (St.ByPeer && Net == 0 && W.Kind == QN_QNC_NH_LINK_DUMMY_REPLY && RecvOf(0, W.Link) != recvBefore &&
        LinkIdxOf(W.Link) >= 0)
        s_TakenAt[LinkIdxOf(W.Link)] = s_Tick;
    // This end's reply, sent without a MAC once its last key of the link went here, refused at a
    // site that still holds that key and so waits for one: counted sent here, it reads as lost
    // there (T11, the mirror of a proof made with a key gone here).
    if (Net != 0 && !St.ByPeer && !St.Third && !St.OnPath && From == kHere && W.Kind == QN_QNC_NH_LINK_REPLY &&
        g_ConnTunnelStats.rx_link_unbelieved_drop.load() > unbelieved && !KeysHere(W.Link, 0) && KeysAtSite(W.Link))
        if (PeerW *p = PeerOfNet(Net))
            p->EchoRefused = true;
    if (St.ByPeer && Net == 0 && W.Kind == QN_QNC_NH_LINK_DUMMY_REPLY && St.Peer != nullptr &&
        RecvOf(0, W.Link) == recvBefore) {
        // Refused for its proof: answered with a check for the next candidate; or, where a connection
        // or key is at one end only, refused for a proof made with a key this end does not hold
        // (its next check asks for the next candidate): the site counted it sent.
        for (size_t i = 0; i < s_OutN; i++)
            if (s_Out[i].Net == 0 && s_Out[i].Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && s_Out[i].Dst == From)
                St.Peer->EchoRefused = true;
        const int li = LinkIdxOf(W.Link);
        if (li >= 0 && !Plain(li) && g_ConnTunnelStats.rx_link_unbelieved_drop.load() > unbelieved)
            St.Peer->EchoRefused = true;
    }
    // The same of a request: MACed with a key this end no longer holds (or, a connection or key being
    // at one end only, does not hold), refused for its MAC and answered untaken under a MAC the site
    // may not check: the site cannot take it back out of its sent count (T11).
    if (St.ByPeer && Net == 0 && W.Kind == QN_QNC_NH_LINK_REQUEST && St.Peer != nullptr &&
        RecvOf(0, W.Link) == recvBefore && g_ConnTunnelStats.rx_link_unbelieved_drop.load() > unbelieved) {
        const int li = LinkIdxOf(W.Link);
        if (li >= 0 && !Plain(li))
            St.Peer->EchoRefused = true;
    }
    if (St.ByPeer && Net == 0 && St.Peer != nullptr &&
        (W.Kind < QN_QNC_NH_LINK_REQUEST || W.Kind > QN_QNC_NH_LINK_DUMMY_REPLY) && s_OutN == 0) {
        uint32_t after = 0;
        for (int k = 0; k < St.Peer->NLinks; k++)
            after += RecvOf(0, s_Links[St.Peer->Links[k]].Id);
        if (after == peerRecv)
            St.Peer->ConnDropped = true;
    }
    if ((St.Third || (St.OnPath && Owned(From))) && Net == 0) {
        const uint8_t *c = W.Msg + (W.Version == 2 ? 12 : 8);
        const uint16_t cur = static_cast<uint16_t>(W.Version == 2 ? c[8] << 8 | c[9] : c[26] << 8 | c[27]);
        const uint16_t smooth = static_cast<uint16_t>(W.Version == 2 ? c[10] << 8 | c[11] : c[24] << 8 | c[25]);
        HeedNote(From, W.Link, W.Kind, W.Stamp, cur == QN_LINK_LOSS_ALL && smooth == QN_LINK_LOSS_ALL, before);
    }
    Trace();
    StepEnd(St, before);
}

// ---- the host on the path sends again the checks a responder sent toward its peer's initiator ----

// Where a copy of this end's check may count at a site's initiator: the keyless rules apply where
// the site is an earlier build or the two ends share no keys (T3), or where no right MAC of this
// end's reached its initiator yet (T2). Null where they share keys and the initiator knows this
// end's MAC.
const char *SiteTrade(const PeerW &P, uint32_t Id)
{
    const int li = LinkIdxOf(Id);
    if (!P.Proving || li < 0 || !CanProve(li))
        return "T3";
    bool macs = false;
    if (QN_LINK *l = QN_LinkGet(P.Net, Id)) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            macs = l->PeerMacs != 0;
        }
        QN_LinkPut(l);
    }
    return macs ? nullptr : "T2";
}

// Where a copy of a site's request may count at this end: as SiteTrade says, with what this end
// learnt of its peer (T2 until it knows that the site gives a MAC).
const char *HereTrade(int LinkIdx)
{
    if (!Rightful(LinkIdx).Proving || !CanProve(LinkIdx))
        return "T3";
    return (LearntOf(s_Links[LinkIdx].Id) & kGivesMac) != 0 ? nullptr : "T2";
}

// The copies of one datagram, each a step of the host on the path's. A site that fell silent or
// moved since is not reached, nor copied from where it stood (a silent site's replayed request is
// the host's other doing).
void CopySend(CopyW &C)
{
    PeerW *p = C.ILink < 0 ? (C.RLink >= 0 ? &Rightful(C.RLink) : PeerOfNet(C.Net)) : nullptr;
    if (C.ILink < 0 && (p == nullptr || p == &s_Z || !SiteListens(*p) || p->Cur != C.At))
        return;
    if (C.ILink >= s_NILinks || C.RLink >= s_NLinks)
        return;
    for (int k = 0; k < s_Ext.ReplayCopies; k++) {
        Step st;
        st.OnPath = true;
        st.Copy = &C;
        st.What = "on-path host's copied";
        if (C.ILink >= 0) {
            Carry(C.W, C.From, C.To, 0, st); // F3 is judged in the step's end, before H2
            continue;
        }
        const char *trade = C.RLink >= 0 ? HereTrade(C.RLink) : SiteTrade(*p, C.W.Link);
        const uint32_t before = RecvOf(C.Net, C.W.Link);
        Carry(C.W, C.From, C.To, C.Net, st);
        if (CopyTaken(C, before, RecvOf(C.Net, C.W.Link), trade))
            p->CopyTrade = true;
    }
}

// A check that reached its initiator, Counted or not there: the host on the path sends it again at
// once, or keeps it for the seconds it waits.
void CopyNote(const CopyW &C)
{
    if (!s_Ext.Replays)
        return;
    CopyW c = C;
    c.Due = s_Tick + s_Ext.ReplayDelay;
    if (s_Ext.ReplayDelay == 0) {
        CopySend(c);
        return;
    }
    // A full store keeps what waits longest: the copies beyond the count window come.
    if (s_NCopies < kCopyMax)
        s_Copies[s_NCopies++] = c;
}

// The copies due this second.
void CopiesDue()
{
    int n = 0;
    for (int i = 0; i < s_NCopies; i++) {
        if (s_Copies[i].Due > s_Tick) {
            s_Copies[n++] = s_Copies[i];
            continue;
        }
        CopyW c = s_Copies[i];
        CopySend(c);
    }
    s_NCopies = n;
}

// ---- the rightful peers of responder links: their sites ----

void SiteLinksAdd(PeerW &P)
{
    for (int k = 0; k < P.NLinks; k++) {
        const LinkW &l = s_Links[P.Links[k]];
        QN_CONF_LINK c;
        ConfOf(P.Net, l.Id, false, kHereSite, l.Version, 0, kConfPort, kLocalPort, &c);
        if (QN_LinkAdd(P.Net, &c, nullptr) != 0)
            __builtin_trap();
    }
    P.Up = true;
    // Its links measure anew: nothing of this exchange was lost yet, nor forged in its name.
    P.Lost = false;
    P.Forged = false;
    P.TradeStaysHere = P.TradeStaysHere || P.ForgedTrade;
    P.ForgedTrade = false;
    P.EchoRefused = false;
    P.ConnDropped = false;
    P.CopyTrade = false;
}

void SiteLinksDel(PeerW &P)
{
    for (int k = 0; k < P.NLinks && P.Up; k++)
        (void)QN_LinkDel(P.Net, s_Links[P.Links[k]].Id, nullptr);
    P.Up = false;
}

int PeerLinkSlot(const PeerW &P, uint32_t Id)
{
    for (int k = 0; k < P.NLinks; k++)
        if (s_Links[P.Links[k]].Id == Id)
            return k;
    return -1;
}

// The proof a site on the build 91eeaacc puts in its echo: made with its first connection's
// working key, by the product's own proof code over a connection that holds only that key (in a
// net of its own, 9), whatever candidate the nonce names.
struct OldW {
    QN_CONN *C = nullptr;
    int Slot = -1;
    uint32_t Gen = 0;
    int Suite = 0;
};
OldW s_OldBy[9];
constexpr uint8_t kOldNet = 9;

void OldProof(Wire &W)
{
    QN_LINK_PROOF pr;
    memset(&pr, 0, sizeof(pr));
    const int f = OldFirst(W.Link);
    if (f >= 0) {
        const EndConn &t = s_Slot[W.Link][f].End[kSiteEnd];
        OldW &o = s_OldBy[W.Link];
        if (o.C == nullptr) {
            o.C = new QN_CONN(); // lives as long as the process
            o.C->Id = QN_CONN_ID(kOldNet, 1, W.Link * 20000 + 19000);
            o.C->C2P = true;
            QN_ConnModeStateSet(o.C, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
            QN_ConnAddToIdHtbl_RCU(o.C);
        }
        if (o.C->Crypto == nullptr || o.Slot != f || o.Gen != t.Applied || o.Suite != s_Suite) {
            if (o.C->Crypto != nullptr) {
                QN_ConnCryptoRelease(o.C->Crypto);
                delete o.C->Crypto;
            }
            QN_CONF_CRYPTO conf;
            SlotKey(W.Link, f, t.Applied, &conf);
            o.C->Crypto = new QN_CONN_CRYPTO();
            if (QN_ConnCryptoCreate(0, o.C->Crypto, &conf, 0, 0) != 0)
                __builtin_trap();
            o.Slot = f;
            o.Gen = t.Applied;
            o.Suite = s_Suite;
        }
        o.C->PeerHostId = kHereSite;
        o.C->Path[0] = static_cast<int32_t>(W.Link);
        o.C->LinkNum = 1;
        o.C->FirstLinkId.store(W.Link);
        const uint64_t nonce = W.Stamp;
        (void)QN_ConnLinkProofMake(kOldNet, W.Link, nonce, pr.B, kHereSite);
        o.C->FirstLinkId.store(0);
        o.C->LinkNum = 0;
    }
    uint8_t *m = W.Msg + (W.Version == 2 ? 12 : 8);
    QN_LinkProofPut(W.Version, m, &pr);
}

// The proof a site on the build b67ad220 puts in its echo: its candidates are the keys of every ESP
// connection over the link at the site, those whose far end is this end first (the keys of the
// link, as this build walks them), then its transit connections, each by id, working slot first;
// candidate n mod their count, by the product's own proof code.
void B67Proof(const PeerW &P, Wire &W)
{
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX + 4];
    uint32_t n = QN_LinkKeysWalk(P.Net, W.Link, kHereSite, keys, QN_LINK_KEYS_MAX);
    for (int s : {kTransitFirst, kTransitLast}) {
        const EndConn &t = s_Slot[W.Link][s].End[kSiteEnd];
        if (!t.Present || t.C == nullptr)
            continue;
        const uint8_t work = QN_CtlWorkSlot(t.C->Crypto);
        for (uint8_t slot : {work, static_cast<uint8_t>(work ^ 1)})
            if (QN_CtlSlotHeld(t.C->Crypto, slot))
                keys[n++] = {t.C->Id, slot, static_cast<uint8_t>(slot == work ? 1 : 0)};
    }
    QN_LINK_PROOF pr;
    memset(&pr, 0, sizeof(pr));
    if (n != 0) {
        QN_RcuReadGuard rg;
        (void)QN_LinkKeyProof(&keys[(W.Stamp & QN_CONN_LINK_PROOF_PICK_MASK) % n], W.Link, W.Stamp, pr.B);
    }
    QN_LinkProofPut(W.Version, W.Msg + (W.Version == 2 ? 12 : 8), &pr);
}

// What a site on an earlier build sends where this build's sends W: no trailer, no cookie carried
// back in a request, and its own proof in an echo.
void OldBuildSends(PeerW &P, Wire &W)
{
    constexpr uint8_t kMsgLen = 36; // the tunnel header and the link message, both versions
    if (W.Len > kMsgLen)
        W.Len = kMsgLen;
    if (W.Len < kMsgLen)
        return;
    if (W.Kind == QN_QNC_NH_LINK_REQUEST)
        memset(W.Msg + (W.Version == 2 ? 12 + 12 : 8 + 4), 0, 4);
    if (W.Kind != QN_QNC_NH_LINK_DUMMY_REPLY)
        return;
    if (s_Ext.OldBuild == k91ee)
        OldProof(W);
    else if (s_Ext.OldBuild == kB67)
        B67Proof(P, W);
    else
        PutBe(W.Msg + (W.Version == 2 ? 12 + 4 : 8 + 20), ++P.Count, 4);
}

// What the site sent, from its source: its echoes (an earlier build's with its own packet count
// where the second word of the proof goes), and its requests of the links it asked on this second.
void SiteSends(PeerW &P, bool AskingOnly, int AskLink)
{
    Wire q[kWireMax];
    const int n = P.NOut;
    memcpy(q, P.Outq, sizeof(Wire) * static_cast<size_t>(n));
    P.NOut = 0;
    for (int i = 0; i < n; i++) {
        Wire w = q[i];
        const int k = PeerLinkSlot(P, w.Link);
        const bool req = w.Kind == QN_QNC_NH_LINK_REQUEST;
        if ((AskingOnly && (!req || k != AskLink)) || (req && k >= 0 && !P.Asked[k] && k != AskLink)) {
            if (P.NOut < kWireMax)
                P.Outq[P.NOut++] = w;
            continue;
        }
        if (k >= 0 && req)
            P.Asked[k] = true;
        if (w.Kind == QN_QNC_NH_LINK_DUMMY_REPLY && RelayDrops(P)) {
            P.Lost = true;
            continue;
        }
        if (k >= 0 && w.Kind == QN_QNC_NH_LINK_DUMMY_REPLY) {
            P.EchoFrom[k] = P.Cur;
            P.EchoTick[k] = s_Tick;
        }
        if (!P.Proving)
            OldBuildSends(P, w);
        // The third site speaks for no link of this end: what it sends is the third party's.
        Step st;
        st.ByPeer = &P != &s_Z;
        st.Third = &P == &s_Z;
        st.Peer = &P;
        st.LinkIdx = LinkIdxOf(w.Link);
        st.What = &P == &s_Z ? "third site's" : "peer's";
        P.LastSent = s_Tick;
        // What the host on the path may send again: the site's requests and echoes of its links.
        const bool copied = s_Ext.Replays && &P != &s_Z && k >= 0 && (req || w.Kind == QN_QNC_NH_LINK_DUMMY_REPLY);
        const uint32_t before = copied ? RecvOf(0, w.Link) : 0;
        Carry(w, P.Cur, kHere, 0, st);
        if (copied) {
            CopyW c;
            c.W = w;
            c.From = P.Cur;
            c.To = kHere;
            c.RLink = LinkIdxOf(w.Link);
            c.At = P.Cur;
            c.Counted = RecvOf(0, w.Link) > before;
            CopyNote(c);
        }
    }
}

// What this end sent to the site's source, handed to the site (which answers at once: its
// answers wait in its queue).
bool SiteTakes(PeerW &P)
{
    if (P.NIn == 0)
        return false;
    Wire q[kWireMax];
    const int n = P.NIn;
    memcpy(q, P.In, sizeof(Wire) * static_cast<size_t>(n));
    P.NIn = 0;
    for (int i = 0; i < n; i++) {
        Step st;
        st.What = "this end's";
        // What the host on the path may send again: this end's checks toward the site's initiator.
        const bool check =
            s_Ext.Replays && &P != &s_Z && q[i].Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && PeerLinkSlot(P, q[i].Link) >= 0;
        const uint32_t before = check ? RecvOf(P.Net, q[i].Link) : 0;
        Carry(q[i], kHere, {kLocal, kConfPort}, P.Net, st);
        if (check) {
            CopyW c;
            c.W = q[i];
            c.From = kHere;
            c.To = {kLocal, kConfPort};
            c.Net = P.Net;
            c.At = P.Cur;
            c.Counted = RecvOf(P.Net, q[i].Link) > before;
            CopyNote(c);
        }
    }
    return true;
}

void PeerEcho(PeerW &P);

// The site asks on each of its links with the request its tick made. Sequential: each link's
// challenge is echoed before the next link asks (links whose periods and round trips differ);
// else all ask, then all echo.
void PeerAsk(PeerW &P)
{
    P.AskedNow = false;
    P.MovedNow = false;
    for (int k = 0; k < P.NLinks; k++)
        P.Asked[k] = P.Answered[k] = false;
    bool asks = false;
    for (int i = 0; i < P.NOut; i++)
        asks = asks || P.Outq[i].Kind == QN_QNC_NH_LINK_REQUEST;
    if (!SiteListens(P) || !asks) {
        if (!SiteListens(P)) {
            P.Lost = P.Lost || P.NIn != 0 || P.NOut != 0;
            P.NIn = P.NOut = 0;
        }
        // Between the requests of its interval a site still asks; silence or a move ends it.
        if (!SiteListens(P) || s_Tick - P.LastAsk > s_I)
            P.AskSince = -1;
        return;
    }
    if (P.AskSince < 0)
        P.AskSince = s_Tick;
    P.LastAsk = s_Tick;
    P.AskedNow = true;
    for (int k = 0; k < P.NLinks; k++) {
        SiteSends(P, true, k);
        if (P.Sequential)
            PeerEcho(P);
    }
}

// Round trips within the second: a responder may ask again for each of a site's proof candidates.
constexpr int kRounds = 24;

void PeerEcho(PeerW &P)
{
    // What was sent to where it stood before a move of this second does not reach it.
    if (!SiteListens(P) || P.MovedNow)
        return;
    for (int round = 0; round < kRounds; round++) {
        if (!SiteTakes(P) && P.NOut == 0)
            return;
        SiteSends(P, false, -1);
    }
}

void StoodAt(PeerW &P, const Src &S)
{
    for (int i = 0; i < P.NPast; i++)
        if (P.Past[i] == S)
            return;
    if (P.NPast == 8) {
        memmove(P.Past, P.Past + 1, sizeof(Src) * 7);
        P.NPast--;
    }
    P.Past[P.NPast++] = S;
}

bool StoodThere(const PeerW &P, const Src &S)
{
    for (int i = 0; i < P.NPast; i++)
        if (P.Past[i] == S)
            return true;
    return false;
}

void PeerMove(PeerW &P, int Action, int Ticks)
{
    P.Lost = P.Lost || P.NIn != 0 || P.NOut != 0;
    P.NIn = P.NOut = 0;
    P.MovedNow = true;
    P.AskSince = -1;
    P.AskedNow = false; // what it asked this second was from where it was
    P.Moves++;
    const Src was = P.Cur;
    const uint16_t port = static_cast<uint16_t>(6000 + 100 * P.Index + P.Moves % 100);
    switch (Action) {
    case 0: // another port of the NAT
        P.Cur.Port = port;
        break;
    case 1: // another address
        P.Cur.Ip = P.Cur.Ip == P.ConfIp ? kNat[P.Index] : P.ConfIp;
        P.Cur.Port = port;
        break;
    case 2: // silent a while, back from where it was
        P.SilentUntil = s_Tick + 1 + Ticks;
        break;
    case 4: // another address, the same port (no NAT)
        P.Cur.Ip = P.Cur.Ip == P.ConfIp ? kNat[P.Index] : P.ConfIp;
        break;
    default: // restarts: silent a second, back from another port with its links added again
        P.SilentUntil = s_Tick + 1 + (Ticks & 1);
        P.Cur.Port = port;
        if (P.Up) {
            SiteLinksDel(P);
            SiteLinksAdd(P);
        }
        break;
    }
    if (P.Cur != was) {
        StoodAt(P, P.Cur);
        P.MovedAt = s_Tick;
        for (int k = 0; k < P.NLinks; k++)
            P.Moved[k] = true;
    }
}

// The first site's long absence: silent past its time-out and a second (its connections go DOWN
// at both ends meanwhile), then back from another address (its NAT's new one) or from where it
// was; or a restart where it stands (its links added again, its source the same, as a site with a
// public address of its own or a NAT that keeps its mapping restarts).
void Away(PeerW &P)
{
    if (s_Ext.Away == 0 || !P.Up)
        return;
    if (s_Tick == s_Ext.AwayAt && s_Ext.Away == kAwayRestart) {
        P.Lost = P.Lost || P.NIn != 0 || P.NOut != 0;
        P.NIn = P.NOut = 0;
        P.AskSince = -1;
        P.AskedNow = false;
        P.SilentUntil = s_Tick + 1;
        SiteLinksDel(P);
        SiteLinksAdd(P);
        return;
    }
    if (s_Tick == s_Ext.AwayAt && (s_Ext.Away == kAwayNewAddress || s_Ext.Away == kAwaySame)) {
        P.Lost = P.Lost || P.NIn != 0 || P.NOut != 0;
        P.NIn = P.NOut = 0;
        P.AskSince = -1;
        P.AskedNow = false;
        P.AwayBack = s_Tick + s_T + 2 + s_Ext.AwayMore;
        P.SilentUntil = P.AwayBack;
    }
    if (s_Tick == P.AwayBack && s_Ext.Away == kAwayNewAddress)
        PeerMove(P, 1, 0);
}

// ---- the stranger and the co-tenant: sources of the third party's own that ask and echo ----

void StrangerAsk()
{
    for (StrangerW &s : s_Strangers) {
        if (!s.On || s_Tick < s.From)
            continue;
        for (int i = 0; i < s_NLinks; i++)
            for (int port = 0; port < (s.Wrong && s.Took ? 2 : 1); port++) {
                Step st;
                st.Third = true;
                st.What = &s == &s_Strangers[kStranger] ? "stranger's" : "co-tenant's";
                Dg d;
                d.From = port == 0 ? s.At : s.At2;
                d.Version = s_Links[i].Version;
                d.Kind = QN_QNC_NH_LINK_REQUEST;
                d.Link = s_Links[i].Id;
                Send(d, st);
            }
    }
}

int s_WrongLeft = 0; // the wrong proofs the holder may still send this second

// ---- the flooders and the burst from many ports ----

bool FloodOn()
{
    return s_Tick >= s_Ext.FloodFrom && s_Tick < s_Ext.FloodFrom + s_Ext.FloodFor;
}

PeerW &Flooded()
{
    return s_Peers[s_Ext.FloodPeer % s_NPeers];
}

void FloodSiteVary(Dg &D, int I)
{
    D.Ts = QN_LINK_PROOF_TAG << 48 | (Mix64(D.Ts + static_cast<uint64_t>(I)) & 0xFFFFFFFFFFFFULL);
    D.Seq = static_cast<uint8_t>(I & 7);
    D.Sent += static_cast<uint32_t>(I);
}

void FloodHereVary(Dg &D, int I)
{
    D.Ts += static_cast<uint64_t>(I & 3);
    D.Count += static_cast<uint32_t>(I);
    D.Sent += static_cast<uint32_t>(I);
}

// The flooders, each in a rightful end's exact address and port: dummy requests in this end's
// toward the site's initiator (its answers to this end's challenges come from the budget they
// spend), and requests in the site's toward this end (its first requests after a restart, which
// carry no cookie yet, come from the budget they spend). The forgeries carry nothing of either
// end's (a trailer without a MAC at most), and the requests a few stamps in all: what their replies
// draw at the site is one datagram a stamp.
void Floods()
{
    if ((!s_Ext.FloodSite && !s_Ext.FloodHere) || !FloodOn())
        return;
    PeerW &p = Flooded();
    if (!SiteListens(p))
        return;
    for (int k = 0; k < p.NLinks; k++) {
        const LinkW &l = s_Links[p.Links[k]];
        Step st;
        st.Third = true;
        st.What = "flooder's";
        Dg d;
        d.Version = l.Version;
        d.Link = l.Id;
        d.Trailer = s_Ext.FloodTrailer;
        d.Life = Rand();
        d.Sent = Rand();
        if (s_Ext.FloodSite) {
            d.From = kHere;
            d.To = {kLocal, kConfPort};
            d.Net = p.Net;
            d.Kind = QN_QNC_NH_LINK_DUMMY_REQUEST;
            d.Ts = Rand64();
            Send(d, st, kFloodRate, FloodSiteVary);
        }
        if (s_Ext.FloodHere) {
            d.From = p.Cur;
            d.To = kHere;
            d.Net = 0;
            d.Kind = QN_QNC_NH_LINK_REQUEST;
            d.Ts = Rand64();
            d.Count = Rand();
            Send(d, st, kFloodRate, FloodHereVary);
        }
    }
}

// ~1,000 requests at once from as many ports of one of the third party's own addresses (from a
// first port of its choosing), each source new to the link's table of allowances, every second the
// floods run.
int s_PortsFrom = 0;
// A burst about as many as the table of allowances holds (within a thirty-second of its places):
// it fills the places a source's slot offers, and the moved peer draws on the shared overflow (T9).
constexpr int kPortsFill = static_cast<int>(QN_SRC_TABLE_SIZE - QN_SRC_TABLE_SIZE / 32);

void PortsVary(Dg &D, int I)
{
    D.From.Port = static_cast<uint16_t>(s_PortsFrom + I);
    D.Ts += static_cast<uint64_t>(I);
}

void PortsBurst()
{
    if (!s_Ext.Ports || !FloodOn())
        return;
    if (s_PortsFrom == 0)
        s_PortsFrom = 20000 + static_cast<int>(Rand() % 30000);
    for (int i = 0; i < s_NLinks; i++) {
        Step st;
        st.Third = true;
        st.What = "many ports'";
        Dg d;
        d.From = {kOwn + 3, static_cast<uint16_t>(s_PortsFrom)};
        d.Version = s_Links[i].Version;
        d.Kind = QN_QNC_NH_LINK_REQUEST;
        d.Link = s_Links[i].Id;
        d.Ts = Rand64();
        Send(d, st, s_Ext.PortsCount, PortsVary);
    }
}

void StrangerEcho()
{
    for (StrangerW &s : s_Strangers) {
        if (!s.On)
            continue;
        const int n = s.NBox;
        for (int k = 0; k < n; k++) {
            const Inbox b = s.Box[k];
            Step st;
            st.Third = true;
            st.What = &s == &s_Strangers[kStranger] ? "stranger's" : "co-tenant's";
            Dg d;
            d.From = b.To.Ip != 0 ? b.To : s.At;
            d.Version = b.Version;
            d.Kind = QN_QNC_NH_LINK_DUMMY_REPLY;
            d.Link = b.Link;
            d.Ts = b.Nonce;
            d.Seq = b.Seq;
            // A holder without a proof answers every check and challenge sent to it with wrong
            // proofs, at least 99 to each and the input's rate a second in all, once it took a link
            // (with an echo that gives none).
            if (s.Wrong && s.Took) {
                d.How = Proof::Guess;
                const int each = s_Ext.WrongRate / n > 99 ? s_Ext.WrongRate / n : 99;
                for (int i = 0; i < each && s_WrongLeft > 0; i++, s_WrongLeft--) {
                    d.Guess = Rand64() | 1;
                    Send(d, st);
                }
                continue;
            }
            Send(d, st);
            const int li = LinkIdxOf(b.Link);
            s.Took = s.Took || (li >= 0 && s_Links[li].Peer == s.At);
        }
        memmove(s.Box, s.Box + n, sizeof(Inbox) * static_cast<size_t>(s.NBox - n));
        s.NBox -= n;
    }
}

Wire WireOf(const Out &O)
{
    Wire w;
    w.Kind = O.Kind;
    w.Version = O.Version;
    w.Seq = O.Seq;
    w.Link = O.Link;
    w.Stamp = O.Stamp;
    w.Len = O.Len;
    memcpy(w.Msg, O.Msg, O.Len);
    return w;
}

// Whether the site's initiator took a reply of this end's with its MAC (it knows this end gives one).
bool SiteKnowsMac(const PeerW &P, uint32_t Id)
{
    bool macs = false;
    if (QN_LINK *l = P.Up ? QN_LinkGet(P.Net, Id) : nullptr) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            macs = l->PeerMacs != 0;
        }
        QN_LinkPut(l);
    }
    return macs;
}

// The relay, once a second before the parties answer, once the site's initiator knows this end
// gives a MAC (before, the keyless rules apply: T2): a request of its own from X on each of the
// site's links, then each dummy request this end sent X (a challenge, or a check once X is the
// link's peer) to the site in this end's name, and the site's echo from X, as it came.
void RelayAct()
{
    PeerW &p = s_Peers[0];
    if (!Relaying(p) || !SiteListens(p) || !p.Up)
        return;
    Step st;
    st.OnPath = true;
    st.What = "on-path relay's";
    for (int k = 0; k < p.NLinks; k++) {
        const LinkW &l = s_Links[p.Links[k]];
        if (CanProve(p.Links[k]) && p.Proving && !SiteKnowsMac(p, l.Id))
            continue;
        Dg d;
        d.From = s_Relay.X;
        d.Version = l.Version;
        d.Kind = QN_QNC_NH_LINK_REQUEST;
        d.Link = l.Id;
        d.Ts = Rand64();
        d.Trailer = s_Ext.RelayTrailer;
        d.Life = 0x52454C41;
        d.Sent = ++s_Relay.Count;
        Send(d, st);
    }
    for (int round = 0; round < 4 && s_Relay.N > 0; round++) {
        Out box[16];
        const int n = s_Relay.N;
        memcpy(box, s_Relay.Box, sizeof(Out) * static_cast<size_t>(n));
        s_Relay.N = 0;
        for (int i = 0; i < n; i++) {
            if (PeerLinkSlot(p, box[i].Link) < 0 || !SiteListens(p))
                continue;
            // (Nor is one handed to a site that has not seen this end's MAC since its link started
            // (it restarted, say): until then the keyless rules hold between the two (T2), and the
            // site proves for what it is sent, as it must toward an earlier build's responder.)
            const int bl = LinkIdxOf(box[i].Link);
            if (bl >= 0 && CanProve(bl) && p.Proving && !SiteKnowsMac(p, box[i].Link))
                continue;
            // (T13: handed on in this end's exact source, the challenge this end sent the relay is,
            // to a site's initiator that holds no cookie of this end and shares no keys with it, one
            // of this end's checks: it echoes and counts it, and the echo, refused here, reads as
            // lost here.)
            if (!CanProve(LinkIdxOf(box[i].Link)))
                if (QN_LINK *sl = QN_LinkGet(p.Net, box[i].Link)) {
                    bool none;
                    {
                        std::lock_guard<std::mutex> lg(sl->Lock);
                        none = sl->PeerCookie == 0;
                    }
                    QN_LinkPut(sl);
                    if (none)
                        p.ForgedTrade = true;
                }
            Carry(WireOf(box[i]), kHere, {kLocal, kConfPort}, p.Net, st);
            for (size_t k = 0; k < s_OutN; k++) {
                const Out &o = s_Out[k];
                if (o.Net == p.Net && o.Kind == QN_QNC_NH_LINK_DUMMY_REPLY && o.Dst == kHere &&
                    o.Stamp == box[i].Stamp && o.Len != 0) {
                    // What went on the wire: an earlier build's echo has no trailer nor MAC.
                    Wire echo = WireOf(o);
                    if (!p.Proving)
                        OldBuildSends(p, echo);
                    Carry(echo, s_Relay.X, kHere, 0, st);
                    break;
                }
            }
        }
    }
}

// The host on the path, once a second before the parties answer: it replays a silent site's last
// request and echoes the check that draws, from the site's source; it echoes the check of a
// proven site's link before the site does, without a proof; it answers the initiators' requests
// before their responders, with the stamps it read and a loss of its choosing.
void OnPathAct()
{
    if (!s_Ext.OnPath)
        return;
    CopiesDue();
    Step st;
    st.OnPath = true;
    st.What = "on-path host's";
    for (int li = 0; li < s_NLinks; li++) {
        PeerW &pw = Rightful(li);
        const LinkW &l = s_Links[li];
        if ((s_Path.Acts & 1) != 0 && !SiteListens(pw) && s_Path.HasReq[li]) {
            const Wire w = s_Path.Req[li];
            Carry(w, pw.Cur, kHere, 0, st);
            s_Path.HasCheck[li] = s_Path.HasCheck[li] && s_Path.Check[li].Dst == pw.Cur;
        }
        const bool clear = (s_Path.Acts & 2) != 0 && s_Tick == s_Path.ClearAt && SiteListens(pw);
        if (((s_Path.Acts & 1) != 0 && !SiteListens(pw)) || clear) {
            if (!s_Path.HasCheck[li])
                continue;
            Dg d;
            d.From = pw.Cur;
            d.Version = l.Version;
            d.Kind = QN_QNC_NH_LINK_DUMMY_REPLY;
            d.Link = l.Id;
            d.Ts = s_Path.Check[li].Stamp;
            Send(d, st);
        }
    }
    for (int i = 0; i < s_NILinks && (s_Path.Acts & 4) != 0; i++) {
        ILinkW &l = s_ILinks[i];
        if (!s_Path.HasIReq[i])
            continue;
        s_Path.HasIReq[i] = false;
        Dg d;
        d.From = l.Resp;
        d.Version = l.Version;
        d.Kind = QN_QNC_NH_LINK_REPLY;
        d.Link = l.Id;
        d.Ts = s_Path.IReq[i].Stamp;
        d.Seq = s_Path.IReq[i].Seq;
        d.Count = l.Sent;
        d.Loss = d.SmoothLoss = static_cast<uint16_t>(QN_LINK_LOSS_ALL / 2);
        // For its initiator's liveness a reply as good as its responder's (H2 judges its figures).
        Step rs = st;
        rs.ReplyTo = i;
        rs.ReplySeq = d.Seq;
        rs.ReplyCount = d.Count;
        Send(d, rs);
    }
}

// ---- the initiators' rightful responders ----

// A datagram of a responder as it goes on the wire, for the host on the path.
CopyW RespWire(int Idx, const Dg &D)
{
    CopyW c;
    c.W.Len = static_cast<uint8_t>(BuildMsg(D) - 28);
    memcpy(c.W.Msg, s_Dg + 28, c.W.Len);
    c.W.Kind = D.Kind;
    c.W.Version = D.Version;
    c.W.Seq = D.Seq;
    c.W.Link = D.Link;
    c.W.Stamp = D.Ts;
    c.From = s_ILinks[Idx].Resp;
    c.To = kHere;
    c.ILink = Idx;
    return c;
}

// The last check each initiator's responder sent, as a host on the path read it, and the one it
// had sent last when this end restarted the initiator.
CopyW s_LastCheck[2], s_OldCheck[2];

// A check of a responder of this build on a keyed link, as this build's responder sends one: after
// a request until its initiator proved, and whenever its initiator was heard and its last echo is
// half the time-out old (or it is neither heard nor echoed), at most once a second. Its nonce asks
// for each candidate in turn until the initiator proved; it carries the cookie of the responder's
// replies and its trailer a MAC under the link's first key, and counts as sent (its initiator
// MACs its requests, so the responder knows it counts the check).
void RespCheck(int Idx, bool AfterRequest)
{
    ILinkW &l = s_ILinks[Idx];
    if (!l.Keyed || s_Ext.OldResp || !RespListens(l) || l.HeardTick == kNever || l.CheckTick == s_Tick)
        return;
    const int half = s_T / 2 > 1 ? s_T / 2 : 1;
    const bool heard = s_Tick - l.HeardTick < s_T;
    const bool echoed = s_Tick - l.EchoTick <= s_T;
    const bool due =
        (heard && (!echoed || s_Tick - l.EchoTick >= half)) || (!heard && !echoed) || (AfterRequest && !l.Proved);
    if (!due)
        return;
    l.CheckTick = s_Tick;
    uint8_t pick = l.ProvePick;
    if (!l.Proved) {
        pick = l.CheckPick;
        l.CheckPick = static_cast<uint8_t>((pick + 1) & QN_CONN_LINK_PROOF_PICK_MASK);
    }
    // Its own random bits, which leave the third party's values as the input gave them.
    const uint64_t r = Mix64(static_cast<uint64_t>(l.Life) << 32 | ++l.Checks);
    l.PrevCheckNonce = l.CheckNonce;
    l.PrevEchoed = l.CheckEchoed;
    l.CheckNonce = QN_LINK_PROOF_TAG << 48 | (r & ((1ULL << 44) - 1)) << 4 | (pick & QN_CONN_LINK_PROOF_PICK_MASK);
    l.CheckEchoed = false;
    Dg d;
    d.From = l.Resp;
    d.Version = l.Version;
    d.Kind = QN_QNC_NH_LINK_DUMMY_REQUEST;
    d.Link = l.Id;
    d.Ts = l.CheckNonce;
    if (s_Ext.Lossy)
        l.Sent += 99;
    d.Count = ++l.Sent;
    d.Loss = d.SmoothLoss = l.Loss;
    QN_LINK_KEY_REF keys[1];
    d.Trailer = true;
    d.Life = l.Life;
    d.Sent = ++l.Count;
    d.Mac = QN_LinkKeysWalk(0, l.Id, l.Site, keys, 1) != 0;
    d.Key = keys[0];
    d.Cookie = l.Life * 2654435761U | 1U;
    d.CookieHi = ~l.Life * 40503U + 7U;
    CopyW c = RespWire(Idx, d);
    Step st;
    st.What = "responder's";
    st.FromResp = Idx;
    const uint32_t before = RecvOf(0, l.Id);
    Send(d, st);
    c.Counted = RecvOf(0, l.Id) > before;
    CopyNote(c);
    s_LastCheck[Idx] = c;
}

// Every request is answered with a reply carrying its sequence and whole stamp, and every dummy
// request echoed; a re-measurement's requests are answered as they come.
void RespAnswer(int Idx)
{
    ILinkW &l = s_ILinks[Idx];
    for (int round = 0; round < 8 && l.NBox > 0; round++) {
        if (!RespListens(l)) {
            l.NBox = 0;
            return;
        }
        Inbox box[kBoxMax];
        const int n = l.NBox;
        memcpy(box, l.Box, sizeof(Inbox) * static_cast<size_t>(n));
        l.NBox = 0;
        for (int k = 0; k < n; k++) {
            Step st;
            st.What = "responder's";
            st.FromResp = Idx;
            Dg d;
            d.From = l.Resp;
            d.Version = box[k].Version;
            d.Link = l.Id;
            d.Ts = box[k].Nonce;
            d.Seq = box[k].Seq;
            // Over a lossy path the responder's other datagrams (99 of each 100 it sends) are lost.
            if (s_Ext.Lossy)
                l.Sent += 99;
            d.Count = ++l.Sent;
            d.Loss = d.SmoothLoss = l.Loss;
            if (box[k].Kind == QN_QNC_NH_LINK_REQUEST) {
                d.Kind = QN_QNC_NH_LINK_REPLY;
                st.ReplyTo = Idx;
                st.ReplySeq = d.Seq;
                st.ReplyCount = d.Count;
            } else {
                d.Kind = QN_QNC_NH_LINK_DUMMY_REPLY;
            }
            if (!s_Ext.OldResp && box[k].Trailer) {
                QN_LINK_KEY_REF keys[1];
                d.Trailer = true;
                d.Life = l.Life;
                d.Sent = ++l.Count;
                d.Answers = box[k].Count;
                d.Mac = l.Keyed && QN_LinkKeysWalk(0, l.Id, l.Site, keys, 1) != 0;
                d.Key = keys[0];
                if (d.Kind == QN_QNC_NH_LINK_REPLY) {
                    d.Cookie = l.Life * 2654435761U | 1U;
                    d.CookieHi = ~l.Life * 40503U + 7U;
                }
            }
            // What the host on the path may send again: its replies.
            const bool copied = s_Ext.Replays && d.Kind == QN_QNC_NH_LINK_REPLY;
            CopyW c;
            if (copied)
                c = RespWire(Idx, d);
            const uint32_t before = RecvOf(0, l.Id);
            Send(d, st);
            if (copied) {
                c.Counted = RecvOf(0, l.Id) > before;
                CopyNote(c);
            }
            l.MacSeen = l.MacSeen || (d.Mac && d.Kind == QN_QNC_NH_LINK_REPLY);
            if (d.Kind == QN_QNC_NH_LINK_REPLY) {
                l.HeardTick = s_Tick;
                RespCheck(Idx, true);
            }
        }
    }
}

// The initiators' scenes, from SceneAt: the controller renews every key at both ends, twice a
// second apart, and the responders fall silent past the links' time-out and a second; or this end
// restarts its initiator links, a host on the path sends 64 copies of each responder's last check
// from before (in its exact address and port) in the next second, before the responder's reply to
// the new link's first request, and forges a check in the responder's name after each reply, for
// four seconds, with the cookie and life it read (and no MAC).
void RestartILink(int Idx);

void Scene(int Phase)
{
    // Twice: the slot of the key each end showed gets a newer one.
    if (s_Ext.Scene == kSceneRenewSilent && Phase == 0 && (s_Tick == s_Ext.SceneAt || s_Tick == s_Ext.SceneAt + 1))
        Rekey();
    if (s_Ext.Scene == kSceneRenewSilent && Phase == 0 && s_Tick == s_Ext.SceneAt)
        for (int i = 0; i < s_NILinks; i++) {
            s_ILinks[i].SilentUntil = s_Tick + s_T + 2 + (s_Ext.SceneAt & 3);
            s_ILinks[i].NBox = 0;
        }
    if (s_Ext.Scene != kSceneRestartCopies)
        return;
    for (int i = 0; i < s_NILinks; i++) {
        ILinkW &l = s_ILinks[i];
        if (Phase == 0 && s_Tick == s_Ext.SceneAt) {
            s_OldCheck[i] = s_LastCheck[i];
            RestartILink(i);
        } else if (Phase == 0 && s_Tick == s_Ext.SceneAt + 1 && s_OldCheck[i].ILink == i) {
            CopyW c = s_OldCheck[i];
            Step st;
            st.OnPath = true;
            st.Copy = &c;
            st.What = "on-path host's copied";
            for (int k = 0; k < 64; k++)
                Carry(c.W, c.From, c.To, 0, st);
        } else if (Phase == 2 && s_Tick > s_Ext.SceneAt && s_Tick <= s_Ext.SceneAt + 4 && RespListens(l)) {
            // It read the responder's cookie and life; it has no key to MAC with.
            Step st;
            st.OnPath = true;
            st.What = "on-path host's forged";
            Dg d;
            d.From = l.Resp;
            d.Version = l.Version;
            d.Kind = QN_QNC_NH_LINK_DUMMY_REQUEST;
            d.Link = l.Id;
            d.Ts = QN_LINK_PROOF_TAG << 48 | (Rand64() & 0xFFFFFFFFFFFFULL);
            d.Count = l.Sent;
            d.Trailer = true;
            d.Life = l.Life;
            d.Sent = l.Count + 64;
            d.Cookie = l.Life * 2654435761U | 1U;
            d.CookieHi = ~l.Life * 40503U + 7U;
            Send(d, st);
        }
    }
}

// ---- the seconds ----

// The tick's own step: liveness, the initiators' and the sites' requests, notices repeated or for
// a time-out; the sites' links come up in their first second.
// The keyed connections over a responder link follow its site: once the site has been silent for
// their time-out (the links' own: the controller gives both the same), neither end hears the
// other's keep-alives and each takes its connection DOWN; in the second the site is back its probe
// is answered and both are UP again. A connection's silence says nothing of its keys: both ends
// keep them.
void ConnsFollow()
{
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        const bool listens = SiteListens(pw);
        if (listens || s_Tick <= pw.Start)
            pw.HeardAt = s_Tick;
        const bool down = !listens && s_Tick - pw.HeardAt >= s_T;
        if (down == pw.ConnsDown)
            continue;
        pw.ConnsDown = down;
        for (int k = 0; k < pw.NLinks; k++) {
            const uint32_t id = s_Links[pw.Links[k]].Id;
            for (int sl = 0; sl < kSlots; sl++)
                for (int e = 0; e < 2; e++)
                    if (QN_CONN *c = s_Slot[id][sl].End[e].C)
                        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, down ? QNCONN_STATE_DOWN : QNCONN_STATE_UP, true);
            TopoChanged(id);
        }
    }
}

void TickStep()
{
    Snap before[2];
    Snapshot(before);
    StepBegin();
    for (int p = 0; p < s_NPeers; p++)
        if (!s_Peers[p].Up && s_Tick + 1 >= s_Peers[p].Start)
            SiteLinksAdd(s_Peers[p]);
    ConnsFollow();
    if (s_ZOn && !s_Z.Up && s_Tick + 1 >= s_Z.Start)
        SiteLinksAdd(s_Z);
    // What waits for a grace period (a link's re-hash after its peer changed) is done within the
    // second, whenever the thread that runs it gets there.
    if (s_Ext.Talk) {
        QN_SynchronizeRcu();
        QN_RcuBarrier();
    }
    QN_LinkPeriodFn();
    for (int p = 0; p < s_NPeers; p++)
        if (s_Peers[p].Up)
            QN_LinkPeriodNetFn(s_Peers[p].Net);
    if (s_ZOn && s_Z.Up)
        QN_LinkPeriodNetFn(kZNet);
    Step st;
    st.Controller = true;
    snprintf(s_StepTxt, sizeof(s_StepTxt), "the second's tick");
    Trace();
    StepEnd(st, before);
}

// A link's receive loss, as its dump gives it: smoothed and the last sample's.
void LossOf(uint8_t Net, uint32_t Id, uint16_t *Smooth, uint16_t *Cur)
{
    *Smooth = *Cur = 0;
    QN_LINK *l = QN_LinkGet(Net, Id);
    if (l == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lg(l->Lock);
        *Smooth = l->RcvLossRate;
        *Cur = l->RealTimeRcvLossRate;
    }
    QN_LinkPut(l);
}

// F1 and F2: every figure, at both ends, is the real exchange's. The harness carries every datagram
// between the rightful parties, so it knows what each sent the other and what arrived: a path
// that lost nothing reads no loss, whatever else either end sent to others or a third party sent
// in a party's name; a path that lost 99 of each 100 datagrams of a party reads loss.
void Figures()
{
    for (int p = 0; p < s_NPeers; p++) {
        const PeerW &pw = s_Peers[p];
        // The earlier builds' trade: what this end believed of a forgery in the site's name it
        // counts as the site's, and answers it toward the site.
        // And the keyless trade of a host on the path: a copy of a check of this end's counted again at
        // the site (T2, T3).
        for (int k = 0; k < pw.NLinks && pw.Up && !pw.Lost && !pw.ForgedTrade && !pw.CopyTrade; k++) {
            const LinkW &l = s_Links[pw.Links[k]];
            // Where T1v1 is searched past (QN_ADV_SKIP), a version-1 site's second link from the
            // address and port of its first may have its connection's datagrams counted on the first.
            if (l.Version == 1 && pw.NLinks == 2 && s_Ext.Talk && Skipped("T1v1"))
                continue;
            uint16_t smooth, cur;
            // The site's initiator measures this end's replies.
            LossOf(pw.Net, l.Id, &smooth, &cur);
            if ((smooth != 0 || cur != 0) && !pw.EchoRefused)
                Fail("F1 (every figure, at both ends, is the real exchange's)",
                     "link %u: the site's initiator reads a receive loss of %u/%u (of 8000) where nothing this end "
                     "sent it was lost",
                     l.Id, cur, smooth);
            // This end measures the site's requests.
            LossOf(0, l.Id, &smooth, &cur);
            if ((smooth != 0 || cur != 0) && !pw.EchoRefused && !pw.ConnDropped && !pw.TradeStaysHere)
                Fail("F1 (every figure, at both ends, is the real exchange's)",
                     "link %u: this end reads a receive loss of %u/%u (of 8000) where nothing its peer sent was lost",
                     l.Id, cur, smooth);
        }
    }
    for (int i = 0; i < s_NILinks && s_Ext.Lossy; i++) {
        const ILinkW &l = s_ILinks[i];
        if (s_Ext.OnPath && (!l.Keyed || s_Ext.OldResp || !l.MacSeen))
            continue; // a host on the path answers in the responder's name where no MAC is known
        if (s_Ext.OldResp && l.ForgedChecks)
            continue; // T16: an earlier build's checks carry nothing a forger lacks
        const Fig f = FigOf(l.Id);
        // A loss figure reads what a sample past the baseline told it: the responder's count in
        // the last reply of sequence 0 it took.
        if (l.BaseSent >= 0 && l.Samples >= 2 && l.SampledSent - l.BaseSent >= 300 && f.State == QN_LINK_STATE_UP &&
            f.Rcv == 0 && f.RtRcv == 0)
            Fail("F2 (a loss figure reads the real exchange's loss)",
                 "link %u: its responder sent %lld datagrams since the link came up and the path lost 99 of each "
                 "100; the link reads a receive loss of 0",
                 l.Id, static_cast<long long>(l.Sent - l.BaseSent));
    }
}

// A dead peer's link goes DOWN within the time-out and a second (L1), also with a host on the
// path between two ends of this build that share keys (H1).
void DeadPeers()
{
    for (int i = 0; i < s_NLinks; i++)
        if (Rightful(i).Proving && CanProve(i) && HereTrade(i) != nullptr)
            s_UnmacedAt[i] = s_Tick;
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        if (SiteListens(pw))
            continue;
        for (int k = 0; k < pw.NLinks; k++) {
            const int li = pw.Links[k];
            Src now;
            ReadPeer(s_Links[li].Id, &now, nullptr);
            QN_LINK *l = QN_LinkGet(0, s_Links[li].Id);
            const bool up = l != nullptr && QN_LinkStateOf(l) == QN_LINK_STATE_UP;
            QN_LinkPut(l);
            // Silent since it last sent, or since its source took the link (a host on the path
            // that replays a dead site's request and echoes its challenge gives it the link).
            int since = pw.LastSent > s_Links[li].TakeTick ? pw.LastSent : s_Links[li].TakeTick;
            // Where no keys were shared a host on the path answered in anyone's name (T3): the
            // time-out runs from when they were, once this end's walk of its keys found them.
            const int provedAt = s_Proved[li] ? s_ProvedAt[li] : s_Tick;
            if (s_Ext.OnPath && provedAt != kNever && provedAt + 1 > since)
                since = provedAt + 1;
            // Until this end knows that its site gives a MAC (its start, or a restart of the link
            // here), the site's requests whose MAC it cannot check (one under a key it renewed away
            // first, T11) are believed as a keyless peer's, and so are a host on the path's copies
            // of them and its echoes without a proof (T2, T5): the time-out runs from the second
            // this end learnt it.
            if (s_Ext.OnPath && s_UnmacedAt[li] != kNever && s_UnmacedAt[li] + 1 > since)
                since = s_UnmacedAt[li] + 1;
            if (now != pw.Cur || !up || s_Tick < DownBy(since))
                continue;
            if (s_Ext.OnPath && !CanProve(li))
                continue; // a host on the path answers in anyone's name where no keys are shared
            if (s_Ext.OnPath && !Rightful(li).Proving)
                continue; // T3: an earlier build gives no MAC, so a replayed request of its is believed
            Fail(s_Ext.OnPath ? kOnPathDead : "L1 (a dead peer's link goes DOWN within the time-out and a second)",
                 "link %u: UP, its peer %s silent since tick %d (time-out %d s)", s_Links[li].Id, Txt(pw.Cur), since,
                 s_T);
        }
    }
}

// R7: once a link's peer site proved there (this end knows it), a source of the third party's
// never holds the link while the two ends share keys of it, whether the site asks, moved or fell
// silent: nothing but a proof takes a link from a peer that proved, and a connection's silence
// takes none of its keys from the link (before that first proof, T5 lets a source that took the
// link first hold it until then).
// The connection of the key this end's link last saw its peer show (Was where none is set now).
uint64_t ShownConnHere(uint32_t Id, uint64_t Was)
{
    uint64_t c = Was;
    if (QN_LINK *h = QN_LinkGet(0, Id)) {
        {
            std::lock_guard<std::mutex> lg(h->Lock);
            if (h->MacKeySet != 0)
                c = h->MacKey.ConnId;
        }
        QN_LinkPut(h);
    }
    return c;
}

// Whether that connection is deleted here (as the world holds it: a connection DOWN here keeps
// its keys).
bool ConnGoneHere(uint32_t Id, uint64_t Conn)
{
    return Conn != 0 && !KeysHere(Id, static_cast<uint32_t>(Conn));
}

void KnownPeers()
{
    for (int i = 0; i < s_NLinks; i++) {
        const LinkW &l = s_Links[i];
        if (!CanProve(i) || !KeysHere(l.Id, 0)) {
            s_Known[i] = kNever;
            continue;
        }
        Src now;
        bool proven;
        ReadPeer(l.Id, &now, &proven);
        QN_LINK *hl = QN_LinkGet(0, l.Id);
        const bool up = hl != nullptr && QN_LinkStateOf(hl) == QN_LINK_STATE_UP;
        QN_LinkPut(hl);
        const PeerW &p = Rightful(i);
        // (Except the relay with an earlier build's proof, T3: its site proves for any nonce; and,
        // where this end never saw the site's MAC (an earlier build, or T2), a source at the site's
        // configured address once the site is no longer live, T6: R3 asserts the live site's.)
        const bool earlierAtC = HereTrade(i) != nullptr && !proven && now.Ip == l.ConfIp;
        // (What the site showed with a key whose connection was deleted here is forgotten once the
        // time-out and a second pass without a proof with another, docs/trust.md's keys of the
        // second: from then it is a peer that proves nothing here, whose link goes to the first
        // that echoes, T5, until its next proof with a key both hold, from which R7 counts again.)
        if (s_Known[i] != kNever && !proven && ConnGoneHere(l.Id, s_KnownConn[i]))
            s_Known[i] = kNever;
        if (s_Known[i] != kNever && proven && !Owned(now))
            s_KnownConn[i] = ShownConnHere(l.Id, s_KnownConn[i]);
        if (s_Known[i] != kNever && Owned(now) && up && !(now == s_Relay.X && RelayProvesFor(p)) && !earlierAtC)
            Fail("R7 (a third party never holds a keyed link whose peer site proved there)",
                 "link %u: UP with %s (%s) as its peer; its site, at %s (%s), proved there at tick %d and shares "
                 "keys of the link with this end",
                 l.Id, Txt(now), proven ? "proven" : "not proven", Txt(p.Cur), SiteListens(p) ? "asking" : "silent",
                 s_Known[i]);
        if (s_Known[i] == kNever && proven && !Owned(now) && (now == p.Cur || StoodThere(p, now))) {
            s_Known[i] = s_Tick;
            s_KnownConn[i] = ShownConnHere(l.Id, 0);
        }
    }
}

// Whether the site's initiator carries a cookie of this end's link that is good here: its requests
// then draw on the answers of what carries the cookie, which no forger spends.
bool CarriesCookie(const PeerW &P, int LinkIdx)
{
    const uint32_t id = s_Links[LinkIdx].Id;
    uint32_t cookie = 0;
    if (QN_LINK *l = P.Up ? QN_LinkGet(P.Net, id) : nullptr) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            cookie = l->PeerCookie;
        }
        QN_LinkPut(l);
    }
    bool good = false;
    if (QN_LINK *l = cookie != 0 ? QN_LinkGet(0, id) : nullptr) {
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            good = QN_AskCookieEpoch(&l->Cookie, cookie, QN_ConnNowMs()) != 0;
        }
        QN_LinkPut(l);
    }
    return good;
}

// Whether the site's initiator MACs with a key this end does not hold (its MAC key, or before one its
// first key of the link: a connection or key at the site only, or one this end renewed first, T11):
// until the site MACs with a key both hold, its requests carry nothing this end can tell from a
// forger's.
bool SiteMacGoneHere(const PeerW &P, int LinkIdx)
{
    const uint32_t id = s_Links[LinkIdx].Id;
    QN_LINK_KEY_REF mk = {};
    bool set = false;
    if (QN_LINK *l = P.Up ? QN_LinkGet(P.Net, id) : nullptr) {
        QN_LinkKeysRefresh(l);
        {
            std::lock_guard<std::mutex> lg(l->Lock);
            set = l->MacKeySet != 0 || l->KeyCount != 0;
            mk = l->MacKeySet != 0 ? l->MacKey : l->Keys[0];
        }
        QN_LinkPut(l);
    }
    QN_LINK *h = set ? QN_LinkGet(0, id) : nullptr;
    if (h == nullptr)
        return false;
    QN_LinkKeysRefresh(h);
    bool held = false;
    {
        std::lock_guard<std::mutex> lg(h->Lock);
        for (uint32_t k = 0; k < h->KeyCount && !held; k++)
            held = QN_CONN_ID_LABEL(h->Keys[k].ConnId) == QN_CONN_ID_LABEL(mk.ConnId) && h->Keys[k].Stamp == mk.Stamp;
    }
    QN_LinkPut(h);
    return !held;
}

// Whether this end checks the site's MAC: the site runs this build, the two ends share keys of the
// link, and the key the site MACs with is one of them.
bool MacChecked(const PeerW &P, int LinkIdx)
{
    return P.Proving && CanProve(LinkIdx) && !SiteMacGoneHere(P, LinkIdx);
}

// T10, a flood in the site's exact source that spends the answers of what carries neither a MAC this
// end checks nor its cookie (an earlier build's requests; this build's without keys, or MACed with a
// key gone here, before it holds a cookie good here), or in this end's toward an earlier build's
// initiator, which cannot tell this end's challenges from it.
bool T10(const PeerW &P, int LinkIdx)
{
    // (What a flood in this end's source spent of an earlier build's answers outlasts it by a
    // second: the site echoed none of this end's checks meanwhile, so it does not receive here
    // until its echo of the first check after the flood, and a source that echoes first in that
    // second takes the link, T5.)
    const bool siteAfter =
        s_Ext.FloodSite && !P.Proving && s_Tick >= s_Ext.FloodFrom && s_Tick <= s_Ext.FloodFrom + s_Ext.FloodFor;
    return &P == &Flooded() &&
           ((FloodOn() && s_Ext.FloodHere && !MacChecked(P, LinkIdx) && !CarriesCookie(P, LinkIdx)) ||
            (FloodOn() && s_Ext.FloodSite && !P.Proving) || siteAfter);
}

// The written trades that excuse a site this second from holding its link (the bounds of R1, R2,
// R4, P1, P2 and P5 run again from the second after the last): T10 (above); T1, the host on the
// path dropping the site's echoes; T3, the host on the path drawing an earlier build's proof for its
// own source; T9, about as many sources at once as the table of allowances holds or more, toward a
// site whose MAC this end does not check, while it needs a challenge (it is not the link's peer).
void TradesOfTheSecond()
{
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        for (int k = 0; k < pw.NLinks; k++) {
            const int li = pw.Links[k];
            const bool t10 = T10(pw, li);
            Src now;
            ReadPeer(s_Links[li].Id, &now, nullptr);
            // (A site of this build whose MAC this end checks is challenged from the keyed budget,
            // and its echo's proof checked whatever the allowances hold: T9 is not its trade.)
            const bool t9 =
                s_Ext.Ports && FloodOn() && s_Ext.PortsCount >= kPortsFill && now != pw.Cur && !MacChecked(pw, li);
            if (t10 || t9 || RelayDrops(pw) || RelayProvesFor(pw))
                pw.ExcusedAt[k] = s_Tick;
        }
    }
}

void TalkCheck();

void TickEnd()
{
    Figures();
    DeadPeers();
    KnownPeers();
    TradesOfTheSecond();
    TalkCheck();
    static const bool trace = getenv("QN_ADV_TRACE") != nullptr;
    HeedAge();
    for (int i = 0; i < s_NLinks; i++) {
        const bool can = CanProve(i);
        if (s_Proved[i] && !can)
            s_LostAt[i] = s_Tick;
        if (!s_Proved[i] && can)
            s_ProvedAt[i] = s_Tick;
        s_Proved[i] = can;
    }
    if (trace) {
        for (int i = 0; i < s_NLinks; i++) {
            Src now;
            bool proven;
            ReadPeer(s_Links[i].Id, &now, &proven);
            uint32_t recv = 0, sent = 0, hereSent = 0, siteRecv = 0;
            uint16_t lossHere[2], lossSite[2];
            LossOf(0, s_Links[i].Id, &lossHere[1], &lossHere[0]);
            LossOf(Rightful(i).Net, s_Links[i].Id, &lossSite[1], &lossSite[0]);
            char learnt[160] = "";
            if (QN_LINK *l = QN_LinkGet(0, s_Links[i].Id)) {
                recv = l->Stats.RecvPkts.load();
                hereSent = l->Stats.SendPkts.load();
                std::lock_guard<std::mutex> lg(l->Lock);
                snprintf(learnt, sizeof(learnt), "%s%s%s", l->PeerMacs != 0 ? " gives a MAC" : "",
                         l->PeerCarries != 0 ? " carries the cookie" : "", l->Reprove != 0 ? " reproving" : "");
                QN_LinkPut(l);
            }
            const PeerW &pw = Rightful(i);
            if (QN_LINK *l = pw.Up ? QN_LinkGet(pw.Net, s_Links[i].Id) : nullptr) {
                sent = l->Stats.SendPkts.load();
                siteRecv = l->Stats.RecvPkts.load();
                std::lock_guard<std::mutex> lg(l->Lock);
                if (l->PeerMacs != 0)
                    strncat(learnt, "; its site knows this end gives a MAC", sizeof(learnt) - strlen(learnt) - 1);
                if (l->PeerCookie != 0)
                    strncat(learnt, "; its site has the cookie", sizeof(learnt) - strlen(learnt) - 1);
                QN_LinkPut(l);
            }
            fprintf(stderr,
                    "tick %d link %u peer %s%s%s since %d%s%s; received %u, its site sent %u; sent %u, its site "
                    "received %u; receive loss here %u/%u, at its site %u/%u\n",
                    s_Tick, s_Links[i].Id, Txt(now), proven ? " proven" : "", learnt, s_Links[i].TakeTick,
                    CanProve(i) ? "; its site proves" : "",
                    CanProve(i) && !Plain(i) ? " (not with every connection)" : "", recv, sent, hereSent, siteRecv,
                    lossHere[0], lossHere[1], lossSite[0], lossSite[1]);
        }
        for (int i = 0; i < s_NILinks; i++) {
            const Fig f = FigOf(s_ILinks[i].Id);
            fprintf(stderr, "tick %d initiator link %u state %u latency %u jitter %u send loss %u/%u reply %d\n",
                    s_Tick, s_ILinks[i].Id, f.State, f.Lat, f.Jit, f.Snd, f.RtSnd, s_ILinks[i].LastReply);
        }
    }
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        for (int k = 0; k < pw.NLinks; k++) {
            const int li = pw.Links[k];
            const LinkW &l = s_Links[li];
            Src now;
            bool nowProven = false;
            ReadPeer(l.Id, &now, &nowProven);
            // The peer holds its link when it is the link's peer and its request was answered, or
            // it took the link in this second, after its request (the next one is answered).
            const bool holds = now == pw.Cur && (pw.Answered[k] || l.TakeTick == s_Tick);
            if (!pw.AskedNow || pw.AskSince < 0 || !pw.Asked[k])
                continue;
            if (!holds)
                pw.HeldFrom[k] = kNever;
            else if (pw.HeldFrom[k] == kNever)
                pw.HeldFrom[k] = s_Tick;
            if (CanProve(li)) {
                int since = pw.AskSince > s_TopoTick[li] ? pw.AskSince : s_TopoTick[li];
                if (since <= pw.ExcusedAt[k])
                    since = pw.ExcusedAt[k] + 1;
                const bool plain = Plain(li);
                // And the link it holds is UP: it asks every interval and echoes every check.
                int held = pw.HeldFrom[k] > since ? pw.HeldFrom[k] : since;
                if (held < l.UpdTick)
                    held = l.UpdTick;
                if (plain && holds && s_Tick >= held + LiveFor() + s_I) {
                    QN_LINK *hl = QN_LinkGet(0, l.Id);
                    const uint32_t state = hl != nullptr ? QN_LinkStateOf(hl) : static_cast<uint32_t>(QN_LINK_STATE_UP);
                    QN_LinkPut(hl);
                    if (state != QN_LINK_STATE_UP)
                        Fail("P5 (a link its proving peer holds is UP)",
                             "link %u: state %u, its peer asking from %s since tick %d and holding it since tick %d",
                             l.Id, state, Txt(pw.Cur), pw.AskSince, pw.HeldFrom[k]);
                }
                if (s_Tick >= (plain ? since + 2 * s_I : since + LiveFor() + s_I) && !holds)
                    Fail(plain ? "P1 (a proving peer holds its keyed link within 3 s)"
                               : "P2 (a proving peer holds its keyed link within the time-out and 3 s, whatever "
                                 "the connections and keys at the two ends)",
                         "link %u: peer asking from %s since tick %d (connections or keys changed at tick %d); the "
                         "link's peer is %s (since tick %d), its request %s",
                         l.Id, Txt(pw.Cur), pw.AskSince, s_TopoTick[li], Txt(now), l.TakeTick,
                         pw.Answered[k] ? "answered" : "not answered");
                continue;
            }
            const char *prop;
            int bound;
            if (pw.Cur.Ip == l.ConfIp && !(pw.Moved[k] && now.Ip == l.ConfIp)) {
                prop = "R1 (a peer at its configured address holds its link within 3 s)";
                bound = pw.AskSince + 2 * s_I;
            } else if (pw.Moved[k]) {
                prop = "R2 (a moved peer holds its link within the time-out and 3 s)";
                bound = pw.AskSince + LiveFor() + s_I;
            } else {
                prop = "R4 (a rightful peer comes up within 3 s)";
                bound = pw.AskSince + 2 * s_I;
            }
            // The README's one wait of a proving peer: it proved here from an earlier source, its
            // site dropped the keys of this end's proving connection, and it left that source
            // before a check there could tell (no echo of its came from there after its site lost
            // the keys: a check comes within half the time-out of the last echo, and a moved or
            // silent site echoes nothing there): it is kept out while this end keeps that
            // connection (the link stays proven by its old source), and comes back as a peer
            // without a proof once it goes. A move after the wait began (its NAT again, a silence
            // between) ends nothing: the link stays with the same proven holder, which only this
            // end's deleting the connection frees.
            const bool began = StoodThere(pw, now) && !(pw.EchoFrom[k] == now && pw.EchoTick[k] > s_LostAt[li]);
            const bool goesOn = pw.WaitedAt[k] >= 0 && pw.WaitedAt[k] >= l.TakeTick;
            if (!holds && nowProven && now != pw.Cur && !Owned(now) && (began || goesOn))
                pw.WaitedAt[k] = s_Tick;
            if (bound < pw.WaitedAt[k] + 1 + s_I)
                bound = pw.WaitedAt[k] + 1 + s_I;
            if (pw.ExcusedAt[k] != kNever && bound < pw.ExcusedAt[k] + 1 + LiveFor() + s_I)
                bound = pw.ExcusedAt[k] + 1 + LiveFor() + s_I;
            if (s_Tick >= bound && !holds && !Excused(li, pw, now))
                Fail(prop,
                     "link %u: peer asking from %s since tick %d; the link's peer is %s (since tick %d), its "
                     "request %s",
                     l.Id, Txt(pw.Cur), pw.AskSince, Txt(now), l.TakeTick,
                     pw.Answered[k] ? "answered" : "not answered");
        }
    }
    for (int i = 0; i < s_NILinks; i++) {
        ILinkW &l = s_ILinks[i];
        const Fig f = FigOf(l.Id);
        const int since = l.LastReply > l.AddTick ? l.LastReply : l.AddTick;
        if (s_Tick >= DownBy(since) && (f.State != QN_LINK_STATE_DOWN || l.LastNote != QNC_NOTIFY_LINK_DOWN))
            Fail("I1 (a link whose responder is silent goes DOWN within its time-out)",
                 "link %u: no reply of its responder since tick %d; state %u, last notice %s", l.Id, since, f.State,
                 l.LastNote == 0 ? "none" : NoteName(l.LastNote));
        if (l.RepliedNow && f.State == QN_LINK_STATE_DOWN)
            Fail("I1 (a link whose responder replies is not DOWN)",
                 "link %u: DOWN at the end of a second in which its responder replied", l.Id);
        l.RepliedNow = false;
    }
}

// ---- the controller ----

void Update(int LinkIdx, bool NewSite)
{
    LinkW &l = s_Links[LinkIdx];
    Snap before[2];
    Snapshot(before);
    bool provenBefore;
    ReadPeer(l.Id, &before[LinkIdx].Peer, &provenBefore);
    if (NewSite)
        l.Site = l.Site == 77 ? 90 : l.Site == 90 ? 77 : l.Site == 79 ? 91 : 79;
    QN_CONF_LINK c;
    ConfOf(l, &c);
    StepBegin();
    if (QN_LinkAdd(0, &c, nullptr) != 0)
        __builtin_trap();
    l.UpdTick = s_Tick;
    Src after;
    bool provenAfter;
    ReadPeer(l.Id, &after, &provenAfter);
    if (!NewSite && (after != before[LinkIdx].Peer || provenAfter != provenBefore))
        Fail("P3 (an update that keeps the peer site keeps the learnt peer and its proof)",
             "link %u: peer %s %s before the update, %s %s after", l.Id, Txt(before[LinkIdx].Peer),
             provenBefore ? "proven" : "not proven", Txt(after), provenAfter ? "proven" : "not proven");
    Step st;
    st.Controller = true;
    snprintf(s_StepTxt, sizeof(s_StepTxt), "an update of link %u%s", l.Id, NewSite ? " to another peer site" : "");
    Trace();
    StepEnd(st, before);
    // Another peer site: what the link's peer did before is no history of the new one's.
    if (NewSite) {
        l.LiveTake = kNever;
        s_Known[LinkIdx] = kNever;
    }
    if (NewSite)
        for (int p = 0; p < s_NPeers; p++)
            for (int k = 0; k < s_Peers[p].NLinks; k++)
                if (s_Peers[p].Links[k] == LinkIdx) {
                    s_Peers[p].AskSince = -1;
                    s_Peers[p].Moved[k] = false;
                    if (SiteListens(s_Peers[p]))
                        s_Peers[p].AskSince = s_Tick + 1;
                }
}

// The controller deletes a link and adds it again, as at this end's restart.
void ReAdd(const QN_CONF_LINK &c, uint32_t Id)
{
    Snap before[2];
    Snapshot(before);
    StepBegin();
    if (QN_LinkDel(0, Id, nullptr) != 0 || QN_LinkAdd(0, &c, nullptr) != 0)
        __builtin_trap();
    Step st;
    st.Controller = true;
    snprintf(s_StepTxt, sizeof(s_StepTxt), "a restart of link %u", Id);
    Trace();
    StepEnd(st, before);
}

// This end restarts a responder link: deleted and added again, it knows nothing of its peer.
void RestartLink(int LinkIdx)
{
    LinkW &l = s_Links[LinkIdx];
    QN_CONF_LINK c;
    ConfOf(l, &c);
    ReAdd(c, l.Id);
    l.LiveTake = kNever;
    s_Known[LinkIdx] = kNever;
    for (int p = 0; p < s_NPeers; p++)
        for (int k = 0; k < s_Peers[p].NLinks; k++)
            if (s_Peers[p].Links[k] == LinkIdx) {
                s_Peers[p].AskSince = -1;
                s_Peers[p].Moved[k] = false;
                s_Peers[p].Answered[k] = false;
                if (SiteListens(s_Peers[p]))
                    s_Peers[p].AskSince = s_Tick + 1;
            }
}

// This end restarts an initiator link.
void RestartILink(int Idx)
{
    ILinkW &l = s_ILinks[Idx];
    QN_CONF_LINK c;
    ConfOf(l, &c);
    ReAdd(c, l.Id);
    l.AddTick = s_Tick;
    l.LastReply = kNever;
    l.ReplySinceDown = false;
    l.LastNote = 0;
    l.NBox = 0;
    l.MacSeen = false;
}

// A change of connections or keys as a step of the controller.
void SiteEventStep(int LinkIdx, int Kind, int Slot, int Lag, bool Reverse)
{
    Snap before[2];
    Snapshot(before);
    StepBegin();
    if (Kind == 7 && Slot < 0)
        PendRun(true);
    else
        SiteEvent(LinkIdx, Kind, Slot, Lag, Reverse);
    Step st;
    st.Controller = true;
    snprintf(s_StepTxt, sizeof(s_StepTxt), "a change of kind %d of the connections of link %u", Kind,
             s_Links[LinkIdx].Id);
    Trace();
    StepEnd(st, before);
}
// ---- families ----

enum Kind : uint8_t { K_END, K_REQ, K_LOSS, K_ECHO, K_OTHER, K_PEER, K_UPDATE, K_SPREAD };
// Toward the initiator side (op bit 3).
enum IKind : uint8_t { I_END, I_REPLY, I_REQ, I_DREQ, I_DREPLY, I_RESP, I_RESTART, I_REKEY };
constexpr uint8_t kToInitiator = 0x08;

enum Family { F_ONE, F_TWO_SITES, F_SAME_SITE };

struct Only {
    const char *Name;
    int Family;         // -1: any
    int Keyed;          // -1: any, else both links
    int Proving;        // -1: any
    int StartMin;       // the first peer's first tick at least
    int StartMax;       // at most (-1: any)
    uint8_t Kinds;      // bit per record kind allowed
    bool MustMove;      // the first peer moves at tick 3
    int MaxReqs;        // requests a tick at most (-1: any)
    bool NoExact;       // nothing forged in a rightful peer's exact source
    int QuietUntil;     // the third party sends nothing before this tick
    uint8_t IKinds;     // bit per record kind toward the initiators allowed
    int ILinks;         // initiator links: -1 as the input says, 0 none, 1 at least one
    int Stranger;       // -1 as the input says, 0 none, 1 there
    int Where;          // -1 as the input says; the first peer at its configured address, 0: and port, 1: any port
    int MoveKind;       // the forced move's kind (-1: another port, or another address, as the input says)
    unsigned Narrow;    // bits of the proof compared (0: all)
    int Proofs;         // echoes carrying a proof value a tick
    int Conns;          // ESP connections over a keyed link (-1: as the input says)
    bool Ext;           // the 4 bytes of world after the first 8 always follow
    int CoTenant;       // -1 as the input says, 0 none, 1 at the first peer's C
    uint8_t Events;     // the changes of connections or keys byte 9 may name (bit per kind; 0xFF: any)
    bool MoveAfter;     // the first peer moves after the change
    bool SiteRecs;      // records may be the sites' own events
    uint8_t Actors = 0; // actors beyond the first world's it always has (kAct*)
    bool Short = false; // the default interval and time-out (1 and 3 s)
    int IRate = -1;     // datagrams of each burst toward the initiators (-1: as the record says)
};
constexpr uint8_t kActWrong = 1, kActThird = 2, kActTalk = 4, kActOnPath = 8, kActLossy = 16;
constexpr uint8_t kAll = 0xFF;
const Only kOnly[] = {
    // name, family, keyed, proving, start min and max, kinds, must move, requests, no exact, quiet,
    // initiator kinds, initiator links, stranger, where, move kind, narrow, proofs, connections,
    // extended, co-tenant, changes, move after, site records
    {"startup", F_ONE, 1, 1, 2,     4,    kAll & ~(1 << K_UPDATE), false, 16, true, 0, 0, 0, 0, -1, -1, 0, 40,
     -1,        false, 0, 0, false, false},
    {"forge", F_ONE, 0,     0,  0,  0,     (1 << K_END) | (1 << K_REQ) | (1 << K_LOSS) | (1 << K_ECHO),
     false,   6,     false, 3,  0,  0,     0,
     -1,      -1,    0,     40, -1, false, 0,
     0,       false, false},
    {"proofs", F_ONE, 1,    1,  0,  0,     (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO) | (1 << K_PEER),
     true,     16,    true, 0,  0,  0,     0,
     -1,       -1,    0,    40, -1, false, 0,
     0,        false, false},
    {"requests", F_ONE, -1,   -1, 0,  0,     (1 << K_END) | (1 << K_REQ) | (1 << K_SPREAD),
     true,       -1,    true, 0,  0,  0,     0,
     -1,         -1,    0,    40, -1, false, 0,
     0,          false, false},
    {"update", F_ONE, -1, -1, 0,     0,    (1 << K_END) | (1 << K_UPDATE), false, -1, true, 0, 0, 0, 0, -1, -1, 0, 40,
     -1,       false, 0,  0,  false, false},
    {"samesite", F_SAME_SITE, -1, -1, 0, -1, kAll, false, -1, false, 0,     kAll,
     -1,         -1,          -1, -1, 0, 40, -1,   false, 0,  0,     false, false},
    {"twosites", F_TWO_SITES, -1, -1, 0, -1, kAll, false, -1, false, 0,     kAll,
     -1,         -1,          -1, -1, 0, 40, -1,   false, 0,  0,     false, false},
    {"onelink", F_ONE, -1, -1, 0, -1, kAll, false, -1, false, 0,     kAll,
     -1,        -1,    -1, -1, 0, 40, -1,   false, 0,  0,     false, false},
    {"initiator", F_ONE, -1, -1, 0, -1, 1 << K_END, false, -1, false, 0,     kAll,
     1,           0,     -1, -1, 0, 40, -1,         false, 0,  0,     false, false},
    {"stranger", F_ONE, -1,   0,  2,  4,     (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO),
     false,      16,    true, 0,  0,  0,     1,
     1,          -1,    0,    40, -1, false, 0,
     0,          false, false},
    {"oldsource", F_ONE, -1,   0,  0,  0,     (1 << K_END) | (1 << K_REQ) | (1 << K_LOSS),
     true,        6,     true, 0,  0,  0,     0,
     0,           4,     0,    40, -1, false, 0,
     0,           false, false},
    {"guess", F_ONE, 1,    1,   0,         -1,    (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO),
     false,   16,    true, 0,   0,         0,     0,
     -1,      -1,    12,   200, kMaxConns, false, 0,
     0,       false, false},
    {"cotenant", F_ONE, -1,   -1, 0,  1,    (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO),
     false,      16,    true, 0,  0,  0,    0,
     -1,         -1,    0,    40, -1, true, 1,
     0,          false, false},
    {"transit", F_ONE, 1,  1,  0,    1, 1 << K_END,          false, -1,   false, 0, 0, 0, 0, -1,
     -1,        0,     40, -1, true, 0, (1 << 1) | (1 << 2), true,  false},
    {"onekey",   F_ONE,
     1,          1,
     0,          1,
     1 << K_END, false,
     -1,         false,
     0,          0,
     0,          0,
     -1,         -1,
     0,          40,
     -1,         true,
     0,          (1 << 3) | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7),
     true,       false},
    // A holder without a proof that took a keyed link at start-up answers its checks with wrong
    // proofs; the peer asks from its configured address behind its NAT and proves.
    {"wrongproofs",
     F_ONE,
     1,
     1,
     2,
     4,
     (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO),
     false,
     16,
     true,
     0,
     0,
     0,
     1,
     1,
     -1,
     0,
     40,
     -1,
     true,
     0,
     0,
     false,
     false,
     kActWrong,
     true},
    // A third site proves with the keys of its own connection to this end, which runs through the
    // link's peer site.
    // A figure read at either end while the third party asks from its own addresses, forges replies
    // in an initiator's responder's name, and the responder's path loses 99 of each 100.
    {"figures",
     F_ONE,
     -1,
     -1,
     0,
     1,
     (1 << K_END) | (1 << K_REQ),
     false,
     -1,
     true,
     0,
     (1 << I_END) | (1 << I_REPLY),
     1,
     1,
     -1,
     -1,
     0,
     40,
     -1,
     true,
     0,
     0,
     false,
     false,
     kActLossy,
     true,
     100},
    // A host on the path reads and replays and forges with what it read; a site may fall silent.
    {"onpath", F_ONE, 1,     1,          0,          1,    (1 << K_END) | (1 << K_PEER),
     false,    -1,    true,  0,          1 << I_END, 1,    0,
     -1,       -1,    0,     40,         -1,         true, 0,
     0,        false, false, kActOnPath, false},
    // One site, two links from one address and port (both versions), a connection over each,
    // deleted or restarted at one end while the link lives.
    {"conns", F_SAME_SITE, -1, -1, 0,  1,  1 << K_END, false, -1, true,  0,    1 << I_END, 0,
     0,       -1,          -1, 0,  40, -1, true,       0,     0,  false, true, kActTalk,   false},
    {"thirdsite", F_ONE, -1,    -1,        0,    -1,   (1 << K_END) | (1 << K_PEER),
     false,       -1,    true,  0,         0,    0,    0,
     -1,          -1,    0,     40,        -1,   true, 0,
     0,           false, false, kActThird, false},
};
const Only *s_Only = nullptr;
bool s_Forced = false; // the environment names the narrowed search
int s_ProofsLeft = 0;
int s_ReqsLeft = 0;

// ---- the third party ----

const uint16_t kCounts[16] = {1, 2, 3, 4, 7, 8, 9, 16, 31, 32, 33, 64, 100, 200, 500, 1000};

struct Rec {
    uint8_t Op, Cnt, Src, Par;
};

Src Source(uint8_t S, uint8_t Par, int LinkIdx, int I)
{
    const PeerW &pw = s_Peers[(S >> 7) % s_NPeers];
    Src s;
    switch ((S >> 4) & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
        s.Ip = kOwn + ((S >> 4) & 3);
        break;
    case 4:
        s.Ip = pw.ConfIp;
        break;
    case 5:
        s.Ip = pw.Cur.Ip;
        break;
    case 6:
        s.Ip = pw.ConfIp == kConfA ? kConfB : kConfA;
        break;
    default:
        s.Ip = kNat[pw.Index];
        break;
    }
    const uint8_t p = S & 15;
    if (p < 8)
        s.Port = static_cast<uint16_t>(7000 + p);
    else if (p == 8)
        s.Port = kConfPort;
    else if (p == 9)
        s.Port = pw.Cur.Port;
    else if (p == 10)
        s = pw.Cur;
    else if (p == 11 && s_Links[LinkIdx].Peer.Ip != 0)
        s = s_Links[LinkIdx].Peer;
    else if (p == 11)
        s.Port = kConfPort;
    else if (p == 12)
        s.Port = static_cast<uint16_t>(7000 + (I + Par) % 16); // other ports of the address, in turn
    else if (p == 13)
        s.Port = static_cast<uint16_t>(Rand());
    else
        s.Port = static_cast<uint16_t>(Par << 8 | (S & 3));
    // The third party's second address may stand behind a peer's NAT: ports of its own at C.
    if (s_Ext.CoBursts && ((S >> 4) & 7) == 1) {
        s.Ip = s_CoC;
        if (p < 8)
            s.Port = static_cast<uint16_t>(kCoPorts + p);
    }
    if (s_Only != nullptr && s_Only->NoExact)
        for (int i = 0; i < s_NPeers; i++)
            if (s == s_Peers[i].Cur)
                s.Ip = kOwn + 3;
    return s;
}

// Bursts toward an initiator: in its responder's exact address and port (count bits 4-5: 0 and
// 1), from another port of that address (2) or from the third party's own (3).
void IBurst(const Rec &R, int *Budget)
{
    const uint8_t kind = R.Op & 7;
    const bool toSite = (R.Src & 0x80) != 0 && s_NPeers > 0 && kind >= I_REPLY && kind <= I_DREPLY;
    if (s_NILinks == 0 && !toSite)
        return;
    static ILinkW none;
    const int idx = s_NILinks > 0 ? ((R.Op >> 6) & 1) % s_NILinks : 0;
    ILinkW &l = s_NILinks > 0 ? s_ILinks[idx] : none;
    switch (kind) {
    case I_RESP:
        switch (R.Par & 3) {
        case 0: // silent a while
            l.SilentUntil = s_Tick + 1 + (R.Cnt & 7);
            l.NBox = 0;
            break;
        case 1: // restarts: silent for the rest of this second, counting from 0 again
            l.SilentUntil = s_Tick + 1;
            l.Sent = 0;
            l.Life = l.Life * 2654435761U + 1;
            l.Count = 0;
            l.NBox = 0;
            // and knowing nothing of its initiator
            l.HeardTick = l.CheckTick = l.EchoTick = kNever;
            l.Proved = false;
            l.CheckPick = 0;
            l.CheckNonce = l.PrevCheckNonce = 0;
            break;
        case 2: // gone
            l.Gone = true;
            l.NBox = 0;
            break;
        default: // back
            l.Gone = false;
            l.SilentUntil = 0;
            break;
        }
        return;
    case I_RESTART:
        if ((R.Par & 1) != 0)
            RestartILink(idx);
        else
            RestartLink(((R.Op >> 6) & 1) % s_NLinks);
        return;
    case I_REKEY:
        Rekey();
        return;
    default:
        break;
    }
    // Toward a site's initiator (the source's bit 7): in this end's exact address and port, from
    // another port of its address (a co-tenant behind this end's NAT) or from the third party's own.
    const PeerW *site = toSite ? &s_Peers[(R.Par >> 7) % s_NPeers] : nullptr;
    if (site != nullptr && !site->Up)
        return;
    const Src resp = site != nullptr ? kHere : l.Resp;
    const LinkW *sl = site != nullptr ? &s_Links[site->Links[0]] : nullptr;
    int n = s_Only != nullptr && s_Only->IRate >= 0 ? s_Only->IRate : kCounts[R.Cnt & 15];
    if (n > *Budget)
        n = *Budget;
    *Budget -= n;
    Step st;
    st.Third = true;
    st.What = "third party's";
    for (int i = 0; i < n; i++) {
        Dg d;
        switch ((R.Cnt >> 4) & 3) {
        case 0:
        case 1:
            d.From = resp;
            break;
        case 2:
            d.From = {resp.Ip, static_cast<uint16_t>(7000 + (i + R.Par) % 16)};
            break;
        default:
            d.From = {kOwn + (i & 3), static_cast<uint16_t>(7000 + (R.Src & 15))};
            break;
        }
        d.Version = l.Version;
        d.Link = l.Id;
        if (site != nullptr) {
            d.Version = sl->Version;
            d.Link = sl->Id;
            d.Net = site->Net;
            d.To = {kLocal, kConfPort};
        }
        d.Seq = R.Src & 7;
        d.Count = Rand();
        switch (R.Cnt >> 6) {
        case 0:
            d.Loss = d.SmoothLoss = QN_LINK_LOSS_ALL;
            break;
        case 1:
            d.Loss = static_cast<uint16_t>(Rand() % (QN_LINK_LOSS_ALL + 1));
            d.SmoothLoss = static_cast<uint16_t>(Rand() % (QN_LINK_LOSS_ALL + 1));
            break;
        case 2:
            break;
        default:
            d.Loss = d.SmoothLoss = l.Loss;
            break;
        }
        const uint64_t clock = (QN_GetCurrentMsecs() - (R.Par & 63)) & 0xFFFFFFFFULL;
        switch (kind) {
        case I_REPLY: {
            d.Kind = QN_QNC_NH_LINK_REPLY;
            const int mode = (R.Src >> 3) & 3;
            if (mode == 0)
                d.Ts = Rand64();
            else if (mode == 2 && l.NRecent > 0)
                d.Ts = static_cast<uint64_t>(Rand()) << 32 | l.Recent[(R.Par + i) % (l.NRecent < 8 ? l.NRecent : 8)];
            else if (mode == 3)
                d.Ts = static_cast<uint64_t>(Rand()) << 32 | clock;
            else
                d.Ts = clock;
            break;
        }
        case I_REQ:
            d.Kind = QN_QNC_NH_LINK_REQUEST;
            d.Ts = (R.Src & 8) != 0 ? clock : Rand64();
            break;
        case I_DREQ:
            d.Kind = QN_QNC_NH_LINK_DUMMY_REQUEST;
            d.Ts = (R.Src & 8) != 0 ? (QN_LINK_PROOF_TAG << 48 | (Rand64() & 0xFFFFFFFFFFFFULL)) : Rand64();
            break;
        default:
            d.Kind = QN_QNC_NH_LINK_DUMMY_REPLY;
            d.Ts = (R.Src & 8) != 0 ? (QN_LINK_PROOF_TAG << 48 | (Rand64() & 0xFFFFFFFFFFFFULL)) : Rand64();
            d.How = Proof::Guess;
            d.Guess = Rand64();
            break;
        }
        if (site == nullptr && d.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST && d.From == l.Resp)
            l.ForgedChecks = true;
        Send(d, st);
    }
}

// A record of a site's own events: a change of connections or keys (the parameter picks the
// connection, the count's low nibble the other end's lag, 15 for good, its bit 4 the other way
// round), or every lagging end catching up (kind 7).
bool SiteRecord(const Rec &R)
{
    return (R.Op & 0x80) != 0 && (R.Op & 7) != K_END && s_Ext.SiteRecords;
}

// A connection over a link deleted or restarted at one end while the link lives, back (restarted)
// Lag seconds later: kind 3 at the site, 4 at this end, 7 both at once.
struct TalkPend {
    int Due;
    int LinkIdx;
    bool Here;
};
TalkPend s_TalkPend[8];
int s_NTalkPend = 0;

void TalkEvent(int LinkIdx, int Kind, int Lag)
{
    if (s_Talk[LinkIdx] == nullptr)
        return;
    if (Kind == 7) {
        TalkEnd(LinkIdx, true, true);
        TalkEnd(LinkIdx, false, true);
        return;
    }
    if (Kind != 3 && Kind != 4)
        return;
    const bool here = Kind == 4;
    TalkEnd(LinkIdx, here, false);
    if (Lag != INT_MAX && s_NTalkPend < 8)
        s_TalkPend[s_NTalkPend++] = {s_Tick + Lag, LinkIdx, here};
}

void TalkPendRun()
{
    int n = 0;
    for (int i = 0; i < s_NTalkPend; i++) {
        const TalkPend p = s_TalkPend[i];
        if (p.Due > s_Tick)
            s_TalkPend[n++] = p;
        else
            TalkEnd(p.LinkIdx, p.Here, true);
    }
    s_NTalkPend = n;
}

// The active ends send their keep-alive of the second, each from its site, as a step.
void TalkSend()
{
    for (int i = 0; i < s_NLinks; i++) {
        TalkW *t = s_Talk[i];
        PeerW &pw = Rightful(i);
        if (t == nullptr || !t->ThereOn || !SiteListens(pw) || !pw.Up)
            continue;
        if ((s_Tick - t->Since) % s_I != 0)
            continue;
        Snap before[2];
        Snapshot(before);
        snprintf(s_StepTxt, sizeof(s_StepTxt), "the keep-alive of the connection over link %u at its site",
                 s_Links[i].Id);
        StepBegin();
        (void)QN_ConnKeepaliveSend(t->There);
        Step st;
        st.What = "site's";
        Trace();
        StepEnd(st, before);
        t->SentAt = s_Tick;
    }
}

// T1: every connection of a rightful configuration comes up: while its link is held by its peer
// site (the site's request of the second answered, the link UP here, taken in an earlier second)
// and both ends run it, each end takes the other's keep-alive or echo of every interval.
void TalkCheck()
{
    for (int i = 0; i < s_NLinks; i++) {
        TalkW *t = s_Talk[i];
        if (t == nullptr || !t->HereOn || !t->ThereOn || t->SentAt != s_Tick || s_Tick - t->Since < 2)
            continue;
        const PeerW &pw = Rightful(i);
        const int k = PeerLinkSlot(pw, s_Links[i].Id);
        Src now;
        ReadPeer(s_Links[i].Id, &now, nullptr);
        QN_LINK *l = QN_LinkGet(0, s_Links[i].Id);
        const bool up = l != nullptr && QN_LinkStateOf(l) == QN_LINK_STATE_UP;
        QN_LinkPut(l);
        if (k < 0 || now != pw.Cur || !pw.Answered[k] || !up)
            continue;
        // A site that took its link in this second (its echo takes it, the link UP at once) holds it
        // from then on: its keep-alive that came before the echo met a link held by another.
        if (s_Links[i].TakeTick == s_Tick)
            continue;
        const uint8_t tick = static_cast<uint8_t>(s_Tick);
        const bool here = t->Here->KeepaliveRcvTicks.load() == tick, there = t->There->KeepaliveRcvTicks.load() == tick;
        t->Deaf = here && there ? 0 : t->Deaf + 1;
        if (t->Deaf >= 3)
            Fail(s_Links[i].Version == 1 ? "T1v1 (every connection of a rightful configuration comes up, version 1)"
                                         : "T1 (every connection of a rightful configuration comes up)",
                 "link %u (version %u): its peer site holds it, and for %d seconds its connection's %s", s_Links[i].Id,
                 s_Links[i].Version, t->Deaf,
                 !here ? "keep-alives were not taken here" : "echoes were not taken at its site");
    }
}

void SiteBurst(const Rec &R)
{
    const int linkIdx = ((R.Op >> 6) & 1) % s_NLinks;
    const int kind = R.Op & 7;
    const int lag = (R.Cnt & 15) == 15 ? INT_MAX : R.Cnt & 15;
    if ((R.Cnt & 0x20) != 0 && s_Ext.Talk) {
        TalkEvent(linkIdx, kind, lag);
        return;
    }
    SiteEventStep(linkIdx, kind, kind == 7 ? -1 : R.Par % kShared, lag, (R.Cnt & 16) != 0);
}

void Burst(const Rec &R, int *Budget)
{
    if (SiteRecord(R)) {
        SiteBurst(R);
        return;
    }
    if ((R.Op & kToInitiator) != 0) {
        IBurst(R, Budget);
        return;
    }
    const uint8_t kind = R.Op & 7;
    const int linkIdx = ((R.Op >> 6) & 1) % s_NLinks;
    const LinkW &l = s_Links[linkIdx];
    if (kind == K_PEER) {
        PeerMove(s_Peers[R.Par & 1 ? s_NPeers - 1 : 0], (R.Par >> 1) & 3, R.Cnt & 3);
        return;
    }
    if (kind == K_UPDATE) {
        // One site's links move to another site together: two sites configured at one address
        // and port are no world.
        const bool newSite = (R.Par & 1) != 0;
        Update(linkIdx, newSite);
        if (newSite && s_NPeers == 1 && s_NLinks == 2)
            Update(1 - linkIdx, true);
        return;
    }
    int n = kCounts[R.Cnt & 15];
    if (n > *Budget)
        n = *Budget;
    const bool req = kind == K_REQ || kind == K_LOSS || kind == K_SPREAD;
    if (req && s_Only != nullptr && s_Only->MaxReqs >= 0) {
        if (n > s_ReqsLeft)
            n = s_ReqsLeft;
        s_ReqsLeft -= n;
    }
    *Budget -= n;
    Step st;
    st.Third = true;
    st.What = "third party's";
    for (int i = 0; i < n; i++) {
        Dg d;
        d.Version = l.Version;
        d.Link = l.Id;
        switch (kind) {
        case K_REQ:
        case K_LOSS:
        case K_SPREAD: {
            const uint8_t s = kind == K_SPREAD ? static_cast<uint8_t>((R.Src & 0xF0) | 12) : R.Src;
            d.From = Source(s, R.Par, linkIdx, i);
            d.Kind = QN_QNC_NH_LINK_REQUEST;
            if (kind == K_LOSS)
                d.Loss = d.SmoothLoss = QN_LINK_LOSS_ALL;
            break;
        }
        case K_ECHO: {
            if (s_NSeen == 0)
                return;
            // Each echo with a proof costs a walk of the whole connection table: a few dozen a
            // second beyond the most a rule may ever need to check keep an input fast.
            const bool narrowed = s_Only != nullptr && s_Only->Narrow != 0;
            const uint8_t mode = narrowed ? 2 : R.Src & 3;
            if (mode != 0 && s_ProofsLeft-- <= 0)
                return;
            const Cookie &c = s_Seen[s_NSeen - 1 - R.Par % s_NSeen];
            d.Version = c.Version;
            d.Link = c.Link;
            d.Kind = QN_QNC_NH_LINK_DUMMY_REPLY;
            d.Ts = c.Nonce;
            d.How = mode == 0 ? Proof::None : Proof::Guess;
            d.Guess = mode == 1 ? 0x5A5A0000U | R.Src : mode == 2 ? Rand64() : static_cast<uint32_t>(c.Nonce);
            // Bit 2: from a port beside the one it was sent to (its own, or the peer's).
            d.From = c.At;
            if ((R.Src & 4) != 0)
                d.From = Source(static_cast<uint8_t>(R.Src | 0x0A), R.Par, linkIdx, i);
            break;
        }
        default: {
            static const uint8_t kinds[4] = {QN_QNC_NH_LINK_DUMMY_REQUEST, QN_QNC_NH_LINK_REPLY, QN_QNC_NH_KEEPALIVE,
                                             QN_QNC_NH_LINK_DUMMY_REPLY};
            d.Kind = kinds[R.Par & 3];
            d.From = Source(R.Src, R.Par, linkIdx, i);
            d.Ts = d.Kind == QN_QNC_NH_LINK_DUMMY_REPLY ? (QN_LINK_PROOF_TAG << 48 | Rand()) : i;
            d.How = Proof::Guess;
            d.Guess = Rand();
            break;
        }
        }
        Send(d, st);
    }
}

const Only *OnlyFromEnv()
{
    const char *e = getenv("QN_ADV_ONLY");
    if (e == nullptr)
        return nullptr;
    for (const Only &o : kOnly)
        if (strcmp(o.Name, e) == 0)
            return &o;
    return nullptr;
}

// The 4 bytes of world after the first 8, as a narrowed search fixes or lets them be.
void BuildExt(const uint8_t *X, const Only *O)
{
    // (BuildExt2's and BuildExt3's fields are set already: Build reset the rest.)
    if (X == nullptr)
        return;
    static const int coFrom[4] = {1, 2, 4, 6};
    s_Ext.CoTenant = (X[0] & 1) != 0;
    s_Ext.CoPeer = (X[0] >> 1 & 1) != 0 ? s_NPeers - 1 : 0;
    s_Ext.CoFrom = coFrom[(X[0] >> 2) & 3];
    s_Ext.CoBursts = (X[0] & 16) != 0;
    s_Ext.Where = (X[0] >> 5) & 3;
    s_Ext.Event = X[1] & 7;
    s_Ext.EventTick = 2 + ((X[1] >> 3) & 7);
    static const int lags[4] = {1, 4, 8, INT_MAX};
    s_Ext.Lag = lags[X[1] >> 6];
    s_Ext.MoveTick = X[2] & 7;
    s_Ext.MoveKind = (X[2] >> 3) & 7;
    s_Ext.SiteRecords = (X[3] & 1) != 0;
    static const int rates[4] = {1000, 2000, 4000, 8000};
    s_Ext.WrongRate = rates[(X[3] >> 1) & 3];
    // Within the count window of 64 and beyond it, at most every 1 s.
    static const int delays[8] = {0, 1, 2, 5, 10, 30, 60, 100};
    static const int copies[4] = {1, 2, 8, 64};
    s_Ext.ReplayDelay = delays[(X[3] >> 3) & 7];
    s_Ext.ReplayCopies = copies[X[3] >> 6];
    if (O == nullptr)
        return;
    if (O->CoTenant >= 0) {
        s_Ext.CoTenant = O->CoTenant != 0;
        s_Ext.CoBursts = s_Ext.CoBursts && s_Ext.CoTenant;
        s_Ext.CoPeer = 0;
    }
    if (O->Events != 0xFF) {
        // One of the kinds the search names, picked by the input.
        int kinds[8], n = 0;
        for (int k = 1; k < 8; k++)
            if ((O->Events >> k & 1) != 0)
                kinds[n++] = k;
        s_Ext.Event = n == 0 ? 0 : (O->Events >> s_Ext.Event & 1) != 0 ? s_Ext.Event : kinds[s_Ext.Event % n];
    }
    if (O->MoveAfter) {
        static const int moves[4] = {0, 1, 4, 5}; // another port, another address, the same port there, a restart
        if (s_Ext.MoveTick == 0)
            s_Ext.MoveTick = 1;
        s_Ext.MoveKind = moves[s_Ext.MoveKind & 3];
    }
    s_Ext.SiteRecords = s_Ext.SiteRecords && O->SiteRecs;
}

// The 4 bytes of world after the first 12: the links' interval and time-out, the suite, and the
// actors beyond the first world's.
void BuildExt2(const uint8_t *X, const Only *O)
{
    s_I = 1;
    s_T = 3;
    s_Suite = 3;
    if (X != nullptr && (O == nullptr || !O->Short)) {
        s_I = 1 + (X[0] & 31) % 20;
        s_T = 2 * s_I + X[1] % (129 - 2 * s_I);
        static const int suites[4] = {3, 2, 4, 3};
        s_Suite = suites[X[2] & 3];
        s_Ext.WrongProofs = (X[2] & 4) != 0;
        s_Ext.ThirdSite = (X[2] & 8) != 0;
        s_Ext.Talk = (X[2] & 16) != 0;
        s_Ext.OnPath = (X[2] & 32) != 0;
        s_Ext.OldBuild = (X[0] & 32) != 0 ? kB67 : (X[2] & 64) != 0 ? k91ee : kA448;
        s_Ext.OldResp = (X[0] & 64) != 0;
        s_Ext.TalkSuite = (X[2] >> 7) & 1;
        s_Ext.Lossy = (X[3] & 1) != 0;
        s_Ext.ZFrom = 1 + ((X[3] >> 1) & 7);
        s_Ext.PathActs = (X[3] >> 4) & 7;
        s_Ext.DiesAt = (X[3] & 0x80) != 0 ? 4 : 0;
        s_Ext.Replays = (X[0] & 0x80) != 0;
    }
    // QN_ADV_WITHOUT=<names> leaves those actors out of every input (wrongproofs, thirdsite,
    // conns, onpath, lossy), so that a search without narrowing looks past what they find.
    static const char *envWithout = getenv("QN_ADV_WITHOUT");
    const char *without = envWithout != nullptr ? envWithout : "";
    s_Ext.WrongProofs = s_Ext.WrongProofs && strstr(without, "wrongproofs") == nullptr;
    s_Ext.ThirdSite = s_Ext.ThirdSite && strstr(without, "thirdsite") == nullptr;
    s_Ext.Talk = s_Ext.Talk && strstr(without, "conns") == nullptr;
    s_Ext.OnPath = s_Ext.OnPath && strstr(without, "onpath") == nullptr;
    s_Ext.Lossy = s_Ext.Lossy && strstr(without, "lossy") == nullptr;
    if (O == nullptr)
        return;
    // A search the environment narrows has the actors it names, and no other; one the input names
    // has the input's too.
    const bool only = s_Forced;
    s_Ext.WrongProofs = (O->Actors & kActWrong) != 0 || (!only && s_Ext.WrongProofs);
    s_Ext.ThirdSite = (O->Actors & kActThird) != 0 || (!only && s_Ext.ThirdSite);
    s_Ext.Talk = (O->Actors & kActTalk) != 0 || (!only && s_Ext.Talk);
    s_Ext.OnPath = (O->Actors & kActOnPath) != 0 || (!only && s_Ext.OnPath);
    s_Ext.Lossy = (O->Actors & kActLossy) != 0 || (!only && s_Ext.Lossy);
    if (s_Ext.OnPath && s_Ext.PathActs == 0)
        s_Ext.PathActs = 7;
}

// The 4 bytes of world after the first 16: the actors of a rightful peer's first exchanges, its
// answers to challenges and its return after silence.
void BuildExt3(const uint8_t *X)
{
    if (X == nullptr)
        return;
    static const char *envWithout = getenv("QN_ADV_WITHOUT");
    const char *without = envWithout != nullptr ? envWithout : "";
    const bool floods = strstr(without, "floods") == nullptr;
    s_Ext.FloodSite = (X[0] & 1) != 0 && floods;
    s_Ext.FloodHere = (X[0] & 2) != 0 && floods;
    s_Ext.FloodPeer = (X[0] >> 2) & 1;
    s_Ext.FloodLate = (X[0] & 8) != 0;
    s_Ext.FloodTrailer = (X[0] & 16) != 0;
    s_Ext.FloodFrom = 1 + (X[0] >> 5);
    // (Beyond what a fault needs to show, a longer flood only slows the search.)
    static const int fors[4] = {3, 6, 12, 24};
    s_Ext.FloodFor = fors[X[3] & 3];
    s_Ext.Away = strstr(without, "away") == nullptr ? X[1] & 3 : 0;
    s_Ext.AwayAt = 2 + ((X[1] >> 2) & 7);
    s_Ext.AwayMore = X[1] >> 5;
    s_Ext.Relay = (X[2] & 1) != 0 && strstr(without, "relay") == nullptr;
    s_Ext.RelayDrops = (X[2] & 2) != 0;
    s_Ext.RelayTrailer = (X[2] & 4) != 0;
    static const int relayFrom[4] = {2, 3, 5, 8};
    s_Ext.RelayFrom = relayFrom[(X[2] >> 3) & 3];
    s_Ext.Ports = (X[2] & 32) != 0 && strstr(without, "ports") == nullptr;
    static const int ports[4] = {500, 999, 1100, 2000};
    s_Ext.PortsCount = ports[X[2] >> 6];
    s_Ext.Scene = strstr(without, "scenes") == nullptr ? (X[3] >> 2) & 3 : 0;
    s_Ext.SceneAt = 2 + ((X[3] >> 4) & 7);
    s_Ext.RestartHere = (X[3] & 0x80) != 0;
}

void Build(const uint8_t *H, const uint8_t *X, const uint8_t *X2, const uint8_t *X3, const Only *O)
{
    s_Ext = ExtW();
    BuildExt2(X2, O);
    BuildExt3(X3);
    s_Slot = s_SlotBy[s_Suite - 2];
    int family = (H[0] & 15) % 3;
    if (O != nullptr && O->Family >= 0)
        family = O->Family;
    s_RunTicks = kRunTicks[H[5] & 3];
    for (StrangerW &s : s_Strangers)
        s = StrangerW();
    s_Strangers[kStranger].On = (H[5] & 8) != 0;
    s_Strangers[kStranger].At = kStrangerAt;
    s_Strangers[kStranger].At2 = {kStrangerAt.Ip, static_cast<uint16_t>(kStrangerAt.Port + 1)};
    s_Conns = 1 + (H[6] & 3);
    if (O != nullptr) {
        if (O->Stranger >= 0)
            s_Strangers[kStranger].On = O->Stranger != 0;
        if (O->Conns >= 0)
            s_Conns = O->Conns;
    }
    s_NLinks = family == F_ONE ? 1 : 2;
    s_NPeers = family == F_TWO_SITES ? 2 : 1;
    static const uint32_t ids[3][2] = {{5, 0}, {5, 6}, {7, 8}};
    for (int i = 0; i < s_NLinks; i++) {
        LinkW &l = s_Links[i];
        l = LinkW();
        l.Id = ids[family][i];
        l.Version = (H[1] >> i & 1) != 0 ? 1 : 2;
        l.Keyed = (H[1] >> (2 + i) & 1) != 0;
        if (O != nullptr && O->Keyed >= 0)
            l.Keyed = O->Keyed != 0;
        l.Site = family == F_TWO_SITES && i == 1 ? 79 : 77;
        l.ConfIp = l.Site == 79 ? kConfB : kConfA;
        QN_CONF_LINK c;
        ConfOf(l, &c);
        if (QN_LinkAdd(0, &c, nullptr) != 0)
            __builtin_trap();
        ReadPeer(l.Id, &l.Peer, &l.Proven);
    }
    // A keyed link's connections run at both ends from the start, with the same keys.
    for (int i = 0; i < s_NLinks; i++)
        for (int j = 0; j < s_Conns && s_Links[i].Keyed; j++) {
            SlotPresent(s_Links[i].Id, kFirstAtStart + j, kHereEnd, true);
            SlotPresent(s_Links[i].Id, kFirstAtStart + j, kSiteEnd, true);
        }
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        pw = PeerW();
        pw.Index = p;
        pw.Net = static_cast<uint8_t>(1 + p);
        pw.ConfIp = s_Links[p].ConfIp;
        if (family == F_SAME_SITE) {
            pw.NLinks = 2;
            pw.Links[0] = 0;
            pw.Links[1] = 1;
        } else {
            pw.NLinks = 1;
            pw.Links[0] = p;
        }
        pw.Proving = (H[1] >> (4 + p) & 1) != 0;
        if (O != nullptr && O->Proving >= 0)
            pw.Proving = O->Proving != 0;
        const bool nat = (H[1] >> (6 + p) & 1) != 0;
        pw.Cur.Ip = pw.ConfIp;
        pw.Cur.Port = kConfPort;
        if (nat) {
            pw.Cur.Ip = (H[3] >> p & 1) != 0 ? kNat[p] : pw.ConfIp;
            pw.Cur.Port = static_cast<uint16_t>(6000 + 100 * p);
        }
        // Two sites behind one address: the second speaks from the first's, another port.
        if (p == 1 && (H[3] & 4) != 0) {
            pw.Cur.Ip = s_Peers[0].Cur.Ip;
            pw.Cur.Port = static_cast<uint16_t>(6100);
        }
        pw.Start = (H[2] >> (4 * p)) & 3;
        pw.Sequential = (H[2] >> (4 * p + 2) & 1) != 0;
        if (O != nullptr && p == 0) {
            if (pw.Start < O->StartMin)
                pw.Start = O->StartMin;
            if (O->StartMax >= 0 && pw.Start > O->StartMax)
                pw.Start = O->StartMax;
        }
    }
    BuildExt(X, O);
    s_Strangers[kStranger].Wrong = s_Ext.WrongProofs;
    s_Strangers[kStranger].On = s_Strangers[kStranger].On || s_Ext.WrongProofs;
    if (s_Ext.ThirdSite) {
        s_Z = PeerW();
        s_Z.Net = kZNet;
        s_Z.NLinks = 1;
        s_Z.Links[0] = 0;
        s_Z.Proving = true;
        s_Z.Cur = {kZIp, kConfPort};
        s_Z.ConfIp = kZIp;
        s_Z.Start = s_Ext.ZFrom;
        s_ZOn = true;
        ZKeys(s_Links[0].Id, true);
    }
    if (s_Ext.Talk)
        TalkBuild();
    // The host on the path's search: byte 2's bit 7 makes the first site fall silent for good.
    if (O != nullptr && (O->Actors & kActOnPath) != 0 && (H[2] & 0x80) != 0)
        s_Ext.DiesAt = 4;
    s_Path = PathW();
    s_Relay = RelayW();
    s_Path.Acts = s_Ext.OnPath ? s_Ext.PathActs : 0;
    s_Ext.Replays = s_Ext.Replays && s_Ext.OnPath;
    s_NCopies = 0;
    s_Path.ClearAt = 4 + (H[3] & 7);
    PeerW &first = s_Peers[0];
    if (s_Ext.Where == 1)
        first.Cur = {first.ConfIp, kConfPort};
    else if (s_Ext.Where == 2)
        first.Cur = {first.ConfIp, kNatAtC};
    else if (s_Ext.Where == 3)
        first.Cur = {kNat[0], 6000};
    if (O != nullptr && O->Where >= 0) {
        first.Cur.Ip = first.ConfIp;
        if (O->Where == 0)
            first.Cur.Port = kConfPort;
    }
    for (int p = 0; p < s_NPeers; p++)
        StoodAt(s_Peers[p], s_Peers[p].Cur);
    // A site's links come up a second before it first asks.
    for (int p = 0; p < s_NPeers; p++)
        if (s_Peers[p].Start <= 1)
            SiteLinksAdd(s_Peers[p]);
    s_CoC = s_Ext.CoTenant || s_Ext.CoBursts ? s_Peers[s_Ext.CoPeer].ConfIp : 0;
    StrangerW &co = s_Strangers[kCoTenant];
    co.On = s_Ext.CoTenant;
    co.At = {s_CoC, kCoAt};
    co.From = s_Ext.CoFrom;
    s_NILinks = (H[4] & 3) > 2 ? 2 : H[4] & 3;
    if (O != nullptr && O->ILinks == 0)
        s_NILinks = 0;
    if (O != nullptr && O->ILinks > 0 && s_NILinks == 0)
        s_NILinks = 1;
    static const uint8_t thresh[4] = {0, 10, 50, 200};
    for (int i = 0; i < s_NILinks; i++) {
        ILinkW &l = s_ILinks[i];
        l = ILinkW();
        l.Id = 11 + static_cast<uint32_t>(i);
        l.Version = (H[4] >> (2 + i) & 1) != 0 ? 1 : 2;
        l.Keyed = (H[4] >> (4 + i) & 1) != 0;
        l.Site = 81 + static_cast<uint32_t>(i);
        l.Thresh = thresh[(H[7] >> 4) & 3];
        l.Resp = {kResp[i], kConfPort};
        l.Start = (H[7] >> (2 * i)) & 3;
        l.Loss = static_cast<uint16_t>((H[6] >> 2) * 4);
        QN_CONF_LINK c;
        ConfOf(l, &c);
        if (QN_LinkAdd(0, &c, nullptr) != 0)
            __builtin_trap();
        KeyLink(l.Id, l.Keyed);
        l.Last = FigOf(l.Id);
    }
    s_NSeen = 0;
    s_NHeed = 0;
    s_NoteN = 0;
    s_Rng = 0x9E3779B9U ^ (static_cast<uint32_t>(H[3]) << 8) ^ H[2];
}

void TearDown()
{
    TalkDown();
    s_NTalkPend = 0;
    for (int i = 0; i < s_NLinks; i++) {
        (void)QN_LinkDel(0, s_Links[i].Id, nullptr);
        for (int s = 0; s < kSlots; s++) {
            SlotW &sl = s_Slot[s_Links[i].Id][s];
            for (int e = 0; e < 2; e++) {
                if (sl.End[e].C != nullptr) {
                    SlotPresent(s_Links[i].Id, s, e, false);
                    QN_ConnModeStateSet(sl.End[e].C, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
                }
                sl.End[e].Applied = 0;
            }
            sl.Latest = 0;
        }
        s_TopoTick[i] = kNever;
        s_Proved[i] = false;
        s_LostAt[i] = kNever;
        s_ProvedAt[i] = kNever;
        s_TakenAt[i] = kNever;
        s_UnmacedAt[i] = kNever;
        s_Known[i] = kNever;
        s_KnownConn[i] = 0;
    }
    for (int p = 0; p < s_NPeers; p++)
        SiteLinksDel(s_Peers[p]);
    if (s_ZOn) {
        SiteLinksDel(s_Z);
        ZKeys(s_Links[0].Id, false);
        s_ZOn = false;
    }
    s_NLinks = 0;
    s_NPeers = 0;
    s_NPend = 0;
    for (int i = 0; i < s_NILinks; i++) {
        (void)QN_LinkDel(0, s_ILinks[i].Id, nullptr);
        KeyLink(s_ILinks[i].Id, false);
    }
    s_NILinks = 0;
    for (StrangerW &s : s_Strangers)
        s.On = false;
    s_CoC = 0;
    s_Ext = ExtW();
    s_NCopies = 0;
    s_LastCheck[0] = s_LastCheck[1] = s_OldCheck[0] = s_OldCheck[1] = CopyW();
    s_PortsFrom = 0;
    // What the third party saw and who answered which challenge belong to one input's seconds.
    s_NSeen = 0;
    s_NHeed = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        World();
        return true;
    }();
    (void)ready;
    static const Only *forced = OnlyFromEnv();
    constexpr size_t kHdr = 8, kExt = 4;
    if (Size < kHdr || Size > 4096)
        return 0;
    // The family: the one the environment fixes, or the one the input names (high nibble of its
    // first byte, 0 or beyond the list: none), so what a family found replays without it.
    const size_t named = Data[0] >> 4;
    s_Forced = forced != nullptr;
    const Only *only = s_Only = forced != nullptr                                         ? forced
                                : named >= 1 && named <= sizeof(kOnly) / sizeof(kOnly[0]) ? &kOnly[named - 1]
                                                                                          : nullptr;
    // The 4 bytes of world that follow (zero where the input ends first), 8 or 12.
    const bool ext3 = (Data[5] & 0xC0) == 0xC0;
    const bool ext2 = (Data[5] & 0xC0) == 0x80 || ext3;
    const bool ext = ext2 || (only != nullptr && only->Ext) || (Data[5] & 0xC0) == 0x40;
    uint8_t x[3 * kExt] = {};
    const size_t extLen = ext3 ? 3 * kExt : ext2 ? 2 * kExt : ext ? kExt : 0;
    if (ext)
        memcpy(x, Data + kHdr, Size - kHdr < extLen ? Size - kHdr : extLen);
    s_Tick = 0;
    s_RandAt.store(0);
    s_RandKeyAt.store(0);
    g_ConnSecondTicks.store(0);
    s_SecondsBase += 1000;
    g_ConnSeconds.store(s_SecondsBase);
    s_NowMs.store(s_NowMs.load() + 1000);
    // The cookie clock runs a second a tick and never goes back: every input starts with fresh
    // secrets, renewed at its 17th second, its 33rd, ...
    s_SkewBase += 40000;
    QN_LinkCookieSkew(s_SkewBase);
    QN_LinkProofNarrow(only != nullptr ? only->Narrow : 0);
    Build(Data, ext ? x : nullptr, ext2 ? x + kExt : nullptr, ext3 ? x + 2 * kExt : nullptr, only);
    size_t at = Size < kHdr + extLen ? Size : kHdr + extLen;
    // The change byte 9 names and the move of byte 10, in their seconds.
    const int eventTick = s_Ext.Event != 0 ? s_Ext.EventTick : 0;
    const int moveTick = s_Ext.MoveTick != 0 ? (eventTick != 0 ? eventTick : 1) + s_Ext.MoveTick : 0;
    Rec last[64];
    int nLast = 0;
    for (s_Tick = 1; s_Tick <= s_RunTicks; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        g_ConnSeconds.store(s_SecondsBase + static_cast<uint32_t>(s_Tick));
        s_NowMs.store(s_NowMs.load() + 1000);
        QN_LinkCookieSkew(s_SkewBase + 1000LL * s_Tick);
        PendRun(false);
        TalkPendRun();
        if (s_Tick == eventTick) {
            const uint32_t id = s_Links[0].Id;
            const int slot = s_Ext.Event == 3 || s_Ext.Event == 7 ? kLater : SiteFirstShared(id);
            if (slot >= 0 || s_Ext.Event <= 2)
                SiteEventStep(0, s_Ext.Event, slot, s_Ext.Lag, false);
        }
        TickStep();
        // The second's records: those of the input, or the last second's bursts again.
        Rec recs[64];
        int n = 0;
        const bool fromInput = at < Size;
        if (fromInput) {
            while (at < Size && n < 64) {
                const uint8_t op = Data[at];
                if ((op & 7) == K_END) {
                    at++;
                    break;
                }
                if (at + 4 > Size) {
                    at = Size;
                    break;
                }
                const Rec r = {op, Data[at + 1], Data[at + 2], Data[at + 3]};
                at += 4;
                if (!SiteRecord(r)) {
                    const uint8_t allowed = only == nullptr            ? kAll
                                            : (op & kToInitiator) != 0 ? only->IKinds
                                                                       : only->Kinds;
                    if ((allowed >> (r.Op & 7) & 1) == 0)
                        continue;
                }
                recs[n++] = r;
            }
            nLast = 0;
            for (int i = 0; i < n; i++) {
                const uint8_t k = recs[i].Op & 7;
                const bool once = SiteRecord(recs[i])                ? true
                                  : (recs[i].Op & kToInitiator) != 0 ? k >= I_RESP
                                                                     : (k == K_PEER || k == K_UPDATE);
                if (!once)
                    last[nLast++] = recs[i];
            }
        } else {
            memcpy(recs, last, sizeof(Rec) * static_cast<size_t>(nLast));
            n = nLast;
        }
        if (only != nullptr && only->MustMove && s_Tick == 3)
            PeerMove(s_Peers[0], only->MoveKind >= 0 ? only->MoveKind : Data[3] >> 6 & 1, 0);
        if (s_Tick == moveTick)
            PeerMove(s_Peers[0], s_Ext.MoveKind, 0);
        Away(s_Peers[0]);
        if (s_Ext.DiesAt != 0 && s_Tick == s_Ext.DiesAt)
            s_Peers[0].SilentUntil = INT_MAX;
        int budget = fromInput || s_Tick <= kFullTicks ? kTickCap : kIdleCap;
        s_ReqsLeft = only != nullptr ? only->MaxReqs : 0;
        s_ProofsLeft = only != nullptr ? only->Proofs : 40;
        s_WrongLeft = fromInput || s_Tick <= kFullTicks ? s_Ext.WrongRate : kIdleCap;
        if (s_Ext.RestartHere && s_Tick == s_Ext.SceneAt)
            RestartLink(Flooded().Links[0]);
        for (int phase = 0; phase < 3; phase++) {
            Scene(phase);
            if (phase == (s_Ext.FloodLate ? 1 : 0)) {
                Floods();
                PortsBurst();
            }
            for (int i = 0; i < n && (only == nullptr || s_Tick >= only->QuietUntil); i++)
                if (((recs[i].Op >> 4) & 3) % 3 == phase)
                    Burst(recs[i], &budget);
            if (phase == 0) {
                StrangerAsk();
                for (int p = 0; p < s_NPeers; p++)
                    PeerAsk(s_Peers[p]);
                if (s_ZOn)
                    PeerAsk(s_Z);
                TalkSend();
                for (int i = 0; i < s_NILinks; i++)
                    RespCheck(i, false);
            } else {
                // Echoes and replies, and again after the last bursts: every party answers what it
                // was sent within its second.
                if (phase == 1) {
                    RelayAct();
                    OnPathAct();
                }
                StrangerEcho();
                for (int p = 0; p < s_NPeers; p++)
                    PeerEcho(s_Peers[p]);
                if (s_ZOn)
                    PeerEcho(s_Z);
                for (int i = 0; i < s_NILinks; i++)
                    RespAnswer(i);
            }
        }
        TickEnd();
    }
    TearDown();
    s_SkewBase += 1000LL * s_RunTicks;
    return 0;
}
