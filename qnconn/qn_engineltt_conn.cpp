// The connection layer's side of the engine tunnel events: how the event handling finds a
// connection, reads the little it needs of it, moves its state, marks its notices and reaches the
// engines for its LTTs.
#include <atomic>

#include "engine/platform/quiltnetBaseLtt.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/qn_engineltt.h"
#include "qnconn/qn_engineltt_event.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

QN_CONN *Of(void *C)
{
    return static_cast<QN_CONN *>(C);
}

void *Lookup_RCU(uint32_t ConnId)
{
    return QN_ConnLookupById_RCU(ConnId);
}

// A connection may go UP once its encryption can carry traffic: none configured, or exactly one
// of its two key states in place (with both or neither, a key exchange is still under way).
bool CryptoReady(const QN_CONN_CRYPTO *Crypto)
{
    if (Crypto == nullptr)
        return true;
    const uint8_t f = Crypto->Flags.load(std::memory_order_acquire);
    if ((f & QN_CONN_CRYPTO_F_IKE_MASK) == 0)
        return true;
    return ((f & QN_CONN_CRYPTO_F_WORK_IDX) != 0) != ((f & QN_CONN_CRYPTO_F_NEGO_IDX) != 0);
}

void Facts(void *C, QN_ENG_LTT_CONN_FACTS *Out)
{
    QN_CONN *c = Of(C);
    *Out = QN_ENG_LTT_CONN_FACTS{};
    if (c == nullptr)
        return;
    Out->Set = c->LttSet;
    Out->BuddyId = c->BuddyConnId.load();
    Out->SessionId = c->SessionId;
    Out->VpnId = c->VpnId;
    Out->ShaperId = c->ShaperId;
    Out->State = QN_ConnStateOf(c);
    Out->EopReset = (c->Flags & QN_CONN_F_LTT_DEL_EOP_RESET) != 0;
    Out->RecoverEnabled = (c->StateFlags.load() & QN_CONN_SF_LTT_RECOVER) != 0;
    Out->NoticeCounter = c->NotifySeq.load();
    Out->CryptoReady = CryptoReady(c->Crypto);
    Out->ClearDF = c->ClearDFFlag;
    Out->BwFigure = c->SlaStats.ConnSmoothOutBW;
    Out->OutBWLow = c->SlaCfg.ConnOutBWLow;
    Out->Marks = &c->LttMarks;
}

int StateUpdate(void *C, uint8_t State)
{
    return QNCon_StateUpdate(Of(C), State);
}

// The notice is repeated by the connection's notify timer until the agent acknowledges it. The
// number moves on before the mark is set, so a late acknowledgement of the previous notice
// cannot take the mark of this one.
uint32_t NoticePend(void *C)
{
    QN_CONN *c = Of(C);
    const uint32_t seq = c->NotifySeq.fetch_add(1) + 1;
    c->StateFlags.fetch_or(QN_CONN_SF_NOTIFY_PENDING);
    c->NotifyInterval.store(10);
    return seq;
}

int NoticeTimerArm(void *C, uint32_t Ms)
{
    QN_CONN *c = Of(C);
    if (!c->NotifyTimerReady)
        return 0;
    return QN_ConnTimerArm(&c->NotifyTimer, Ms != 0 ? Ms : c->NotifyInterval.load() * 1000ULL);
}

uint8_t OutQueueOf(uint8_t Flags)
{
    if ((Flags & QN_CONN_SF_OUTQ_CONGESTED_SENT) != 0)
        return QN_ENG_LTT_OUTQ_REPORTED;
    if ((Flags & QN_CONN_SF_OUTQ_CONGESTED_PENDING) != 0)
        return QN_ENG_LTT_OUTQ_PENDING;
    return QN_ENG_LTT_OUTQ_CLEAR;
}

