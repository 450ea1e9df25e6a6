// The shapers in their least form until the QoS module configures them: a shaper exists between
// its add and its delete and keeps its record; its counters count, its bandwidth use stays zero
// and token charging takes nothing. IMC module 15 adds, deletes and reads them.
#include "qnconn/qos/shaper_stats.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "qnconn/qos/shaper_stats_standin.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"

namespace {

// Shaper ids are uint8_t, 0 to 255, so 256 slots let the functions below index s_Shapers with an
// id and no bounds check. A smaller table or a wider id type would need one.
constexpr int kShapers = 256;

// Counted with atomic adds and read with atomic loads, so counting takes no s_CtlLock.
struct Counters {
    uint64_t PktsIn, PktsOut, BytesIn, BytesOut;
};

struct Shaper {
    uint8_t Exists; // atomic access
    uint8_t Persistent;
    // Copies of the record's WAN rates, stored atomically so that the limit reader need not take
    // s_CtlLock to look into Conf.
    uint32_t OutKbps, InKbps;
    QN_CONF_SHAPER Conf; // under s_CtlLock
    Counters Total;
    Counters Pri[QN_SHAPER_PRIORITY_NUM];
};

// Static storage starts zeroed, so no shaper exists until the first add.
Shaper s_Shapers[kShapers];
std::mutex s_CtlLock; // the shaper control mutex
// Read and written under s_CtlLock; a nonzero value is what the add returns in place of doing its
// work.
int s_AddFailure = 0;

// Relaxed order is enough because a counter publishes no other data. The add itself is atomic, so
// concurrent callers lose no counts.
void Add(uint64_t *Word, uint64_t N)
{
    __atomic_fetch_add(Word, N, __ATOMIC_RELAXED);
}

uint64_t Load(const uint64_t *Word)
{
    return __atomic_load_n(Word, __ATOMIC_RELAXED);
}

// The four loads are separate: a reader that falls between the two adds for one packet sees the
// packet counted but its bytes not yet.
void Copy(const Counters &C, QN_STATS_NETIO *Out)
{
    Out->PktsInCnt = Load(&C.PktsIn);
    Out->PktsOutCnt = Load(&C.PktsOut);
    Out->BytesInCnt = Load(&C.BytesIn);
    Out->BytesOutCnt = Load(&C.BytesOut);
}

// The acquire load pairs with the release stores of add and delete: whoever sees 1 here also sees
// the rates stored before it.
bool Exists(uint8_t ShaperId)
{
    return __atomic_load_n(&s_Shapers[ShaperId].Exists, __ATOMIC_ACQUIRE) != 0;
}

// A null Data sends the header alone. If the payload cannot be set, that error is returned instead
// of Code.
QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code, const void *Data, size_t Size)
{
    QN_ImcReplyInitHdr(Msg, Code);
    if (Data == nullptr)
        return Code;
    int rc = QN_ImcSafeSetReplyPayload(Msg, Data, Size);
    return rc != 0 ? rc : Code;
}

} // namespace

