#include "cpe-agent/src/modules/accessname/quiltnetAgentAccesslist.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/base/json_str_buf.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAccessUnitResultReport.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameConfAndStrTrans.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameManager.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentPbToConfAcsName.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/tunnel_service.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_thread.h"

#define ACS_ERR(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Fmt, ##__VA_ARGS__)
#define ACS_WARN(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_WARN, Fmt, ##__VA_ARGS__)

namespace {

struct QN_ACCESS_UNIT_VERSION_NODE {
    uint32_t AccessUnitID;
    uint64_t AccessUnitVersion;
    BOOL IsSetByOrch;
};

struct QN_ACCESS_UNIT_VERSION_LIST {
    std::recursive_mutex Mutex;
    std::list<QN_ACCESS_UNIT_VERSION_NODE> List; // newest first
};

QN_ACCESS_UNIT_VERSION_LIST g_AccessUnitVersionListHead;
std::atomic<bool> sg_ListIsInited{false};

struct QN_ACCESS_UNIT_ENTRY {
    uint32_t AccessUnitID;
    BOOL Downloaded;
};

std::recursive_mutex g_AUDownloadingLock;
std::list<QN_ACCESS_UNIT_ENTRY> g_AccessUnitList; // newest first

std::mutex s_DomainLock;
char s_MobileUIDomainStr[QN_MOBILE_UI_DOMAINS_LEN];

std::atomic<uint32_t> s_RetryPauseMs{5000};

constexpr int kDownloadAttempts = 3;
// The download threads "AccessUnit": the agent's exit cuts and joins them before it tears down
// the store, the message queue and libcurl they use.
QN_AGENT_THREAD_GROUP s_AccessUnitDownloads;
constexpr long kConnectTimeoutS = 20;
constexpr long kTotalTimeoutS = 60;
constexpr int kDownloadHttpFailed = -10001;

void InitVersionList(void)
{
    sg_ListIsInited.store(true);
}

void PolicyProbeConfigByAu(const char *AcsName)
{
    if (g_AgentCoreHooks.PolicyProbeConfigByAu != nullptr)
        g_AgentCoreHooks.PolicyProbeConfigByAu(AcsName);
}

} // namespace

// ---- Version list ----

BOOL _QN_IsSameAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion)
{
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    for (QN_ACCESS_UNIT_VERSION_NODE &n : g_AccessUnitVersionListHead.List) {
        if (n.AccessUnitID != AccessUnitId)
            continue;
        n.IsSetByOrch = TRUE;
        if (AccessUnitVersion != 0 && n.AccessUnitVersion == AccessUnitVersion)
            return TRUE;
    }
    return FALSE;
}

int32_t _QN_UpdateAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion)
{
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    for (QN_ACCESS_UNIT_VERSION_NODE &n : g_AccessUnitVersionListHead.List) {
        if (n.AccessUnitID == AccessUnitId) {
            n.AccessUnitVersion = AccessUnitVersion;
            n.IsSetByOrch = TRUE;
            return 0;
        }
    }
    g_AccessUnitVersionListHead.List.push_front(QN_ACCESS_UNIT_VERSION_NODE{AccessUnitId, AccessUnitVersion, TRUE});
    return 0;
}

QN_ERR_T _QN_RecoverAccessUnitVersion(uint32_t AccessUnitId, uint64_t AccessUnitVersion)
{
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    g_AccessUnitVersionListHead.List.push_front(QN_ACCESS_UNIT_VERSION_NODE{AccessUnitId, AccessUnitVersion, FALSE});
    return 0;
}

void _QN_DelAccessUnitNode(uint32_t AccessUnitId)
{
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    g_AccessUnitVersionListHead.List.remove_if(
        [AccessUnitId](const QN_ACCESS_UNIT_VERSION_NODE &n) { return n.AccessUnitID == AccessUnitId; });
}

// ---- Download list ----

QN_ERR_T _QN_AddAccessUnitToDownloadList(uint32_t AccessUnitId)
{
    if (QN_IsEnableVpn())
        return 0;
    std::lock_guard<std::recursive_mutex> g(g_AUDownloadingLock);
    for (const QN_ACCESS_UNIT_ENTRY &e : g_AccessUnitList) {
        if (e.AccessUnitID == AccessUnitId)
            return 0;
    }
    g_AccessUnitList.push_front(QN_ACCESS_UNIT_ENTRY{AccessUnitId, FALSE});
    return 0;
}

void _QN_MarkAccessUnitDownloaded(uint32_t AccessUnitId)
{
    if (QN_IsEnableVpn())
        return;
    std::lock_guard<std::recursive_mutex> g(g_AUDownloadingLock);
    for (QN_ACCESS_UNIT_ENTRY &e : g_AccessUnitList) {
        if (e.AccessUnitID == AccessUnitId) {
            e.Downloaded = TRUE;
            return;
        }
    }
}

BOOL QN_IsAcsNameReady(void)
{
    std::lock_guard<std::recursive_mutex> g(g_AUDownloadingLock);
    for (const QN_ACCESS_UNIT_ENTRY &e : g_AccessUnitList) {
        if (!e.Downloaded) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "AccessUnit %d is not downloaded\n", static_cast<int>(e.AccessUnitID));
            return FALSE;
        }
    }
    return TRUE;
}

