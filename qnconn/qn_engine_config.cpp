#include "qnconn/qn_engine_config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <vector>
#include <string>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineInternal.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/dp_modules.h"
#include "qnconn/qn_engine.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

uint32_t sg_EngineConfigTcpFlags = 0;
// Whether a value was requested at all: a request of no flags is a request too, and the bit
// forced in for the transparent connections falls back to it.
bool sg_EngineConfigTcpFlagsRequested = false;
// With no request: the refresh put the version-1 bit into engines that lacked it, so it takes the
// bit out again when the last transparent-connection rule goes.
bool sg_EngineConfigTcpFlagsForced = false;
QN_SPINLOCK_T sg_EngineConfigTcpFlagsLock;
std::atomic<uint32_t> sg_EngineConfigInited{0};

constexpr int kEngineMax = 128;
constexpr uint32_t kFlowBatch = 8;
constexpr size_t kFlowLineLen = 512;
constexpr size_t kCmdMax = 128;

QN_SPINLOCK_T *TcpFlagsLock(void)
{
    static bool once = [] {
        QN_SpinlockInit(&sg_EngineConfigTcpFlagsLock);
        return true;
    }();
    (void)once;
    return &sg_EngineConfigTcpFlagsLock;
}

void RememberTcpFlags(uint32_t Value)
{
    QN_SpinLock_BH(TcpFlagsLock());
    sg_EngineConfigTcpFlags = Value;
    sg_EngineConfigTcpFlagsRequested = true;
    sg_EngineConfigTcpFlagsForced = false;
    QN_SpinUnlock_BH(TcpFlagsLock());
}

// The value last requested; false when none was.
bool RequestedTcpFlags(uint32_t *Value)
{
    QN_SpinLock_BH(TcpFlagsLock());
    *Value = sg_EngineConfigTcpFlags;
    bool requested = sg_EngineConfigTcpFlagsRequested;
    QN_SpinUnlock_BH(TcpFlagsLock());
    return requested;
}

// The refresh changes the version-1 bit alone: the engines' other bits are theirs to keep, and
// some change under it (a passive connection clears the client bit when it starts; putting back a
// value kept from earlier would make the engines refuse the tunnels its peer opens).
uint32_t RefreshedTcpFlags(uint32_t Current, bool RuleExists, bool *Requested)
{
    QN_SpinLock_BH(TcpFlagsLock());
    *Requested = sg_EngineConfigTcpFlagsRequested;
    uint32_t v = Current;
    if (RuleExists)
        v |= QN_ENGINE_TCPFLAGS_LTTV1;
    else if (*Requested)
        v = (Current & ~QN_ENGINE_TCPFLAGS_LTTV1) | (sg_EngineConfigTcpFlags & QN_ENGINE_TCPFLAGS_LTTV1);
    else if (sg_EngineConfigTcpFlagsForced)
        v &= ~QN_ENGINE_TCPFLAGS_LTTV1;
    QN_SpinUnlock_BH(TcpFlagsLock());
    return v;
}

// After the refresh applied Applied over Current with no request: remember that the bit was
// forced in, or forget it once the engines are without it again.
void NoteUnrequestedTcpFlags(uint32_t Current, uint32_t Applied)
{
    QN_SpinLock_BH(TcpFlagsLock());
    if (!sg_EngineConfigTcpFlagsRequested) {
        if ((Applied & QN_ENGINE_TCPFLAGS_LTTV1) == 0)
            sg_EngineConfigTcpFlagsForced = false;
        else if ((Current & QN_ENGINE_TCPFLAGS_LTTV1) == 0)
            sg_EngineConfigTcpFlagsForced = true;
    }
    QN_SpinUnlock_BH(TcpFlagsLock());
}

bool TransConnRuleExists(void)
{
    return QN_IsTransConnRuleExist() != 0;
}

