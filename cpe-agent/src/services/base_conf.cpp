#include "cpe-agent/src/services/base_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// Lines of at most 1023 characters and their newline.
constexpr size_t kLineLen = 1024;

// The decimal number at the start of the text as atoi reads it, without its undefined
// behaviour on overflow: out-of-range values are clamped.
int AtoiClamped(const char *Text)
{
    errno = 0;
    long v = strtol(Text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// An id of the file (orchid, cpeid, customerid): the GUI writes it as an unsigned 32-bit number,
// which a signed reader would clamp at 2147483647 and so take another device's or customer's id.
// As atoi followed by the 32-bit field: text that is no number gives 0, a negative number its
// 32-bit pattern; false for a number that fits no 32 bits.
bool ReadId(const char *Text, uint32_t *Id)
{
    errno = 0;
    const long long v = strtoll(Text, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return false;
    *Id = static_cast<uint32_t>(v);
    return true;
}

uint32_t *IdField(const char *Key)
{
    if (strcmp(Key, "orchid") == 0)
        return &g_AgentBaseConf.OrchId;
    if (strcmp(Key, "cpeid") == 0)
        return &g_AgentBaseConf.DeviceId;
    if (strcmp(Key, "customerid") == 0)
        return &g_AgentBaseConf.CustomerId;
    return nullptr;
}

const char *const kKeys[] = {"commaddr", "bakcommaddr", "orchid", "cpeid", "customerid", "clientMode"};

bool IsKnownKey(const char *Key, size_t Len)
{
    for (const char *k : kKeys)
        if (strlen(k) == Len && memcmp(k, Key, Len) == 0)
            return true;
    return false;
}

bool SameServer(const QN_BASE_CONF_CSVR &A, const QN_BASE_CONF_CSVR &B)
{
    return A.CsvrPort == B.CsvrPort && strcmp(A.CsvrAddr, B.CsvrAddr) == 0;
}

} // namespace

int _QN_GetCommuServerInfoByConf(QN_BASE_CONF_CSVR *Csvr, const char *Value)
{
    if (Csvr == nullptr || Value == nullptr)
        return -EINVAL;
    // The last ':' separates the port, so a bracketed IPv6 address keeps its brackets.
    const char *colon = strrchr(Value, ':');
    if (colon == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct, can't find port!\n");
        return -EINVAL;
    }
    memset(Csvr, 0, sizeof(*Csvr));
    size_t addrLen = static_cast<size_t>(colon - Value);
    if (addrLen > QN_CSVR_ADDR_LEN - 1)
        addrLen = QN_CSVR_ADDR_LEN - 1;
    memcpy(Csvr->CsvrAddr, Value, addrLen);
    Csvr->CsvrAddr[addrLen] = '\0';
    if (Csvr->CsvrAddr[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct g_CommuServerAddr : %s\n", Csvr->CsvrAddr);
        return -EINVAL;
    }
    // A port outside 1..65535 would be cut to another one (or none): the file is refused instead.
    const int port = AtoiClamped(colon + 1);
    if (port < 1 || port > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct, the port of %s is not 1 to 65535!\n",
                     Csvr->CsvrAddr);
        return -EINVAL;
    }
    Csvr->CsvrPort = static_cast<uint16_t>(port);
    return 0;
}

int QN_ReadBasicConf(FILE *Fp)
{
    if (Fp == nullptr)
        return -EINVAL;
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;

    QN_BASE_CONF_CSVR servers[QN_BASE_CONF_CSVR_MAX];
    uint32_t count = 0;
    char line[kLineLen];
    bool inComment = false;
    while (fgets(line, sizeof(line), Fp) != nullptr) {
        size_t len = strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        // A comment is skipped whole, also when it is longer than one read: its tail is not a
        // setting.
        if (inComment || line[0] == '#') {
            inComment = !complete;
            continue;
        }
        if (!complete) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ReadBasicConf read %s the buffer is too small.\n",
                         QN_AgentPathBaseConf());
            return -EINVAL;
        }
        line[len - 1] = '\0';

        // The file may be another user's name for any file root can read: only the keys this
        // reader knows are logged, never a value or the text of another line.
        char *eq = strchr(line, '=');
        if (eq == nullptr || !IsKnownKey(line, static_cast<size_t>(eq - line))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_ReadBasicConf skipped a line without a known key.\n");
            continue;
        }
        *eq = '\0';
        const char *key = line;
        const char *value = eq + 1;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_ReadBasicConf read '%s' .\n", key);

        if (strcmp(key, "commaddr") == 0 || strcmp(key, "bakcommaddr") == 0) {
            if (count >= QN_BASE_CONF_CSVR_MAX)
                continue;
            QN_BASE_CONF_CSVR csvr;
            int rc = _QN_GetCommuServerInfoByConf(&csvr, value);
            if (rc != 0)
                return rc;
            bool seen = false;
            for (uint32_t i = 0; i < count && !seen; i++)
                seen = SameServer(servers[i], csvr);
            if (!seen)
                servers[count++] = csvr;
        } else if (uint32_t *id = IdField(key)) {
            if (!ReadId(value, id)) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct, %s is beyond 32 bits!\n", key);
                return -EINVAL;
            }
        } else if (strcmp(key, "clientMode") == 0) {
            int mode = AtoiClamped(value);
            if (mode != QN_CLIENT_MODE_LEGACY_SOCK && mode != QN_CLIENT_MODE_TLS) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent client mode config error, either 0 for legacy or 1 for TLS!\n");
                return -EINVAL;
            }
            g_AgentBaseConf.Mode = static_cast<uint32_t>(mode);
        }
    }
    if (ferror(Fp)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ReadBasicConf read %s failed.\n", QN_AgentPathBaseConf());
        return -EIO;
    }

    if (g_AgentBaseConf.DeviceId == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct, agent device ID is none!\n");
        return -1;
    }
    if (g_AgentBaseConf.CustomerId == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "agent config file is not correct, agent customer id is none!\n");
        return -EINVAL;
    }
    int rc = QN_AgentCsvrListUpdate(servers, count);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set commserver list failed\n");
        return rc;
    }
    return 0;
}

int QN_PlatformGetBasicConf(const char *Path)
{
    if (Path == nullptr)
        return -EINVAL;
    // The GUI writes this file in the desktop user's folder: it is read whole through the one
    // reader of such files (a regular file of at most 1 MiB, never through a link).
    std::string text;
    const char *why = nullptr;
    if (QN_TrustedFileRead(Path, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why) != 0 || text.empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can not open %s and bak file:%s\n", Path, why != nullptr ? why : "is empty");
        return -ENOENT;
    }
    FILE *fp = fmemopen(&text[0], text.size(), "r");
    if (fp == nullptr)
        return -ENOMEM;
    int rc = QN_ReadBasicConf(fp);
    fclose(fp);
    return rc;
}
