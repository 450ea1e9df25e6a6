#include "service/service_client.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/ctrl_sock.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr size_t kStartTextMax = 2048;
constexpr size_t kOwnerNameMax = 127;

// A whole number in any base strtoul reads, below the "unset" id.
bool WholeNumber(const std::string &Text, unsigned long *Value)
{
    if (Text.empty() || Text[0] == '-' || Text[0] == '+' || Text[0] == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(Text.c_str(), &end, 0);
    if (errno != 0 || end == Text.c_str() || *end != '\0' || v >= 0xffffffffUL)
        return false;
    *Value = v;
    return true;
}

// A user or group id from a number or a name: 0 or an errno value.
int LookupId(const std::string &Text, bool IsUser, unsigned long *Id)
{
    if (WholeNumber(Text, Id))
        return 0;
    if (Text.size() > kOwnerNameMax)
        return EINVAL;
    std::vector<char> buf(16384);
    if (IsUser) {
        struct passwd pw, *res = nullptr;
        int err = getpwnam_r(Text.c_str(), &pw, buf.data(), buf.size(), &res);
        if (res == nullptr)
            return err != 0 ? err : ENOENT;
        *Id = pw.pw_uid;
    } else {
        struct group gr, *res = nullptr;
        int err = getgrnam_r(Text.c_str(), &gr, buf.data(), buf.size(), &res);
        if (res == nullptr)
            return err != 0 ? err : ENOENT;
        *Id = gr.gr_gid;
    }
    return 0;
}

} // namespace

int QN_IssueUdsCommandToService(const char *const *Words, int Count, const QN_MOBILE_DEV_INFO *DevInfo)
{
    static const char *const kEmpty[] = {""};
    if (Count <= 0 || Words == nullptr) {
        Words = kEmpty;
        Count = 1;
    }
    char start[kStartTextMax];
    const char *startWords[1] = {start};
    if (strcmp(Words[0], "start") == 0) {
        if (DevInfo == nullptr || DevInfo->Sn[0] == '\0' || DevInfo->Token[0] == '\0') {
            fprintf(stderr, "need to set options SN(-S) and Token(-T) to start datapath & agent\n");
            return -EINVAL;
        }
        start[0] = '\0';
        QN_SafeStrCat(start, sizeof(start), "start ");
        QN_SafeStrCat(start, sizeof(start), DevInfo->Sn);
        QN_SafeStrCat(start, sizeof(start), " ");
        QN_SafeStrCat(start, sizeof(start), DevInfo->Token);
        if (DevInfo->Domains[0] != '\0') {
            QN_SafeStrCat(start, sizeof(start), " ");
            QN_SafeStrCat(start, sizeof(start), DevInfo->Domains);
        }
        Words = startWords;
        Count = 1;
    }
    int ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, Count, Words, QN_SERVICE_CLIENT_TIMEOUT_MS, 1, nullptr);
    memset(start, 0, sizeof(start));
    return (ret == EINPROGRESS || ret == ETIMEDOUT) ? EAGAIN : ret;
}

int _QNEnv_SetOwner(const char *Owner)
{
    if (Owner == nullptr || Owner[0] == '\0')
        return 0;
    std::string text = Owner;
    size_t colon = text.find(':');
    std::string user = text.substr(0, colon);
    std::string group = colon != std::string::npos ? text.substr(colon + 1) : std::string();
    unsigned long uid = static_cast<unsigned long>(-1), gid = static_cast<unsigned long>(-1);
    bool hasUser = !user.empty(), hasGroup = !group.empty();
    if (hasUser) {
        int err = LookupId(user, true, &uid);
        if (err != 0)
            return err;
    }
    if (hasGroup) {
        int err = LookupId(group, false, &gid);
        if (err != 0)
            return err;
    }
    QN_BaseCfgSockServerSetOwner(hasUser ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1),
                                 hasGroup ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1),
                                 static_cast<uint32_t>(-1));
    // The GUI of the owner user reads the datapath's statistics over the dispatch channel.
    if (hasUser)
        QN_DispatchServerSetOwner(static_cast<uid_t>(uid));
    return 0;
}
