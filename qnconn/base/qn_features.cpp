#include "qnconn/base/qn_features.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "qnconn/base/dp_settings.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_log.h"

namespace {

// gs_DatapathFeatures: written by module starts, read whole by the op 4 reply.
std::atomic<uint32_t> s_Features[QN_DATAPATH_FEATURE_MAX];
std::atomic<const QN_DP_FULL_CONFIG_OPS *> s_FullConfigOps{nullptr};

int ReplyWith(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    QN_ImcReplyInitHdr(FlexMsg, 0);
    int ret = QN_ImcSafeSetReplyPayload(FlexMsg, Data, Size);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "QN_ImcSafeSetReplyPayload failed(ret = %d)\n", ret);
        QN_ImcReplyInitHdr(FlexMsg, ret);
        return ret;
    }
    return 0;
}

} // namespace

void QN_DpFullConfigOpsSet(const QN_DP_FULL_CONFIG_OPS *Ops)
{
    s_FullConfigOps.store(Ops, std::memory_order_release);
}

const QN_DP_FULL_CONFIG_OPS *QN_DpFullConfigOps(void)
{
    const QN_DP_FULL_CONFIG_OPS *ops = s_FullConfigOps.load(std::memory_order_acquire);
    if (ops == nullptr) {
        fprintf(stderr, "datapath: full-configuration operations used before they were filled\n");
        abort();
    }
    return ops;
}

void QN_DatapathFeatureEnable(uint32_t Index)
{
    if (Index < QN_DATAPATH_FEATURE_MAX)
        s_Features[Index].store(1, std::memory_order_relaxed);
}

void QN_DatapathFeatureDisable(uint32_t Index)
{
    if (Index < QN_DATAPATH_FEATURE_MAX)
        s_Features[Index].store(0, std::memory_order_relaxed);
}

void QN_DatapathFeatureListGet(QN_DP_FEATURE_LIST *List)
{
    for (uint32_t i = 0; i < QN_DATAPATH_FEATURE_MAX; i++)
        List->Features[i] = s_Features[i].load(std::memory_order_relaxed);
}

int _QN_DatapathImcConfigFunc(QN_FLEXIBLE_MSG *FlexMsg)
{
    switch (QN_ImcRequestHdr(FlexMsg)->OpType) {
    case QN_IMC_DATAPATH_OPTYPE_KEEPALIVE:
        QN_DpFullConfigOps()->CheckAndHandleTimeout();
        QN_ImcReplyInitHdr(FlexMsg, 0);
        return 0;
    case QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START: {
        int ret = QN_DpFullConfigOps()->Start();
        QN_ImcReplyInitHdr(FlexMsg, ret);
        return ret;
    }
    case QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_END: {
        int ret = QN_DpFullConfigOps()->End();
        QN_ImcReplyInitHdr(FlexMsg, ret);
        return ret;
    }
    case QN_IMC_DATAPATH_OPTYPE_GET_FEATURE_LIST: {
        QN_DP_FEATURE_LIST list;
        QN_DatapathFeatureListGet(&list);
        return ReplyWith(FlexMsg, &list, sizeof(list));
    }
    case QN_IMC_DATAPATH_OPTYPE_GET_ENGINE_NUM: {
        QN_DP_ENGINE_NUM num = {static_cast<uint16_t>(QN_DpFullConfigOps()->EngineNum() & 0xff)};
        return ReplyWith(FlexMsg, &num, sizeof(num));
    }
    default:
        QN_ImcReplyInitHdr(FlexMsg, -EINVAL);
        return -EINVAL;
    }
}

int QN_FeatureListInit(void)
{
    for (auto &f : s_Features)
        f.store(0, std::memory_order_relaxed);
    if (!QN_IsHostMode())
        QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_COMMON_IPV6);
    int ret = QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, _QN_DatapathImcConfigFunc);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "QN_ImcConfRegister failed(ret: %d)\n", ret);
        return ret;
    }
    return 0;
}

void QN_FeatureListRelease(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_DATAPATH);
}
