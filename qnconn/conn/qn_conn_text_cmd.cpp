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
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_text.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rcu.h"

std::atomic<int32_t> g_ConnConfigRef{0};

namespace {

#define CMD_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

std::atomic<const QN_CONN_TEXT_OPS *> s_TextOps{nullptr};

const uint32_t kHostTextLen = 8000;
const uint32_t kLinkTextLen = 4096;
const uint32_t kConnTextLen = 65536;
const uint32_t kConfTextLen = 4096;
const uint32_t kStatsTextLen = 4096;
const uint32_t kLttRowLen = 512;
// The engine layer's code for an engine id with no engine.
const int kNoEngine = -14000;
const size_t kHalfConnLineLen = 186;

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
            // A host's interface entries have no bound: a row longer than the buffer is shown as
            // far as it fits, marked as cut, and the hosts after it still follow.
            CMD_ERR("HostInfo failed\n");
            QN_TextMarkCut(buf.get(), kHostTextLen);
            QN_DispatchPrintf(Desc, "%s\n", buf.get());
            continue;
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

QN_DISPATCH_DESC *_QNCon_ConfigGetLabelSwitch(QN_DISPATCH_DESC *Desc)
{
    int32_t count = 0;
    QN_LSW_INFO_LIST *list = QN_LswTblDup(QN_ConnNetIdGet(), &count);
    QN_DispatchPrintf(Desc, "label    vni  timestamp   c2s       s2c\n");
    if (list == nullptr)
        return Desc;
    // Client to server runs toward the passive end, server to client toward the active end.
    for (uint32_t i = 0; i < list->Count; i++) {
        const QN_LSW_INFO &e = list->Entries[i];
        QN_DispatchPrintf(Desc, "%-7u  %-3u  %-10lu  %-8u  %-8u\n", e.Label & 0x1FFFFFU, e.Vni & 0x7U,
                          static_cast<unsigned long>(e.PathTS), e.PassiveLinkId, e.ActiveLinkId);
    }
    QN_LswTblDupFree(list);
    return Desc;
}

QN_DISPATCH_DESC *_QNCon_ConfigGetStats(QN_DISPATCH_DESC *Desc)
{
    std::unique_ptr<char[]> buf = Scratch(kStatsTextLen);
    const int ret = buf == nullptr ? -ENOMEM : QN_StatisticsToStr(buf.get(), kStatsTextLen);
    if (ret != 0) {
        CMD_ERR("statistics show failed, ret=%d\n", ret);
        QN_DispatchPrintf(Desc, "Get Config Failed,ret=%d\n", ret);
        return Desc;
    }
    QN_DispatchPrintf(Desc, "%s", buf.get());
    return Desc;
}

struct HalfConnTable {
    char *Buf;
    size_t Size;
    size_t Used;
    bool Cut;
};

// One line of a half connection at the running offset; false once the table is full.
bool HalfConnLine(const QN_CONN *Conn, void *Arg)
{
    HalfConnTable *t = static_cast<HalfConnTable *>(Arg);
    QN_ENG_LTT_CFG *s = Conn->LttSet;
    if (s == nullptr)
        return true;
    // The UDP tunnel follows the TCP one.
    const uint8_t engine = s->Entry[s->TcpTunNum < QN_CONN_LTT_MAX ? s->TcpTunNum : 0].EngineId;
    const QN_CONN_STATISTICS &st = Conn->Stats;
    char *out = t->Buf + t->Used;
    const uint32_t room = static_cast<uint32_t>(t->Size - t->Used);
    uint32_t n;
    if (QN_ConnLttIsIpv6(s)) {
        const uint8_t *a = s->LocalIp6;
        const uint8_t *b = s->PeerIp6;
        n = QN_SNPrintf(out, room,
                        "%u\t %u\t %u\t %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x\t "
                        "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x\t %lu,%lu,%u,%u\t \n",
                        Conn->PolicyId, Conn->WanId, engine, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                        a[10], a[11], a[12], a[13], a[14], a[15], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
                        b[9], b[10], b[11], b[12], b[13], b[14], b[15], static_cast<unsigned long>(st.TxBytes),
                        static_cast<unsigned long>(st.RxBytes), st.TxPackets, st.RxPackets);
    } else {
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&s->LocalIp4);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&s->PeerIp4);
        n = QN_SNPrintf(out, room, "%u\t %u\t %u\t %u.%u.%u.%u\t %u.%u.%u.%u\t %lu,%lu,%u,%u\t \n", Conn->PolicyId,
                        Conn->WanId, engine, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3],
                        static_cast<unsigned long>(st.TxBytes), static_cast<unsigned long>(st.RxBytes), st.TxPackets,
                        st.RxPackets);
    }
    t->Used += n;
    if (t->Used >= t->Size - 1) {
        // A cut line: keep what fits and stop.
        t->Used = t->Size - 1;
        t->Cut = true;
        CMD_ERR("halfConnBuf not enough\n");
        return false;
    }
    return true;
}

