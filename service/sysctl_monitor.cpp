#include "service/sysctl_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "service/sys_file.h"
#include "service/tun_device.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

char s_TunRpPath[64];
QNENV_SYSCTL_ENTRY s_Cfg[QNENV_SYSCTL_MAX_ROWS] = {
    {"/proc/sys/fs/inotify/max_user_instances", 1024, TRUE},
    {"/proc/sys/net/ipv4/conf/all/rp_filter", 0, FALSE},
    {s_TunRpPath, 0, FALSE},
    {"/proc/sys/net/ipv4/ip_forward", 1, FALSE},
    {"/proc/sys/net/ipv6/conf/all/forwarding", 1, FALSE},
};
QNENV_SYSCTL_EARLIER s_Earlier;

constexpr size_t kEventHdrLen = 16; // wd, mask, cookie, name length
constexpr size_t kStateMax = 4096;

int WriteWhole(int Fd, const std::string &Text)
{
    size_t done = 0;
    while (done < Text.size()) {
        ssize_t n = write(Fd, Text.data() + done, Text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// One "<path> <value>" line: the row it belongs to and its value, or false.
bool ParseStateLine(const std::string &Line, const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, uint32_t *Row,
                    int32_t *Value)
{
    size_t sp = Line.rfind(' ');
    if (sp == std::string::npos || sp == 0 || sp + 1 >= Line.size())
        return false;
    const std::string path = Line.substr(0, sp);
    const char *num = Line.c_str() + sp + 1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(num, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    for (uint32_t i = 0; i < Rows && i < QNENV_SYSCTL_MAX_ROWS; i++) {
        if (Table[i].Path != nullptr && path == Table[i].Path) {
            *Row = i;
            *Value = static_cast<int32_t>(v);
            return true;
        }
    }
    return false;
}

bool Satisfied(const QNENV_SYSCTL_ENTRY &Cfg, int32_t Current)
{
    return Cfg.AtLeast ? Current >= Cfg.Value : Current == Cfg.Value;
}

void _QNEnv_SysCtlEnsureCfg(const QNENV_SYSCTL_ENTRY &Cfg)
{
    uint32_t cur = 0;
    int err = QNEnv_SysReadInt(Cfg.Path, &cur);
    if (err == ENOENT)
        return;
    if (err == 0 && Satisfied(Cfg, static_cast<int32_t>(cur)))
        return;
    err = QNEnv_SysWriteInt(Cfg.Path, Cfg.Value);
    if (err != 0)
        QN_FileLog("<Error>failed to update %s to %d. %s (code: %d).\n", Cfg.Path, Cfg.Value, strerror(err), err);
    else
        QN_FileLog("<Info>updated %s to %d.\n", Cfg.Path, Cfg.Value);
}

void RestoreRows(QNENV_SYSCTL *S)
{
    for (uint32_t i = 0; i < S->RowNum; i++)
        if (S->Rows[i].Cfg != nullptr)
            QNEnv_SysWriteInt(S->Rows[i].Cfg->Path, S->Rows[i].Saved);
}

void MarkChanged(QNENV_SYSCTL *S, int Wd, uint32_t Mask)
{
    if ((Mask & IN_CLOSE_WRITE) == 0)
        return;
    for (uint32_t i = 0; i < S->RowNum; i++)
        if (S->Rows[i].Wd == Wd && Wd >= 0)
            S->Rows[i].Changed = TRUE;
}

// Consumes the whole events at the front of the buffer.
void ParseEvents(QNENV_SYSCTL *S)
{
    size_t off = 0;
    while (S->BufLen - off >= kEventHdrLen) {
        int32_t wd;
        uint32_t mask, nameLen;
        memcpy(&wd, S->Buf + off, 4);
        memcpy(&mask, S->Buf + off + 4, 4);
        memcpy(&nameLen, S->Buf + off + 12, 4);
        if (nameLen > S->BufLen - off - kEventHdrLen)
            break;
        MarkChanged(S, wd, mask);
        off += kEventHdrLen + nameLen;
    }
    if (off > 0) {
        memmove(S->Buf, S->Buf + off, S->BufLen - off);
        S->BufLen -= static_cast<uint32_t>(off);
    }
}

} // namespace

const QNENV_SYSCTL_ENTRY *QNEnv_SysCtlCfg(void)
{
    snprintf(s_TunRpPath, sizeof(s_TunRpPath), "/proc/sys/net/ipv4/conf/%s/rp_filter", QN_TunName());
    return s_Cfg;
}

QNENV_SYSCTL_EARLIER *QNEnv_SysCtlEarlier(void)
{
    return &s_Earlier;
}

void QNEnv_SysCtlRecordEarlier(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, QNENV_SYSCTL_EARLIER *Earlier)
{
    for (uint32_t i = 0; i < Rows && i < QNENV_SYSCTL_MAX_ROWS; i++) {
        uint32_t v = 0;
        if (!Earlier->Known[i] && QNEnv_SysReadInt(Table[i].Path, &v) == 0) {
            Earlier->Value[i] = static_cast<int32_t>(v);
            Earlier->Known[i] = TRUE;
        }
    }
}

void QNEnv_SysCtlRestoreEarlier(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, const QNENV_SYSCTL_EARLIER *Earlier)
{
    for (uint32_t i = 0; i < Rows && i < QNENV_SYSCTL_MAX_ROWS; i++) {
        uint32_t cur = 0;
        if (!Earlier->Known[i] || QNEnv_SysReadInt(Table[i].Path, &cur) != 0 ||
            static_cast<int32_t>(cur) == Earlier->Value[i])
            continue;
        int err = QNEnv_SysWriteInt(Table[i].Path, Earlier->Value[i]);
        if (err != 0)
            QN_FileLog("<Error>failed to restore %s to %d. %s (code: %d).\n", Table[i].Path, Earlier->Value[i],
                       strerror(err), err);
        else
            QN_FileLog("<Info>restored %s to %d.\n", Table[i].Path, Earlier->Value[i]);
    }
}

int QNEnv_SysCtlSaveEarlier(const char *Path, const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows,
                            const QNENV_SYSCTL_EARLIER *Earlier)
{
    if (Path == nullptr || Table == nullptr || Earlier == nullptr)
        return EINVAL;
    std::string text;
    for (uint32_t i = 0; i < Rows && i < QNENV_SYSCTL_MAX_ROWS; i++)
        if (Earlier->Known[i] && Table[i].Path != nullptr)
            text += std::string(Table[i].Path) + " " + std::to_string(Earlier->Value[i]) + "\n";
    const std::string tmp = std::string(Path) + ".new";
    int fd = -1;
    for (int tries = 0; tries < 2 && fd < 0; tries++) {
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A name left over (or planted) is taken away, never followed.
        if (fd < 0 && errno == EEXIST)
            unlink(tmp.c_str());
    }
    if (fd < 0)
        return errno;
    int err = WriteWhole(fd, text);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), Path) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

int QNEnv_SysCtlLoadEarlier(const char *Path, const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows,
                            QNENV_SYSCTL_EARLIER *Earlier)
{
    if (Path == nullptr || Table == nullptr || Earlier == nullptr)
        return EINVAL;
    int fd = open(Path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? EPERM : errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 || st.st_nlink != 1 ||
        st.st_size > static_cast<off_t>(kStateMax)) {
        close(fd);
        return EPERM;
    }
    std::string text(kStateMax, '\0');
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == text.size())
            break;
    }
    close(fd);
    text.resize(got);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break; // a line cut short is not taken
        uint32_t row = 0;
        int32_t value = 0;
        if (ParseStateLine(text.substr(pos, nl - pos), Table, Rows, &row, &value) && !Earlier->Known[row]) {
            Earlier->Value[row] = value;
            Earlier->Known[row] = TRUE;
        }
        pos = nl + 1;
    }
    return 0;
}

