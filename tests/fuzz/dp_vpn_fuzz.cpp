// The VPN table's outside inputs: the configuration line, IMC module 16 and IMC module 24.
// Input: [0] what (0 the line, 1 IMC module 16, 2 IMC module 24), [1-2] the operation
// (little-endian), then the text or the payload. Created VPNs are removed again, so the table
// stays small across runs.
#include <stdint.h>
#include <string.h>

#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/qn_global_args.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

// Feeds each input to one of three entry points: the line parser followed by the configuration
// call, or one of two message handlers. Setup runs once, and if the IP set or VPN table fails to
// start, every input returns at once. The table outlives each call, which is why the VPN branches
// delete what they may have added.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_FlexMsgInit();
        if (QN_IPSetInit() != 0)
            return false;
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_DpVpnInit() != 0)
            return false;
        qnfuzz::StopAtExit(QN_DpVpnExit);
        return true;
    }();
    if (!started || Size < 3 || Size > 4096)
        return 0;
    // Bytes 01 02 give 0x0201.
    uint16_t op = static_cast<uint16_t>(Data[1] | (Data[2] << 8));
    const uint8_t *body = Data + 3;
    size_t len = Size - 3;
    QN_CONF_VPN conf;
    uint32_t vpnOp = 0;
    switch (Data[0] % 3) {
    case 0: {
        // The copy supplies the terminator the raw input lacks; a zero byte inside the text ends
        // the line early for the parser.
        std::string text(reinterpret_cast<const char *>(body), len);
        if (QN_DpVpnCmdParse(text.c_str(), &conf, &vpnOp) == 0) {
            // conf starts uninitialised, so its fields are looked at only after the parser returns
            // 0.
            qnfuzz::Check(vpnOp <= 1 && (conf.Type == 1 || conf.Type == 2) && conf.NoNamespace <= 1);
            // Only a successful operation 0 is undone.
            if (QN_DpVpnConfig(&conf, vpnOp) == 0 && vpnOp == 0)
                QN_DpVpnEntryDel(conf.Type, conf.VpnId);
        }
        break;
    }
    case 1:
    case 2: {
        QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
        if (m == nullptr)
            return 0;
        bool vpn = Data[0] % 3 == 1;
        QN_ImcRequstInitHdr(m, vpn ? QN_IMC_MOD_VPN : QN_IMC_MOD_DP_IF, op);
        if (len > 0)
            QN_ImcSafeSetRequestPayload(m, body, len);
        if (vpn) {
            _QN_DpVpnImcConfFunc(m);
            // Only the low byte of op counts, so 0x0100 is cleaned up like 0; a payload shorter
            // than conf cannot fill it and is skipped.
            if ((op & 0xff) == 0 && len >= sizeof(conf)) {
                memcpy(&conf, body, sizeof(conf));
                if (conf.VpnId != 0)
                    QN_DpVpnEntryDel(conf.Type, conf.VpnId);
            }
        } else {
            _QN_DpIfImcConfFunc(m);
        }
        // The message is still owned here after either handler returns.
        QN_FlexMsgFree(m);
        break;
    }
    }
    return 0;
}