// Operations 1 (add, answered with the acknowledgement), 2 (delete, the same) and 3 (the
// shaper's record); each takes a whole record, of which delete and get read only the id.
QN_ERR_T _QN_Shaper_ImcConf(QN_FLEXIBLE_MSG *Msg)
{
    // Copied out, because the reply is built in the same message the request came in.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    QN_CONF_SHAPER conf;
    memset(&conf, 0, sizeof(conf));
    // A longer payload is accepted and its tail ignored; a shorter one leaves conf all zero and is
    // refused in each operation.
    const bool whole = hdr.PayloadBytes >= sizeof(conf);
    if (whole)
        memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
    switch (hdr.OpType) {
    case QN_IMC_TYPE_SHAPER_ADD:
        if (!whole)
            return Reply(Msg, -EINVAL, &ack, sizeof(ack));
        // The add runs while the arguments are evaluated, so ack is filled in before Reply copies
        // it.
        return Reply(Msg, QN_CtlShaperAdd(&conf, &ack), &ack, sizeof(ack));
    case QN_IMC_TYPE_SHAPER_DEL:
        if (!whole)
            return Reply(Msg, -EINVAL, &ack, sizeof(ack));
        // Deleting an id without a shaper also answers 0, with no flags set in the
        // acknowledgement.
        QN_CtlShaperDel(conf.ShaperId, &ack);
        return Reply(Msg, 0, &ack, sizeof(ack));
    case QN_IMC_TYPE_SHAPER_GET: {
        if (!whole)
            return Reply(Msg, -EINVAL, &conf, sizeof(conf));
        // The id is saved first because conf is then cleared and reused as the reply; otherwise a
        // failed get would echo the caller's own record.
        const uint8_t id = conf.ShaperId;
        memset(&conf, 0, sizeof(conf));
        int32_t code = -QN_ERR_SHAPER_NOT_FOUND;
        {
            // An add can rewrite the record at any time, so it is copied under the lock; the reply
            // is built after the lock is released.
            std::lock_guard<std::mutex> guard(s_CtlLock);
            if (Exists(id)) {
                conf = s_Shapers[id].Conf;
                code = 0;
            }
        }
        return Reply(Msg, code, &conf, sizeof(conf));
    }
    default:
        return Reply(Msg, -EINVAL, nullptr, 0);
    }
}

void QN_ShaperModInit(void)
{
    QN_ImcConfRegister(QN_IMC_MOD_SHAPER, _QN_Shaper_ImcConf);
}

void QN_ShaperModRelease(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_SHAPER);
}

void QN_ShaperStandinFailAdd(int Ret)
{
    std::lock_guard<std::mutex> guard(s_CtlLock);
    s_AddFailure = Ret;
}

int QN_CtlShaperAdd(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_CtlLock);
    // Checked before anything changes, so a forced failure leaves both the table and Ack as they
    // were.
    if (s_AddFailure != 0)
        return s_AddFailure;
    Shaper &s = s_Shapers[Conf->ShaperId];
    // Read before Exists is set below, or each add would look like an update.
    bool existed = Exists(Conf->ShaperId);
    if (Ack != nullptr) {
        uint8_t flags = 0;
        if (existed)
            flags |= QN_CONF_ACK_IS_UPDATE;
        // The old persistence must be read before the new one overwrites it. Replacing a
        // persistent shaper by one that is not gives IS_UPDATE and OLD_PERSISTENT, without
        // NEW_PERSISTENT.
        if (existed && s.Persistent)
            flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if (Conf->PersistentFlag & 1U)
            flags |= QN_CONF_ACK_NEW_PERSISTENT;
        Ack->Flags = flags;
    }
    s.Persistent = Conf->PersistentFlag & 1U;
    s.Conf = *Conf;
    __atomic_store_n(&s.OutKbps, Conf->WanKbps, __ATOMIC_RELAXED);
    __atomic_store_n(&s.InKbps, Conf->WanInKbps, __ATOMIC_RELAXED);
    if (!existed) {
        for (Counters *c : {&s.Total}) {
            __atomic_store_n(&c->PktsIn, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->PktsOut, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->BytesIn, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&c->BytesOut, 0, __ATOMIC_RELAXED);
        }
    }
    // Stored last, with release order, so that a reader who finds the shaper also finds its rates.
    __atomic_store_n(&s.Exists, 1, __ATOMIC_RELEASE);
    return 0;
}

int QN_CtlShaperDel(uint8_t ShaperId, QN_CONF_ACK *Ack)
{
    std::lock_guard<std::mutex> guard(s_CtlLock);
    Shaper &s = s_Shapers[ShaperId];
    if (!Exists(ShaperId))
        return 0;
    // The flag is OR-ed in, unlike in the add, which assigns: the caller must pass a cleared Ack,
    // as the IMC handler does.
    if (Ack != nullptr && s.Persistent)
        Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    // Only the mark is cleared. The record and rates stay in the slot, and the readers hide them
    // by testing Exists first.
    __atomic_store_n(&s.Exists, 0, __ATOMIC_RELEASE);
    return 0;
}

