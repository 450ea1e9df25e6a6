// Stands in for the datapath on the two loopback channels, so that the channels are tested
// across real processes and sockets.
//
//   qn_dp_stub serve --dispatch-port P --notify-port N --imc-port I [--owner UID] [--log FILE]
//       starts the dispatch and IMC servers with the test handlers below, prints "ready" and
//       serves until its standard input closes; then stops both servers and exits 0.
//   qn_dp_stub conf --dispatch-port P --notify-port N --imc-port I [--fullconf-timeout S] [--log FILE]
//       the real servers with the datapath's own IMC module 2 over its full-configuration
//       coordinator (--fullconf-timeout: a stalled transaction is abandoned after S seconds
//       instead of 60), the connection layer itself on module 3 (host
//       interfaces, links and global arguments on its own tables, connections and the paged
//       connection list on its stand-in; the global arguments are kept as they arrive), the rule
//       engine's module 4 (the six rule tables), with the datapath's own NETIO tables on module 5
//       (interfaces, LANs, WANs, started with its defaults) and its own handlers of modules 10
//       (rate limits) and 15 (shapers), whose requests are recorded as they arrive; the set
//       commands that arrive on dispatch module 6 are kept. Prints "ready"; standard-input
//       lines: "dump" prints the tables as one JSON line, "fail MOD OP CODE" answers the next
//       such request with CODE ("ok"; module 6 for the set commands; modules 3, 5, 10 and 15
//       with a zero acknowledgement where the operation carries one), "conns N TCP UDP" seeds N
//       connections with their LTT tunnels ("ok"); end of input stops it.
//   qn_dp_stub client --dispatch-port P | --imc-port I [--log FILE]
//       one request through the real clients (the version on dispatch, an echo on IMC);
//       prints "dispatch=<result>" or "imc=<result>".
//
// Test handlers:
//   dispatch module 3 (DATAPATH), type 1: echo; type 2: notify (payload: u8 module, u16 type,
//     data), answers the notification's result; type 3: sleep (payload: decimal ms) then
//     answer 0; type 4: the payload of the last frame module 2 received.
//   dispatch module 2 (QNCONN): keeps the frame's payload (it arrives on either port).
//   IMC module 8 (ENGINE): the datapath's own engine-settings module (serve mode).
//   IMC module 2 (DATAPATH), op 1: echo; op 2: u32 N -> N pattern bytes; op 3: i32 code ->
//     that RetCode; op 4: page (u32 offset -> u32 offset, u32 total 3); op 5: u32 ms sleep;
//     any other op: RetCode 0 and the u16 OpType it arrived with.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/dp_modules.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "tessel/linux-uspace/qn_time.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_imc.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/common/netio_dp_peer.h"

namespace {

std::mutex g_LastMutex;
std::string g_LastModule2;

QN_DISPATCH_DESC *Module2Func(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    {
        std::lock_guard<std::mutex> guard(g_LastMutex);
        g_LastModule2.assign(QN_DispatchPayload(Desc), hdr->Length - QN_DISPATCH_HDR_LEN);
    }
    QN_DispatchSetRetCode(Desc, 0);
    return Desc;
}

QN_DISPATCH_DESC *Module3Func(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const char *payload = QN_DispatchPayload(Desc);
    const uint32_t len = hdr->Length - QN_DISPATCH_HDR_LEN;
    switch (hdr->Type) {
    case 1:
        return Desc;
    case 2: {
        if (len < 3) {
            QN_DispatchSetRetCode(Desc, -22);
            return Desc;
        }
        uint8_t module = static_cast<uint8_t>(payload[0]);
        uint16_t type;
        memcpy(&type, payload + 1, sizeof(type));
        int ret = QN_DpNotify(module, type, payload + 3, len - 3);
        QN_DispatchSetRetCode(Desc, ret);
        return Desc;
    }
    case 3:
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(payload)));
        QN_DispatchSetRetCode(Desc, 0);
        return Desc;
    case 4: {
        std::string last;
        {
            std::lock_guard<std::mutex> guard(g_LastMutex);
            last = g_LastModule2;
        }
        QN_DispatchResetPayload(Desc);
        QN_DispatchPut(Desc, last.data(), static_cast<uint32_t>(last.size()));
        return Desc;
    }
    default:
        QN_DispatchSetRetCode(Desc, -22);
        return Desc;
    }
}

