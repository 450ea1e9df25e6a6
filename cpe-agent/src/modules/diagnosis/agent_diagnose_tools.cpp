#include "cpe-agent/src/modules/diagnosis/agent_diagnose_tools.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "tessel/common/dispatch_client.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/stats_text.h"
#include "tessel/include/qn_stats.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_socket.h"

#define QN_DIAG_HEADING(Name) "\n---------" Name "---------\n"
#define QN_IMC_DIAGNOSE_TEXT_LEN 10240

const QN_DISPATCH_DIAGNOSE_COMMAND g_cmd[QN_DISPATCH_DIAGNOSE_CMD_NUM] = {
    {"---------mem_usage---------\n", 1, 1},
    {QN_DIAG_HEADING("mempool_usage"), 1, 2},
    {QN_DIAG_HEADING("ltt_cpe_tbl"), 2, 4},
    {QN_DIAG_HEADING("ltt_pop_tbl"), 2, 8},
    {QN_DIAG_HEADING("ltt_link_tbl"), 2, 12},
    {QN_DIAG_HEADING("ltt_tunnels"), 2, 16},
    {QN_DIAG_HEADING("ltt_cmd"), 2, 18},
    {QN_DIAG_HEADING("ltt_labelswitch"), 2, 19},
    {QN_DIAG_HEADING("ltt_stats"), 2, 20},
    {QN_DIAG_HEADING("ltt_halfconn"), 2, 21},
    {QN_DIAG_HEADING("ltt_diagnose"), 2, 22},
    {QN_DIAG_HEADING("flow_table"), 3, 1},
    {QN_DIAG_HEADING("policy_table"), 3, 2},
    {QN_DIAG_HEADING("snat_table"), 3, 7},
    {QN_DIAG_HEADING("dnat_table"), 3, 12},
    {QN_DIAG_HEADING("dns_table"), 3, 17},
    {QN_DIAG_HEADING("dns_proxy_table"), 3, 22},
    {QN_DIAG_HEADING("if_tbl"), 4, 4},
    {QN_DIAG_HEADING("lan_tbl"), 4, 8},
    {QN_DIAG_HEADING("wan_tbl"), 4, 12},
    {QN_DIAG_HEADING("wan_stats"), 4, 13},
    {QN_DIAG_HEADING("acs_cmd"), 5, 4},
    {QN_DIAG_HEADING("ipset"), 6, 10},
    {QN_DIAG_HEADING("orvex_tcpAccEnable"), 7, 303},
    {QN_DIAG_HEADING("orvex_dataCompEnable"), 7, 304},
    {QN_DIAG_HEADING("orvex_subnetAccEnable"), 7, 305},
    {QN_DIAG_HEADING("orvex_shaperEnable"), 7, 306},
    {QN_DIAG_HEADING("orvex_stats"), 7, 307},
    {QN_DIAG_HEADING("orvex_version"), 7, 308},
    {QN_DIAG_HEADING("orvex_hostFairTcpAccSessNum"), 7, 309},
    {QN_DIAG_HEADING("orvex_hostFairEnable"), 7, 311},
    {QN_DIAG_HEADING("orvex_hostFairUdpSessNum"), 7, 314},
    {QN_DIAG_HEADING("orvex_cmd"), 7, 315},
    {QN_DIAG_HEADING("orvex_hostFairTcpActSessNum"), 7, 316},
    {QN_DIAG_HEADING("orvex_trackRandomLoss"), 7, 317},
    {QN_DIAG_HEADING("orvex_maxTxEnable"), 7, 318},
    {QN_DIAG_HEADING("orvex_conservMode"), 7, 319},
    {QN_DIAG_HEADING("orvex_engSysEnable"), 7, 320},
    {QN_DIAG_HEADING("orvex_srtt"), 7, 321},
    {QN_DIAG_HEADING("ratelimit"), 9, 4},
};

const QN_IMC_DIAGNOSE_COMMAND g_ImcCmd[2] = {
    {QN_DIAG_HEADING("qn_stats"), _QN_DispatchToolStatsConfGet, 1},
    {QN_DIAG_HEADING("shaper_tbl"), QN_DispatchToolShaperTblGet, 4},
};

