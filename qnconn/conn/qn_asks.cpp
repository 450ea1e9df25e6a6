// Replies bound to what the asker chose (qn_asks.h).
#include "qnconn/conn/qn_asks.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>

#include <openssl/evp.h>

namespace {

struct StampSource {
    std::once_flag Once;
    EVP_CIPHER_CTX *Ctx = nullptr;
    std::atomic<uint64_t> Count{0};
};
StampSource s_Stamp;

void FillRandom(uint8_t *Out, size_t Len)
{
    size_t got = 0;
    while (got < Len) {
        const ssize_t n = getrandom(Out + got, Len - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            abort(); // the kernel's random source is gone: nothing to draw stamps from
    }
}

} // namespace

uint64_t QN_AskStampNew(void)
{
    // AES-128 of a counter under a key of this process: one block per stamp, no system call.
    std::call_once(s_Stamp.Once, [] {
        uint8_t key[16];
        FillRandom(key, sizeof(key));
        s_Stamp.Ctx = EVP_CIPHER_CTX_new();
        if (s_Stamp.Ctx == nullptr || EVP_EncryptInit_ex(s_Stamp.Ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1)
            abort();
        EVP_CIPHER_CTX_set_padding(s_Stamp.Ctx, 0);
        OPENSSL_cleanse(key, sizeof(key));
    });
    static std::mutex lock; // an EVP context is not to be shared between threads unguarded
    for (;;) {
        const uint64_t n = s_Stamp.Count.fetch_add(1, std::memory_order_relaxed);
        uint8_t in[16] = {}, out[32];
        for (int i = 0; i < 8; i++)
            in[i] = static_cast<uint8_t>(n >> (8 * i));
        int len = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (EVP_EncryptUpdate(s_Stamp.Ctx, out, &len, in, sizeof(in)) != 1 || len != 16)
                abort();
        }
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | out[i];
        if (v != 0)
            return v;
    }
}

void QN_AskKeep(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs)
{
    QN_ASK &a = Ring->Asks[Ring->Next % QN_ASKS];
    Ring->Next = static_cast<uint8_t>((Ring->Next + 1) % QN_ASKS);
    a.Stamp = Stamp;
    a.SentMs = NowMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
    a.Live = 1;
}

bool QN_AskAnswered(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    for (QN_ASK &a : Ring->Asks) {
        if (a.Live != 0 && a.Stamp == Stamp && a.Seq == (Seq & 7)) {
            a.Live = 0;
            *SentMs = a.SentMs;
            return true;
        }
    }
    return false;
}

void QN_FanAskKeep(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs, uint64_t Paths)
{
    QN_FAN_ASK &a = Ring->Asks[Ring->Next % QN_FAN_ASKS];
    Ring->Next = static_cast<uint8_t>((Ring->Next + 1) % QN_FAN_ASKS);
    a.Stamp = Stamp;
    a.Awaiting = Paths;
    a.SentMs = NowMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
}

bool QN_FanAskAnswered(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, unsigned Path, uint32_t *SentMs)
{
    if (Path >= 64)
        return false;
    const uint64_t bit = 1ULL << Path;
    for (QN_FAN_ASK &a : Ring->Asks) {
        if ((a.Awaiting & bit) != 0 && a.Stamp == Stamp && a.Seq == (Seq & 7)) {
            a.Awaiting &= ~bit;
            *SentMs = a.SentMs;
            return true;
        }
    }
    return false;
}
