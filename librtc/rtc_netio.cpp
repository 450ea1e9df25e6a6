#include "librtc/rtc_netio.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "librtc/agent_log.h"
#include "librtc/rtc_ack.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio_dump.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_query.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// A record from the library's memory module, zeroed, freed when it goes out of scope.
template <typename T>
struct RtcFree {
    void operator()(T *P) const { QN_LibrtcMemFree(P); }
};
template <typename T>
using RtcPtr = std::unique_ptr<T, RtcFree<T>>;

// The service's host layer pushes its default interface without starting the whole client, so
// the library's memory module is registered on first use (a second registration keeps the id).
void *RtcAlloc(size_t Size)
{
    if (__atomic_load_n(&g_LibrtcModID, __ATOMIC_ACQUIRE) < 0)
        QN_LibrtcMemModuleRegister();
    return QN_LibrtcMemAlloc(Size);
}

template <typename T>
RtcPtr<T> ZeroRecord(void)
{
    T *p = static_cast<T *>(RtcAlloc(sizeof(T)));
    if (p != nullptr)
        memset(p, 0, sizeof(T));
    return RtcPtr<T>(p);
}

// Copies a name into a 16-byte field: its length, or 16 when it does not fit (nothing usable is
// left then; the caller refuses the request with -75).
uint32_t CopyName(char (&Field)[QN_CONF_IF_NAME_LEN], const char *Name)
{
    return QN_SafeStrCopy(Field, QN_CONF_IF_NAME_LEN, Name);
}

// The add of a LAN or WAN that asks for the acknowledgement and keeps the stored copy in step.
template <typename Rec, typename Add, typename Update, typename Del>
int AckedAdd(uint16_t Op, const Rec *Record, Add AddStore, Update UpdateStore, Del DelStore)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int rc = QN_ImcConfGet(QN_IMC_MOD_NETIO, Op, Record, sizeof(*Record), &ack, sizeof(ack));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfSetAndGet failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }
    return QN_RtcAckApply(&ack, rc, AddStore, UpdateStore, DelStore);
}

// A request answered with the acknowledgement (zeroed first, as the datapath fills it).
int AckedRequest(uint16_t Op, const void *Record, size_t Bytes, QN_CONF_ACK *Ack)
{
    memset(Ack, 0, sizeof(*Ack));
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, Op, Record, Bytes, Ack, sizeof(*Ack));
}

QN_LIST_HEAD *NewHead(const char *Message)
{
    auto *head = static_cast<QN_LIST_HEAD *>(RtcAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", Message);
        return nullptr;
    }
    QN_InitListHead(head);
    return head;
}

// Whole records of Size bytes into nodes of NodeSize bytes (the link first, then the record).
QN_ERR_T AppendRecords(const void *Reply, size_t ReplyBytes, void *Args, size_t Size, size_t NodeSize,
                       const char *Handler, const char *Kind)
{
    auto *list = static_cast<QN_RtcNetioListCount *>(Args);
    if (list == nullptr || list->Head == nullptr || Reply == nullptr)
        return -EINVAL;
    const uint8_t *data = static_cast<const uint8_t *>(Reply);
    size_t left = ReplyBytes;
    while (left >= Size) {
        auto *node = static_cast<uint8_t *>(QN_LibrtcMemAlloc(NodeSize));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error\n");
            return -ENOMEM;
        }
        memcpy(node + (NodeSize - Size), data, Size);
        QN_ListAddTail(reinterpret_cast<QN_LIST_HEAD *>(node), list->Head);
        list->Count++;
        data += Size;
        left -= Size;
    }
    if (left != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s: incompleted %s conf left\n", Handler, Kind);
    return 0;
}

QN_LIST_HEAD *GetAll(uint16_t Op, const void *Request, size_t RequestBytes, QN_IMC_REPLY_HANDLER_FUNC Handler,
                     const char *HeadMessage, uint32_t *Count)
{
    QN_LIST_HEAD *head = NewHead(HeadMessage);
    if (head == nullptr)
        return nullptr;
    QN_RtcNetioListCount arg = {head, 0};
    int rc = QN_ImcConfGetByFunc(QN_IMC_MOD_NETIO, Op, Request, RequestBytes, Handler, &arg);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", rc);
        QN_RtcNetioNodeListRelease(head);
        return nullptr;
    }
    if (Count != nullptr)
        *Count = arg.Count;
    return head;
}

