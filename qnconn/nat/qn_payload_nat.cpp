// The gateway registry, its switches and version, the payload NAT entry and the TCP sequence
// adjustment of connections whose payload a gateway resized.
#include "qnconn/nat/qn_payload_nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qnconn/nat/qn_exp_flow.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"

#define QN_LOG_PREFIX_PAYLOAD_NAT "<%s:%s:payload_nat>%s[%s:%d] "
#define QN_LOG_PNAT(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_PAYLOAD_NAT, Format, ##__VA_ARGS__)

#define QN_IP4_BYTES(a)                                                                                                \
    reinterpret_cast<const uint8_t *>(&(a))[0], reinterpret_cast<const uint8_t *>(&(a))[1],                            \
        reinterpret_cast<const uint8_t *>(&(a))[2], reinterpret_cast<const uint8_t *>(&(a))[3]

namespace {

struct QN_NAT_HELPER {
    QN_LIST_HEAD List;
    std::atomic<uint32_t> OnOff;
    uint32_t NatHelpType;
    QN_FLOW_KEY FlowKey;
    QN_FLOW_KEY FlowKeyMask;
    QN_NAT_HELPER_FN Handler;
    // The call (its Q.931 dual flow) that registered a per-call H.245 helper; null for the
    // built-in helpers. Compared only, never followed: the call removes its helpers before
    // its memory goes back.
    const QN_DUAL_FLOW *Owner;
    QN_RCU_HEAD Rcu;
};

QN_LIST_HEAD s_HelperList = {&s_HelperList, &s_HelperList};
std::mutex s_HelperLock; // writers of the list
std::mutex s_SwitchLock; // the switches and OnOff
std::atomic<uint32_t> s_NatAlgOn{0};
std::atomic<uint32_t> s_NatAlgSip{0};
std::atomic<uint32_t> s_NatAlgFtp{0};
std::atomic<uint32_t> s_NatAlgH323{0};
std::atomic<uint32_t> s_NatAlgVersion{0};

const uint32_t s_FtpPorts[QN_NAT_FTP_PORT_MAX] = {21};
const uint32_t s_FtpPortNum = 1;

QN_NAT_HELPER *Entry(QN_LIST_HEAD *L)
{
    return QN_CONTAINER_OF(L, QN_NAT_HELPER, List);
}

void _QN_NatHelperFree_RCU_Cb(QN_RCU_HEAD *Head)
{
    QN_NAT_HELPER *h = QN_CONTAINER_OF(Head, QN_NAT_HELPER, Rcu);
    h->~QN_NAT_HELPER();
    QN_MemFree_NoTrace(QN_NatAlgMemModId(), h);
}

void _QN_NatHelperFree_RCU(QN_NAT_HELPER *Helper)
{
    QN_CallRcu(&Helper->Rcu, _QN_NatHelperFree_RCU_Cb);
}

bool SameKey(const QN_NAT_HELPER *H, const QN_FLOW_KEY *Key)
{
    return H->FlowKey.Ip.V4.SrcAddr == Key->Ip.V4.SrcAddr && H->FlowKey.SrcPort == Key->SrcPort &&
           H->FlowKey.Proto == Key->Proto;
}

int _QN_RegistNatHelper(uint32_t Type, const QN_FLOW_KEY *Key, const QN_FLOW_KEY *Mask, QN_NAT_HELPER_FN Handler,
                        const QN_DUAL_FLOW *Owner = nullptr)
{
    void *mem = QN_MemZeroAlloc_NoTrace(QN_NatAlgMemModId(), sizeof(QN_NAT_HELPER), 0);
    if (mem == nullptr) {
        QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "NAT_HELPER_TYPE %d helper allocate fail", Type);
        return -ENOMEM;
    }
    auto *h = new (mem) QN_NAT_HELPER();
    h->FlowKey = *Key;
    h->FlowKeyMask = *Mask;
    h->NatHelpType = Type;
    h->Handler = Handler;
    h->Owner = Owner;
    h->OnOff.store(Type == QN_NAT_HELPER_TYPE_H245 ? 1 : 0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(s_HelperLock);
        // A call that announces the same address again keeps the one helper it has: a call's
        // helpers stay as many as the addresses it announced.
        if (Owner != nullptr) {
            QN_NAT_HELPER *x;
            QN_ListForEachEntry(x, &s_HelperList, List)
            {
                if (x->Owner == Owner && SameKey(x, Key)) {
                    x->OnOff.store(1, std::memory_order_relaxed);
                    h->~QN_NAT_HELPER();
                    QN_MemFree_NoTrace(QN_NatAlgMemModId(), h);
                    return 0;
                }
            }
        }
        QN_ListAddTail_RCU(&h->List, &s_HelperList);
    }
    QN_LOG_PNAT(QN_LOG_LEVEL_INFO, "NAT_HELPER_TYPE %d helper add success", Type);
    return 0;
}

