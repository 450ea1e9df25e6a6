// The rate limiter's start, its IMC module 10 and its packet checks in their least form: the
// module keeps the rate limits it is given (with their acknowledgements) and limits nothing.
// Replaced by the module itself.
#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>
#include <utility>

#include "qnconn/base/module_standin.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_records.h"

QN_MODULE_STANDIN_LOWMEM(QN_RateLimitInit, QN_RateLimitExit)

namespace {

constexpr int32_t kErrRateLimitNotExist = 15000;
constexpr size_t kRateLimitArgLen = 24;
constexpr size_t kRateLimitMax = 65536; // the table's bound, so that no sender can grow it further

std::mutex s_RlLock;
std::map<std::pair<uint32_t, uint32_t>, QN_CONF_RATELIMIT> s_RateLimits; // (CustomerId, RateLimitId)

QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code, const QN_CONF_ACK *Ack)
{
    QN_ImcReplyInitHdr(Msg, Code);
    if (Ack == nullptr)
        return Code;
    int rc = QN_ImcSafeSetReplyPayload(Msg, Ack, sizeof(*Ack));
    return rc != 0 ? rc : Code;
}

} // namespace

// Operations 1 (add or update, acknowledged), 2 (delete, acknowledged), 3 (bonus), 5 (the
// limiter's arguments) and 6 (flush); anything else, or a short payload, is -22.
QN_ERR_T _QNCon_RLImcConf(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const char *payload = Msg->FlexBuf + QN_IMC_HDR_LEN;
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    std::lock_guard<std::mutex> guard(s_RlLock);
    switch (hdr.OpType) {
    case QN_IMC_RATELIMIT_OP_ADD:
    case QN_IMC_RATELIMIT_OP_DEL: {
        if (hdr.PayloadBytes < sizeof(QN_CONF_RATELIMIT))
            return Reply(Msg, -EINVAL, nullptr);
        QN_CONF_RATELIMIT rl;
        memcpy(&rl, payload, sizeof(rl));
        auto it = s_RateLimits.find({rl.CustomerId, rl.RateLimitId});
        if (it != s_RateLimits.end() && (it->second.Flags & QN_RATELIMIT_PERSISTENT) != 0)
            ack.Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if (hdr.OpType == QN_IMC_RATELIMIT_OP_DEL) {
            if (it != s_RateLimits.end())
                s_RateLimits.erase(it);
            return Reply(Msg, 0, &ack);
        }
        if (it == s_RateLimits.end() && s_RateLimits.size() >= kRateLimitMax)
            return Reply(Msg, -ENOSPC, &ack);
        if (it != s_RateLimits.end())
            ack.Flags |= QN_CONF_ACK_IS_UPDATE;
        if ((rl.Flags & QN_RATELIMIT_PERSISTENT) != 0)
            ack.Flags |= QN_CONF_ACK_NEW_PERSISTENT;
        s_RateLimits[{rl.CustomerId, rl.RateLimitId}] = rl;
        return Reply(Msg, 0, &ack);
    }
    case QN_IMC_RATELIMIT_OP_BONUS_TOKENS: {
        if (hdr.PayloadBytes < sizeof(QN_RL_BONUS_TOKENS))
            return Reply(Msg, -EINVAL, nullptr);
        QN_RL_BONUS_TOKENS bonus;
        memcpy(&bonus, payload, sizeof(bonus));
        const bool known = s_RateLimits.count({bonus.CustomerId, bonus.RateLimitId}) != 0;
        return Reply(Msg, known ? 0 : -kErrRateLimitNotExist, nullptr);
    }
    case QN_IMC_RATELIMIT_OP_CFG:
        return Reply(Msg, hdr.PayloadBytes < kRateLimitArgLen ? -EINVAL : 0, nullptr);
    case QN_IMC_RATELIMIT_OP_FLUSH:
        s_RateLimits.clear();
        return Reply(Msg, 0, nullptr);
    default:
        return Reply(Msg, -EINVAL, nullptr);
    }
}

int QN_RateLimitImcConfInit(void)
{
    int ret = QN_ModuleStandinStart("QN_RateLimitImcConfInit");
    if (ret == 0)
        ret = QN_ImcConfRegister(QN_IMC_MOD_RATELIMIT, _QNCon_RLImcConf);
    return ret;
}

void QN_RateLimitImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_RATELIMIT);
    QN_ModuleStandinStop("QN_RateLimitImcConfInit");
    std::lock_guard<std::mutex> guard(s_RlLock);
    s_RateLimits.clear();
}

// No limiter exists: every packet passes and no flow is throttled.
void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status)
{
    (void)FlowData;
    (void)Status;
}

void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData)
{
    (void)Status;
    (void)FlowData;
}

uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData)
{
    (void)FlowData;
    return 0;
}

int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status)
{
    (void)Packet;
    (void)IsIpv4;
    (void)Src;
    (void)Dst;
    (void)Direction;
    (void)Status;
    return 1;
}

uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status)
{
    (void)Status;
    return 0;
}

// Nothing is limited, so there is nothing to report.
void QN_RateLimitReport(void) {}

// Kept rate limits have no memory index of their own yet: a known one answers its position in
// the customer-and-id order, counted from 1.
int QN_RateLimitMemIndexGet(uint32_t CustomerId, uint32_t RateLimitId, uint32_t *Index)
{
    std::lock_guard<std::mutex> guard(s_RlLock);
    auto it = s_RateLimits.find({CustomerId, RateLimitId});
    if (it == s_RateLimits.end())
        return -kErrRateLimitNotExist;
    *Index = static_cast<uint32_t>(std::distance(s_RateLimits.begin(), it)) + 1;
    return 0;
}