// Nodes carry the link first and the record right behind it, with no padding between.
static_assert(offsetof(QN_RTCIfListNode, IfConf) == sizeof(QN_LIST_HEAD), "node layout");
static_assert(offsetof(QN_RTCLanListNode, LanConf) == sizeof(QN_LIST_HEAD), "node layout");
static_assert(offsetof(QN_RTCWanListNode, WanConf) == sizeof(QN_LIST_HEAD), "node layout");

} // namespace

// ---- interfaces ----

int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf)
{
    if (Inf == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpInterface(Inf);
    return QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_ADD_IF, Inf, sizeof(*Inf));
}

int QN_RtcNetioInterfaceDelete(const QN_CONF_IF *IfConf)
{
    if (IfConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IfConf is NULL.\n");
        return -EINVAL;
    }
    QN_FlexLogSetFormatData("Interface Delete: [VPN:%u]%.*s\n", IfConf->VpnId, QN_CONF_IF_NAME_LEN,
                            IfConf->CommConf.IfName);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Interface Delete: [VPN:%u]%.*s\n", IfConf->VpnId, QN_CONF_IF_NAME_LEN,
                 IfConf->CommConf.IfName);
    int rc = QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_DEL_IF, IfConf, sizeof(*IfConf));
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete interface %.*s conf from netio failed, ret = %d.\n",
                     QN_CONF_IF_NAME_LEN, IfConf->CommConf.IfName, rc);
    return rc;
}

int QN_RtcNetioInterfaceDelByIfName(uint32_t VpnId, const char *IfName)
{
    if (IfName == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IfName is NULL.\n");
        return -EINVAL;
    }
    RtcPtr<QN_CONF_IF> rec = ZeroRecord<QN_CONF_IF>();
    if (rec == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "alloc memory for ifConf error\n");
        return -ENOMEM;
    }
    if (CopyName(rec->CommConf.IfName, IfName) >= QN_CONF_IF_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ifname from %s failed, ret = %d.\n", IfName, -EOVERFLOW);
        return -EOVERFLOW;
    }
    rec->VpnId = VpnId;
    int rc = QN_RtcNetioInterfaceDelete(rec.get());
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to delete %s from if-tbl, ret = %d\n", IfName, rc);
    return rc;
}

int QN_NetioOneInterfaceAdd(const char *PhyIf, QN_CONF_IF_PROTO Proto, const QN_CONF_IPMULTI *Ipv4Addr,
                            const QN_CONF_IP6MULTI *Ipv6Addr)
{
    if (PhyIf == nullptr)
        return -EINVAL;
    RtcPtr<QN_CONF_IF> rec = ZeroRecord<QN_CONF_IF>();
    if (rec == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ifConf malloc error\n");
        return -ENOMEM;
    }
    if (CopyName(rec->CommConf.IfName, PhyIf) >= QN_CONF_IF_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the name of the interface %s is too long\n", PhyIf);
        return -EOVERFLOW;
    }
    QN_ConfIfSetProto(rec.get(), static_cast<uint8_t>(Proto));
    if (Ipv4Addr != nullptr)
        memcpy(&rec->CommConf.IpMulti, Ipv4Addr, sizeof(rec->CommConf.IpMulti));
    if (Ipv6Addr != nullptr)
        memcpy(&rec->CommConf.Ip6Multi, Ipv6Addr, sizeof(rec->CommConf.Ip6Multi));
    int rc = QN_RtcNetioInterfaceAdd(rec.get());
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set pop if-tbl failed.\n");
    return rc;
}

int QN_NetioOneStaticInterfaceAddByIpv4(const char *PhyIf, uint32_t Ipaddr, uint8_t Mask)
{
    RtcPtr<QN_CONF_IPMULTI> ips = ZeroRecord<QN_CONF_IPMULTI>();
    if (ips == nullptr)
        return -ENOMEM;
    ips->IpCnt = 1;
    ips->Ip[0] = Ipaddr;
    ips->Mask[0] = Mask;
    return QN_NetioOneInterfaceAdd(PhyIf, QN_CONF_IF_PROTO_STATIC, ips.get(), nullptr);
}

