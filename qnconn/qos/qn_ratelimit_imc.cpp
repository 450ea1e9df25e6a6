// IMC module 10 (records from the agent) and dispatch module 9 (text commands and the table
// dump) of the rate limiter.
#include <errno.h>
#include <string.h>

#include <string>

#include "qnconn/qos/qn_ratelimit_dp.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"

// Takes rate limiter requests from two channels and turns them into control calls. IMC messages
// enter through _QNCon_RLImcConf, which picks a handler by OpType; a handler with a record checks
// the payload length, copies the record out and calls a QN_CtlRL function, whose result goes back
// in the reply header. Dispatch requests enter through _QN_RatelimitConfigFunc, which runs a text
// command for root or prints the table. QN_RateLimitImcConfInit registers both entry points and
// takes the first back if the second fails.
#define QN_RL_CONN_ERR(Format, ...) QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

namespace {

// Room for the longest entry line (about 530 characters with every value at its widest).
constexpr uint32_t kDumpBuf = 1024;

// The request's result travels in the reply header, while the return value tells only whether the
// acknowledgement could be attached: a refused add still returns 0 here when its reply is
// complete.
QN_ERR_T ReplyWithAck(QN_FLEXIBLE_MSG *Msg, int32_t Code, const QN_CONF_ACK *Ack)
{
    QN_ImcReplyInitHdr(Msg, Code);
    int rc = QN_ImcSafeSetReplyPayload(Msg, Ack, sizeof(*Ack));
    if (rc != 0)
        QN_RL_CONN_ERR("add conf_ack failed,ret=%d", rc);
    return rc;
}

QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code)
{
    QN_ImcReplyInitHdr(Msg, Code);
    return Code;
}

QN_ERR_T _QNCon_ConfAddRateLimit(QN_FLEXIBLE_MSG *Msg, uint64_t Len, const char *Payload)
{
    QN_CONF_ACK ack;
    // Zeroed because the struct goes into the reply as a whole, also when the record was too short
    // to be applied.
    memset(&ack, 0, sizeof(ack));
    int32_t ret;
    // A longer payload is accepted and its tail ignored; a shorter one would make the copy below
    // read past its end.
    if (Len < sizeof(QN_CONF_RATELIMIT)) {
        ret = -EINVAL;
        QN_RL_CONN_ERR("FlexMsg Err,ret=%d", ret);
    } else {
        QN_CONF_RATELIMIT conf;
        // Copied out because a char buffer promises no alignment for the struct.
        memcpy(&conf, Payload, sizeof(conf));
        ret = QN_CtlRLAdd(&conf, &ack);
        if (ret < 0)
            QN_RL_CONN_ERR("ratelimit add failed,ret=%d", ret);
    }
    return ReplyWithAck(Msg, ret, &ack);
}

QN_ERR_T _QNCon_ConfDelRateLimit(QN_FLEXIBLE_MSG *Msg, uint64_t Len, const char *Payload)
{
    QN_CONF_ACK ack;
    // QN_CtlRLDelete only adds flags, so they must start at zero.
    memset(&ack, 0, sizeof(ack));
    int32_t ret;
    // A delete carries the same record as an add, though only its two ids are used.
    if (Len < sizeof(QN_CONF_RATELIMIT)) {
        ret = -EINVAL;
        QN_RL_CONN_ERR("FlexMsg Err,ret=%d", ret);
    } else {
        QN_CONF_RATELIMIT conf;
        memcpy(&conf, Payload, sizeof(conf));
        ret = QN_CtlRLDelete(conf.CustomerId, conf.RateLimitId, &ack);
        if (ret < 0)
            QN_RL_CONN_ERR("ratelimit del entry failed,ret=%d", ret);
    }
    return ReplyWithAck(Msg, ret, &ack);
}

QN_ERR_T _QNCon_ConfBonusTokens(QN_FLEXIBLE_MSG *Msg, uint64_t Len, const char *Payload)
{
    if (Len < sizeof(QN_RL_BONUS_TOKENS)) {
        QN_RL_CONN_ERR("FlexMsg Err,ret=%d", -EINVAL);
        return Reply(Msg, -EINVAL);
    }
    QN_RL_BONUS_TOKENS bonus;
    memcpy(&bonus, Payload, sizeof(bonus));
    int ret = QN_CtlRLBonusAdd(&bonus);
    if (ret < 0)
        QN_RL_CONN_ERR("ratelimit add Bonus Tokens failed,ret=%d", ret);
    return Reply(Msg, ret);
}

QN_ERR_T _QNCon_ConfSetRateLimit(QN_FLEXIBLE_MSG *Msg, uint64_t Len, const char *Payload)
{
    if (Len < sizeof(QN_RL_ARGU)) {
        QN_RL_CONN_ERR("FlexMsg Err,ret=%d", -EINVAL);
        return Reply(Msg, -EINVAL);
    }
    QN_RL_ARGU argu;
    memcpy(&argu, Payload, sizeof(argu));
    return Reply(Msg, QN_CtlRLArgSet(&argu));
}