// One atomic step on the flags the connection's timer also moves (PENDING to SENT).
uint8_t OutQueueSet(void *C, uint8_t State, uint32_t OutQueueLen)
{
    QN_CONN *c = Of(C);
    c->OutQueueLen.store(OutQueueLen);
    constexpr uint8_t kBoth = QN_CONN_SF_OUTQ_CONGESTED_PENDING | QN_CONN_SF_OUTQ_CONGESTED_SENT;
    if (State == QN_ENG_LTT_OUTQ_CLEAR)
        return OutQueueOf(c->StateFlags.fetch_and(static_cast<uint8_t>(~kBoth)));
    uint8_t f = c->StateFlags.load();
    while ((f & kBoth) == 0 &&
           !c->StateFlags.compare_exchange_weak(f, static_cast<uint8_t>(f | QN_CONN_SF_OUTQ_CONGESTED_PENDING))) {
    }
    return OutQueueOf(f);
}

bool IsHABackup(void)
{
    return QN_ConnIsHABackup();
}

void LttDeleteAll(QN_ENG_LTT_CFG *Set, bool EopReset)
{
    (void)QN_EngLttDelete(Set, EopReset);
}

uint32_t RequestConnId(const void *Request)
{
    return static_cast<const QN_CONF_ENGINE_LTT *>(Request)->QNConnId;
}

// A version 1 tunnel's notice names the transparent connection of its address pair: its id,
// session and policy, all 0 while none has these addresses.
int TransNotify(uint8_t Type, const QN_TRANS_CONN_TUPLE *Tuple, uint32_t Value, uint32_t PolicyId)
{
    (void)PolicyId;
    const bool v6 = Tuple->IpType == 1;
    uint32_t id = 0, session = 0, policy = 0;
    {
        QN_RcuReadGuard rg;
        if (const QN_CONN *c = QN_ConnLookupByLttIp_RCU(v6, Tuple->LocalIp, Tuple->PeerIp)) {
            id = c->Id;
            session = c->SessionId;
            policy = c->PolicyId;
        }
    }
    return QN_ConnTransStateNotify(id, Type, 0, Value, session, v6, Tuple->LocalIp, Tuple->PeerIp, Tuple->LocalPort,
                                   Tuple->PeerPort, policy);
}

void PmtuIgnoredCount(void *C)
{
    Of(C)->PmtuIgnoredCnt.fetch_add(1, std::memory_order_relaxed);
}

bool PmtuIgnoredReportMark(void *C)
{
    return !Of(C)->ReportPmtuIgnored.exchange(true);
}

// Cleared again when the connection goes UP.
bool ExceedLimitMark(void *C)
{
    const uint8_t was = Of(C)->StateFlags.fetch_or(QN_CONN_SF_LTT_LIMIT_REPORTED);
    return (was & QN_CONN_SF_LTT_LIMIT_REPORTED) == 0;
}

} // namespace

void QN_ConnLttEventOpsInstall(void)
{
    QN_ENG_LTT_EVENT_OPS o{};
    o.Lookup_RCU = Lookup_RCU;
    o.Facts = Facts;
    o.StateUpdate = StateUpdate;
    o.NoticePend = NoticePend;
    o.NoticeTimerArm = NoticeTimerArm;
    o.OutQueueSet = OutQueueSet;
    o.Notify = QN_ConnGenlStateNotify;
    o.PmtuIgnoredNotify = QN_ConnGenlPmtuIgnoredNotify;
    o.PmtuIgnoredCount = PmtuIgnoredCount;
    o.PmtuIgnoredReportMark = PmtuIgnoredReportMark;
    o.FlowPmtuIgnoredSet = QN_FlowPmtuIgnoredSet;
    o.FlowSetForceFrag = QN_FlowSetForceFragFlag;
    o.LogMalformed = QN_PcapLogMalformPacket;
    o.IsHABackup = IsHABackup;
    o.NetId = QN_ConnNetIdGet;
    o.NowMs = QN_ConnNowMs;
    o.LttCreate = _QN_LttCreate;
    o.LttDelete_NL = _QN_LttDelete_NL;
    o.LttDeleteAll = LttDeleteAll;
    o.CreateSlaveWait = _QN_CreateSlaverLttOnEngineWait;
    o.RequestConnId = RequestConnId;
    o.ExceedLimitMark = ExceedLimitMark;
    o.TransNotify = TransNotify;
    QN_EngineLttEventOpsSet(&o);
}