bool HelperMatches(const QN_NAT_HELPER *H, const QN_FLOW_KEY *Key)
{
    return ((Key->SrcPort ^ H->FlowKey.SrcPort) & H->FlowKeyMask.SrcPort) == 0 &&
           ((Key->Proto ^ H->FlowKey.Proto) & H->FlowKeyMask.Proto) == 0 &&
           ((Key->Ip.V4.SrcAddr ^ H->FlowKey.Ip.V4.SrcAddr) & H->FlowKeyMask.Ip.V4.SrcAddr) == 0;
}

// The first active helper matching Key; the caller is inside a read section.
const QN_NAT_HELPER *_QN_FindNatHelper(const QN_FLOW_KEY *Key)
{
    QN_NAT_HELPER *h;
    QN_ListForEachEntry_RCU(h, &s_HelperList, List)
    {
        if (h->OnOff.load(std::memory_order_relaxed) != 0 && HelperMatches(h, Key))
            return h;
    }
    return nullptr;
}

// The walk runs inside a read section: per-call H.245 helpers leave the list under the
// registry mutex while the switches change, and are freed only after a grace period.
void _QN_SetNatHelperOnOff_NL(uint32_t Type, uint32_t Value)
{
    QN_RcuEnsureThreadRegistered();
    QN_RcuReadGuard rcu;
    QN_NAT_HELPER *h;
    QN_ListForEachEntry_RCU(h, &s_HelperList, List)
    {
        if (h->NatHelpType == Type)
            h->OnOff.store(Value, std::memory_order_relaxed);
    }
}

void _QN_SetAllNatHelperOff_NL(void)
{
    QN_RcuEnsureThreadRegistered();
    QN_RcuReadGuard rcu;
    QN_NAT_HELPER *h;
    QN_ListForEachEntry_RCU(h, &s_HelperList, List) h->OnOff.store(0, std::memory_order_relaxed);
}

// The rule shared by the SIP, FTP and H.323 setters, under the switch mutex.
void SetOneSwitch_NL(std::atomic<uint32_t> &Switch, uint32_t On)
{
    Switch.store(On, std::memory_order_relaxed);
    if (On == 1 && s_NatAlgOn.load(std::memory_order_relaxed) == 0)
        s_NatAlgOn.store(1, std::memory_order_relaxed);
    if (s_NatAlgSip.load(std::memory_order_relaxed) == 0 && s_NatAlgFtp.load(std::memory_order_relaxed) == 0 &&
        s_NatAlgH323.load(std::memory_order_relaxed) == 0)
        s_NatAlgOn.store(0, std::memory_order_relaxed);
}

