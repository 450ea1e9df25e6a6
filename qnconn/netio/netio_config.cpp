// The NETIO doors: IMC module 5 (records from the agent), dispatch module 4 (text commands from
// local tools) and the link-state query. Sizes are checked before a record is read; dispatch
// commands that change the tables, the virtual address or the filter serve root only (the
// desktop owner keeps the reads and the capture switches).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_conf_convert.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

uint32_t g_NetIoEnableVpnFlag = 0;

namespace {

#define CFG_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kIpFilterBufSize = 204800;

int DispatchPrint(void *Ctx, const char *Format, ...) __attribute__((format(printf, 2, 3)));
int DispatchPrint(void *Ctx, const char *Format, ...)
{
    va_list ap, ap2;
    va_start(ap, Format);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, Format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return n;
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&s[0], s.size(), Format, ap2);
    va_end(ap2);
    s.resize(static_cast<size_t>(n));
    return QN_DispatchPrintf(static_cast<QN_DISPATCH_DESC *>(Ctx), "%s", s.c_str());
}

// ---- IMC ----

struct ImcReq {
    const char *Payload;
    uint64_t Size;
};

bool SameName(const char *Name)
{
    return Name[0] != '\0';
}

void ReplyAck(QN_FLEXIBLE_MSG *Msg, int Ret, const QN_CONF_ACK &Ack, int *Result)
{
    QN_ImcReplyInitHdr(Msg, Ret > 0 ? 0 : Ret);
    int r = QN_ImcSafeSetReplyPayload(Msg, &Ack, sizeof(Ack));
    if (r < 0) {
        CFG_ERR("add conf_ack failed, ret=%d\n", r);
        *Result = r;
        return;
    }
    *Result = Ret;
}

template <typename Rec>
bool CopyExact(const ImcReq &R, Rec *Out)
{
    if (R.Size != sizeof(Rec))
        return false;
    memcpy(Out, R.Payload, sizeof(Rec));
    return true;
}

int ImcIfGet(QN_FLEXIBLE_MSG *Msg, const ImcReq &R)
{
    if (R.Size != sizeof(QN_CONF_IF)) {
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    char name[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(name, R.Payload + offsetof(QN_CONF_IF, CommConf.IfName), QN_CONF_IF_NAME_LEN);
    if (name[0] == '\0') {
        CFG_ERR("_QN_NetIoImcConfigIfGet failed, ifname null\n");
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    QN_CONF_IF *rec = static_cast<QN_CONF_IF *>(QN_NetIoMemZeroAlloc(sizeof(QN_CONF_IF)));
    if (rec == nullptr) {
        CFG_ERR("Alloc memory for ifconf(%s) failed.\n", name);
        QN_ImcReplyInitHdr(Msg, -ENOMEM);
        return -ENOMEM;
    }
    int ret = QN_IfGetIfConfByName(name, rec);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "QN_IfGetIfConfByName(%s) failed(ret = %d)\n", name, ret);
        ret = -QN_ERR_NOPHYIF;
    }
    QN_ImcReplyInitHdr(Msg, ret);
    if (ret == 0) {
        int r = QN_ImcSafeSetReplyPayload(Msg, rec, sizeof(*rec));
        if (r < 0) {
            CFG_ERR("QN_ImcSafeSetReplyPayload failed(ret = %d)\n", r);
            ret = r;
        }
    }
    QN_NetIoMemFree(rec);
    return ret;
}

template <typename Rec, typename Fn>
int ImcGetOne(QN_FLEXIBLE_MSG *Msg, const ImcReq &R, int NotFound, Fn Lookup)
{
    Rec req;
    if (!CopyExact(R, &req)) {
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    Rec rec = {};
    int ret = Lookup(req, &rec);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "NETIO get failed(ret = %d)\n", ret);
        ret = NotFound;
    }
    QN_ImcReplyInitHdr(Msg, ret);
    if (ret == 0) {
        int r = QN_ImcSafeSetReplyPayload(Msg, &rec, sizeof(rec));
        if (r < 0) {
            CFG_ERR("QN_ImcSafeSetReplyPayload failed(ret = %d)\n", r);
            return r;
        }
    }
    return ret;
}

int ImcList(QN_FLEXIBLE_MSG *Msg, int (*List)(QN_FLEXIBLE_MSG *))
{
    QN_ImcReplyInitHdr(Msg, 0);
    int ret = List(Msg);
    if (ret < 0)
        CFG_ERR("NETIO list failed(ret = %d)\n", ret);
    QN_ImcSetReplyHdr(Msg, 0, Msg->Pos - QN_IMC_HDR_LEN);
    return ret;
}

