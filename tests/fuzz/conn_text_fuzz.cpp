// The tunnel layer's text converters and dispatch module 2 on arbitrary texts.
// Input: [0] selects the target: 0 a tunnel text, 1 a host text, 2 a link text, 3 a path text,
// otherwise the dispatch type of module 2 is [0] & 15, plus 1 (types 1 to 16), or with bit 4 set
// 17 plus ([0] & 7) modulo 6 (types 17 to 22); the rest is the text. A converter answers 0, 1 (tunnel with a slave) or
// -22; the handler answers a code or a text and leaves no request counted. A link record taken
// keeps its keep-alive pair within the link's bound, whatever an earlier input of the process
// set the defaults to (global-argument texts reach them through type 17).
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_text.h"
#include "qnconn/conn/qn_conn_text_cmd.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_WorkQueueInit();
        qnfuzz::StopAtExit(QN_WorkQueueExit);
        if (g_MemModId < 0)
            g_MemModId = QN_MemModRegister("fuzz_conn_text", sizeof("fuzz_conn_text") - 1);
        if (QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_ConnInit(0) != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_ConnExit);
        return true;
    }();
    (void)ready;
    if (Size < 1 || Size > 4096)
        return 0;
    // The converters take a length; the text need not be terminated within it.
    const char *text = reinterpret_cast<const char *>(Data + 1);
    const int len = static_cast<int>(Size - 1);
    int ret = 0;
    switch (Data[0]) {
    case 0: {
        QN_CONF_CONN m, s;
        memset(&m, 0, sizeof(m));
        memset(&s, 0, sizeof(s));
        ret = QN_CmdToConnConf(text, len, &m, &s);
        if (ret == 1 && (m.BuddyConnId != s.IdWord || s.BuddyConnId != m.IdWord))
            __builtin_trap();
        if (ret >= 0 && (m.Flags & QN_CONF_CONN_MASTER) == 0)
            __builtin_trap();
        if (ret >= 0 && m.LinkNum > 6 * 8)
            __builtin_trap();
        break;
    }
    case 1: {
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        ret = QN_CmdToHostIpEntry(QN_CONF_LINK_IP_TYPE_CPE, text, len, &e);
        if (ret == 0 && (e.SiteIpId > 127 || e.SiteId > 0xFFFFFFU))
            __builtin_trap();
        break;
    }
    case 2: {
        QN_CONF_LINK l;
        memset(&l, 0, sizeof(l));
        ret = QN_CmdToLinkConf(text, len, &l);
        if (ret == 0 &&
            (l.Thresh > 99 || !QN_LinkKeepaliveInBound(l.KeepaliveInterval, l.KeepaliveTimeout) || l.Mode > 2))
            __builtin_trap();
        break;
    }
    case 3: {
        QN_CONF_LINK_PATH p;
        memset(&p, 0, sizeof(p));
        ret = QN_CmdToConnPathConf(text, len, &p);
        break;
    }
    default: {
        const uint16_t type = static_cast<uint16_t>((Data[0] & 16) ? 17 + (Data[0] & 7) % 6 : (Data[0] & 15) + 1);
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        if (d == nullptr)
            return 0;
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_QNCONN, type);
        std::string payload(text, static_cast<size_t>(len));
        QN_DispatchPrintf(d, "%s", payload.c_str());
        d = _QNCon_ConfigFunc(d);
        if (d == nullptr || g_ConnConfigRef.load() != 0)
            __builtin_trap();
        QN_DispatchFreeDesc(d);
        return 0;
    }
    }
    if (ret != 0 && ret != 1 && ret != -EINVAL)
        __builtin_trap();
    return 0;
}