QN_ERR_T ImcModule2(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    // The reply overwrites the request: keep what is still needed.
    std::string request(Msg->FlexBuf + QN_IMC_HDR_LEN, static_cast<size_t>(hdr.PayloadBytes));
    uint32_t u32 = 0;
    if (request.size() >= sizeof(u32))
        memcpy(&u32, request.data(), sizeof(u32));
    switch (hdr.OpType) {
    case 1:
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, request.data(), request.size());
    case 2: {
        std::string data(u32, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>('a' + i % 26);
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, data.data(), data.size());
    }
    case 3: {
        int32_t code = static_cast<int32_t>(u32);
        QN_ImcReplyInitHdr(Msg, code <= 0 ? code : -22);
        return code;
    }
    case 4: {
        uint32_t page[2] = {u32, 3};
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, page, sizeof(page));
    }
    case 5:
        std::this_thread::sleep_for(std::chrono::milliseconds(u32));
        QN_ImcReplyInitHdr(Msg, 0);
        return 0;
    default: {
        uint16_t op = hdr.OpType;
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, &op, sizeof(op));
    }
    }
}

const char *Arg(int argc, char **argv, const char *Name)
{
    for (int i = 2; i + 1 < argc; i++)
        if (strcmp(argv[i], Name) == 0)
            return argv[i + 1];
    return nullptr;
}

uint16_t PortArg(int argc, char **argv, const char *Name)
{
    const char *v = Arg(argc, argv, Name);
    return v != nullptr ? static_cast<uint16_t>(atoi(v)) : 0;
}

// Starts the dispatch and IMC servers and prints "ready": 0, or the stub's exit code.
int StartServers(void)
{
    int ret = QN_DispatchServerInit(0, 0);
    if (ret != 0) {
        fprintf(stderr, "dispatch server: %d\n", ret);
        return 4;
    }
    ret = QN_ImcConfServerInit();
    if (ret != 0) {
        fprintf(stderr, "imc server: %d\n", ret);
        QN_DispatchServerExit();
        return 5;
    }
    printf("ready\n");
    fflush(stdout);
    return 0;
}

int Serve(int argc, char **argv)
{
    const char *log = Arg(argc, argv, "--log");
    if (log != nullptr && QN_FileLogInit(log, static_cast<uint32_t>(strlen(log)), 0, 0) != 0) {
        fprintf(stderr, "cannot open log %s\n", log);
        return 2;
    }
    QN_DispatchSetServerPort(PortArg(argc, argv, "--dispatch-port"), PortArg(argc, argv, "--notify-port"));
    QN_ImcSetServerPort(PortArg(argc, argv, "--imc-port"), 0);
    if (const char *owner = Arg(argc, argv, "--owner"))
        QN_DispatchServerSetOwner(static_cast<uid_t>(strtoul(owner, nullptr, 10)));

    // The log modules a datapath registers, for the log configuration commands.
    if (QN_LogModuleInit() != 0)
        return 3;
    QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_SECURITY, "SECURITY", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_ENGINE, "ENGINE", 2, 5, 50);
    QN_LogModuleRegister(QN_LOG_MOD_SECURITY_ENGINE, "SecurityEngine", 2, 5, 150);

    QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_QNCONN, Module2Func);
    QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, Module3Func);
    QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, ImcModule2);
    QN_EngineImcConfInit();

    if (int ret = StartServers())
        return ret;

    char buf[64];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }

    QN_ImcConfServerRelease();
    QN_DispatchServerExit();
    QN_EngineImcConfExit();
    QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, Module3Func);
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_QNCONN, Module2Func);
    QN_LogModuleExit();
    QN_FileLogRelease();
    printf("bye\n");
    return 0;
}

