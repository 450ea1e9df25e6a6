#include "cpe-agent/src/services/agent_ratelimit.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/conf_ack_store.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

unsigned Bit(uint16_t Flags, uint16_t Mask)
{
    return (Flags & Mask) != 0 ? 1U : 0U;
}

// A per-address limit counts only when both its rate and its depth are given.
bool PerIpCounts(const PerIpRatelimit *P)
{
    return P != nullptr && P->bandwidth != 0 && P->commitburstsize != 0;
}

} // namespace

void _QN_ConfDumpRateLimit(const QN_CONF_RATELIMIT *Conf, uint16_t Op)
{
    if (Conf == nullptr || (Op != QN_IMC_RATELIMIT_OP_ADD && Op != QN_IMC_RATELIMIT_OP_DEL))
        return;
    const QN_CONF_PERIP_RATELIMIT &src = Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_SRC];
    const QN_CONF_PERIP_RATELIMIT &dst = Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_DST];
    const uint16_t f = Conf->Flags;
    char line[640];
    snprintf(line, sizeof(line),
             "%sRateLimitId=%u;BucketRate=%u;CBS=%" PRIu64 ";Type=%u;PerSrcIpBucketRate=%u;PerSrcIpCBS=%" PRIu64
             ";PerDstIpBucketRate=%u;PerDstIpCBS=%" PRIu64
             ";UpdateBucketRate=%u;UpdateCBS=%u;UpdatePerSrcIpBucketRate=%u;UpdatePerSrcIpCBS=%u;"
             "UpdatePerDstIpBucketRate=%u;UpdatePerDstIpCBS=%u;UpdateType=%u;RateLimitObjId=%u;CustomerId=%u",
             Op == QN_IMC_RATELIMIT_OP_ADD ? "RateLimit Add: " : "RateLimit Delete: ", Conf->RateLimitId,
             Conf->BucketRate, Conf->CBS, Conf->Type, src.PerIpBucketRate, src.PerIpCBS, dst.PerIpBucketRate,
             dst.PerIpCBS, Bit(f, QN_RATELIMIT_UPDATE_BUCKET_RATE), Bit(f, QN_RATELIMIT_UPDATE_CBS),
             Bit(f, QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE), Bit(f, QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS),
             Bit(f, QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE), Bit(f, QN_RATELIMIT_UPDATE_PER_DST_IP_CBS),
             Bit(f, QN_RATELIMIT_UPDATE_TYPE), Conf->RateLimitObjId, Conf->CustomerId);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", line);
}

void _QN_ConfDumpRateLimitBonus(const QN_RL_BONUS_TOKENS *Bonus)
{
    if (Bonus == nullptr)
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "RateLimit Update Token Bonus: RateLimitId=%u;TokenBonus=%" PRIu64 ";\n",
                 Bonus->RateLimitId, Bonus->TokenBonus);
}

