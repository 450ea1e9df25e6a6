#include "cpe-agent/src/core/agent_csvr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/core/agent_login.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// The access name of a comm server belongs to the access-name module.
int AddAcsName(const QN_AGENT_ACSNAME_CONF *Conf)
{
    return g_AgentCoreHooks.AddAcsName != nullptr ? g_AgentCoreHooks.AddAcsName(Conf) : 0;
}

std::shared_mutex sg_CsvrListLock;
QN_BASE_CONF_CSVR sg_CsvrList[QN_BASE_CONF_CSVR_MAX];
int8_t sg_CsvrListSize = 0;
int8_t sg_CsvrCurrentIndex = 0;
QN_BASE_CONF_CSVR sg_CurrentCsvr = {};
QN_BASE_CONF_CSVR sg_OriginalCsvr = {};
std::atomic<uint32_t> sg_CsvrSwitchReason{QN_CSVR_SWITCH_ERRNO_USPEC};
std::atomic<bool> sg_CsvrListInited{false};

bool SameServer(const QN_BASE_CONF_CSVR &A, const QN_BASE_CONF_CSVR &B)
{
    return A.CsvrPort == B.CsvrPort && strncmp(A.CsvrAddr, B.CsvrAddr, sizeof(A.CsvrAddr)) == 0;
}

// An address that can go into zovorivu.conf and an access name: letters, digits and ".:-[]",
// at most 255 characters.
bool AddrAcceptable(const char *Addr)
{
    if (Addr == nullptr || Addr[0] == '\0' || strlen(Addr) >= QN_CSVR_ADDR_LEN)
        return false;
    for (const char *p = Addr; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr(".:-[]", *p) == nullptr)
            return false;
    return true;
}

// The access name "Aces2CommuServer" with one entry for Server.
int ConfigAces(const QN_BASE_CONF_CSVR &Server)
{
    QN_AGENT_ACSNAME_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (QN_SafeStrCopy(conf.AcsName, sizeof(conf.AcsName), QN_ACES2CSVR_NAME) >= sizeof(conf.AcsName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "AcesName is overflow\n");
        return -EOVERFLOW;
    }
    // An IPv6 address may come in brackets.
    std::string addr = Server.CsvrAddr;
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);
    unsigned char bin[16];
    QN_AGENT_ACSNAME_IP_ENTRY ip;
    QN_AGENT_ACSNAME_DOMAIN_ENTRY domain;
    memset(&ip, 0, sizeof(ip));
    memset(&domain, 0, sizeof(domain));
    if (inet_pton(AF_INET, addr.c_str(), bin) == 1) {
        ip.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV4;
        QN_GetIPNumByIPStr(&ip.IpWithMask.Ip, &ip.IpWithMask.Mask, addr.c_str(), addr.size());
        conf.IpNum = 1;
        conf.IpEntries = &ip;
    } else if (inet_pton(AF_INET6, addr.c_str(), bin) == 1) {
        ip.IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV6;
        QN_GetIpv6AddrByIpv6Str(&ip.IpWithMask.Ip6, &ip.IpWithMask.Mask, addr.c_str(), addr.size());
        conf.IpNum = 1;
        conf.IpEntries = &ip;
    } else {
        if (QN_SafeStrCopy(domain.Domain, sizeof(domain.Domain), Server.CsvrAddr) >= sizeof(domain.Domain)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Domain is overflow\n");
            return -EOVERFLOW;
        }
        conf.DomainNum = 1;
        conf.DomainEntries = &domain;
    }
    int ret = AddAcsName(&conf);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add Aces2CommuServer failed %d %s\n", ret, strerror(-ret));
    return ret;
}

// Makes entry 0 current unless it is already: true when it switched (Server is then the new one).
bool SwitchToFirst(QN_BASE_CONF_CSVR *Server)
{
    std::unique_lock<std::shared_mutex> g(sg_CsvrListLock);
    if (sg_CsvrListSize == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "sg_CsvrListSize == 0\n");
        return false;
    }
    sg_CsvrCurrentIndex = 0;
    if (SameServer(sg_CsvrList[0], sg_CurrentCsvr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "sg_CurrentCsvr.CsvrAddr %s sg_CsvrList[sg_CsvrCurrentIndex].CsvrAddr %s\n",
                     sg_CurrentCsvr.CsvrAddr, sg_CsvrList[0].CsvrAddr);
        return false;
    }
    sg_OriginalCsvr = sg_CurrentCsvr;
    sg_CurrentCsvr = sg_CsvrList[0];
    *Server = sg_CurrentCsvr;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "CommServer switched from %s:%d to %s:%d\n", sg_OriginalCsvr.CsvrAddr,
                 sg_OriginalCsvr.CsvrPort, sg_CurrentCsvr.CsvrAddr, sg_CurrentCsvr.CsvrPort);
    return true;
}

} // namespace

