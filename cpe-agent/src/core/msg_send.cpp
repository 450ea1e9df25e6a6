#include "cpe-agent/src/core/msg_send.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/agent_status.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr uint32_t kIdWrap = 0x7ffffffe;
std::atomic<uint32_t> s_Transactionid{0};

} // namespace

uint32_t _QN_AgentGetTransactionId(void)
{
    uint32_t cur = s_Transactionid.load();
    uint32_t next;
    do {
        next = cur >= kIdWrap ? 0 : cur + 1;
    } while (!s_Transactionid.compare_exchange_weak(cur, next));
    return next;
}

void _QN_AgentSetTransactionId(uint32_t Next)
{
    s_Transactionid.store(Next == 0 ? kIdWrap : Next - 1);
}

BOOL _QN_SendMsgStatusCheck(uint16_t Type)
{
    int status = QN_GetAgentStatus();
    if (status == QN_AGENT_STATUS_BACKUP)
        return FALSE;
    if (Type == 615 || status == QN_AGENT_STATUS_RUNNING)
        return TRUE;
    if (status == QN_AGENT_STATUS_LOGIN)
        return Type == 401 || Type == 421 ? TRUE : FALSE;
    if (status == QN_AGENT_STATUS_PENDING || status == QN_AGENT_STATUS_RECONNECTING)
        return Type == 419 || Type == 421 || Type == 433 ? TRUE : FALSE;
    return FALSE;
}

int QN_SendMsg(QN_MSG *PMsg, BaseType *Base, uint16_t Type, int32_t Errorcode, const char *ErrorMsg)
{
    if (PMsg == nullptr || PMsg->Payload == nullptr || !_QN_SendMsgStatusCheck(Type))
        return -EINVAL;
    PayloadType *env = PMsg->Payload;
    env->msgbase = Base;
    env->netid = 0;
    env->has_transactionid = 1;
    if (PMsg->TransactionId == 0) {
        PMsg->TransactionId = _QN_AgentGetTransactionId();
        env->transactionid = PMsg->TransactionId;
    } else {
        env->transactionid = PMsg->TransactionId > kIdWrap ? PMsg->TransactionId - 0x7fffffff : PMsg->TransactionId;
    }
    if (Errorcode != 0) {
        env->has_errorcode = 1;
        env->errorcode = static_cast<uint32_t>(Errorcode);
    }
    if (ErrorMsg != nullptr && ErrorMsg[0] != '\0') {
        size_t len = strlen(ErrorMsg) + 1;
        auto *copy = static_cast<char *>(QN_GetMsgFieldBuffer(PMsg, len));
        if (copy == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg is too long\n");
            return -EOVERFLOW;
        }
        memcpy(copy, ErrorMsg, len);
        env->errormsg = copy;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ErrorMsg : %s\n", copy);
    }
    if (PMsg->Timestamp == 0)
        PMsg->Timestamp = QN_GetMsgAgeMs();
    // The envelope is sized before it is packed: what would not fit the wire area, or in legacy
    // mode its enciphered form the frame, is refused here, where the sender sees it.
    size_t packed = payload_type__get_packed_size(env);
    bool tls = QN_PlatformGetClientMode() != 0;
    size_t hs = tls ? sizeof(QN_MSG_HEADER_V3) : sizeof(QN_MSG_HEADER_V2);
    if (packed > (tls ? QN_MSG_DATA_SIZE - hs : QN_MSG_V2_PAYLOAD_MAX))
        return -EINVAL;
    payload_type__pack(env, PMsg->Data + hs);
    uint32_t dev = QN_PlatformGetDeviceId();
    if (tls) {
        QN_MSG_HEADER_V3 *h = PMsg->U.HeaderV3;
        h->Version = QN_MSG_HEADER_V3_VERSION;
        h->_Reserved = 0;
        h->Checksum = 0;
        h->Len = static_cast<uint32_t>(packed);
        h->OrchId = static_cast<uint16_t>(QN_PlatformGetOrchId());
        h->CustomerId = QN_PlatformGetCustomerId();
        h->ClientId = dev & 0xFFFF;
        h->Type = Type;
        h->TransactionId = env->transactionid;
    } else {
        QN_MSG_HEADER_V2 *h = PMsg->U.HeaderV2;
        h->VerMagic = QN_MSG_HEADER_V2_MAGIC;
        h->Len = static_cast<uint32_t>(packed);
        h->OrchId = static_cast<uint16_t>(QN_PlatformGetOrchId());
        h->CustomerId = QN_PlatformGetCustomerId();
        h->ClientId = static_cast<uint16_t>(dev);
        h->Type = Type;
        h->TransactionId = env->transactionid;
    }
    QN_PrintMsg(&env->base, Type, QN_MSG_SEND);
    return QN_InsertMsgQueue(PMsg);
}