// A positive exit status of the host's set tool becomes a negative reply code.
int ImcIpFilter(QN_FLEXIBLE_MSG *Msg, const ImcReq &R, int Type)
{
    uint32_t cnt = 0;
    if (R.Size >= 4)
        memcpy(&cnt, R.Payload, 4);
    if (R.Size < 4 || R.Size != 4ULL + 20ULL * cnt) {
        CFG_ERR("_QN_NetIoImcConfigIpFilter falied. payloadSize = %zu\n", static_cast<size_t>(R.Size));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    int ret = QN_NetIoIpFilterConfig(Type, reinterpret_cast<const QN_CONF_IP_FILTER *>(R.Payload));
    if (ret < 0)
        CFG_ERR("QN_NetIoIpFilterConfig failed(ret = %d, IpCnt = %u)\n", ret, cnt);
    else if (ret > 0)
        ret = -EIO;
    QN_ImcReplyInitHdr(Msg, ret);
    return ret;
}

int ImcLocalIp(QN_FLEXIBLE_MSG *Msg, const ImcReq &R)
{
    if (R.Size != 8) {
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    uint8_t reply[8] = {};
    uint32_t ip = QN_NetIoLocalIpGet(static_cast<uint8_t>(R.Payload[0]));
    memcpy(reply + 4, &ip, 4);
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, reply, sizeof(reply));
}

int ImcVip(const ImcReq &R, bool Reset)
{
    if (R.Size < sizeof(QN_IP_TYPE_ADDR))
        return -EINVAL;
    // The type is read as the plain word it is on the wire: any value may arrive there.
    uint32_t type;
    memcpy(&type, R.Payload + offsetof(QN_IP_TYPE_ADDR, AddrType), sizeof(type));
    QN_INET_ADDR addr;
    memcpy(&addr, R.Payload + offsetof(QN_IP_TYPE_ADDR, Addr), sizeof(addr));
    if (!Reset) {
        if (type == QN_IN_ADDR_TYPE_IPV4)
            return QN_NetIoVirtualIpSet(addr.Ip);
        return QN_NetIoVirtualIpSetV6(&addr.In6);
    }
    if (type == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t v = QN_NetIoVirtualIpGet();
        return v != 0 ? QN_NetIoVirtualIpSet(v) : 0;
    }
    if (type == QN_IN_ADDR_TYPE_IPV6) {
        QN_IN6_ADDR v6 = QN_NetIoVirtualIp6Get();
        static const QN_IN6_ADDR kZero = {};
        return memcmp(&v6, &kZero, 16) != 0 ? QN_NetIoVirtualIpSetV6(&v6) : 0;
    }
    return -EINVAL;
}

} // namespace