void QN_ClearAccessUnitListAfterVpnEnable(void)
{
    std::lock_guard<std::recursive_mutex> g(g_AUDownloadingLock);
    g_AccessUnitList.clear();
}

// ---- Download ----

namespace {

// What a download request asks for: the body at this address, of this version, kept or not,
// with this probe. Two requests that ask the same get the same answer.
struct AU_REQUEST {
    std::string Url;
    uint64_t Version = 0;
    BOOL PersistentFlag = FALSE;
    QN_CONF_ACS_PROBE Probe{};
};

void _QN_AUTakeRequest(AU_REQUEST &Req, const QN_AGENT_ACSNAME_CONF &Conf)
{
    Req.Url = Conf.Url;
    Req.Version = Conf.Version;
    Req.PersistentFlag = Conf.PersistentFlag;
    memcpy(&Req.Probe, &Conf.Probe, sizeof(Req.Probe));
}

bool _QN_AUSameRequest(const AU_REQUEST &Req, const QN_AGENT_ACSNAME_CONF &Conf)
{
    return Req.Url == Conf.Url && Req.Version == Conf.Version && Req.PersistentFlag == Conf.PersistentFlag &&
           memcmp(&Req.Probe, &Conf.Probe, sizeof(Req.Probe)) == 0;
}

// One slot per unit whose download runs: one thread serves the unit at a time, and every later
// request for the unit (another download, a fill with entries, a delete) takes a new generation,
// except a download request that asks exactly what the newest one asks while its answer is still
// to come: that one joins it. The serving thread fills, reports, stores and records only while
// its generation is the unit's newest, and it does so with Applying set, which a later request
// waits out: the last request always decides, whichever answer comes first.
struct AU_DOWNLOAD_SLOT {
    explicit AU_DOWNLOAD_SLOT(uint32_t Id) : AccessUnitID(Id) {}
    const uint32_t AccessUnitID;
    std::atomic<uint64_t> Gen{0};             // written under s_SlotLock; the transfer reads it
    bool Running = false;                     // a thread serves the unit (s_SlotLock)
    bool Applying = false;                    // that thread fills, reports or stores (s_SlotLock)
    QN_AGENT_ACSNAME_CONF *Pending = nullptr; // the newest request not started yet (s_SlotLock)
    // The newest generation's download request while nothing of its answer is applied yet
    // (s_SlotLock): a controller that sends the unit again faster than its server answers then
    // still sees it filled, once, and reported once.
    bool Awaited = false;
    AU_REQUEST Asked;
};
using AU_SLOT_PTR = std::shared_ptr<AU_DOWNLOAD_SLOT>;

std::mutex s_SlotLock;
std::condition_variable s_SlotCv; // Applying ended, a generation moved, the downloads stop
std::map<uint32_t, AU_SLOT_PTR> s_Slots;
uint64_t s_LastGen = 0;

// The job's generation is still the unit's newest, and the agent does not exit.
bool _QN_AUJobCurrent(const AU_DOWNLOAD_SLOT &Slot, uint64_t Gen)
{
    return Slot.Gen.load() == Gen && !QN_AgentThreadStopping();
}

// The pause between attempts, cut short by a newer request for the unit or by the exit: TRUE
// when the job is still current afterwards.
bool _QN_AUPause(const AU_DOWNLOAD_SLOT &Slot, uint64_t Gen, uint32_t Ms)
{
    std::unique_lock<std::mutex> lk(s_SlotLock);
    s_SlotCv.wait_for(lk, std::chrono::milliseconds(Ms), [&] { return !_QN_AUJobCurrent(Slot, Gen); });
    return _QN_AUJobCurrent(Slot, Gen);
}

// A newer request ends the transfer of an older one (libcurl asks about once a second at least).
struct AU_TRANSFER_GUARD {
    const AU_DOWNLOAD_SLOT *Slot;
    uint64_t Gen;
};

int _QN_AUTransferProgress(void *Arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const AU_TRANSFER_GUARD *g = static_cast<const AU_TRANSFER_GUARD *>(Arg);
    return g->Slot->Gen.load() == g->Gen ? 0 : 1;
}

int _QN_DownloadAccessUnitByHttp(QN_JSONSTR_BUF *AccessUnitJsonStr, const char *Url, const char *IfName,
                                 const AU_TRANSFER_GUARD *Guard)
{
    if (AccessUnitJsonStr == nullptr) {
        ACS_ERR("Invalid param of AccessUnitJsonStr\n");
        return -EINVAL;
    }
    int ret = QN_InitJsonStrBuf(AccessUnitJsonStr);
    if (ret != 0)
        return ret;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "openssl version: %2lX\n", static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        ACS_ERR("curl init failed.\n");
        QN_FreeJsonStr(AccessUnitJsonStr);
        return -ENOMEM;
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, Url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, QN_WriteJsonfunc);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, AccessUnitJsonStr);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutS);
    // The body decides which traffic bypasses or enters the tunnel: the server's certificate and
    // its name are always checked against the system's trust store, whatever the URL's spelling.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The URL comes from the controller and the agent runs as root: only a web address is
    // fetched, never a local file or another protocol's service.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (Guard != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _QN_AUTransferProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, Guard);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (IfName != nullptr && IfName[0] != '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Curl accessunit use interface %s \n", IfName);
        CURLcode c = curl_easy_setopt(curl, CURLOPT_INTERFACE, IfName);
        if (c != CURLE_OK)
            ACS_WARN("Set curl CURLOPT_INTERFACE failed(%d:%s)\n", c, curl_easy_strerror(c));
        c = curl_easy_setopt(curl, CURLOPT_DNS_INTERFACE, IfName);
        if (c != CURLE_OK)
            ACS_WARN("Set curl CURLOPT_DNS_INTERFACE failed(%d:%s)\n", c, curl_easy_strerror(c));
    }
    CURLcode c = QN_AgentCurlPerform(curl);
    if (c != CURLE_OK) {
        ACS_ERR("%s download error[%d:%s] \n", Url, c, curl_easy_strerror(c));
        ret = -EFAULT;
    } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code == 200) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s download successful. \n", Url);
            ret = 0;
        } else {
            ACS_ERR("%s download fail, response code = %lu \n", Url, static_cast<unsigned long>(code));
            ret = kDownloadHttpFailed;
        }
    }
    curl_easy_cleanup(curl);
    if (ret != 0)
        QN_FreeJsonStr(AccessUnitJsonStr);
    return ret;
}

