// The URL audit's request parse on arbitrary client packets: the input is a whole IP packet,
// parsed into its key as the pipeline does, then read for an HTTP request. Whatever URL comes
// out is "http://" and text taken from inside the packet.
#include <stdint.h>
#include <string.h>

#include "qnconn/base/qn_worker_input.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_OpaquePacketCacheInit();
        if (QN_RuleInit() == 0)
            qnfuzz::StopAtExit(QN_RuleExit);
        if (QN_DpKeyInit() == 0)
            qnfuzz::StopAtExit(QN_DpKeyExit);
        QN_SetFlowTableHashBits(8);
        if (QN_FlowInit() != 0)
            return false;
        qnfuzz::StopAtExit(QN_FlowExit);
        return true;
    }();
    if (!started || Size < 20 || Size > 4000)
        return 0;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Size + 128), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (p == nullptr)
        return 0;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.Data = e.Buf + 64;
    memcpy(e.Data, Data, Size);
    e.Tail = e.Data + Size;
    e.DataLen = static_cast<uint16_t>(Size);
    e.L2Offset = e.L3Offset = 64;
    bool v6 = (Data[0] >> 4) == 6;
    if (v6)
        p->PacketFlags |= QN_PKT_FLAG_IPV6;
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = QN_NETIO_TYPE_LOCAL;
    in.OutType = QN_NETIO_TYPE_WAN;
    in.OutId = 1;
    in.L3Proto = __builtin_bswap16(v6 ? 0x86DD : 0x0800);
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    if (QN_DpKeyParse(p, &in, &k, 1) == 0) {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        if (d != nullptr) {
            QN_DualFlowInitFromKey(&k, d);
            QN_FlowUrlParseHttp(p, &k, d);
            if (d->Url != nullptr) {
                const char *url = static_cast<const char *>(d->Url);
                qnfuzz::Check(strncmp(url, "http://", 7) == 0 && strlen(url) <= 7 + Size);
            }
            QN_DualFlowUnref(d);
        }
    }
    QN_OpaquePacketDestory(p);
    return 0;
}