QN_ERR_T _QN_NetIoImcConfigFunc(QN_FLEXIBLE_MSG *Msg)
{
    if (Msg == nullptr) {
        CFG_ERR("FlexMsg is null.\n");
        return -EINVAL;
    }
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    uint16_t op = hdr->OpType;
    uint64_t size = hdr->PayloadBytes;
    if (Msg->Pos < QN_IMC_HDR_LEN || Msg->Pos - QN_IMC_HDR_LEN < size) {
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    ImcReq req = {Msg->FlexBuf + QN_IMC_HDR_LEN, size};
    QN_CONF_ACK ack = {};
    int ret = -EINVAL, result = 0;
    switch (op) {
    case 1:
    case 3: {
        QN_CONF_IF *rec = static_cast<QN_CONF_IF *>(QN_NetIoMemAlloc(sizeof(QN_CONF_IF)));
        if (rec == nullptr) {
            ret = -ENOMEM;
        } else if (!CopyExact(req, rec)) {
            ret = -EINVAL;
        } else if (rec->CommConf.IfName[0] == '\0') {
            if (op == 1)
                CFG_ERR("_QN_NetIoImcConfigIfAdd failed, ifname null\n");
            else
                CFG_ERR("_QN_NetIoImcConfigIfDel failed, ifname null\n");
            ret = -EINVAL;
        } else {
            rec->CommConf.IfName[QN_CONF_IF_NAME_LEN - 1] = '\0';
            ret = op == 1 ? QN_IfConf(rec) : QN_IfDel(rec);
            if (ret != 0 && op == 1)
                CFG_ERR("QN_IfConf failed(ret = %d)\n", ret);
            else if (ret != 0)
                CFG_ERR("QN_IfDel failed(ret = %d)\n", ret);
        }
        QN_NetIoMemFree(rec);
        QN_ImcReplyInitHdr(Msg, ret > 0 ? 0 : ret);
        return ret;
    }
    case 2: {
        QN_CONF_IF_IP *rec = static_cast<QN_CONF_IF_IP *>(QN_NetIoMemAlloc(sizeof(QN_CONF_IF_IP)));
        if (rec == nullptr)
            ret = -ENOMEM;
        else if (!CopyExact(req, rec) || rec->IfName[0] == '\0')
            ret = -EINVAL;
        else
            ret = QN_IfIpConf(rec);
        QN_NetIoMemFree(rec);
        QN_ImcReplyInitHdr(Msg, ret > 0 ? 0 : ret);
        return ret;
    }
    case 4:
        return ImcIfGet(Msg, req);
    case 5:
        return ImcList(Msg, QN_IfGetIfConfAll);
    case 6: {
        if (size != 4) {
            QN_ImcReplyInitHdr(Msg, -EINVAL);
            return -EINVAL;
        }
        uint32_t vpn;
        memcpy(&vpn, req.Payload, 4);
        QN_ImcReplyInitHdr(Msg, 0);
        ret = QN_IfGetIfConfAllByVpnId(vpn, Msg);
        if (ret != 0)
            CFG_ERR("QN_IfGetIfConfAllByVpnId(%u) failed(ret = %d)\n", vpn, ret);
        QN_ImcSetReplyHdr(Msg, 0, Msg->Pos - QN_IMC_HDR_LEN);
        return ret;
    }
    case 7: {
        if (size != QN_CONF_IF_NAME_LEN) {
            QN_ImcReplyInitHdr(Msg, -EINVAL);
            return -EINVAL;
        }
        char name[QN_CONF_IF_NAME_LEN + 1] = {};
        memcpy(name, req.Payload, QN_CONF_IF_NAME_LEN);
        uint8_t mac[6] = {};
        ret = QN_IfGetPermanentMac(name, mac, sizeof(mac));
        if (ret != 0) {
            CFG_ERR("Failed to get permanent mac by %s, ret = %d\n", name, ret);
            QN_ImcReplyInitHdr(Msg, ret > 0 ? -EINVAL : ret);
            return ret;
        }
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, mac, sizeof(mac));
    }
    case 8:
    case 9: {
        QN_CONF_LAN rec;
        if (!CopyExact(req, &rec)) {
            ret = -EINVAL;
        } else if (rec.CommConf.Id == 0) {
            if (op == 8)
                CFG_ERR("_QN_NetIoImcConfigLanAdd failed, lanId = 0 invalid\n");
            else
                CFG_ERR("_QN_NetIoImcConfigLanDel failed, lanId = 0 invalid\n");
            ret = -EINVAL;
        } else if (op == 8) {
            ret = QN_LanAdd(&rec, &ack);
            if (ret != 0)
                CFG_ERR("QN_LanAdd failed(ret = %d)\n", ret);
        } else {
            QN_LanDel(rec.CommConf.Id, &ack);
            ret = 0;
        }
        ReplyAck(Msg, ret, ack, &result);
        return result;
    }
    case 10:
        return ImcGetOne<QN_CONF_LAN>(Msg, req, -QN_ERR_NOLAN, [](const QN_CONF_LAN &Q, QN_CONF_LAN *Out) {
            char name[QN_CONF_IF_NAME_LEN + 1] = {};
            memcpy(name, Q.PhyIfName, QN_CONF_IF_NAME_LEN);
            return SameName(name) ? QN_LanGetLanConfByName(name, Out) : QN_LanGetLanConfById(Q.CommConf.Id, Out);
        });
    case 11:
        return ImcList(Msg, QN_LanGetLanConfAll);
    case 13:
    case 14: {
        QN_CONF_WAN rec;
        if (size != sizeof(QN_CONF_WAN)) {
            if (op == 13)
                CFG_ERR("_QN_NetIoImcConfigWanAdd falied. payloadSize = %zu, needSize = %zu\n",
                        static_cast<size_t>(size), sizeof(QN_CONF_WAN));
            ret = -EINVAL;
        } else {
            memcpy(&rec, req.Payload, sizeof(rec));
            if (rec.CommConf.WanId == 0) {
                if (op == 13)
                    CFG_ERR("_QN_NetIoImcConfigWanAdd failed, wanId = 0 invalid\n");
                else
                    CFG_ERR("_QN_NetIoImcConfigWanDel failed, wanId = 0 invalid\n");
                ret = -EINVAL;
            } else if (op == 13) {
                ret = QN_WanAdd(&rec, &ack);
                if (ret != 0)
                    CFG_ERR("QN_WanAdd failed(ret = %d)\n", ret);
            } else {
                QN_WanDel(rec.CommConf.WanId, &ack);
                ret = 0;
            }
        }
        ReplyAck(Msg, ret, ack, &result);
        return result;
    }
    case 15: {
        QN_CONF_WAN_IP rec;
        if (!CopyExact(req, &rec)) {
            ret = -EINVAL;
        } else if (rec.PhyIfName[0] == '\0') {
            CFG_ERR("_QN_NetIoImcConfigWanUpdIp failed, phyIfname is null\n");
            ret = -EINVAL;
        } else {
            ret = QN_WanIpConf(&rec);
        }
        QN_ImcReplyInitHdr(Msg, ret > 0 ? 0 : ret);
        return ret;
    }
    case 16:
        return ImcGetOne<QN_CONF_WAN>(Msg, req, -QN_ERR_NOWAN, [](const QN_CONF_WAN &Q, QN_CONF_WAN *Out) {
            char name[QN_CONF_IF_NAME_LEN + 1] = {};
            memcpy(name, Q.PhyIfName, QN_CONF_IF_NAME_LEN);
            return SameName(name) ? QN_WanGetWanConfByName(name, Out) : QN_WanGetWanConfById(Q.CommConf.WanId, Out);
        });
    case 17:
        return ImcList(Msg, QN_WanGetWanConfAll);
    case 20:
        return ImcLocalIp(Msg, req);
    case 21:
    case 22:
        ret = ImcVip(req, op == 22);
        QN_ImcReplyInitHdr(Msg, ret > 0 ? 0 : ret);
        return ret;
    case 23:
    case 24:
        return ImcIpFilter(Msg, req, op == 23 ? 0 : 1);
    case 29:
        __atomic_store_n(&g_NetIoEnableVpnFlag, 1, __ATOMIC_RELAXED);
        QN_ImcReplyInitHdr(Msg, 0);
        return 0;
    default:
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
}

// ---- dispatch ----

namespace {

bool RootOnly(uint16_t Type)
{
    switch (Type) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 9:
    case 10:
    case 21:
        return true;
    default:
        return false;
    }
}

// A capture folder the owner names must be a real directory owned by root or by the owner and not
// writable by others, reached through no link that someone but root could have placed: the
// datapath writes there as root. The start walks the folder again the same way, so a parent
// swapped for a link afterwards is refused then.
bool PcapDirAllowed(const char *Dir, uint32_t Uid)
{
    if (Uid == 0)
        return true;
    int fd = -1;
    if (QN_TrustedDirOpen(Dir, false, &fd) != 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == Uid) &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    close(fd);
    return ok;
}

void Listing(QN_DISPATCH_DESC *Desc, int (*Next)(uint32_t), int (*Entry)(uint32_t, QN_DISPATCH_DESC *), uint32_t Limit)
{
    for (uint32_t cursor = 1; cursor < Limit;) {
        int id = Next(cursor);
        if (id <= 0)
            break;
        Entry(static_cast<uint32_t>(id), Desc);
        cursor = static_cast<uint32_t>(id) + 1;
    }
}

void IpFilterListing(QN_DISPATCH_DESC *Desc, int Type)
{
    char *buf = static_cast<char *>(QN_NetIoMemZeroAlloc(kIpFilterBufSize + 1));
    if (buf == nullptr) {
        QN_DispatchPrintf(Desc, "No memory for ip filter buffer.\n");
        return;
    }
    static const char *const kTitle[] = {"IP Include Filter:\n", "IP Exclude Filter:\n", "IP Internal Filter:\n"};
    QN_DispatchPrintf(Desc, "%s", kTitle[Type]);
    int n = QN_NetIoIpFilterGet(Type, buf, kIpFilterBufSize);
    if (n < 0)
        QN_DispatchPrintf(Desc, "Error happened in read ip filter: err=%d\n", n);
    else if (static_cast<uint32_t>(n) < kIpFilterBufSize)
        QN_DispatchPrintf(Desc, "%s\n", buf);
    else
        QN_DispatchPrintf(Desc, "%s\nThe ip filter is too long: readBytes=%d\n", buf, n);
    QN_NetIoMemFree(buf);
}

} // namespace