int _QN_DownloadAccessUnit(QN_JSONSTR_BUF *AccessUnitJsonStr, const char *Url, const AU_TRANSFER_GUARD *Guard)
{
    int ret = _QN_DownloadAccessUnitByHttp(AccessUnitJsonStr, Url, nullptr, Guard);
    if (ret != 0)
        ACS_ERR("Download accessunit failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

void _QN_FreeAUThreadParam(QN_AGENT_ACSNAME_CONF *R)
{
    if (R == nullptr)
        return;
    QN_ReleaseAcsNameConf(R);
    QN_AgentMemFree(R);
}

QN_AGENT_ACSNAME_CONF *_QN_CreateAUThreadParam(const QN_AGENT_ACSNAME_CONF *Conf)
{
    if (strnlen(Conf->Url, sizeof(Conf->Url)) >= sizeof(Conf->Url)) {
        ACS_ERR("Url is overflow\n");
        return nullptr;
    }
    QN_AGENT_ACSNAME_CONF *r = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*r)));
    if (r == nullptr)
        return nullptr;
    QN_SafeStrCopy(r->Url, sizeof(r->Url), Conf->Url);
    r->AcsId = Conf->AcsId;
    r->PersistentFlag = Conf->PersistentFlag;
    r->Probe = Conf->Probe;
    return r;
}

// Starts applying the job's result: FALSE when a newer request for the unit came first.
bool _QN_AUBeginApply(AU_DOWNLOAD_SLOT &Slot, uint64_t Gen)
{
    std::lock_guard<std::mutex> lk(s_SlotLock);
    if (!_QN_AUJobCurrent(Slot, Gen))
        return false;
    Slot.Applying = true;
    // The answer is in: a request from now on is decided by what it leaves (the version it
    // records), as any other.
    Slot.Awaited = false;
    return true;
}

void _QN_AUEndApply(AU_DOWNLOAD_SLOT &Slot)
{
    std::lock_guard<std::mutex> lk(s_SlotLock);
    Slot.Applying = false;
    s_SlotCv.notify_all();
}

enum class AU_JOB_END { Done, Superseded, Cut };