int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf)
{
    if (IfName == nullptr || OutIfConf == nullptr)
        return -EINVAL;
    RtcPtr<QN_CONF_IF> req = ZeroRecord<QN_CONF_IF>();
    if (req == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ifConf malloc error\n");
        return -ENOMEM;
    }
    uint32_t len = CopyName(req->CommConf.IfName, IfName);
    if (len >= QN_CONF_IF_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to copy IfName, len = %zd\n", static_cast<ssize_t>(len));
        return -EOVERFLOW;
    }
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_IF, req.get(), sizeof(*req), OutIfConf,
                         sizeof(*OutIfConf));
}

int QN_RtcNetioInterfaceGetFirstIpv4(const char *IfName, uint32_t *Ipv4, uint8_t *Mask)
{
    RtcPtr<QN_CONF_IF> rec = ZeroRecord<QN_CONF_IF>();
    if (rec == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ifConf malloc error\n");
        return -ENOMEM;
    }
    int rc = QN_RtcNetioInterfaceGet(IfName, rec.get());
    if (rc >= 0 && rec->CommConf.IpMulti.IpCnt != 0) {
        if (Ipv4 != nullptr)
            *Ipv4 = rec->CommConf.IpMulti.Ip[0];
        if (Mask != nullptr)
            *Mask = rec->CommConf.IpMulti.Mask[0];
    }
    return rc;
}

int QN_RtcNetioInterfaceGetFirstIpv6(const char *IfName, QN_IN6_ADDR *Ipv6, uint8_t *Mask)
{
    RtcPtr<QN_CONF_IF> rec = ZeroRecord<QN_CONF_IF>();
    if (rec == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ifConf malloc error\n");
        return -ENOMEM;
    }
    int rc = QN_RtcNetioInterfaceGet(IfName, rec.get());
    if (rc >= 0 && rec->CommConf.Ip6Multi.IpCnt != 0) {
        if (Ipv6 != nullptr)
            *Ipv6 = rec->CommConf.Ip6Multi.Ip[0];
        if (Mask != nullptr)
            *Mask = rec->CommConf.Ip6Multi.Mask[0];
    }
    return rc;
}

BOOL QN_RtcNetioInterfaceIsConfigIpv6(const char *IfName)
{
    QN_IN6_ADDR addr;
    memset(&addr, 0, sizeof(addr));
    uint8_t mask = 0;
    if (QN_RtcNetioInterfaceGetFirstIpv6(IfName, &addr, &mask) != 0)
        return FALSE;
    static const QN_IN6_ADDR kZero = {};
    return memcmp(&addr, &kZero, sizeof(addr)) != 0 ? TRUE : FALSE;
}

int QN_RtcNetioEnableVpn(void)
{
    QN_CONF_ENABLE_VPN en = {TRUE};
    return QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_ENABLE_VPN, &en, sizeof(en));
}

// ---- LANs and WANs ----

int _QN_RtcLanConfAddAndPersist(const QN_RTC_NETIO_CONF_LAN *Lan)
{
    return AckedAdd(
        QN_IMC_NETIO_OPTYPE_ADD_LANIF, &Lan->DpLanConf, [Lan] { return QN_RtcLanAddPersistentConf(Lan); },
        [Lan] { return QN_RtcLanUpdatePersistentConf(Lan); },
        [Lan] { return QN_RtcLanDelPersistentconf(&Lan->DpLanConf); });
}

int _QN_RtcWanConfAddAndPersist(QN_CONF_WAN *Wan)
{
    return AckedAdd(
        QN_IMC_NETIO_OPTYPE_ADD_WANIF, Wan, [Wan] { return QN_RtcWanAddPersistentConf(Wan); },
        [Wan] { return QN_RtcWanUpdatePersistentConf(Wan); }, [Wan] { return QN_RtcWanDelPersistentconf(Wan); });
}

int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag)
{
    if (Lan == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpLan(&Lan->DpLanConf);
    int rc;
    if (IsHistoryPersistentFlag) {
        rc = _QN_RtcLanConfAddAndPersist(Lan);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan add persistent failed: %d %s\n", -rc, strerror(-rc));
        return rc;
    }
    rc = QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_ADD_LANIF, &Lan->DpLanConf, sizeof(Lan->DpLanConf));
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan imc add failed: %d %s\n", -rc, strerror(-rc));
    return rc;
}