int ApplySingle(const QN_CONF_ENGINE_SINGLE &Conf, uint8_t EngineNum, bool Forced)
{
    for (uint8_t id = 0; id < EngineNum; id++) {
        int ret = QN_BaseDpConfEngineSet(id, &Conf);
        if (ret < 0) {
            if (Forced)
                QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR,
                       "Set tcpflags to engine failed(%d), engine(%u) type(%u) value(%u).\n", ret, unsigned(id),
                       unsigned(Conf.Type), Conf.Value);
            else
                QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR,
                       "Engine conf set failed(%d), engine(%u) type(%u) value(%u).\n", ret, unsigned(id),
                       unsigned(Conf.Type), Conf.Value);
            return ret;
        }
    }
    return 0;
}

int ApplyMulti(const QN_CONF_ENGINE_MULTI_VALUE &Conf, uint8_t EngineNum)
{
    for (uint8_t id = 0; id < EngineNum; id++) {
        int ret = QN_BaseDpConfEngineMultiSet(id, &Conf);
        if (ret < 0) {
            const uint32_t *v = Conf.Value;
            QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR,
                   "ConfEngineSet failed. engId = %u Type = %u Num = %u %u-%u-%u-%u-%u-%u-%u-%u\n", unsigned(id),
                   unsigned(Conf.Type), unsigned(Conf.Num), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            return ret;
        }
    }
    return 0;
}

int ApplyPcapFilter(const QN_CONF_ENGINE_PCAP_IP_FILTER &Conf, uint8_t EngineNum)
{
    for (uint8_t id = 0; id < EngineNum; id++) {
        int ret = QN_BaseDpConfEnginePcapIpFilterSet(id, &Conf);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR,
                   "QN_BaseDpConfEnginePcapIpFilterSet failed(ret: %d engineId: %u Num: %u).\n", ret, unsigned(id),
                   unsigned(Conf.Num));
            return ret;
        }
    }
    return 0;
}

// The payload as text (the frame may carry no terminating zero).
std::string PayloadText(const QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (hdr->Length <= QN_DISPATCH_HDR_LEN)
        return std::string();
    const char *p = QN_DispatchPayload(Desc);
    size_t len = hdr->Length - QN_DISPATCH_HDR_LEN;
    return std::string(p, strnlen(p, len));
}

// "engine=<n><rest>": the engine (0-127) and the rest after the number; false when the word
// before "=" is not exactly "engine" or the number is bad.
bool ParseEngineWord(const std::string &Text, int *Engine, std::string *Rest)
{
    size_t eq = Text.find('=');
    if (eq != 6 || strncasecmp(Text.c_str(), "engine", 6) != 0)
        return false;
    const char *num = Text.c_str() + eq + 1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(num, &end, 10);
    if (end == num || errno != 0 || v < 0 || v >= kEngineMax)
        return false;
    *Engine = static_cast<int>(v);
    if (Rest != nullptr)
        *Rest = std::string(end);
    return true;
}

// The hexadecimal value of a "tcpFlags" setting text; false when the text is no such setting.
bool TcpFlagsOf(const std::string &Setting, uint32_t *Value)
{
    size_t i = Setting.find_first_not_of(" \t");
    if (i == std::string::npos || strncasecmp(Setting.c_str() + i, "tcpFlags", 8) != 0)
        return false;
    const char *p = Setting.c_str() + i + 8;
    while (*p == ':' || *p == ' ' || *p == '\t')
        p++;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(p, &end, 16);
    if (end == p || errno != 0 || v > 0xffffffffUL)
        return false;
    *Value = static_cast<uint32_t>(v);
    return true;
}

void _QN_EngineDispatchUpdConfig(QN_DISPATCH_DESC *Desc, uint16_t Type)
{
    const std::string text = PayloadText(Desc);
    int engine = 0;
    std::string setting;
    if (!ParseEngineWord(text, &engine, &setting)) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return;
    }
    uint32_t flags = 0;
    bool isTcpFlags = Type == QN_DISPATCH_TYPE_ENGINE_UPD_cmd && TcpFlagsOf(setting, &flags);
    if (isTcpFlags && (flags & QN_ENGINE_TCPFLAGS_LTTV1) == 0 && TransConnRuleExists()) {
        char forced[kCmdMax];
        int n = snprintf(forced, sizeof(forced), "tcpFlags: 0x%x", flags | QN_ENGINE_TCPFLAGS_LTTV1);
        if (n > 0 && static_cast<size_t>(n) < sizeof(forced))
            setting = forced;
    }
    std::vector<char> buf(setting.begin(), setting.end());
    buf.push_back('\0');
    int ret = QN_EngineConfigSet(static_cast<uint8_t>(engine), buf.data(), static_cast<int>(setting.size()), Type);
    if (ret == 0 && isTcpFlags)
        RememberTcpFlags(flags);
    QN_DispatchSetRetCode(Desc, ret);
}

