// The keys of a link: those of the ESP connections over it, which let its initiator prove to its
// responder that it holds them (the proof in the echo of a challenge).
#include "qnconn/conn/qn_link_keys.h"

#include <arpa/inet.h>
#include <string.h>

#include <openssl/crypto.h>

#include <initializer_list>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_ctl_auth.h"
#include "securityengine/CryptoAlgo/qn_crypto_sm4_hmac.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint32_t kProofMsgLen = 16;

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

// The stamp of the key a slot holds: a key renewal gives the slot a newer one.
uint32_t SlotStamp(QN_CONN_CRYPTO *Cc, uint8_t Slot)
{
    if ((Cc->State.load(std::memory_order_acquire) & QN_CONN_CRYPTO_S_LOCK_INITED) == 0)
        return 0;
    QN_SpinLock(&Cc->Lock);
    const uint32_t stamp = ntohl(Cc->Key[Slot].KeyTimestamp);
    QN_SpinUnlock(&Cc->Lock);
    return stamp;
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
    // The library's comparison, whose time does not depend on where the bytes differ.
    return CRYPTO_memcmp(a, b, sizeof(a)) == 0;
}

// Whether the connection is an ESP one over the link whose far end is the link's peer site, DOWN
// or UP: its silence is no sign that the peer lost its keys (a site that restarts gets them again
// from the controller, and a host on the path that drops its keep-alives would otherwise turn the
// link keyless), so its keys count while this end holds them.
bool IsLinkKeyConn(const QN_CONN *C, uint8_t NetId, uint32_t LinkId, uint32_t PeerSiteId)
{
    return ConnOverLink(C, NetId, LinkId) && C->Crypto != nullptr && QN_ConnCryptoIsEsp(C->Crypto) &&
           EndsAtPeer(C, LinkId, PeerSiteId);
}

struct KeysWalk {
    uint8_t NetId;
    uint32_t LinkId;
    uint32_t PeerSiteId;
    uint32_t Count; // keys in all
    uint32_t Kept;
    QN_LINK_KEY_REF Key[QN_LINK_KEYS_MAX];
};

void KeysVisit(QN_CONN *C, void *Arg)
{
    KeysWalk *w = static_cast<KeysWalk *>(Arg);
    if (!IsLinkKeyConn(C, w->NetId, w->LinkId, w->PeerSiteId))
        return;
    const uint8_t work = QN_CtlWorkSlot(C->Crypto);
    for (uint8_t slot : {work, static_cast<uint8_t>(work ^ 1)}) {
        if (!SlotHeld(C->Crypto, slot))
            continue;
        w->Count++;
        // By connection id, working slot first: insert in order, the first QN_LINK_KEYS_MAX kept.
        QN_LINK_KEY_REF k = {C->Id, slot, slot == work ? static_cast<uint8_t>(1) : static_cast<uint8_t>(0),
                             SlotStamp(C->Crypto, slot)};
        uint32_t at = w->Kept;
        while (at > 0 && (w->Key[at - 1].ConnId > k.ConnId ||
                          (w->Key[at - 1].ConnId == k.ConnId && w->Key[at - 1].Working < k.Working)))
            at--;
        if (at >= QN_LINK_KEYS_MAX)
            continue;
        const uint32_t last = w->Kept < QN_LINK_KEYS_MAX ? w->Kept : QN_LINK_KEYS_MAX - 1;
        for (uint32_t i = last; i > at; i--)
            w->Key[i] = w->Key[i - 1];
        w->Key[at] = k;
        if (w->Kept < QN_LINK_KEYS_MAX)
            w->Kept++;
    }
}

// The connection of a key slot, inside a read section; null when it is gone or holds no ESP keys.
QN_CONN *KeyConn(const QN_LINK_KEY_REF *K)
{
    QN_CONN *c = QN_ConnLookupById_RCU(K->ConnId);
    if (c == nullptr || c->Crypto == nullptr || !QN_ConnCryptoIsEsp(c->Crypto) || K->Slot > 1)
        return nullptr;
    return c;
}

} // namespace

