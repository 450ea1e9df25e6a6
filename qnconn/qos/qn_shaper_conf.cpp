// The ways into the shaper table: the control API behind one recursive mutex (with the
// acknowledgement an add or delete answers), IMC module 15, the shaper-agent hooks this system
// does not implement, and the marks of a full-configuration transaction.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "qnconn/netio/netio_tables.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

#define SHAPER_CTL_LOG(Level, ...) QN_LOG(QN_LOG_MOD_ENGINE, Level, __VA_ARGS__)
#define SHAPER_FC_LOG(Level, ...) QN_LOG(QN_LOG_MOD_DEFAULT, Level, __VA_ARGS__)

namespace {

std::recursive_mutex gs_CtlShaperLock;
std::recursive_mutex sg_ShaperFullConfigMapLock;
uint64_t g_ShaperFullConfigMap[2];
bool s_IsShaperFullConfInited = false;
int s_ArrMemModId = -1;

int ArrMod()
{
    if (s_ArrMemModId < 0)
        s_ArrMemModId = QN_MemModRegister("shaper_arr", sizeof("shaper_arr") - 1);
    return s_ArrMemModId;
}

QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code, const void *Data, size_t Size, const char *FailText)
{
    QN_ImcReplyInitHdr(Msg, Code);
    if (Data == nullptr || Size == 0)
        return 0;
    const int rc = QN_ImcSafeSetReplyPayload(Msg, Data, Size);
    if (rc != 0) {
        char text[96];
        snprintf(text, sizeof(text), FailText, rc);
        SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "%s", text);
    }
    return rc;
}

bool MapTest(uint8_t Id)
{
    return (g_ShaperFullConfigMap[Id >> 6] >> (Id & 63)) & 1;
}

} // namespace

// ---- the shaper-agent hooks: nothing behind them ----

int QN_SAClusterConf(void)
{
    return -QN_ERR_SHAPER_NOT_SUPPORT;
}

int QN_SACalQueueUpdate(void)
{
    return -QN_ERR_SHAPER_NOT_SUPPORT;
}

// ---- control API ----

int QN_CtlShaperInit(void)
{
    return 0;
}

void QN_CtlShaperExit(void)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock); // a running call finishes first
}

int QN_CtlShaperAdd(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack)
{
    if (!Conf)
        return -QN_ERR_SHAPER_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    if (Ack) {
        uint8_t flags = Ack->Flags & QN_CONF_ACK_OLD_PERSISTENT;
        uint8_t old = 0;
        if (QN_IsShaperExist(Conf->ShaperId)) {
            flags |= QN_CONF_ACK_IS_UPDATE;
            if (QN_ShaperPersisFlagGet(Conf->ShaperId, &old) == 0)
                flags = static_cast<uint8_t>((flags & ~QN_CONF_ACK_OLD_PERSISTENT) |
                                             (old ? QN_CONF_ACK_OLD_PERSISTENT : 0));
        } else {
            flags = 0;
        }
        if (Conf->PersistentFlag & 1)
            flags |= QN_CONF_ACK_NEW_PERSISTENT;
        Ack->Flags = flags;
    }
    return QN_ShaperAdd(Conf);
}

int QN_CtlShaperDel(uint8_t ShaperId, QN_CONF_ACK *Ack)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    uint8_t old = 0;
    if (Ack && QN_ShaperPersisFlagGet(ShaperId, &old) == 0)
        Ack->Flags =
            static_cast<uint8_t>((Ack->Flags & ~QN_CONF_ACK_OLD_PERSISTENT) | (old ? QN_CONF_ACK_OLD_PERSISTENT : 0));
    QN_ShaperDel(ShaperId, 0);
    return 0;
}

int QN_CtlShaperConfGet(uint8_t ShaperId, QN_CONF_SHAPER *Out)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    return QN_ShaperConfGet(ShaperId, Out);
}

QN_CONF_SHAPER_ARR *QN_CtlShaperGetShaperArr(void)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    const int c = QN_ShaperCnt();
    const int mod = ArrMod();
    auto *arr = mod >= 0 ? static_cast<QN_CONF_SHAPER_ARR *>(
                               QN_VmemZeroAlloc(mod, sizeof(QN_CONF_SHAPER) * static_cast<size_t>(c) + 4))
                         : nullptr;
    if (!arr)
        return nullptr;
    for (uint32_t id = 0; id < QN_SHAPER_MAX && arr->ShaperCount < c; id++) {
        QN_CONF_SHAPER conf;
        if (QN_ShaperConfGet(static_cast<uint8_t>(id), &conf) == 0)
            memcpy(&arr->ShaperConf[arr->ShaperCount++], &conf, sizeof(conf));
    }
    return arr;
}

