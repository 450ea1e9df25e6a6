// The agent's command words: with an agent running they become one command-line request; with
// none, a few are answered here.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr const char kAgent[] = QN_AGENT_NAME;
constexpr uint8_t kMain = AGENT_CMD_LINE_MOD_AGENT_MAIN;

struct WordCmd {
    const char *Word;
    uint16_t Cmd;
};

// One word, no value: the request without text.
const WordCmd kArg2Words[] = {
    {"stop", AGENT_CMD_LINE_CMD_STOP},
    {"quit", AGENT_CMD_LINE_CMD_QUIT},
    {"crash", AGENT_CMD_LINE_CMD_CRASH},
    {"mem", AGENT_CMD_LINE_CMD_MEMINFO},
    {"traceHung", AGENT_CMD_LINE_CMD_TRACE_HUNG},
    {"status", AGENT_CMD_LINE_CMD_GET_STATUS},
    {"getCpeId", AGENT_CMD_LINE_CMD_GET_CLIENT_ID},
    {"getPopId", AGENT_CMD_LINE_CMD_GET_CLIENT_ID},
    {"getCustomerId", AGENT_CMD_LINE_CMD_GET_CUSTOMER_ID},
    {"-v", AGENT_CMD_LINE_CMD_VERSION},
    {"-V", AGENT_CMD_LINE_CMD_VERSION},
    {"debug", AGENT_CMD_LINE_CMD_DEBUG},
    {"openStats", AGENT_CMD_LINE_CMD_OPEN_STATS},
    {"closeStats", AGENT_CMD_LINE_CMD_CLOSE_STATS},
    {"ha_master", AGENT_CMD_LINE_CMD_HA_MASTER},
    {"ha_slave", AGENT_CMD_LINE_CMD_HA_SLAVE},
    {"ha_fault", AGENT_CMD_LINE_CMD_HA_FAULT},
    {"enablePersistentConf", AGENT_CMD_LINE_CMD_ENABLE_PERSISTENT},
    {"disablePersistentConf", AGENT_CMD_LINE_CMD_DISABLE_PERSISTENT},
    {"upgradeFailed", AGENT_CMD_LINE_CMD_UPGRADE_FAILED},
    {"upgradeSuccess", AGENT_CMD_LINE_CMD_UPGRADE_SUCCESS},
    {"collectDiagInfo", AGENT_CMD_LINE_CMD_COLLECT_DIAGNOSE_INFO},
    {"getLogModuleStatus", AGENT_CMD_LINE_CMD_LOG_GET_MODULE_STATUS},
    {"policyProbeStatus", AGENT_CMD_LINE_CMD_POLICY_PROBE_STATUS},
    {"getProbeCStats", AGENT_CMD_LINE_CMD_GET_PROBE_CLIENT_STATUS},
    {"configureStats", AGENT_CMD_LINE_CMD_CONFIGURE_STATS},
    {"configureReset", AGENT_CMD_LINE_CMD_CONFIGURE_RESET},
    {"dumpHealthMonitorInfo", AGENT_CMD_LINE_DUMP_HEALTH_MONITOR_INFO},
    {"msgStats", AGENT_CMD_LINE_CMD_MSG_STATS},
    {"msgReset", AGENT_CMD_LINE_CMD_MSG_RESET},
    {"dumpPeersiteInfo", AGENT_CMD_LINE_CMD_DUMP_PEERSITE_INFO},
};

// One word and a value sent as the request text.
const WordCmd kArg3TextWords[] = {
    {"setLogLevelRatelimit", AGENT_CMD_LINE_CMD_LOG_SET_MODULE_STATUS},
    {"diagnose", AGENT_CMD_LINE_CMD_DIAGNOSE},
    {"dynamicinterface", AGENT_CMD_LINE_CMD_DYNAMIC_INTERFACE},
    {"collectDiagInfo", AGENT_CMD_LINE_CMD_COLLECT_DIAGNOSE_INFO},
    {"policyProbeSetInterval", AGENT_CMD_LINE_CMD_SET_INTERVAL},
    {"dumpAgentConf", AGENT_CMD_LINE_CMD_DUMP_AGENT_CONF},
};

