// The operations of the agent's command line, all under module 1.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/agent_cmdline_ops.h"
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/policy/policy_rule_services.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/modules/probeclient/probe_services.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_init.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/text_escape.h"

namespace {

constexpr const char kAgent[] = QN_AGENT_NAME;
constexpr const char kBuildTime[] = __DATE__ " - " __TIME__;

// A request's text as log lines show it: escaped, so no request writes lines of its own.
std::string Shown(const QN_CMD_LINE_MSG *Msg)
{
    return QN_TextEscape(Msg->Buff, Msg->Len);
}

#define QN_CMD_MSG_CHECK(Msg)                                                                                          \
    do {                                                                                                               \
        if ((Msg) == nullptr) {                                                                                        \
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!\n");                                                    \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

// Type = N / 1000 cut to 16 bits, category = N % 1000.
void DecodeBypass(const char *Text, uint16_t *Type, uint32_t *Category)
{
    uint32_t v = static_cast<uint32_t>(atoi(Text));
    *Type = static_cast<uint16_t>(v / 1000);
    *Category = v % 1000;
}

// Without a number: every received message (start) or every bypass (stop); with one, the Type
// or the configuration category it names.
void BypassOp(QN_CMD_LINE_MSG *Msg, bool Start)
{
    const char *verb = Start ? "Start" : "Stop";
    if (Msg->Len == 0) {
        if (!Start)
            QN_ClearAgentMsgBypass();
        QN_ByPassRecvedMsg(Start ? TRUE : FALSE);
        QN_CmdLineReply(Msg->Fd, 0, "%s bypass recved msg\n", verb);
        return;
    }
    uint16_t type;
    uint32_t category;
    DecodeBypass(Msg->Buff, &type, &category);
    if (Start)
        QN_SetAgentMsgBypass(type, category);
    else
        QN_UnsetAgentMsgBypass(type, category);
    QN_CmdLineReply(Msg->Fd, 0, "%s bypass recved msg type %u category %u\n", verb, type, category);
}

} // namespace

void QN_AgentCmdLineStopOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s stop\n", kAgent);
    QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);
    QN_ConfigToolStop();
    // Before the link goes: the diagnosis runs it cuts report so, and the reports still leave.
    QN_AgentDiagPcapRelease();
    if (s_InitMsgClientModule.load() != 0)
        QN_CommClientModuleStop();
    QN_StatsReportRelease();
    QN_SiteSubnetRelease();
    // The libraries' global state (libevent, libcurl, OpenSSL, c-ares) stays: the main loop and
    // the other threads still use it. It is released when the process exits.
    QN_CommuServerExit();
    QN_AgentLanExit();
    QN_CmdLineReply(Msg->Fd, 0, "%s stopping\n", kAgent);
    char cmd[64];
    QN_SNPrintf(cmd, sizeof(cmd), "killall %s", kAgent);
    if (QN_CmdExec(cmd) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "stop %s failed!\n", kAgent);
        QN_CmdLineReply(Msg->Fd, -1, "stop %s failed!\n", kAgent);
    }
}

void QN_AgentCmdLineQuitOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s quit using break event loop\n", kAgent);
    QN_CmdLineReply(Msg->Fd, 0, "%s quit using break event loop\n", kAgent);
    QN_EventStop(&g_MainEvent);
    // At once: no module release, no destructors of the threads' objects.
    fflush(nullptr);
    _exit(1);
}

void QN_AgentCmdLineCrashOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "%s Manual Crash\n", kAgent);
    abort();
}

void QN_AgentCmdLineDebugProcess(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "Debug end.\n");
}

void QN_AgentCmdLineMemInfoOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_FLEXIBLE_MSG *flex = QN_FlexMsgAlloc();
    int rc = flex == nullptr ? -ENOMEM : 0;
    for (int id = 0; rc >= 0 && id < QN_MEM_MOD_MAX; id++) {
        if (!QN_MemIsModRegistered(id))
            continue;
        QN_USEAGE_INFO info = {};
        QN_MemGetUsage(id, &info);
        rc = QN_FlexMsgSetFormatData(flex, "[%s] MemUsage:%d MemCounter:%d VmemUsage:%d VmemCounter:%d\n", info.Name,
                                     static_cast<int>(info.MemUsage), static_cast<int>(info.MemCounter),
                                     static_cast<int>(info.VmemUsage), static_cast<int>(info.VmemCounter));
    }
    if (rc >= 0)
        QN_CmdLineReply(Msg->Fd, 0, "%s", QN_FlexMsgDataHead(flex));
    else
        QN_CmdLineReply(Msg->Fd, rc, "Get Mem usage falied %s", strerror(-rc));
    if (flex != nullptr)
        QN_FlexMsgFree(flex);
}

void QN_AgentCmdLineTraceHungOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "Print trace hung info success\n");
}

void QN_AgentCmdLineOpenStatsOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_EnablePrintStats();
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s open stats msg\n", kAgent);
    QN_CmdLineReply(Msg->Fd, 0, "%s open stats msg\n", kAgent);
}

void QN_AgentCmdLineCloseStatsOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_DisablePrintStats();
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s close stats msg\n", kAgent);
    QN_CmdLineReply(Msg->Fd, 0, "%s close stats msg\n", kAgent);
}

void QN_AgentCmdLineSetLogModuleStatusOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_FLEXIBLE_MSG *flex = QN_FlexMsgAlloc();
    if (flex == nullptr)
        return;
    if (QN_AgentLogSetModuleStatus(Msg->Buff, Msg->Len, flex) < 0) {
        QN_CmdLineReply(Msg->Fd, 0, "%s", QN_FlexMsgDataHead(flex));
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "set %s status failed\n", Shown(Msg).c_str());
    } else {
        QN_CmdLineReply(Msg->Fd, 0, "set log module status successed\n");
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "set %s log module status successed\n", Shown(Msg).c_str());
    }
    QN_FlexMsgFree(flex);
}

void QN_AgentCmdLineGetLogModuleStatusOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_FLEXIBLE_MSG *flex = QN_FlexMsgAlloc();
    int rc = flex == nullptr ? -ENOMEM : QN_AgentLogGetModuleStatusInfo(flex);
    if (rc >= 0)
        QN_CmdLineReply(Msg->Fd, 0, "%s", QN_FlexMsgDataHead(flex));
    else
        QN_CmdLineReply(Msg->Fd, rc, "Get log module status falied %s", strerror(-rc));
    if (flex != nullptr)
        QN_FlexMsgFree(flex);
}

void QN_AgentCmdLineEnablePersistentOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_SetPersistentConfEnable(TRUE);
    QN_CmdLineReply(Msg->Fd, 0, "Set Enable persistent success\n");
}

void QN_AgentCmdLineDisablePersistentOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_SetPersistentConfEnable(FALSE);
    QN_CmdLineReply(Msg->Fd, 0, "Set Disable persistent success\n");
}

void QN_AgentCmdLineHaMasterOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "Set HaMasterOp success\n");
}

void QN_AgentCmdLineHaSlaveOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "Set HaSlaveOp success\n");
}

void QN_AgentCmdLineHaFaultOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "Set HaFaultOp success\n");
}

void QN_AgentCmdLineVersionOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    const char *path = QN_AgentPathVersionFile();
    if (path == nullptr || path[0] == '\0') {
        QN_CmdLineReply(Msg->Fd, -1, "No version specificated\n");
        return;
    }
    char *content = QN_AllocAndGetConf(path);
    if (content == nullptr) {
        QN_CmdLineReply(Msg->Fd, -1, "Read version file failed %s\n", path);
        return;
    }
    QN_CmdLineReply(Msg->Fd, 0, "%s v%s g%s\nBuild Time: %s\n", kAgent, content, QN_BuildRevision(), kBuildTime);
    QN_FreeConf(content);
}

void QN_AgentCmdIntfNotifyOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Deal with interface notify for platform AD %s(%d:%s)\n", "success", 0,
                 strerror(0));
}

void QN_AgentCmdLineGetStatusOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "%s", QN_GetAgentStatus() == QN_AGENT_STATUS_RUNNING ? "Active\n" : "Pending\n");
}

void QN_AgentCmdLineGetClientIdOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "%u\n", QN_PlatformGetDeviceId());
}

void QN_AgentCmdLineGetCustomerIdOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_CmdLineReply(Msg->Fd, 0, "%u\n", QN_PlatformGetCustomerId());
}

void QN_AgentCmdLineStartBypassRecvMsgOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    BypassOp(Msg, true);
}

void QN_AgentCmdLineStopBypassRecvMsgOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    BypassOp(Msg, false);
}

void QN_AgentCmdLineCollectDiagInfoOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_RunCollectDiagInfoByCmdLine(Msg->Buff, Msg->Len);
    QN_CmdLineReply(Msg->Fd, 0,
                    "Start collecting diagnose information. \nWhen the end of the output to a compressed file named "
                    "/etc/zovorivu/diagnose_Local.tar.gz.\nMUST delete the file after fetching it. \nIf you only find "
                    "a directory named diagnose_Local, it means collecting has not finished yet.\n");
}

void QN_AgentCmdLineConfigToolStartOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    int rc = QN_ConfigToolStart();
    if (rc < 0)
        QN_CmdLineReply(Msg->Fd, 0, "Start config-tool failed(%d:%s).\n", -rc, strerror(-rc));
    else
        QN_CmdLineReply(Msg->Fd, 0, "Start config-tool success.\n");
}

void QN_AgentCmdLineConfigToolStopOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_ConfigToolStop();
    QN_CmdLineReply(Msg->Fd, 0, "Stop config-tool success.\n");
}

void QN_AgentCmdLineDumpAgentConfRecvMsgOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    auto *buf = static_cast<char *>(QN_AgentMemZeroAlloc(65536));
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
        return;
    }
    if (strcmp(Msg->Buff, "moduleName") == 0) {
        QN_CmdLineReply(Msg->Fd, 0, "Dump agent conf get <moduleName>:\ndnsSwitch\ndynRtAcsUnit\n");
        QN_CmdLineReply(Msg->Fd, 0, "Dump agent conf successed\n%s:\n%s\n", "moduleName", buf);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Dump agent conf successed\n%s:\n%s\n", "moduleName", buf);
    } else {
        QN_CmdLineReply(Msg->Fd, 0, "Dump agent conf invalid, moduleName:%s\n", Msg->Buff);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Dump agen conf invalid, moduleName:%s\n", Shown(Msg).c_str());
    }
    QN_AgentMemFree(buf);
}

void QN_AgentCmdLineDiagnoseRecvMsgOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", Shown(Msg).c_str());
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Diagnose successed.\n");
}

void _QN_AgentCmdLineGetProbeClientStatus(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    auto *buf = static_cast<char *>(QN_AgentMemZeroAlloc(65535));
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nomem!\n");
        return;
    }
    // The text and its newline must fit one reply: a longer one would be refused and the operator
    // left without an answer.
    int rc = QNCtrl_ProbeCGetStatus(buf, QN_CMD_LINE_REPLY_TEXT_MAX);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Get probe client module stats failed, ret = %d.\n", rc);
    } else {
        QN_CmdLineReply(Msg->Fd, 0, "%s\n", buf);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Get probe client module stats success.\n");
    }
    QN_AgentMemFree(buf);
}