QN_DISPATCH_DESC *_QN_NetIoConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    uint16_t type = QN_DispatchHeader(Desc)->Type;
    const char *text = QN_DispatchPayload(Desc);
    uint32_t bound = QN_DispatchSize(Desc) > QN_DISPATCH_HDR_LEN ? QN_DispatchSize(Desc) - QN_DISPATCH_HDR_LEN : 0;
    uint32_t uid = QN_DispatchRequestUid();
    if (uid != 0 && RootOnly(type)) {
        QN_DispatchSetRetCode(Desc, -EACCES);
        return Desc;
    }
    int ret;
    switch (type) {
    case 1:
        QN_DispatchSetRetCode(Desc, QN_IfTblAddCmd(text, bound));
        break;
    case 2:
        QN_DispatchSetRetCode(Desc, QN_IfTblDelCmd(text, bound));
        break;
    case 5:
        QN_DispatchSetRetCode(Desc, QN_LanTblAddCmd(text, bound));
        break;
    case 6:
        QN_DispatchSetRetCode(Desc, QN_LanTblDelCmd(text, bound));
        break;
    case 9:
        QN_DispatchSetRetCode(Desc, QN_WanTblAddCmd(text, bound));
        break;
    case 10:
        QN_DispatchSetRetCode(Desc, QN_WanTblDelCmd(text, bound));
        break;
    case 4:
        Listing(
            Desc, [](uint32_t C) { return QN_IfGetIfIdFromOffset(static_cast<uint16_t>(C)); },
            [](uint32_t Id, QN_DISPATCH_DESC *D) {
                return QN_IfTblGetEntryCmd(static_cast<uint16_t>(Id), DispatchPrint, D);
            },
            QN_NETIO_TBL_SIZE);
        break;
    case 8:
        Listing(
            Desc, [](uint32_t C) { return QN_LanTblGetIdFromOffset(static_cast<uint16_t>(C)); },
            [](uint32_t Id, QN_DISPATCH_DESC *D) {
                return QN_LanTblGetEntryCmd(static_cast<uint16_t>(Id), DispatchPrint, D);
            },
            0x10000);
        break;
    case 12:
        Listing(
            Desc, [](uint32_t C) { return QN_WanTblGetIdFromOffset(static_cast<uint8_t>(C)); },
            [](uint32_t Id, QN_DISPATCH_DESC *D) {
                return QN_WanTblGetEntryCmd(static_cast<uint8_t>(Id), DispatchPrint, D);
            },
            QN_NETIO_TBL_SIZE);
        break;
    case 13:
        QN_DispatchPrintf(Desc,
                          "%-6s %-9s %-15s %-15s %-15s %-15s %-12s %-13s %-15s %-16s %-11s %-12s %-14s %-15s %-17s "
                          "%-17s %-17s %-17s %-13s %-15s (L-: leased)\n",
                          "WanId", "Priority", "PktIn", "PktOut", "BytesIn", "BytesOut", "InKbpsLimit", "OutKbpsLimit",
                          "InKbpsLimitSum", "OutKbpsLimitSum", "InKbpsUsed", "OutKbpsUsed", "InKbpsUsedSum",
                          "OutKbpsUsedSum", "L-PktIn", "L-PktOut", "L-BytesIn", "L-BytesOut", "L-InKbpsUsed",
                          "L-OutKbpsUsed");
        Listing(
            Desc, [](uint32_t C) { return QN_WanTblGetIdFromOffset(static_cast<uint8_t>(C)); },
            [](uint32_t Id, QN_DISPATCH_DESC *D) {
                return QN_WanStatsGetAndPrintf(static_cast<uint8_t>(Id), DispatchPrint, D);
            },
            QN_NETIO_TBL_SIZE);
        break;
    case 14:
        break; // the interface notification comes back as it was sent
    case 15: {
        uint32_t enable = 0;
        ret = QN_NetIoPcapEnableCmdToConf(text, bound, &enable);
        if (ret != 0) {
            CFG_ERR("QN_NetIoPcapEnableCmdToConf failed(ret = %d)\n", ret);
        } else if (enable != 0) {
            ret = QN_PcapStart(1);
        } else {
            QN_PcapStop(1);
            ret = 0;
        }
        QN_DispatchSetRetCode(Desc, ret);
        break;
    }
    case 16:
        QN_DispatchPrintf(Desc, "%d\n", QN_IsDpPcapEnable());
        break;
    case 17: {
        uint32_t len = static_cast<uint32_t>(strnlen(text, bound < 511 ? bound : 511));
        std::string dir(text, len);
        if (!PcapDirAllowed(dir.c_str(), uid))
            ret = -EACCES;
        else
            ret = QN_NetIoPcapDirRootSet(dir.c_str(), len + 1);
        QN_DispatchSetRetCode(Desc, ret);
        break;
    }
    case 18: {
        char dir[512] = {};
        if (QN_NetIoPcapDirRootGet(dir, sizeof(dir)) == 0)
            QN_DispatchPrintf(Desc, "%s\n", dir);
        break;
    }
    case 19: {
        QN_PCAP_ARG arg = {};
        ret = QN_NetIoPcapArgCmdToConf(text, bound, &arg);
        if (ret == 0) {
            if (arg.Type == QN_PCAP_ARG_PKT_MAX_LEN)
                ret = QN_PcapSetMaxCapLen(arg.Value);
            else if (arg.Type == QN_PCAP_ARG_FILE_MAX_NUM)
                ret = QN_PcapSetMaxFileNum(arg.Value);
            else
                ret = QN_PcapSetMaxFileSize(arg.Value);
        } else {
            CFG_ERR("QN_NetIoPcapArgCmdToConf failed(ret = %d)\n", ret);
        }
        QN_DispatchSetRetCode(Desc, ret);
        break;
    }
    case 20:
        QN_DispatchPrintf(Desc, "pkt_max_len=%u\nfile_max_num=%u\nfile_max_size=%u\n", QN_PcapGetMaxCapLen(),
                          QN_PcapGetMaxFileNum(), QN_PcapGetMaxFileSize());
        break;
    case 21: {
        QN_IP_TYPE_ADDR a = {};
        ret = QN_NetIoVIPToConf(text, bound, &a);
        if (ret < 0)
            CFG_ERR("QN_NetIoVIPToConf failed: ret=%d, str=%s\n", ret, text);
        else if (a.AddrType != QN_IN_ADDR_TYPE_IPV4)
            ret = QN_NetIoVirtualIpSetV6(&a.Addr.In6);
        else
            ret = QN_NetIoVirtualIpSet(a.Addr.Ip);
        QN_DispatchSetRetCode(Desc, ret);
        break;
    }
    case 22: {
        uint32_t v = QN_NetIoVirtualIpGet();
        QN_IN6_ADDR v6 = QN_NetIoVirtualIp6Get();
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v), *c = v6.In6.U6Addr8;
        QN_DispatchPrintf(Desc,
                          "%u.%u.%u.%u, %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x\n",
                          b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                          c[11], c[12], c[13], c[14], c[15]);
        break;
    }
    case 23: {
        uint32_t v = QN_NetIoLocalIpGet(1);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
        QN_DispatchPrintf(Desc, "%u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
        break;
    }
    case 24:
    case 25:
    case 26:
        IpFilterListing(Desc, type - 24);
        break;
    default:
        QN_DispatchSetRetCode(Desc, -EINVAL);
        break;
    }
    return Desc;
}