// The words that only read: what they answer comes from the agent's state and changes none
// of it (no module, log setting, message bypass, HA role or stored configuration).
const char *const kReadArg2Words[] = {
    "status",
    "getCpeId",
    "getPopId",
    "getCustomerId",
    "-v",
    "-V",
    "mem",
    "traceHung",
    "debug",
    "getLogModuleStatus",
    "policyProbeStatus",
    "getProbeCStats",
    "configureStats",
    "dumpHealthMonitorInfo",
    "msgStats",
    "dumpPeersiteInfo",
};
const char *const kReadArg3Words[] = {"dumpAgentConf", "diagnose"};

bool Listed(const char *Word, const char *const *Words, size_t Count)
{
    for (size_t i = 0; i < Count; i++)
        if (strcmp(Word, Words[i]) == 0)
            return true;
    return false;
}

void SendText(uint16_t Cmd, const char *Text)
{
    size_t len = strlen(Text) + 1;
    if (len > UINT16_MAX) {
        QN_AgentUsage();
        return;
    }
    QN_CmdLineSendStringAndGetReply(kMain, Cmd, Text, static_cast<uint16_t>(len));
}

} // namespace

BOOL QN_AgentCmdWordsOnlyRead(int32_t argc, char *const *argv)
{
    if (argv == nullptr)
        return FALSE;
    if (argc == 2)
        return Listed(argv[1], kReadArg2Words, sizeof(kReadArg2Words) / sizeof(kReadArg2Words[0])) ? TRUE : FALSE;
    if (argc == 3)
        return Listed(argv[1], kReadArg3Words, sizeof(kReadArg3Words) / sizeof(kReadArg3Words[0])) ? TRUE : FALSE;
    return FALSE;
}

int _QN_IsDigit(const char *Str, size_t Len)
{
    for (size_t i = 0; i < Len; i++) {
        if (Str[i] < '0' || Str[i] > '9')
            return 0;
    }
    return 1;
}

void QN_AgentRunningArg2(const char *Arg1)
{
    if (strcmp(Arg1, "start") == 0) {
        QN_CmdLineClientPrint("%s already running\n", kAgent);
        fflush(stdout);
        return;
    }
    if (strcmp(Arg1, "intfNotify") == 0) {
        QN_CmdLineSendWithoutReply(kMain, AGENT_CMD_LINE_CMD_INTF_NOTIFY);
        return;
    }
    for (const WordCmd &w : kArg2Words) {
        if (strcmp(Arg1, w.Word) == 0) {
            QN_CmdLineSendAndGetReply(kMain, w.Cmd);
            return;
        }
    }
    QN_AgentUsage();
}

void QN_AgentRunningArg3(const char *Arg1, const char *Arg2)
{
    for (const WordCmd &w : kArg3TextWords) {
        if (strcmp(Arg1, w.Word) == 0) {
            SendText(w.Cmd, Arg2);
            return;
        }
    }
    if (strcmp(Arg1, "recvMsgBypass") == 0) {
        if (strcmp(Arg2, "start") == 0)
            QN_CmdLineSendAndGetReply(kMain, AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_START);
        else if (strcmp(Arg2, "stop") == 0)
            QN_CmdLineSendAndGetReply(kMain, AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_STOP);
        else
            QN_AgentUsage();
        return;
    }
    if (strcmp(Arg1, "qn-protobuf-tool") == 0) {
        if (strcmp(Arg2, "enable") == 0)
            QN_CmdLineSendAndGetReply(kMain, AGENT_CMD_LINE_CMD_CONFIG_TOOL_START);
        else if (strcmp(Arg2, "disable") == 0)
            QN_CmdLineSendAndGetReply(kMain, AGENT_CMD_LINE_CMD_CONFIG_TOOL_STOP);
        else
            QN_AgentUsage();
        return;
    }
    QN_AgentUsage();
}

void QN_AgentRunningArg4(const char *Arg1, const char *Arg2, const char *Arg3)
{
    if (strcmp(Arg1, "dynamicinterface") == 0)
        return;
    if (strcmp(Arg1, "setHealthMonitorDeadTime") == 0) {
        char cmd[512];
        int n = snprintf(cmd, sizeof(cmd), "%s %s", Arg2, Arg3);
        if (n < 0 || n >= static_cast<int>(sizeof(cmd))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "cmd is too long\n");
            return;
        }
        SendText(AGENT_CMD_LINE_SET_HEALTH_MONITOR_DEAD_TIME, cmd);
        return;
    }
    if (strcmp(Arg1, "recvMsgBypass") == 0 && _QN_IsDigit(Arg3, strlen(Arg3))) {
        if (strcmp(Arg2, "start") == 0) {
            SendText(AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_START, Arg3);
            return;
        }
        if (strcmp(Arg2, "stop") == 0) {
            SendText(AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_STOP, Arg3);
            return;
        }
    }
    QN_AgentUsage();
}