// Removes the type-5 helpers Pred accepts (only active ones with ActiveOnly); their texts are
// logged after the mutex.
template <typename Pred>
void RemoveH245Helpers(Pred Accept, uint8_t Level, bool ActiveOnly)
{
    struct Removed {
        uint32_t Type;
        uint16_t Port;
        uint32_t Addr;
    } removed[16];
    uint32_t n = 0, more = 0;
    {
        std::lock_guard<std::mutex> g(s_HelperLock);
        QN_LIST_HEAD *pos = s_HelperList.next, *next;
        for (; pos != &s_HelperList; pos = next) {
            next = pos->next;
            QN_NAT_HELPER *h = Entry(pos);
            if (h->NatHelpType != QN_NAT_HELPER_TYPE_H245 ||
                (ActiveOnly && h->OnOff.load(std::memory_order_relaxed) == 0) || !Accept(h))
                continue;
            QN_ListDel_RCU(&h->List);
            if (n < 16)
                removed[n++] = {h->NatHelpType, h->FlowKey.SrcPort, h->FlowKey.Ip.V4.SrcAddr};
            else
                more++;
            _QN_NatHelperFree_RCU(h);
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        if (Level == QN_LOG_LEVEL_ERROR)
            QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "NAT_HELPER_TYPE %d, H245Port %d, curHelper->FlowKey.SrcAddr %u",
                        removed[i].Type, removed[i].Port, removed[i].Addr);
        else
            QN_LOG_PNAT(QN_LOG_LEVEL_INFO, "NAT_HELPER_TYPE %d, H245Port %d, curHelper->FlowKey.SrcAddr %u",
                        removed[i].Type, removed[i].Port, removed[i].Addr);
    }
    (void)more;
}

void PutBe16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
uint16_t GetBe16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}
uint32_t GetBe32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
           (static_cast<uint32_t>(P[2]) << 8) | P[3];
}
void PutBe32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

} // namespace

uint32_t QN_GetDpNatAlgFeature(void)
{
    return s_NatAlgOn.load(std::memory_order_relaxed);
}
uint32_t QN_GetDpNatAlgSip(void)
{
    return s_NatAlgSip.load(std::memory_order_relaxed);
}
uint32_t QN_GetDpNatAlgFtp(void)
{
    return s_NatAlgFtp.load(std::memory_order_relaxed);
}
uint32_t QN_GetDpNatAlgH323(void)
{
    return s_NatAlgH323.load(std::memory_order_relaxed);
}

uint32_t QN_GetNatAlgVersion(void)
{
    return s_NatAlgVersion.load(std::memory_order_acquire);
}

// Published with release after the change it announces: a lookup that reads the new value
// (acquire) sees the helpers and switches as they are now; one that read the old value records
// the old value and looks again at its next packet.
uint32_t QN_UpdateNatAlgVersion(void)
{
    uint32_t cur = s_NatAlgVersion.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = cur + 1 != 0 ? cur + 1 : 1; // a wrap skips 0, which a new dual flow holds
    } while (!s_NatAlgVersion.compare_exchange_weak(cur, next, std::memory_order_release, std::memory_order_relaxed));
    return next;
}

// Each setter changes the helpers and switches first and moves the version on last: a dual flow
// that looked up while the version was already new but the helper still off would keep that
// empty answer for as long as the switch stays on.
void QN_SetDpNatAlgFeature(uint32_t On)
{
    std::lock_guard<std::mutex> g(s_SwitchLock);
    s_NatAlgOn.store(On, std::memory_order_relaxed);
    if (On == 0) {
        s_NatAlgSip.store(0, std::memory_order_relaxed);
        s_NatAlgFtp.store(0, std::memory_order_relaxed);
        s_NatAlgH323.store(0, std::memory_order_relaxed);
        _QN_SetAllNatHelperOff_NL();
    }
    QN_UpdateNatAlgVersion();
}

void QN_SetDpNatAlgSip(uint32_t On)
{
    std::lock_guard<std::mutex> g(s_SwitchLock);
    _QN_SetNatHelperOnOff_NL(QN_NAT_HELPER_TYPE_SIP, On);
    SetOneSwitch_NL(s_NatAlgSip, On);
    QN_UpdateNatAlgVersion();
}

void QN_SetDpNatAlgFtp(uint32_t On)
{
    std::lock_guard<std::mutex> g(s_SwitchLock);
    _QN_SetNatHelperOnOff_NL(QN_NAT_HELPER_TYPE_FTP, On);
    SetOneSwitch_NL(s_NatAlgFtp, On);
    QN_UpdateNatAlgVersion();
}