void _QN_RatelimitConfigGet(QN_DISPATCH_DESC *Desc)
{
    char buf[kDumpBuf];
    if (QN_RateLimitTblInfoPrintf(buf, sizeof(buf)) <= 0)
        return;
    QN_DispatchPrintf(Desc, "%s\n", buf);
    buf[0] = '\0';
    // The id range is fixed before the loop: with two blocks, ids 0 to 2047 are tried, and a block
    // added during the dump is not visited.
    const uint32_t end = static_cast<uint32_t>(QN_RateLimitBlockNumGet()) * QN_RL_BLOCK_SIZE;
    for (uint32_t mid = 0; mid < end; mid++) {
        // Ids without an instance are skipped, so gaps print nothing.
        if (QN_RateLimitPrintf(mid, buf, sizeof(buf)) == -QN_ERR_RATELIMIT_NOT_EXIST)
            continue;
        QN_DispatchPrintf(Desc, "%s\n", buf);
        // Emptied so that a call that writes nothing cannot repeat the previous line.
        buf[0] = '\0';
    }
}

QN_DISPATCH_DESC *_QN_RatelimitConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const uint16_t type = hdr->Type;
    switch (type) {
    case QN_DISPATCH_TYPE_RATELIMIT_ADD:
    case QN_DISPATCH_TYPE_RATELIMIT_DEL:
    case QN_DISPATCH_TYPE_RATELIMIT_UPD:
    case QN_DISPATCH_TYPE_RATELIMIT_CFG: {
        // Every text command may change the table: root only; the desktop owner reads the dump.
        if (QN_DispatchRequestUid() != 0) {
            QN_DispatchSetRetCode(Desc, -EACCES);
            return Desc;
        }
        // Length includes the header; the comparison keeps a shorter value from wrapping around to
        // a huge unsigned size.
        const uint32_t frame = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
        const char *payload = QN_DispatchPayload(Desc);
        // The text need not be terminated within the frame: strnlen stops at its end, and the
        // string adds the terminator that c_str() passes on.
        const std::string text(payload, strnlen(payload, frame));
        QN_DispatchSetRetCode(Desc, QN_RateLimitCmdHandle(text.c_str(), static_cast<int>(text.size())));
        return Desc;
    }
    case QN_DISPATCH_TYPE_RATELIMIT_GET:
        _QN_RatelimitConfigGet(Desc);
        return Desc;
    default:
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
}

} // namespace

QN_ERR_T _QNCon_RLImcConf(QN_FLEXIBLE_MSG *Msg)
{
    // Taken by value, since the handlers build the reply in this same message.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const char *payload = Msg->FlexBuf + QN_IMC_HDR_LEN;
    switch (hdr.OpType) {
    case QN_IMC_RATELIMIT_OP_ADD:
        return _QNCon_ConfAddRateLimit(Msg, hdr.PayloadBytes, payload);
    case QN_IMC_RATELIMIT_OP_DEL:
        return _QNCon_ConfDelRateLimit(Msg, hdr.PayloadBytes, payload);
    case QN_IMC_RATELIMIT_OP_BONUS_TOKENS:
        return _QNCon_ConfBonusTokens(Msg, hdr.PayloadBytes, payload);
    case QN_IMC_RATELIMIT_OP_CFG:
        return _QNCon_ConfSetRateLimit(Msg, hdr.PayloadBytes, payload);
    case QN_IMC_RATELIMIT_OP_FLUSH:
        return Reply(Msg, QN_CtlRLFlush());
    default:
        return Reply(Msg, -EINVAL);
    }
}

int QN_RatelimitConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_RATELIMIT, _QN_RatelimitConfigFunc);
}

void QN_RatelimitConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_RATELIMIT, _QN_RatelimitConfigFunc);
}

int QN_RateLimitImcConfInit(void)
{
    int ret = QN_ImcConfRegister(QN_IMC_MOD_RATELIMIT, _QNCon_RLImcConf);
    if (ret != 0) {
        QN_RL_CONN_ERR("Register Ratelimit Imc Config Function failed, ret=%d", ret);
        return ret;
    }
    ret = QN_RatelimitConfigInit();
    if (ret != 0) {
        QN_RL_CONN_ERR("Register Dispatch Config Function failed, ret=%d", ret);
        // Undoes the first registration, so a failed init leaves no handler behind and needs no
        // exit call.
        QN_ImcConfUnregister(QN_IMC_MOD_RATELIMIT);
    }
    return ret;
}

void QN_RateLimitImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_RATELIMIT);
    QN_RatelimitConfigExit();
}