int Client(int argc, char **argv)
{
    // Standard output carries only the result.
    const char *log = Arg(argc, argv, "--log");
    if (log == nullptr)
        log = "/dev/null";
    QN_FileLogInit(log, static_cast<uint32_t>(strlen(log)), 0, 0);
    if (uint16_t port = PortArg(argc, argv, "--dispatch-port")) {
        QN_DispatchSetServerPort(port, 0);
        int ret = QN_DispatchClientInitNoNotify();
        if (ret == 0) {
            QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(0);
            QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION);
            ret = QN_DispatchConfigure(desc);
            QN_DispatchFreeDesc(desc);
            QN_DispatchClientExit();
        }
        printf("dispatch=%d\n", ret);
        return 0;
    }
    if (uint16_t port = PortArg(argc, argv, "--imc-port")) {
        QN_ImcSetServerPort(port, 0);
        int ret = QN_ImcConfClientInit();
        if (ret == 0) {
            ret = QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1);
            QN_ImcConfClientRelease();
        }
        printf("imc=%d\n", ret);
        return 0;
    }
    return 2;
}

// The set commands of dispatch module 6 as they arrived, and a failure asked for.
std::mutex g_IpsetMutex;
std::vector<std::string> g_IpsetCmds;
int32_t g_IpsetFailNext = 0;

QN_DISPATCH_DESC *IpsetCmdFunc(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const char *text = QN_DispatchPayload(Desc);
    std::lock_guard<std::mutex> guard(g_IpsetMutex);
    g_IpsetCmds.emplace_back(text, strnlen(text, hdr->Length - QN_DISPATCH_HDR_LEN));
    QN_DispatchSetRetCode(Desc, g_IpsetFailNext);
    g_IpsetFailNext = 0;
    return Desc;
}

std::string JsonText(const std::string &Text)
{
    std::string out = "\"";
    for (char ch : Text) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        if (static_cast<unsigned char>(ch) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned char>(ch));
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Requests of IMC modules 10 and 15 as they arrived, answered by the datapath's handlers
// unless a failure was asked for.
struct Recorded {
    uint8_t Mod;
    uint16_t Op;
    std::string Payload;
};
std::mutex g_RecMutex;
std::vector<Recorded> g_Recorded;
struct FailNext {
    uint8_t Mod;
    uint16_t Op;
    int32_t Code;
};
std::vector<FailNext> g_RecFail;

QN_ERR_T RecordAndAnswer(QN_FLEXIBLE_MSG *Msg, QN_DPCONF_FUNC Real, bool AckOnFail)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    int32_t code = 0;
    bool fail = false;
    {
        std::lock_guard<std::mutex> guard(g_RecMutex);
        g_Recorded.push_back({hdr.Mod, hdr.OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes)});
        for (auto it = g_RecFail.begin(); it != g_RecFail.end(); ++it) {
            if (it->Mod == hdr.Mod && it->Op == hdr.OpType) {
                code = it->Code;
                fail = true;
                g_RecFail.erase(it);
                break;
            }
        }
    }
    if (!fail)
        return Real(Msg);
    QN_ImcReplyInitHdr(Msg, code);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (AckOnFail && QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) != 0)
        return -ENOMEM;
    return code;
}

QN_ERR_T RecordModule10(QN_FLEXIBLE_MSG *Msg)
{
    const uint16_t op = QN_ImcRequestHdr(Msg)->OpType;
    return RecordAndAnswer(Msg, _QNCon_RLImcConf, op == QN_IMC_RATELIMIT_OP_ADD || op == QN_IMC_RATELIMIT_OP_DEL);
}

