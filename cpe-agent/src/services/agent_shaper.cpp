#include "cpe-agent/src/services/agent_shaper.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/conf_ack_store.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_recovery.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

constexpr size_t kBandEntries = 8;
constexpr uint32_t kPriorityMax = 8;

void AppendBand(std::string *Out, const char *Name, const QN_CONF_ENGINE_BANDLIMIT &B)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "%s:{ ShaperId=%u SharePriority=%u Num=%u %s:{", Name, B.ShaperId, B.SharePriority,
             B.Num, Name);
    *Out += buf;
    for (uint8_t i = 0; i < B.Num && i < kBandEntries; i++) {
        snprintf(buf, sizeof(buf), " { Priority=%u Inkbps=%u Outkbps=%u } ", B.BandLimit[i].Priority,
                 B.BandLimit[i].Inkbps, B.BandLimit[i].Outkbps);
        *Out += buf;
    }
    *Out += "} }";
}

// One band list of the message into Band: -22 for a list that is not there, longer than 8, or
// with a missing entry or a priority above 8.
int32_t PbToBand(size_t N, BandwidthLimit **List, QN_CONF_ENGINE_BANDLIMIT *Band, const char *Invalid, const char *Null,
                 const char *TooHigh)
{
    if (N == 0)
        return 0;
    if (List == nullptr || N > kBandEntries) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", Invalid);
        return -EINVAL;
    }
    Band->Num = static_cast<uint8_t>(N);
    for (size_t i = 0; i < N; i++) {
        if (List[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Engine %sbandwidth limit[%zu] is null\n", Null, i);
            return -EINVAL;
        }
        if (List[i]->priority > kPriorityMax) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Engine %sbandwidth limit[%zu] priority is more than %u\n", TooHigh, i,
                         kPriorityMax);
            return -EINVAL;
        }
        Band->BandLimit[i].Priority = static_cast<uint8_t>(List[i]->priority);
        Band->BandLimit[i].Inkbps = List[i]->inkbps;
        Band->BandLimit[i].Outkbps = List[i]->outkbps;
    }
    return 0;
}

using ShaperOp = int32_t (*)(const QN_CONF_SHAPER *, BOOL);

int32_t ConfigShapers(Shaper **List, size_t Count, bool Add)
{
    if (Count > 0 && List == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid Shaper param: ShaperNum = %zd, ShaperPb = %p\n", Count,
                     static_cast<void *>(List));
        return -EINVAL;
    }
    int32_t ret = 0;
    for (size_t i = 0; i < Count; i++) {
        if (List[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ShaperPb[%zu] = NULL failed\n", i);
            return -EINVAL;
        }
        QN_CONF_SHAPER conf;
        memset(&conf, 0, sizeof(conf));
        BOOL history = Add ? FALSE : TRUE;
        ret = QN_PbToConfShaper(List[i], &conf, &history);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans shaper protobuf to datapath conf failed(%d:%s)\n", -ret,
                         strerror(-ret));
            return ret;
        }
        ret = Add ? QN_AgentShaperAdd(&conf, history) : QN_AgentShaperDel(&conf, history);
        if (ret != 0) {
            if (Add)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "shaper add failed(%d:%s)\n", -ret, strerror(-ret));
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "shaper del failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return ret;
}

} // namespace

int32_t _QN_ConfDumpShaper(const QN_CONF_SHAPER *Conf, uint16_t Op)
{
    if (Op != QN_IMC_TYPE_SHAPER_ADD && Op != QN_IMC_TYPE_SHAPER_DEL)
        return -EINVAL;
    std::string line = Op == QN_IMC_TYPE_SHAPER_ADD ? "Shaper Add: " : "Shaper Delete: ";
    char buf[256];
    snprintf(buf, sizeof(buf),
             "ShaperId=%u PersistentFlag=%u SharedNum=%u WanKbps=%u WanInKbps=%u InBurstMs=%u OutBurstMs=%u ",
             Conf->ShaperId, Conf->PersistentFlag, Conf->SharedNum, Conf->WanKbps, Conf->WanInKbps, Conf->InBurstMs,
             Conf->OutBurstMs);
    line += buf;
    line += "BandDist:{";
    for (uint8_t v : Conf->BandDist)
        line += " " + std::to_string(v) + " ";
    line += "} ";
    AppendBand(&line, "BandLimit", Conf->BandLimit);
    line += " ";
    AppendBand(&line, "GuaranteeBandLimit", Conf->GuaranteeBandLimit);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", line.c_str());
    return 0;
}