// One request of the unit: up to three attempts, then the fill, the report, the download mark,
// the store and the version, each only while the request is the unit's newest.
AU_JOB_END _QN_AUServeJob(AU_DOWNLOAD_SLOT &Slot, uint64_t Gen, QN_AGENT_ACSNAME_CONF *r)
{
    (void)_QN_AddAccessUnitToDownloadList(r->AcsId);
    const AU_TRANSFER_GUARD guard{&Slot, Gen};
    QN_JSONSTR_BUF buf;
    memset(&buf, 0, sizeof(buf));
    int ret = -EFAULT;
    for (int attempt = 1; attempt <= kDownloadAttempts && _QN_AUJobCurrent(Slot, Gen); attempt++) {
        ret = _QN_DownloadAccessUnit(&buf, r->Url, &guard);
        if (ret == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "acesid = %u Download %s access unit successful\n", r->AcsId, r->Url);
            break;
        }
        if (!_QN_AUJobCurrent(Slot, Gen))
            break;
        ACS_ERR("acesid = %u Download %s access unit failed\n", r->AcsId, r->Url);
        if (attempt < kDownloadAttempts && !_QN_AUPause(Slot, Gen, s_RetryPauseMs.load()))
            break;
    }
    if (QN_AgentThreadStopping()) {
        // Cut by the agent's exit: the unit is neither refused nor stored; the controller sends
        // it again at the next log-in.
        ACS_WARN("acesid = %u download of %s cut: the agent exits\n", r->AcsId, r->Url);
        QN_FreeJsonStr(&buf);
        return AU_JOB_END::Cut;
    }
    if (!_QN_AUBeginApply(Slot, Gen)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "acesid = %u download of %s superseded by a later request\n", r->AcsId, r->Url);
        QN_FreeJsonStr(&buf);
        return AU_JOB_END::Superseded;
    }
    char *json = nullptr;
    if (ret != 0) {
        if (QN_SendAccessUnitResult(QN_AU_RESULT_DOWNLOAD_FAILED, r->AcsId, 0) != 0)
            ACS_ERR("Send access unit result failed, result = %d\n", QN_AU_RESULT_DOWNLOAD_FAILED);
    } else {
        ret = _QN_DealWithAccessUnit(buf.JsonStrPtr, r);
        if (ret != 0)
            ACS_ERR("Add access unit failed, ret = %d\n", ret);
        int result = ret < 0 ? -ret : ret;
        if (QN_SendAccessUnitResult(static_cast<uint32_t>(result), r->AcsId, r->Version) != 0)
            ACS_ERR("Send access unit result failed, result = %d\n", result);
        _QN_MarkAccessUnitDownloaded(r->AcsId);
        bool stored = true;
        if (ret == 0 && r->PersistentFlag) {
            json = QN_AgentAcsNameConfToJsonStr(r);
            if (json == nullptr) {
                ACS_ERR("acsname conf to json failed(%d:%s)\n", ENOMEM, strerror(ENOMEM));
                stored = false;
            } else {
                int s = QN_RtcAcsNameUpdatePersistentConf(r, json);
                if (s != 0) {
                    ACS_ERR("Update persist conf failed(%d:%s)\n", -s, strerror(-s));
                    stored = false;
                }
            }
        }
        if (ret == 0 && stored && r->Version != 0 && _QN_UpdateAccessUnitVersion(r->AcsId, r->Version) != 0)
            ACS_WARN("update access unit version failed\n");
    }
    _QN_AUEndApply(Slot);
    QN_ReleaseAcsNameStr(json);
    QN_FreeJsonStr(&buf);
    return AU_JOB_END::Done;
}

// The thread "AccessUnit" of one unit: serves its newest request until none waits.
void *_QN_ConfigHttpAccessUnit(void *Arg)
{
    AU_SLOT_PTR *held = static_cast<AU_SLOT_PTR *>(Arg);
    AU_SLOT_PTR slot = std::move(*held);
    delete held;
    QN_SqliteDbHandleThreadInit();
    AU_JOB_END last = AU_JOB_END::Done;
    for (;;) {
        QN_AGENT_ACSNAME_CONF *r = nullptr;
        uint64_t gen = 0;
        {
            std::lock_guard<std::mutex> lk(s_SlotLock);
            if (slot->Pending == nullptr || QN_AgentThreadStopping()) {
                // A unit deleted or filled with entries while its download ran waits for nothing.
                if (last == AU_JOB_END::Superseded && slot->Pending == nullptr)
                    _QN_MarkAccessUnitDownloaded(slot->AccessUnitID);
                _QN_FreeAUThreadParam(slot->Pending);
                slot->Pending = nullptr;
                slot->Running = false;
                auto it = s_Slots.find(slot->AccessUnitID);
                if (it != s_Slots.end() && it->second == slot)
                    s_Slots.erase(it);
                break;
            }
            r = slot->Pending;
            slot->Pending = nullptr;
            gen = slot->Gen.load();
        }
        if (r->Url[0] == '\0') {
            ACS_ERR("invalid Url param\n");
            last = AU_JOB_END::Done;
        } else {
            last = _QN_AUServeJob(*slot, gen, r);
        }
        _QN_FreeAUThreadParam(r);
    }
    QN_SqliteDbHandleThreadExit();
    return nullptr;
}

// A later request for the unit: waits until a running fill of it ends, then gives the unit a new
// generation (so that an older download fills, reports, stores and records nothing) and puts
// Next (may be none) in place of any request still waiting. Called with s_SlotLock held.
void _QN_AUSupersedeLocked(std::unique_lock<std::mutex> &Lk, const AU_SLOT_PTR &Slot, QN_AGENT_ACSNAME_CONF *Next)
{
    s_SlotCv.wait(Lk, [&] { return !Slot->Applying; });
    Slot->Gen.store(++s_LastGen);
    _QN_FreeAUThreadParam(Slot->Pending);
    Slot->Pending = Next;
    Slot->Awaited = false;
    s_SlotCv.notify_all();
}

void _QN_AUWakeDownloads(void)
{
    std::lock_guard<std::mutex> lk(s_SlotLock);
    s_SlotCv.notify_all();
}

} // namespace

bool _QN_JoinAccessUnitDownload(const QN_AGENT_ACSNAME_CONF *Conf)
{
    if (Conf == nullptr || Conf->Url[0] == '\0')
        return false;
    std::unique_lock<std::mutex> lk(s_SlotLock);
    auto it = s_Slots.find(Conf->AcsId);
    if (it == s_Slots.end())
        return false;
    AU_SLOT_PTR slot = it->second;
    // A fill under way is waited out: once it began, the version it records (or its failure)
    // answers the request.
    s_SlotCv.wait(lk, [&] { return !slot->Applying; });
    return slot->Running && slot->Awaited && !QN_AgentThreadStopping() && _QN_AUSameRequest(slot->Asked, *Conf);
}