void _QN_EngineDispatchGetConfig(QN_DISPATCH_DESC *Desc, uint16_t Type)
{
    const std::string text = PayloadText(Desc);
    int engine = 0;
    if (!ParseEngineWord(text, &engine, nullptr))
        return; // the request goes back as it came
    QN_DispatchResetPayload(Desc);
    QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    char *out = QN_DispatchPayload(Desc);
    const int room = static_cast<int>(QN_DispatchSize(Desc)) - static_cast<int>(QN_DISPATCH_HDR_LEN);
    if (room <= 1)
        return;
    out[0] = '\0';
    int ret = QN_EngineConfigGet(static_cast<uint8_t>(engine), out, room - 1, Type - QN_DISPATCH_ENGINE_GET_OFFSET);
    if (ret < 0) {
        out[0] = '\0';
        QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_INFO, "Get Engine config error.\n");
        return;
    }
    hdr->Length += static_cast<uint32_t>(strnlen(out, static_cast<size_t>(room - 1)));
}

const char kFlowTitle[] =
    "saddr:sport daddr:dport\t starttime/lifetime\t handshake\t srtt\t txfactor/lossfactor\t rxreordercnt\t "
    "txdatabytes/rxdatabytes\t CWnd/RWnd\t SmBpms\t MinRtt\t InFlightBytes\t "
    "L2WInQLen/L2WOutQLen/W2LInQLen/W2LOutQLen\t RecEnterNormals/RecEnterCongests/RecLeaveNormals/RecLeaveCongests\t "
    "RtoCnt\t PoolLowDiscards\t MemLowDiscards\t ExpnInc\t IsCongest/IsReordered/IsConservative\n";

// One flow's line in the title's columns: the key as the tunnel layer prints it (addresses of
// IPv4 in network order), protocol 6.
int FlowLine(const ORV_FLOW_STATS_TCP_ACC &Flow, const ORV_TCP_FLOW_STATS_INTERNAL &Internal, char *Line, size_t Size)
{
    const ORV_FLOW_KEY &k = Flow.Flow.Key;
    QN_5TUPLE t;
    memset(&t, 0, sizeof(t));
    if (k.IsV6) {
        memcpy(&t.SrcIp, k.SrcIp.V6, 16);
        memcpy(&t.DstIp, k.DstIp.V6, 16);
        t.IpType = QN_IN_ADDR_TYPE_IPV6;
    } else {
        const uint32_t s = htonl(k.SrcIp.V4), d = htonl(k.DstIp.V4);
        memcpy(&t.SrcIp, &s, 4);
        memcpy(&t.DstIp, &d, 4);
        t.IpType = QN_IN_ADDR_TYPE_IPV4;
    }
    t.SrcPort = k.SrcPort;
    t.DstPort = k.DstPort;
    t.Proto = 6;
    // The split-TCP statistics head the flow's TCP record.
    ORV_TCP_FLOW_STATS stats;
    static_assert(sizeof(stats) <= sizeof(Flow.TcpAcc), "flow statistics");
    memcpy(&stats, Flow.TcpAcc, sizeof(stats));
    return QN_LttFlowStatsToStr(&stats, &Internal, &t, Line, static_cast<int32_t>(Size));
}

