// ESP for the engine's tunnel packets: the submission half (header and trailer in place, then
// encryption, or parse, authentication and decryption), the completion lists and the completion
// half that finishes each packet and calls the engine back.
#include "qnconn/conn/qn_conn_esp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/processor/qn_processor.h"
#include "securityengine/CryptoAlgo/qn_sm3.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

// Runs ESP over the engine's tunnel packets in two halves joined by queues. QN_IPSecAsynHandle
// sets the packet's data bounds, takes a record from a fixed pool (or parks the packet until one
// is free) and Submit finds the connection by id, then builds or parses the ESP layout. The record
// goes onto an encrypt, decrypt or failure list and the engine's CPU is woken.
// QN_CryptoPktListProcess later empties those lists, finishes the work, calls the engine back
// through Finish and returns the record to the pool. QN_IPSecAsynModInit must run before packets
// are handled, and completions stay queued until QN_IPSecAsynEnable turns them on.
QN_IPSEC_STATS g_IpsecStats;

namespace {

// Relaxed order is enough because the counters order no other memory; nothing may be inferred
// about a packet's state from seeing a count change.
#define ESP_INC(Name) g_IpsecStats.Name.fetch_add(1, std::memory_order_relaxed)

constexpr uint8_t kEspProto = 50;
// SPI (4 bytes) and sequence number (4 bytes). Together with kIvLen this makes the 24 bytes
// between the IP headers and the ciphertext.
constexpr uint32_t kEspHdr = 8;
// Doubles as the cipher block size when received lengths are checked in _QN_IPSecPktParse.
constexpr uint32_t kIvLen = 16;
constexpr uint32_t kSeHmacPadMax = 72; // what the SM3 MAC padding writes at most behind the data
constexpr uint32_t kSeKeyBuf = QN_CRYPTO_SM4_HMAC_KEY_LEN;

// FIFO linked through the records' Next. Head and Tail are both null when it is empty, and both
// change under Lock.
struct PktList {
    QN_CRYPTO_PKT *Head = nullptr;
    QN_CRYPTO_PKT *Tail = nullptr;
    QN_SPINLOCK_T Lock;
    // Written under Lock but read without it by QN_CryptoPktListProcess, so that an idle run costs
    // four loads and no lock.
    std::atomic<uint32_t> Count{0};
};

// Packets whose submission found no record wait here, in order, for records that completions give
// back: a burst larger than the pool is slowed, never dropped (a dropped hand-off of an accelerated
// connection's segment resets that connection). Context, direction and engine ride in the packet's
// private bytes; the packets are linked through NextPacket.
struct NoMemList {
    QN_OPAQUE_PACKET *Head = nullptr;
    QN_OPAQUE_PACKET *Tail = nullptr;
    QN_SPINLOCK_T Lock;
    // Besides telling whether there is something to drain, a nonzero count makes
    // QN_IPSecAsynHandle queue new packets behind the waiting ones, which keeps their order.
    std::atomic<uint32_t> Count{0};
};

// Both callbacks are process-wide and shared by the engines. They are read and written with atomic
// builtins, since an engine may unregister while completions run.
QN_ASYN_CRYPT_CB_FN gs_AsynEncapCallBackToEngine = nullptr;
QN_ASYN_CRYPT_CB_FN gs_AsynDecapCallBackToEngine = nullptr;
// Engines registered now: the step from 0 to 1 installs the callbacks and the step from 1 to 0
// clears them.
std::atomic<uint32_t> gs_AsynCryptCBFnInitCnt{0};
// Gates the completion half alone. Submissions are still accepted while it is false and wait on
// the lists.
std::atomic<bool> s_Enabled{false};

// The "CryptoPkt" pool: a fixed block of records and a stack of free ones.
QN_CRYPTO_PKT *gs_CryptoPktCache = nullptr;
QN_CRYPTO_PKT *s_Free = nullptr;
QN_SPINLOCK_T s_FreeLock;
// Records taken from the pool and not yet given back, whether being worked on or queued.
std::atomic<uint32_t> s_InFlight{0};

// Encrypt and decrypt lists hold records that got through submission, the back-to-engine list
// those that failed it. A record is on one of them at a time, because they share its Next link.
PktList *g_EnCryptPktList = nullptr;
PktList *g_DeCryptPktList = nullptr;
PktList *g_BackToEngineList = nullptr;
NoMemList *s_NoMemList = nullptr;

// Null means the pool is empty or the module is not started; the caller then has to keep the
// packet itself.
QN_CRYPTO_PKT *PoolTake()
{
    if (gs_CryptoPktCache == nullptr)
        return nullptr;
    QN_SpinLock_BH(&s_FreeLock);
    QN_CRYPTO_PKT *r = s_Free;
    if (r != nullptr)
        s_Free = r->Next;
    QN_SpinUnlock_BH(&s_FreeLock);
    if (r != nullptr) {
        // Later steps rely on zeroed fields: Flags 0 means the packet has no ESP work, DigestDone
        // 0 asks for a MAC, CardRet 0 means no error and ConnId 0 means no connection was found.
        // The wipe needs no lock, as the popped record belongs to this caller.
        memset(static_cast<void *>(r), 0, sizeof(*r));
        s_InFlight.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
}

// R must be off every list and its packet already handed on. From the unlock another thread may
// take and wipe it, so the caller must not read it afterwards.
void PoolGive(QN_CRYPTO_PKT *R)
{
    QN_SpinLock_BH(&s_FreeLock);
    R->Next = s_Free;
    s_Free = R;
    QN_SpinUnlock_BH(&s_FreeLock);
    s_InFlight.fetch_sub(1, std::memory_order_relaxed);
}

// Gives R away: once the lock is released a run on another thread may finish and recycle it. That
// is why the engine comes in as an argument and is not read from R for the wake-up.
void _QN_CryptoPktListEnqueue(PktList *L, QN_CRYPTO_PKT *R, uint8_t Cpu)
{
    // One list of each kind serves every engine; Cpu names the engine the work is for.
    R->Next = nullptr;
    QN_SpinLock_BH(&L->Lock);
    if (L->Tail != nullptr)
        L->Tail->Next = R;
    else
        L->Head = R;
    L->Tail = R;
    L->Count.fetch_add(1, std::memory_order_relaxed);
    QN_SpinUnlock_BH(&L->Lock);
    // The engine takes its finished work back on its own run: wake it, or the last packet of a
    // burst waits for the engine's next timer.
    const uint8_t cpu = QN_EngineGetCpuId(Cpu);
    // 255 is the answer for an engine with no CPU to wake; the record then waits for whichever run
    // comes next.
    if (cpu != 255)
        QN_ProcessorSched(cpu, QN_PROCESSOR_TASK_ENGINE);
}

// Detaches the whole chain in one short lock hold, so crypto and callbacks run unlocked and may
// queue new records meanwhile. The caller walks the result through Next.
QN_CRYPTO_PKT *_QN_CryptoPktListDequeueAll(PktList *L)
{
    QN_SpinLock_BH(&L->Lock);
    QN_CRYPTO_PKT *h = L->Head;
    L->Head = L->Tail = nullptr;
    L->Count.store(0, std::memory_order_relaxed);
    QN_SpinUnlock_BH(&L->Lock);
    return h;
}

void _QN_IPSecAsyncPktHandleLatencyCalcu(const QN_CRYPTO_PKT *R)
{
    // The bounds are strict and a record counts in one bucket at most: 11 ms goes to the 10 ms
    // counter, 10 ms to the 5 ms one, and 1 ms or less to none. A clock that stepped back gives 0
    // instead of a huge unsigned difference.
    const uint64_t now = QN_GetCurrentMsecs();
    const uint64_t d = now > R->TimeMs ? now - R->TimeMs : 0;
    if (d > 10)
        ESP_INC(asyn_pktlist_handle_latency_ge_10ms);
    else if (d > 5)
        ESP_INC(asyn_pktlist_handle_latency_ge_5ms);
    else if (d > 2)
        ESP_INC(asyn_pktlist_handle_latency_ge_2ms);
    else if (d > 1)
        ESP_INC(asyn_pktlist_handle_latency_ge_1ms);
}

// Hands the packet to the engine, or with a null Pkt tells it that the packet behind Ctx was
// dropped. The pointer is loaded once into cb, so an unregistration between the test and the call
// cannot make it null.
void BackToEngine(bool Encap, QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    QN_ASYN_CRYPT_CB_FN cb =
        __atomic_load_n(Encap ? &gs_AsynEncapCallBackToEngine : &gs_AsynDecapCallBackToEngine, __ATOMIC_ACQUIRE);
    if (cb == nullptr) {
        if (Encap)
            ESP_INC(ipsec_encap_cb_invalid_drop);
        else
            ESP_INC(ipsec_decap_cb_invalid_drop);
        // With nobody to take the packet it has to be freed here, or it would leak.
        if (Pkt != nullptr)
            QN_OpaquePacketDestory(Pkt);
        return;
    }
    cb(Pkt, Ctx);
}

void _QN_IPSecBackToEngineAfterEncap(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    (void)EngineId;
    BackToEngine(true, Pkt, Ctx);
}

void _QN_IPSecBackToEngineAfterDecap(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    (void)EngineId;
    BackToEngine(false, Pkt, Ctx);
}

// A failed submission: the packet goes, the record waits to tell the engine.
void _QN_IPSecBackToEngineAsync(QN_CRYPTO_PKT *R)
{
    // The callback is not made from inside the engine's own submission call. The record is queued,
    // and QN_CryptoPktListProcess reports the loss through Finish with a null packet.
    if (R->Packet != nullptr) {
        QN_OpaquePacketDestory(R->Packet);
        // Finish destroys a packet still set on a failed record, so without this it would be freed
        // twice.
        R->Packet = nullptr;
    }
    // The latency of a failed record is counted from the failure, not from the submission.
    R->TimeMs = QN_GetCurrentMsecs();
    _QN_CryptoPktListEnqueue(g_BackToEngineList, R, R->EngineId);
}

// The connection that counted a received record's datagram, and its link: the one it arrived by
// (for a duplicated pair, not necessarily the master whose tunnel names the record). A record the
// engine gathered or copied names no datagram: it is its tunnel's connection when that is one of
// no pair, else none (a pair's record then counts where it came, which no copy says).
QN_CONN *ArrivalOf_RCU(const QN_CRYPTO_PKT *R, uint32_t *LinkId)
{
    *LinkId = 0;
    // Sent records brought no datagram, and a ConnId of 0 means none was settled for the record.
    // The caller must hold the RCU read side for as long as it uses the connection returned.
    if (R->IsEncap != 0 || R->ConnId == 0)
        return nullptr;
    if (R->ArrivalConnId != 0) {
        *LinkId = R->ArrivalLinkId;
        return QN_ConnLookupById_RCU(R->ArrivalConnId);
    }
    QN_CONN *c = QN_ConnLookupById_RCU(R->ConnId);
    // For a record without arrival data LinkId stays 0. A member of a duplicated pair is refused
    // here because the record could have come over either connection, and charging the wrong one
    // would skew its counts.
    return c != nullptr && !QN_ConnIsDupConn_NL(c) ? c : nullptr;
}

// A received record refused (not ESP, its lengths, key slot, replay window, ICV or padding): the
// datagram that brought it was counted as received by its connection and its link on arrival,
// before anything could check it; it is taken back from both, so that nothing refused counts as
// received.
void DecapRefused(const QN_CRYPTO_PKT *R)
{
    QN_RcuReadGuard rg;
    uint32_t link = 0;
    // Must equal what was added on arrival, layer-3 size plus 14, or the counters drift: a
    // datagram of 1400 bytes takes back 1414.
    if (QN_CONN *c = ArrivalOf_RCU(R, &link))
        QN_ConnRefusedOnArrival(c, link, static_cast<uint64_t>(R->RxBytes) + 14U);
}

// A received record that passed its ICV and padding checks: only a holder of the connection's
// keys made it, so its connection heard its peer.
void DecapHeard(const QN_CRYPTO_PKT *R)
{
    QN_RcuReadGuard rg;
    uint32_t link = 0;
    if (QN_CONN *c = ArrivalOf_RCU(R, &link))
        QN_ConnHeard(c);
}

// Takes R over, packet included. Whatever still needs the record, such as DecapRefused, has to run
// before this call.
void FailSubmission(QN_CRYPTO_PKT *R)
{
    if (R->IsEncap != 0)
        ESP_INC(ipsec_encap_error_drop);
    else
        ESP_INC(ipsec_decap_error_drop);
    _QN_IPSecBackToEngineAsync(R);
}

// Comparison whose time does not depend on where the bytes differ.
bool SameIcv(const uint8_t *A, const uint8_t *B, uint32_t Len)
{
    // volatile keeps the compiler from ending the loop at the first difference. Differences are
    // collected with OR, so a single unequal bit survives to the end.
    volatile uint8_t d = 0;
    for (uint32_t i = 0; i < Len; i++)
        d = static_cast<uint8_t>(d | (A[i] ^ B[i]));
    return d == 0;
}

// One flag bit picks which of the two key slots is the working one. The flag can change between
// two calls, so steps that must agree on a slot should share one result, as EncapSteps does for
// SPI, sequence number and IV.
uint8_t WorkIdx(const QN_CONN_CRYPTO *C)
{
    return (C->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
}

// The receive slot for Spi (network order) by the key-update rules; -1 when none may be used.
int RxSlot(const QN_CONN_CRYPTO *C, uint32_t Spi)
{
    // Outside a key update the working slot is used and the SPI is not compared. During one, both
    // slots may be live: the working slot must be in state 3 and the negotiated one in state 4,
    // and the SPI must equal that slot's KeyTimestamp, so old and new keys can overlap without a
    // packet being tried under the wrong one.
    const uint8_t work = WorkIdx(C);
    if ((C->State.load(std::memory_order_acquire) & QN_CONN_CRYPTO_S_KEY_UPDATE) == 0)
        return work;
    if (C->Key[work].State == 3 && C->Key[work].KeyTimestamp == Spi)
        return work;
    const uint8_t alt = (C->Flags.load(std::memory_order_acquire) & QN_CONN_CRYPTO_F_NEGO_IDX) != 0 ? 1 : 0;
    if (C->Key[alt].State == 4 && C->Key[alt].KeyTimestamp == Spi)
        return alt;
    return -1;
}

bool IsIpv6ExtHdr(uint8_t Nh)
{
    // Hop-by-hop options, routing, destination options and authentication header. ESP (50) is not
    // among them, so the walk in LocatePayload stops at an ESP header and reports it as the
    // payload.
    return Nh == 0 || Nh == 43 || Nh == 60 || Nh == 51;
}

// The IP payload of the packet at L3 (Avail bytes held): its offset from L3 and the offset of
// the byte that names its protocol. False when a header does not fit.
bool LocatePayload(const uint8_t *L3, uint32_t Avail, bool V6, uint32_t *PayloadOfs, uint32_t *ProtoOfs)
{
    if (!V6) {
        if (Avail < 20)
            return false;
        // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24. Values below 20
        // or beyond the held bytes are refused before anything relies on them.
        const uint32_t ihl = (L3[0] & 0x0FU) * 4U;
        if (ihl < 20 || ihl > Avail)
            return false;
        *PayloadOfs = ihl;
        *ProtoOfs = 9;
        return true;
    }
    if (Avail < 40)
        return false;
    // Offset 6 is the fixed header's next-header byte and 40 the first byte behind that header.
    uint32_t protoOfs = 6, ofs = 40;
    while (IsIpv6ExtHdr(L3[protoOfs])) {
        // The length byte is the second one of the extension header, so two bytes must be held
        // before it is read.
        if (ofs + 2 > Avail)
            return false;
        // The authentication header counts 4-byte units less two, the others 8-byte units less
        // one: a length byte of 4 means 24 bytes for the former and 40 for the latter. Either way
        // at least 8 bytes are consumed, so the loop ends.
        const uint32_t len =
            L3[protoOfs] == 51 ? (static_cast<uint32_t>(L3[ofs + 1]) + 2U) * 4U : (L3[ofs + 1] + 1U) * 8U;
        if (ofs + len > Avail)
            return false;
        // An extension header names its successor in its first byte, so the protocol byte to patch
        // later is the last one the walk reached.
        protoOfs = ofs;
        ofs += len;
    }
    *PayloadOfs = ofs;
    *ProtoOfs = protoOfs;
    return true;
}

// Offset from Buf of the first byte behind the data. It is derived from Data and DataLen, so it
// moves with each push, pull, put or trim and must be taken again after them.
uint32_t TailOfs(const QN_ENV_PACKET *E)
{
    return static_cast<uint32_t>(E->Data - E->Buf) + E->DataLen;
}

// Adjusts a big-endian length field in place, modulo 65536. Callers check the range first: 0x05DC
// (1500) plus 60 becomes 0x0618 (1560).
void AddBe16(uint8_t *P, int32_t Delta)
{
    const uint16_t v = static_cast<uint16_t>(((P[0] << 8) | P[1]) + Delta);
    P[0] = static_cast<uint8_t>(v >> 8);
    P[1] = static_cast<uint8_t>(v);
}

// A unique block under the slot's key: the IV cannot be predicted by anyone without the key.
int MakeIv(const QN_CONN_CRYPTO_SA_CIPHER *Sa, const uint8_t *SpiSeq, uint8_t *Iv)
{
    // The block is SPI, sequence number, zeros and a fixed last byte. As the sequence number
    // differs between packets of one key, so does the encrypted block; the caller must therefore
    // have written both ESP fields before asking for an IV.
    uint8_t in[kIvLen] = {0};
    memcpy(in, SpiSeq, 8);
    in[15] = 0x49;
    return QN_CryptoCipherEncryptOneBlock(&Sa->Tfm, Iv, in);
}

void SeKeyBuf(const QN_CONN_CRYPTO *C, const QN_CONN_CRYPTO_KEY &K, uint8_t *Buf)
{
    // Cipher key first, MAC key directly behind it, zeros to the end. Nothing here limits the two
    // lengths: callers compare their sum with kSeKeyBuf beforehand.
    memset(Buf, 0, kSeKeyBuf);
    memcpy(Buf, K.CipherKey, C->CipherKeyLen);
    memcpy(Buf + C->CipherKeyLen, K.HmacKey, C->HmacKeyLen);
}

// The HMAC padding the security engine needs behind the authenticated part: 0 with the padded
// length in CbParam, or a negative code.
int _QN_IPSecPaddingProcessBySE_RCU(QN_CRYPTO_PKT *R, bool Encap)
{
    QN_OPAQUE_PACKET *pkt = R->Packet;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    // The first call only asks for the padded length, so the buffer can be grown before the second
    // one writes.
    uint32_t total = ps.AuthDataLen, padded = ps.AuthDataLen;
    int ret = QN_CryptoGetDataPadLen(CRYPTO_PADDING_MECH_MACH, &total, &padded);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "QN_SE DataPadding Check error, uiDataInLen=%d, paddedDataInLen=%d, ret %x.", ps.AuthDataLen, padded,
               ret);
        return QN_ERR_CRYPTO_FAILED;
    }
    const uint32_t need = ps.AuthDataOfs + padded + kSeHmacPadMax;
    const uint32_t have = e->BufSize;
    if (need > have) {
        // Pointers into Buf are formed after this call, since growing the tail may move the
        // buffer.
        if (QN_PlatformOpaquePacketExpandTailRoom(e, need - have) != 0) {
            if (Encap)
                ESP_INC(ipsec_encap_expand_tail_drop);
            else
                ESP_INC(ipsec_decap_expand_tail_drop);
            return QN_ERR_CRYPTO_FAILED;
        }
    }
    // Both lengths are in-out arguments and are set again for the writing call. The padding lands
    // right behind the authenticated part, on the ICV's place in the packet, which is why a
    // received ICV is saved beforehand; DataLen does not change, so the padding is not sent.
    total = ps.AuthDataLen;
    uint32_t held = ps.AuthDataLen;
    ret = QN_CryptoDataPadding(CRYPTO_PADDING_MECH_MACH, &total, e->Buf + ps.AuthDataOfs, &held,
                               static_cast<uint32_t>(e->BufSize - ps.AuthDataOfs));
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "QN_SE DataPadding Action error, uiDataInLen=%d, paddedDataInLen=%d, ret %x.", ps.AuthDataLen, held,
               ret);
        return QN_ERR_CRYPTO_FAILED;
    }
    R->CbParam.UsrData = R;
    // The padded length, not AuthDataLen: the security engine is given the data with its MAC
    // padding already in place.
    R->CbParam.DataOutLen = held;
    R->CbParam.DataOut = e->Buf + ps.AuthDataOfs;
    R->CbParam.HmacOutLen = QN_CRYPTO_HMAC_SM3_LEN;
    R->CbParam.HmacOut = ps.Digest;
    return 0;
}