int QNEnv_SysCtlCreateWithTable(const QNENV_SYSCTL_ENTRY *Table, uint32_t Rows, const QNENV_SYSCTL_EARLIER *Earlier,
                                QNENV_SYSCTL **SysCtl)
{
    if (SysCtl == nullptr || Table == nullptr || Rows == 0 || Rows > QNENV_SYSCTL_MAX_ROWS)
        return EINVAL;
    *SysCtl = nullptr;
    QNENV_SYSCTL *s = static_cast<QNENV_SYSCTL *>(calloc(1, sizeof(QNENV_SYSCTL)));
    if (s == nullptr)
        return ENOMEM;
    s->Fd = -1;
    s->RowNum = Rows;
    for (uint32_t i = 0; i < Rows; i++)
        s->Rows[i].Wd = -1;

    // Row 0 (the inotify instance limit) is set before this monitor takes an instance itself.
    uint32_t v = 0;
    if (QNEnv_SysReadInt(Table[0].Path, &v) == 0)
        s->Rows[0].Saved = static_cast<int32_t>(v);
    if (!Satisfied(Table[0], static_cast<int32_t>(v)))
        QNEnv_SysWriteInt(Table[0].Path, Table[0].Value);
    if (Earlier != nullptr && Earlier->Known[0])
        s->Rows[0].Saved = Earlier->Value[0];

    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        free(s);
        return err;
    }
    for (uint32_t i = 0; i < Rows; i++) {
        QNENV_SYSCTL_ROW &row = s->Rows[i];
        row.Wd = inotify_add_watch(fd, Table[i].Path, IN_CLOSE_WRITE);
        if (i == 0) {
            row.Cfg = &Table[0];
            continue;
        }
        v = 0;
        row.Saved = QNEnv_SysReadInt(Table[i].Path, &v) == 0 ? static_cast<int32_t>(v) : 0;
        if (Earlier != nullptr && Earlier->Known[i])
            row.Saved = Earlier->Value[i];
        int err = QNEnv_SysWriteInt(Table[i].Path, Table[i].Value);
        if (err == 0) {
            row.Cfg = &Table[i];
        } else if (err != ENOENT) {
            close(fd);
            RestoreRows(s);
            free(s);
            return err;
        }
    }
    s->Fd = fd;
    *SysCtl = s;
    // The monitor's own writes have queued change events already.
    QNEnv_SysCtlHandleEvents(s);
    return 0;
}