int GetEngineFlows(QN_DISPATCH_DESC *Desc, uint8_t EngineId)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (e == nullptr)
        return -QN_ERR_NOENGINE;
    struct _ORV_OPAQUE_ENGINE *oe = QN_EngineOpaque(e);
    const int mod = QN_EngineMemModId();
    auto *stats =
        static_cast<ORV_FLOW_STATS_TCP_ACC *>(QN_VmemZeroAlloc(mod, sizeof(ORV_FLOW_STATS_TCP_ACC) * kFlowBatch));
    auto *internal = static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(
        QN_VmemZeroAlloc(mod, sizeof(ORV_TCP_FLOW_STATS_INTERNAL) * kFlowBatch));
    auto *line = static_cast<char *>(QN_VmemZeroAlloc(mod, kFlowLineLen));
    int ret = 0;
    ORV_FLOW_ENUM *en = nullptr;
    if (stats == nullptr || internal == nullptr || line == nullptr) {
        ret = -ENOMEM;
    } else if ((en = QN_BaseEngineCreateFlowEnum(oe, ORV_FLOW_TYPE_TCP_ACC)) == nullptr) {
        ret = -ENOMEM;
    } else {
        for (;;) {
            uint32_t got = QN_BaseEngineEnumTcpAccFlows(oe, en, stats, internal, kFlowBatch);
            for (uint32_t i = 0; i < got; i++) {
                ret = FlowLine(stats[i], internal[i], line, kFlowLineLen);
                if (ret == 0)
                    QN_DispatchPrintf(Desc, "%s", line);
            }
            if (got < kFlowBatch)
                break;
        }
        QN_BaseEngineDestroyFlowEnum(oe, en);
    }
    if (line != nullptr)
        QN_VmemFree(mod, line);
    if (internal != nullptr)
        QN_VmemFree(mod, internal);
    if (stats != nullptr)
        QN_VmemFree(mod, stats);
    QN_EnginePut(e);
    return ret;
}

void _QN_EngineDispatchGetFlow(QN_DISPATCH_DESC *Desc)
{
    const std::string text = PayloadText(Desc);
    int one = -1;
    int ret = 0;
    if (text.size() >= 6 && strncasecmp(text.c_str(), "engine", 6) == 0) {
        int engine = 0;
        if (!ParseEngineWord(text, &engine, nullptr))
            ret = -EINVAL;
        else
            one = engine;
    }
    QN_DispatchResetPayload(Desc);
    if (ret == 0) {
        QN_DispatchPrintf(Desc, "%s", kFlowTitle);
        if (one >= 0) {
            ret = GetEngineFlows(Desc, static_cast<uint8_t>(one));
        } else {
            const uint8_t n = QN_EngineNum();
            for (uint8_t id = 0; id < n && ret >= 0; id++) {
                QN_DispatchPrintf(Desc, "engine[%u]:\n", unsigned(id));
                ret = GetEngineFlows(Desc, id);
                QN_DispatchPrintf(Desc, "\n");
            }
        }
    }
    if (ret < 0) {
        QN_DispatchResetPayload(Desc);
        QN_DispatchPrintf(Desc, "Get engine flow failed:%d\n", ret);
    }
}

bool IsUpdType(uint16_t T)
{
    return (T >= QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable && T <= QN_DISPATCH_TYPE_ENGINE_UPD_hostFairEnable) ||
           (T >= QN_DISPATCH_TYPE_ENGINE_UPD_hostFairUdpSessNum && T <= QN_DISPATCH_TYPE_ENGINE_UPD_srtt);
}

bool IsGetType(uint16_t T)
{
    return T >= QN_DISPATCH_ENGINE_GET_OFFSET && IsUpdType(static_cast<uint16_t>(T - QN_DISPATCH_ENGINE_GET_OFFSET));
}

int (*s_RefreshHookPrev)(void) = nullptr;

} // namespace

uint32_t _QN_EngineConfigTcpFlagsGet(void)
{
    uint32_t v = 0;
    (void)RequestedTcpFlags(&v);
    return v;
}

void _QN_EngineConfigTcpFlagsForget(void)
{
    QN_SpinLock_BH(TcpFlagsLock());
    sg_EngineConfigTcpFlags = 0;
    sg_EngineConfigTcpFlagsRequested = false;
    sg_EngineConfigTcpFlagsForced = false;
    QN_SpinUnlock_BH(TcpFlagsLock());
}