void _QN_SupersedeAccessUnitDownload(uint32_t AccessUnitId)
{
    std::unique_lock<std::mutex> lk(s_SlotLock);
    auto it = s_Slots.find(AccessUnitId);
    if (it == s_Slots.end())
        return;
    AU_SLOT_PTR slot = it->second;
    _QN_AUSupersedeLocked(lk, slot, nullptr);
}

int _QN_DealWithAccessUnit(const char *AccessUnitJsonStr, QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AccessUnitJsonStr == nullptr) {
        ACS_ERR("AccessUnit json string is null! \n");
        return -EINVAL;
    }
    const uint32_t sent = AcsNameConf->AcsId;
    char own[sizeof(AcsNameConf->AcsName)];
    snprintf(own, sizeof(own), QN_AGENT_ACSNAME_FMT, sent);
    int ret = QN_AgentAcsNameJsonStrToConf(AcsNameConf, AccessUnitJsonStr);
    if (ret != 0) {
        ACS_ERR("Json string to conf for acsname %s failed(%d:%s)\n", AcsNameConf->AcsName, -ret, strerror(-ret));
        // The reader stops at the first bad member, after the id and name it took from the body:
        // the refusal is reported and marked for the unit sent, never for the one the body names.
        AcsNameConf->AcsId = sent;
        QN_SafeStrCopy(AcsNameConf->AcsName, sizeof(AcsNameConf->AcsName), own);
        return ret;
    }
    // The body fills the unit it was fetched for, and no other: a body naming another unit, by
    // its id or by its name (another unit's, or one the agent keeps for itself), would replace
    // that name's entries and leave this one waiting for good.
    if (AcsNameConf->AcsName[0] == '\0')
        QN_SafeStrCopy(AcsNameConf->AcsName, sizeof(AcsNameConf->AcsName), own);
    if (AcsNameConf->AcsId != sent || strcmp(AcsNameConf->AcsName, own) != 0) {
        ACS_ERR("Access unit %u downloaded the body of unit %u named %s\n", sent, AcsNameConf->AcsId,
                AcsNameConf->AcsName);
        AcsNameConf->AcsId = sent;
        QN_SafeStrCopy(AcsNameConf->AcsName, sizeof(AcsNameConf->AcsName), own);
        return -EINVAL;
    }
    // Whether the controller's units are kept is the controller's switch, as for a unit with
    // entries: a body cannot keep itself when that switch is off.
    if (!QN_IsOrchPersistentConfEnable())
        AcsNameConf->PersistentFlag = FALSE;
    ret = QN_AgentAddAcsName(AcsNameConf);
    if (ret != 0) {
        ACS_ERR("Add accessname failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    PolicyProbeConfigByAu(AcsNameConf->AcsName);
    return ret;
}

int32_t _QN_CreateThreadForAccessUnit(const QN_AGENT_ACSNAME_CONF *AscNameConf)
{
    QN_AGENT_ACSNAME_CONF *r = AscNameConf != nullptr ? _QN_CreateAUThreadParam(AscNameConf) : nullptr;
    if (r == nullptr) {
        ACS_ERR("Can't malloc for thread param, ret = %d\n", ENOMEM);
        return -ENOMEM;
    }
    std::unique_lock<std::mutex> lk(s_SlotLock);
    AU_SLOT_PTR &slot = s_Slots[r->AcsId];
    if (!slot)
        slot = std::make_shared<AU_DOWNLOAD_SLOT>(r->AcsId);
    const AU_SLOT_PTR held = slot;
    // One thread per unit: a running one takes this request as its next, the older one's
    // transfer and pause end at once.
    _QN_AUSupersedeLocked(lk, held, r);
    // The wait may have seen the unit's thread end and drop its slot.
    s_Slots[r->AcsId] = held;
    _QN_AUTakeRequest(held->Asked, *AscNameConf);
    if (held->Running) {
        held->Awaited = true;
        return 0;
    }
    AU_SLOT_PTR *arg = new (std::nothrow) AU_SLOT_PTR(held);
    int ret = arg != nullptr ? s_AccessUnitDownloads.Run(_QN_ConfigHttpAccessUnit, arg, "AccessUnit") : -ENOMEM;
    if (ret != 0) {
        ACS_ERR("Create thread failed, ret = %d\n", ret);
        delete arg;
        held->Pending = nullptr;
        s_Slots.erase(r->AcsId);
        _QN_FreeAUThreadParam(r);
        return ret;
    }
    held->Running = true;
    held->Awaited = true;
    return 0;
}

// ---- Configuration tasks ----

QN_ERR_T _QN_ConfigAddAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname)
{
    if (AccessnameNum == 0 || Accessname == nullptr) {
        ACS_ERR("invalid access unit param: n_accessname = %zd, accessname = %p\n", AccessnameNum,
                static_cast<void *>(Accessname));
        return -EINVAL;
    }
    QN_AGENT_ACSNAME_CONF *conf = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*conf)));
    if (conf == nullptr)
        return -ENOMEM;
    int ret = 0;
    for (size_t i = 0; i < AccessnameNum; i++) {
        const AccessUnitItem *item = Accessname[i];
        ret = 0;
        if (item == nullptr) {
            ACS_ERR("accessname[%zd] = NULL, continue\n", i);
            continue;
        }
        uint32_t id = item->id;
        uint64_t ver = item->has_version ? item->version : 0;
        char *json = nullptr;
        QN_ReleaseAcsNameConf(conf);
        ret = QN_AgentAcsNamePbToConf(item, conf);
        // A request for exactly what the unit's running download fetches is answered by that
        // download, its one fill and its one report: restarting it at each resend would never
        // let a unit whose server answers slower than the controller resends be filled.
        if (ret == 0 && _QN_JoinAccessUnitDownload(conf)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "AcsName %s version %" PRIu64 " is being downloaded already, no need to config\n",
                         conf->AcsName, ver);
            QN_ReleaseAcsNameConf(conf);
            continue;
        }
        // Whatever else this request does (skip, fill or download), a download of the unit
        // still running is older than it: that one fills, stores, records and reports nothing.
        if (ret == 0)
            _QN_SupersedeAccessUnitDownload(id);
        if (ret != 0) {
            ACS_ERR("Agent acsname pb to conf failed(%d:%s)\n", -ret, strerror(-ret));
        } else if (_QN_IsSameAccessUnitVersion(id, ver)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "AcsName %s is same, no need to config\n", conf->AcsName);
        } else if ((ret = QN_AgentCreateAcsName(conf)) != 0) {
            ACS_ERR("Create accessname %s failed(%d:%s)\n", conf->AcsName, -ret, strerror(-ret));
        } else if (conf->Url[0] != '\0') {
            ret = _QN_CreateThreadForAccessUnit(conf);
            if (ret == 0) {
                // The download thread reports, stores and records the version itself.
                QN_ReleaseAcsNameConf(conf);
                continue;
            }
            ACS_ERR("Create thread for accessunit url failed(%d:%s)\n", -ret, strerror(-ret));
        } else if ((ret = QN_AgentAddAcsName(conf)) != 0) {
            ACS_ERR("Agent config accessname failed(%d:%s)\n", -ret, strerror(-ret));
        } else {
            PolicyProbeConfigByAu(conf->AcsName);
            bool record = true;
            if (conf->PersistentFlag) {
                json = QN_AgentAcsNameConfToJsonStr(conf);
                if (json == nullptr) {
                    ACS_ERR("acsname conf to json failed(%d:%s)\n", ENOMEM, strerror(ENOMEM));
                    record = false;
                } else if ((ret = QN_RtcAcsNameUpdatePersistentConf(conf, json)) != 0) {
                    ACS_ERR("Update persist conf failed(%d:%s)\n", -ret, strerror(-ret));
                    record = false;
                }
            }
            if (record && ver != 0 && _QN_UpdateAccessUnitVersion(id, ver) != 0)
                ACS_WARN("update access unit version failed\n");
        }
        int result = ret < 0 ? -ret : ret;
        if (QN_SendAccessUnitResult(static_cast<uint32_t>(result), id, ver) != 0)
            ACS_ERR("Send access unit result failed, result = %d\n", result);
        QN_ReleaseAcsNameStr(json);
        QN_ReleaseAcsNameConf(conf);
    }
    QN_ReleaseAcsNameConf(conf);
    QN_AgentMemFree(conf);
    return ret;
}