namespace {

int WriteAll(int Fd, const char *Data, size_t Len)
{
    while (Len > 0) {
        QN_LEN_ERR_T n = QN_Write(Fd, Data, Len);
        if (n < 0)
            return n;
        if (n == 0)
            return -EIO;
        Data += n;
        Len -= static_cast<size_t>(n);
    }
    return 0;
}

int WriteText(int Fd, const char *Text)
{
    return WriteAll(Fd, Text, strlen(Text));
}

// One request with a text parameter, its reply payload written under Heading.
int RequestWithText(int Fd, uint8_t Module, uint16_t Type, const char *Text, const char *Heading)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr)
        return -ENOMEM;
    QN_DispatchInitHdr(desc, Module, Type);
    int ret = QN_DispatchPrintf(desc, "%s", Text);
    if (ret >= 0)
        ret = QN_DispatchConfigure(desc);
    if (ret >= 0) {
        const uint32_t len = QN_DispatchHeader(desc)->Length;
        ret = WriteText(Fd, Heading);
        if (ret == 0 && len > QN_DISPATCH_HDR_LEN)
            ret = WriteAll(Fd, QN_DispatchPayload(desc), len - QN_DISPATCH_HDR_LEN);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// A reply that is only a return code: that code; any other reply -22.
int BareRetCode(QN_DISPATCH_DESC *Desc)
{
    if (QN_DispatchHeader(Desc)->Length != QN_DISPATCH_HDR_LEN + sizeof(int32_t))
        return -EINVAL;
    return QN_DispatchGetRetCode(Desc);
}

int SwitchRequest(uint8_t Module, uint16_t Type, const std::string &Text)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr)
        return -ENOMEM;
    QN_DispatchInitHdr(desc, Module, Type);
    int ret = QN_DispatchPrintf(desc, "%s", Text.c_str());
    if (ret >= 0)
        ret = QN_DispatchConfigure(desc);
    if (ret >= 0)
        ret = BareRetCode(desc);
    QN_DispatchFreeDesc(desc);
    return ret;
}

} // namespace

int _QN_DispatchGetIpsetDetails(int Fd, const char *IpsetName)
{
    return RequestWithText(Fd, 6, 10, IpsetName, QN_DIAG_HEADING("ipset details"));
}

int _QN_DispatchAnalysisIpsetName(int Fd, const char *Ptr)
{
    const std::string text(Ptr != nullptr ? Ptr : "");
    int ret = 0;
    size_t pos = 0;
    while ((pos = text.find("name:", pos)) != std::string::npos) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            break;
        size_t b = text.find_first_not_of(" \t", pos + 5);
        pos = eol + 1;
        if (b == std::string::npos || b >= eol)
            continue;
        size_t e = text.find_first_of(" \t\r\n", b);
        ret = _QN_DispatchGetIpsetDetails(Fd, text.substr(b, e - b).c_str());
        if (ret < 0)
            return ret;
    }
    return ret;
}

int _QN_DispatchGetAcsCmd(int Fd, const char *AcsEntry)
{
    return RequestWithText(Fd, 5, 8, AcsEntry, QN_DIAG_HEADING("acsEntry"));
}

int _QN_DispatchAnalysisAcsId(int Fd, const char *Ptr)
{
    const std::string text(Ptr != nullptr ? Ptr : "");
    int ret = 0;
    size_t pos = 0;
    for (size_t eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
        if (text[pos] < '0' || text[pos] > '9')
            continue;
        size_t b = text.find_first_not_of("0123456789", pos);
        b = text.find_first_not_of(" \t", b);
        if (b == std::string::npos || b >= eol)
            continue;
        size_t e = text.find_first_of(" \t\r\n", b);
        ret = _QN_DispatchGetAcsCmd(Fd, text.substr(b, e - b).c_str());
        if (ret < 0)
            return ret;
    }
    return ret;
}

int _QN_DispatchDiagnoseByCmd(QN_DISPATCH_DESC *Desc, int Fd, const QN_DISPATCH_DIAGNOSE_COMMAND *Cmd)
{
    QN_DispatchInitHdr(Desc, Cmd->Module, Cmd->Type);
    if (Cmd->Module == 7 && QN_DispatchPrintf(Desc, "engine=0") < 0)
        return -ENOMEM;
    int ret = QN_DispatchConfigure(Desc);
    if (ret < 0)
        return ret;
    const uint32_t len = QN_DispatchHeader(Desc)->Length;
    if (len == QN_DISPATCH_HDR_LEN + sizeof(int32_t) && QN_DispatchGetRetCode(Desc) < 0)
        return 0;
    ret = WriteText(Fd, Cmd->CmdName);
    if (ret == 0 && len > QN_DISPATCH_HDR_LEN)
        ret = WriteAll(Fd, QN_DispatchPayload(Desc), len - QN_DISPATCH_HDR_LEN);
    if (ret != 0)
        return ret;
    // The payload is followed by a NUL inside the descriptor (Length stays below Size).
    const std::string payload(QN_DispatchPayload(Desc), len > QN_DISPATCH_HDR_LEN ? len - QN_DISPATCH_HDR_LEN : 0);
    if (Cmd->Module == 6 && Cmd->Type == 10)
        ret = _QN_DispatchAnalysisIpsetName(Fd, payload.c_str());
    else if (Cmd->Module == 5 && Cmd->Type == 4)
        ret = _QN_DispatchAnalysisAcsId(Fd, payload.c_str());
    return ret;
}

