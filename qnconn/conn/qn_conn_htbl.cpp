// The connection hash tables. A bucket keeps a few entries inline and grows by overflow blocks
// published at the head of its chain; a block that empties is unlinked once the bucket has at
// least one block's worth of free entries besides its inline ones, and freed after a grace
// period. An entry's pointer and key words are atomics: a reader racing a writer at worst misses
// the entry, or answers another live entry of its key.
//
// Two connections may share an address pair (a renamed connection and its new name, for as long
// as a full configuration keeps both): entries of one key stay in the order they were added, so a
// lookup answers the oldest, and a removal takes the entry of the connection it is given, never
// another one of the same key. An id names one connection: a second one is refused.
#include "qnconn/conn/qn_conn_htbl.h"

#include <string.h>

#include <new>

#include "qnconn/conn/qn_conn_cfg.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_ERR_INIT_NO_MEM_FAILED (-11216)

namespace {

const uint32_t kBucketUsedMax = 50000;

void LogTooLong(QN_CONN_HTBL_KIND Kind, uint32_t Idx, uint16_t Used)
{
    int i = static_cast<int>(Idx), u = static_cast<int>(Used);
    if (Kind == QN_CONN_HTBL_ID)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnId Bucket %d too leng(%d), add Conn to Id Hash tbl failed, Should adjust Hash size\n", i, u);
    else if (Kind == QN_CONN_HTBL_IP4)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnIp4 Bucket %d too leng(%d), add Conn to Ip Tuple Hash tbl failed, Should adjust Hash size\n", i, u);
    else
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnIp5 Bucket %d too leng(%d), add Conn to Ip Tuple Hash tbl failed, Should adjust Hash size\n", i, u);
}

void LogNoMem(QN_CONN_HTBL_KIND Kind, uint32_t Idx)
{
    if (Kind == QN_CONN_HTBL_IP6)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnIp6 Bucket %d alloc mem failed, add Conn to Ip Tuple Hash tbl failed\n", static_cast<int>(Idx));
    else
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnIp5 Bucket %d alloc mem failed, add Conn to Ip Tuple Hash tbl failed\n", static_cast<int>(Idx));
}

template <unsigned KeyWords>
struct Entry {
    std::atomic<QN_CONN *> Conn;
    std::atomic<uint32_t> Key[KeyWords];
};

template <unsigned KeyWords, unsigned PerBlock>
struct Block {
    QN_RCU_HEAD Rcu; // first: the grace-period callback finds the block from it
    std::atomic<uint16_t> Used;
    std::atomic<uint16_t> Free;
    Entry<KeyWords> E[PerBlock];
    std::atomic<Block *> Next;
};

template <unsigned KeyWords, unsigned Inline, unsigned PerBlock>
struct Bucket {
    Entry<KeyWords> E[Inline];
    std::atomic<uint16_t> Used;
    std::atomic<uint16_t> Free;
    std::atomic<Block<KeyWords, PerBlock> *> Head;
    // Odd while a writer changes the bucket: a reader that found nothing looks again unless the
    // bucket stood still under it (entries of one key move while it reads).
    std::atomic<uint32_t> Seq;
    QN_SPINLOCK_T Lock;
};

// KeyWords is 1 for an id, else two addresses of KeyWords / 2 words each that match in either
// order.
template <unsigned KeyWords, unsigned Inline, unsigned PerBlock, unsigned FreeToUnlink, unsigned NBuckets>
class Table {
public:
    typedef Bucket<KeyWords, Inline, PerBlock> BucketT;
    typedef Block<KeyWords, PerBlock> BlockT;
    typedef Entry<KeyWords> EntryT;

    bool Init()
    {
        BucketT *b = new (std::nothrow) BucketT[NBuckets];
        if (b == nullptr)
            return false;
        for (uint32_t i = 0; i < NBuckets; i++) {
            for (auto &e : b[i].E)
                Clear(e);
            b[i].Used.store(0);
            b[i].Free.store(Inline);
            b[i].Head.store(nullptr);
            b[i].Seq.store(0);
            QN_SpinlockInit(&b[i].Lock);
        }
        m_Buckets.store(b, std::memory_order_release);
        return true;
    }