void QN_AgentInitCsvrRedundancy(void)
{
    sg_CsvrListInited.store(true);
}

int QN_AgentCsvrListUpdate(const QN_BASE_CONF_CSVR *List, uint32_t Count)
{
    if (List == nullptr || Count == 0)
        return -EINVAL;
    if (Count > QN_BASE_CONF_CSVR_MAX)
        Count = QN_BASE_CONF_CSVR_MAX;
    {
        std::unique_lock<std::shared_mutex> g(sg_CsvrListLock);
        memset(sg_CsvrList, 0, sizeof(sg_CsvrList));
        memcpy(sg_CsvrList, List, Count * sizeof(*List));
        sg_CsvrListSize = static_cast<int8_t>(Count);
        sg_CsvrCurrentIndex = 0;
        if (sg_CurrentCsvr.CsvrPort == 0)
            sg_CurrentCsvr = sg_CsvrList[0];
    }
    for (uint32_t i = 0; i < Count; i++)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Redundancy CommServer set: %s:%d\n", List[i].CsvrAddr, List[i].CsvrPort);
    return 0;
}

uint32_t QN_AgentCsvrListGet(QN_BASE_CONF_CSVR *Out, uint32_t Max)
{
    if (Out == nullptr)
        return 0;
    std::shared_lock<std::shared_mutex> g(sg_CsvrListLock);
    uint32_t n = 0;
    for (; n < static_cast<uint32_t>(sg_CsvrListSize) && n < Max; n++)
        Out[n] = sg_CsvrList[n];
    return n;
}

void QN_AgentCsvrListClear(void)
{
    std::unique_lock<std::shared_mutex> g(sg_CsvrListLock);
    memset(sg_CsvrList, 0, sizeof(sg_CsvrList));
    sg_CsvrListSize = 0;
    sg_CsvrCurrentIndex = 0;
    memset(&sg_CurrentCsvr, 0, sizeof(sg_CurrentCsvr));
    memset(&sg_OriginalCsvr, 0, sizeof(sg_OriginalCsvr));
}

int QN_AgentInitAces2Csvr(void)
{
    QN_BASE_CONF_CSVR first;
    {
        std::shared_lock<std::shared_mutex> g(sg_CsvrListLock);
        if (!sg_CsvrListInited.load() || sg_CsvrListSize == 0 || sg_CsvrList[0].CsvrPort == 0)
            return -EINVAL;
        first = sg_CsvrList[0];
    }
    return ConfigAces(first);
}

int QN_AgentCsvrSwitch(void)
{
    QN_BASE_CONF_CSVR next;
    {
        std::unique_lock<std::shared_mutex> g(sg_CsvrListLock);
        if (sg_CsvrListSize == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "There are none back commservers\n");
            return -EINVAL;
        }
        if (sg_CurrentCsvr.CsvrPort != 0)
            sg_OriginalCsvr = sg_CurrentCsvr;
        sg_CsvrCurrentIndex = sg_CsvrCurrentIndex + 1 >= sg_CsvrListSize ? 0 : sg_CsvrCurrentIndex + 1;
        const QN_BASE_CONF_CSVR &cand = sg_CsvrList[sg_CsvrCurrentIndex];
        if (SameServer(cand, sg_CurrentCsvr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "CommServer currently using %s:%u\n", sg_CurrentCsvr.CsvrAddr,
                         sg_CurrentCsvr.CsvrPort);
            return -EINPROGRESS;
        }
        sg_CurrentCsvr = cand;
        next = cand;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "CommServer switched from %s:%d to %s:%d\n", sg_OriginalCsvr.CsvrAddr,
                     sg_OriginalCsvr.CsvrPort, next.CsvrAddr, next.CsvrPort);
    }
    int ret = ConfigAces(next);
    if (ret == 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Add Aces2CommuServer aces sucess\n");
    return ret;
}

int QN_PbToCsvrConfig(const CsvrChangeNotifyO2C *Notify, QN_BASE_CONF_CSVR *Array, uint8_t ArraySize, uint8_t *Count)
{
    if (Notify == nullptr || Array == nullptr || Count == nullptr || Notify->n_csvrlist == 0 ||
        Notify->csvrlist == nullptr || ArraySize == 0)
        return -EINVAL;
    size_t n = Notify->n_csvrlist < ArraySize ? Notify->n_csvrlist : ArraySize;
    uint8_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        const CsvrAddr *e = Notify->csvrlist[i];
        if (e == nullptr || e->addr == nullptr)
            continue;
        QN_BASE_CONF_CSVR c;
        memset(&c, 0, sizeof(c));
        QN_SafeStrCopy(c.CsvrAddr, sizeof(c.CsvrAddr), e->addr);
        c.CsvrPort = static_cast<uint16_t>(e->port);
        bool seen = false;
        for (uint8_t k = 0; k < kept && !seen; k++)
            seen = SameServer(Array[k], c);
        if (!seen)
            Array[kept++] = c;
    }
    *Count = kept;
    return 0;
}