void QN_CtlShaperReleaseShaperArr(QN_CONF_SHAPER_ARR *Arr)
{
    if (Arr)
        QN_VmemFree(ArrMod(), Arr);
}

void QN_CtlSchdMaxDelayMSGet(int32_t *Out)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    QN_ShaperGetSchdMaxDelayMS(Out);
}

int QN_CtlShaperSetSchdMaxDelayMS(int32_t Ms)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    return QN_ShaperSetSchdMaxDelayMS(Ms);
}

int QN_CtlSAClusterGet(uint8_t *Buf)
{
    std::lock_guard<std::recursive_mutex> g(gs_CtlShaperLock);
    if (Buf)
        memset(Buf, 0, QN_SA_CLUSTER_INFO_LEN);
    return 0;
}

int QN_CtlSAClusterSet(void)
{
    return QN_SAClusterConf();
}

int QN_CtlSACalQueueUpdate(void)
{
    return QN_SACalQueueUpdate();
}

// ---- IMC module 15 ----

QN_ERR_T _QN_Shaper_ImcConf(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const uint64_t len = hdr.PayloadBytes;
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(Msg->FlexBuf) + QN_IMC_HDR_LEN;
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    QN_CONF_SHAPER conf;
    memset(&conf, 0, sizeof(conf));
    const bool whole = len >= sizeof(conf);
    if (whole)
        memcpy(&conf, payload, sizeof(conf));
    switch (hdr.OpType) {
    case QN_IMC_TYPE_SHAPER_ADD: {
        if (!whole) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d", -EINVAL);
            return Reply(Msg, -EINVAL, &ack, sizeof(ack), "add conf_ack failed,ret=%d");
        }
        const int r = QN_CtlShaperAdd(&conf, &ack);
        if (r != 0)
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "add shaper(%d) failed,ret=%d", conf.ShaperId, r);
        return Reply(Msg, r, &ack, sizeof(ack), "add conf_ack failed,ret=%d");
    }
    case QN_IMC_TYPE_SHAPER_DEL:
        if (!whole) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d", -EINVAL);
            return Reply(Msg, -EINVAL, &ack, sizeof(ack), "add conf_ack failed,ret=%d");
        }
        QN_CtlShaperDel(conf.ShaperId, &ack);
        return Reply(Msg, 0, &ack, sizeof(ack), "add conf_ack failed,ret=%d");
    case QN_IMC_TYPE_SHAPER_GET: {
        if (!whole) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d", -EINVAL);
            memset(&conf, 0, sizeof(conf));
            return Reply(Msg, -EINVAL, &conf, sizeof(conf), "Get shaper conf failed,ret=%d");
        }
        const uint8_t id = conf.ShaperId;
        memset(&conf, 0, sizeof(conf));
        const int r = QN_CtlShaperConfGet(id, &conf);
        if (r != 0) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_WARN, "Get shaper(%d) failed, ret=%d\n", id, r);
            memset(&conf, 0, sizeof(conf));
        }
        return Reply(Msg, r, &conf, sizeof(conf), "Get shaper conf failed,ret=%d");
    }
    case QN_IMC_TYPE_SHAPER_GET_ALL: {
        QN_CONF_SHAPER_ARR *arr = QN_CtlShaperGetShaperArr();
        if (!arr) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "Get shaper table failed\n");
            return Reply(Msg, -QN_ERR_SHAPER_TBL_UNAVAILABLE, nullptr, 0, "");
        }
        const QN_ERR_T r =
            Reply(Msg, 0, arr, arr->ShaperCount * sizeof(QN_CONF_SHAPER) + 4, "Get shaper table failed,ret=%d");
        QN_CtlShaperReleaseShaperArr(arr);
        return r;
    }
    case QN_IMC_TYPE_SHAPER_AGENT_CLUSTER_CONF: {
        if (len < QN_SA_CLUSTER_INFO_LEN) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d", -EINVAL);
            return Reply(Msg, -EINVAL, nullptr, 0, "");
        }
        const int r = QN_CtlSAClusterSet();
        SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "Conf SA CLuster failed, ret=%d\n", r);
        return Reply(Msg, r, nullptr, 0, "");
    }
    case QN_IMC_TYPE_SHAPER_AGENT_CALQUEUE_CONF: {
        if (len < 1) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d", -EINVAL);
            return Reply(Msg, -EINVAL, nullptr, 0, "");
        }
        const int r = QN_CtlSACalQueueUpdate();
        SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "Conf SA Cal Queue failed, ret=%d\n", r);
        return Reply(Msg, r, nullptr, 0, "");
    }
    case QN_IMC_TYPE_SA_CLUSTER_INFO_GET: {
        uint8_t info[QN_SA_CLUSTER_INFO_LEN];
        QN_CtlSAClusterGet(info);
        return Reply(Msg, 0, info, sizeof(info), "Get shaper conf failed,ret=%d");
    }
    case QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_GET: {
        int32_t ms = 0;
        QN_CtlSchdMaxDelayMSGet(&ms);
        return Reply(Msg, 0, &ms, sizeof(ms), "Get shaper SchdMaxDelayMS failed,ret=%d");
    }
    case QN_IMC_TYPE_SHAPER_SCHD_MAX_DELAY_MS_SET: {
        if (len < sizeof(int32_t)) {
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "FlexMsg invalid payload bytes %zu\n", static_cast<size_t>(len));
            return Reply(Msg, -EINVAL, nullptr, 0, "");
        }
        int32_t ms = 0;
        memcpy(&ms, payload, sizeof(ms));
        const int r = QN_CtlShaperSetSchdMaxDelayMS(ms);
        if (r != 0)
            SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "Shaper set schdMaxDelayMS failed,ret=%d\n", r);
        return Reply(Msg, r, nullptr, 0, "");
    }
    default:
        return Reply(Msg, -EINVAL, nullptr, 0, "");
    }
}