int32_t QN_AgentNoRunArg2(const char *Arg1)
{
    if (strcmp(Arg1, "start") == 0)
        return 0;
    if (strcmp(Arg1, "stop") == 0)
        QN_CmdLineClientPrint("%s is stopped\n", kAgent);
    else if (strcmp(Arg1, "status") == 0)
        QN_CmdLineClientPrint("Pending\n");
    else if (strcmp(Arg1, "-v") == 0 || strcmp(Arg1, "-V") == 0)
        QN_CmdLineClientPrint("%s v%s g%s\nBuild Time: %s\n", kAgent, QN_AGENT_VERSION_TEXT, QN_BuildRevision(),
                              __DATE__ " - " __TIME__);
    else
        QN_AgentUsage();
    fflush(stdout);
    fflush(stderr);
    // The caller may be the service daemon forwarding a command: it must go on running.
    return -ESRCH;
}

void QN_AgentUsage(void)
{
    static const struct {
        const char *Form;
        const char *Desc;
    } entries[] = {
        {"[start]", "start %s"},
        {"[stop]", "stop %s"},
        {"[mem]", "print memory"},
        {"[traceHung]", "print importent counter into log"},
        {"[crash]", "manual crash"},
        {"[openStats]", "start printing stats content"},
        {"[closeStats]", "stop printing stats content"},
        {"[enableShapingDebug]", "enable shaping debug"},
        {"[disableShapingDebug]", "disable shaping debug"},
        {"[enablePersistentConf]", "Enable persistent feature(ONLY for DEBUG)"},
        {"[disablePersistentConf]", "Disable persistent feature(ONLY for DEBUG)"},
        {"[setLogLevelRatelimit <module>=<loglevel[,interval,burst]>]", "set log level"},
        {"[getLogModuleStatus]", " get log level and ratelimit"},
        {"[dumpAgentConf <moduleName>]",
         " dump configuration of function modules, return moduleNames while <moduleName> equal \"moduleName\""},
        {"[recvMsgBypass start|stop <msgType*1000 + category>]", "start or stop bypass recv orch msg"},
        {"[collectDiagInfo logDuration]", "collect diagnose info."},
        {"[dnsswitch start|stop]", "start or stop the DNS switch function, default is start"},
        {"[dupIpDetect start|stop]", "start or stop duplicate ip detect"},
        {"[dumpHealthMonitorInfo]", "dump health monitor info"},
        {"[setHealthMonitorDeadTime <threadName> <deadtime>]", "set health monitor dead time"},
        {"[policyProbeStatus]", "print policyProbeStatus"},
        {"[policyProbeSetInterval] <interval>", " set policy probe interval (>=10 s)"},
        {"[enableCryptoHMonitor|disbaleCryptoHMonitor]", " enable/disbale crypto card health monitor"},
        {"[diagnose xxxxx]", "dump some internal data struct"},
        {"[msgStats]", "print orch msg process stats"},
        {"[msgReset]", "reset orch msg process stats"},
        {"[configureStats]", "print orch configure msg process stats"},
        {"[configureReset]", "reset orch configure msg process stats"},
        {"[getProbeCStats]", "get probe client status"},
        {"[dumpPeersiteInfo]", "dump peer site information"},
        {"[-v]", "version information."},
        {"[-h]", "%s usage."},
    };
    // The colon column: six blanks of indent plus the widest common form.
    constexpr int kFormWidth = 36;
    fprintf(stderr, "\n%s  usage:\n", kAgent);
    for (const auto &e : entries) {
        char desc[256];
        snprintf(desc, sizeof(desc), e.Desc, kAgent);
        fprintf(stderr, "      %-*s: %s\n", kFormWidth, e.Form, desc);
        if (strcmp(e.Form, "[collectDiagInfo logDuration]") == 0)
            fprintf(stderr, "      %-*s  %s\n", kFormWidth, "",
                    "param 'logDuration' is optional, default is three days, with 0 indicating no collect log");
    }
    fprintf(stderr, "\n");
    fflush(stderr);
}