int QN_IsShaperExist(uint8_t ShaperId)
{
    return Exists(ShaperId) ? 1 : 0;
}

void QN_ShaperIncInStats(uint8_t ShaperId, uint32_t Bytes)
{
    Add(&s_Shapers[ShaperId].Total.PktsIn, 1);
    Add(&s_Shapers[ShaperId].Total.BytesIn, Bytes);
}

void QN_ShaperIncOutStats(uint8_t ShaperId, uint32_t Bytes)
{
    Add(&s_Shapers[ShaperId].Total.PktsOut, 1);
    Add(&s_Shapers[ShaperId].Total.BytesOut, Bytes);
}

void QN_ShaperPriIncOutStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    // Pri has QN_SHAPER_PRIORITY_NUM slots while Priority can be up to 255, so a larger one must
    // be dropped before it indexes past the array.
    if (Priority >= QN_SHAPER_PRIORITY_NUM)
        return;
    Add(&s_Shapers[ShaperId].Pri[Priority].PktsOut, 1);
    Add(&s_Shapers[ShaperId].Pri[Priority].BytesOut, Bytes);
}

void QN_ShaperPriIncInStats(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes)
{
    if (Priority >= QN_SHAPER_PRIORITY_NUM)
        return;
    Add(&s_Shapers[ShaperId].Pri[Priority].PktsIn, 1);
    Add(&s_Shapers[ShaperId].Pri[Priority].BytesIn, Bytes);
}

int QN_ShaperGetStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    Copy(s_Shapers[ShaperId].Total, Stats);
    return 0;
}

int QN_ShaperGetStatsPerCpu(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    return QN_ShaperGetStats(ShaperId, Stats);
}

int QN_ShaperGetLeasedStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    // Leased traffic is not counted here, so an existing shaper reports zeros and a missing one
    // still reports an error.
    memset(Stats, 0, sizeof(*Stats));
    return 0;
}

int QN_ShaperGetPriStats(uint8_t ShaperId, QN_STATS_NETIO *Stats)
{
    if (Stats == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    // Stats must have room for QN_SHAPER_PRIORITY_NUM records; no length is passed to check it.
    for (int i = 0; i < QN_SHAPER_PRIORITY_NUM; i++)
        Copy(s_Shapers[ShaperId].Pri[i], &Stats[i]);
    return 0;
}

int QN_ShaperGetBandWidthLimit(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (Bw == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    memset(Bw, 0, sizeof(*Bw));
    Bw->Head[0] = __atomic_load_n(&s_Shapers[ShaperId].OutKbps, __ATOMIC_RELAXED);
    Bw->Head[1] = __atomic_load_n(&s_Shapers[ShaperId].InKbps, __ATOMIC_RELAXED);
    // The rows are numbered by hand, since the memset would leave each of them claiming priority
    // 0.
    for (uint32_t p = 0; p < QN_SHAPER_PRIORITY_NUM; p++)
        Bw->Pri[p].Priority = Bw->PriSum[p].Priority = p;
    return 0;
}

int QN_ShaperGetBandWidthUsed(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw)
{
    if (Bw == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    memset(Bw, 0, sizeof(*Bw));
    for (uint32_t p = 0; p < QN_SHAPER_PRIORITY_NUM; p++)
        Bw->Pri[p].Priority = Bw->PriSum[p].Priority = p;
    return 0;
}

int QN_ShaperGetLeasedBandWidthUsed(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps)
{
    if (InKbps == nullptr || OutKbps == nullptr || !Exists(ShaperId))
        return -QN_ERR_SHAPER_NOT_FOUND;
    *InKbps = 0;
    *OutKbps = 0;
    return 0;
}

void QN_ShaperBypassPacketToken(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens)
{
    (void)ShaperId;
    (void)Priority;
    (void)Direction;
    (void)Tokens;
}

// Bandwidth use stays zero here.
void QN_ShaperBandWidthUsedCalculate(void) {}