int _QN_IPSecEncryptSync_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_ENV_PACKET *e = &R->Packet->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    R->CbParam.DataOutLen = e->DataLen;
    uint8_t iv[kIvLen];
    // A copy, so that the IV in the packet goes out as written whatever the cipher does with its
    // argument.
    memcpy(iv, e->Buf + ps.ivOfs, kIvLen);
    const uint8_t w = WorkIdx(C);
    QN_CONN_CRYPTO_SA_CIPHER *sc = __atomic_load_n(&C->SaCipher[w], __ATOMIC_ACQUIRE);
    QN_CONN_CRYPTO_SA_HMAC *sh = __atomic_load_n(&C->SaHmac[w], __ATOMIC_ACQUIRE);
    // The MAC handle is not used until post-processing, but a missing one is caught here, before
    // the payload is enciphered for nothing.
    if (sc == nullptr || sh == nullptr) {
        ESP_INC(encrypt_psk_tfm_invalid_drop);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "get encrypt tmf failed, ciphertfm = %p, hmactfm = %p",
               static_cast<void *>(sc), static_cast<void *>(sh));
        return QN_ERR_CRYPTO_FAILED;
    }
    // Enciphers in place. The MAC has to cover the ciphertext and is computed later, in
    // _QN_IPSecEncryptPktPostProcess, because DigestDone is still 0.
    const int r = QN_CryptoCipherEncryptCBC(&sc->Tfm, iv, kIvLen, e->Buf + ps.plainOfs, e->Buf + ps.plainOfs,
                                            ps.plainlen, nullptr, nullptr, nullptr);
    if (r != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "encrypt cipher failed ret=%d", r);
        ESP_INC(encrypt_cbc_failed);
        return QN_ERR_CRYPTO_FAILED;
    }
    ps.Flags |= 0x04;
    _QN_CryptoPktListEnqueue(g_EnCryptPktList, R, R->EngineId);
    return 0;
}