// Module 3 is the datapath's own handler over its real tables; the global arguments it receives
// are kept in order, and a failure asked for answers the next request of its operation (with a
// zero acknowledgement where the operation carries one).
std::vector<QN_GLOBAL_ARG> g_GlobalArgs;

QN_ERR_T Module3(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    int32_t code = 0;
    bool fail = false;
    {
        std::lock_guard<std::mutex> guard(g_RecMutex);
        if (hdr.OpType == QN_IMC_TYPE_CONN_UDP_CMD && hdr.PayloadBytes == sizeof(QN_GLOBAL_ARG)) {
            QN_GLOBAL_ARG arg;
            memcpy(&arg, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(arg));
            g_GlobalArgs.push_back(arg);
        }
        for (auto it = g_RecFail.begin(); it != g_RecFail.end(); ++it) {
            if (it->Mod == hdr.Mod && it->Op == hdr.OpType) {
                code = it->Code;
                fail = true;
                g_RecFail.erase(it);
                break;
            }
        }
    }
    if (!fail)
        return _QNCon_ImcConf(Msg);
    const uint16_t op = hdr.OpType;
    const bool ack = op == QN_IMC_TYPE_CONN_ADD_CPEIP || op == QN_IMC_TYPE_CONN_DEL_CPEIP ||
                     op == QN_IMC_TYPE_CONN_ADD_POPIP || op == QN_IMC_TYPE_CONN_DEL_POPIP ||
                     op == QN_IMC_TYPE_CONN_ADD_LINK || op == QN_IMC_TYPE_CONN_DEL_LINK ||
                     op == QN_IMC_TYPE_CONN_ADD_TUNNEL || op == QN_IMC_TYPE_CONN_DEL_TUNNEL ||
                     op == QN_IMC_TYPE_CONN_ADD_DUPCONN || op == QN_IMC_TYPE_CONN_DEL_DUPCONN;
    QN_ImcReplyInitHdr(Msg, code);
    QN_CONF_ACK zero;
    memset(&zero, 0, sizeof(zero));
    if (ack && QN_ImcSafeSetReplyPayload(Msg, &zero, sizeof(zero)) != 0)
        return -ENOMEM;
    return code;
}

// The connection layer's tables: the full-configuration flag, the links of the current net, the
// host interfaces (CPE type 1, POP type 2) and the global arguments received.
std::string ConnDumpJson(void)
{
    std::string out = "{\"fullconfig\":";
    out += QN_DpFullConfigOps()->IsRunning() ? "true" : "false";
    out += ",\"links\":[";
    int32_t count = 0;
    QN_LINK_INFO_LIST *links = QN_NetLinkTblDup(QN_ConnNetIdGet(), &count);
    std::vector<const QN_LINK_INFO *> sorted;
    for (QN_LINK_INFO_NODE *n = links != nullptr ? links->First : nullptr; n != nullptr; n = n->Next)
        sorted.push_back(&n->Info);
    std::sort(sorted.begin(), sorted.end(), [](const QN_LINK_INFO *a, const QN_LINK_INFO *b) {
        return QN_ConfLinkId(&a->LinkConf) < QN_ConfLinkId(&b->LinkConf);
    });
    for (size_t i = 0; i < sorted.size(); i++) {
        const QN_CONF_LINK &c = sorted[i]->LinkConf;
        out += (i != 0 ? "," : "") + std::string("{\"netid\":") + std::to_string(QN_ConfLinkNetId(&c)) +
               ",\"linkid\":" + std::to_string(QN_ConfLinkId(&c)) +
               ",\"persistent\":" + ((c.Flags & QN_CONF_LINK_PERSISTENT) != 0 ? "true" : "false") +
               ",\"state\":" + std::to_string(sorted[i]->State) + ",\"mtu\":" + std::to_string(sorted[i]->Mtu) + "}";
    }
    QN_NetLinkTblDupFree(links);
    out += "],\"linkips\":[";
    bool first = true;
    for (int type : {QN_CONF_LINK_IP_TYPE_CPE, QN_CONF_LINK_IP_TYPE_POP}) {
        QN_HOST_INFO_LIST *hosts = type == QN_CONF_LINK_IP_TYPE_CPE ? QNCon_CpeIfTblDup(0, nullptr)
                                                                    : QNCon_PopIfTblDup(QN_ConnNetIdGet(), nullptr);
        if (hosts == nullptr)
            continue;
        for (const QN_HOST_INFO_COPY &h : *hosts) {
            for (const QN_HOST_IF_COPY &i : h.Ifs) {
                out += (first ? "" : ",") + std::string("{\"type\":") + std::to_string(type) +
                       ",\"siteid\":" + std::to_string(h.SiteId) + ",\"vpnid\":" + std::to_string(i.VpnId) +
                       ",\"siteipid\":" + std::to_string(i.SiteIpId) + "}";
                first = false;
            }
        }
        QN_PopIfTblDupFree(hosts);
    }
    out += "],\"globalargs\":[";
    std::lock_guard<std::mutex> guard(g_RecMutex);
    for (size_t i = 0; i < g_GlobalArgs.size(); i++) {
        const QN_GLOBAL_ARG &a = g_GlobalArgs[i];
        out += (i != 0 ? "," : "") + std::string("{\"type\":") + std::to_string(a.Type) +
               ",\"lenth\":" + std::to_string(a.Lenth) +
               ",\"value\":" + std::to_string(a.Lenth == 8 ? a.Value64 : a.Value) + "}";
    }
    return out + "]}";
}

