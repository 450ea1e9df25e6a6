// Authenticated control between ends that share keys (qn_ctl_auth.h).
#include "qnconn/conn/qn_ctl_auth.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <new>

#include "qnconn/conn/qn_asks.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_wire_bytes.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

using qn_wire::Be32;
using qn_wire::PutBe32;

constexpr uint8_t kTag0 = 0x51;
constexpr uint8_t kTag1 = 0x54;
constexpr uint8_t kVersion = 1;
// The trailer's bytes the MAC covers: all but the MAC.
constexpr uint32_t kTrailerHead = QN_CTL_TRAILER_LEN - QN_CTL_MAC_LEN;
// Next headers of version 2 whose fields a hop rewrites.
constexpr uint8_t kNhKeepalive = 65;
constexpr uint8_t kNhProbeFirst = 49;
constexpr uint8_t kNhProbeLast = 52;
constexpr uint32_t kHdrV2 = 12;
// Version-1 commands of the path form.
constexpr uint8_t kV1ProbeRequest = 2;
constexpr uint8_t kV1ProbeReply = 3;
constexpr uint8_t kV1PathRequest = 5;
constexpr uint8_t kV1PathReply = 6;
constexpr uint32_t kHdrV1 = 8;
constexpr uint32_t kV1PathLen = 44;

void HeadPut(uint8_t *P, const QN_CTL_TRAILER *T)
{
    P[0] = kTag0;
    P[1] = kTag1;
    P[2] = static_cast<uint8_t>(kVersion << 4 | (T->Flags & QN_CTL_F_ALL));
    P[3] = T->Kind;
    PutBe32(P + 4, T->Life);
    PutBe32(P + 8, T->Count);
    PutBe32(P + 12, T->Answers);
    PutBe32(P + 16, T->Cookie);
}

// The key of a slot, copied out under the context's lock (a key update may be writing it).
bool SlotKey(QN_CONN_CRYPTO *Cc, uint8_t Slot, uint8_t *Key, uint8_t *Len)
{
    if (Cc == nullptr || Slot > 1 || (Cc->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_ESP) == 0 ||
        (Cc->State.load(std::memory_order_acquire) & QN_CONN_CRYPTO_S_LOCK_INITED) == 0)
        return false;
    const uint8_t len = Cc->HmacKeyLen <= QN_CONF_CRYPTO_HMAC_KEY_LEN ? Cc->HmacKeyLen : 0;
    QN_SpinLock(&Cc->Lock);
    const bool held = Cc->Key[Slot].State != 0 && len != 0;
    if (held)
        memcpy(Key, Cc->Key[Slot].HmacKey, len);
    QN_SpinUnlock(&Cc->Lock);
    *Len = len;
    return held;
}

} // namespace

bool QN_CtlTrailerGet(const uint8_t *P, uint32_t Avail, QN_CTL_TRAILER *Out)
{
    if (P == nullptr || Avail < QN_CTL_TRAILER_LEN || P[0] != kTag0 || P[1] != kTag1 || (P[2] >> 4) != kVersion)
        return false;
    Out->Flags = static_cast<uint8_t>(P[2] & QN_CTL_F_ALL);
    Out->Kind = P[3];
    Out->Life = Be32(P + 4);
    Out->Count = Be32(P + 8);
    Out->Answers = Be32(P + 12);
    Out->Cookie = Be32(P + 16);
    memcpy(Out->Mac, P + kTrailerHead, QN_CTL_MAC_LEN);
    return true;
}

void QN_CtlTrailerPut(uint8_t *P, const QN_CTL_TRAILER *T)
{
    HeadPut(P, T);
    memcpy(P + kTrailerHead, T->Mac, QN_CTL_MAC_LEN);
}