    // After a grace period: no reader sees the table any more.
    void Release()
    {
        BucketT *b = m_Buckets.exchange(nullptr);
        if (b == nullptr)
            return;
        for (uint32_t i = 0; i < NBuckets; i++) {
            QN_SpinLock(&b[i].Lock);
            BlockT *blk = b[i].Head.exchange(nullptr);
            while (blk != nullptr) {
                BlockT *next = blk->Next.load();
                delete blk;
                blk = next;
            }
            b[i].Free.store(0);
            QN_SpinUnlock(&b[i].Lock);
            QN_SpinlockDestroy(&b[i].Lock);
        }
        delete[] b;
    }

    bool Present() const { return m_Buckets.load(std::memory_order_acquire) != nullptr; }

    enum AddResult { kAdded, kFailed, kExists };

    // kFailed when the bucket was too long or the block could not be allocated (logged); kExists
    // when Unique and an entry of the key is there already.
    AddResult Add(uint32_t Idx, const uint32_t *Key, QN_CONN *Conn, QN_CONN_HTBL_KIND Kind, bool Unique)
    {
        BucketT *b = m_Buckets.load(std::memory_order_acquire);
        if (b == nullptr)
            return kFailed;
        BucketT &bk = b[Idx];
        QN_SpinLock(&bk.Lock);
        if (Unique) {
            bool taken = false;
            ForEachEntry(bk, [&](EntryT &E, BlockT *) { return taken = Matches(E, Key); });
            if (taken) {
                QN_SpinUnlock(&bk.Lock);
                return kExists;
            }
        }
        if (bk.Free.load() == 0) {
            if (static_cast<uint32_t>(bk.Used.load()) + PerBlock > kBucketUsedMax) {
                LogTooLong(Kind, Idx, bk.Used.load());
                QN_SpinUnlock(&bk.Lock);
                return kFailed;
            }
            BlockT *blk = new (std::nothrow) BlockT;
            if (blk == nullptr) {
                LogNoMem(Kind, Idx);
                QN_SpinUnlock(&bk.Lock);
                return kFailed;
            }
            blk->Used.store(0);
            blk->Free.store(PerBlock);
            for (auto &e : blk->E)
                Clear(e);
            blk->Next.store(bk.Head.load());
            bk.Free.store(static_cast<uint16_t>(bk.Free.load() + PerBlock));
            bk.Head.store(blk, std::memory_order_release);
        }
        EntryT *slot = nullptr;
        BlockT *owner = nullptr;
        for (auto &e : bk.E)
            if (e.Conn.load() == nullptr) {
                slot = &e;
                break;
            }
        for (BlockT *blk = bk.Head.load(); slot == nullptr && blk != nullptr; blk = blk->Next.load()) {
            if (blk->Free.load() == 0)
                continue;
            for (auto &e : blk->E)
                if (e.Conn.load() == nullptr) {
                    slot = &e;
                    owner = blk;
                    break;
                }
        }
        if (slot == nullptr) { // counts and entries disagree: never expected
            QN_SpinUnlock(&bk.Lock);
            return kFailed;
        }
        // Counted before the entry shows, so no reader skips a bucket or block it is in.
        bk.Used.store(static_cast<uint16_t>(bk.Used.load() + 1), std::memory_order_release);
        bk.Free.store(static_cast<uint16_t>(bk.Free.load() - 1), std::memory_order_release);
        if (owner != nullptr) {
            owner->Used.store(static_cast<uint16_t>(owner->Used.load() + 1), std::memory_order_release);
            owner->Free.store(static_cast<uint16_t>(owner->Free.load() - 1), std::memory_order_release);
        }
        WriteBegin(bk);
        for (unsigned w = 0; w < KeyWords; w++)
            slot->Key[w].store(Key[w], std::memory_order_relaxed);
        // When the free slot lies ahead of entries of the same key, each of those moves one place
        // forward and the new connection takes the last one: the oldest stays first. Only the
        // pointers move (the keys already match); a reader meanwhile sees live connections only.
        EntryT *hole = slot;
        bool past = false;
        ForEachEntry(bk, [&](EntryT &E, BlockT *) {
            if (&E == slot)
                past = true;
            else if (past && Matches(E, Key)) {
                hole->Conn.store(E.Conn.load(std::memory_order_relaxed), std::memory_order_release);
                hole = &E;
            }
            return false;
        });
        hole->Conn.store(Conn, std::memory_order_release);
        WriteEnd(bk);
        QN_SpinUnlock(&bk.Lock);
        return kAdded;
    }