int QN_RtcNetioLanDel(const QN_CONF_LAN *Lan)
{
    if (Lan == nullptr)
        return -EINVAL;
    QN_FlexLogSetFormatData("Lan Delete: id: %u\n", Lan->CommConf.Id);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Lan Delete: id: %u\n", Lan->CommConf.Id);
    QN_CONF_ACK ack;
    int rc = AckedRequest(QN_IMC_NETIO_OPTYPE_DEL_LANIF, Lan, sizeof(*Lan), &ack);
    if (rc >= 0 && (ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0 && QN_RtcLanDelPersistentconf(Lan) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "delete lan persistent conf failed\n");
    return rc;
}

int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent)
{
    if (Wan == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpWan(Wan);
    if (IsHistoryPersistent)
        return _QN_RtcWanConfAddAndPersist(Wan);
    return QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_ADD_WANIF, Wan, sizeof(*Wan));
}

int QN_RtcNetioWanDel(QN_CONF_WAN *Wan)
{
    if (Wan == nullptr)
        return -EINVAL;
    QN_FlexLogSetFormatData("Wan Delete: WanId: %u\n", Wan->CommConf.WanId);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Wan Delete: WanId: %u\n", Wan->CommConf.WanId);
    QN_CONF_ACK ack;
    int rc = AckedRequest(QN_IMC_NETIO_OPTYPE_DEL_WANIF, Wan, sizeof(*Wan), &ack);
    if (rc >= 0 && (ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0 && QN_RtcWanDelPersistentconf(Wan) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "delete wan persistent conf failed\n");
    return rc;
}

int QN_RtcNetioWanIpUpdate(QN_CONF_WAN_IP *WanIpConf)
{
    if (WanIpConf == nullptr)
        return -EINVAL;
    _QN_RtcConfDumpWanIpUpd(WanIpConf);
    return QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_UPDIP_WANIF, WanIpConf, sizeof(*WanIpConf));
}

// ---- reads ----

int QN_RtcNetioLanGetById(uint16_t LanId, QN_CONF_LAN *OutLanConf)
{
    if (OutLanConf == nullptr)
        return -EINVAL;
    QN_CONF_LAN req;
    memset(&req, 0, sizeof(req));
    req.CommConf.Id = LanId;
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_LANIF, &req, sizeof(req), OutLanConf,
                         sizeof(*OutLanConf));
}

int QN_RtcNetioLanGetByName(const char *Name, QN_CONF_LAN *OutLanConf)
{
    if (Name == nullptr || OutLanConf == nullptr)
        return -EINVAL;
    QN_CONF_LAN req;
    memset(&req, 0, sizeof(req));
    if (CopyName(req.PhyIfName, Name) >= QN_CONF_IF_NAME_LEN)
        return -EOVERFLOW;
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_LANIF, &req, sizeof(req), OutLanConf,
                         sizeof(*OutLanConf));
}

int QN_RtcNetioWanGetById(uint8_t WanId, QN_CONF_WAN *OutWanConf)
{
    if (OutWanConf == nullptr)
        return -EINVAL;
    QN_CONF_WAN req;
    memset(&req, 0, sizeof(req));
    req.CommConf.WanId = WanId;
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_WANIF, &req, sizeof(req), OutWanConf,
                         sizeof(*OutWanConf));
}

int QN_RtcNetioWanGetByName(const char *Name, QN_CONF_WAN *OutWanConf)
{
    if (Name == nullptr || OutWanConf == nullptr)
        return -EINVAL;
    QN_CONF_WAN req;
    memset(&req, 0, sizeof(req));
    if (CopyName(req.PhyIfName, Name) >= QN_CONF_IF_NAME_LEN)
        return -EOVERFLOW;
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_WANIF, &req, sizeof(req), OutWanConf,
                         sizeof(*OutWanConf));
}

int QN_RtcNetioGetWanIdByIfname(const char *Ifname, uint32_t *WanId)
{
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    int rc = QN_RtcNetioWanGetByName(Ifname, &wan);
    if (rc >= 0 && WanId != nullptr)
        *WanId = wan.CommConf.WanId;
    return rc;
}

