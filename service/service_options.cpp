#include "service/service_options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "service/auth_conf_path.h"
#include "tessel/common/qn_safe_str.h"
#include "service/version_text.h"

namespace {

constexpr const char *kOptString = "p:P:S:T:R:Dcvt:b:q:im:o:eh";
constexpr uint32_t kVersionMax = 1024;

void RecordLetter(QN_SERVICE_OPTIONS *Opts, char Letter)
{
    if (Opts->FirstLetter == '\0')
        Opts->FirstLetter = Letter;
}

// A number in any base strtoul reads; the whole text must be the number.
bool ParseNumber(const char *Text, unsigned long Max, unsigned long *Value)
{
    if (Text == nullptr || Text[0] == '\0' || Text[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(Text, &end, 0);
    if (errno != 0 || *end != '\0' || v > Max)
        return false;
    *Value = v;
    return true;
}

// realpath into Out (1024 characters): 0, 1 when the directory does not resolve, -75 when its
// path is too long.
int ResolveDir(const char *Dir, char *Out)
{
    char *real = realpath(Dir, nullptr);
    if (real == nullptr)
        return 1;
    uint32_t n = QN_SafeStrCopy(Out, QN_SERVICE_PATH_LEN, real);
    free(real);
    return n >= QN_SERVICE_PATH_LEN ? -EOVERFLOW : 0;
}

// The token from a descriptor ("-" for standard input, "fd:N" for an inherited one): its first
// line, without the line end. A token on the command line can be read by anyone through
// /proc/PID/cmdline before the program wipes it; one that comes this way never is.
// 0, or the exit status after the reason was printed.
int ReadToken(const char *Source, char *Token, size_t Size)
{
    unsigned long fd = 0;
    if (strcmp(Source, "-") != 0 && (strncmp(Source, "fd:", 3) != 0 || !ParseNumber(Source + 3, 0x7fffffffUL, &fd))) {
        fprintf(stderr, "Invalid value '%s' for -T\n", Source);
        return 1;
    }
    std::string text;
    const char *failure = nullptr;
    int err = 0;
    char c;
    for (;;) {
        ssize_t n = read(static_cast<int>(fd), &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            failure = "cannot read";
            break;
        }
        if (n == 0 || c == '\n')
            break;
        if (text.size() + 1 >= Size) {
            failure = "too long";
            break;
        }
        text += c;
    }
    // The descriptor was handed over for the token alone.
    if (fd != 0)
        close(static_cast<int>(fd));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (failure == nullptr && text.empty())
        failure = "empty";
    if (failure == nullptr && text.find_first_of(" \t\v\f\r") != std::string::npos)
        failure = "white space";
    if (failure != nullptr) {
        std::fill(text.begin(), text.end(), '\0');
        if (err != 0)
            fprintf(stderr, "quiltnet: cannot read the token from %s: %s\n", Source, strerror(err));
        else
            fprintf(stderr, "quiltnet: no token of 1 to %zu characters without white space on %s\n", Size - 1, Source);
        return 1;
    }
    QN_SafeStrCopy(Token, Size, text.c_str());
    std::fill(text.begin(), text.end(), '\0');
    return 0;
}

int BadValue(const char *Prog, char Letter, const char *Value)
{
    fprintf(stderr, "Invalid value '%s' for -%c\n", Value, Letter);
    _PrintUsage(Prog);
    return 1;
}

// Copies a device field whole: a serial number, token or domain list cut to its field would
// start the agent with another one. 0, or the exit status after the reason (never the value,
// which may be a secret) was printed.
int CopyField(char Letter, char *Field, size_t Size, const char *Value)
{
    if (QN_SafeStrCopy(Field, Size, Value) >= Size) {
        memset(Field, 0, Size);
        fprintf(stderr, "Invalid value for -%c: longer than %zu characters\n", Letter, Size - 1);
        return 1;
    }
    // The start text separates its fields by white space: a blank would make a serial number or
    // token into two fields, the second taken as the next one.
    if (Value[strcspn(Value, " \t\n\r\v\f")] != '\0') {
        memset(Field, 0, Size);
        fprintf(stderr, "Invalid value for -%c: it holds white space\n", Letter);
        return 1;
    }
    return 0;
}

} // namespace

bool QN_ServiceTunNameValid(const char *Name)
{
    size_t len = Name != nullptr ? strnlen(Name, QN_SERVICE_TUN_NAME_LEN) : 0;
    if (len == 0 || len >= QN_SERVICE_TUN_NAME_LEN || strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(Name[i]);
        if (c <= ' ' || c == '/' || c == ':' || c >= 0x7f)
            return false;
    }
    return true;
}

void QN_ServiceArgsInit(QN_SERVICE_ARGS *Args, char *ProcName)
{
    memset(Args, 0, sizeof(*Args));
    QN_SafeStrCopy(Args->TunNameBuf, sizeof(Args->TunNameBuf), QN_SERVICE_DEFAULT_TUN_NAME);
    Args->TunName = Args->TunNameBuf;
    Args->BypassMark = QN_SERVICE_DEFAULT_BYPASS_MARK;
    Args->ProcName = ProcName;
    QN_SafeStrCopy(Args->WorkPath, sizeof(Args->WorkPath), ".");
}

int _QN_ParseServiceOptions(int Argc, char **Argv, QN_SERVICE_OPTIONS *Opts)
{
    QN_ServiceArgsInit(&Opts->Args, Argc > 0 ? Argv[0] : nullptr);
    memset(&Opts->DevInfo, 0, sizeof(Opts->DevInfo));
    Opts->ClientMode = FALSE;
    Opts->Cleanup = FALSE;
    Opts->WorkPathGiven = FALSE;
    Opts->FirstLetter = '\0';
    Opts->HasOwner = FALSE;
    Opts->Owner.clear();
    Opts->Words.clear();
    const char *prog = Argc > 0 ? Argv[0] : "quiltnet";

    // A fresh scan (the parser may have run before in this process).
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt(Argc, Argv, kOptString)) != -1) {
        QN_SERVICE_ARGS *a = &Opts->Args;
        unsigned long v = 0;
        switch (c) {
        case 'p': {
            int r = ResolveDir(optarg, a->WorkPath);
            if (r == 1) {
                fprintf(stderr, "Work path '%s' not exits\n", optarg);
                return 1;
            }
            if (r == 0)
                r = QN_SetLinuxAuthConfPath(a->WorkPath);
            if (r != 0)
                return r & 0xff;
            Opts->WorkPathGiven = TRUE;
            break;
        }
        case 'P': {
            int r = ResolveDir(optarg, a->ProductConfDir);
            if (r == 1) {
                fprintf(stderr, "Product conf path '%s' not exits\n", optarg);
                return 1;
            }
            if (r == 0)
                r = QN_SetLinuxProductConfPath(a->ProductConfDir);
            if (r != 0)
                return r & 0xff;
            break;
        }
        case 'S':
            if (CopyField('S', Opts->DevInfo.Sn, sizeof(Opts->DevInfo.Sn), optarg) != 0)
                return 1;
            break;
        case 'T':
            if (strcmp(optarg, "-") == 0 || strncmp(optarg, "fd:", 3) == 0) {
                int r = ReadToken(optarg, Opts->DevInfo.Token, sizeof(Opts->DevInfo.Token));
                if (r != 0)
                    return r;
                break;
            }
            {
                const int r = CopyField('T', Opts->DevInfo.Token, sizeof(Opts->DevInfo.Token), optarg);
                // Anyone may read /proc/PID/cmdline: the token leaves the arguments at once (a
                // reader may still be quicker: "-T -" keeps it off the command line).
                memset(optarg, 0, strlen(optarg));
                if (r != 0)
                    return r;
                break;
            }
        case 'R':
            if (CopyField('R', Opts->DevInfo.Domains, sizeof(Opts->DevInfo.Domains), optarg) != 0)
                return 1;
            break;
        case 'D':
            Opts->ClientMode = TRUE;
            RecordLetter(Opts, 'D');
            break;
        case 'c':
            Opts->Cleanup = TRUE;
            break;
        case 'v': {
            char out[kVersionMax];
            int r = _QN_GetVersion(a->WorkPath, out, sizeof(out));
            _PrintCaption(stdout);
            if (r < 0)
                fprintf(stderr, "Failed to get the version of andriod device.\n");
            else
                printf("%s\n", out);
            fflush(stdout);
            return r & 0xff;
        }
        case 't':
            // The name reaches the kernel and host commands: only a valid interface name passes.
            if (!QN_ServiceTunNameValid(optarg))
                return BadValue(prog, 't', optarg);
            QN_SafeStrCopy(a->TunNameBuf, sizeof(a->TunNameBuf), optarg);
            a->TunName = a->TunNameBuf;
            RecordLetter(Opts, 't');
            break;
        case 'b':
            if (!ParseNumber(optarg, 0xffffffffUL, &v))
                return BadValue(prog, 'b', optarg);
            a->BypassMark = static_cast<uint32_t>(v);
            RecordLetter(Opts, 'b');
            break;
        case 'q':
            if (!ParseNumber(optarg, 0xffffffffUL, &v))
                return BadValue(prog, 'q', optarg);
            a->NfqBase = static_cast<uint16_t>(v);
            RecordLetter(Opts, 'q');
            break;
        case 'i':
            a->WanIfByConf = 1;
            RecordLetter(Opts, 'i');
            break;
        case 'm':
            if (!ParseNumber(optarg, 0xffffffffUL, &v))
                return BadValue(prog, 'm', optarg);
            a->Mode = static_cast<uint32_t>(v);
            RecordLetter(Opts, 'm');
            break;
        case 'o':
            Opts->Owner = optarg;
            Opts->HasOwner = TRUE;
            RecordLetter(Opts, 'o');
            break;
        case 'e':
            break;
        default:
            _PrintUsage(prog);
            return 1;
        }
    }
    for (int i = optind; i < Argc; i++)
        Opts->Words.emplace_back(Argv[i]);

    // Without -p the work directory is the one the program was started in, resolved now:
    // the daemon later changes to "/".
    if (!Opts->WorkPathGiven && !Opts->ClientMode && !Opts->Cleanup && Opts->Words.empty()) {
        int r = ResolveDir(".", Opts->Args.WorkPath);
        if (r == 1) {
            fprintf(stderr, "Work path '%s' not exits\n", ".");
            return 1;
        }
        if (r == 0)
            r = QN_SetLinuxAuthConfPath(Opts->Args.WorkPath);
        if (r != 0)
            return r & 0xff;
    }
    return -1;
}