void QN_SetDpNatAlgH323(uint32_t On)
{
    std::lock_guard<std::mutex> g(s_SwitchLock);
    _QN_SetNatHelperOnOff_NL(QN_NAT_HELPER_TYPE_H323_RAS, On);
    _QN_SetNatHelperOnOff_NL(QN_NAT_HELPER_TYPE_H323_Q931, On);
    SetOneSwitch_NL(s_NatAlgH323, On);
    QN_UpdateNatAlgVersion();
}

uint32_t _QN_IsNatAlgEnabledByType(uint32_t Type)
{
    switch (Type) {
    case QN_NAT_HELPER_TYPE_SIP:
        return QN_GetDpNatAlgSip();
    case QN_NAT_HELPER_TYPE_FTP:
        return QN_GetDpNatAlgFtp();
    case QN_NAT_HELPER_TYPE_H323_RAS:
    case QN_NAT_HELPER_TYPE_H323_Q931:
    case QN_NAT_HELPER_TYPE_H245:
        return QN_GetDpNatAlgH323();
    default:
        QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "It is unknown Nat Alg Type %d", Type);
        return 0;
    }
}

int QN_PayLoadNatInit(void)
{
    s_NatAlgVersion.store(0, std::memory_order_relaxed);
    QN_FLOW_KEY key, mask;
    memset(&key, 0, sizeof(key));
    memset(&mask, 0, sizeof(mask));
    key.SrcPort = QN_NAT_SIP_PORT;
    mask.SrcPort = 0xffff;
    int ret = _QN_RegistNatHelper(QN_NAT_HELPER_TYPE_SIP, &key, &mask, QN_SipPayLoadNatHandle);
    if (ret != 0) {
        QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "Failed to register SIP NAT helper for port %d: %d:%s", QN_NAT_SIP_PORT, ret,
                    strerror(-ret));
        return ret;
    }
    QN_LOG_PNAT(QN_LOG_LEVEL_INFO, "SIP NAT helper registered for port %d", QN_NAT_SIP_PORT);
    key.Proto = IPPROTO_TCP;
    mask.Proto = 0xff;
    for (uint32_t i = 0; i < s_FtpPortNum; i++) {
        if (s_FtpPorts[i] > 65535) {
            QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "FTP port %d is out of range (max %d)", s_FtpPorts[i], 65535);
            continue;
        }
        key.SrcPort = static_cast<uint16_t>(s_FtpPorts[i]);
        ret = _QN_RegistNatHelper(QN_NAT_HELPER_TYPE_FTP, &key, &mask, QN_FtpPayLoadNatHandle);
        if (ret != 0) {
            QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "Failed to register FTP NAT helper for port %d: %d:%s", s_FtpPorts[i], ret,
                        strerror(-ret));
            return ret;
        }
        QN_LOG_PNAT(QN_LOG_LEVEL_INFO, "FTP NAT helper registered for port %d", s_FtpPorts[i]);
    }
    const struct {
        uint16_t Port;
        uint8_t Proto;
        uint32_t Type;
        QN_NAT_HELPER_FN Fn;
    } h323[] = {
        {QN_NAT_H323_RAS_PORT, IPPROTO_UDP, QN_NAT_HELPER_TYPE_H323_RAS, QN_H323PayLoadNatRASHandle},
        {QN_NAT_H323_Q931_PORT, IPPROTO_TCP, QN_NAT_HELPER_TYPE_H323_Q931, QN_H323PayLoadNatQ931Handle},
    };
    for (const auto &h : h323) {
        key.SrcPort = h.Port;
        key.Proto = h.Proto;
        ret = _QN_RegistNatHelper(h.Type, &key, &mask, h.Fn);
        if (ret != 0) {
            QN_LOG_PNAT(QN_LOG_LEVEL_ERROR, "Failed to register H323 NAT helper for port %d: %d:%s", h.Port, ret,
                        strerror(-ret));
            return ret;
        }
        QN_LOG_PNAT(QN_LOG_LEVEL_INFO, "H323 NAT helper registered for port %d", h.Port);
    }
    return 0;
}

