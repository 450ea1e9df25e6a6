#include "cpe-agent/src/core/agent_login.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_version.h"
#include "cpe-agent/src/base/device_info.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "librtc/dp_query.h"
#include "librtc/rtc_query.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"

namespace {

void GetMobileDevSn(char *Out, size_t Size)
{
    if (g_AgentCoreHooks.GetMobileDevSn != nullptr)
        QN_SafeStrCopy(Out, static_cast<uint32_t>(Size), g_AgentCoreHooks.GetMobileDevSn());
}

void GetMobileDevToken(char *Out, size_t Size)
{
    if (g_AgentCoreHooks.GetMobileDevToken != nullptr)
        QN_SafeStrCopy(Out, static_cast<uint32_t>(Size), g_AgentCoreHooks.GetMobileDevToken());
}

int DelLanToLocalDefaultPolicy(void)
{
    return g_AgentCoreHooks.DelLanToLocalDefaultPolicy != nullptr ? g_AgentCoreHooks.DelLanToLocalDefaultPolicy() : 0;
}

void SetConnectOrchFlag(BOOL IsConnected)
{
    if (g_AgentCoreHooks.SetConnectOrchFlag != nullptr)
        g_AgentCoreHooks.SetConnectOrchFlag(IsConnected);
}

constexpr uint32_t kDpFeatures = 122, kOrchFeatures = 91;
const uint8_t kAnnounced[] = {1,  2,  3,  4,  5,  6,  7,  10, 11, 12, 13, 16, 17, 18, 20, 21,
                              25, 26, 31, 33, 34, 35, 36, 39, 40, 41, 42, 44, 45, 52, 55, 57,
                              60, 61, 62, 63, 67, 69, 72, 73, 76, 78, 80, 85, 87, 89};

std::recursive_mutex sg_LoginTimeLock;
uint64_t sg_LastLonginTimeStamp = 0;
uint64_t s_StartTimestamp = 0;

char *ArenaStr(QN_MSG *PMsg, const char *S)
{
    return QnArenaStrDup(PMsg, S);
}

int CreateMobileInfo(QN_MSG *PMsg, LoginC2O *Login)
{
    char sn[QN_MOBILE_DEV_SN_LEN] = "", token[QN_MOBILE_DEV_TOKEN_LEN] = "";
    GetMobileDevSn(sn, sizeof(sn));
    GetMobileDevToken(token, sizeof(token));
    int rc = 0;
    if (sn[0] == '\0' || token[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Sn or token is empty, no need to send to Orch\n");
    } else {
        auto *mi = QnArenaNew(PMsg, mobile_info__init);
        if (mi == nullptr || (mi->sn = ArenaStr(PMsg, sn)) == nullptr ||
            (mi->token = ArenaStr(PMsg, token)) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
            rc = -ENOMEM;
        } else {
            Login->mobileinfo = mi;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "sn:%s\n", sn);
            // The token itself never reaches the log.
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "token:%s\n", "******");
        }
    }
    memset(token, 0, sizeof(token));
    return rc;
}

int CreateHardwareInfo(QN_MSG *PMsg, LoginC2O *Login)
{
    uint32_t cpus = 0;
    uint32_t mem = 0;
    if (QN_GetCpuNum(&cpus) != 0 || QN_GetTotalMem(&mem) != 0)
        return 0;
    auto *hw = QnArenaNew(PMsg, hardware_info__init);
    if (hw == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
        return -ENOMEM;
    }
    hw->cpucorenum = cpus;
    hw->totalmem = mem;
    Login->hardwareinfo = hw;
    return 0;
}

CsvrAddr *ArenaCsvr(QN_MSG *PMsg, const QN_BASE_CONF_CSVR &C)
{
    auto *a = QnArenaNew(PMsg, csvr_addr__init);
    if (a == nullptr || (a->addr = ArenaStr(PMsg, C.CsvrAddr)) == nullptr)
        return nullptr;
    a->port = C.CsvrPort;
    return a;
}