int32_t QN_DistributeRatelimitPbToConfRatelimit(const DistributeRatelimit *Pb, QN_CONF_RATELIMIT *Conf,
                                                BOOL *IsHistoryPersistent)
{
    if (Pb == nullptr || Conf == nullptr || IsHistoryPersistent == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ratelimit is null!\n");
        return -EINVAL;
    }
    Conf->RateLimitId = Pb->id;
    if (Pb->has_bandwidth) {
        Conf->BucketRate = Pb->bandwidth;
        Conf->Flags |= QN_RATELIMIT_UPDATE_BUCKET_RATE;
    }
    if (Pb->has_commitburstsize) {
        Conf->CBS = Pb->commitburstsize;
        Conf->Flags |= QN_RATELIMIT_UPDATE_CBS;
    }
    QN_CONF_PERIP_RATELIMIT &src = Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_SRC];
    QN_CONF_PERIP_RATELIMIT &dst = Conf->PerIpRateLimit[QN_RATELIMIT_PERIP_TYPE_DST];
    if (Pb->persrcipratelimit != nullptr || Pb->perdstipratelimit != nullptr) {
        const bool bySrc = PerIpCounts(Pb->persrcipratelimit);
        const bool byDst = PerIpCounts(Pb->perdstipratelimit);
        if (bySrc) {
            src.PerIpBucketRate = Pb->persrcipratelimit->bandwidth;
            src.PerIpCBS = Pb->persrcipratelimit->commitburstsize;
            Conf->Flags |= QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS | QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE;
        }
        if (byDst) {
            dst.PerIpBucketRate = Pb->perdstipratelimit->bandwidth;
            dst.PerIpCBS = Pb->perdstipratelimit->commitburstsize;
            Conf->Flags |= QN_RATELIMIT_UPDATE_PER_DST_IP_CBS | QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE;
        }
        if (bySrc && byDst)
            Conf->Type = QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH;
        else if (bySrc)
            Conf->Type = QN_RATELIMIT_TYPE_SRCIP_HASH;
        else if (byDst)
            Conf->Type = QN_RATELIMIT_TYPE_DSTIP_HASH;
        else
            Conf->Type = QN_RATELIMIT_TYPE_NORMAL;
        Conf->Flags |= QN_RATELIMIT_UPDATE_TYPE;
    } else {
        if (Pb->has_ratelimitapplytype) {
            Conf->Type = static_cast<uint8_t>(Pb->ratelimitapplytype & 0xffU);
            Conf->Flags |= QN_RATELIMIT_UPDATE_TYPE;
        }
        if (Pb->has_peripbandwidth) {
            src.PerIpBucketRate = Pb->peripbandwidth;
            Conf->Flags |= QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE;
        }
        if (Pb->has_peripcommitburstsize) {
            src.PerIpCBS = Pb->peripcommitburstsize;
            Conf->Flags |= QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS;
        }
    }
    if (QN_IsOrchPersistentConfEnable()) {
        if (Pb->has_historypersistent)
            *IsHistoryPersistent = Pb->historypersistent ? TRUE : FALSE;
        if (Pb->has_persistentflag) {
            if (Pb->persistentflag)
                Conf->Flags |= QN_RATELIMIT_PERSISTENT;
            else
                Conf->Flags &= static_cast<uint16_t>(~QN_RATELIMIT_PERSISTENT);
        }
    }
    if (Pb->has_ratelimitobjid)
        Conf->RateLimitObjId = Pb->ratelimitobjid;
    if (Pb->has_customerid)
        Conf->CustomerId = Pb->customerid;
    return 0;
}

int32_t QN_RatelimitBonusPbToConfRatelimit(const DistRatelimitBonusO2C *Pb, QN_RL_BONUS_TOKENS *Bonus)
{
    if (Pb == nullptr || Bonus == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ratelimit is null!\n");
        return -EINVAL;
    }
    Bonus->RateLimitId = Pb->id;
    if (Pb->has_bonus)
        Bonus->TokenBonus = Pb->bonus;
    if (Pb->has_customerid)
        Bonus->CustomerId = Pb->customerid;
    return 0;
}

int32_t QN_RatelimitAdd(const QN_CONF_RATELIMIT *Conf, BOOL IsHistoryPersistent)
{
    if (Conf == nullptr)
        return -EINVAL;
    _QN_ConfDumpRateLimit(Conf, QN_IMC_RATELIMIT_OP_ADD);
    if (!IsHistoryPersistent)
        return QN_ImcConfSet(QN_IMC_MOD_RATELIMIT, QN_IMC_RATELIMIT_OP_ADD, Conf, sizeof(*Conf));
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int32_t ret = QN_ImcConfGet(QN_IMC_MOD_RATELIMIT, QN_IMC_RATELIMIT_OP_ADD, Conf, sizeof(*Conf), &ack, sizeof(ack));
    if (ret < 0)
        return ret;
    switch (QN_ConfAckStoreAction(&ack, QN_IsFullConfig())) {
    case QN_CONF_STORE_ADD:
        return QN_RtcRateLimitAddPersistentConf(Conf);
    case QN_CONF_STORE_DEL:
        return QN_RtcRateLimitDelPersistentconf(Conf->RateLimitId);
    case QN_CONF_STORE_UPDATE:
        return QN_RtcRateLimitUpdatePersistentConf(Conf);
    case QN_CONF_STORE_NONE:
        break;
    }
    return ret;
}