int _QN_IPSecEncryptSyncBySE_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    int ret = _QN_IPSecPaddingProcessBySE_RCU(R, true);
    if (ret == 0 && static_cast<uint32_t>(C->CipherKeyLen) + C->HmacKeyLen > kSeKeyBuf) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "Cipher KeyLen & HmacKeyLen Check failed, BuffLen:%zu, KeyLen:%u, HmacKeyLen:%u",
               static_cast<size_t>(kSeKeyBuf), C->CipherKeyLen, C->HmacKeyLen);
        ret = QN_ERR_CRYPTO_FAILED;
    }
    // The packet was counted in by EncapSteps and will not reach the post-processing that counts
    // it out, so the out count is made here.
    if (ret != 0) {
        ESP_INC(encrypt_in_err_drop);
        ESP_INC(encrypt_out_count);
        return ret;
    }
    // Enciphered when the list is processed, together with the other packets the engine's run
    // handed over: CBC chains one packet's blocks, not separate packets', so a batch shares the
    // cipher's parallel blocks where one packet cannot. The key is the one the sequence number
    // and IV were taken under.
    SeKeyBuf(C, C->Key[WorkIdx(C)], R->SeKey);
    // Marks the payload as still plain. EncryptPendingSm4 must see the record before
    // post-processing does, and SeKey holds key material until then.
    R->Sm4Pending = 1;
    ESP_INC(syn_encrypt_card_in_count);
    ps.Flags |= 0x04;
    // The batch writes the tag to ps.Digest through CbParam.HmacOut, so post-processing must not
    // compute another.
    R->DigestDone = 1;
    _QN_CryptoPktListEnqueue(g_EnCryptPktList, R, R->EngineId);
    return 0;
}

// Encrypts and tags the waiting SM4 packets of a dequeued list, a batch at a time; a packet the
// security engine refuses is dropped by the post-processing.
void EncryptPendingSm4(QN_CRYPTO_PKT *List)
{
    constexpr uint32_t kJobs = 64;
    QN_CRYPTO_SM4_HMAC_JOB jobs[kJobs];
    QN_CRYPTO_PKT *recs[kJobs];
    uint32_t n = 0;
    // The loop runs once more with a null record to flush a partial batch: 70 waiting packets go
    // as 64 and 6, while exactly 64 go in one call with nothing left for the last pass.
    for (QN_CRYPTO_PKT *r = List;; r = r->Next) {
        if (r != nullptr && r->Sm4Pending != 0) {
            QN_IPSEC_PKT_STRUCT &ps = r->PktStruct;
            uint8_t *buf = r->Packet->EnvPacket.Buf;
            // Lengths and offsets are relative to the authenticated part, which starts at the ESP
            // header; the plaintext therefore begins 24 bytes into it.
            jobs[n] = {r->SeKey,
                       buf + ps.AuthDataOfs,
                       r->CbParam.DataOutLen,
                       static_cast<uint32_t>(ps.plainOfs - ps.AuthDataOfs),
                       ps.plainlen,
                       buf + ps.ivOfs,
                       r->CbParam.HmacOut,
                       0};
            recs[n++] = r;
        }
        if (n == kJobs || (r == nullptr && n != 0)) {
            QN_CryptoEncryptSm4CbcHmacBatch(jobs, n);
            for (uint32_t i = 0; i < n; i++) {
                // The low 24 bits carry the error, and post-processing applies the same mask to
                // CardRet. A failure affects that packet alone, not the rest of the batch.
                if ((jobs[i].Result & 0xFFFFFF) != 0) {
                    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
                           "Call HardCard Encrypt failed, ret = %x, %lu packets in card queue.", jobs[i].Result, 0UL);
                    recs[i]->CardRet = static_cast<uint32_t>(jobs[i].Result);
                } else {
                    ESP_INC(syn_encrypt_card_out_count);
                }
                recs[i]->Sm4Pending = 0;
                // The record returns to the pool and could lie there for a long time, so the key
                // copy is erased as soon as the batch is done with it.
                explicit_bzero(recs[i]->SeKey, sizeof(recs[i]->SeKey));
            }
            n = 0;
        }
        if (r == nullptr)
            break;
    }
}

