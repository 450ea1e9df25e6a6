#include "librtc/linuxRtcConfigIpset.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

// Level code that records and logs nothing (the plain test).
constexpr int kNoLog = -1;
// Longest word of a listing's set line that is read.
constexpr uint32_t kWordLen = 128;

std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, Fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), Fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// The command goes into the thread's flex log, so that a later error of the thread shows it, and
// into the log at the caller's level.
void RecordCmd(int Level, const char *Text)
{
    if (Level == kNoLog)
        return;
    if (Level == QN_LOG_LEVEL_WARN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "cmd:%s\n", Text); // a warning keeps its own fragment
        return;
    }
    QN_FlexLogSetFormatData("cmd:%s\n", Text);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", Text);
}

// Codes of one exchange's own failures; the move has its own.
struct Codes {
    int Build;    // descriptor or text
    int Exchange; // the dispatch exchange
};
constexpr Codes kCodes = {-QN_RTC_ERROR_MALLOC_FAILED, -QN_RTC_ERROR_DISPATCH_FAILED};
constexpr Codes kMoveCodes = {-QN_RTC_ERROR_DISPATCH_FAILED, -EIO};

// One request of module 6 carrying Text: the datapath's result, or a code of C.
int32_t Exchange(uint16_t Type, const std::string &Text, int LogLevel, Codes C = kCodes, uint32_t Size = 2048)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(Size);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return C.Build;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_IPSET, Type);
    if (QN_DispatchPrintf(desc, "%s", Text.c_str()) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        QN_DispatchFreeDesc(desc);
        return C.Build;
    }
    RecordCmd(LogLevel, Text.c_str());
    int32_t ret;
    if (QN_DispatchConfigure(desc) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
        ret = C.Exchange;
    } else {
        ret = QN_DispatchGetRetCode(desc);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

bool InvalidParam(bool Missing)
{
    if (Missing)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
    return Missing;
}

// An entry may hold blanks (options behind the address) but never a line end.
bool EntryOk(const char *Entry)
{
    return Entry != nullptr && strpbrk(Entry, "\r\n") == nullptr;
}

// A command of a set name and an entry: refused with -1 unless both can stand in one line.
bool NameEntryMissing(const char *Name, const char *Entry)
{
    return InvalidParam(!_QN_RTCIpsetNameOk(Name) || !EntryOk(Entry));
}

bool NameMissing(const char *Name)
{
    return InvalidParam(!_QN_RTCIpsetNameOk(Name));
}

} // namespace

