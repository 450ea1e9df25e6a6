// The engines' IMC module (8) in its least form: the request checks the real handler makes, then
// the record applied to every engine there is, in id order, stopping at the first refusal (engines
// before it keep the new value). Without engines a well-formed request answers 0. The transparent
// connection's tcpFlags bit and the dispatch commands come with the handler itself.
#include <errno.h>
#include <string.h>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "qnconn/dp_modules.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

int32_t ApplyToEngines(const QN_CONF_ENGINE &Conf)
{
    const uint8_t n = QN_EngineNum();
    for (uint8_t id = 0; id < n; id++) {
        int ret;
        if (Conf.ConfType == QN_CONF_ENGINE_TYPE_NONE)
            ret = QN_BaseDpConfEngineSet(id, &Conf.Conf);
        else if (Conf.ConfType == QN_CONF_ENGINE_TYPE_MULTI)
            ret = QN_BaseDpConfEngineMultiSet(id, &Conf.MultiConf);
        else
            ret = QN_BaseDpConfEnginePcapIpFilterSet(id, &Conf.PcapIpFilterConf);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_ENGINE, QN_LOG_LEVEL_ERROR, "Engine conf set failed(%d), engine(%u) type(%u).\n", ret,
                   unsigned(id), unsigned(Conf.ConfType));
            return ret;
        }
    }
    return 0;
}

QN_ERR_T EngineImcConf(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    int32_t rc = 0;
    if (hdr.OpType != QN_IMC_ENGINE_OPTYPE_SET || hdr.PayloadBytes != sizeof(QN_CONF_ENGINE)) {
        rc = -EINVAL;
    } else {
        QN_CONF_ENGINE conf;
        memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
        if (conf.ConfType != QN_CONF_ENGINE_TYPE_NONE && conf.ConfType != QN_CONF_ENGINE_TYPE_MULTI &&
            conf.ConfType != QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER)
            rc = -EINVAL;
        else
            rc = ApplyToEngines(conf);
    }
    QN_ImcReplyInitHdr(Msg, rc);
    return rc;
}

} // namespace

int QN_EngineImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_ENGINE, EngineImcConf);
}

void QN_EngineImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_ENGINE);
}