QN_DISPATCH_DESC *_QN_EngineConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const uint16_t type = QN_DispatchHeader(Desc)->Type;
    if (IsUpdType(type)) {
        // Settings change every engine of the datapath: root's only; the desktop owner reads,
        // and switches the capture that its diagnosis collects.
        if (QN_DispatchRequestUid() != 0 && !QN_DispatchOwnerMayRequest(Desc))
            QN_DispatchSetRetCode(Desc, -EACCES);
        else
            _QN_EngineDispatchUpdConfig(Desc, type);
    } else if (IsGetType(type)) {
        _QN_EngineDispatchGetConfig(Desc, type);
    } else if (type == QN_DISPATCH_TYPE_ENGINE_GET_FLOW) {
        _QN_EngineDispatchGetFlow(Desc);
    } else {
        QN_DispatchSetRetCode(Desc, -EINVAL);
    }
    return Desc;
}

int _QN_EngineImcConfigFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    int rc = 0;
    QN_CONF_ENGINE conf;
    const uint8_t n = QN_EngineNum();
    if (hdr.OpType != QN_IMC_ENGINE_OPTYPE_SET || hdr.PayloadBytes != sizeof(QN_CONF_ENGINE) ||
        have < sizeof(QN_CONF_ENGINE)) {
        rc = -EINVAL;
    } else if (n == 0) {
        QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR, "_QN_EngineImcConfig failed, engineNum is zero\n");
        rc = -ENOENT;
    } else {
        memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
        switch (conf.ConfType) {
        case QN_CONF_ENGINE_TYPE_NONE: {
            QN_CONF_ENGINE_SINGLE single = conf.Conf;
            const bool tcpFlags = single.Type == QN_ENGINE_CMD_tcpFlags;
            if (tcpFlags && (single.Value & QN_ENGINE_TCPFLAGS_LTTV1) == 0 && TransConnRuleExists())
                single.Value |= QN_ENGINE_TCPFLAGS_LTTV1;
            rc = ApplySingle(single, n, false);
            if (rc == 0 && tcpFlags)
                RememberTcpFlags(conf.Conf.Value);
            break;
        }
        case QN_CONF_ENGINE_TYPE_MULTI:
            rc = ApplyMulti(conf.MultiConf, n);
            break;
        case QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER:
            rc = ApplyPcapFilter(conf.PcapIpFilterConf, n);
            break;
        default:
            rc = -EINVAL;
            break;
        }
    }
    QN_ImcReplyInitHdr(Msg, rc);
    return rc;
}

int QN_EngineRefreshLTTV1Switch(void)
{
    if (sg_EngineConfigInited.load() == 0)
        return 0;
    const uint32_t current = ORV_ECfg.TcpFlags;
    bool requested = false;
    const uint32_t wanted = RefreshedTcpFlags(current, TransConnRuleExists(), &requested);
    int ret = 0;
    if (wanted != current) {
        QN_CONF_ENGINE_SINGLE single = {};
        single.Type = QN_ENGINE_CMD_tcpFlags;
        single.Value = wanted;
        ret = ApplySingle(single, QN_EngineNum(), true);
    }
    if (ret == 0 && !requested)
        NoteUnrequestedTcpFlags(current, wanted);
    return ret;
}

int QN_EngineConfigInit(void)
{
    TcpFlagsLock();
    int ret = QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_ENGINE, _QN_EngineConfigFunc);
    if (ret != 0)
        return ret;
    ret = QN_EngineImcConfInit();
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR, "QN_ImcConfRegister failed(ret: %d)\n", ret);
        QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_ENGINE, _QN_EngineConfigFunc);
        return ret;
    }
    s_RefreshHookPrev = QN_RuleTransConnHookSet(QN_EngineRefreshLTTV1Switch);
    sg_EngineConfigInited.store(1);
    return 0;
}

void QN_EngineConfigExit(void)
{
    if (sg_EngineConfigInited.exchange(0) == 0)
        return;
    QN_RuleTransConnHookSet(s_RefreshHookPrev);
    QN_EngineImcConfExit();
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_ENGINE, _QN_EngineConfigFunc);
}

int QN_EngineImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_ENGINE, _QN_EngineImcConfigFunc);
}

void QN_EngineImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_ENGINE);
}