uint32_t QN_CtlCanonV2(const uint8_t *Hdr, uint32_t Len, uint8_t *Out)
{
    const uint32_t n = Len < QN_CTL_MSG_MAX ? Len : QN_CTL_MSG_MAX;
    memcpy(Out, Hdr, n);
    if (n < kHdrV2)
        return n;
    // The hash index is the sender's choice for its own receiver; the link id is rewritten at every
    // hop of a label-switched path.
    Out[3] = 0;
    Out[5] = Out[6] = Out[7] = 0;
    // The net byte is each end's own number of its tunnel net.
    Out[8] = 0;
    const uint8_t nh = Out[4];
    if (nh == kNhKeepalive && n >= kHdrV2 + 4) {
        Out[kHdrV2 + 2] = Out[kHdrV2 + 3] = 0; // the MTU, lowered along the path
    } else if (nh >= kNhProbeFirst && nh <= kNhProbeLast && n >= kHdrV2 + 4) {
        Out[kHdrV2 + 1] = static_cast<uint8_t>(Out[kHdrV2 + 1] & ~0x1CU); // the hop index
        Out[kHdrV2 + 2] = Out[kHdrV2 + 3] = 0;                            // the path MTU
    }
    return n;
}

uint32_t QN_CtlCanonV1(const uint8_t *Hdr, uint32_t Len, uint8_t *Out)
{
    const uint32_t n = Len < QN_CTL_MSG_MAX ? Len : QN_CTL_MSG_MAX;
    memcpy(Out, Hdr, n);
    if (n < kHdrV1 + 3)
        return n;
    Out[4] = 0; // the net byte of the label word: each end's own number of its tunnel net
    uint8_t *m = Out + kHdrV1;
    const uint8_t cmd = m[0];
    const bool path = cmd == kV1ProbeRequest || cmd == kV1ProbeReply || cmd == kV1PathRequest || cmd == kV1PathReply;
    if (path && (Out[0] & 0x10) == 0) {
        m[2] = static_cast<uint8_t>(m[2] & ~0x1CU);
        if (n >= kHdrV1 + kV1PathLen)
            m[40] = m[41] = 0;
    }
    return n;
}

bool QN_CtlSlotHeld(QN_CONN_CRYPTO *Crypto, uint8_t Slot)
{
    uint8_t key[QN_CONF_CRYPTO_HMAC_KEY_LEN], len = 0;
    const bool held = SlotKey(Crypto, Slot, key, &len);
    OPENSSL_cleanse(key, sizeof(key));
    return held;
}