void QN_PayLoadNatExit(void)
{
    {
        std::lock_guard<std::mutex> g(s_HelperLock);
        QN_LIST_HEAD *pos = s_HelperList.next, *next;
        for (; pos != &s_HelperList; pos = next) {
            next = pos->next;
            QN_ListDel_RCU(pos);
            _QN_NatHelperFree_RCU(Entry(pos));
        }
        s_HelperList.next = s_HelperList.prev = &s_HelperList;
    }
    QN_RcuBarrier();
}

int QN_H245RegistNatHelper(QN_FLOW *Flow, uint32_t Addr, uint16_t Port)
{
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    d->H245Addr = Addr;
    d->H245Port = Port;
    // Set before the helper is listed: the caller holds the call, so its end (which reads the
    // flag) comes after this.
    QN_FlagSet(&d->Flags, QN_DUAL_FLOW_F_H245_HELPERS);
    QN_FLOW_KEY key, mask;
    memset(&key, 0, sizeof(key));
    memset(&mask, 0, sizeof(mask));
    key.Ip.V4.SrcAddr = Addr;
    key.SrcPort = Port;
    key.Proto = IPPROTO_TCP;
    mask.Ip.V4.SrcAddr = 0xffffffffU;
    mask.SrcPort = 0xffff;
    mask.Proto = 0xff;
    return _QN_RegistNatHelper(QN_NAT_HELPER_TYPE_H245, &key, &mask, QN_H323PayLoadNatH245Handle, d);
}

// Every helper the call registered goes, whichever address it announced last and whether or not
// the switches have made it inactive since: Release Complete, and the end of the call's flow.
void QN_H245UnregistNatHelperforDualFlow(QN_FLOW *Flow)
{
    const QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    if (!QN_FlagTest(&d->Flags, QN_DUAL_FLOW_F_H245_HELPERS))
        return;
    RemoveH245Helpers([&](const QN_NAT_HELPER *h) { return h->Owner == d; }, QN_LOG_LEVEL_INFO, false);
}

void QN_H245UnregistNatHelperforFlow(QN_FLOW *Flow)
{
    // Helpers hold IPv4 addresses; read from an IPv6 flow the same fields are the first bytes of
    // its addresses, and an ended IPv6 flow took a live call's helper.
    if (QN_GetDpNatAlgH323() == 0 || Flow->Key.EthType != htons(QN_ETH_TYPE_IPV4))
        return;
    const QN_FLOW_KEY k = Flow->Key;
    RemoveH245Helpers(
        [&](const QN_NAT_HELPER *h) {
            if (h->FlowKey.Proto != k.Proto)
                return false;
            return (h->FlowKey.Ip.V4.SrcAddr == k.Ip.V4.SrcAddr && h->FlowKey.SrcPort == k.SrcPort) ||
                   (h->FlowKey.Ip.V4.SrcAddr == k.Ip.V4.DstAddr && h->FlowKey.SrcPort == k.DstPort);
        },
        QN_LOG_LEVEL_ERROR, true);
}

int QN_NatHelperPrintf(char *Buf, size_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    Buf[0] = '\0';
    size_t len = 0;
    int h245 = 0;
    QN_RcuEnsureThreadRegistered();
    {
        QN_RcuReadGuard rcu;
        QN_NAT_HELPER *h;
        QN_ListForEachEntry_RCU(h, &s_HelperList, List)
        {
            if (h->OnOff.load(std::memory_order_relaxed) == 0)
                continue;
            char piece[32];
            switch (h->NatHelpType) {
            case QN_NAT_HELPER_TYPE_SIP:
                snprintf(piece, sizeof(piece), "SIP ");
                break;
            case QN_NAT_HELPER_TYPE_FTP:
                snprintf(piece, sizeof(piece), "FTP(%u) ", h->FlowKey.SrcPort);
                break;
            case QN_NAT_HELPER_TYPE_H323_RAS:
                snprintf(piece, sizeof(piece), "H.323-RAS ");
                break;
            case QN_NAT_HELPER_TYPE_H323_Q931:
                snprintf(piece, sizeof(piece), "H.323-Q931 ");
                break;
            case QN_NAT_HELPER_TYPE_H245:
                h245++;
                continue;
            default:
                continue;
            }
            size_t n = strlen(piece);
            if (len + n >= Size)
                break;
            memcpy(Buf + len, piece, n + 1);
            len += n;
        }
    }
    if (h245 > 0) {
        char piece[32];
        size_t n = static_cast<size_t>(snprintf(piece, sizeof(piece), "H.323-H245(%d) ", h245));
        if (len + n < Size) {
            memcpy(Buf + len, piece, n + 1);
            len += n;
        }
    }
    return static_cast<int>(len);
}

