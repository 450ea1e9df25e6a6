#include "service/file_log_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

// A product.conf line longer than this ends the reading.
constexpr size_t kLineMax = 1024;
constexpr uint32_t kMiB = 1048576U;

// The decimal value as atoi reads it (leading digits; nothing readable is 0), saturated instead
// of overflowing.
long long DecimalValue(const char *Text)
{
    errno = 0;
    long long v = strtoll(Text, nullptr, 10);
    return errno == ERANGE ? (v < 0 ? -1 : INT64_MAX) : v;
}

// One "key=value" line; false when the line makes the whole file invalid.
bool ApplyLine(char *Line, QN_LINUX_FILE_LOG *Conf)
{
    char *eq = strchr(Line, '=');
    if (eq == nullptr)
        return true;
    *eq = '\0';
    const char *key = Line;
    const char *value = eq + 1;
    if (strcasecmp(key, "LogPath") == 0) {
        return QN_SafeStrCopy(Conf->LogPathRoot, sizeof(Conf->LogPathRoot), value) < sizeof(Conf->LogPathRoot);
    }
    if (strcasecmp(key, "LogNum") == 0) {
        long long v = DecimalValue(value);
        if (v <= 0)
            return false;
        // Each rotation renames every copy: a huge count would spin for days.
        Conf->LogNum = v > QN_FILE_LOG_NUM_MAX ? QN_FILE_LOG_NUM_MAX : static_cast<uint32_t>(v);
        return true;
    }
    if (strcasecmp(key, "LogSize") == 0) {
        long long v = DecimalValue(value);
        // A size that does not fit 32 bits in bytes would wrap to a tiny (or zero) limit.
        if (v <= 0 || v > UINT32_MAX / kMiB)
            return false;
        Conf->LogMaxSize = static_cast<uint32_t>(v) * kMiB;
        return true;
    }
    return true;
}

std::string s_Refusal;

void Refuse(const char *What, const char *Path, const char *Why)
{
    s_Refusal = std::string(What) + " " + Path + " " + Why;
}

} // namespace

const char *_QN_FileLogConfRefusal(void)
{
    return s_Refusal.empty() ? nullptr : s_Refusal.c_str();
}

QN_LINUX_FILE_LOG *_QN_GetFileLogConf(const char *WorkPath)
{
    if (WorkPath == nullptr)
        return nullptr;
    QN_LINUX_FILE_LOG *conf = new (std::nothrow) QN_LINUX_FILE_LOG();
    if (conf == nullptr)
        return nullptr;
    char path[sizeof(conf->LogPathRoot)];
    if (QN_SNPrintf(path, sizeof(path), "%s/%s", WorkPath, QN_PRODUCT_CONF_NAME) >= sizeof(path)) {
        delete conf;
        return nullptr;
    }
    s_Refusal.clear();
    // The work folder is the desktop user's: its product.conf is taken only when it is root's own
    // and no one else may change it (it decides where root writes its logs), and never waited on.
    std::string text;
    const char *why = nullptr;
    int rc = QN_TrustedFileRead(path, QN_CONF_FILE_MAX, QN_FILE_TRUST_OWNER, &text, &why);
    if (rc == -ENOENT) {
        if (QN_SafeStrCopy(conf->LogPathRoot, sizeof(conf->LogPathRoot), WorkPath) >= sizeof(conf->LogPathRoot)) {
            delete conf;
            return nullptr;
        }
        conf->LogNum = QN_FILE_LOG_DEFAULT_NUM;
        conf->LogMaxSize = QN_FILE_LOG_DEFAULT_SIZE;
        return conf;
    }
    if (rc != 0) {
        Refuse("settings file", path, why);
        delete conf;
        return nullptr;
    }
    FILE *fp = text.empty() ? nullptr : fmemopen(&text[0], text.size(), "r");
    if (fp == nullptr) {
        // An empty file holds no setting.
        return conf;
    }

    bool valid = true;
    char line[kLineMax];
    while (valid && fgets(line, sizeof(line), fp) != nullptr) {
        size_t len = strlen(line);
        if (line[0] == '#') {
            // A comment longer than the buffer is skipped whole, not read on as a setting.
            for (int c = len > 0 && line[len - 1] == '\n' ? '\n' : 0; c != '\n' && c != EOF;)
                c = fgetc(fp);
            continue;
        }
        // A line cut by the buffer, or a last line without its newline, ends the reading.
        if (len == 0 || line[len - 1] != '\n')
            break;
        line[len - 1] = '\0';
        valid = ApplyLine(line, conf);
    }
    fclose(fp);
    if (!valid) {
        delete conf;
        return nullptr;
    }
    // Root creates, fills and rotates its logs in LogPath: an existing folder is taken only when
    // it is root's and no one else may write it; otherwise the logs stay in the work folder. A
    // folder that does not exist fails the log's open, as before.
    struct stat st;
    if (conf->LogPathRoot[0] != '\0' && lstat(conf->LogPathRoot, &st) == 0 &&
        QN_TrustedDirCheck(conf->LogPathRoot, &why) != 0) {
        Refuse("log folder", conf->LogPathRoot, why);
        if (QN_SafeStrCopy(conf->LogPathRoot, sizeof(conf->LogPathRoot), WorkPath) >= sizeof(conf->LogPathRoot)) {
            delete conf;
            return nullptr;
        }
    }
    return conf;
}

int _QN_InitFileLog(const QN_LINUX_FILE_LOG *FileLogConf, const char *FileName)
{
    if (FileLogConf == nullptr)
        return 0;
    if (FileLogConf->LogPathRoot[0] == '\0' || FileName == nullptr)
        return -EINVAL;
    char path[QN_LINUX_LOG_PATH_ROOT_LEN];
    uint32_t len = QN_SNPrintf(path, sizeof(path), "%s/%s", FileLogConf->LogPathRoot, FileName);
    if (len >= sizeof(path))
        return -EOVERFLOW;
    return QN_FileLogInit(path, len + 1, FileLogConf->LogMaxSize, FileLogConf->LogNum);
}

void _QN_ReleaseFileLogConf(QN_LINUX_FILE_LOG *FileLogConf)
{
    delete FileLogConf;
}