uint8_t QN_CtlWorkSlot(const QN_CONN_CRYPTO *Crypto)
{
    return (Crypto->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
}

bool QN_CtlMacOf(QN_CONN_CRYPTO *Crypto, uint8_t Slot, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                 const QN_CTL_TRAILER *T, uint8_t *Mac)
{
    uint8_t key[QN_CONF_CRYPTO_HMAC_KEY_LEN], keyLen = 0;
    if (Len > QN_CTL_MSG_MAX || !SlotKey(Crypto, Slot, key, &keyLen))
        return false;
    // "QNCT", the kind, the id, the message, the trailer: a MAC of one kind, link or connection
    // passes no other check.
    uint8_t in[4 + 1 + 4 + QN_CTL_MSG_MAX + kTrailerHead];
    in[0] = 'Q';
    in[1] = 'N';
    in[2] = 'C';
    in[3] = 'T';
    in[4] = T->Kind;
    PutBe32(in + 5, Id & 0x00FFFFFFU); // without the net byte, each end's own
    memcpy(in + 9, Msg, Len);
    HeadPut(in + 9 + Len, T);
    const uint32_t total = 9 + Len + kTrailerHead;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The library's whole HMAC of every suite's hash: the suite's own SM3 form covers whole blocks
    // only (its packets come padded), which would leave a message's last bytes out.
    const EVP_MD *md = Crypto->HmacAlgo == QN_CRYPTO_HMAC_TYPE_SHA256_128 ? EVP_sha256()
                       : Crypto->HmacAlgo == QN_CRYPTO_HMAC_TYPE_SHA1_96  ? EVP_sha1()
                       : Crypto->HmacAlgo == QN_CRYPTO_HMAC_TYPE_SM3      ? EVP_sm3()
                                                                          : nullptr;
    const bool ok =
        md != nullptr && HMAC(md, key, keyLen, in, total, digest, &dlen) != nullptr && dlen >= QN_CTL_MAC_LEN;
    if (ok)
        memcpy(Mac, digest, QN_CTL_MAC_LEN);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

bool QN_CtlMacRight(QN_CONN_CRYPTO *Crypto, uint8_t Slot, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                    const QN_CTL_TRAILER *T)
{
    uint8_t mac[QN_CTL_MAC_LEN];
    return QN_CtlTrailerMacGiven(T) && QN_CtlMacOf(Crypto, Slot, Id, Msg, Len, T, mac) &&
           CRYPTO_memcmp(mac, T->Mac, QN_CTL_MAC_LEN) == 0;
}

void QN_CtlSenderStart(QN_CTL_SENDER *S)
{
    uint32_t life = 0;
    while (life == 0)
        life = QN_AskCookieNew();
    S->Life.store(life, std::memory_order_release);
    S->Count.store(0, std::memory_order_release);
}

uint32_t QN_CtlSenderNext(QN_CTL_SENDER *S)
{
    uint32_t n = S->Count.fetch_add(1, std::memory_order_acq_rel) + 1;
    return n != 0 ? n : S->Count.fetch_add(1, std::memory_order_acq_rel) + 1;
}

QN_CTL_FRESHNESS QN_CtlFreshTake(QN_CTL_FRESH *F, uint32_t Life, uint32_t Count, uint32_t CookieEpoch)
{
    if (F->Taken == 0 || Life != F->Life) {
        // Another life (the asker started anew, or a replay of an older one): only a cookie given
        // since the life before was taken shows that it is the asker's now.
        if (CookieEpoch == 0 || CookieEpoch < F->SinceEpoch)
            return QN_CTL_FRESH_UNBOUND;
        F->Taken = 1;
        F->Life = Life;
        F->Top = Count;
        // Every earlier count of the life went out before the cookie that takes it: not believed
        // then (answered as untaken, or lost), so a copy of it is not believed now either.
        F->Seen = ~0ULL;
        return QN_CTL_FRESH_ADOPTED;
    }
    const int32_t ahead = static_cast<int32_t>(Count - F->Top);
    if (ahead > 0) {
        F->Seen = ahead >= 64 ? 1 : (F->Seen << ahead) | 1;
        F->Top = Count;
        return QN_CTL_FRESH_TAKEN;
    }
    const uint32_t back = static_cast<uint32_t>(-ahead);
    if (back >= 64 || (F->Seen & (1ULL << back)) != 0)
        return QN_CTL_FRESH_REPLAY;
    F->Seen |= 1ULL << back;
    return QN_CTL_FRESH_TAKEN;
}

QN_CTL_FRESHNESS QN_CtlFreshPeek(const QN_CTL_FRESH *F, uint32_t Life, uint32_t Count, uint32_t CookieEpoch)
{
    QN_CTL_FRESH copy = *F;
    return QN_CtlFreshTake(&copy, Life, Count, CookieEpoch);
}

void QN_CtlFreshSince(QN_CTL_FRESH *F, uint32_t Epoch)
{
    F->SinceEpoch = Epoch;
}

void QN_CtlFreshReset(QN_CTL_FRESH *F)
{
    *F = QN_CTL_FRESH{};
}

namespace {

uint64_t Le64(const uint8_t *P)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | P[i];
    return v;
}

// FNV-1a under the table's random key: which slot a source lands in is not the sender's choice.
uint32_t SlotOf(const QN_SRC_TABLE *T, const QN_INET_ADDR *Ip, uint16_t Port)
{
    uint64_t h = 1469598103934665603ULL ^ Le64(T->Key) ^ (Le64(T->Key + 8) << 1);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(Ip);
    for (size_t i = 0; i < sizeof(*Ip); i++)
        h = (h ^ b[i]) * 1099511628211ULL;
    h = (h ^ (Port >> 8)) * 1099511628211ULL;
    h = (h ^ (Port & 0xFF)) * 1099511628211ULL;
    h ^= h >> 29;
    return static_cast<uint32_t>(h % QN_SRC_TABLE_SIZE);
}

void Refill(QN_SRC_ENTRY *E, const QN_SRC_RATE *Rates, uint64_t NowMs)
{
    const uint64_t dt = NowMs > E->LastMs ? NowMs - E->LastMs : 0;
    for (unsigned k = 0; k < QN_SRC_KINDS; k++) {
        const uint64_t full = static_cast<uint64_t>(Rates[k].Burst) * 1000U;
        const uint64_t t = E->MilliTokens[k] + dt * Rates[k].PerSec;
        E->MilliTokens[k] = static_cast<uint32_t>(t < full ? t : full);
    }
    E->LastMs = NowMs;
}

// Whether an entry holds nothing any more: every bucket would be full again.
bool Idle(const QN_SRC_ENTRY &E, const QN_SRC_RATE *Rates, uint64_t NowMs)
{
    if (E.Used == 0)
        return true;
    const uint64_t dt = NowMs > E.LastMs ? NowMs - E.LastMs : 0;
    for (unsigned k = 0; k < QN_SRC_KINDS; k++)
        if (E.MilliTokens[k] + dt * Rates[k].PerSec < static_cast<uint64_t>(Rates[k].Burst) * 1000U)
            return false;
    return true;
}

void Fresh(QN_SRC_ENTRY *E, const QN_INET_ADDR *Ip, uint16_t Port, const QN_SRC_RATE *Rates, uint64_t NowMs)
{
    E->Ip = *Ip;
    E->Port = Port;
    E->Used = 1;
    E->LastMs = NowMs;
    for (unsigned k = 0; k < QN_SRC_KINDS; k++)
        E->MilliTokens[k] = Rates[k].Burst * 1000U;
}

bool Take(QN_SRC_ENTRY *E, unsigned Kind, const QN_SRC_RATE *Rates, uint64_t NowMs)
{
    Refill(E, Rates, NowMs);
    if (E->MilliTokens[Kind] < 1000U)
        return false;
    E->MilliTokens[Kind] -= 1000U;
    return true;
}

constexpr unsigned kProbes = 8;

} // namespace

bool QN_SrcTake(QN_SRC_TABLE *T, const QN_INET_ADDR *Ip, uint16_t Port, unsigned Kind, const QN_SRC_RATE *Rates,
                uint64_t NowMs)
{
    if (Kind >= QN_SRC_KINDS)
        return false;
    if (T->Entries == nullptr) {
        T->Entries = new (std::nothrow) QN_SRC_ENTRY[QN_SRC_TABLE_SIZE]();
        if (T->Entries == nullptr)
            return false;
        if (RAND_bytes(T->Key, sizeof(T->Key)) != 1)
            memset(T->Key, 0x5A, sizeof(T->Key));
        Fresh(&T->Overflow, Ip, 0, Rates, NowMs);
    }
    const uint32_t at = SlotOf(T, Ip, Port);
    QN_SRC_ENTRY *free = nullptr;
    for (unsigned i = 0; i < kProbes; i++) {
        QN_SRC_ENTRY &e = T->Entries[(at + i) % QN_SRC_TABLE_SIZE];
        if (e.Used != 0 && e.Port == Port && memcmp(&e.Ip, Ip, sizeof(*Ip)) == 0)
            return Take(&e, Kind, Rates, NowMs);
        if (free == nullptr && Idle(e, Rates, NowMs))
            free = &e;
    }
    if (free != nullptr) {
        Fresh(free, Ip, Port, Rates, NowMs);
        return Take(free, Kind, Rates, NowMs);
    }
    return Take(&T->Overflow, Kind, Rates, NowMs);
}

void QN_SrcTableFree(QN_SRC_TABLE *T)
{
    delete[] T->Entries;
    T->Entries = nullptr;
}
