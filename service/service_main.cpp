#include "service/service_main.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "service/ctrl_sock.h"
#include "service/file_log_conf.h"
#include "service/netfilter_rules.h"
#include "service/proc_env.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"
#include "service/service_client.h"
#include "service/service_daemon.h"
#include "service/service_options.h"
#include "service/tun_device.h"
#include "service/version_text.h"

namespace {

const char *ClientFailureText(int Ret)
{
    int err = Ret < 0 ? -Ret : Ret;
    switch (err) {
    case ECONNREFUSED:
        return "no service daemon running";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EAGAIN:
    case ETIMEDOUT:
        return "timed out";
    case ESRCH:
        return "agent not running";
    default:
        return strerror(err);
    }
}

int RunClient(QN_SERVICE_OPTIONS *Opts, const char *Prog)
{
    std::vector<const char *> words;
    for (const std::string &w : Opts->Words)
        words.push_back(w.c_str());
    if (words.empty())
        words.push_back("");
    int ret = QN_IssueUdsCommandToService(words.data(), static_cast<int>(words.size()), &Opts->DevInfo);
    memset(Opts->DevInfo.Token, 0, sizeof(Opts->DevInfo.Token));
    if (ret != 0) {
        // The reason, not the usage text: the command line was right, the service said no.
        fprintf(stderr, "Failed to run command '-%c %s': %s\n", Opts->FirstLetter != '\0' ? Opts->FirstLetter : 'D',
                words[0], ClientFailureText(ret));
        return 255;
    }
    (void)Prog;
    return 0;
}

// Creates the daemon's control socket before anything else: a second start (or a user that
// took the name first) ends here, before the restore step could touch a running service.
// 0, or 1 with the reason on standard error and in the log.
int TakeControlSocket(void)
{
    int err = QN_BaseCfgSockServerCreate(QN_UDS_ID_MONITOR);
    if (err == 0)
        return 0;
    const char *name = QN_BaseCfgSockName(QN_UDS_ID_MONITOR);
    uid_t holder = static_cast<uid_t>(-1);
    char why[160];
    if (err == EADDRINUSE && QN_BaseCfgSockHolder(QN_UDS_ID_MONITOR, &holder) == 0 && holder == 0)
        snprintf(why, sizeof(why), "a service daemon is already running (control socket '%s' in use)", name);
    else if (err == EADDRINUSE)
        snprintf(why, sizeof(why), "control socket '%s' is held by uid %d", name, static_cast<int>(holder));
    else
        snprintf(why, sizeof(why), "cannot create control socket '%s': %s", name, strerror(err));
    fprintf(stderr, "quiltnet: %s\n", why);
    QN_FileLog("<Error>service daemon not started: %s.\n", why);
    return 1;
}

int RunDaemon(QN_SERVICE_OPTIONS *Opts)
{
    QN_SERVICE_ARGS *args = &Opts->Args;
    QNEnv_CloseFds();
    QN_LINUX_FILE_LOG *logConf = _QN_GetFileLogConf(args->WorkPath);
    const char *refusal = _QN_FileLogConfRefusal();
    if (logConf == nullptr)
        fprintf(stderr, "quiltnet: %s/%s is not a valid regular file (%s): running without a log\n", args->WorkPath,
                QN_PRODUCT_CONF_NAME, refusal != nullptr ? refusal : "invalid settings");
    bool logOpen = false;
    int ret = 0;
    if (logConf != nullptr) {
        ret = _QN_InitFileLog(logConf, QN_SERVICED_LOG_NAME);
        if (ret != 0) {
            QN_FileLog("<Error>Init file log failed \n");
            fprintf(stderr, "quiltnet: cannot open the log in %s: %s\n", logConf->LogPathRoot, strerror(-ret));
            _QN_ReleaseFileLogConf(logConf);
            return ret & 0xff;
        }
        logOpen = true;
        if (refusal != nullptr) {
            fprintf(stderr, "quiltnet: %s: the logs stay in %s\n", refusal, logConf->LogPathRoot);
            QN_FileLog("<Warn>%s: the logs stay in %s\n", refusal, logConf->LogPathRoot);
        }
    }
    if (Opts->HasOwner) {
        int err = _QNEnv_SetOwner(Opts->Owner.c_str());
        if (err != 0) {
            QN_FileLog("<Error>failed to set owner '%s': %s (code: %d).\n", Opts->Owner.c_str(), strerror(err), err);
            fprintf(stderr, "quiltnet: failed to set owner '%s': %s\n", Opts->Owner.c_str(), strerror(err));
            ret = 1;
        }
    }
    if (ret == 0)
        ret = TakeControlSocket();
    if (ret == 0) {
        _QNEnv_CloseAndRedirectStdios();
        QN_FileLog("<Info>running as daemon.\n");
        int forked = _QNEnv_ForkDaemon();
        if (forked == 1) {
            QN_BaseCfgSockServerDestroy();
            ret = 0;
        } else if (forked < 0) {
            // The caller must not take a daemon that never started for one that runs.
            ret = 1;
        } else {
            QNEnv_HealthRestoreSystem(args);
            ret = QNEnv_ServiceDaemon(args, logConf) & 0xff;
        }
    }
    if (logOpen)
        QN_FileLogRelease();
    _QN_ReleaseFileLogConf(logConf);
    return ret;
}

} // namespace

int QN_ServiceMain(int Argc, char **Argv)
{
    // Writes to a peer that went away fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const char *prog = Argc > 0 && Argv[0] != nullptr ? Argv[0] : "quiltnet";
    static QN_SERVICE_OPTIONS opts;
    int status = _QN_ParseServiceOptions(Argc, Argv, &opts);
    if (status >= 0)
        return status & 0xff;
    // Everything needed from the arguments has been copied: the block may carry process names.
    QNEnv_ProcNameInit(Argc, Argv);

    QN_SERVICE_ARGS *args = &opts.Args;
    // Every rule, monitor and worker names the interface of this run.
    QN_TunNameSet(args->TunName);
    if (args->ProductConfDir[0] == '\0' && QN_SafeStrCopy(args->ProductConfDir, sizeof(args->ProductConfDir),
                                                          args->WorkPath) >= sizeof(args->ProductConfDir)) {
        QN_FileLog("<Error>WorkPath is overflow\n");
        return -EOVERFLOW & 0xff;
    }
    if (opts.Cleanup) {
        QNEnv_HealthRestoreSystem(args);
        QNEnv_HealthForgetEarlier(args);
        return 0;
    }
    if (opts.ClientMode)
        return RunClient(&opts, prog);
    if (!opts.Words.empty()) {
        fprintf(stderr, "Invalid argument: %s\n", opts.Words[0].c_str());
        _PrintUsage(prog);
        return 1;
    }
    return RunDaemon(&opts);
}