QN_ERR_T RecordModule15(QN_FLEXIBLE_MSG *Msg)
{
    const uint16_t op = QN_ImcRequestHdr(Msg)->OpType;
    return RecordAndAnswer(Msg, _QN_Shaper_ImcConf, op == QN_IMC_TYPE_SHAPER_ADD || op == QN_IMC_TYPE_SHAPER_DEL);
}

std::string Hex(const std::string &Bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : Bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// The NETIO tables as "ifs" (names), "lans" and "wans" (in table order), read as the IMC
// handler reads them: records appended to a reply.
template <typename Rec, typename Fn>
std::string NetioList(int (*List)(QN_FLEXIBLE_MSG *), Fn Entry)
{
    std::string out = "[";
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg != nullptr) {
        QN_ImcReplyInitHdr(msg, 0);
        if (List(msg) >= 0)
            for (size_t at = QN_IMC_HDR_LEN; at + sizeof(Rec) <= msg->Pos; at += sizeof(Rec)) {
                Rec rec;
                memcpy(&rec, msg->FlexBuf + at, sizeof(rec));
                out += (at != QN_IMC_HDR_LEN ? "," : "") + Entry(rec);
            }
        QN_FlexMsgFree(msg);
    }
    return out + "]";
}

std::string NetioDumpJson(void)
{
    auto name = [](const char *Field) { return JsonText(std::string(Field, strnlen(Field, QN_CONF_IF_NAME_LEN))); };
    return "\"ifs\":" +
           NetioList<QN_CONF_IF>(QN_IfGetIfConfAll, [&](const QN_CONF_IF &R) { return name(R.CommConf.IfName); }) +
           ",\"lans\":" +
           NetioList<QN_CONF_LAN>(QN_LanGetLanConfAll,
                                  [&](const QN_CONF_LAN &R) {
                                      return "{\"id\":" + std::to_string(R.CommConf.Id) +
                                             ",\"ifname\":" + name(R.PhyIfName) + "}";
                                  }) +
           ",\"wans\":" + NetioList<QN_CONF_WAN>(QN_WanGetWanConfAll, [&](const QN_CONF_WAN &R) {
               return "{\"wanid\":" + std::to_string(R.CommConf.WanId) +
                      ",\"priority\":" + std::to_string(R.CommConf.Priority) + ",\"ifname\":" + name(R.PhyIfName) + "}";
           });
}

