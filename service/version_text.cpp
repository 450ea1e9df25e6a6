#include "service/version_text.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

constexpr const char *kUsage =
    "\n"
    "CONTROL ENGINE:\n"
    "---------------\n"
    "%s [<name>[=<value>]] ...\n"
    "\n"
    "RUN ENGINE:\n"
    "-----------\n"
    "%s -e [options]\n"
    "    [-i]                  : configure the WAN interfaces by wanIf.\n"
    "    [-o [<usr>][:<grp>]]  : the owner user and group. default 'root:root'.\n"
    "    [-b <BypassMark>]     : the NF mark to bypass. default 999.\n"
    "    [-q <BaseNfQueueId>]  : the smallest NF queue id. each interface uses 2 ids.\n"
    "    [-t <TunIfName>]      : the TUN interface name. default 'tun99'.\n"
    "    [-m <0|1>]            : acce mode is online or offline. default value 0, means online mode'.\n"
    "    [-D]                  : command line mode, do not fork daemon\n"
    "    [-p]                  : absolute work directory path. default current directory\n"
    "    [-R]                  : the domain names of Orch\n"
    "    [-S]                  : serial number used to login to Orch\n"
    "    [-T]                  : token number used to login to Orch\n"
    "    [-v]                  : display version.\n"
    "\n"
    "MISCELLANEOUS:\n"
    "--------------\n"
    "%s [options]\n"
    "    [-c]                  : cleanup iptables rules. need the same -b -q -t above.\n";

} // namespace

int _QN_GetVersion(const char *Dir, char *Out, uint32_t OutSize)
{
    if (Out == nullptr || OutSize == 0)
        return -EINVAL;
    Out[0] = '\0';
    char path[1024];
    if (QN_SNPrintf(path, sizeof(path), "%s/version", Dir != nullptr ? Dir : ".") >= sizeof(path))
        return -EOVERFLOW;
    // The work folder is the desktop user's: one regular file of at most 1 MiB, never through a
    // link, never waited on.
    std::string text;
    const char *why = nullptr;
    int rc = QN_TrustedFileRead(path, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why);
    if (rc != 0) {
        if (rc != -ENOENT)
            fprintf(stderr, "quiltnet: %s refused: %s\n", path, why);
        return rc;
    }
    if (text.empty())
        return 0;
    FILE *fp = fmemopen(&text[0], text.size(), "r");
    if (fp == nullptr)
        return -errno;
    // The line is read into Out itself: a line that does not fit shows as one without newline.
    while (fgets(Out, static_cast<int>(OutSize), fp) != nullptr) {
        if (Out[0] == '#' || Out[0] == '\n') {
            // Skip the whole line even when it is longer than Out.
            size_t len = strlen(Out);
            for (int c = len > 0 && Out[len - 1] == '\n' ? '\n' : 0; c != '\n' && c != EOF;)
                c = fgetc(fp);
            Out[0] = '\0';
            continue;
        }
        size_t len = strlen(Out);
        if (len > 0 && Out[len - 1] == '\n') {
            Out[len - 1] = '\0';
        } else {
            fprintf(stderr, "QN_GetVersion read %s the buffer is too small.\n", path);
            Out[0] = '\0';
        }
        break;
    }
    if (ferror(fp))
        Out[0] = '\0';
    fclose(fp);
    return 0;
}

void _PrintCaption(FILE *Stream)
{
    fprintf(Stream, "Durir orovov ORA (Build: 2.0.0; %s-%s)\n", __DATE__, __TIME__);
}

void _PrintUsage(const char *ProgPath)
{
    const char *name = ProgPath != nullptr ? ProgPath : "quiltnet";
    const char *slash = strrchr(name, '/');
    if (slash != nullptr)
        name = slash + 1;
    _PrintCaption(stderr);
    fprintf(stderr, kUsage, name, name, name);
}
