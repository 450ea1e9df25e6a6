#include "librtc/dp_command_standin.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Rules;
std::vector<std::string> s_LttNotifies;
// The set module's text commands.
const uint16_t kIpsetCmdType = 3;

} // namespace

int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len)
{
    if (RuleStr == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Rules.emplace_back(RuleStr, Len);
    return 0;
}

// The rule statistics list comes with the command client: until then there is none.
QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *)
{
    return nullptr;
}

void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, Head)
    {
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
    }
    QN_LibrtcMemFree(Head);
}

int QN_RTCIpsetTestEntry(const char *Name, const char *Entry)
{
    return Name == nullptr || Entry == nullptr ? -EINVAL : -ENOENT;
}

int QN_RTCMonitorGenlSendLttNotify(const void *Notify, uint32_t Len)
{
    if (Notify == nullptr || Len != 64)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    s_LttNotifies.emplace_back(static_cast<const char *>(Notify), Len);
    return 0;
}

std::vector<std::string> QN_DpCommandStandinLttNotifies(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_LttNotifies;
}

std::vector<std::string> QN_DpCommandStandinRules(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Rules;
}

void QN_DpCommandStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Rules.clear();
    s_LttNotifies.clear();
}

int QN_RTCIpsetCmd(const char *Cmd, uint32_t Len)
{
    if (Cmd == nullptr)
        return -EINVAL;
    const std::string text(Cmd, strnlen(Cmd, Len));
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", text.c_str());
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(0);
    if (desc == nullptr)
        return -ENOMEM;
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_IPSET, kIpsetCmdType);
    int rc = QN_DispatchPut(desc, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    if (rc == 0)
        rc = QN_DispatchConfigure(desc);
    // The reply is the datapath's result code and nothing else.
    if (rc == 0 && QN_DispathUsedSize(desc) < sizeof(int32_t))
        rc = -EBADMSG;
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set command exchange with the datapath failed(%d)\n", rc);
        QN_DispatchFreeDesc(desc);
        return -ENOMEM;
    }
    rc = QN_DispatchGetRetCode(desc);
    QN_DispatchFreeDesc(desc);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d (cmd:%s)\n", rc, text.c_str());
    return rc;
}