void _QN_AgentCmdLineDumpHealthMonitorInfo(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    char *info = QN_AgentGetHealthMonitorInfo();
    if (info == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get health monitor info failed\n");
        return;
    }
    QN_CmdLineReply(Msg->Fd, 0, "%s\n", info);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Get agent health monitor info success.\n");
    QN_AgentPutHealthMonitorInfo(info);
}

void _QN_SetHealthMonitorDeadTime(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    char cmd[512];
    if (strlen(Msg->Buff) > 511) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Commond %s is overflow\n", Shown(Msg).c_str());
        return;
    }
    QN_SafeStrCopy(cmd, sizeof(cmd), Msg->Buff);
    char *blank = strchr(cmd, ' ');
    if (blank == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid command, %s\n", QN_TextEscapeStr(cmd).c_str());
        return;
    }
    *blank = '\0';
    char name[16];
    QN_SafeStrCopy(name, sizeof(name), cmd);
    const char *timeText = blank + 1;
    int deadTime = atoi(timeText);
    const char *thread = strcmp(name, "all") == 0 ? nullptr : name;
    QN_ERR_T rc = QN_AgentChangeHealthMonitorDeadTime(thread, static_cast<uint32_t>(deadTime));
    if (rc >= 0)
        QN_CmdLineReply(Msg->Fd, 0, "Set health monitor dead time success\n");
    else if (rc == -ENODEV)
        QN_CmdLineReply(Msg->Fd, 0, "Agent health monitor has not been inited\n");
    else if (rc == -EINVAL)
        QN_CmdLineReply(Msg->Fd, 0, "Input health monitor dead time (%s) is invalid\n", timeText);
    else if (rc == -ENOENT)
        QN_CmdLineReply(Msg->Fd, 0, "The thread name (%s) is not found\n", name);
    else
        QN_CmdLineReply(Msg->Fd, 0, "Set health monitor dead time failed, ret = %d\n", rc);
}

void QN_AgentCmdLineDumpPeersiteInfoOp(QN_CMD_LINE_MSG *Msg)
{
    QN_CMD_MSG_CHECK(Msg);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Dump peer site information\n");
    QN_DumpPeerSiteInfo();
    QN_FLEXIBLE_MSG *flex = QN_FlexMsgAlloc();
    int rc = flex == nullptr ? -ENOMEM : QN_DumpPeerSiteInfoToFlexMsg(flex);
    if (rc >= 0)
        QN_CmdLineReply(Msg->Fd, 0, "%s", QN_FlexMsgDataHead(flex));
    else
        QN_CmdLineReply(Msg->Fd, rc, "Dump peer site information failed %d %s\n", rc, strerror(-rc));
    if (flex != nullptr)
        QN_FlexMsgFree(flex);
}

