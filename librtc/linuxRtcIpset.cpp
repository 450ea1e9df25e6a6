#include "librtc/linuxRtcIpset.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigIpset.h"
#include "librtc/linuxRtcProcIpset.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// A difference holds two sets' entries; no listing of this system comes near this.
constexpr size_t kDiffFileMax = 512U * 1024U * 1024U;
constexpr size_t kDiffLineLen = 512;

bool Socket()
{
    return QN_RTCisSocketConfig() != 0;
}

int Destroy(const char *Func, const char *Name, uint8_t Recurse)
{
    const bool socket = Socket();
    int ret = socket ? _QN_RTCConfigIpsetDestroy(Name, Recurse)
                     : (Recurse != 0 ? QN_RTCProcIpsetDestroySuperRecurse(Name) : QN_RTCProcIpsetDestroy(Name));
    if (ret >= 0)
        return ret;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s failed(ret=%d name=%s mode=%s)\n", Func, ret,
                 Name != nullptr ? Name : "(null)", socket ? "socket" : "proc");
    return ret;
}

} // namespace

int _QN_RTCIpsetDiffRead(FILE *Fp, const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2)
{
    const uint32_t len1 = static_cast<uint32_t>(strlen(Ipset1));
    const uint32_t len2 = static_cast<uint32_t>(strlen(Ipset2));
    QN_LIST_HEAD *current = nullptr;
    char line[kDiffLineLen];
    while (fgets(line, sizeof(line), Fp) != nullptr) {
        if (QN_SafeStrCaseCmp(line, Ipset1, len1) == 0)
            current = Head1;
        else if (QN_SafeStrCaseCmp(line, Ipset2, len2) == 0)
            current = Head2;
        if (current == nullptr)
            continue;
        QN_RTCIPMaskStrNode *node = nullptr;
        int ret = _QN_RTCIpsetEntryLineRead(line, line + sizeof(line), 0, &node);
        if (ret < 0)
            return ret;
        if (ret > 0)
            QN_ListAddTail(&node->List, current);
    }
    return 0;
}

void QN_RTCIpsetReleaseEntryList(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_RTCIPMaskStrNode *node;
    QN_RTCIPMaskStrNode *next;
    QN_ListForEachEntrySafe(node, next, Head, List)
    {
        QN_ListDelInit(&node->List);
        QN_LibrtcMemFree(node);
    }
}

int _RTCIpsetDiffGet(const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2)
{
    char path[QN_RTC_IPSET_DIFF_PATH_SIZE];
    int ret = _QN_RTCIpsetDiffPath(Ipset1, Ipset2, path);
    if (ret != 0)
        return ret;
    // Whatever stands at the name other than the datapath's file (a link, a FIFO, a file another
    // user may write) is refused, never followed or read.
    int fd = -1;
    const char *why = nullptr;
    ret = QN_TrustedFileOpen(path, kDiffFileMax, QN_FILE_TRUST_OWNER, &fd, nullptr, &why);
    FILE *fp = nullptr;
    if (ret == 0) {
        fp = fdopen(fd, "re");
        if (fp == nullptr) {
            ret = -errno;
            close(fd);
        }
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_FOpen failed(ret = %d(%s)).\n", ret, strerror(-ret));
    } else {
        ret = _QN_RTCIpsetDiffRead(fp, Ipset1, Ipset2, Head1, Head2);
        fclose(fp);
    }
    // Only the name goes: unlink never follows a link.
    unlink(path);
    if (ret != 0) {
        QN_RTCIpsetReleaseEntryList(Head1);
        QN_RTCIpsetReleaseEntryList(Head2);
    }
    return ret;
}

int32_t QN_RTCIpsetCmd(const char *Cmd, const size_t Len)
{
    return Socket() ? QN_RTCConfigIpsetCmd(Cmd, Len, QN_LOG_LEVEL_INFO)
                    : QN_RTCProcIpsetCmd(Cmd, Len, QN_LOG_LEVEL_INFO);
}

int32_t QN_RTCIpsetCmdWithWarnLog(const char *Cmd, const size_t Len)
{
    return Socket() ? QN_RTCConfigIpsetCmd(Cmd, Len, QN_LOG_LEVEL_WARN)
                    : QN_RTCProcIpsetCmd(Cmd, Len, QN_LOG_LEVEL_WARN);
}

int QN_RTCIpsetHashCreate(const char *IpsetName, uint32_t InitSize)
{
    return Socket() ? QN_RTCConfigIpsetHashCreate(IpsetName, InitSize) : QN_RTCProcIpsetHashCreate(IpsetName, InitSize);
}

int QN_RTCIpsetHashNetCreate(const char *IpsetName, uint32_t InitSize)
{
    return Socket() ? QN_RTCConfigIpsetHashNetCreate(IpsetName, InitSize)
                    : QN_RTCProcIpsetHashNetCreate(IpsetName, InitSize);
}

int QN_RTCIpsetLPMCreate(const char *IpsetName, uint32_t InitSize)
{
    return Socket() ? QN_RTCConfigIpsetLPMCreate(IpsetName, InitSize) : QN_RTCProcIpsetLPMCreate(IpsetName, InitSize);
}

int QN_RTCIpsetTriesCreate(const char *IpsetName, uint32_t InitSize)
{
    return Socket() ? QN_RTCConfigIpsetTriesCreate(IpsetName, InitSize)
                    : QN_RTCProcIpsetTriesCreate(IpsetName, InitSize);
}

int QN_RTCIpsetCreateSuper(const char *IpsetName, uint32_t InitSize)
{
    return Socket() ? QN_RTCConfigIpsetCreateSuper(IpsetName, InitSize)
                    : QN_RTCProcIpsetCreateSuper(IpsetName, InitSize);
}