int _QN_RTCIpsetNameOk(const char *Name)
{
    if (Name == nullptr)
        return 0;
    for (const char *p = Name; *p != '\0'; p++)
        if (isspace(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

int32_t QN_RTCConfigIpsetCmd(const char *Cmd, const size_t Len, uint8_t LogLevel)
{
    if (InvalidParam(Cmd == nullptr))
        return -QN_RTC_ERROR_INVALID_PARAM;
    const std::string text(Cmd);
    const uint32_t size = Len + 1 > 0xFFFF0000U ? 0xFFFF0000U : static_cast<uint32_t>(Len + 1);
    int32_t ret = Exchange(QN_DISPATCH_TYPE_IPSET_ADD_IPSET, text,
                           LogLevel == QN_LOG_LEVEL_WARN ? QN_LOG_LEVEL_WARN : QN_LOG_LEVEL_DEBUG, kCodes, size);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d (cmd:%s)\n", ret, text.c_str());
    return ret;
}

int _QN_RTCConfigIpsetCreate(const char *SetName, const char *SetType, uint32_t InitSize)
{
    if (InvalidParam(!_QN_RTCIpsetNameOk(SetName) || !_QN_RTCIpsetNameOk(SetType)))
        return -QN_RTC_ERROR_INVALID_PARAM;
    const std::string text = Format("create %s %s %u", SetName, SetType, InitSize);
    int32_t ret = Exchange(QN_DISPATCH_TYPE_IPSET_CREATE_IPSET, text, QN_LOG_LEVEL_DEBUG);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d (op=create set=%s type=%s init=%u cmd:%s)\n", ret,
                     SetName, SetType, InitSize, text.c_str());
    return ret;
}

int QN_RTCConfigIpsetHashNetCreate(const char *SetName, uint32_t InitSize)
{
    return _QN_RTCConfigIpsetCreate(SetName, "hash:net", InitSize);
}

int QN_RTCConfigIpsetHashCreate(const char *SetName, uint32_t InitSize)
{
    return _QN_RTCConfigIpsetCreate(SetName, "hash", InitSize);
}

int QN_RTCConfigIpsetLPMCreate(const char *SetName, uint32_t InitSize)
{
    return _QN_RTCConfigIpsetCreate(SetName, "hash:net,extension", InitSize);
}

int QN_RTCConfigIpsetTriesCreate(const char *SetName, uint32_t InitSize)
{
    return _QN_RTCConfigIpsetCreate(SetName, "tries", InitSize);
}

int QN_RTCConfigIpsetCreateSuper(const char *SetName, uint32_t InitSize)
{
    return _QN_RTCConfigIpsetCreate(SetName, "super", InitSize);
}

int32_t _QN_RTCConfigIpsetDestroy(const char *SetName, uint8_t Recurse)
{
    if (NameMissing(SetName))
        return -QN_RTC_ERROR_INVALID_PARAM;
    const unsigned recurse = Recurse != 0 ? 1U : 0U;
    // Without recursion the text ends in the blank behind the name.
    const std::string text = Format("destroy %s %s", SetName, recurse != 0 ? "recurse" : "");
    int32_t ret = Exchange(QN_DISPATCH_TYPE_IPSET_DESTROY_IPSET, text, QN_LOG_LEVEL_DEBUG);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d (op=destroy set=%s recurse=%u cmd:%s)\n", ret,
                     SetName, recurse, text.c_str());
    return ret;
}

int32_t QN_RTCConfigIpsetDestroy(const char *SetName)
{
    return _QN_RTCConfigIpsetDestroy(SetName, 0);
}

int32_t QN_RTCConfigIpsetDestroySuperRecurse(const char *SetName)
{
    return _QN_RTCConfigIpsetDestroy(SetName, 1);
}

int32_t QN_RTCConfigIpsetFlush(const char *SetName)
{
    if (NameMissing(SetName))
        return -QN_RTC_ERROR_INVALID_PARAM;
    int32_t ret = Exchange(QN_DISPATCH_TYPE_IPSET_FLUSH_IPSET, Format("flush %s", SetName), QN_LOG_LEVEL_DEBUG);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
    return ret;
}

int32_t _QN_RTCConfigIpsetAddEntry(const char *SetName, const char *Entry)
{
    if (NameEntryMissing(SetName, Entry))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_ADD_IPSET, Format("add %s %s", SetName, Entry), QN_LOG_LEVEL_DEBUG);
}

int32_t QN_RTCConfigIpsetAddEntry(const char *SetName, const char *Entry)
{
    return _QN_RTCConfigIpsetAddEntry(SetName, Entry);
}

int32_t QN_RTCConfigIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    if (InvalidParam(!_QN_RTCIpsetNameOk(SubIpsetName)))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return _QN_RTCConfigIpsetAddEntry(SuIpsetName, SubIpsetName);
}

int32_t _QN_RTCConfigIpsetAddEntryWithTimeout(const char *SetName, const char *Entry, uint32_t Timeout)
{
    if (NameEntryMissing(SetName, Entry))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_ADD_IPSET, Format("add %s %s timeout=%u", SetName, Entry, Timeout),
                    QN_LOG_LEVEL_DEBUG);
}

int32_t QN_RTCConfigIpsetAddEntryWithTimeout(const char *SetName, const char *Entry, uint32_t Timeout)
{
    return _QN_RTCConfigIpsetAddEntryWithTimeout(SetName, Entry, Timeout);
}