QN_DISPATCH_DESC *_QNCon_ConfigGetHalfConn(QN_DISPATCH_DESC *Desc)
{
    QN_DispatchPrintf(Desc, "policy\t wanid\t engineid\t srcip\t dstip\t Tunnel(txbytes/rxbytes/txpkts/rxpkts)\n");
    const size_t size = ((static_cast<size_t>(g_HalfConnNum.load()) + 10) * kHalfConnLineLen + 8) & ~size_t{7};
    std::unique_ptr<char[]> buf = Scratch(static_cast<uint32_t>(size));
    if (buf == nullptr) {
        CMD_ERR("Alloc memory[%zu] for halfconn show failed!\n", size);
        QN_DispatchPrintf(Desc, "pre alloc for all halfconn info, please try again!");
        return Desc;
    }
    HalfConnTable t{buf.get(), size, 0, false};
    QN_TransConnHalfWalk(HalfConnLine, &t);
    buf[t.Used] = '\0';
    // More connections came than the buffer was sized for: the reply says that it goes on.
    if (t.Cut)
        QN_TextMarkCut(buf.get(), size);
    QN_DispatchPrintf(Desc, "%s", buf.get());
    return Desc;
}

// Appends the engine's flow row of one tunnel; 0 also when the engine holds no statistics for it.
int LttRow(QN_DISPATCH_DESC *Desc, const QN_CONN_TEXT_OPS *Ops, QN_5TUPLE *Key, const QN_LTT_TUN_INFO &E,
           bool NoEngineFails)
{
    Key->SrcPort = E.SrcPort;
    Key->DstPort = E.DstPort;
    ORV_TCP_FLOW_STATS stats;
    ORV_TCP_FLOW_STATS_INTERNAL internal;
    memset(&stats, 0, sizeof(stats));
    memset(&internal, 0, sizeof(internal));
    // A connection's own tunnels are asked for by their ids; a transparent connection's flow
    // by its ports.
    const int r = NoEngineFails && Ops->LttStatsByTid != nullptr
                      ? Ops->LttStatsByTid(E.EngineId, E.LttTid, &stats, &internal)
                      : Ops->LttStatsByFlow(Key, E.EngineId, &stats, &internal);
    if (r == kNoEngine && NoEngineFails)
        return r;
    if (r != 0)
        return NoEngineFails ? 0 : r;
    char row[kLttRowLen];
    const int w = QN_LttFlowStatsToStr(&stats, &internal, Key, row, sizeof(row));
    if (w != 0)
        return w;
    QN_DispatchPrintf(Desc, "%s", row);
    return 0;
}

} // namespace

int _QNCon_GetLttFlowStats(const QN_CONN *Conn, QN_DISPATCH_DESC *Desc)
{
    QN_ENG_LTT_CFG *s = Conn->LttSet;
    if (s == nullptr)
        return 0;
    const QN_CONN_TEXT_OPS *ops = s_TextOps.load(std::memory_order_acquire);
    if (ops == nullptr || ops->LttStatsByFlow == nullptr)
        return 0; // no engine: as a connection without engine tunnels
    QN_5TUPLE key;
    memset(&key, 0, sizeof(key));
    if (QN_ConnLttIsIpv6(s)) {
        key.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(&key.SrcIp, s->LocalIp6, 16);
        memcpy(&key.DstIp, s->PeerIp6, 16);
    } else {
        key.IpType = QN_IN_ADDR_TYPE_IPV4;
        memcpy(&key.SrcIp, &s->LocalIp4, 4);
        memcpy(&key.DstIp, &s->PeerIp4, 4);
    }
    key.Proto = 6;
    const uint32_t n = static_cast<uint32_t>(s->TcpTunNum) + s->UdpTunNum;
    if (QN_ConnModeOf(Conn) == QN_CONN_MODE_TRANSPARENT) {
        if (s->TcpTunNum >= QN_CONN_LTT_MAX || n <= s->TcpTunNum)
            return 0;
        return LttRow(Desc, ops, &key, s->Entry[s->TcpTunNum], false);
    }
    int ret = 0;
    for (uint32_t i = 0; i < n && i < QN_CONN_LTT_MAX; i++) {
        ret = LttRow(Desc, ops, &key, s->Entry[i], true);
        if (ret != 0)
            break;
    }
    return ret;
}