QN_ERR_T _QN_IfGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    return AppendRecords(Reply, ReplyBytes, Args, sizeof(QN_CONF_IF), sizeof(QN_RTCIfListNode), __func__, "if");
}

QN_ERR_T _QN_LanGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    return AppendRecords(Reply, ReplyBytes, Args, sizeof(QN_CONF_LAN), sizeof(QN_RTCLanListNode), __func__, "lan");
}

QN_ERR_T _QN_WanGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    return AppendRecords(Reply, ReplyBytes, Args, sizeof(QN_CONF_WAN), sizeof(QN_RTCWanListNode), __func__, "wan");
}

QN_LIST_HEAD *QN_RtcNetioInterfaceGetAll(uint32_t *IfCount)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_IF_ALL, nullptr, 0, _QN_IfGetAllProcess, "head malloc error\n", IfCount);
}

QN_LIST_HEAD *QN_RtcNetioInterfaceGetAllByVpnId(uint32_t VpnId, uint32_t *IfCount)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_IF_ALL_BY_VPN_ID, &VpnId, sizeof(VpnId), _QN_IfGetAllProcess,
                  "list head malloc failed.\n", IfCount);
}

QN_LIST_HEAD *QN_RtcNetioLanGetAll(uint32_t *LanCount)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_LANIF_ALL, nullptr, 0, _QN_LanGetAllProcess, "head malloc error\n", LanCount);
}

QN_LIST_HEAD *QN_RtcNetioLanGetAllByVpnId(uint32_t *LanCount, uint32_t VpnId)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_LANIF_ALL_BY_VPN_ID, &VpnId, sizeof(VpnId), _QN_LanGetAllProcess,
                  "list head malloc failed.\n", LanCount);
}

QN_LIST_HEAD *QN_RtcNetioWanGetAll(uint32_t *WanCount)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL, nullptr, 0, _QN_WanGetAllProcess, "head malloc error\n", WanCount);
}

QN_LIST_HEAD *QN_RtcNetioWanGetAllByVpnId(uint32_t *WanCount, uint32_t VpnId)
{
    return GetAll(QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL_BY_VPN_ID, &VpnId, sizeof(VpnId), _QN_WanGetAllProcess,
                  "list head malloc failed.\n", WanCount);
}

void QN_RtcNetioNodeListRelease(QN_LIST_HEAD *Head)
{
    // Every node is one allocation that starts with its link, as the connection layer's lists.
    QN_RTCQNConnNodeListRelease(Head);
}

QN_LIST_HEAD *QN_RtcNetioWanGetAllSorted(void)
{
    QN_LIST_HEAD *wans = QN_RtcNetioWanGetAll(nullptr);
    if (wans == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "list is empty \n");
        return nullptr;
    }
    QN_LIST_HEAD *sorted = NewHead("head malloc error \n");
    if (sorted == nullptr) {
        QN_RtcNetioNodeListRelease(wans);
        return nullptr;
    }
    auto prio = [](QN_LIST_HEAD *P) { return QN_ListEntry(P, QN_RTCWanListNode, list)->WanConf.CommConf.Priority; };
    while (!QN_ListEmpty(wans)) {
        QN_LIST_HEAD *moving = wans->next;
        QN_ListDel(moving);
        const uint8_t p = prio(moving);
        QN_LIST_HEAD *cur = sorted->next;
        if (cur == sorted) {
            QN_ListAdd(moving, sorted);
            continue;
        }
        for (;;) {
            if (p > prio(cur)) {
                QN_ListAddTail(moving, cur);
                break;
            }
            if (cur->next == sorted || p >= prio(cur->next)) {
                QN_ListAdd(moving, cur);
                break;
            }
            cur = cur->next;
        }
    }
    QN_LibrtcMemFree(wans);
    return sorted;
}

BOOL QN_RtcNetioWanIsValidForConnection(uint32_t Wanid)
{
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    if (QN_RtcNetioWanGetById(static_cast<uint8_t>(Wanid & 0xFFU), &wan) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "Wan (%u) has not been set to wan-tbl yet, so that it is invalid for connection to use\n", Wanid);
        return FALSE;
    }
    if (wan.CommConf.ShaperId == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Wan (%u) shaperId is 0, so that it is invalid for connection to use\n", Wanid);
        return FALSE;
    }
    return TRUE;
}