int32_t QN_PbToConfShaper(const Shaper *Pb, QN_CONF_SHAPER *Conf, BOOL *HistoryPersistent)
{
    if (Pb == nullptr || Conf == nullptr || HistoryPersistent == nullptr)
        return -EINVAL;
    if (QN_IsOrchPersistentConfEnable()) {
        *HistoryPersistent = Pb->historypersistent ? TRUE : FALSE;
        Conf->PersistentFlag = Pb->persistentflag ? 1 : 0;
    }
    Conf->ShaperId = static_cast<uint8_t>(Pb->shaperid);
    Conf->WanKbps = Pb->wankbps;
    Conf->WanInKbps = Pb->waninkbps;
    Conf->InBurstMs = static_cast<uint16_t>(Pb->inburstms);
    Conf->OutBurstMs = static_cast<uint16_t>(Pb->outburstms);
    Conf->SharedNum = Pb->has_sharednum ? static_cast<uint8_t>(Pb->sharednum) : 1;
    if (Pb->n_bandwidthdist != 0) {
        if (Pb->bandwidthdist == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "bandwidth dist is null\n");
            return -EINVAL;
        }
        if (Pb->n_bandwidthdist != kBandEntries) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "bandwidth dist must be %u\n", static_cast<unsigned>(kBandEntries));
            return -EINVAL;
        }
        for (size_t i = 0; i < kBandEntries; i++)
            Conf->BandDist[i] = static_cast<uint8_t>(Pb->bandwidthdist[i]);
    }
    Conf->BandLimit.ShaperId = Conf->ShaperId;
    Conf->BandLimit.SharePriority = static_cast<uint8_t>(Pb->sharedpriority);
    int32_t ret = PbToBand(Pb->n_bandwidthlimit, Pb->bandwidthlimit, &Conf->BandLimit,
                           "Input bandwidth limit is invalid\n", "", "");
    if (ret != 0)
        return ret;
    Conf->GuaranteeBandLimit.ShaperId = Conf->ShaperId;
    Conf->GuaranteeBandLimit.SharePriority = static_cast<uint8_t>(Pb->sharedpriority);
    return PbToBand(Pb->n_guaranteebandwidth, Pb->guaranteebandwidth, &Conf->GuaranteeBandLimit,
                    "Input guarantee bandwidth limit is invalid\n", "guarantee ", "guarantee ");
}

int32_t _QN_RtcShaperConfAddAndPersist(const QN_CONF_SHAPER *Conf)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int32_t ret = QN_ImcConfGet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_ADD, Conf, sizeof(*Conf), &ack, sizeof(ack));
    if (ret < 0)
        return ret;
    switch (QN_ConfAckStoreAction(&ack, QN_IsFullConfig())) {
    case QN_CONF_STORE_ADD:
        return QN_RtcShaperAddPersistentConf(Conf);
    case QN_CONF_STORE_DEL:
        return QN_RtcShaperDelPersistentConf(Conf->ShaperId);
    case QN_CONF_STORE_UPDATE:
        return QN_RtcShaperUpdatePersistentConf(Conf);
    case QN_CONF_STORE_NONE:
        break;
    }
    return 0;
}

int32_t QN_AgentShaperAdd(const QN_CONF_SHAPER *Conf, BOOL HistoryPersistent)
{
    if (Conf == nullptr)
        return -EINVAL;
    _QN_ConfDumpShaper(Conf, QN_IMC_TYPE_SHAPER_ADD);
    int32_t ret;
    if (!HistoryPersistent) {
        ret = QN_ImcConfSet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_ADD, Conf, sizeof(*Conf));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfSet shaper failed(%d):%s\n", ret, strerror(-ret));
        return ret;
    }
    ret = _QN_RtcShaperConfAddAndPersist(Conf);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_RtcShaperConfAddAndPersist failed(%d):%s\n", ret, strerror(-ret));
    return ret;
}

int32_t QN_AgentShaperDel(const QN_CONF_SHAPER *Conf, BOOL HistoryPersistent)
{
    if (Conf == nullptr)
        return -EINVAL;
    _QN_ConfDumpShaper(Conf, QN_IMC_TYPE_SHAPER_DEL);
    int32_t ret;
    if (!HistoryPersistent) {
        ret = QN_ImcConfSet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_DEL, Conf, sizeof(*Conf));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfSet shaper failed(%d):%s\n", ret, strerror(-ret));
        return ret;
    }
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    ret = QN_ImcConfGet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_DEL, Conf, sizeof(*Conf), &ack, sizeof(ack));
    if (ret != 0)
        return ret;
    ret = QN_RtcShaperDelPersistentConf(Conf->ShaperId);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "del persistent conf failed(%d):%s\n", ret, strerror(-ret));
    return ret;
}

int32_t QN_AgentShaperGetById(uint8_t ShaperId, QN_CONF_SHAPER *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Shaper Get, ShaperId: %u\n", ShaperId);
    QN_CONF_SHAPER req;
    memset(&req, 0, sizeof(req));
    req.ShaperId = ShaperId;
    return QN_ImcConfGet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_GET, &req, sizeof(req), Conf, sizeof(*Conf));
}

int32_t QN_ConfigAddShaper(Shaper **List, size_t Count)
{
    return ConfigShapers(List, Count, true);
}

int32_t QN_ConfigDelShaper(Shaper **List, size_t Count)
{
    return ConfigShapers(List, Count, false);
}

int32_t QN_ConfigSetDefaultShaper(void)
{
    QN_CONF_SHAPER conf;
    memset(&conf, 0, sizeof(conf));
    conf.ShaperId = 0;
    conf.SharedNum = 1;
    conf.WanKbps = 1000000;
    conf.WanInKbps = 1000000;
    conf.InBurstMs = 4;
    conf.OutBurstMs = 4;
    return QN_AgentShaperAdd(&conf, FALSE);
}

int32_t QN_AgentInitShaper(void)
{
    int32_t ret = QN_RtcShaperPersistentConfRecovery();
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recover shaper conf failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

namespace {

int32_t ConfShaper(BaseConfigureO2C *Task, char *, size_t *)
{
    const uint32_t m = Task->method;
    if (m == QN_METHOD_ADD || m == QN_METHOD_EDIT)
        return QN_ConfigAddShaper(Task->shaper, Task->n_shaper);
    if (m == QN_METHOD_DELETE)
        return QN_ConfigDelShaper(Task->shaper, Task->n_shaper);
    return -EINVAL;
}

} // namespace

void QN_AgentShaperRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_SHAPER, ConfShaper);
}