QN_ERR_T QN_RTCIpsetCreateSuperIgnoreExist(const char *IpsetName, uint32_t InitSize)
{
    int ret = QN_RTCIpsetCreateSuper(IpsetName, InitSize);
    return ret == -EEXIST ? 0 : ret;
}

int QN_RTCIpsetDestroy(const char *Name)
{
    return Destroy("QN_RTCIpsetDestroy", Name, 0);
}

int QN_RTCIpsetDestroySuperRecurse(const char *Name)
{
    return Destroy("QN_RTCIpsetDestroySuperRecurse", Name, 1);
}

int QN_RTCIpsetFlush(const char *Name)
{
    return Socket() ? QN_RTCConfigIpsetFlush(Name) : QN_RTCProcIpsetFlush(Name);
}

int QN_RTCIpsetAddEntry(const char *Name, const char *Entry)
{
    return Socket() ? QN_RTCConfigIpsetAddEntry(Name, Entry) : QN_RTCProcIpsetAddEntry(Name, Entry);
}

int QN_RTCIpsetAddEntryWithTimeout(const char *Name, const char *Entry, uint32_t Timeout)
{
    return Socket() ? QN_RTCConfigIpsetAddEntryWithTimeout(Name, Entry, Timeout)
                    : QN_RTCProcIpsetAddEntryWithTimeout(Name, Entry, Timeout);
}

int QN_RTCIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    return Socket() ? QN_RTCConfigIpsetAddSubIpset(SuIpsetName, SubIpsetName)
                    : QN_RTCProcIpsetAddSubIpset(SuIpsetName, SubIpsetName);
}

int QN_RTCIpsetDelEntry(const char *Name, const char *Entry)
{
    return Socket() ? QN_RTCConfigIpsetDelEntry(Name, Entry) : QN_RTCProcIpsetDelEntry(Name, Entry);
}

int QN_RTCIpsetLPMDelEntryByPolicyId(const char *Name, const uint32_t PolicyId)
{
    return Socket() ? QN_RTCConfigIpsetLPMDelEntryByPolicyId(Name, PolicyId)
                    : QN_RTCProcIpsetLPMDelEntryByPolicyId(Name, PolicyId);
}

int QN_RTCIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    return Socket() ? QN_RTCConfigIpsetDelSubIpset(SuIpsetName, SubIpsetName)
                    : QN_RTCProcIpsetDelSubIpset(SuIpsetName, SubIpsetName);
}

namespace {

int32_t DiffThroughFile(const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2)
{
    // The names make the file's path: one that leads out of its folder is refused before any
    // command.
    char path[QN_RTC_IPSET_DIFF_PATH_SIZE];
    int32_t ret = _QN_RTCIpsetDiffPath(Ipset1, Ipset2, path);
    if (ret != 0)
        return ret;
    ret = Socket() ? RTCConfigIpsetDiffCmd(Ipset1, Ipset2) : RTCProcIpsetDiffCmd(Ipset1, Ipset2);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fopen failed\n");
        return ret;
    }
    ret = _RTCIpsetDiffGet(Ipset1, Ipset2, Head1, Head2);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fopen failed\n");
    return ret;
}

} // namespace

int32_t QN_RTCIpsetDiff(const char *Ipset1, const char *Ipset2, QN_LIST_HEAD *Head1, QN_LIST_HEAD *Head2)
{
    if (Ipset1 == nullptr || Ipset2 == nullptr || Head1 == nullptr || Head2 == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    // One difference at a time: the folder made for it goes with its file.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    int32_t ret = DiffThroughFile(Ipset1, Ipset2, Head1, Head2);
    _QN_RTCIpsetDiffDirRelease();
    return ret;
}

int32_t QN_RTCIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head, uint32_t *ListSize)
{
    return Socket() ? QN_RTCConfigIpsetGetEntryList(Ipset, IpsetLen, Head, ListSize)
                    : QN_RTCProcIpsetGetEntryList(Ipset, IpsetLen, Head, ListSize);
}

int32_t QN_RTCIpsetRename(const char *SrcName, const char *ReplaceName)
{
    return Socket() ? QN_RTCConfigIpsetRename(SrcName, ReplaceName) : QN_RTCProcIpsetRename(SrcName, ReplaceName);
}

QN_ERR_T QN_RTCIpsetMove(const char *SrcIpsetName, const char *DstIpsetName)
{
    return Socket() ? QN_RTCConfigIpsetMove(SrcIpsetName, DstIpsetName)
                    : QN_RTCProcIpsetMove(SrcIpsetName, DstIpsetName);
}

QN_ERR_T QN_RTCIpsetTestEntry(const char *Name, const char *Entry)
{
    return Socket() ? QN_RTCConfigIpsetTestEntry(Name, Entry) : QN_RTCProcIpsetTestEntry(Name, Entry);
}

QN_ERR_T QN_RTCIpsetTestStrictEntry(const char *Name, const char *Entry)
{
    return Socket() ? QN_RTCConfigIpsetTestStrictEntry(Name, Entry) : QN_RTCProcIpsetTestStrictEntry(Name, Entry);
}

QN_ERR_T QN_RTCIpsetGetEntriesByName(const char *Name, QN_IMC_REPLY_HANDLER_FUNC CallbackFunc, void *CallbackFuncArgs)
{
    return _QN_RTCConfigIpsetGetByName(Name, CallbackFunc, CallbackFuncArgs);
}

QN_ERR_T QN_RTCIpsetSetVersion(const char *Name, const uint64_t Version)
{
    return Socket() ? QN_RTCConfigIpsetSetVersion(Name, Version) : QN_RTCProcIpsetSetVersion(Name, Version);
}