int QN_DispatchDiagnose(int Fd)
{
    QN_FileLog("<QNLog:Info:Dispatch diagnose start\n");
    if (!QN_DispatchClientIsInited())
        return -ENODEV;
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr)
        return -ENOMEM;
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    char line[128];
    snprintf(line, sizeof(line), "%u/%u/%u %u:%u:%u\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    int ret = WriteText(Fd, line);
    for (size_t i = 0; ret >= 0 && i < QN_DISPATCH_DIAGNOSE_CMD_NUM; i++) {
        QN_FileLog("<QNLog:Info:Dispatch diagnose %zu\n", i);
        ret = _QN_DispatchDiagnoseByCmd(desc, Fd, &g_cmd[i]);
        QN_DispatchResetPayload(desc);
        if (ret < 0)
            QN_FileLog("<QNLog:Error:Dispatch diagnose %zu failed(%d)\n", i, ret);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

int _QN_DispatchToolStatsConfGet(const char *, char *OutStr, size_t OutStrSize, uint16_t)
{
    QN_STATS_SHOW stats;
    memset(&stats, 0, sizeof(stats));
    int ret = QN_ImcConfGet(QN_IMC_MOD_STATS, 1, nullptr, 0, &stats, sizeof(stats));
    if (ret < 0)
        return ret;
    return QN_StatsToStr(&stats, OutStr, static_cast<uint32_t>(OutStrSize));
}

int _QN_ImcDiagnoseByCmd(int Fd, const QN_IMC_DIAGNOSE_COMMAND *Cmd)
{
    if (Cmd->Func == nullptr)
        return -ENOENT;
    std::vector<char> text(QN_IMC_DIAGNOSE_TEXT_LEN, '\0');
    int ret = Cmd->Func(nullptr, text.data(), text.size(), Cmd->OpType);
    // A text that did not fit is written as far as it goes, marked at its end; it is no failure.
    if (ret == -EOVERFLOW)
        QN_TextMarkCut(text.data(), text.size());
    else if (ret < 0)
        return ret;
    text.back() = '\0';
    ret = WriteText(Fd, Cmd->CmdName);
    return ret == 0 ? WriteText(Fd, text.data()) : ret;
}

int QN_ImcDiagnose(int Fd)
{
    QN_FileLog("<QNLog:Info:Imc diagnose start\n");
    int ret = QN_ImcConfClientInit();
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:Imc client init failed(%d)\n", ret);
        return ret;
    }
    for (const QN_IMC_DIAGNOSE_COMMAND &cmd : g_ImcCmd) {
        ret = _QN_ImcDiagnoseByCmd(Fd, &cmd);
        if (ret < 0) {
            QN_FileLog("<QNLog:Error:Imc diagnose failed(%d)\n", ret);
            break;
        }
    }
    QN_ImcConfClientRelease();
    return ret;
}

int QN_DispatchDiagnosePcapOp(uint8_t PcapOp)
{
    if (PcapOp > 1)
        return -EINVAL;
    if (!QN_DispatchClientIsInited())
        return -ENODEV;
    QN_FileLog("<QNLog:Info:Engine pcap op %u start\n", PcapOp);
    int ret = 0;
    if (PcapOp == 1) {
        ret = SwitchRequest(7, 15, "engine=0 pcapFileNum: 1");
        if (ret > 0)
            ret = 0;
    }
    if (ret == 0)
        ret = SwitchRequest(7, 10, "engine=0 " + std::to_string(PcapOp));
    QN_FileLog("<QNLog:Info:Engine pcap op %u end(%d)\n", PcapOp, ret);
    return ret;
}

int QN_DispatchDiagnoseDpPcapOp(uint8_t PcapOp)
{
    if (PcapOp > 1)
        return -EINVAL;
    if (!QN_DispatchClientIsInited())
        return -ENODEV;
    QN_FileLog("<QNLog:Info:Datapath pcap op %u start\n", PcapOp);
    int ret = SwitchRequest(4, 15, std::to_string(PcapOp));
    QN_FileLog("<QNLog:Info:Datapath pcap op %u end(%d)\n", PcapOp, ret);
    return ret;
}
