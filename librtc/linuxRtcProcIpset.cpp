/*
 * Turns each set operation into one command line for the kernel side's control file and reads set
 * listings back into the caller's list. Most commands take the same path: Missing checks the
 * arguments, WriteLine formats the line in a fixed buffer and refuses one that does not fit, and
 * QN_RTCWriteFile delivers it. QN_RTCProcIpsetMove has its own checks and codes, and
 * QN_RTCProcIpsetCmd sends ready-made text through its own descriptor. QN_RTCProcIpsetGetEntryList
 * leaves the parsing to _QN_RTCIpsetListReadLine. No state is kept between calls.
 */
#include "librtc/linuxRtcProcIpset.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigIpset.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_client.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Line limits in bytes with the terminator: a small line holds up to 255 characters, its newline
// included. WriteLine's buffer has kLarge bytes, so no limit passed to it may be larger.
constexpr uint32_t kSmall = 256;
constexpr uint32_t kLarge = 512;
// A create's name is shorter than this.
constexpr size_t kCreateNameLen = 32;

// Returns its argument, so that a check can log and decide in one expression.
bool PointerNull(bool Null)
{
    if (Null)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
    return Null;
}

// A name or entry that would split the line into two commands counts as missing.
bool Missing(const char *Name, const char *Entry = "")
{
    // The name is tested first and Entry is tested for null before strpbrk reads it. Calls without
    // an entry use the default "", which passes. The one log text covers a null pointer and a
    // refused character alike.
    return PointerNull(!_QN_RTCIpsetNameOk(Name) || Entry == nullptr || strpbrk(Entry, "\r\n") != nullptr);
}

// Writes one formatted line of at most Size - 1 characters: -3 when it does not fit.
int WriteLine(uint32_t Size, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
int WriteLine(uint32_t Size, const char *Fmt, ...)
{
    char buf[kLarge];
    va_list ap;
    va_start(ap, Fmt);
    int n = vsnprintf(buf, Size, Fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so a result of Size or more means it was
    // cut. With kSmall, 255 is written and 256 is refused; a cut line could name a different set
    // or entry.
    if (n < 0 || static_cast<uint32_t>(n) >= Size) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buffer is out of size\n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(buf, static_cast<uint32_t>(n), QN_RTC_PROC_IPSET_PATH);
}

// Shared by the five create calls, which differ in the type word and the limit. The name check
// bounds the line: 31 characters of name, the 18 of "hash:net,extension" and a 10-digit size make
// 69 with the fixed text, so either limit is enough.
int Create(const char *Name, const char *Type, uint32_t InitSize, uint32_t Size)
{
    if (Missing(Name))
        return -QN_RTC_ERROR_INVALID_PARAM;
    if (strlen(Name) >= kCreateNameLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "length of name must less than 32\n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return WriteLine(Size, "create %s %s %u\n", Name, Type, InitSize);
}

} // namespace

int QN_RTCProcIpsetHashCreate(const char *IpsetName, uint32_t InitSize)
{
    return Create(IpsetName, "hash", InitSize, kLarge);
}

int QN_RTCProcIpsetHashNetCreate(const char *IpsetName, uint32_t InitSize)
{
    return Create(IpsetName, "hash:net", InitSize, kLarge);
}

int QN_RTCProcIpsetLPMCreate(const char *IpsetName, uint32_t InitSize)
{
    return Create(IpsetName, "hash:net,extension", InitSize, kLarge);
}

int QN_RTCProcIpsetTriesCreate(const char *IpsetName, uint32_t InitSize)
{
    return Create(IpsetName, "tries", InitSize, kSmall);
}

int QN_RTCProcIpsetCreateSuper(const char *IpsetName, uint32_t InitSize)
{
    return Create(IpsetName, "super", InitSize, kSmall);
}

int QN_RTCProcIpsetDestroy(const char *Name)
{
    return Missing(Name) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kSmall, "destroy %s\n", Name);
}

int QN_RTCProcIpsetDestroySuperRecurse(const char *Name)
{
    // The word "recurse" behind the name is all that sets this line apart from a plain destroy.
    return Missing(Name) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kSmall, "destroy %s recurse\n", Name);
}

int QN_RTCProcIpsetFlush(const char *Name)
{
    return Missing(Name) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kSmall, "flush %s\n", Name);
}