// Module 4 is the rule engine's own handler over the real rule tables (without the built-in
// policies); a "fail 4 <op> <code>" answers the next request of that operation with the code.
std::mutex g_RuleFailMutex;
std::map<uint16_t, int32_t> g_RuleFailNext;

QN_ERR_T RuleModule4(QN_FLEXIBLE_MSG *Msg)
{
    const uint16_t op = QN_ImcRequestHdr(Msg)->OpType;
    {
        std::lock_guard<std::mutex> guard(g_RuleFailMutex);
        auto it = g_RuleFailNext.find(op);
        if (it != g_RuleFailNext.end()) {
            const int32_t code = it->second;
            g_RuleFailNext.erase(it);
            QN_ImcReplyInitHdr(Msg, code);
            return code;
        }
    }
    return _QN_RuleImcConfFunc(Msg);
}

// [{"table":..,"zone":..,"customer":..,"id":..,"local":..,"vpnid":..},...] in table, zone and
// list order.
std::string RuleDumpJson(void)
{
    std::string out = "[";
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++) {
        QN_RULE_TBL *t = _QN_GetRuleTbl(k);
        if (t == nullptr)
            continue;
        QN_RcuReadGuard g;
        for (uint8_t z = 0; z <= t->ZoneMax; z++) {
            QN_LIST_HEAD *head = &t->Zones[z].Head;
            for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
                const QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index);
                if (e == nullptr)
                    continue;
                if (out.size() > 1)
                    out += ",";
                out += "{\"table\":" + std::to_string(k) + ",\"zone\":" + std::to_string(z) +
                       ",\"customer\":" + std::to_string(e->CustomerId) +
                       ",\"id\":" + std::to_string(e->PolicyId & ~QN_CONF_RULE_LOCAL_ID) +
                       ",\"local\":" + ((e->PolicyId & QN_CONF_RULE_LOCAL_ID) != 0 ? "true" : "false") +
                       ",\"vpnid\":" + std::to_string(e->VpnId) + "}";
            }
        }
    }
    return out + "]";
}

// The connection layer's tables with the rule tables, the NETIO tables, the set commands and the
// recorded requests beside them ("imc": [{"mod":M,"op":O,"hex":"..."}...]).
std::string ConfDumpJson(void)
{
    std::string out = ConnDumpJson();
    out.pop_back();
    out += ",\"rules\":" + RuleDumpJson() + "," + NetioDumpJson() + ",\"ipsetcmds\":[";
    {
        std::lock_guard<std::mutex> guard(g_IpsetMutex);
        for (size_t i = 0; i < g_IpsetCmds.size(); i++)
            out += (i != 0 ? "," : "") + JsonText(g_IpsetCmds[i]);
    }
    out += "],\"imc\":[";
    std::lock_guard<std::mutex> guard(g_RecMutex);
    for (size_t i = 0; i < g_Recorded.size(); i++) {
        const Recorded &r = g_Recorded[i];
        out += (i != 0 ? "," : "") + std::string("{\"mod\":") + std::to_string(r.Mod) +
               ",\"op\":" + std::to_string(r.Op) + ",\"hex\":\"" + Hex(r.Payload) + "\"}";
    }
    return out + "]}";
}

uint32_t g_FullConfTimeoutS = 0;

uint64_t FastFullConfClock(void)
{
    return QN_GetCurrentTime() * 60U / g_FullConfTimeoutS;
}

