/*
 * Joins the layers of the datapath by handing packet I/O, the processors, flows, rules and
 * connections pointers to functions that other layers implement. The constant tables live as long
 * as the program, and QN_DpHooksInstall passes their addresses to the setters; a static object
 * calls it during start-up. Initialisers go by position, so an entry has to stand where its record
 * type declares it: two swapped entries of the same type would still compile.
 */
#include "qnconn/dp_hooks.h"

#include "qnconn/base/qn_features.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_text_cmd.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qn_conn_cmd.h"
#include "qnconn/qn_global_args.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/processor/qn_worker_txq.h"
#include "qnconn/qn_engine.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/uspace_datapath.h"

namespace {

// QN_DpProcess is also given to the workers through QN_DpWorkerProcessFuncSet, so a change of the
// packet handler has to be made in both places.
const QN_NETIO_UPCALLS kNetIoUpcalls = {
    QN_DpProcess,
    QN_DpWorkerEnqueuePkt,
    QN_UspaceOutputFuncGet,
    QN_UspaceNetIoPktInject,
    QN_IsConnPkt,
    QN_IsTransConnPkt,
    QN_ProtQncPktGetHashIdx,
    QN_IsConnPeer,
    QN_RuleOffloadRevalidateByLanId,
    QN_RuleOffloadRevalidateByWanId,
    QN_PolicyRuleCmdConfig,
    QN_RuleConfig,
    QN_CtlShaperAdd,
    QN_CtlShaperDel,
    QN_IsShaperExist,
    QN_ShaperIncInStats,
    QN_ShaperIncOutStats,
    QN_ShaperPriIncOutStats,
    QN_ShaperGetStats,
    QN_ShaperGetLeasedStats,
    QN_ShaperGetStatsPerCpu,
    QN_ShaperGetPriStats,
    QN_ShaperGetBandWidthLimit,
    QN_ShaperGetBandWidthUsed,
    QN_ShaperGetLeasedBandWidthUsed,
    QN_ShaperBypassPacketToken,
};

// A kind lists its start, work and stop functions in that order; the task it serves is chosen
// where it is registered, below.
const QN_WORKER_KIND kDpWorkerKind = {QN_DpWorkerModInit, QN_DpWorker, QN_DpWorkerModExit};
const QN_WORKER_KIND kEngineKind = {QN_EngineModInit, QN_EngineWorker, QN_EngineModRelease};
const QN_WORKER_KIND kTxqWorkerKind = {QN_TxqWorkerModInit, QN_TxqWorker, QN_TxqWorkerModExit};

// QN_EngineNum also stands in kFlowHooks and kFullConfigOps, so all three tables give the engine
// count from one function.
const QN_PROCESSOR_ENGINE_OPS kEngineOps = {
    g_EngineFullMap, QN_BaseEnginePreRelease, QN_EngineLttEventStop, QN_EngineNum,           QN_EngineGetCpuId,
    QN_EngineStats,  QN_EngineQueueEleNum,    QN_TxqSendPacket,      QN_EngineNextEventInMs,
};

const QN_FLOW_RULE_OPS kFlowRuleOps = {
    QN_GetRuleEntry,
    QN_GetRevalidateVersion,
    QN_UpdateRevalidateVersion,
    QN_RuleTableRevalidateFlowForPolicy,
    QN_RuleTableRevalidateFlowForAllRules,
    QN_RuleTableRevalidateRevFlowForPolicy,
    QN_RuleTableCorrectFlow,
    QN_GetRateLimitInfoFromRuleEntry,
};

// The status, minimum-usage and backup queries stand in kFlowHooks too, so rules and flows get the
// same answers about an interface.
const QN_RULE_OUTPUT_OPS kRuleOutputOps = {
    QN_GetDpIfStatus,
    QN_CheckDpIfVpnId,
    QN_GetDpIfVpnId,
    QN_GetDpIfIsMinUsage,
    QN_GetDpIfIsBackup,
    QN_GetDpIfPriorityBandWidth,
    QN_GetDpIfLoadShareThreshold,
    QN_GetOutputInfo,
    QN_GetOutputInfoIp6,
};

const QN_FLOW_HOOKS kFlowHooks = {
    QN_ConnGetLttIndexAndEngineIdByHashIdx,
    QN_ConnGetDistRatelimit,
    QN_ConnIsL2Conn,
    QN_ConnIsRawConn,
    QN_ConnRawCntGet,
    QN_EngineNum,
    QN_FlowDataThrottleCntToRLStatus,
    QN_RateLimitFlowThrottle,
    QN_GetDpNatAlgFeature,
    QN_GetDpNatAlgH323,
    QN_SetExpectPortUnused,
    QN_H245UnregistNatHelperforFlow,
    QN_H245UnregistNatHelperforDualFlow,
    QN_GetDpIfStatus,
    QN_GetDpIfIsMinUsage,
    QN_GetDpIfIsBackup,
    QN_GetDpIfIsExclusive,
    QN_ConnWanIdGet,
    QN_RateLimitReport,
    QN_ShaperBandWidthUsedCalculate,
    QN_RuleTableCheckOutput,
};

const QN_CONN_TEXT_OPS kConnTextOps = {QN_ConnCmdCmdUpd, QN_DpGlobalConfToStr_NL, QN_EngineLttGetStatsByFlowHook,
                                       QN_EngineLttGetStatsByTidHook};

const QN_DP_FULL_CONFIG_OPS kFullConfigOps = {
    QN_DpFullConfigIsRuning,
    QN_DpFullConfigStart,
    QN_DpFullConfigEnd,
    QN_DpFullConfigCheckAndHandleTimeout,
    QN_EngineNum,
};

// Fills the records before main(), so that a program driving one layer alone (a test, a
// benchmark) finds the layers above it as the datapath's start would leave them.
struct Installer {
    // The object stands below the tables because initialisation within one file follows the order
    // of definition, so they are filled before their addresses are handed out. The order between
    // files is not fixed, so a setter must not depend on objects that its own file constructs at
    // run time.
    Installer() { QN_DpHooksInstall(); }
} s_Installer;

} // namespace

// Repeating the call hands over the same addresses again. A new table needs its setter called
// here, or its layer never receives it.
void QN_DpHooksInstall(void)
{
    QN_NetIoUpcallsSet(&kNetIoUpcalls);
    QN_ProcessorWorkerKindRegister(QN_PROCESSOR_TASK_DP_WORKER, &kDpWorkerKind);
    QN_ProcessorWorkerKindRegister(QN_PROCESSOR_TASK_ENGINE, &kEngineKind);
    QN_ProcessorWorkerKindRegister(QN_PROCESSOR_TASK_TXQ_WORKER, &kTxqWorkerKind);
    QN_ProcessorEngineOpsSet(&kEngineOps);
    QN_DpWorkerProcessFuncSet(QN_DpProcess);
    QN_FlowRuleOpsSet(&kFlowRuleOps);
    QN_RuleOutputOpsSet(&kRuleOutputOps);
    QN_RuleSnatMasqueradeFnSet(QN_GetDpIfSnatMasqueradeInfo);
    QN_FlowHooksSet(&kFlowHooks);
    QN_DpFullConfigOpsSet(&kFullConfigOps);
    QN_ConnGlobalArgsFuncSet(QN_ConfGlobalArgs);
    QN_ConnHaBackupFuncSet(QN_IsHABackup);
    QN_ConnTextOpsSet(&kConnTextOps);
}