int EncapSteps(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_OPAQUE_PACKET *pkt = R->Packet;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    const uint32_t hdr = C->EspHdrLen;
    // Room in front comes before the offsets are read below, because growing it may shift them.
    if (QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 32) != 0 ||
        QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, static_cast<int>(e->L3Offset - e->L2Offset + hdr)) != 0) {
        ESP_INC(ipsec_encap_expand_head_drop);
        return -EINVAL;
    }
    ps.TrunDigestLen = C->IcvLen;
    const bool v6 = (pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    uint32_t payOfs = 0, protoOfs = 0;
    if (!LocatePayload(e->Buf + e->L3Offset, TailOfs(e) - e->L3Offset, v6, &payOfs, &protoOfs)) {
        ESP_INC(ipsec_encap_not_ippkt_drop);
        return QN_ERR_CRYPTO_IPSEC_NOT_SUPPORT_NOIP;
    }
    // From here to the tail is what gets enciphered: the IP payload including its transport
    // header. IP options and IPv6 extension headers stay in clear.
    const uint32_t plainOfs = e->L3Offset + payOfs;
    const uint32_t n = TailOfs(e) - plainOfs;
    if (n > 65535) {
        ESP_INC(ipsec_encap_not_ippkt_drop);
        return QN_ERR_CRYPTO_IPSEC_NOT_SUPPORT_NOIP;
    }
    const uint32_t b = C->BlockSize;
    // Payload, padding and two trailer bytes must fill whole blocks. With 16-byte blocks, 100
    // bytes give p2 = 12, so 10 bytes of padding and 112 in all; 111 bytes give p2 = 1, too little
    // for the two trailer bytes, so a block is added: p2 = 17, 15 bytes of padding, 128 in all.
    // BlockSize must not be 0.
    uint32_t p2 = b - n % b;
    if (p2 < 2)
        p2 += b;
    const uint32_t pad = p2 - 2;
    const uint32_t trailer = p2 + C->IcvLen;
    if (QN_PlatformOpaquePacketTailRoom(e) < trailer &&
        QN_PlatformOpaquePacketExpandTailRoom(e, trailer - QN_PlatformOpaquePacketTailRoom(e)) != 0) {
        ESP_INC(ipsec_encap_expand_tail_drop);
        return -EINVAL;
    }
    uint8_t *l3 = e->Buf + e->L3Offset;
    // The grown IP packet must still fit a 16-bit length. This is tested before any header is
    // changed.
    if (e->L3Offset + 65535U < TailOfs(e) + hdr + trailer)
        return -EINVAL;
    // Saved before it is overwritten; it travels in the last trailer byte and the receiver puts it
    // back.
    const uint8_t nextHdr = l3[protoOfs];
    l3[protoOfs] = kEspProto;
    // IPv6 keeps its payload length at offset 4, IPv4 its total length at offset 2. Both grow by
    // the same amount, though they start counting at different places.
    AddBe16(l3 + (v6 ? 4 : 2), static_cast<int32_t>(hdr + trailer));
    // The headers move down by the ESP header and IV; the payload stays where it is.
    memmove(e->Buf + e->L2Offset - hdr, e->Buf + e->L2Offset, plainOfs - e->L2Offset);
    // The offsets follow the moved headers. Push and the L2Len change must go with them, because
    // QN_IPSecAsynHandle derives a packet's end from L2Offset plus L2Len.
    e->L2Offset = static_cast<uint16_t>(e->L2Offset - hdr);
    e->L3Offset = static_cast<uint16_t>(e->L3Offset - hdr);
    e->L4Offset = static_cast<uint16_t>(e->L4Offset - hdr);
    e->L4Proto = kEspProto;
    QN_PlatformOpaquePacketPush(e, static_cast<uint16_t>(hdr));
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + hdr);
    ps.plainOfs = static_cast<uint16_t>(plainOfs);
    // Counted back from the payload: with plainOfs 134 the ESP header is at 110 and the IV at 118.
    // This meets the end of the moved headers when EspHdrLen is 24.
    ps.esphdrOfs = static_cast<uint16_t>(plainOfs - kEspHdr - kIvLen);
    ps.ivOfs = static_cast<uint16_t>(ps.esphdrOfs + kEspHdr);
    ps.ivlen = kIvLen;
    const uint8_t w = WorkIdx(C);
    QN_CONN_CRYPTO_KEY &k = C->Key[w];
    uint8_t *esp = e->Buf + ps.esphdrOfs;
    // KeyTimestamp serves as the SPI and is copied without byte swapping; RxSlot compares it the
    // same way.
    memcpy(esp, &k.KeyTimestamp, 4);
    // The counter is atomic, so engines sending on one connection at the same time get different
    // numbers. Adding 1 to the old value makes a counter at 0 send 1 first.
    const uint32_t seq = htonl(k.SeqNo.fetch_add(1, std::memory_order_relaxed) + 1);
    memcpy(esp + 4, &seq, 4);
    ps.Flags |= 0x03;
    QN_CONN_CRYPTO_SA_CIPHER *sc = __atomic_load_n(&C->SaCipher[w], __ATOMIC_ACQUIRE);
    if (sc == nullptr || MakeIv(sc, esp, e->Buf + ps.ivOfs) != 0) {
        ESP_INC(encrypt_psk_tfm_invalid_drop);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Invalid encap cipher tfm[working] = %p, working = %u",
               static_cast<void *>(sc), w);
        return QN_ERR_CRYPTO_FAILED;
    }
    // Must be read before Put, which moves the tail.
    ps.padOfs = static_cast<uint16_t>(TailOfs(e));
    ps.padLen = static_cast<uint8_t>(pad);
    uint8_t *t = QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(trailer));
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + trailer);
    // Padding counts 1, 2, 3 and so on, and _QN_IPSecDecryptPktPostProcess refuses other values.
    // The pad length and the next header follow it.
    for (uint32_t i = 0; i < pad; i++)
        t[i] = static_cast<uint8_t>(i + 1);
    t[pad] = static_cast<uint8_t>(pad);
    t[pad + 1] = nextHdr;
    // Holds the ICV's place until the tag is copied in by post-processing.
    memset(t + pad + 2, 0, C->IcvLen);
    ps.Flags |= 0x08;
    ps.digestOfs = static_cast<uint16_t>(ps.padOfs + p2);
    // Includes padding and the two trailer bytes: in the example of 100 bytes it is 112, and the
    // authenticated length is 24 + 112 = 136.
    ps.plainlen = static_cast<uint16_t>(ps.digestOfs - ps.plainOfs);
    ps.AuthDataOfs = ps.esphdrOfs;
    ps.AuthDataLen = static_cast<uint16_t>(ps.digestOfs - ps.AuthDataOfs);
    ESP_INC(encrypt_in_count);
    // SM4 packets are padded for the MAC here and enciphered later in a batch; other ciphers run
    // now, packet by packet.
    if (C->EncryptAlgo == QN_CRYPTO_ALG_TYPE_SM4)
        return _QN_IPSecEncryptSyncBySE_RCU(R, C);
    return _QN_IPSecEncryptSync_RCU(R, C);
}

void _QN_IPSecEncap_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    if (EncapSteps(R, C) != 0)
        FailSubmission(R);
}