uint32_t QN_LinkKeysWalk(uint8_t NetId, uint32_t LinkId, uint32_t PeerSiteId, QN_LINK_KEY_REF *Out, uint32_t Max)
{
    KeysWalk w = {};
    w.NetId = NetId;
    w.LinkId = LinkId;
    w.PeerSiteId = PeerSiteId;
    {
        QN_RcuReadGuard rg;
        QN_ConnIdHtblWalk_RCU(0, QN_CONN_ID_HTBL_BUCKETS - 1, KeysVisit, &w);
    }
    const uint32_t n = w.Kept < Max ? w.Kept : Max;
    memcpy(Out, w.Key, n * sizeof(QN_LINK_KEY_REF));
    return n;
}

bool QN_LinkKeyProof(const QN_LINK_KEY_REF *K, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof)
{
    QN_CONN *c = KeyConn(K);
    if (c == nullptr)
        return false;
    uint8_t msg[kProofMsgLen], mac[QN_CONN_LINK_PROOF_LEN];
    ProofMsg(LinkId, Nonce, msg);
    const bool ok = SlotProof(c->Crypto, K->Slot, msg, mac);
    if (ok)
        memcpy(Proof, mac, QN_CONN_LINK_PROOF_LEN);
    explicit_bzero(mac, sizeof(mac));
    return ok;
}

bool QN_LinkKeyProofRight(const QN_LINK_KEY_REF *K, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof,
                          unsigned NarrowBits)
{
    uint8_t mac[QN_CONN_LINK_PROOF_LEN];
    const bool ok = QN_LinkKeyProof(K, LinkId, Nonce, mac) && ProofMatches(mac, Proof, NarrowBits);
    explicit_bzero(mac, sizeof(mac));
    return ok;
}

bool QN_LinkKeyMac(const QN_LINK_KEY_REF *K, uint32_t Id, const uint8_t *Msg, uint32_t Len, const QN_CTL_TRAILER *T,
                   uint8_t *Mac)
{
    QN_CONN *c = KeyConn(K);
    return c != nullptr && QN_CtlMacOf(c->Crypto, K->Slot, Id, Msg, Len, T, Mac);
}

bool QN_LinkKeyMacRight(const QN_LINK_KEY_REF *K, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                        const QN_CTL_TRAILER *T)
{
    QN_CONN *c = KeyConn(K);
    return c != nullptr && QN_CtlMacRight(c->Crypto, K->Slot, Id, Msg, Len, T);
}

uint32_t QN_LinkKeyStampNow(const QN_LINK_KEY_REF *K)
{
    QN_RcuReadGuard rg;
    QN_CONN *c = KeyConn(K);
    return c != nullptr ? SlotStamp(c->Crypto, K->Slot) : 0;
}

bool QN_ConnLinkKeyed(uint8_t NetId, uint32_t LinkId, uint32_t PeerSiteId)
{
    QN_LINK_KEY_REF k[1];
    return QN_LinkKeysWalk(NetId, LinkId, PeerSiteId, k, 1) != 0;
}

bool QN_ConnLinkProofMake(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof, uint32_t PeerSiteId)
{
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = QN_LinkKeysWalk(NetId, LinkId, PeerSiteId, keys, QN_LINK_KEYS_MAX);
    if (n == 0)
        return false;
    QN_RcuReadGuard rg;
    return QN_LinkKeyProof(&keys[(Nonce & QN_CONN_LINK_PROOF_PICK_MASK) % n], LinkId, Nonce, Proof);
}

bool QN_ConnLinkProofCheck(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof, uint32_t PeerSiteId,
                           uint32_t *ConnId, unsigned NarrowBits)
{
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = QN_LinkKeysWalk(NetId, LinkId, PeerSiteId, keys, QN_LINK_KEYS_MAX);
    QN_RcuReadGuard rg;
    for (uint32_t i = 0; i < n; i++) {
        if (QN_LinkKeyProofRight(&keys[i], LinkId, Nonce, Proof, NarrowBits)) {
            if (ConnId != nullptr)
                *ConnId = keys[i].ConnId;
            return true;
        }
    }
    return false;
}