    // Takes out the entry of Conn under Key; other entries of the key stay, in their order.
    void Remove(uint32_t Idx, const uint32_t *Key, const QN_CONN *Conn)
    {
        BucketT *b = m_Buckets.load(std::memory_order_acquire);
        if (b == nullptr)
            return;
        BucketT &bk = b[Idx];
        QN_SpinLock(&bk.Lock);
        WriteBegin(bk);
        bool done = false;
        for (auto &e : bk.E)
            if (Holds(e, Key, Conn)) {
                Clear(e);
                Account(bk, nullptr);
                done = true;
                break;
            }
        std::atomic<BlockT *> *link = &bk.Head;
        for (BlockT *blk = bk.Head.load(); !done && blk != nullptr; link = &blk->Next, blk = blk->Next.load()) {
            if (blk->Used.load() == 0)
                continue;
            for (auto &e : blk->E)
                if (Holds(e, Key, Conn)) {
                    Clear(e);
                    Account(bk, blk);
                    done = true;
                    break;
                }
            if (done && blk->Used.load() == 0 && bk.Free.load() >= FreeToUnlink) {
                link->store(blk->Next.load(), std::memory_order_release);
                bk.Free.store(static_cast<uint16_t>(bk.Free.load() - PerBlock));
                QN_CallRcu(&blk->Rcu, FreeBlock);
            }
        }
        WriteEnd(bk);
        QN_SpinUnlock(&bk.Lock);
    }

    QN_CONN *Lookup(uint32_t Idx, const uint32_t *Key) const
    {
        const BucketT *b = m_Buckets.load(std::memory_order_acquire);
        if (b == nullptr)
            return nullptr;
        const BucketT &bk = b[Idx];
        // An answer counts only when no writer changed the bucket while it was read: a reused
        // entry's key may be read newer than its pointer, and entries of one key move.
        for (int tries = 0; tries < kLookupTries; tries++) {
            const uint32_t before = bk.Seq.load(std::memory_order_acquire);
            if ((before & 1U) != 0)
                continue;
            QN_CONN *c = Find(bk, Key);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (bk.Seq.load(std::memory_order_relaxed) == before)
                return c;
        }
        // Writers that keep the bucket busy: read it under their lock.
        BucketT &locked = const_cast<BucketT &>(bk);
        QN_SpinLock(&locked.Lock);
        QN_CONN *c = Find(bk, Key);
        QN_SpinUnlock(&locked.Lock);
        return c;
    }

    // Inside a read section: every connection of buckets First..Last, each bucket's inline
    // entries before its overflow blocks.
    void Walk(uint32_t First, uint32_t Last, void (*Fn)(QN_CONN *, void *), void *Arg) const
    {
        const BucketT *b = m_Buckets.load(std::memory_order_acquire);
        if (b == nullptr)
            return;
        for (uint32_t i = First; i <= Last && i < NBuckets; i++) {
            const BucketT &bk = b[i];
            if (bk.Used.load(std::memory_order_acquire) == 0)
                continue;
            for (const auto &e : bk.E)
                if (QN_CONN *c = e.Conn.load(std::memory_order_acquire))
                    Fn(c, Arg);
            for (const BlockT *blk = bk.Head.load(std::memory_order_acquire); blk != nullptr;
                 blk = blk->Next.load(std::memory_order_acquire))
                for (const auto &e : blk->E)
                    if (QN_CONN *c = e.Conn.load(std::memory_order_acquire))
                        Fn(c, Arg);
        }
    }

    bool Counts(uint32_t Idx, uint16_t *Used, uint16_t *Free) const
    {
        const BucketT *b = m_Buckets.load(std::memory_order_acquire);
        if (b == nullptr || Idx >= NBuckets)
            return false;
        *Used = b[Idx].Used.load();
        *Free = b[Idx].Free.load();
        return true;
    }

private:
    // Looks again this often at a bucket that writers keep changing: they hold it for a few
    // stores each.
    static constexpr int kLookupTries = 64;