int QN_NetIoConfigInit(void)
{
    int ret = QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_NETIO, _QN_NetIoConfigFunc);
    if (ret < 0)
        return ret;
    ret = QN_ImcConfRegister(QN_IMC_MOD_NETIO, _QN_NetIoImcConfigFunc);
    if (ret < 0) {
        CFG_ERR("QN_ImcConfRegister failed(ret: %d)\n", ret);
        QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_NETIO, _QN_NetIoConfigFunc);
        return ret;
    }
    return 0;
}

void QN_NetIoConfigExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_NETIO, _QN_NetIoConfigFunc);
}

int QN_NetIoGetIfState(uint32_t VpnId, uint32_t Id, uint8_t Type)
{
    int ifId;
    if (Type == 2)
        ifId = QN_WanGetPhyIfId(static_cast<uint8_t>(Id & 0xFF), VpnId);
    else if (Type == 1)
        ifId = QN_LanGetPhyIfId(static_cast<uint16_t>(Id & 0xFFFF));
    else if (Type == 14)
        ifId = static_cast<int>(Id);
    else
        ifId = -1;
    if (ifId < 0 || (ifId & 0xFFFF) == 0)
        return QN_CONF_IF_STATE_MAX;
    return QN_IfGetPhyIfState(static_cast<uint16_t>(ifId & 0xFFFF));
}
