// Dispatch module 2's text commands. The handlers take no lock of their own: the host tables,
// the link table and the connection control lock themselves, and the reads render copies made
// by the tables' own duplicate operations.
#include "qnconn/conn/qn_conn_text_cmd.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_ctl.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_text.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"

std::atomic<int32_t> g_ConnConfigRef{0};

namespace {

#define CMD_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

std::atomic<const QN_CONN_TEXT_OPS *> s_TextOps{nullptr};

const uint32_t kHostTextLen = 8000;
const uint32_t kLinkTextLen = 4096;
const uint32_t kConnTextLen = 65536;
const uint32_t kConfTextLen = 4096;

// The request's text: the payload up to its length or its first NUL.
std::string PayloadText(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const uint32_t bytes = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    const char *p = QN_DispatchPayload(Desc);
    return std::string(p, strnlen(p, bytes));
}

// A zeroed scratch buffer, or null.
std::unique_ptr<char[]> Scratch(uint32_t Size)
{
    return std::unique_ptr<char[]>(new (std::nothrow) char[Size]());
}

QN_DISPATCH_DESC *Code(QN_DISPATCH_DESC *Desc, int Ret)
{
    QN_DispatchSetRetCode(Desc, Ret);
    return Desc;
}

int TextLen(const std::string &S)
{
    return static_cast<int>(S.size());
}

QN_DISPATCH_DESC *_QNCon_ConfigAddCpeIp(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    int ret = QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_CPE, text.c_str(), TextLen(text), &e);
    if (ret < 0) {
        CMD_ERR("cmdline to cpe-iptbl failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    ret = QNCon_CpeTblIfAdd(&e, nullptr);
    if (ret < 0)
        CMD_ERR("cpe-iptbl add entry failed,ret=%d\n", ret);
    return Code(Desc, ret);
}

QN_DISPATCH_DESC *_QNCon_ConfigDelCpeIp(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    const int ret = QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_CPE, text.c_str(), TextLen(text), &e);
    if (ret < 0) {
        CMD_ERR("cmdline to cpe iptbl failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    QNCon_CpeTblIfDel(e.CustomerId, e.SiteId, e.VpnId, e.SiteIpId, nullptr);
    return Code(Desc, ret);
}

// Host tables as text, the header first. IsPop selects the POP table of the local net.
QN_DISPATCH_DESC *HostTable(QN_DISPATCH_DESC *Desc, bool IsPop)
{
    std::unique_ptr<char[]> buf = Scratch(kHostTextLen);
    if (buf == nullptr) {
        if (IsPop)
            CMD_ERR("Alloc memory for pop ip show failed\n");
        else
            CMD_ERR("Alloc memory for cpe ip show failed\n");
        QN_DispatchPrintf(Desc, "no memory failed");
        return Desc;
    }
    int32_t count = 0;
    QN_HOST_INFO_LIST *list =
        IsPop ? QNCon_PopIfTblDup(QN_ConnNetIdGet(), &count) : QNCon_CpeIfTblDup(QN_ConnNetIdGet(), &count);
    QN_DispatchPrintf(Desc, "%10s  %8s  %7s/%-6s  %7s  %s\n", "customerId", IsPop ? "popId" : "cpeId", "ConnRef",
                      "ConnUp", "AutoDel", "IpCnt([vpnId.outputId]addr-v6addr ...)");
    if (list == nullptr)
        return Desc;
    for (const QN_HOST_INFO_COPY &h : *list) {
        buf[0] = '\0';
        if (QN_HostInfoToStr_NL(&h, buf.get(), kHostTextLen) != 0) {
            CMD_ERR("HostInfo failed\n");
            break;
        }
        QN_DispatchPrintf(Desc, "%s", buf.get());
    }
    if (IsPop)
        QNCon_PopIfTblDupFree(list);
    else
        QNCon_CpeIfTblDupFree(list);
    return Desc;
}

QN_DISPATCH_DESC *_QNCon_ConfigGetCpeIp(QN_DISPATCH_DESC *Desc)
{
    return HostTable(Desc, false);
}

QN_DISPATCH_DESC *_QNCon_ConfigAddPopIp(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    int ret = QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_POP, text.c_str(), TextLen(text), &e);
    if (ret < 0) {
        CMD_ERR("cmdline to pop-iptbl failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    ret = QNCon_PopTblIfAdd(QN_ConnNetIdGet(), &e, nullptr);
    if (ret < 0)
        CMD_ERR("pop-iptbl add entry failed,ret=%d\n", ret);
    return Code(Desc, ret);
}

QN_DISPATCH_DESC *_QNCon_ConfigDelPopIp(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    const int ret = QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_POP, text.c_str(), TextLen(text), &e);
    if (ret < 0) {
        CMD_ERR("cmdline to local iptbl failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    (void)QNCon_PopTblIfDel(QN_ConnNetIdGet(), 0, e.SiteId, e.VpnId, e.SiteIpId, 0, nullptr);
    return Code(Desc, ret);
}

QN_DISPATCH_DESC *_QNCon_ConfigGetPopIp(QN_DISPATCH_DESC *Desc)
{
    return HostTable(Desc, true);
}

QN_DISPATCH_DESC *_QNCon_ConfigAddLink(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    int ret = QN_CmdToLinkConf(text.c_str(), TextLen(text), &link);
    if (ret < 0) {
        CMD_ERR("cmdline to LinkConf failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    return Code(Desc, QN_CtlLinkAdd(QN_ConnNetIdGet(), &link, nullptr));
}

QN_DISPATCH_DESC *_QNCon_ConfigDelLink(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    int ret = QN_CmdToLinkConf(text.c_str(), TextLen(text), &link);
    if (ret < 0) {
        CMD_ERR("cmdline to LinkConf failed,ret=%d\n", ret);
        return Code(Desc, ret);
    }
    ret = QN_LinkDel(QN_ConnNetIdGet(), QN_ConfLinkId(&link), nullptr);
    if (ret < 0)
        CMD_ERR("del link entry failed,ret=%d\n", ret);
    return Code(Desc, ret);
}

QN_DISPATCH_DESC *_QNCon_ConfigGetAllLink(QN_DISPATCH_DESC *Desc)
{
    std::unique_ptr<char[]> buf = Scratch(kLinkTextLen);
    if (buf == nullptr) {
        CMD_ERR("Alloc memory for link show failed\n");
        QN_DispatchPrintf(Desc, "No memory for link show buffer.\n");
        return Desc;
    }
    int32_t count = 0;
    QN_LINK_INFO_LIST *list = QN_NetLinkTblDup(QN_ConnNetIdGet(), &count);
    if (list == nullptr) {
        CMD_ERR("Alloc memory for link list failed\n");
        QN_DispatchPrintf(Desc, "No memory for link list.\n");
        return Desc;
    }
    for (const QN_LINK_INFO_NODE *n = list->First; n != nullptr; n = n->Next) {
        memset(buf.get(), 0, kLinkTextLen);
        const int r = QN_LinkEntryToStr_NL(&n->Info, buf.get(), kLinkTextLen);
        if (r != 0)
            CMD_ERR("LinkEntryToStr failed, ret = %d\n", r);
        QN_DispatchPrintf(Desc, "%s", buf.get());
    }
    QN_NetLinkTblDupFree(list);
    return Desc;
}

QN_DISPATCH_DESC *_QNCon_ConfigGetOneLink(QN_DISPATCH_DESC *Desc, uint8_t NetId, uint32_t LinkId)
{
    QN_LINK *link = QN_LinkGet(NetId, LinkId);
    if (link == nullptr)
        return Desc;
    std::unique_ptr<QN_LINK_INFO> info(new (std::nothrow) QN_LINK_INFO());
    if (info == nullptr) {
        QN_DispatchPrintf(Desc, "no memory for link info.\n");
        QN_LinkPut(link);
        return Desc;
    }
    QN_LinkInfoCopy(link, info.get());
    QN_LinkPut(link);
    std::unique_ptr<char[]> buf = Scratch(kLinkTextLen);
    if (buf == nullptr) {
        QN_DispatchPrintf(Desc, "no memory for link show buffer.\n");
        return Desc;
    }
    const int r = QN_LinkEntryToStr_NL(info.get(), buf.get(), kLinkTextLen);
    if (r != 0)
        QN_DispatchPrintf(Desc, "LinkEntryToStr failed(%d).\n", r);
    else
        QN_DispatchPrintf(Desc, "%s", buf.get());
    return Desc;
}

QN_DISPATCH_DESC *_QNCon_ConfigGetLink(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    if (text.empty()) {
        QN_DispatchResetPayload(Desc);
        return _QNCon_ConfigGetAllLink(Desc);
    }
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    const int ret = QN_CmdToLinkConf(text.c_str(), TextLen(text), &link);
    QN_DispatchResetPayload(Desc);
    if (ret < 0) {
        CMD_ERR("cmdline to LinkConf failed, ret=%d\n", ret);
        QN_DispatchPrintf(Desc, "cmdline to LinkConf failed(%d).\n", ret);
        return Desc;
    }
    return _QNCon_ConfigGetOneLink(Desc, QN_ConnNetIdGet(), QN_ConfLinkId(&link));
}

// Types 13 and 14: the two records, converted, then the add or the delete.
QN_DISPATCH_DESC *Tunnel(QN_DISPATCH_DESC *Desc, bool Add)
{
    std::unique_ptr<QN_CONF_CONN> master(new (std::nothrow) QN_CONF_CONN());
    std::unique_ptr<QN_CONF_CONN> slave(new (std::nothrow) QN_CONF_CONN());
    if (master == nullptr || slave == nullptr)
        return Code(Desc, -ENOMEM);
    // The records and the text may hold keys: wiped whichever way the command ends.
    std::string text = PayloadText(Desc);
    struct Wipe {
        QN_CONF_CONN *M, *S;
        std::string *T;
        ~Wipe()
        {
            explicit_bzero(M, sizeof(*M));
            explicit_bzero(S, sizeof(*S));
            explicit_bzero(&(*T)[0], T->size());
        }
    } wipe{master.get(), slave.get(), &text};
    const int conv = QN_CmdToConnConf(text.c_str(), TextLen(text), master.get(), slave.get());
    if (conv < 0) {
        CMD_ERR("cmdline to ConnConf failed,ret=%d\n", conv);
        return Code(Desc, conv);
    }
    int ret;
    if (Add) {
        ret = QN_CtlConnAdd(master.get(), conv == 1 ? slave.get() : nullptr, nullptr);
        if (ret < 0)
            CMD_ERR("add conn failed,ret=%d\n", ret);
    } else {
        ret = QN_CtlConnDelete(master.get(), nullptr);
        if (ret < 0)
            CMD_ERR("delete conn failed,ret=%d\n", ret);
    }
    return Code(Desc, ret);
}

QN_DISPATCH_DESC *_QNCon_ConfigAddTunnel(QN_DISPATCH_DESC *Desc)
{
    return Tunnel(Desc, true);
}

QN_DISPATCH_DESC *_QNCon_ConfigDelTunnel(QN_DISPATCH_DESC *Desc)
{
    return Tunnel(Desc, false);
}

QN_DISPATCH_DESC *_QNCon_ConfigGetTunnel(QN_DISPATCH_DESC *Desc)
{
    std::unique_ptr<char[]> buf = Scratch(kConnTextLen);
    if (buf == nullptr) {
        CMD_ERR("Alloc memory for single conn buffer failed\n");
        QN_DispatchPrintf(Desc, "No memory for single conn buffer.\n");
        return Desc;
    }
    QN_CONN_INFO_LIST *list = QN_ConnListDup();
    if (list == nullptr) {
        CMD_ERR("Alloc memory for conn list failed\n");
        QN_DispatchPrintf(Desc, "No memory for conn list.\n");
        return Desc;
    }
    for (const QN_CONN_INFO &c : *list) {
        memset(buf.get(), 0, kConnTextLen);
        if (QN_ConnInfoToStr(&c, buf.get(), kConnTextLen) < 0)
            CMD_ERR("Conn {%u:%u:%u} info to str failed.\n", QN_CONN_ID_NETID(c.ConnId), QN_CONN_ID_LABEL(c.ConnId),
                    QN_CONN_ID_VNI(c.ConnId));
        QN_DispatchPrintf(Desc, "%s", buf.get());
    }
    QN_ConnListDupFree(list);
    return Desc;
}

QN_DISPATCH_DESC *_QNCon_ConfigUpdCmd(QN_DISPATCH_DESC *Desc)
{
    const QN_CONN_TEXT_OPS *ops = s_TextOps.load(std::memory_order_acquire);
    if (ops == nullptr || ops->CmdUpd == nullptr)
        return Code(Desc, -EINVAL);
    const std::string text = PayloadText(Desc);
    return Code(Desc, ops->CmdUpd(text.c_str()));
}

QN_DISPATCH_DESC *_QNCon_ConfigGetCmd(QN_DISPATCH_DESC *Desc)
{
    const QN_CONN_TEXT_OPS *ops = s_TextOps.load(std::memory_order_acquire);
    std::unique_ptr<char[]> buf = Scratch(kConfTextLen);
    int ret = buf == nullptr                                        ? -ENOMEM
              : (ops == nullptr || ops->GlobalConfToStr == nullptr) ? -EINVAL
                                                                    : ops->GlobalConfToStr(buf.get(), kConfTextLen);
    if (ret != 0) {
        CMD_ERR("QNConn show failed, ret=%d\n", ret);
        QN_DispatchPrintf(Desc, "Get Config Failed,ret=%d\n", ret);
        return Desc;
    }
    QN_DispatchPrintf(Desc, "%s", buf.get());
    return Desc;
}

bool IsWrite(uint16_t Type)
{
    switch (Type) {
    case QN_DISPATCH_TYPE_CONN_ADD_CPEIP:
    case QN_DISPATCH_TYPE_CONN_DEL_CPEIP:
    case QN_DISPATCH_TYPE_CONN_ADD_POPIP:
    case QN_DISPATCH_TYPE_CONN_DEL_POPIP:
    case QN_DISPATCH_TYPE_CONN_ADD_LINK:
    case QN_DISPATCH_TYPE_CONN_DEL_LINK:
    case QN_DISPATCH_TYPE_CONN_ADD_TUNNEL:
    case QN_DISPATCH_TYPE_CONN_DEL_TUNNEL:
    case QN_DISPATCH_TYPE_CONN_UDP_CMD:
        return true;
    default:
        return false;
    }
}

} // namespace

void QN_ConnTextOpsSet(const QN_CONN_TEXT_OPS *Ops)
{
    s_TextOps.store(Ops, std::memory_order_release);
}

QN_DISPATCH_DESC *_QNCon_ConfigTextFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const uint16_t type = QN_DispatchHeader(Desc)->Type;
    // The server refuses the owner's writes already; a handler reached another way refuses too.
    if (IsWrite(type) && QN_DispatchRequestUid() != 0 && !QN_DispatchOwnerMay(QN_DISPATCH_MOD_QNCONN, type))
        return Code(Desc, -EACCES);
    switch (type) {
    case QN_DISPATCH_TYPE_CONN_ADD_CPEIP:
        return _QNCon_ConfigAddCpeIp(Desc);
    case QN_DISPATCH_TYPE_CONN_DEL_CPEIP:
        return _QNCon_ConfigDelCpeIp(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_CPEIP:
        return _QNCon_ConfigGetCpeIp(Desc);
    case QN_DISPATCH_TYPE_CONN_ADD_POPIP:
        return _QNCon_ConfigAddPopIp(Desc);
    case QN_DISPATCH_TYPE_CONN_DEL_POPIP:
        return _QNCon_ConfigDelPopIp(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_POPIP:
        return _QNCon_ConfigGetPopIp(Desc);
    case QN_DISPATCH_TYPE_CONN_ADD_LINK:
        return _QNCon_ConfigAddLink(Desc);
    case QN_DISPATCH_TYPE_CONN_DEL_LINK:
        return _QNCon_ConfigDelLink(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_LINK:
        return _QNCon_ConfigGetLink(Desc);
    case QN_DISPATCH_TYPE_CONN_ADD_TUNNEL:
        return _QNCon_ConfigAddTunnel(Desc);
    case QN_DISPATCH_TYPE_CONN_DEL_TUNNEL:
        return _QNCon_ConfigDelTunnel(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_TUNNEL:
        return _QNCon_ConfigGetTunnel(Desc);
    case QN_DISPATCH_TYPE_CONN_UDP_CMD:
        return _QNCon_ConfigUpdCmd(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_CMD:
        return _QNCon_ConfigGetCmd(Desc);
    default:
        // The update types, the label-switch, statistics, half-connection and engine texts
        // not served yet, and every type beyond the table.
        return Code(Desc, -EINVAL);
    }
}