QN_ERR_T _QN_ConfigDelAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname)
{
    if (AccessnameNum == 0 || Accessname == nullptr) {
        ACS_ERR("invalid access unit param: n_accessname = %zd, accessname = %p\n", AccessnameNum,
                static_cast<void *>(Accessname));
        return -EINVAL;
    }
    QN_AGENT_ACSNAME_CONF *conf = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*conf)));
    if (conf == nullptr)
        return -ENOMEM;
    for (size_t i = 0; i < AccessnameNum; i++) {
        const AccessUnitItem *item = Accessname[i];
        if (item == nullptr) {
            ACS_ERR("accessname[%zd] = NULL, continue\n", i);
            continue;
        }
        QN_ReleaseAcsNameConf(conf);
        int ret = QN_AgentAcsNamePbToConf(item, conf);
        if (ret != 0) {
            ACS_WARN("Pb to conf for acsname failed(%d:%s)\n", -ret, strerror(-ret));
            continue;
        }
        // A download of the unit still running fills, stores and records nothing after this.
        _QN_SupersedeAccessUnitDownload(item->id);
        if (QN_AgentDelAcsName(conf->AcsName) != 0) {
            ACS_WARN("destroy accessname %s failed\n", conf->AcsName);
        } else {
            PolicyProbeConfigByAu(conf->AcsName);
            _QN_DelAccessUnitNode(item->id);
            if (QN_RtcAcsNameDelPersistentconf(conf) != 0)
                ACS_WARN("Delete acsname from database failed\n");
        }
        QN_ReleaseAcsNameConf(conf);
    }
    QN_ReleaseAcsNameConf(conf);
    QN_AgentMemFree(conf);
    return 0;
}

int32_t QN_ConfigAccessUnit(size_t AccessnameNum, AccessUnitItem **Accessname, uint32_t Method)
{
    InitVersionList();
    switch (Method) {
    case 1:
    case 2:
        return _QN_ConfigAddAccessUnit(AccessnameNum, Accessname);
    case 3:
        return _QN_ConfigDelAccessUnit(AccessnameNum, Accessname);
    default:
        ACS_ERR("Unsupport method of configure accessunit:%u\n", Method);
        return -EINVAL;
    }
}