int32_t _QN_RTCConfigIpsetDelEntry(const char *SetName, const char *Entry)
{
    if (NameEntryMissing(SetName, Entry))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_DEL_IPSET, Format("del %s %s", SetName, Entry), QN_LOG_LEVEL_DEBUG);
}

int32_t QN_RTCConfigIpsetDelEntry(const char *SetName, const char *Entry)
{
    return _QN_RTCConfigIpsetDelEntry(SetName, Entry);
}

int32_t QN_RTCConfigIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    if (InvalidParam(!_QN_RTCIpsetNameOk(SubIpsetName)))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return _QN_RTCConfigIpsetDelEntry(SuIpsetName, SubIpsetName);
}

int32_t QN_RTCConfigIpsetLPMDelEntryByPolicyId(const char *SetName, uint32_t PolicyId)
{
    if (NameMissing(SetName))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_DEL_IPSET, Format("del %s 0.0.0.0/32 policyid=%u", SetName, PolicyId),
                    QN_LOG_LEVEL_DEBUG);
}

namespace {
std::mutex s_DiffDirLock;
std::string s_DiffDir;
} // namespace

void _QN_RTCIpsetDiffDirRelease(void)
{
    std::lock_guard<std::mutex> g(s_DiffDirLock);
    // A folder still holding a file (a difference under way, or one left by a failure) stays.
    if (!s_DiffDir.empty() && rmdir(s_DiffDir.c_str()) == 0)
        s_DiffDir.clear();
}

std::string _QN_RTCIpsetDiffDir(void)
{
    std::lock_guard<std::mutex> g(s_DiffDirLock);
    std::string &dir = s_DiffDir;
    // Made when a difference needs it (each difference removes it once empty); made again when
    // it is gone or is no longer ours alone.
    struct stat st;
    if (!dir.empty() && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0)
        return dir;
    char tmpl[] = QN_RTC_IPSET_DIFF_DIR_TEMPLATE;
    if (mkdtemp(tmpl) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "cannot make a folder for set differences: %s\n", strerror(errno));
        dir.clear();
        return dir;
    }
    dir = tmpl;
    return dir;
}

int _QN_RTCIpsetDiffPath(const char *Ipset1, const char *Ipset2, char *Path)
{
    if (Ipset1 == nullptr || Ipset2 == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    // The names make a file name in the folder: they never lead out of it.
    for (const char *name : {Ipset1, Ipset2}) {
        if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid set name for a difference: %s\n", name);
            return -EINVAL;
        }
    }
    const size_t len =
        sizeof(QN_RTC_IPSET_DIFF_DIR_TEMPLATE) - 1 + sizeof("/diff__") - 1 + strlen(Ipset1) + strlen(Ipset2);
    if (len >= QN_RTC_IPSET_DIFF_PATH_SIZE) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buffer is out of size(len = %zu size = %zu).\n", len,
                     static_cast<size_t>(QN_RTC_IPSET_DIFF_PATH_SIZE));
        return -EOVERFLOW;
    }
    // The datapath writes the file as root: never in a folder that another user can write, where
    // whatever stood at the name would refuse or redirect the difference.
    const std::string dir = _QN_RTCIpsetDiffDir();
    if (dir.empty())
        return -EIO;
    QN_SNPrintf(Path, QN_RTC_IPSET_DIFF_PATH_SIZE, "%s/diff_%s_%s", dir.c_str(), Ipset1, Ipset2);
    return 0;
}

int32_t RTCConfigIpsetDiffCmd(const char *Ipset1, const char *Ipset2)
{
    if (InvalidParam(!_QN_RTCIpsetNameOk(Ipset1) || !_QN_RTCIpsetNameOk(Ipset2)))
        return -QN_RTC_ERROR_INVALID_PARAM;
    char path[QN_RTC_IPSET_DIFF_PATH_SIZE];
    int ret = _QN_RTCIpsetDiffPath(Ipset1, Ipset2, path);
    if (ret != 0)
        return ret;
    return Exchange(QN_DISPATCH_TYPE_IPSET_DIFF_IPSET, Format("diff %s %s %s", Ipset1, Ipset2, path),
                    QN_LOG_LEVEL_DEBUG);
}