    static void WriteBegin(BucketT &Bk)
    {
        Bk.Seq.store(Bk.Seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }

    static void WriteEnd(BucketT &Bk)
    {
        Bk.Seq.store(Bk.Seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // The connection of the first entry of Key, each entry's pointer read once (a writer may clear
    // or move it between two reads).
    static QN_CONN *Find(const BucketT &Bk, const uint32_t *Key)
    {
        if (Bk.Used.load(std::memory_order_acquire) == 0)
            return nullptr;
        for (const auto &e : Bk.E)
            if (QN_CONN *c = MatchOf(e, Key))
                return c;
        if (static_cast<uint32_t>(Bk.Used.load()) + Bk.Free.load() == Inline)
            return nullptr;
        for (const BlockT *blk = Bk.Head.load(std::memory_order_acquire); blk != nullptr;
             blk = blk->Next.load(std::memory_order_acquire)) {
            if (blk->Used.load(std::memory_order_acquire) == 0)
                continue;
            for (const auto &e : blk->E)
                if (QN_CONN *c = MatchOf(e, Key))
                    return c;
        }
        return nullptr;
    }

    // Under the bucket's lock: Fn(entry, its block or null) on every entry in lookup order until
    // it returns true.
    template <typename F>
    static void ForEachEntry(BucketT &Bk, F Fn)
    {
        for (auto &e : Bk.E)
            if (Fn(e, nullptr))
                return;
        for (BlockT *blk = Bk.Head.load(); blk != nullptr; blk = blk->Next.load())
            for (auto &e : blk->E)
                if (Fn(e, blk))
                    return;
    }

    static bool Holds(const EntryT &E, const uint32_t *Key, const QN_CONN *Conn)
    {
        return E.Conn.load(std::memory_order_relaxed) == Conn && Matches(E, Key);
    }

    static void Clear(EntryT &E)
    {
        E.Conn.store(nullptr, std::memory_order_release);
        for (auto &k : E.Key)
            k.store(0, std::memory_order_relaxed);
    }

    static bool Matches(const EntryT &E, const uint32_t *Key)
    {
        return E.Conn.load(std::memory_order_acquire) != nullptr && KeyIs(E, Key);
    }

    // The entry's connection when it holds one under Key, else null.
    static QN_CONN *MatchOf(const EntryT &E, const uint32_t *Key)
    {
        QN_CONN *c = E.Conn.load(std::memory_order_acquire);
        return c != nullptr && KeyIs(E, Key) ? c : nullptr;
    }

    static bool KeyIs(const EntryT &E, const uint32_t *Key)
    {
        if (KeyWords == 1)
            return E.Key[0].load(std::memory_order_relaxed) == Key[0];
        const unsigned half = KeyWords / 2;
        bool same = true, swapped = true;
        for (unsigned w = 0; w < half; w++) {
            uint32_t a = E.Key[w].load(std::memory_order_relaxed);
            uint32_t b = E.Key[half + w].load(std::memory_order_relaxed);
            same = same && a == Key[w] && b == Key[half + w];
            swapped = swapped && a == Key[half + w] && b == Key[w];
        }
        return same || swapped;
    }

    static void Account(BucketT &Bk, BlockT *Blk)
    {
        Bk.Used.store(static_cast<uint16_t>(Bk.Used.load() - 1));
        Bk.Free.store(static_cast<uint16_t>(Bk.Free.load() + 1));
        if (Blk != nullptr) {
            Blk->Used.store(static_cast<uint16_t>(Blk->Used.load() - 1));
            Blk->Free.store(static_cast<uint16_t>(Blk->Free.load() + 1));
        }
    }

    static void FreeBlock(QN_RCU_HEAD *Head)
    {
        BlockT *blk = reinterpret_cast<BlockT *>(Head);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "delete node=%p\n", static_cast<void *>(blk));
        delete blk;
    }

    std::atomic<BucketT *> m_Buckets{nullptr};
};

Table<1, 10, 60, 70, QN_CONN_ID_HTBL_BUCKETS> g_ConnIdHashTbl;
Table<2, 10, 60, 70, QN_CONN_IP4_HTBL_BUCKETS> g_ConnIp4TupleHashTbl;
Table<8, 9, 24, 33, QN_CONN_IP6_HTBL_BUCKETS> g_ConnIp6TupleHashTbl;
std::atomic<uint32_t> g_HtblIsDeleting{0};

inline uint32_t Hash32(uint32_t X, unsigned Bits)
{
    return (X * 0x9e370001U) >> (32 - Bits);
}

inline uint32_t Rot32(uint32_t X, unsigned K)
{
    return (X << K) | (X >> (32 - K));
}

inline uint64_t Rot64(uint64_t X, unsigned K)
{
    return (X << K) | (X >> (64 - K));
}

void ShortMix(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t &h3)
{
    static const unsigned r[12] = {50, 52, 30, 41, 54, 48, 38, 37, 62, 34, 5, 36};
    for (unsigned i = 0; i < 12; i += 4) {
        h2 = Rot64(h2, r[i]);
        h2 += h3;
        h0 ^= h2;
        h3 = Rot64(h3, r[i + 1]);
        h3 += h0;
        h1 ^= h3;
        h0 = Rot64(h0, r[i + 2]);
        h0 += h1;
        h2 ^= h0;
        h1 = Rot64(h1, r[i + 3]);
        h1 += h2;
        h3 ^= h1;
    }
}

void ShortEnd(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t &h3)
{
    static const unsigned r[11] = {15, 52, 26, 51, 28, 9, 47, 54, 32, 25, 63};
    uint64_t *h[4] = {&h0, &h1, &h2, &h3};
    // Step i: h[(i+3)%4] ^= h[(i+2)%4]; h[(i+2)%4] = rot(...); h[(i+3)%4] += h[(i+2)%4].
    for (unsigned i = 0; i < 11; i++) {
        uint64_t &dst = *h[(i + 3) % 4];
        uint64_t &src = *h[(i + 2) % 4];
        dst ^= src;
        src = Rot64(src, r[i]);
        dst += src;
    }
}

void Words(const uint8_t *Addr, uint32_t *W, unsigned N)
{
    memcpy(W, Addr, N * 4);
}

} // namespace

uint32_t QN_ConnIdHashBucket(uint32_t ConnId)
{
    return Hash32(ConnId, 13);
}

uint32_t QN_ConnIp4HashBucket(uint32_t AddrA, uint32_t AddrB)
{
    uint32_t a = (AddrA > AddrB ? AddrA : AddrB) + 0xdeadbeefU;
    uint32_t b = (AddrA > AddrB ? AddrB : AddrA) + 0xdeadbeefU;
    uint32_t c = 0; // port word: the connection tables use ports 0
    // lookup3 mix
    a -= c;
    a ^= Rot32(c, 4);
    c += b;
    b -= a;
    b ^= Rot32(a, 6);
    a += c;
    c -= b;
    c ^= Rot32(b, 8);
    b += a;
    a -= c;
    a ^= Rot32(c, 16);
    c += b;
    b -= a;
    b ^= Rot32(a, 19);
    a += c;
    c -= b;
    c ^= Rot32(b, 4);
    b += a;
    // lookup3 final
    c ^= b;
    c -= Rot32(b, 14);
    a ^= c;
    a -= Rot32(c, 11);
    b ^= a;
    b -= Rot32(a, 25);
    c ^= b;
    c -= Rot32(b, 16);
    a ^= c;
    a -= Rot32(c, 4);
    b ^= a;
    b -= Rot32(a, 14);
    c ^= b;
    c -= Rot32(b, 24);
    return Hash32(c, 13);
}

uint32_t QN_ConnIp6HashBucket(const uint8_t *AddrA, const uint8_t *AddrB)
{
    uint32_t wa[4], wb[4];
    Words(AddrA, wa, 4);
    Words(AddrB, wb, 4);
    uint32_t sa = wa[0] + wa[1] + wa[2] + wa[3];
    uint32_t sb = wb[0] + wb[1] + wb[2] + wb[3];
    const uint32_t *first = sa > sb ? wa : wb;
    const uint32_t *second = sa > sb ? wb : wa;
    auto W = [](uint32_t x, uint32_t y) { return (static_cast<uint64_t>(x) << 32) + y; };
    const uint64_t seed = 0xdeadbeefdeadbeefULL;
    uint64_t h0 = 0, h1 = 0, h2 = seed, h3 = seed;
    h2 += W(first[0], first[1]);
    h3 += W(first[2], first[3]);
    ShortMix(h0, h1, h2, h3);
    h0 += W(second[0], second[1]);
    h1 += W(second[2], second[3]);
    h2 += 0; // port word
    h3 += seed;
    ShortEnd(h0, h1, h2, h3);
    return Hash32(static_cast<uint32_t>(h0), 12);
}

int QN_ConnHashTblInit(void)
{
    // A stop and a new start of the connection layer use fresh tables.
    QN_ConnHashTblRelease();
    if (!g_ConnIdHashTbl.Init() || !g_ConnIp4TupleHashTbl.Init() || !g_ConnIp6TupleHashTbl.Init()) {
        g_ConnIdHashTbl.Release();
        g_ConnIp4TupleHashTbl.Release();
        g_ConnIp6TupleHashTbl.Release();
        return QN_ERR_INIT_NO_MEM_FAILED;
    }
    g_HtblIsDeleting.store(0, std::memory_order_release);
    return 0;
}

void QN_ConnHashTblRelease(void)
{
    if (!g_ConnIdHashTbl.Present() && !g_ConnIp4TupleHashTbl.Present() && !g_ConnIp6TupleHashTbl.Present())
        return;
    g_HtblIsDeleting.store(1, std::memory_order_release);
    QN_SynchronizeRcu();
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Conn Hash Tbl release\n");
    // Blocks waiting for their grace period go first.
    QN_RcuBarrier();
    g_ConnIdHashTbl.Release();
    g_ConnIp4TupleHashTbl.Release();
    g_ConnIp6TupleHashTbl.Release();
}

int QN_ConnAddToIdHtbl_RCU(QN_CONN *Conn)
{
    if (Conn == nullptr || g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return 0;
    uint32_t key = Conn->Id;
    if (g_ConnIdHashTbl.Add(QN_ConnIdHashBucket(key), &key, Conn, QN_CONN_HTBL_ID, true) ==
        decltype(g_ConnIdHashTbl)::kExists) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "ConnId {%u:%u:%u} already in Id Hash tbl, second Conn %p refused\n", QN_CONN_ID_NETID(key),
               QN_CONN_ID_LABEL(key), QN_CONN_ID_VNI(key), static_cast<void *>(Conn));
        return QN_ERR_QNCONN_EXISTED;
    }
    return 0;
}

int QN_ConnAddToIpTupleHashTbl_RCU(QN_CONN *Conn)
{
    if (Conn == nullptr || Conn->LttSet == nullptr)
        return 0;
    if (g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return 1;
    QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    if (QN_ConnLttIsIpv6(ltt)) {
        uint32_t key[8];
        Words(ltt->LocalIp6, key, 4);
        Words(ltt->PeerIp6, key + 4, 4);
        (void)g_ConnIp6TupleHashTbl.Add(QN_ConnIp6HashBucket(ltt->LocalIp6, ltt->PeerIp6), key, Conn, QN_CONN_HTBL_IP6,
                                        false);
    } else {
        uint32_t key[2] = {ltt->LocalIp4, ltt->PeerIp4};
        (void)g_ConnIp4TupleHashTbl.Add(QN_ConnIp4HashBucket(key[0], key[1]), key, Conn, QN_CONN_HTBL_IP4, false);
    }
    return 0;
}

void QN_ConnUnhashFromIdHtbl_RCU(const QN_CONN *Conn)
{
    if (Conn == nullptr || Conn->Id == 0 || g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return;
    uint32_t key = Conn->Id;
    g_ConnIdHashTbl.Remove(QN_ConnIdHashBucket(key), &key, Conn);
}

void QN_ConnUnhashFromIpHashTbl_RCU(bool IPv6, const uint8_t *AddrA, const uint8_t *AddrB, const QN_CONN *Conn)
{
    if (AddrA == nullptr || AddrB == nullptr || Conn == nullptr ||
        g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return;
    if (IPv6) {
        uint32_t key[8];
        Words(AddrA, key, 4);
        Words(AddrB, key + 4, 4);
        g_ConnIp6TupleHashTbl.Remove(QN_ConnIp6HashBucket(AddrA, AddrB), key, Conn);
    } else {
        uint32_t key[2];
        Words(AddrA, key, 1);
        Words(AddrB, key + 1, 1);
        g_ConnIp4TupleHashTbl.Remove(QN_ConnIp4HashBucket(key[0], key[1]), key, Conn);
    }
}

void QN_ConnUnhashLttFromIpHashTbl_RCU(const QN_CONN *Conn)
{
    const QN_ENG_LTT_CFG *ltt = Conn != nullptr ? Conn->LttSet : nullptr;
    if (ltt == nullptr)
        return;
    // Both families: the peer's parameters may have turned the set's family bit since the
    // connection was entered, never its addresses. At most one table holds it.
    QN_ConnUnhashFromIpHashTbl_RCU(false, reinterpret_cast<const uint8_t *>(&ltt->LocalIp4),
                                   reinterpret_cast<const uint8_t *>(&ltt->PeerIp4), Conn);
    QN_ConnUnhashFromIpHashTbl_RCU(true, ltt->LocalIp6, ltt->PeerIp6, Conn);
}

QN_CONN *QN_ConnLookupById_RCU(uint32_t ConnId)
{
    if (ConnId == 0 || g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return nullptr;
    return g_ConnIdHashTbl.Lookup(QN_ConnIdHashBucket(ConnId), &ConnId);
}

QN_CONN *QN_ConnLookupByLttIp_RCU(bool IPv6, const uint8_t *AddrA, const uint8_t *AddrB)
{
    if (AddrA == nullptr || AddrB == nullptr || g_HtblIsDeleting.load(std::memory_order_acquire) != 0)
        return nullptr;
    QN_CONN *conn;
    if (IPv6) {
        uint32_t key[8];
        Words(AddrA, key, 4);
        Words(AddrB, key + 4, 4);
        conn = g_ConnIp6TupleHashTbl.Lookup(QN_ConnIp6HashBucket(AddrA, AddrB), key);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
               "[%s:%d] %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x --> "
               "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x qnConn=%p\n",
               __func__, __LINE__, AddrA[0], AddrA[1], AddrA[2], AddrA[3], AddrA[4], AddrA[5], AddrA[6], AddrA[7],
               AddrA[8], AddrA[9], AddrA[10], AddrA[11], AddrA[12], AddrA[13], AddrA[14], AddrA[15], AddrB[0], AddrB[1],
               AddrB[2], AddrB[3], AddrB[4], AddrB[5], AddrB[6], AddrB[7], AddrB[8], AddrB[9], AddrB[10], AddrB[11],
               AddrB[12], AddrB[13], AddrB[14], AddrB[15], static_cast<void *>(conn));
    } else {
        uint32_t key[2];
        Words(AddrA, key, 1);
        Words(AddrB, key + 1, 1);
        conn = g_ConnIp4TupleHashTbl.Lookup(QN_ConnIp4HashBucket(key[0], key[1]), key);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[%s:%d] %u.%u.%u.%u --> %u.%u.%u.%u qnConn=%p\n", __func__,
               __LINE__, AddrA[0], AddrA[1], AddrA[2], AddrA[3], AddrB[0], AddrB[1], AddrB[2], AddrB[3],
               static_cast<void *>(conn));
    }
    return conn;
}

void QN_ConnIdHtblWalk_RCU(uint32_t First, uint32_t Last, void (*Fn)(QN_CONN *, void *), void *Arg)
{
    g_ConnIdHashTbl.Walk(First, Last, Fn, Arg);
}

bool QN_ConnHashBucketCounts(QN_CONN_HTBL_KIND Kind, uint32_t Bucket, uint16_t *Used, uint16_t *Free)
{
    if (Used == nullptr || Free == nullptr)
        return false;
    switch (Kind) {
    case QN_CONN_HTBL_ID:
        return g_ConnIdHashTbl.Counts(Bucket, Used, Free);
    case QN_CONN_HTBL_IP4:
        return g_ConnIp4TupleHashTbl.Counts(Bucket, Used, Free);
    case QN_CONN_HTBL_IP6:
        return g_ConnIp6TupleHashTbl.Counts(Bucket, Used, Free);
    }
    return false;
}