void QN_ClearUnusedAcsName(void)
{
    if (!sg_ListIsInited.load())
        return;
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    auto &list = g_AccessUnitVersionListHead.List;
    for (auto it = list.begin(); it != list.end();) {
        if (it->IsSetByOrch) {
            ++it;
            continue;
        }
        QN_AGENT_ACSNAME_CONF *conf = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*conf)));
        if (conf != nullptr) {
            conf->AcsId = it->AccessUnitID;
            conf->Version = it->AccessUnitVersion;
            snprintf(conf->AcsName, sizeof(conf->AcsName), QN_AGENT_ACSNAME_FMT, it->AccessUnitID);
            if (QN_AgentDelAcsName(conf->AcsName) != 0)
                ACS_WARN("delete acsname %s failed\n", conf->AcsName);
            if (QN_RtcAcsNameDelPersistentconf(conf) != 0)
                ACS_WARN("delete acsname %s from database failed\n", conf->AcsName);
            QN_AgentMemFree(conf);
        }
        it = list.erase(it);
    }
}

void QN_RecoverAcsNameConf(void)
{
    InitVersionList();
    QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
    if (list == nullptr || list->Count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "AcsName table is empty\n");
        if (list != nullptr)
            QN_SqliteConfListRelease(list);
        return;
    }
    QN_AcsNameConfNode *node;
    QN_ListForEachEntry(node, &list->Head, List)
    {
        QN_AGENT_ACSNAME_CONF *c = &node->AcsName;
        // A unit's row holds its own name, "aces<id>": one under another name (left by a body
        // that named another unit, before such bodies were refused) would fill that name, another
        // unit's or one the agent keeps for itself. It is dropped, not replayed.
        char own[sizeof(c->AcsName)];
        snprintf(own, sizeof(own), QN_AGENT_ACSNAME_FMT, c->AcsId);
        if (strcmp(c->AcsName, own) != 0) {
            ACS_ERR("Stored access unit %u under the name %s is not replayed\n", c->AcsId, c->AcsName);
            if (QN_RtcAcsNameDelPersistentconf(c) != 0)
                ACS_WARN("delete acsname %s from database failed\n", c->AcsName);
            QN_AgentMemFree(c->IpEntries);
            QN_AgentMemFree(c->DomainEntries);
            c->IpEntries = nullptr;
            c->DomainEntries = nullptr;
            continue;
        }
        if (QN_AgentAddAcsName(c) != 0)
            ACS_ERR("Add AcsName failed\n");
        PolicyProbeConfigByAu(c->AcsName);
        QN_AgentMemFree(c->IpEntries);
        QN_AgentMemFree(c->DomainEntries);
        c->IpEntries = nullptr;
        c->DomainEntries = nullptr;
        if (_QN_RecoverAccessUnitVersion(c->AcsId, c->Version) != 0)
            ACS_ERR("recover acsname version list node failed\n");
    }
    QN_SqliteConfListRelease(list);
}

// ---- The agent's own names ----

QN_ERR_T QN_SetAgentAccessUnit(const char *Accessname, const char *AcesItem)
{
    if (Accessname == nullptr || AcesItem == nullptr)
        return -EINVAL;
    QN_AGENT_ACSNAME_CONF *conf = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*conf)));
    if (conf == nullptr)
        return -ENOMEM;
    struct Free {
        QN_AGENT_ACSNAME_CONF *P;
        ~Free()
        {
            QN_ReleaseAcsNameConf(P);
            QN_AgentMemFree(P);
        }
    } guard{conf};
    if (strlen(Accessname) >= sizeof(conf->AcsName)) {
        ACS_ERR("AcesName is overflow\n");
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(conf->AcsName, sizeof(conf->AcsName), Accessname);

    std::string head(AcesItem, strcspn(AcesItem, "/"));
    uint32_t v4 = 0;
    QN_IN6_ADDR v6;
    if (inet_pton(AF_INET, head.c_str(), &v4) == 1 || inet_pton(AF_INET6, head.c_str(), &v6) == 1) {
        conf->IpEntries = static_cast<QN_AGENT_ACSNAME_IP_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(*conf->IpEntries)));
        if (conf->IpEntries == nullptr) {
            ACS_ERR("Alloc memory failed\n");
            return -ENOMEM;
        }
        QN_CONF_IP_MASK &m = conf->IpEntries[0].IpWithMask;
        if (head.find(':') == std::string::npos) {
            m.IpType = QN_IN_ADDR_TYPE_IPV4;
            QN_GetIPNumByIPStr(&m.Ip, &m.Mask, AcesItem, strlen(AcesItem) + 1);
        } else {
            m.IpType = QN_IN_ADDR_TYPE_IPV6;
            QN_GetIpv6AddrByIpv6Str(&m.Ip6, &m.Mask, AcesItem, strlen(AcesItem) + 1);
        }
        conf->IpNum = 1;
    } else {
        if (strlen(AcesItem) >= QN_ACS_DOMAIN_LEN) {
            ACS_ERR("Domain is overflow\n");
            return -EOVERFLOW;
        }
        conf->DomainEntries =
            static_cast<QN_AGENT_ACSNAME_DOMAIN_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(*conf->DomainEntries)));
        if (conf->DomainEntries == nullptr) {
            ACS_ERR("Alloc memory failed\n");
            return -ENOMEM;
        }
        QN_SafeStrCopy(conf->DomainEntries[0].Domain, sizeof(conf->DomainEntries[0].Domain), AcesItem);
        conf->DomainNum = 1;
    }
    return QN_AgentAddAcsName(conf);
}

