// Arbitrary bytes as the 276-byte probe configuration of an access name (module 6 operation 8)
// and, after it, as the text of command 40. The configuration is taken only when its counts fit
// the record's arrays; an entry with it gets a round's tasks, their engine configurations and
// the smoothed results. The command answers on a socketpair.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

QN_ERR_T NoAdd(const QN_POLICY_PROBE_ENGINE_TASK *, QN_POLICY_PROBE_RESULT_FN)
{
    return 0;
}
const char *Name(uint32_t)
{
    return "p";
}

bool Setup()
{
    QN_FuzzQuietStdout();
    QN_POLICY_PROBE_ENGINE_HOOKS h = *QN_PolicyProbeEngineHooks();
    h.AddTask = NoAdd;
    h.ProtoStrByType = Name;
    QN_PolicyProbeSetEngineHooks(&h);
    return QN_FlexMsgInit() == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = Setup();
    if (!ready || Size < sizeof(QN_CONF_ACS_PROBE) + 1 || Size > 4096)
        return 0;
    std::unique_ptr<POLICY_PROBE_ENTRY> e(new POLICY_PROBE_ENTRY());
    memset(e.get(), 0, sizeof(*e));
    e->CustomerId = 1;
    e->PolicyId = 2;
    e->OutputNum = static_cast<uint8_t>(1 + Data[0] % POLICY_PROBE_OUTPUT_MAX);
    for (uint32_t i = 0; i < e->OutputNum; i++)
        e->OutputArray[i] = QN_CONF_RULE_ACTION_OUTPUT{i + 1, static_cast<uint8_t>(i % 5), 2, {0, 0}};
    QN_CONF_ACS_PROBE probe;
    memcpy(&probe, Data + 1, sizeof(probe));
    if (QNCtrl_PolicyProbeEntryProbeSet_NL(e.get(), &probe) == 0) {
        // A domain target takes the address its resolution left, here from the bytes too.
        QN_IP_TYPE_ADDR &a = e->Addr.TargetAddr[0][0].Addr;
        memcpy(&a.Addr, Data + 1 + 12 + 8, sizeof(a.Addr));
        a.AddrType = (Data[0] & 0x80) != 0 ? QN_IN_ADDR_TYPE_IPV6 : QN_IN_ADDR_TYPE_IPV4;
        e->IsNeedResetAddr = 0;
        QNCtrl_PolicyProbeEntryTaskReset_NL(e.get());
        for (uint32_t i = 0; i < e->Task.OutputNum; i++) {
            POLICY_PROBE_TASK_PER_OUTPUT &o = e->Task.PerOutputTask[i];
            for (uint32_t j = 0; j < o.ProtocolNum; j++) {
                for (uint32_t k = 0; k < o.TargetNum; k++) {
                    QN_POLICY_PROBE_ENGINE_TASK t;
                    memset(&t, 0, sizeof(t));
                    t.Protocol = o.Task[j][k].ProbeProtocol;
                    t.TaskTimeOutMs = 8000;
                    QNCtrl_PolicyProbeFillIcmpTaskConf(&t, o.Task[j][k]);
                    QNCtrl_PolicyProbeFillTcpPingTaskConf(&t, o.Task[j][k]);
                    QNCtrl_PolicyProbeFillHttpTaskConf(&t, o.Task[j][k]);
                    o.Task[j][k].Status = static_cast<POLICY_PROBE_TASK_STATUS>(Data[0] % 5);
                }
            }
        }
        QNCtrl_PolicyProbeResultCalculate_NL(e.get());
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    size_t n = Size - 1 - sizeof(QN_CONF_ACS_PROBE);
    if (n > 1024)
        n = 1024;
    alignas(QN_CMD_LINE_MSG) char buf[sizeof(QN_CMD_LINE_MSG) + 1024];
    auto *msg = reinterpret_cast<QN_CMD_LINE_MSG *>(buf);
    msg->Fd = sv[0];
    msg->Len = static_cast<uint16_t>(n);
    memcpy(msg->Buff, Data + 1 + sizeof(QN_CONF_ACS_PROBE), n);
    QNCtrl_PolicyProbeSetIntervalCmd(msg);
    QNCtrl_PolicyProbeIntervalSet(10);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