int QN_ShaperImcConfInit(void)
{
    const int r = QN_ImcConfRegister(QN_IMC_MOD_SHAPER, _QN_Shaper_ImcConf);
    if (r != 0)
        SHAPER_CTL_LOG(QN_LOG_LEVEL_ERROR, "Register Imc Config Function failed, ret=%d", r);
    return r;
}

void QN_ShaperImcConfigExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_SHAPER);
}

// ---- full configuration ----

void QN_ShaperFullConfigInit(void)
{
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    s_IsShaperFullConfInited = true;
}

void QN_ShaperFullConfigExit(void)
{
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    if (s_IsShaperFullConfInited)
        g_ShaperFullConfigMap[0] = g_ShaperFullConfigMap[1] = 0;
    s_IsShaperFullConfInited = false;
}

void QN_ShaperFullConfigStart(void)
{
    SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Shaper start full config.\n");
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    g_ShaperFullConfigMap[0] = g_ShaperFullConfigMap[1] = 0;
    QN_ShaperGenerateFullConfigMap();
}

void QN_ShaperFullConfigMapAdd_NL(uint8_t ShaperId)
{
    if (ShaperId >= QN_SHAPER_MAX)
        return;
    SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Add shaper full config entry: ShaperId:%u.\n", ShaperId);
    g_ShaperFullConfigMap[ShaperId >> 6] |= 1ull << (ShaperId & 63);
}

void QN_ShaperFullConfigMapDel(uint8_t ShaperId)
{
    if (ShaperId >= QN_SHAPER_MAX)
        return;
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Delete shaper full config entry: ShaperId:%u.\n", ShaperId);
    g_ShaperFullConfigMap[ShaperId >> 6] &= ~(1ull << (ShaperId & 63));
}

void QN_ShaperFullConfigEnd(void)
{
    SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Shaper end full config.\n");
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    for (uint32_t id = 1; id < QN_SHAPER_MAX; id++) {
        if (!MapTest(static_cast<uint8_t>(id)))
            continue;
        if (QN_IsShaperInUseByWan(static_cast<uint8_t>(id))) {
            SHAPER_FC_LOG(QN_LOG_LEVEL_WARN, "Residual shaperId:%u is in use by the WAN.\n", id);
            continue;
        }
        SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Delete shaper residual: ShaperId:%u.\n", id);
        QN_ShaperDel(static_cast<uint8_t>(id), 0);
    }
}

void QN_ShaperFullConfigStop(void)
{
    SHAPER_FC_LOG(QN_LOG_LEVEL_INFO, "Shaper stop full config.\n");
    std::lock_guard<std::recursive_mutex> g(sg_ShaperFullConfigMapLock);
    g_ShaperFullConfigMap[0] = g_ShaperFullConfigMap[1] = 0;
}