QN_ERR_T QN_SetMobileUIAccessUnit(const char *Accessname)
{
    if (Accessname == nullptr)
        return -EINVAL;
    QN_AGENT_ACSNAME_CONF *conf = static_cast<QN_AGENT_ACSNAME_CONF *>(QN_AgentMemZeroAlloc(sizeof(*conf)));
    if (conf == nullptr)
        return -ENOMEM;
    struct Free {
        QN_AGENT_ACSNAME_CONF *P;
        ~Free()
        {
            QN_ReleaseAcsNameConf(P);
            QN_AgentMemFree(P);
        }
    } guard{conf};
    if (strlen(Accessname) >= sizeof(conf->AcsName)) {
        ACS_ERR("Acessname is overflow\n");
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(conf->AcsName, sizeof(conf->AcsName), Accessname);
    std::string domains;
    {
        std::lock_guard<std::mutex> g(s_DomainLock);
        domains = s_MobileUIDomainStr;
    }
    if (domains.empty())
        return -ENOENT;
    size_t pieces = 1;
    for (char ch : domains)
        pieces += ch == ',' ? 1 : 0;
    conf->DomainEntries =
        static_cast<QN_AGENT_ACSNAME_DOMAIN_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(*conf->DomainEntries) * pieces));
    if (conf->DomainEntries == nullptr) {
        ACS_ERR("Alloc memory failed\n");
        return -ENOMEM;
    }
    size_t start = 0;
    for (size_t i = 0; i < pieces; i++) {
        size_t end = domains.find(',', start);
        if (end == std::string::npos)
            end = domains.size();
        if (end - start >= QN_ACS_DOMAIN_LEN) {
            ACS_ERR("Domain is overflow\n");
            return -EOVERFLOW;
        }
        memcpy(conf->DomainEntries[i].Domain, domains.data() + start, end - start);
        start = end + 1;
    }
    conf->DomainNum = static_cast<uint32_t>(pieces);
    return QN_AgentAddAcsName(conf);
}

QN_ERR_T QN_SetMobileUIDomains(const char *DomainStr)
{
    if (DomainStr == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_DomainLock);
    QN_SafeStrCopy(s_MobileUIDomainStr, sizeof(s_MobileUIDomainStr), DomainStr);
    return strlen(DomainStr) >= sizeof(s_MobileUIDomainStr) ? -EOVERFLOW : 0;
}

void QN_GetMobileUIDomains(char *Out, size_t Size)
{
    if (Out == nullptr || Size == 0)
        return;
    std::lock_guard<std::mutex> g(s_DomainLock);
    QN_SafeStrCopy(Out, static_cast<uint32_t>(Size), s_MobileUIDomainStr);
}

// ---- Module life ----

QN_ERR_T QN_AccessListInit(void)
{
    {
        std::lock_guard<std::recursive_mutex> g(g_AUDownloadingLock);
        g_AccessUnitList.clear();
    }
    int ret = QN_AccessUnitResultReportListInit();
    if (ret != 0) {
        ACS_ERR("Failed to init AU result report list, ret = %d\n", ret);
        return ret;
    }
    return 0;
}

void QN_AccessUnitDownloadsStop(BOOL Reopen)
{
    s_AccessUnitDownloads.Stop(_QN_AUWakeDownloads, Reopen == TRUE);
}

size_t _QN_AccessUnitDownloadsRunning(void)
{
    return s_AccessUnitDownloads.Running();
}

void QN_AccessListExit(void)
{
    // The downloads report into the result list: they end first.
    QN_AccessUnitDownloadsStop(FALSE);
    QN_AccessUnitResultReportListExit();
}

void _QN_AccessUnitVersionDump(char *Out, size_t Size)
{
    if (Out == nullptr || Size == 0)
        return;
    std::string s;
    {
        std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
        for (const QN_ACCESS_UNIT_VERSION_NODE &n : g_AccessUnitVersionListHead.List) {
            if (!s.empty())
                s += ' ';
            s += std::to_string(n.AccessUnitID) + ":" + std::to_string(n.AccessUnitVersion) + ":" +
                 (n.IsSetByOrch ? "1" : "0");
        }
    }
    snprintf(Out, Size, "%s", s.c_str());
}

void _QN_AccessUnitSetRetryPauseMs(uint32_t Ms)
{
    s_RetryPauseMs.store(Ms);
}

void _QN_AccessUnitVersionListReset(void)
{
    std::lock_guard<std::recursive_mutex> g(g_AccessUnitVersionListHead.Mutex);
    g_AccessUnitVersionListHead.List.clear();
    sg_ListIsInited.store(false);
}