// ---- WAN sub-interfaces and L2-only transit ----

namespace {

// The acknowledged add or delete of a WAN sub-interface: the stored copy follows the flag of the
// object that now exists (add) or that was removed (delete), and the store's result replaces the
// datapath's when it ran.
template <typename Store>
int SubIfRequest(const QN_CONF_WAN_SUBIF *WanSubIf, uint16_t Op, const char *Verb, const char *Fail, uint8_t Flag,
                 Store StoreOp)
{
    if (WanSubIf == nullptr)
        return -EINVAL;
    const int nameLen = QN_CONF_IF_NAME_LEN;
    QN_FlexLogSetFormatData("WanSubIf %s: WanId: %u, IfName: %.*s\n", Verb, WanSubIf->WanId, nameLen,
                            WanSubIf->PhyIfName);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "WanSubIf %s: WanId: %u, IfName: %.*s\n", Verb, WanSubIf->WanId, nameLen,
                 WanSubIf->PhyIfName);
    QN_CONF_ACK ack;
    int rc = AckedRequest(Op, WanSubIf, sizeof(*WanSubIf), &ack);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s wan subinterface failed, wanid: %u, ifname: %.*s, ret: %d\n", Fail,
                     WanSubIf->WanId, nameLen, WanSubIf->PhyIfName, rc);
        return rc;
    }
    if ((ack.Flags & Flag) != 0) {
        rc = StoreOp(WanSubIf);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "%s wan subinterface persistent conf failed, wanid: %u, ifname: %.*s, ret: %d\n", Fail,
                         WanSubIf->WanId, nameLen, WanSubIf->PhyIfName, rc);
    }
    return rc;
}

} // namespace

int QN_RtcNetioWanSubIfAdd(const QN_CONF_WAN_SUBIF *WanSubIf)
{
    return SubIfRequest(WanSubIf, QN_IMC_NETIO_OPTYPE_ADD_WAN_SUBIF, "Add", "add", QN_CONF_ACK_NEW_PERSISTENT,
                        QN_RtcWanSubIfAddPersistentConf);
}

int QN_RtcNetioWanSubIfDel(const QN_CONF_WAN_SUBIF *WanSubIf)
{
    return SubIfRequest(WanSubIf, QN_IMC_NETIO_OPTYPE_DEL_WAN_SUBIF, "Delete", "delete", QN_CONF_ACK_OLD_PERSISTENT,
                        QN_RtcWanSubIfDelPersistentconf);
}

int QN_RtcNetioWanSubIfCommGetByVpnId(uint8_t WanId, uint32_t VpnId, QN_CONF_WAN_SUBIF_COMM *SubIfCommConf)
{
    if (SubIfCommConf == nullptr)
        return -EINVAL;
    QN_CONF_WAN req;
    memset(&req, 0, sizeof(req));
    req.CommConf.WanId = WanId;
    req.CommConf.VpnId = VpnId;
    return QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_WAN_SUBIF_BY_VPN_ID, &req, sizeof(req),
                         SubIfCommConf, sizeof(*SubIfCommConf));
}

int QN_RtcNetioL2OnlyTransitSet(BOOL Enable)
{
    const char *word = Enable == TRUE ? "Enable" : "Disable";
    QN_FlexLogSetFormatData("L2OnlyTransit Set %s.\n", word);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "L2OnlyTransit Set %s.\n", word);
    uint32_t value = Enable;
    int rc = QN_ImcConfSet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_SET_L2ONLYTRANSIT, &value, sizeof(value));
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfSet L2OnlyTransit failed, ret: %d\n", rc);
    return rc;
}

BOOL QN_RtcNetioIsL2OnlyTransitOn(void)
{
    uint32_t value = 0;
    int rc = QN_ImcConfGet(QN_IMC_MOD_NETIO, QN_IMC_NETIO_OPTYPE_GET_L2ONLYTRANSIT, nullptr, 0, &value, sizeof(value));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGet L2OnlyTransit failed, ret: %d\n", rc);
        return FALSE;
    }
    return static_cast<BOOL>(value);
}