bool SequenceBefore(uint32_t A, uint32_t B)
{
    return static_cast<int32_t>(A - B) < 0;
}

void QN_SeqAdjustSet(QN_FLOW *Flow, uint32_t Seq, int32_t Delta)
{
    if (Delta == 0)
        return;
    QN_SEQ_ADJUST &s = QN_FlowNatData(Flow)->SeqAdjust;
    uint32_t pos = ntohl(Seq);
    // A retransmitted or earlier segment is not counted twice.
    if (s.offBefore != s.offAfter && !SequenceBefore(s.lastPos, pos))
        return;
    s.lastPos = pos;
    s.offBefore = s.offAfter;
    s.offAfter = static_cast<int32_t>(static_cast<uint32_t>(s.offAfter) + static_cast<uint32_t>(Delta));
}

void QN_SeqAdjustReset(QN_FLOW *Flow)
{
    memset(&QN_FlowNatData(Flow)->SeqAdjust, 0, sizeof(QN_SEQ_ADJUST));
    memset(&QN_FlowNatData(QN_Flow2RevFlow(Flow))->SeqAdjust, 0, sizeof(QN_SEQ_ADJUST));
}

void QN_SeqAdjustDo(QN_FLOW *Flow, uint8_t *Tcp, uint32_t *NeedSum)
{
    const QN_SEQ_ADJUST &s = QN_FlowNatData(Flow)->SeqAdjust;
    uint32_t seq = GetBe32(Tcp + 4), ack = GetBe32(Tcp + 8);
    int32_t off = SequenceBefore(s.lastPos, seq) ? s.offAfter : s.offBefore;
    if (off != 0) {
        uint32_t n = seq + static_cast<uint32_t>(off);
        PutBe32(Tcp + 4, n);
        *NeedSum = 1;
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "Sip (seq:%u->%u) ", seq, n);
    }
    if (Tcp[13] & 0x10) {
        const QN_SEQ_ADJUST &r = QN_FlowNatData(QN_Flow2RevFlow(Flow))->SeqAdjust;
        uint32_t x = ack - static_cast<uint32_t>(r.offBefore);
        int32_t roff = SequenceBefore(r.lastPos, x) ? r.offAfter : r.offBefore;
        if (roff != 0) {
            uint32_t n = ack - static_cast<uint32_t>(roff);
            PutBe32(Tcp + 8, n);
            *NeedSum = 1;
            QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "Sip (ack:%d->%d)\n", ack, n);
        }
    }
}