// qn_dp_stub conf: the datapath's configuration tables (its stand-in) behind the real servers.
int Conf(int argc, char **argv)
{
    const char *log = Arg(argc, argv, "--log");
    if (log == nullptr)
        log = "/dev/null";
    if (QN_FileLogInit(log, static_cast<uint32_t>(strlen(log)), 0, 0) != 0) {
        fprintf(stderr, "cannot open log %s\n", log);
        return 2;
    }
    QN_DispatchSetServerPort(PortArg(argc, argv, "--dispatch-port"), PortArg(argc, argv, "--notify-port"));
    QN_ImcSetServerPort(PortArg(argc, argv, "--imc-port"), 0);
    if (const char *timeout = Arg(argc, argv, "--fullconf-timeout")) {
        // The coordinator abandons a transaction after 60 s of its clock: that clock runs
        // 60 / S times faster here, so the time-out comes after S seconds.
        g_FullConfTimeoutS = static_cast<uint32_t>(strtoul(timeout, nullptr, 10));
        if (g_FullConfTimeoutS != 0)
            QN_DpFullConfigClockSet(FastFullConfClock);
    }
    if (QN_LogModuleInit() != 0 || QN_DpFullConfigInit() != 0 || QN_FeatureListInit() != 0 || QnNetioDpStart() != 0 ||
        QN_ConnInit(0) != 0 || QN_ImcConfRegister(QN_IMC_MOD_QNCONN, Module3) != 0 || QN_RateLimitInit(0) != 0 ||
        QN_ImcConfRegister(QN_IMC_MOD_RULE, RuleModule4) != 0 ||
        QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_IPSET, IpsetCmdFunc) != 0 ||
        QN_ImcConfRegister(QN_IMC_MOD_RATELIMIT, RecordModule10) != 0 ||
        QN_ImcConfRegister(QN_IMC_MOD_SHAPER, RecordModule15) != 0)
        return 3;
    if (int ret = StartServers())
        return ret;

    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        unsigned mod = 0, op = 0, tcp = 0, udp = 0;
        int code = 0;
        if (sscanf(line, "conns %u %u %u", &mod, &tcp, &udp) == 3 && tcp < 256 && udp < 256) {
            QN_ConnTestSeed(mod, static_cast<uint8_t>(tcp), static_cast<uint8_t>(udp));
            printf("ok\n");
        } else if (strncmp(line, "dump", 4) == 0) {
            printf("%s\n", ConfDumpJson().c_str());
        } else if (sscanf(line, "fail %u %u %d", &mod, &op, &code) == 3 && code <= 0) {
            if (mod == QN_IMC_MOD_RULE) {
                std::lock_guard<std::mutex> guard(g_RuleFailMutex);
                g_RuleFailNext[static_cast<uint16_t>(op)] = code;
            } else if (mod == QN_IMC_MOD_RATELIMIT || mod == QN_IMC_MOD_SHAPER || mod == QN_IMC_MOD_QNCONN) {
                std::lock_guard<std::mutex> guard(g_RecMutex);
                g_RecFail.push_back({static_cast<uint8_t>(mod), static_cast<uint16_t>(op), code});
            } else if (mod == QN_IMC_MOD_NETIO) {
                QnNetioDpFailNext(static_cast<uint16_t>(op), code);
            } else if (mod == QN_DISPATCH_MOD_IPSET) {
                std::lock_guard<std::mutex> guard(g_IpsetMutex);
                g_IpsetFailNext = code;
            }
            printf("ok\n");
        } else {
            printf("unknown\n");
        }
        fflush(stdout);
    }

    QN_ImcConfServerRelease();
    QN_DispatchServerExit();
    QN_ImcConfUnregister(QN_IMC_MOD_SHAPER);
    QN_ImcConfUnregister(QN_IMC_MOD_RATELIMIT);
    QN_RateLimitExit();
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_IPSET, IpsetCmdFunc);
    QN_ImcConfUnregister(QN_IMC_MOD_RULE);
    QnNetioDpStop();
    QN_ConnExit();
    QN_FeatureListRelease();
    QN_DpFullConfigExit();
    QN_LogModuleExit();
    QN_FileLogRelease();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "serve") == 0)
        return Serve(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "client") == 0)
        return Client(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "conf") == 0)
        return Conf(argc, argv);
    fprintf(stderr, "usage: %s serve|client|conf [options]\n", argv[0]);
    return 2;
}