int _QN_IPSecPktParse(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_OPAQUE_PACKET *pkt = R->Packet;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    ps.TrunDigestLen = C->IcvLen;
    const bool v6 = (pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    // An L3Offset beyond the data gives 0 instead of an unsigned wrap, and LocatePayload then
    // refuses the packet.
    const uint32_t avail = TailOfs(e) > e->L3Offset ? TailOfs(e) - e->L3Offset : 0;
    uint32_t payOfs = 0, protoOfs = 0;
    const uint8_t *l3 = e->Buf + e->L3Offset;
    if (!LocatePayload(l3, avail, v6, &payOfs, &protoOfs)) {
        ESP_INC(ipsec_decap_bad_len_drop);
        return -EINVAL;
    }
    if (l3[protoOfs] != kEspProto)
        return QN_ERR_CRYPTO_IPSEC_NOT_ESP;
    // The IPv6 field leaves out the 40-byte fixed header, so that is added; the IPv4 field already
    // covers the whole packet.
    const uint32_t ipLen = v6 ? 40U + ((l3[4] << 8) | l3[5]) : static_cast<uint32_t>((l3[2] << 8) | l3[3]);
    // The lengths must stay inside the data, and the headers in front of the ESP header inside
    // the block that the removal moves.
    const uint32_t esphdrOfs = e->L3Offset + payOfs;
    // The smallest packet accepted holds the headers, ESP header, IV, one cipher block and the
    // ICV: with a 20-byte IPv4 header and a 16-byte ICV that is 20 + 8 + 16 + 16 + 16 = 76 bytes.
    // The subtraction for plainlen below cannot go negative after this.
    if (ipLen > avail || ipLen < payOfs + kEspHdr + kIvLen + C->IcvLen + kIvLen ||
        esphdrOfs - e->L2Offset > QN_IPSEC_HDR_MOVE_MAX) {
        ESP_INC(ipsec_decap_bad_len_drop);
        return -EINVAL;
    }
    const uint32_t plainlen = ipLen - payOfs - kEspHdr - kIvLen - C->IcvLen;
    // CBC works on whole blocks, so a remainder means the packet was damaged or is not what it
    // claims to be.
    if (plainlen % kIvLen != 0) {
        ESP_INC(ipsec_decap_bad_len_drop);
        return -EINVAL;
    }
    // Bytes behind the IP packet (link padding) are not part of it.
    QN_PlatformOpaquePacketTrim(e, static_cast<uint16_t>(e->L3Offset + ipLen - (e->Data - e->Buf)));
    pkt->L2Len = static_cast<uint16_t>(e->L3Offset + ipLen - e->L2Offset);
    ps.esphdrOfs = static_cast<uint16_t>(esphdrOfs);
    ps.digestOfs = static_cast<uint16_t>(e->L3Offset + ipLen - C->IcvLen);
    ps.AuthDataOfs = ps.esphdrOfs;
    ps.AuthDataLen = static_cast<uint16_t>(ps.digestOfs - ps.AuthDataOfs);
    ps.ivOfs = static_cast<uint16_t>(esphdrOfs + kEspHdr);
    ps.ivlen = kIvLen;
    ps.plainOfs = static_cast<uint16_t>(ps.ivOfs + kIvLen);
    ps.plainlen = static_cast<uint16_t>(plainlen);
    ps.Flags |= 0x07;
    // Kept aside because the MAC padding of the SM4 road overwrites the ICV in the packet.
    memcpy(ps.RxDigest, e->Buf + ps.digestOfs, C->IcvLen);
    return 0;
}

// After the ICV matched: the slot's window decides whether the number is new. Before it (Peek):
// a number the window refuses costs no ICV.
int ReplayCheck(QN_CONN_CRYPTO *C, int Slot, const QN_CRYPTO_PKT *R, bool Peek = false)
{
    uint32_t seq;
    memcpy(&seq, R->Packet->EnvPacket.Buf + R->PktStruct.esphdrOfs + 4, 4);
    QN_ESP_REPLAY_WIN *win = &C->Key[Slot].Replay;
    // Peek leaves the window as it is. Marking waits for a matching ICV, or a forged packet with a
    // high number could push the window past genuine ones.
    switch (Peek ? QN_EspReplayPeek(win, ntohl(seq)) : QN_EspReplayCheckAndUpdate(win, ntohl(seq))) {
    case QN_ESP_REPLAY_OK:
        return 0;
    case QN_ESP_REPLAY_SEEN:
        ESP_INC(decrypt_replay_drop);
        return QN_ERR_CRYPTO_FAILED;
    default:
        ESP_INC(decrypt_seq_old_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
}

int _QN_IPSecDecryptSync_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_ENV_PACKET *e = &R->Packet->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    uint32_t spi;
    memcpy(&spi, e->Buf + ps.esphdrOfs, 4);
    const int slot = RxSlot(C, spi);
    if (slot < 0) {
        ESP_INC(decrypt_psk_spi_invalid_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
    QN_CONN_CRYPTO_SA_CIPHER *sc = __atomic_load_n(&C->SaCipher[slot], __ATOMIC_ACQUIRE);
    QN_CONN_CRYPTO_SA_HMAC *sh = __atomic_load_n(&C->SaHmac[slot], __ATOMIC_ACQUIRE);
    if (sc == nullptr || sh == nullptr) {
        ESP_INC(decrypt_psk_tfm_invalid_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
    // Sorts out repeats and old numbers before the cost of a MAC.
    if (ReplayCheck(C, slot, R, true) != 0)
        return QN_ERR_CRYPTO_FAILED;
    if (QN_CryptoHmacDigest(&sh->Tfm, ps.Digest, C->DigestLen, e->Buf + ps.AuthDataOfs, ps.AuthDataLen) != 0) {
        ESP_INC(digest_error_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
    // Tells post-processing that the comparison has been made.
    R->DigestChecked = 1;
    if (!SameIcv(ps.Digest, ps.RxDigest, ps.TrunDigestLen)) {
        ESP_INC(digest_verify_error_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
    // Repeated, this time marking the number: two copies handled at once can both pass the peek,
    // and only this update decides between them.
    if (ReplayCheck(C, slot, R) != 0)
        return QN_ERR_CRYPTO_FAILED;
    uint8_t iv[kIvLen];
    memcpy(iv, e->Buf + ps.ivOfs, kIvLen);
    if (QN_CryptoCipherDecryptCBC(&sc->Tfm, iv, kIvLen, e->Buf + ps.plainOfs, e->Buf + ps.plainOfs, ps.plainlen,
                                  nullptr, nullptr, nullptr) != 0) {
        ESP_INC(decrypt_cbc_failed);
        return QN_ERR_CRYPTO_FAILED;
    }
    R->CbParam.DataOutLen = e->DataLen;
    _QN_CryptoPktListEnqueue(g_DeCryptPktList, R, R->EngineId);
    return 0;
}

int _QN_IPSecDecryptSyncBySE_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_ENV_PACKET *e = &R->Packet->EnvPacket;
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    int ret = _QN_IPSecPaddingProcessBySE_RCU(R, false);
    if (ret == 0 && static_cast<uint32_t>(C->CipherKeyLen) + C->HmacKeyLen > kSeKeyBuf) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "Cipher KeyLen & HmacKeyLen Check failed, BuffLen:%zu, KeyLen:%u, HmacKeyLen:%u",
               static_cast<size_t>(kSeKeyBuf), C->CipherKeyLen, C->HmacKeyLen);
        ret = QN_ERR_CRYPTO_FAILED;
    }
    int slot = -1;
    if (ret == 0) {
        uint32_t spi;
        memcpy(&spi, e->Buf + ps.esphdrOfs, 4);
        slot = RxSlot(C, spi);
        if (slot < 0) {
            // Counted as an SPI failure and returned at once, so it does not also show up as a
            // decrypt input error.
            ESP_INC(decrypt_psk_spi_invalid_drop);
            ESP_INC(decrypt_out_count);
            return QN_ERR_CRYPTO_FAILED;
        }
    }
    if (ret == 0) {
        uint8_t key[kSeKeyBuf];
        SeKeyBuf(C, C->Key[slot], key);
        ESP_INC(syn_decrypt_card_in_count);
        uint32_t outLen = R->CbParam.DataOutLen, macLen = R->CbParam.HmacOutLen;
        // Computes the tag and deciphers in one call, so the packet holds plaintext before the tag
        // has been compared. A failure further down must therefore drop the packet, not hand it
        // on.
        const int r = QN_CryptoDecryptSm4CbcHmacSync(0, key, kSeKeyBuf, e->Buf + ps.AuthDataOfs, R->CbParam.DataOutLen,
                                                     static_cast<uint32_t>(ps.plainOfs - ps.AuthDataOfs), ps.plainlen,
                                                     e->Buf + ps.ivOfs, ps.ivlen, R->CbParam.DataOut, &outLen,
                                                     R->CbParam.HmacOut, &macLen);
        memset(key, 0, sizeof(key));
        if (r != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
                   "Call HardCard Decrypt failed, ret = %x , %lu packets in card queue.", r, 0UL);
            ret = QN_ERR_CRYPTO_FAILED;
        }
    }
    if (ret != 0) {
        ESP_INC(decrypt_in_err_drop);
        ESP_INC(decrypt_out_count);
        return ret;
    }
    ESP_INC(syn_decrypt_card_out_count);
    // The tag covers the bytes as received: compare it, and let the window see only packets that
    // carry the right one.
    R->DigestChecked = 1;
    if (!SameIcv(ps.Digest, ps.RxDigest, ps.TrunDigestLen)) {
        ESP_INC(digest_verify_error_drop);
        return QN_ERR_CRYPTO_FAILED;
    }
    if (ReplayCheck(C, slot, R) != 0)
        return QN_ERR_CRYPTO_FAILED;
    _QN_CryptoPktListEnqueue(g_DeCryptPktList, R, R->EngineId);
    return 0;
}

void _QN_IPSecDecap_RCU(QN_CRYPTO_PKT *R, QN_CONN_CRYPTO *C)
{
    QN_OPAQUE_PACKET *pkt = R->Packet;
    // What its datagram counted on arrival, when the record still rides the datagram's packet;
    // else the record's own bytes.
    R->RxBytes = pkt->OrigPktL3Size != 0 ? pkt->OrigPktL3Size : pkt->EnvPacket.DataLen;
    // Copied into the record because the packet may be destroyed or handed on before the refusal
    // or the success is charged.
    QN_CONN_ARRIVAL arrival;
    if (QN_ConnArrivalGet(pkt, &arrival)) {
        R->ArrivalConnId = arrival.ConnId;
        R->ArrivalLinkId = arrival.LinkId;
    }
    // The version is read from the first header byte, and the flag is set or cleared to match.
    // Parsing and post-processing choose offsets and length fields by this flag.
    const uint8_t first = pkt->EnvPacket.Buf[pkt->EnvPacket.L3Offset];
    if (first >= 0x60 && first <= 0x6F)
        pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
    else
        pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
    int ret = _QN_IPSecPktParse(R, C);
    if (ret != 0) {
        // Counts every parse failure, bad lengths included, on top of the more specific counter
        // the parser may have raised.
        ESP_INC(ipsec_decap_notesp_drop);
    } else {
        ESP_INC(decrypt_in_count);
        ret = C->EncryptAlgo == QN_CRYPTO_ALG_TYPE_SM4 ? _QN_IPSecDecryptSyncBySE_RCU(R, C)
                                                       : _QN_IPSecDecryptSync_RCU(R, C);
    }
    if (ret != 0) {
        // Must come before FailSubmission, after which the record may already belong to someone
        // else.
        DecapRefused(R);
        FailSubmission(R);
    }
}

// Ends a record's life: reports to the engine, then recycles the record. With Ok the packet passes
// to the callback; otherwise it is destroyed here if it still exists.
void Finish(QN_CRYPTO_PKT *R, bool Ok)
{
    void *ctx = R->EngineCtx;
    if (Ok) {
        if (R->IsEncap != 0)
            _QN_IPSecBackToEngineAfterEncap(R->EngineId, R->Packet, ctx);
        else
            _QN_IPSecBackToEngineAfterDecap(R->EngineId, R->Packet, ctx);
    } else {
        // The engine hears of the drop first, then the packet goes.
        if (R->IsEncap != 0)
            _QN_IPSecBackToEngineAfterEncap(R->EngineId, nullptr, ctx);
        else
            _QN_IPSecBackToEngineAfterDecap(R->EngineId, nullptr, ctx);
        if (R->Packet != nullptr)
            QN_OpaquePacketDestory(R->Packet);
    }
    R->Packet = nullptr;
    // Reads TimeMs, so it has to run before PoolGive makes the record reusable.
    _QN_IPSecAsyncPktHandleLatencyCalcu(R);
    PoolGive(R);
}

void _QN_IPSecEncryptPktPostProcess(QN_CRYPTO_PKT *R)
{
    ESP_INC(encrypt_out_count);
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    if ((R->CardRet & 0xFFFFFF) != 0) {
        ESP_INC(encrypt_out_err_drop);
        Finish(R, false);
        return;
    }
    // The road for ciphers other than SM4: the payload is enciphered and the MAC over it is still
    // due.
    if (R->DigestDone == 0) {
        // The connection may have gone since submission, so it is looked up again by id instead of
        // keeping a pointer. The guard covers the use of its keys.
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(R->ConnId);
        QN_CONN_CRYPTO *cc = c != nullptr ? c->Crypto : nullptr;
        if (cc == nullptr) {
            ESP_INC(crypto_no_conn_drop);
            Finish(R, false);
            return;
        }
        R->DigestDone = 1;
        ps.Flags |= 0x10;
        QN_CONN_CRYPTO_SA_HMAC *sh = __atomic_load_n(&cc->SaHmac[WorkIdx(cc)], __ATOMIC_ACQUIRE);
        if (sh == nullptr) {
            ESP_INC(encrypt_psk_tfm_invalid_drop);
            Finish(R, false);
            return;
        }
        if (QN_CryptoHmacDigest(&sh->Tfm, ps.Digest, cc->DigestLen, R->Packet->EnvPacket.Buf + ps.AuthDataOfs,
                                ps.AuthDataLen) != 0) {
            ESP_INC(digest_error_drop);
            Finish(R, false);
            return;
        }
    }
    // Puts the tag, cut to the connection's ICV length, over the zeros that EncapSteps left.
    memcpy(R->Packet->EnvPacket.Buf + ps.digestOfs, ps.Digest, ps.TrunDigestLen);
    Finish(R, true);
}

void _QN_IPSecDecryptPktPostProcess(QN_CRYPTO_PKT *R)
{
    ESP_INC(decrypt_out_count);
    QN_IPSEC_PKT_STRUCT &ps = R->PktStruct;
    QN_OPAQUE_PACKET *pkt = R->Packet;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    if ((R->CardRet & 0xFFFFFF) != 0) {
        ESP_INC(decrypt_out_err_drop);
        DecapRefused(R);
        Finish(R, false);
        return;
    }
    if (R->DigestChecked == 0) {
        R->DigestChecked = 1;
        if (!SameIcv(ps.Digest, ps.RxDigest, ps.TrunDigestLen)) {
            ESP_INC(digest_verify_error_drop);
            DecapRefused(R);
            Finish(R, false);
            return;
        }
    }
    // Points at the ICV, so the trailer is read backwards: next header at -1, pad length at -2,
    // padding from -3 on.
    const uint8_t *trl = e->Buf + ps.digestOfs;
    const uint8_t nextHdr = trl[-1];
    const uint8_t p = trl[-2];
    ps.padLen = p;
    // Checked before the loop, so that a large pad byte cannot make it read in front of the
    // plaintext.
    bool ok = static_cast<uint32_t>(p) + 2U <= ps.plainlen;
    // Going backwards the padding must count down to 1: for p = 3 the bytes at -3, -4 and -5 are
    // 3, 2 and 1.
    for (uint32_t i = 0; ok && i < p; i++)
        ok = trl[-3 - static_cast<int>(i)] == static_cast<uint8_t>(p - i);
    if (!ok) {
        ESP_INC(decrypt_out_err_drop);
        DecapRefused(R);
        Finish(R, false);
        return;
    }
    ps.padOfs = static_cast<uint16_t>(ps.digestOfs - 2 - p - 1);
    const uint32_t h = static_cast<uint32_t>(ps.ivlen) + kEspHdr;
    // Everything behind the payload: 10 bytes of padding, 2 trailer bytes and a 16-byte ICV make
    // 28.
    const uint32_t t = static_cast<uint32_t>(p) + 2U + ps.TrunDigestLen;
    const bool v6 = (pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    // The headers move up over the ESP header and IV, the reverse of the move in EncapSteps, so
    // the payload need not be copied.
    memmove(e->Buf + e->L2Offset + h, e->Buf + e->L2Offset, ps.esphdrOfs - e->L2Offset);
    e->L2Offset = static_cast<uint16_t>(e->L2Offset + h);
    e->L3Offset = static_cast<uint16_t>(e->L3Offset + h);
    e->L4Offset = static_cast<uint16_t>(e->L4Offset + h);
    e->L4Proto = nextHdr;
    QN_PlatformOpaquePacketPull(e, static_cast<uint16_t>(h));
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len - h);
    QN_PlatformOpaquePacketTrim(e, static_cast<uint16_t>(e->DataLen - t));
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len - t);
    uint8_t *l3 = e->Buf + e->L3Offset;
    uint32_t payOfs = 0, protoOfs = 0;
    const uint32_t avail = TailOfs(e) - e->L3Offset;
    const uint32_t ipLen =
        v6 ? (static_cast<uint32_t>(l3[4]) << 8 | l3[5]) : (static_cast<uint32_t>(l3[2]) << 8 | l3[3]);
    // The protocol byte still says ESP, so the walk ends where the parser's did. The length test
    // keeps the subtraction below from wrapping.
    if (!LocatePayload(l3, avail, v6, &payOfs, &protoOfs) || ipLen < h + t) {
        ESP_INC(decrypt_out_err_drop);
        DecapRefused(R);
        Finish(R, false);
        return;
    }
    l3[protoOfs] = nextHdr;
    // With h = 24 and t = 28 an IPv4 length of 1500 becomes 1448.
    AddBe16(l3 + (v6 ? 4 : 2), -static_cast<int32_t>(h + t));
    // Called before Finish, which recycles the record this reads.
    DecapHeard(R);
    Finish(R, true);
}

void Submit(QN_CRYPTO_PKT *R, uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx, uint32_t IsEncap);

// Each waiting packet, oldest first, is submitted while records are free.
void DrainNoMem()
{
    while (s_NoMemList->Count.load(std::memory_order_relaxed) != 0) {
        // The record is taken before the packet is unlinked, so no packet is ever removed without
        // a record to carry it.
        QN_CRYPTO_PKT *r = PoolTake();
        if (r == nullptr)
            return;
        QN_SpinLock_BH(&s_NoMemList->Lock);
        QN_OPAQUE_PACKET *p = s_NoMemList->Head;
        if (p != nullptr) {
            s_NoMemList->Head = p->NextPacket;
            if (s_NoMemList->Head == nullptr)
                s_NoMemList->Tail = nullptr;
            s_NoMemList->Count.fetch_sub(1);
        }
        QN_SpinUnlock_BH(&s_NoMemList->Lock);
        // Another thread emptied the list after the count was read; the unused record goes back.
        if (p == nullptr) {
            PoolGive(r);
            return;
        }
        void *ctx;
        // Reads back the layout that Wait wrote: context pointer, direction byte, engine byte.
        memcpy(&ctx, p->WorkerPriData, sizeof(ctx));
        const uint32_t encap = p->WorkerPriData[sizeof(ctx)] != 0 ? 1 : 0;
        const uint8_t engineId = p->WorkerPriData[sizeof(ctx) + 1];
        p->NextPacket = nullptr;
        Submit(r, engineId, p, ctx, encap);
    }
}

void Wait(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx, uint32_t IsEncap)
{
    // With 8-byte pointers the context fills bytes 0 to 7, the direction is byte 8 and the engine
    // byte 9. The packet belongs to the list from the link-in on.
    memcpy(Pkt->WorkerPriData, &Ctx, sizeof(Ctx));
    Pkt->WorkerPriData[sizeof(Ctx)] = IsEncap != 0 ? 1 : 0;
    Pkt->WorkerPriData[sizeof(Ctx) + 1] = EngineId;
    Pkt->NextPacket = nullptr;
    QN_SpinLock_BH(&s_NoMemList->Lock);
    if (s_NoMemList->Tail != nullptr)
        s_NoMemList->Tail->NextPacket = Pkt;
    else
        s_NoMemList->Head = Pkt;
    s_NoMemList->Tail = Pkt;
    s_NoMemList->Count.fetch_add(1);
    QN_SpinUnlock_BH(&s_NoMemList->Lock);
    // The engine drains on its own run: wake it, as a completion would.
    const uint8_t cpu = QN_EngineGetCpuId(EngineId);
    if (cpu != 255)
        QN_ProcessorSched(cpu, QN_PROCESSOR_TASK_ENGINE);
}

// Takes over both R and Pkt. Each way out puts the record on one of the three lists, so the engine
// hears about the packet from a later run, whether it succeeded or not.
void Submit(QN_CRYPTO_PKT *R, uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx, uint32_t IsEncap)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    R->EngineCtx = Ctx;
    R->EngineId = EngineId;
    R->IsEncap = IsEncap != 0 ? 1 : 0;
    R->Packet = Pkt;
    if (e->Buf == nullptr || e->Tail == e->Buf || e->DataLen == 0) {
        ESP_INC(crypto_linearize_fail);
        FailSubmission(R);
        return;
    }
    // A sent packet names its tunnel in Tid, a received one in IfIndex, which
    // ORV_BaseAsyncCryptDecap fills from a nonzero Tid.
    const uint32_t src = IsEncap != 0 ? Pkt->Tid : Pkt->IfIndex;
    // The low 8 bits of the tunnel number are dropped and the net id goes on top: net id 1 and
    // 0x00012345 give connection 0x01000123.
    const uint32_t connId = (static_cast<uint32_t>(QN_ConnNetIdGet()) << 24) | (src >> 8);
    // Held until the function returns, because the encap and decap steps use the connection's
    // crypto state.
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupById_RCU(connId);
    QN_CONN_CRYPTO *cc = c != nullptr ? c->Crypto : nullptr;
    if (cc == nullptr || !QN_ConnCryptoIsEsp(cc)) {
        ESP_INC(crypto_no_conn_drop);
        FailSubmission(R);
        return;
    }
    R->ConnId = connId;
    R->Tid = src;
    R->TimeMs = QN_GetCurrentMsecs();
    // L2Len runs to the end of the packet, so an L3Offset equal to that end means no IP layer was
    // marked. The Ethernet type, readable once 14 bytes are there, then decides between IPv4
    // (0x0800) and IPv6 (0x86DD).
    const bool hasL3 = e->L3Offset != static_cast<uint16_t>(e->L2Offset + Pkt->L2Len);
    bool ipType = false;
    if (!hasL3 && Pkt->L2Len >= 14) {
        const uint8_t *l2 = e->Buf + e->L2Offset;
        const uint16_t type = static_cast<uint16_t>((l2[12] << 8) | l2[13]);
        ipType = type == 0x0800 || type == 0x86DD;
    }
    if (hasL3 || ipType) {
        if (IsEncap != 0)
            _QN_IPSecEncap_RCU(R, cc);
        else
            _QN_IPSecDecap_RCU(R, cc);
    } else {
        // Flags stays 0 on this road, which makes QN_CryptoPktListProcess return the packet
        // unchanged.
        _QN_CryptoPktListEnqueue(IsEncap != 0 ? g_EnCryptPktList : g_DeCryptPktList, R, EngineId);
    }
}

} // namespace

void QN_IPSecStatsClear(void)
{
    // Walks the structure as one run of counters between the two named members. Members in between
    // must all be std::atomic<uint64_t>, and a counter placed outside the two is not cleared.
    for (std::atomic<uint64_t> *p = &g_IpsecStats.encrypt_in_count;
         p <= &g_IpsecStats.asyn_pktlist_handle_latency_ge_10ms; p++)
        p->store(0);
}

void ORV_BaseAsyncCryptInit(struct _ORV_OPAQUE_ENGINE *Engine, QN_ASYN_CRYPT_CB_FN EncapCb, QN_ASYN_CRYPT_CB_FN DecapCb)
{
    (void)Engine;
    // The first engine's callbacks serve all later ones, whose arguments are not looked at.
    if (gs_AsynCryptCBFnInitCnt.fetch_add(1) == 0) {
        __atomic_store_n(&gs_AsynEncapCallBackToEngine, EncapCb, __ATOMIC_RELEASE);
        __atomic_store_n(&gs_AsynDecapCallBackToEngine, DecapCb, __ATOMIC_RELEASE);
    }
}

void ORV_BaseAsyncCryptUninit(struct _ORV_OPAQUE_ENGINE *Engine)
{
    (void)Engine;
    uint32_t n = gs_AsynCryptCBFnInitCnt.load();
    // The compare-and-swap stops at 0, so a surplus call does not wrap the count.
    while (n != 0 && !gs_AsynCryptCBFnInitCnt.compare_exchange_weak(n, n - 1)) {
    }
    // n is the count before this call's decrement, so 1 means the last engine has left.
    if (n == 1) {
        __atomic_store_n(&gs_AsynEncapCallBackToEngine, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&gs_AsynDecapCallBackToEngine, nullptr, __ATOMIC_RELEASE);
    }
}

void ORV_BaseAsyncCryptEncap(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    (void)Engine;
    QN_IPSecAsynHandle(Pkt != nullptr ? Pkt->EngineId : 0, Pkt, Ctx, 1);
}

void ORV_BaseAsyncCryptDecap(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Pkt, void *Ctx)
{
    (void)Engine;
    // The engine names the record's tunnel in Tid; the connection is found by it.
    if (Pkt != nullptr && Pkt->Tid != 0)
        Pkt->IfIndex = Pkt->Tid;
    QN_IPSecAsynHandle(Pkt != nullptr ? Pkt->EngineId : 0, Pkt, Ctx, 0);
}

void QN_IPSecAsynHandle(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, void *Ctx, uint32_t IsEncap)
{
    // No record is made and no callback follows for a null packet.
    if (Pkt == nullptr)
        return;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (e->Buf != nullptr) {
        // Rebuilds the data bounds from the layer offsets: L2Offset 100, L2Len 114 and L3Offset
        // 114 give a tail at 214 and 100 bytes of data starting at the IP header. Offsets that do
        // not fit the buffer leave the bounds as they came.
        const uint32_t tail = static_cast<uint32_t>(e->L2Offset) + Pkt->L2Len;
        if (tail <= e->BufSize && e->L3Offset <= tail) {
            e->Tail = e->Buf + tail;
            e->Data = e->Buf + e->L3Offset;
            e->DataLen = static_cast<uint16_t>(tail - e->L3Offset);
        }
        if (e->DataLen > 0 && (e->Data[0] >> 4) == 6)
            Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
        else
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
    }
    if (s_NoMemList == nullptr) {
        // Not started: nothing can take the packet, and no engine is registered to hear of it.
        ESP_INC(crypto_alloc_pkt_no_mem);
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    // Packets already waiting go first: a record freed meanwhile is theirs.
    QN_CRYPTO_PKT *r = s_NoMemList->Count.load(std::memory_order_relaxed) == 0 ? PoolTake() : nullptr;
    if (r == nullptr) {
        // Counts a delay here and not a loss: the packet is parked and submitted later.
        ESP_INC(crypto_alloc_pkt_no_mem);
        Wait(EngineId, Pkt, Ctx, IsEncap);
        return;
    }
    Submit(r, EngineId, Pkt, Ctx, IsEncap);
}

bool QN_CryptoPktListProcess(void)
{
    // The acquire load pairs with the release store in QN_IPSecAsynEnable, so a run that sees true
    // also sees the lists set up before it.
    if (!s_Enabled.load(std::memory_order_acquire) || g_EnCryptPktList == nullptr)
        return false;
    // Most runs find nothing: no lock is taken then.
    if (g_EnCryptPktList->Count.load(std::memory_order_relaxed) == 0 &&
        g_DeCryptPktList->Count.load(std::memory_order_relaxed) == 0 &&
        g_BackToEngineList->Count.load(std::memory_order_relaxed) == 0 &&
        s_NoMemList->Count.load(std::memory_order_relaxed) == 0)
        return false;
    QN_CRYPTO_PKT *en = _QN_CryptoPktListDequeueAll(g_EnCryptPktList);
    // Has to finish before the loop below, which reads the tags and error codes it produces.
    EncryptPendingSm4(en);
    for (QN_CRYPTO_PKT *r = en; r != nullptr;) {
        // Saved first, because Finish returns the record to the pool, which reuses Next for its
        // free stack.
        QN_CRYPTO_PKT *next = r->Next;
        if (r->PktStruct.Flags == 0)
            Finish(r, true); // nothing to protect: handed back as it came
        else
            _QN_IPSecEncryptPktPostProcess(r);
        r = next;
    }
    for (QN_CRYPTO_PKT *r = _QN_CryptoPktListDequeueAll(g_DeCryptPktList); r != nullptr;) {
        QN_CRYPTO_PKT *next = r->Next;
        if (r->PktStruct.Flags == 0)
            Finish(r, true);
        else
            _QN_IPSecDecryptPktPostProcess(r);
        r = next;
    }
    for (QN_CRYPTO_PKT *r = _QN_CryptoPktListDequeueAll(g_BackToEngineList); r != nullptr;) {
        QN_CRYPTO_PKT *next = r->Next;
        // The packet was already destroyed at submission; this only reports the loss and frees the
        // record.
        Finish(r, false);
        r = next;
    }
    // Last, when the loops above have given their records back. What it submits lands on the lists
    // again and is finished by a later run.
    DrainNoMem();
    return true;
}

// All or nothing: a failed allocation releases the others and leaves the module down. It must not
// be called while already started, since the pointers are simply overwritten.
int QN_IPSecAsynModInit(void)
{
    QN_CRYPTO_PKT *pool = new (std::nothrow) QN_CRYPTO_PKT[QN_CRYPTO_PKT_POOL_SIZE];
    PktList *en = new (std::nothrow) PktList();
    PktList *de = new (std::nothrow) PktList();
    PktList *back = new (std::nothrow) PktList();
    NoMemList *nomem = new (std::nothrow) NoMemList();
    if (pool == nullptr || en == nullptr || de == nullptr || back == nullptr || nomem == nullptr) {
        delete[] pool;
        delete en;
        delete de;
        delete back;
        delete nomem;
        return QN_ERR_CRYPTO_NOMEM;
    }
    for (PktList *l : {en, de, back})
        QN_SpinlockInit(&l->Lock);
    QN_SpinlockInit(&nomem->Lock);
    QN_SpinlockInit(&s_FreeLock);
    gs_CryptoPktCache = pool;
    g_EnCryptPktList = en;
    g_DeCryptPktList = de;
    g_BackToEngineList = back;
    s_NoMemList = nomem;
    s_Free = nullptr;
    // Builds the free stack through Next, so the last record of the block is handed out first.
    for (uint32_t i = 0; i < QN_CRYPTO_PKT_POOL_SIZE; i++) {
        gs_CryptoPktCache[i].Next = s_Free;
        s_Free = &gs_CryptoPktCache[i];
    }
    s_InFlight.store(0);
    return 0;
}

void QN_IPSecAsynModDestroy(void)
{
    const char *names[] = {"EnCryptList", "DeCryptList", "BackToEngineList"};
    PktList *lists[] = {g_EnCryptPktList, g_DeCryptPktList, g_BackToEngineList};
    for (int i = 0; i < 3; i++) {
        if (lists[i] == nullptr)
            continue;
        // Waits without a time limit for QN_CryptoPktListProcess to empty the list, so that
        // function must still be enabled and running when this is called.
        while (lists[i]->Count.load() != 0) {
            sleep(1);
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "%s has %d packet in list.", names[i],
                   static_cast<int>(lists[i]->Count.load()));
        }
    }
    if (s_NoMemList != nullptr) {
        // The engines are gone: nobody is left to tell.
        for (QN_OPAQUE_PACKET *p = s_NoMemList->Head; p != nullptr;) {
            QN_OPAQUE_PACKET *n = p->NextPacket;
            p->NextPacket = nullptr;
            QN_OpaquePacketDestory(p);
            p = n;
        }
        QN_SpinlockDestroy(&s_NoMemList->Lock);
    }
    if (g_EnCryptPktList != nullptr)
        QN_SpinlockDestroy(&g_EnCryptPktList->Lock);
    if (g_DeCryptPktList != nullptr)
        QN_SpinlockDestroy(&g_DeCryptPktList->Lock);
    if (g_BackToEngineList != nullptr)
        QN_SpinlockDestroy(&g_BackToEngineList->Lock);
    delete g_EnCryptPktList;
    delete g_DeCryptPktList;
    delete g_BackToEngineList;
    delete s_NoMemList;
    g_EnCryptPktList = g_DeCryptPktList = g_BackToEngineList = nullptr;
    s_NoMemList = nullptr;
    // s_FreeLock is initialised by a successful start only, and the pool pointer tells whether one
    // happened. As the pointers are cleared here, a second call does nothing.
    if (gs_CryptoPktCache != nullptr)
        QN_SpinlockDestroy(&s_FreeLock);
    delete[] gs_CryptoPktCache;
    gs_CryptoPktCache = nullptr;
    s_Free = nullptr;
}

// Parked packets hold no record and are not included, so 0 does not prove that the waiting list is
// empty.
uint32_t QN_IPSecAsynInFlight(void)
{
    return s_InFlight.load();
}

void QN_IPSecAsynEnable(bool On)
{
    // Turn it on after QN_IPSecAsynModInit. Turning it off does not stop new submissions; their
    // records pile up until the pool is used up and packets are parked.
    s_Enabled.store(On, std::memory_order_release);
}

void QN_ConnCryptoReplayReset(struct _QN_CONN_CRYPTO *Crypto)
{
    if (Crypto == nullptr)
        return;
    // Clears the receive windows of every key slot, so a peer that starts numbering again is not
    // refused as repeated or old. The sending counters are left alone.
    for (QN_CONN_CRYPTO_KEY &k : Crypto->Key)
        QN_EspReplayReset(&k.Replay);
}