int CreateCsvrSwitchInfo(QN_MSG *PMsg, LoginC2O *Login)
{
    QN_BASE_CONF_CSVR orig = {}, cur = {};
    QN_AgentCsvrGetOriginalCsvr(&orig);
    QN_AgentCsvrGetCurrentCsvr(&cur);
    if (cur.CsvrAddr[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid current csvr info\n");
        return -EINVAL;
    }
    if (orig.CsvrAddr[0] == '\0')
        orig = cur;
    auto *info = QnArenaNew(PMsg, csvr_switch_info__init);
    if (info == nullptr || (info->originalcsvr = ArenaCsvr(PMsg, orig)) == nullptr ||
        (info->currentcsvr = ArenaCsvr(PMsg, cur)) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
        return -ENOMEM;
    }
    info->reason = QN_AgentCsvrGetSwitchReason();
    Login->csvrswitchinfo = info;
    return 0;
}

int CreateKMKeyInfo(QN_MSG *PMsg, LoginC2O *Login)
{
    auto *ki = QnArenaNew(PMsg, kmkey_info__init);
    auto **kis = QnArenaArray<KMKeyInfo *>(PMsg, 1);
    if (ki == nullptr || kis == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for KMKeyInfo protobuf failed\n");
        return -ENOMEM;
    }
    auto *gk = QnArenaNew(PMsg, kmgroup_key_item__init);
    auto **gks = QnArenaArray<KMGroupKeyItem *>(PMsg, 1);
    auto *digest = static_cast<char *>(QN_GetMsgFieldBuffer(PMsg, 128));
    if (gk == nullptr || gks == nullptr || digest == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for KMGroupKeyItem protobuf failed\n");
        return -ENOMEM;
    }
    memset(digest, 0, 128);
    uint64_t gid = 0;
    QNCtrl_KMKeyInfoGetActiveGroupId(&gid);
    gk->groupid = gid;
    if (QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(digest, 128) >= 0)
        gk->firstkeydigest = digest;
    gks[0] = gk;
    ki->keytype = 1;
    ki->n_groupkey = 1;
    ki->groupkey = gks;
    kis[0] = ki;
    Login->n_keyinfo = 1;
    Login->keyinfo = kis;
    return 0;
}

} // namespace

void QN_LoginTimeLockInit(void) {}

void _QN_LoginResetTimeGuard(void)
{
    std::lock_guard<std::recursive_mutex> g(sg_LoginTimeLock);
    sg_LastLonginTimeStamp = 0;
}

BOOL _QN_IsNeedSendLoginMsg(void)
{
    std::lock_guard<std::recursive_mutex> g(sg_LoginTimeLock);
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    uint64_t diff = now > sg_LastLonginTimeStamp ? now - sg_LastLonginTimeStamp : sg_LastLonginTimeStamp - now;
    if (diff <= 2)
        return FALSE;
    sg_LastLonginTimeStamp = now;
    return TRUE;
}

uint32_t _QN_DatapathFeatureTransToReportNum(unsigned P)
{
    if (P >= 1 && P <= 9)
        return 0x10000 + P;
    if (P >= 20 && P <= 23)
        return 0x10014 + (P - 20);
    if (P >= 40 && P <= 44)
        return 0x10028 + (P - 40);
    if (P >= 50 && P <= 52)
        return 0x10032 + (P - 50);
    if (P >= 61 && P <= 66)
        return 0x10039 + (P - 61);
    if (P == 67)
        return 0x10040;
    if (P >= 69 && P <= 75)
        return 0x10041 + (P - 69);
    if (P >= 101 && P <= 104)
        return 0x10065 + (P - 101);
    switch (P) {
    case 111:
        return 0x1006f;
    case 118:
        return 0x10071;
    case 119:
        return 0x10070;
    case 120:
        return 0x10078;
    case 110:
    case 112:
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Unknown DP feature type %u, the current platform may not support it\n", P);
        return 0;
    }
}

void _QN_OrchFeatureListGet(int32_t *OrchFeaArr, uint32_t FeaSize)
{
    uint32_t n = FeaSize / 4 < kOrchFeatures ? FeaSize / 4 : kOrchFeatures;
    for (uint32_t i = 0; i < n; i++)
        OrchFeaArr[i] = 0;
    for (uint8_t f : kAnnounced) {
        if (f < n)
            OrchFeaArr[f] = 1;
    }
}

int _QN_GetFeatureList(QN_MSG *PMsg, LoginC2O *LoginPb)
{
    BOOL dp[kDpFeatures] = {};
    int rc = QN_RtcDatapathFeatureListGet(dp, sizeof(dp));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dp feature list failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }
    int32_t orch[kOrchFeatures];
    _QN_OrchFeatureListGet(orch, sizeof(orch));
    uint32_t scratch[kDpFeatures + kOrchFeatures];
    size_t n = 0;
    for (uint32_t p = 0; p < kDpFeatures; p++) {
        if (dp[p] == 0)
            continue;
        uint32_t v = _QN_DatapathFeatureTransToReportNum(p);
        if (v != 0)
            scratch[n++] = v;
    }
    for (uint32_t i = 0; i < kOrchFeatures; i++) {
        if (orch[i] == 1)
            scratch[n++] = i;
    }
    auto *features = QnArenaArray<uint32_t>(PMsg, n);
    if (features == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    memcpy(features, scratch, n * sizeof(uint32_t));
    LoginPb->n_features = n;
    LoginPb->features = features;
    return 0;
}