int32_t QN_RatelimitDel(const QN_CONF_RATELIMIT *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    _QN_ConfDumpRateLimit(Conf, QN_IMC_RATELIMIT_OP_DEL);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int32_t ret = QN_ImcConfGet(QN_IMC_MOD_RATELIMIT, QN_IMC_RATELIMIT_OP_DEL, Conf, sizeof(*Conf), &ack, sizeof(ack));
    if (ret != 0)
        return ret;
    if ((ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) == 0)
        return 0;
    ret = QN_RtcRateLimitDelPersistentconf(Conf->RateLimitId);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "del ratelimit(%u) failed(%d):%s\n", Conf->RateLimitId, ret, strerror(-ret));
    return ret;
}

int32_t QN_RatelimitUpdateBonus(const QN_RL_BONUS_TOKENS *Bonus)
{
    if (Bonus == nullptr)
        return -EINVAL;
    _QN_ConfDumpRateLimitBonus(Bonus);
    return QN_ImcConfSet(QN_IMC_MOD_RATELIMIT, QN_IMC_RATELIMIT_OP_BONUS_TOKENS, Bonus, sizeof(*Bonus));
}

namespace {

// Add and delete convert alike; the delete sends the whole record, of which the datapath reads
// CustomerId and RateLimitId.
int32_t ConfigOne(DistributeRatelimit *Item, bool Add)
{
    QN_CONF_RATELIMIT conf;
    memset(&conf, 0, sizeof(conf));
    BOOL history = FALSE;
    int32_t ret = QN_DistributeRatelimitPbToConfRatelimit(Item, &conf, &history);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans ratelimit protobuf msg to struct failed(%d:%s)\n", -ret,
                     strerror(-ret));
        return ret;
    }
    ret = Add ? QN_RatelimitAdd(&conf, history) : QN_RatelimitDel(&conf);
    if (ret != 0 && Add)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add ratelimit config failed(%d:%s)\n", -ret, strerror(-ret));
    else if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "delete ratelimit config failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

} // namespace

int32_t _QN_ConfigAddRatelimit(DistributeRatelimit *Item)
{
    return ConfigOne(Item, true);
}

int32_t _QN_ConfigDelRatelimit(DistributeRatelimit *Item)
{
    return ConfigOne(Item, false);
}

int32_t QN_ConfigRatelimit(DistributeRatelimit *Item, uint32_t Method)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid  RateLimit");
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddRatelimit(Item);
    case QN_METHOD_DELETE:
        return _QN_ConfigDelRatelimit(Item);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "RateLimit unsupport method of configure:%u\n", Method);
        return -EINVAL;
    }
}

int32_t QN_ConfigRatelimitReportConf(RateLimitReportConf *)
{
    return 0;
}

int QN_ConfigRatelimitBonus(DistRatelimitBonusO2C *Bonus)
{
    QN_RL_BONUS_TOKENS rec;
    memset(&rec, 0, sizeof(rec));
    int32_t ret = QN_RatelimitBonusPbToConfRatelimit(Bonus, &rec);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans ratelimit bonus protobuf msg to struct failed(%d:%s)\n", -ret,
                     strerror(-ret));
        return ret;
    }
    ret = QN_RatelimitUpdateBonus(&rec);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "update ratelimit config failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

namespace {

int32_t ConfRatelimit(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigRatelimit(Task->distributeratelimit, Task->method);
}

int32_t ConfRatelimitReport(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigRatelimitReportConf(Task->ratelimitreportconf);
}

int RecvRatelimitBonus(uint16_t, PayloadType *PayLoad)
{
    BaseType *mb = PayLoad->msgbase;
    return mb->ratelimitbonus != nullptr ? QN_ConfigRatelimitBonus(mb->ratelimitbonus) : -EINVAL;
}

} // namespace

void QN_AgentRatelimitRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_DISTRIBUTE_RATELIMIT, ConfRatelimit);
    QN_AgentConfigureRegister(QN_CATEGORY_RATELIMIT_REPORT_CONF, ConfRatelimitReport);
    QN_AgentRecvRegister(203, RecvRatelimitBonus);
}