int QN_RTCProcIpsetAddEntry(const char *Name, const char *Entry)
{
    return Missing(Name, Entry) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kSmall, "add %s %s\n", Name, Entry);
}

int QN_RTCProcIpsetAddEntryWithTimeout(const char *Name, const char *Entry, uint32_t Timeout)
{
    return Missing(Name, Entry) ? -QN_RTC_ERROR_INVALID_PARAM
                                : WriteLine(kSmall, "add %s %s timeout=%u\n", Name, Entry, Timeout);
}

int QN_RTCProcIpsetAddSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    // The verb is the same as for an entry, with a set name in the entry's place. It therefore has
    // to pass the name check and not the looser entry check.
    return Missing(SuIpsetName) || Missing(SubIpsetName) ? -QN_RTC_ERROR_INVALID_PARAM
                                                         : WriteLine(kSmall, "add %s %s\n", SuIpsetName, SubIpsetName);
}

int QN_RTCProcIpsetDelEntry(const char *Name, const char *Entry)
{
    return Missing(Name, Entry) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kSmall, "del %s %s\n", Name, Entry);
}

int QN_RTCProcIpsetLPMDelEntryByPolicyId(const char *Name, uint32_t PolicyId)
{
    return Missing(Name) ? -QN_RTC_ERROR_INVALID_PARAM
                         : WriteLine(kSmall, "del %s 0.0.0.0/32 policyid=%u\n", Name, PolicyId);
}

int QN_RTCProcIpsetDelSubIpset(const char *SuIpsetName, const char *SubIpsetName)
{
    return Missing(SuIpsetName) || Missing(SubIpsetName) ? -QN_RTC_ERROR_INVALID_PARAM
                                                         : WriteLine(kSmall, "del %s %s\n", SuIpsetName, SubIpsetName);
}

// The line's third argument is a path that _QN_RTCIpsetDiffPath builds from the two names. Its
// error code is passed on unchanged and nothing is written then.
int32_t RTCProcIpsetDiffCmd(const char *Ipset1, const char *Ipset2)
{
    if (Missing(Ipset1) || Missing(Ipset2))
        return -QN_RTC_ERROR_INVALID_PARAM;
    char path[QN_RTC_IPSET_DIFF_PATH_SIZE];
    int ret = _QN_RTCIpsetDiffPath(Ipset1, Ipset2, path);
    if (ret != 0)
        return ret;
    return WriteLine(kLarge, "diff %s %s %s\n", Ipset1, Ipset2, path);
}

int32_t QN_RTCProcIpsetRename(const char *SrcName, const char *ReplaceName)
{
    return Missing(SrcName) || Missing(ReplaceName) ? -QN_RTC_ERROR_INVALID_PARAM
                                                    : WriteLine(kLarge, "rename %s %s\n", SrcName, ReplaceName);
}

QN_ERR_T QN_RTCProcIpsetMove(const char *SrcIpsetName, const char *DstIpsetName)
{
    // This call answers with errno values, not the QN_RTC_ERROR codes of its neighbours, so
    // callers must not compare its result with those.
    if (!_QN_RTCIpsetNameOk(SrcIpsetName) || !_QN_RTCIpsetNameOk(DstIpsetName))
        return -EINVAL;
    char buf[kLarge];
    // The text has no newline at its end, unlike the lines that go through WriteLine.
    uint32_t n = QN_SNPrintf(buf, sizeof(buf), "move %s %s", SrcIpsetName, DstIpsetName);
    if (n >= sizeof(buf)) {
        // The 6 stands for "move " and the blank between the names: names of 3 and 4 characters
        // make a command of 13. The command shown in the log is the cut text.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buffer overflow(len: %zu size: %zu cmd: [%s])\n",
                     strlen(SrcIpsetName) + strlen(DstIpsetName) + 6, sizeof(buf), buf);
        return -EOVERFLOW;
    }
    return QN_RTCWriteFile(buf, n, QN_RTC_PROC_IPSET_PATH);
}

QN_ERR_T QN_RTCProcIpsetTestEntry(const char *Name, const char *Entry)
{
    // There is no separate answer to read: the result of the write is the result of the test.
    return Missing(Name, Entry) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kLarge, "test %s %s\n", Name, Entry);
}