int32_t QN_RTCConfigIpsetRename(const char *SrcName, const char *ReplaceName)
{
    if (InvalidParam(!_QN_RTCIpsetNameOk(SrcName) || !_QN_RTCIpsetNameOk(ReplaceName)))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_RENAME_IPSET, Format("rename %s %s", SrcName, ReplaceName),
                    QN_LOG_LEVEL_DEBUG);
}

QN_ERR_T QN_RTCConfigIpsetMove(const char *SrcIpsetName, const char *DstIpsetName)
{
    if (!_QN_RTCIpsetNameOk(SrcIpsetName) || !_QN_RTCIpsetNameOk(DstIpsetName))
        return -EINVAL;
    return Exchange(QN_DISPATCH_TYPE_IPSET_MOVE_IPSET, Format("move %s %s", SrcIpsetName, DstIpsetName),
                    QN_LOG_LEVEL_DEBUG, kMoveCodes);
}

QN_ERR_T _QN_RTCConfigIpsetTestEntry(const char *SetName, const char *Entry)
{
    if (NameEntryMissing(SetName, Entry))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_TEST_IPSET, Format("test %s %s", SetName, Entry), kNoLog);
}

QN_ERR_T QN_RTCConfigIpsetTestEntry(const char *SetName, const char *Entry)
{
    return _QN_RTCConfigIpsetTestEntry(SetName, Entry);
}

QN_ERR_T _QN_RTCConfigIpsetTestStrictEntry(const char *SetName, const char *Entry)
{
    if (NameEntryMissing(SetName, Entry))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_TEST_IPSET, Format("test strict %s %s", SetName, Entry), QN_LOG_LEVEL_DEBUG);
}

QN_ERR_T QN_RTCConfigIpsetTestStrictEntry(const char *SetName, const char *Entry)
{
    return _QN_RTCConfigIpsetTestStrictEntry(SetName, Entry);
}

QN_ERR_T _QN_RTCConfigIpsetSetVersion(const char *SetName, const uint64_t Version)
{
    if (NameMissing(SetName))
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Exchange(QN_DISPATCH_TYPE_IPSET_SET_VERSION,
                    Format("set_version %s %llu", SetName, static_cast<unsigned long long>(Version)),
                    QN_LOG_LEVEL_DEBUG);
}

QN_ERR_T QN_RTCConfigIpsetSetVersion(const char *SetName, const uint64_t Version)
{
    return _QN_RTCConfigIpsetSetVersion(SetName, Version);
}

int _QN_RTCIpsetEntryLineRead(const char *Line, const char *Limit, int WithTimeout, QN_RTCIPMaskStrNode **Node)
{
    *Node = nullptr;
    QN_CONF_IP_MASK ip = {};
    uint32_t max = 32;
    uint8_t v4[4];
    const uint32_t room = static_cast<uint32_t>(Limit - Line);
    const char *p = QN_SafeStrGetIpAddr(Line, room, QN_IN_ADDR_TYPE_IPV4, v4);
    // A dotted address is at least seven characters long ("1.2.3.4").
    if (p != nullptr && p - Line >= 7) {
        uint32_t be;
        memcpy(&be, v4, sizeof(be));
        ip.Ip = ntohl(be);
        ip.IpType = QN_IN_ADDR_TYPE_IPV4;
    } else {
        p = QN_SafeStrGetIpAddr(Line, room, QN_IN_ADDR_TYPE_IPV6, &ip.Ip6);
        if (p == nullptr)
            return 0;
        ip.IpType = QN_IN_ADDR_TYPE_IPV6;
        max = 128;
    }
    if (*p == '/') {
        p++;
        uint32_t mask = 0;
        const char *q = QN_SafeStrGetU32(p, 0, &mask);
        if (q != nullptr && q <= Limit && mask <= max) {
            ip.Mask = static_cast<uint8_t>(mask);
            p = q;
        }
    }
    uint32_t timeout = 0;
    if (WithTimeout) {
        while (*p == ' ' || *p == '\t')
            p++;
        static const char kKey[] = "timeout=";
        if (strncmp(p, kKey, sizeof(kKey) - 1) == 0) {
            const char *q = QN_SafeStrGetU32(p + sizeof(kKey) - 1, 10, &timeout);
            if (q == nullptr || q > Limit)
                timeout = 0;
        }
    }
    auto *node = static_cast<QN_RTCIPMaskStrNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCIPMaskStrNode)));
    if (node == nullptr)
        return -QN_RTC_ERROR_MALLOC_FAILED;
    memset(node, 0, sizeof(*node));
    node->IpMask = ip;
    node->Timeout = timeout;
    QN_InitListHead(&node->List);
    *Node = node;
    return 1;
}