int QN_SendLogin(void)
{
    if (!_QN_IsNeedSendLoginMsg()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Login msg just sent, no need to send\n");
        return 0;
    }
    if (QN_IsMsgExistInQueueByType(401)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Login msg is exist in queue, no need to send\n");
        return 0;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    int rc = 0;
    auto *login = QnArenaNew(msg, login__c2_o__init);
    const char *version = QN_AgentVersion();
    if (login == nullptr || (login->version = ArenaStr(msg, version)) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        rc = -EOVERFLOW;
    }
    if (rc == 0 && QN_ThirdPatchVersion()[0] != '\0')
        login->thirdpatchversion = ArenaStr(msg, QN_ThirdPatchVersion());
    if (rc == 0 && QN_DriverPatchVersion()[0] != '\0')
        login->driverpatchversion = ArenaStr(msg, QN_DriverPatchVersion());
    if (rc == 0) {
        login->has_restartflag = 1;
        login->restartflag = s_StartTimestamp == 0;
        QN_CONN_CONF_PARAM param = {};
        if (QN_RTCGetConnParam(&param) == 0) {
            login->has_kotimestamp = 1;
            login->kotimestamp = param.LoadTimestamp;
            s_StartTimestamp = param.LoadTimestamp;
        }
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) != 0) {
            rc = -errno;
        } else {
            login->has_timestamp = 1;
            login->timestamp = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
        }
    }
    if (rc == 0 && (rc = _QN_GetFeatureList(msg, login)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get feature list failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0 && (rc = CreateMobileInfo(msg, login)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create mobile login msg failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0 && (rc = CreateHardwareInfo(msg, login)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create hardware login msg failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0) {
        login->has_persistrecover = 1;
        login->persistrecover = QN_AgentGetRecoverPersistentConfFlag() ? 1 : 0;
        uint32_t engines = QN_RTCGetEngineNumber() & 0xFFFF;
        if (engines != 0) {
            login->has_enginenum = 1;
            login->enginenum = engines;
        }
    }
    if (rc == 0 && (rc = CreateCsvrSwitchInfo(msg, login)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create Csvr switch msg failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0 && (rc = CreateKMKeyInfo(msg, login)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create keyinfo msg failed(%d:%s)\n", -rc, strerror(-rc));
    if (rc == 0) {
        BaseType *base = msg->Payload->msgbase;
        base->login = login;
        rc = QN_SendMsg(msg, base, 401, QN_GetLoginReason(), nullptr);
        if (rc == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send login: version = %s.\n\n", version);
            return 0;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send login failed: version = %s.\n\n", version);
    }
    QN_FreeMsg(msg);
    return rc;
}

int QN_ProcLoginReply(const PayloadType *Reply)
{
    int status = QN_GetAgentStatus();
    if (status == QN_AGENT_STATUS_RECONNECTING) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "Ignore login reply in reconnecting status, wait for reconnect to new server.\n");
        return 0;
    }
    // Only an answer to a login that is in progress, and only an acceptance, moves the link on.
    if (status != QN_AGENT_STATUS_LOGIN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Ignore login reply in status %s\n", g_AgentStatusStr[status]);
        return 0;
    }
    if (Reply != nullptr && Reply->has_errorcode && Reply->errorcode != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Login rejected by the controller, error code %u%s%s\n", Reply->errorcode,
                     Reply->errormsg != nullptr ? ": " : "", Reply->errormsg != nullptr ? Reply->errormsg : "");
        return -EACCES;
    }
    QN_SetAgentStatus(QN_AGENT_STATUS_RUNNING);
    if (DelLanToLocalDefaultPolicy() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "del lan to local default policy failed\n");
    QN_AgentDisableRecoverPersistentConfFlag();
    QN_AgentCsvrClearSwitchReason();
    SetConnectOrchFlag(TRUE);
    QN_PeerSiteClearDiffFlag();
    return 0;
}

namespace {

std::atomic<int32_t> g_LoginReason{QN_REASON_NORMAL};

} // namespace

void QN_SetLoginReason(int32_t Reason)
{
    g_LoginReason.store(Reason);
}

int32_t QN_GetLoginReason(void)
{
    return g_LoginReason.load();
}
