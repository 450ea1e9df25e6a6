// The keys of a link: those of the ESP connections over it, which let its initiator prove to its
// responder that it holds them (the proof in the echo of a challenge).
#include "qnconn/conn/qn_link_keys.h"

#include <arpa/inet.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

// Comparison whose time does not depend on where the bytes differ.
bool SameIcv(const uint8_t *A, const uint8_t *B, uint32_t Len)
{
    volatile uint8_t d = 0;
    for (uint32_t i = 0; i < Len; i++)
        d = static_cast<uint8_t>(d | (A[i] ^ B[i]));
    return d == 0;
}

uint8_t WorkIdx(const QN_CONN_CRYPTO *C)
{
    return (C->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
}

} // namespace

namespace {

constexpr uint32_t kProofMsgLen = 16;
// Candidates a nonce can name.
constexpr uint32_t kPickMax = QN_CONN_LINK_PROOF_PICK_MASK + 1;

bool ConnOverLink(const QN_CONN *C, uint8_t NetId, uint32_t LinkId)
{
    if ((C->Id >> 24) != NetId)
        return false;
    if (C->FirstLinkId.load(std::memory_order_acquire) == LinkId)
        return true;
    const uint8_t n = C->LinkNum < QN_CONN_PATH_MAX ? C->LinkNum : QN_CONN_PATH_MAX;
    for (uint8_t i = 0; i < n; i++)
        if (static_cast<uint32_t>(C->Path[i]) == LinkId)
            return true;
    return false;
}

// Whether the connection ends at the link's peer site, which then holds its keys: its peer host is
// that site, or its path is this link alone. A connection through the peer to a site beyond it
// has keys the peer does not hold.
bool EndsAtPeer(const QN_CONN *C, uint32_t LinkId, uint32_t PeerSiteId)
{
    if (C->PeerHostId != 0 && C->PeerHostId == PeerSiteId)
        return true;
    return C->LinkNum == 1 && static_cast<uint32_t>(C->Path[0]) == LinkId;
}

// What a proof is the HMAC of: its direction (only an initiator proves, to its responder), the
// nonce it answers and the link id, so that it passes no other check than the one that asked.
void ProofMsg(uint32_t LinkId, uint64_t Nonce, uint8_t *Msg)
{
    Msg[0] = 'Q';
    Msg[1] = 'N';
    Msg[2] = 'I';
    Msg[3] = 'R';
    for (int i = 0; i < 8; i++)
        Msg[4 + i] = static_cast<uint8_t>(Nonce >> (56 - 8 * i));
    const uint32_t id = htonl(LinkId);
    memcpy(Msg + 12, &id, 4);
}

bool ProofMac(const QN_CONN_CRYPTO_SA_HMAC *Sa, uint8_t DigestLen, const uint8_t *Msg, uint8_t *Mac)
{
    uint8_t digest[64];
    const uint8_t len = DigestLen >= QN_CONN_LINK_PROOF_LEN && DigestLen <= sizeof(digest) ? DigestLen : 0;
    if (len == 0 || QN_CryptoHmacDigest(&Sa->Tfm, digest, len, Msg, kProofMsgLen) != 0)
        return false;
    memcpy(Mac, digest, QN_CONN_LINK_PROOF_LEN);
    explicit_bzero(digest, sizeof(digest));
    return true;
}

// HMAC-SM3 of the SM4 suite, whose key stays in its slot: the message carries the SM3 padding
// of the HMAC's inner hash, as the suite's packets do.
bool Sm3ProofMac(const uint8_t *Key, uint8_t KeyLen, const uint8_t *Msg, uint8_t *Mac)
{
    uint8_t buf[SM3_BLOCK_SIZE * 2] = {};
    memcpy(buf, Msg, kProofMsgLen);
    uint32_t total = kProofMsgLen, held = kProofMsgLen;
    if (QN_CryptoDataPadding(CRYPTO_PADDING_MECH_MACH, &total, buf, &held, sizeof(buf)) != 0)
        return false;
    uint8_t digest[SM3_DIGEST_SIZE];
    sm3_hmac(Key, KeyLen, buf, held, digest);
    memcpy(Mac, digest, QN_CONN_LINK_PROOF_LEN);
    explicit_bzero(digest, sizeof(digest));
    return true;
}

// Whether a key slot of an ESP context holds a key.
bool SlotHeld(QN_CONN_CRYPTO *Cc, uint8_t Slot)
{
    if (Cc->HmacAlgo != QN_CRYPTO_HMAC_TYPE_SM3)
        return __atomic_load_n(&Cc->SaHmac[Slot], __ATOMIC_ACQUIRE) != nullptr;
    if ((Cc->State.load(std::memory_order_acquire) & QN_CONN_CRYPTO_S_LOCK_INITED) == 0)
        return false;
    QN_SpinLock(&Cc->Lock);
    const bool held = Cc->Key[Slot].State != 0;
    QN_SpinUnlock(&Cc->Lock);
    return held;
}

// The proof under one key slot of an ESP context, with that suite's own HMAC; false when the
// slot holds no key.
bool SlotProof(QN_CONN_CRYPTO *Cc, uint8_t Slot, const uint8_t *Msg, uint8_t *Mac)
{
    if (Cc->HmacAlgo != QN_CRYPTO_HMAC_TYPE_SM3) {
        const QN_CONN_CRYPTO_SA_HMAC *sh = __atomic_load_n(&Cc->SaHmac[Slot], __ATOMIC_ACQUIRE);
        return sh != nullptr && ProofMac(sh, Cc->DigestLen, Msg, Mac);
    }
    if ((Cc->State.load(std::memory_order_acquire) & QN_CONN_CRYPTO_S_LOCK_INITED) == 0)
        return false;
    uint8_t key[QN_CONF_CRYPTO_HMAC_KEY_LEN];
    const uint8_t len = Cc->HmacKeyLen <= sizeof(key) ? Cc->HmacKeyLen : 0;
    QN_SpinLock(&Cc->Lock);
    const bool held = Cc->Key[Slot].State != 0;
    memcpy(key, Cc->Key[Slot].HmacKey, len);
    QN_SpinUnlock(&Cc->Lock);
    const bool ok = held && Sm3ProofMac(key, len, Msg, Mac);
    explicit_bzero(key, sizeof(key));
    return ok;
}

// Both words of the proof compared in constant time; the tests' narrowing keeps only the top bits
// of the first word, so that a search by guessing can be seen to win or not within a run.
bool ProofMatches(const uint8_t *Mac, const uint8_t *Proof, unsigned NarrowBits)
{
    uint8_t a[QN_CONN_LINK_PROOF_LEN], b[QN_CONN_LINK_PROOF_LEN];
    memcpy(a, Mac, sizeof(a));
    memcpy(b, Proof, sizeof(b));
    if (NarrowBits > 0 && NarrowBits < 32) {
        const uint32_t keep = ~0U << (32 - NarrowBits);
        for (int i = 0; i < 4; i++) {
            const uint8_t m = static_cast<uint8_t>(keep >> (24 - 8 * i));
            a[i] &= m;
            b[i] &= m;
        }
    }
    return SameIcv(a, b, sizeof(a));
}

// ---- the responder: the keys it holds ----

struct LinkCheck {
    uint8_t NetId;
    uint32_t LinkId;
    uint64_t Nonce;
    uint8_t Proof[QN_CONN_LINK_PROOF_LEN];
    unsigned NarrowBits; // tests: compare only the top bits of the first word
    bool KeyedOnly;      // only whether a connection with keys runs over the link (and WantId)
    bool Want;
    uint32_t WantId;
    bool Holds;
    bool Keyed;
    bool Done;
    uint32_t ConnId; // the connection whose key made the proof
};

void CheckVisit(QN_CONN *C, void *Arg)
{
    LinkCheck *p = static_cast<LinkCheck *>(Arg);
    if (p->Done || !ConnOverLink(C, p->NetId, p->LinkId))
        return;
    QN_CONN_CRYPTO *cc = C->Crypto;
    if (cc == nullptr || !QN_ConnCryptoIsEsp(cc))
        return;
    // Every ESP suite holds keys: the question alone needs no HMAC.
    p->Keyed = true;
    if (p->KeyedOnly) {
        p->Holds = p->Holds || (p->Want && C->Id == p->WantId);
        p->Done = !p->Want || p->Holds;
        return;
    }
    uint8_t msg[kProofMsgLen];
    ProofMsg(p->LinkId, p->Nonce, msg);
    const uint8_t work = WorkIdx(cc);
    for (uint8_t slot : {work, static_cast<uint8_t>(work ^ 1)}) {
        uint8_t mac[QN_CONN_LINK_PROOF_LEN];
        if (SlotProof(cc, slot, msg, mac) && ProofMatches(mac, p->Proof, p->NarrowBits)) {
            p->ConnId = C->Id;
            p->Done = true;
            return;
        }
    }
}

// Walks every connection once per proof checked; the link bounds how many it checks a second.
void CheckWalk(LinkCheck *P)
{
    QN_RcuReadGuard rg;
    QN_ConnIdHtblWalk_RCU(0, QN_CONN_ID_HTBL_BUCKETS - 1, CheckVisit, P);
}

// ---- the initiator: its candidates, in order ----

struct LinkPick {
    uint8_t NetId;
    uint32_t LinkId;
    uint32_t PeerSiteId;
    uint32_t Count; // candidates in all
    // The first connections in candidate order (enough for every nonce), their order keys and
    // their key slots, working first.
    uint32_t Kept;
    QN_CONN *Conn[kPickMax];
    uint64_t Order[kPickMax];
    uint8_t Slot[kPickMax][2];
    uint8_t Slots[kPickMax];
};

void PickVisit(QN_CONN *C, void *Arg)
{
    LinkPick *p = static_cast<LinkPick *>(Arg);
    if (!ConnOverLink(C, p->NetId, p->LinkId))
        return;
    QN_CONN_CRYPTO *cc = C->Crypto;
    if (cc == nullptr || !QN_ConnCryptoIsEsp(cc))
        return;
    const uint8_t work = WorkIdx(cc);
    uint8_t slot[2], slots = 0;
    for (uint8_t s : {work, static_cast<uint8_t>(work ^ 1)})
        if (SlotHeld(cc, s))
            slot[slots++] = s;
    if (slots == 0)
        return;
    p->Count += slots;
    const uint64_t order = (EndsAtPeer(C, p->LinkId, p->PeerSiteId) ? 0ULL : 1ULL << 32) | C->Id;
    uint32_t at = p->Kept;
    while (at > 0 && p->Order[at - 1] > order)
        at--;
    if (at >= kPickMax)
        return;
    const uint32_t last = p->Kept < kPickMax ? p->Kept : kPickMax - 1;
    for (uint32_t i = last; i > at; i--) {
        p->Conn[i] = p->Conn[i - 1];
        p->Order[i] = p->Order[i - 1];
        memcpy(p->Slot[i], p->Slot[i - 1], sizeof(p->Slot[i]));
        p->Slots[i] = p->Slots[i - 1];
    }
    p->Conn[at] = C;
    p->Order[at] = order;
    memcpy(p->Slot[at], slot, sizeof(slot));
    p->Slots[at] = slots;
    if (p->Kept < kPickMax)
        p->Kept++;
}

} // namespace