int _QN_RTCIpsetListReadLine(QN_RTC_IPSET_LIST_READ *Read, char *Line, const char *Limit)
{
    if (Read->Done)
        return 0;
    const bool setLine = strncmp(Line, "id:", 3) == 0;
    if (!Read->Found) {
        if (!setLine)
            return 0;
        char word[kWordLen];
        const char *p = QN_SafeStrGetStr(Line, word, sizeof(word)); // "id:<n>"
        if (p == nullptr || QN_SafeStrGetStr(p, word, sizeof(word)) == nullptr || strncmp(word, "name", 4) != 0)
            return 0;
        const char *colon = strchr(word + 4, ':');
        if (colon == nullptr)
            return 0;
        if (strncmp(colon + 1, Read->Ipset, Read->IpsetLen) == 0)
            Read->Found = 1;
        return 0;
    }
    if (setLine) {
        Read->Done = 1;
        return 0;
    }
    QN_RTCIPMaskStrNode *node = nullptr;
    int ret = _QN_RTCIpsetEntryLineRead(Line, Limit, 1, &node);
    if (ret < 0)
        return ret;
    if (ret > 0) {
        QN_ListAddTail(&node->List, Read->Head);
        Read->Count++;
    }
    return 0;
}

QN_ERR_T QN_RTCConfigIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head, uint32_t *ListSize)
{
    if (Ipset == nullptr || Head == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(2048);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_IPSET, QN_DISPATCH_TYPE_IPSET_GET_IPSET);
    if (QN_DispatchPrintf(desc, "%s", Ipset) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        QN_DispatchFreeDesc(desc);
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    if (QN_DispatchConfigure(desc) < 0) {
        QN_DispatchFreeDesc(desc);
        return -QN_RTC_ERROR_DISPATCH_FAILED;
    }
    // The reply's text (the payload's bytes), up to its first NUL.
    const uint32_t used = QN_DispathUsedSize(desc); // payload bytes
    const char *payload = QN_DispatchPayload(desc);
    const size_t len = strnlen(payload, used);
    std::string text(payload, len);
    QN_DispatchFreeDesc(desc);

    QN_RTC_IPSET_LIST_READ read = {Ipset, IpsetLen, Head, 0, 0, 0};
    int ret = 0;
    size_t pos = 0;
    // Only lines ended by a newline are read.
    for (size_t eol; ret == 0 && !read.Done && (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
        text[eol] = '\0';
        ret = _QN_RTCIpsetListReadLine(&read, &text[pos], &text[eol]);
    }
    if (ListSize != nullptr)
        *ListSize = read.Count;
    if (ret < 0)
        QN_RTCIpsetReleaseEntryList(Head);
    return ret;
}

QN_ERR_T _QN_RTCConfigIpsetGetByName(const char *Name, QN_IMC_REPLY_HANDLER_FUNC CallbackFunc, void *CallbackFuncArgs)
{
    if (Name == nullptr || Name[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid param  failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    QN_CONF_IPSET conf;
    memset(&conf, 0, sizeof(conf));
    QN_SafeStrCopy(conf.Name, sizeof(conf.Name), Name);
    return QN_ImcConfGetByFunc(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_ENTRIES, &conf, sizeof(conf), CallbackFunc,
                               CallbackFuncArgs);
}