int QNEnv_SysCtlCreate(QNENV_SYSCTL **SysCtl)
{
    return QNEnv_SysCtlCreateWithTable(QNEnv_SysCtlCfg(), QNENV_SYSCTL_MAX_ROWS, &s_Earlier, SysCtl);
}

int QNEnv_SysCtlHandleEvents(QNENV_SYSCTL *SysCtl)
{
    if (SysCtl == nullptr || SysCtl->Fd < 0)
        return EINVAL;
    int result = 0;
    for (;;) {
        ParseEvents(SysCtl);
        if (SysCtl->BufLen >= sizeof(SysCtl->Buf)) {
            QN_FileLog("<Error>bad inotify event.\n");
            ssize_t n;
            do {
                n = read(SysCtl->Fd, SysCtl->Buf, sizeof(SysCtl->Buf));
            } while (n < 0 && errno == EINTR);
            SysCtl->BufLen = 0;
            result = EBADMSG;
            break;
        }
        ssize_t n = read(SysCtl->Fd, SysCtl->Buf + SysCtl->BufLen, sizeof(SysCtl->Buf) - SysCtl->BufLen);
        if (n > 0) {
            SysCtl->BufLen += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno == EINTR)
            continue;
        result = errno;
        break;
    }
    for (uint32_t i = 0; i < SysCtl->RowNum; i++) {
        QNENV_SYSCTL_ROW &row = SysCtl->Rows[i];
        if (!row.Changed)
            continue;
        row.Changed = FALSE;
        if (row.Cfg != nullptr)
            _QNEnv_SysCtlEnsureCfg(*row.Cfg);
    }
    return result;
}

int QNEnv_SysCtlFd(const QNENV_SYSCTL *SysCtl)
{
    return SysCtl != nullptr ? SysCtl->Fd : -1;
}

void QNEnv_SysCtlDestroy(QNENV_SYSCTL *SysCtl)
{
    if (SysCtl == nullptr)
        return;
    if (SysCtl->Fd >= 0)
        close(SysCtl->Fd);
    RestoreRows(SysCtl);
    free(SysCtl);
}

int QNEnv_SysCtlSanityCheck(void)
{
    const QNENV_SYSCTL_ENTRY *cfg = QNEnv_SysCtlCfg();
    for (uint32_t i = 0; i < QNENV_SYSCTL_MAX_ROWS; i++)
        _QNEnv_SysCtlEnsureCfg(cfg[i]);
    return QNENV_SYSCTL_MAX_ROWS;
}