bool QN_ConnLinkKeyed(uint8_t NetId, uint32_t LinkId, uint32_t ConnId, bool *Holds)
{
    LinkCheck p = {};
    p.NetId = NetId;
    p.LinkId = LinkId;
    p.KeyedOnly = true;
    p.Want = Holds != nullptr;
    p.WantId = ConnId;
    CheckWalk(&p);
    if (Holds != nullptr)
        *Holds = p.Holds;
    return p.Keyed;
}

bool QN_ConnLinkProofMake(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof, uint32_t PeerSiteId)
{
    LinkPick p = {};
    p.NetId = NetId;
    p.LinkId = LinkId;
    p.PeerSiteId = PeerSiteId;
    uint8_t msg[kProofMsgLen], mac[QN_CONN_LINK_PROOF_LEN];
    ProofMsg(LinkId, Nonce, msg);
    bool made = false;
    {
        QN_RcuReadGuard rg;
        QN_ConnIdHtblWalk_RCU(0, QN_CONN_ID_HTBL_BUCKETS - 1, PickVisit, &p);
        // The kept connections hold at least the first kPickMax candidates.
        uint32_t at = p.Count != 0 ? static_cast<uint32_t>(Nonce & QN_CONN_LINK_PROOF_PICK_MASK) % p.Count : 0;
        for (uint32_t i = 0; p.Count != 0 && i < p.Kept; i++) {
            if (at < p.Slots[i]) {
                made = SlotProof(p.Conn[i]->Crypto, p.Slot[i][at], msg, mac);
                break;
            }
            at -= p.Slots[i];
        }
    }
    if (made)
        memcpy(Proof, mac, QN_CONN_LINK_PROOF_LEN);
    explicit_bzero(mac, sizeof(mac));
    return made;
}

bool QN_ConnLinkProofCheck(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof, uint32_t *ConnId,
                           unsigned NarrowBits)
{
    LinkCheck p = {};
    p.NetId = NetId;
    p.LinkId = LinkId;
    p.Nonce = Nonce;
    memcpy(p.Proof, Proof, QN_CONN_LINK_PROOF_LEN);
    p.NarrowBits = NarrowBits;
    CheckWalk(&p);
    explicit_bzero(p.Proof, sizeof(p.Proof));
    if (p.Done && ConnId != nullptr)
        *ConnId = p.ConnId;
    return p.Done;
}