int QN_PayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    if ((Flow->Acts[0].Flags & (QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT)) == 0) {
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "It is abnormal to do Nat Alg but Snat and Dnat are both disabled.");
        return 0;
    }
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    // Helpers register the server side, which the dual flow's reverse record holds as its
    // source whichever direction this packet takes.
    const QN_FLOW *server = &d->Flow[1];
    QN_NAT_HELPER_FN fn;
    uint32_t type;
    {
        QN_SpinGuard g(&d->Lock);
        // Read before the registry: the answer is recorded under the version it was read after.
        uint32_t ver = QN_GetNatAlgVersion();
        if (d->NatAlgVersion != ver && d->NatHelperFn == nullptr) {
            QN_RcuReadGuard rcu;
            const QN_NAT_HELPER *h = _QN_FindNatHelper(&server->Key);
            if (h != nullptr) {
                d->NatHelperFn = h->Handler;
                d->NatHelpType = h->NatHelpType;
                QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "natHelper->NatHelpType %d, FlowId %u.", h->NatHelpType,
                            server->FlowId);
            } else {
                d->NatHelperFn = nullptr;
                d->NatHelpType = 0;
            }
            d->NatAlgVersion = ver;
        }
        fn = d->NatHelperFn;
        type = d->NatHelpType;
    }
    if (fn == nullptr || _QN_IsNatAlgEnabledByType(type) == 0)
        return 0;
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *ip = e.Buf + e.L3Offset;
    // The headers the entry completes must lie in the data; a packet that does not hold them is
    // left to the handler's own checks and gets no length fix-up.
    bool hdrs = e.Tail >= ip + 20;
    uint8_t proto = hdrs ? ip[9] : 0;
    uint8_t *l4 = e.Buf + e.L4Offset;
    bool tcp = hdrs && proto == IPPROTO_TCP && e.Tail >= l4 + 20;
    bool udp = hdrs && proto == IPPROTO_UDP && e.Tail >= l4 + 8;
    if (tcp && (l4[13] & 0x02))
        QN_SeqAdjustReset(Flow);
    uint16_t origLen = e.DataLen;
    int ret = fn(Packet, Flow);
    // A gateway that needed room may have moved the packet to a larger buffer.
    ip = e.Buf + e.L3Offset;
    l4 = e.Buf + e.L4Offset;
    uint32_t needSum = (Packet->PacketFlags & QN_PKT_FLAG_NEEDSUM) ? 1 : 0;
    int grow = static_cast<int>(e.DataLen) - static_cast<int>(origLen);
    QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "origLen:%d newLen:%d payLoadGrow: %d NatHelpType: %d", origLen, e.DataLen, grow,
                type);
    if (tcp) {
        const QN_SEQ_ADJUST &a = QN_FlowNatData(Flow)->SeqAdjust;
        const QN_SEQ_ADJUST &b = QN_FlowNatData(rev)->SeqAdjust;
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "TCP SeqAdjust Flow: lastPos %d offBefore %d offAfter %d", a.lastPos,
                    a.offBefore, a.offAfter);
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "TCP SeqAdjust RevFlow: lastPos %d offBefore %d offAfter %d", b.lastPos,
                    b.offBefore, b.offAfter);
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "TCP SeqAdjust Before: seq %u ack %u", GetBe32(l4 + 4),
                    (l4[13] & 0x10) ? 1 : 0);
        QN_SeqAdjustDo(Flow, l4, &needSum);
        QN_LOG_PNAT(QN_LOG_LEVEL_DEBUG, "TCP SeqAdjust After: seq %u ack %u", GetBe32(l4 + 4), GetBe32(l4 + 8));
    }
    if (grow != 0 && hdrs) {
        if (udp)
            PutBe16(l4 + 4, static_cast<uint16_t>(e.Tail - l4));
        PutBe16(ip + 2, static_cast<uint16_t>(GetBe16(ip + 2) + grow));
    }
    if (ret != 0)
        QN_LOG_PNAT(QN_LOG_LEVEL_ERROR,
                    "Payloadnat ret=%d match=(srcip:%u.%u.%u.%u dstip:%u.%u.%u.%u srcport:%u dstport:%u proto:%u) ",
                    ret, QN_IP4_BYTES(Flow->Key.Ip.V4.SrcAddr), QN_IP4_BYTES(Flow->Key.Ip.V4.DstAddr),
                    Flow->Key.SrcPort, Flow->Key.DstPort, Flow->Key.Proto);
    if (needSum)
        Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    return ret;
}

void QN_NatModifyDualFlowTimeOut(QN_FLOW *Flow, uint64_t Secs)
{
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    QN_SpinLock_BH(&d->Lock);
    d->TimeOut.store(Secs < QN_EXP_FLOW_MAX_TIMEOUT ? Secs : QN_EXP_FLOW_MAX_TIMEOUT, std::memory_order_relaxed);
    QN_SpinUnlock_BH(&d->Lock);
}