void QN_AgentSetCmdLineOps(void)
{
    static const struct {
        uint16_t Cmd;
        QN_CMD_LINE_FUNC Op;
    } ops[] = {
        {AGENT_CMD_LINE_CMD_STOP, QN_AgentCmdLineStopOp},
        {AGENT_CMD_LINE_CMD_QUIT, QN_AgentCmdLineQuitOp},
        {AGENT_CMD_LINE_CMD_CRASH, QN_AgentCmdLineCrashOp},
        {AGENT_CMD_LINE_CMD_DEBUG, QN_AgentCmdLineDebugProcess},
        {AGENT_CMD_LINE_CMD_MEMINFO, QN_AgentCmdLineMemInfoOp},
        {AGENT_CMD_LINE_CMD_TRACE_HUNG, QN_AgentCmdLineTraceHungOp},
        {AGENT_CMD_LINE_CMD_OPEN_STATS, QN_AgentCmdLineOpenStatsOp},
        {AGENT_CMD_LINE_CMD_CLOSE_STATS, QN_AgentCmdLineCloseStatsOp},
        {AGENT_CMD_LINE_CMD_LOG_SET_MODULE_STATUS, QN_AgentCmdLineSetLogModuleStatusOp},
        {AGENT_CMD_LINE_CMD_LOG_GET_MODULE_STATUS, QN_AgentCmdLineGetLogModuleStatusOp},
        {AGENT_CMD_LINE_CMD_ENABLE_PERSISTENT, QN_AgentCmdLineEnablePersistentOp},
        {AGENT_CMD_LINE_CMD_DISABLE_PERSISTENT, QN_AgentCmdLineDisablePersistentOp},
        {AGENT_CMD_LINE_CMD_HA_MASTER, QN_AgentCmdLineHaMasterOp},
        {AGENT_CMD_LINE_CMD_HA_SLAVE, QN_AgentCmdLineHaSlaveOp},
        {AGENT_CMD_LINE_CMD_HA_FAULT, QN_AgentCmdLineHaFaultOp},
        {AGENT_CMD_LINE_CMD_VERSION, QN_AgentCmdLineVersionOp},
        {AGENT_CMD_LINE_CMD_INTF_NOTIFY, QN_AgentCmdIntfNotifyOp},
        {AGENT_CMD_LINE_CMD_GET_STATUS, QN_AgentCmdLineGetStatusOp},
        {AGENT_CMD_LINE_CMD_GET_CLIENT_ID, QN_AgentCmdLineGetClientIdOp},
        {AGENT_CMD_LINE_CMD_GET_CUSTOMER_ID, QN_AgentCmdLineGetCustomerIdOp},
        {AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_START, QN_AgentCmdLineStartBypassRecvMsgOp},
        {AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_STOP, QN_AgentCmdLineStopBypassRecvMsgOp},
        {AGENT_CMD_LINE_CMD_COLLECT_DIAGNOSE_INFO, QN_AgentCmdLineCollectDiagInfoOp},
        {AGENT_CMD_LINE_CMD_CONFIG_TOOL_START, QN_AgentCmdLineConfigToolStartOp},
        {AGENT_CMD_LINE_CMD_CONFIG_TOOL_STOP, QN_AgentCmdLineConfigToolStopOp},
        {AGENT_CMD_LINE_CMD_POLICY_PROBE_STATUS, QNCtrl_PolicyProbeStatusCmdPrint},
        {AGENT_CMD_LINE_CMD_SET_INTERVAL, QNCtrl_PolicyProbeSetIntervalCmd},
        {AGENT_CMD_LINE_CMD_DUMP_AGENT_CONF, QN_AgentCmdLineDumpAgentConfRecvMsgOp},
        {AGENT_CMD_LINE_CMD_DIAGNOSE, QN_AgentCmdLineDiagnoseRecvMsgOp},
        {AGENT_CMD_LINE_CMD_CONFIGURE_STATS, QN_ConfigureStatsCmdPrint},
        {AGENT_CMD_LINE_CMD_CONFIGURE_RESET, QN_ConfigureStatsCmdReset},
        {AGENT_CMD_LINE_CMD_GET_PROBE_CLIENT_STATUS, _QN_AgentCmdLineGetProbeClientStatus},
        {AGENT_CMD_LINE_DUMP_HEALTH_MONITOR_INFO, _QN_AgentCmdLineDumpHealthMonitorInfo},
        {AGENT_CMD_LINE_SET_HEALTH_MONITOR_DEAD_TIME, _QN_SetHealthMonitorDeadTime},
        {AGENT_CMD_LINE_CMD_MSG_STATS, QN_MsgStatsCmdPrint},
        {AGENT_CMD_LINE_CMD_MSG_RESET, QN_MsgStatsCmdReset},
        {AGENT_CMD_LINE_CMD_DUMP_PEERSITE_INFO, QN_AgentCmdLineDumpPeersiteInfoOp},
    };
    static_assert(sizeof(ops) / sizeof(ops[0]) == 37, "the agent registers 37 operations");
    for (const auto &op : ops)
        QN_AgentCmdRegister(op.Cmd, op.Op);
}