int QN_ConfigCsvrConf(const CsvrChangeNotifyO2C *Notify)
{
    if (Notify == nullptr)
        return -EINVAL;
    // Every entry is checked before anything changes: the address goes into a file line and an
    // access name, and a port is never cut to 16 bits.
    for (size_t i = 0; i < Notify->n_csvrlist && Notify->csvrlist != nullptr; i++) {
        const CsvrAddr *e = Notify->csvrlist[i];
        if (e == nullptr || !AddrAcceptable(e->addr) || e->port == 0 || e->port > 65535) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid comm server %zu in the list, nothing applied\n", i);
            return -EINVAL;
        }
    }
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX];
    memset(list, 0, sizeof(list));
    uint8_t count = 0;
    int ret = QN_PbToCsvrConfig(Notify, list, QN_BASE_CONF_CSVR_MAX, &count);
    if (ret != 0)
        return ret;
    ret = QN_AgentCsvrListUpdate(list, count);
    if (ret != 0)
        return ret;
    if (Notify->switch_) {
        QN_BASE_CONF_CSVR server;
        if (SwitchToFirst(&server)) {
            if (ConfigAces(server) == 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Add Aces2CommuServer aces sucess\n");
            int state = QN_GetAgentStatus();
            if (state == QN_AGENT_STATUS_RUNNING || state == QN_AGENT_STATUS_LOGIN) {
                QN_SetAgentStatus(QN_AGENT_STATUS_RECONNECTING);
                QN_SetLoginReason(QN_REASON_WANCHANGE_RECONNECT);
            }
        }
    }
    return _QN_SyncCsvrWithConfFile(list, count);
}

int _QN_SyncCsvrWithConfFile(const QN_BASE_CONF_CSVR *List, uint32_t Count)
{
    if (List == nullptr || Count == 0)
        return -EINVAL;
    if (Count > QN_BASE_CONF_CSVR_MAX)
        Count = QN_BASE_CONF_CSVR_MAX;
    const char *conf = QN_AgentPathBaseConf();
    const char *bak = QN_AgentPathBaseConfbak();
    // The file lies in the desktop user's folder: read whole through the one reader of such
    // files, written to the copy as a new file, and only then copied back.
    std::string text;
    const char *why = nullptr;
    if (QN_TrustedFileRead(conf, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why) != 0 || text.empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can not open %s file:%s\n", conf, why != nullptr ? why : "is empty");
        return -ENOENT;
    }
    std::string out;
    // Pieces of at most 1023 characters, as the line reader takes them.
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (end - pos > 1023)
            end = pos + 1023;
        std::string piece = text.substr(pos, end - pos);
        pos = end;
        if (piece.compare(0, 8, "commaddr") == 0 || piece.compare(0, 11, "bakcommaddr") == 0)
            continue;
        out += piece;
    }
    char line[1024];
    for (uint32_t i = 0; i < Count; i++) {
        int n = snprintf(line, sizeof(line), i == 0 ? "commaddr=%s:%d\n" : "bakcommaddr=%s:%d\n", List[i].CsvrAddr,
                         List[i].CsvrPort);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
            return -EOVERFLOW;
        out += line;
    }
    if (QN_WriteWithFilePath(bak, out.data(), out.size()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to write to file \n");
        return -EACCES;
    }
    int ret = QN_FileCopy(bak, conf);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to copy (%d %s)\n", ret, strerror(-ret));
    return ret;
}

void QN_AgentCsvrGetCsvrConf(QN_BASE_CONF_CSVR *CsvrInfo)
{
    if (CsvrInfo == nullptr)
        return;
    std::shared_lock<std::shared_mutex> g(sg_CsvrListLock);
    *CsvrInfo = sg_CurrentCsvr;
}

void QN_AgentCsvrGetCurrentCsvr(QN_BASE_CONF_CSVR *CsvrInfo)
{
    QN_AgentCsvrGetCsvrConf(CsvrInfo);
}

void QN_AgentCsvrGetOriginalCsvr(QN_BASE_CONF_CSVR *CsvrInfo)
{
    if (CsvrInfo == nullptr)
        return;
    std::shared_lock<std::shared_mutex> g(sg_CsvrListLock);
    *CsvrInfo = sg_OriginalCsvr;
}

void QN_AgentCsvrSetSwitchReason(uint32_t Reason)
{
    sg_CsvrSwitchReason.store(Reason);
}

void QN_AgentCsvrClearSwitchReason(void)
{
    sg_CsvrSwitchReason.store(QN_CSVR_SWITCH_ERRNO_USPEC);
}

uint32_t QN_AgentCsvrGetSwitchReason(void)
{
    return sg_CsvrSwitchReason.load();
}