namespace {

struct DiagFilter {
    int32_t Vni = 0;
    int32_t NetId = 0;
    int32_t Label = 0;
};

// key=value tokens; false when a key names nothing or a value is not a number.
bool ParseDiagFilter(const std::string &Text, DiagFilter *F)
{
    const char *p = Text.c_str();
    for (;;) {
        const char *eq = strchr(p, '=');
        if (eq == nullptr)
            return true;
        const size_t keyLen = static_cast<size_t>(eq - p);
        int32_t *slot = nullptr;
        if (strncasecmp(p, "vni", keyLen) == 0)
            slot = &F->Vni;
        else if (strncasecmp(p, "netid", keyLen) == 0)
            slot = &F->NetId;
        else if (strncasecmp(p, "label", keyLen) == 0)
            slot = &F->Label;
        if (slot == nullptr) {
            CMD_ERR("Invalid command\n");
            return false;
        }
        if (QN_SafeStrGetI32(eq + 1, 0, slot) == nullptr)
            return false;
        const char *blank = strchr(eq + 1, ' ');
        if (blank == nullptr)
            return true;
        p = blank + 1;
    }
}

QN_DISPATCH_DESC *_QNCon_ConfigGetEngineDiagnose(QN_DISPATCH_DESC *Desc)
{
    DiagFilter f;
    if (!ParseDiagFilter(PayloadText(Desc), &f))
        return Desc;
    QN_DispatchResetPayload(Desc);
    QN_DispatchPrintf(Desc, "SrcIp:SrcPort\t DstIp:DstPort\t StartTimeMS,LifeTimeMS\t HandshakeMS\t SRttMS\t "
                            "TxFactor,LossFactor\t RxReorderCnt\t TxDataBytes,RxDataBytes\t CWnd,RWnd\t SmBpms\t "
                            "MinRtt\t InFlightBytes\t L2WInQLen,L2WOutQLen,W2LInQLen,W2LOutQLen\t "
                            "RecEnterNormals,RecEnterCongests,RecLeaveNormals,RecLeaveCongests \t RtoCnt\t "
                            "PoolLowDiscards,PoolLowDiscards\t MemLowDiscards\t ExpnInc\t "
                            "IsCongest,IsReordered,IsConservative\n");
    const bool one = f.Label != 0 && f.Vni != 0;
    QN_ConnWalk([&](const QN_CONN_DUMP_VIEW &View) {
        const uint32_t id = View.Info.Config.IdWord;
        if (one && (QN_CONN_ID_NETID(id) != static_cast<uint32_t>(f.NetId) ||
                    QN_CONN_ID_LABEL(id) != static_cast<uint32_t>(f.Label) ||
                    QN_CONN_ID_VNI(id) != static_cast<uint32_t>(f.Vni)))
            return true;
        QN_RcuReadGuard g;
        const QN_CONN *c = QN_ConnLookupById_RCU(id);
        if (c != nullptr && _QNCon_GetLttFlowStats(c, Desc) != 0)
            CMD_ERR("Get Ltt Flow Stats failed\n");
        return true;
    });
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
    case QN_DISPATCH_TYPE_CONN_GET_LABELSWITCH:
        return _QNCon_ConfigGetLabelSwitch(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_STATS:
        return _QNCon_ConfigGetStats(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_HALFCONN:
        return _QNCon_ConfigGetHalfConn(Desc);
    case QN_DISPATCH_TYPE_CONN_GET_ENGINEDIAGNOSE:
        return _QNCon_ConfigGetEngineDiagnose(Desc);
    default:
        // The update types and every type beyond the table.
        return Code(Desc, -EINVAL);
    }
}
