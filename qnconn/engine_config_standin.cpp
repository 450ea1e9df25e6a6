// The engines' IMC module (8) in its least form: the request checks the real handler makes
// before it touches an engine, and 0 for a well-formed request. Replaced by the handler itself.
#include <errno.h>

#include "qnconn/dp_modules.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

QN_ERR_T EngineImcConf(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    int32_t rc = 0;
    if (hdr.OpType != QN_IMC_ENGINE_OPTYPE_SET || hdr.PayloadBytes != sizeof(QN_CONF_ENGINE)) {
        rc = -EINVAL;
    } else {
        const uint8_t kind = static_cast<uint8_t>(Msg->FlexBuf[QN_IMC_HDR_LEN]);
        if (kind != QN_CONF_ENGINE_TYPE_NONE && kind != QN_CONF_ENGINE_TYPE_MULTI &&
            kind != QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER)
            rc = -EINVAL;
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