QN_ERR_T QN_RTCProcIpsetTestStrictEntry(const char *Name, const char *Entry)
{
    return Missing(Name, Entry) ? -QN_RTC_ERROR_INVALID_PARAM : WriteLine(kLarge, "test strict  %s %s\n", Name, Entry);
}

QN_ERR_T QN_RTCProcIpsetSetVersion(const char *Name, uint64_t Version)
{
    // The cast makes the argument match %llu, since uint64_t may be unsigned long on Linux.
    return Missing(Name) ? -QN_RTC_ERROR_INVALID_PARAM
                         : WriteLine(kLarge, "set_version  %s %llu\n", Name, static_cast<unsigned long long>(Version));
}

// Len is ignored, so Cmd must end in a NUL. The names inside the text are not checked here, and no
// line limit applies because the lines are written straight from Cmd. Lines written before a
// failure stay in effect.
int32_t QN_RTCProcIpsetCmd(const char *Cmd, const size_t Len, uint8_t LogLevel)
{
    (void)Len;
    if (Cmd == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    // Any level other than WARN is logged as INFO.
    QN_AGENT_LOG(LogLevel == QN_LOG_LEVEL_WARN ? QN_LOG_LEVEL_WARN : QN_LOG_LEVEL_INFO, "ipset cmd: (%s)\n", Cmd);
    int fd = open(QN_RTC_PROC_IPSET_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fopen failed(ret: %d, %s)\n", 0, strerror(errno));
        return -QN_RTC_ERROR_OPEN_FAILED;
    }
    int32_t ret = 0;
    // Each complete line reaches the kernel side as a write of its own; text behind the last
    // newline is not a line.
    for (const char *p = Cmd, *eol; (eol = strchr(p, '\n')) != nullptr; p = eol + 1) {
        const size_t n = static_cast<size_t>(eol - p) + 1;
        ssize_t w = write(fd, p, n);
        // A short write counts as a failure, as the rest would arrive as a line of its own. It
        // does not set errno, hence EIO in the message.
        if (w != static_cast<ssize_t>(n)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fwrite failed(ret: %d, %s)\n", 0, strerror(w < 0 ? errno : EIO));
            ret = -QN_RTC_ERROR_WRITE_FAILED;
            break;
        }
        ret = 1;
    }
    close(fd);
    return ret;
}

int32_t QN_RTCProcIpsetGetEntryList(const char *Ipset, const size_t IpsetLen, QN_LIST_HEAD *Head, uint32_t *ListSize)
{
    if (Ipset == nullptr || Head == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    // The name makes the listing's path: it never leads out of the listings' folder.
    if (strchr(Ipset, '/') != nullptr || strstr(Ipset, "..") != nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid set name for a listing: %s\n", Ipset);
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    char path[kLarge];
    if (QN_SNPrintf(path, sizeof(path), QN_RTC_PROC_IPSET_RDONLY_PATH, Ipset) >= sizeof(path)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buffer is out of size\n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fopen %s failed(ret: %d, %s), try to open %s\n", path, 0, strerror(errno),
                     QN_RTC_PROC_IPSET_PATH);
        // The full listing also holds other sets, so the reader below gets the set's name to find
        // its part.
        fp = fopen(QN_RTC_PROC_IPSET_PATH, "re");
        if (fp == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fopen %s failed(ret: %d, %s)\n", QN_RTC_PROC_IPSET_PATH, 0,
                         strerror(errno));
            return -QN_RTC_ERROR_OPEN_FAILED;
        }
    }
    QN_RTC_IPSET_LIST_READ read = {Ipset, IpsetLen, Head, 0, 0, 0};
    int32_t ret = 0;
    char line[kLarge];
    // The loop ends when the reader reports Done, on any result other than 0, or when no more
    // lines come. Done spares reading the rest of the listing.
    while (ret == 0 && !read.Done && fgets(line, sizeof(line), fp) != nullptr)
        ret = _QN_RTCIpsetListReadLine(&read, line, line + sizeof(line));
    // The count is stored before the result is looked at, so after a failure it may be above 0
    // although the list has been released.
    if (ListSize != nullptr)
        *ListSize = read.Count;
    fclose(fp);
    if (ret < 0)
        QN_RTCIpsetReleaseEntryList(Head);
    return ret;
}
