// The `dispatch` program of the GUI's diagnosis: a datapath dump into a file, the datapath's
// capture folder, and the capture switches of the datapath and the acceleration engine. It runs
// as the desktop user and talks only to a dispatch server owned by root.
//
//   dispatch diagnose FILE
//   dispatch get_pcap_dir                      prints "##############" and the folder on the next line
//   dispatch set_pcap_dir/DIR
//   dispatch set_orvex_pcapEnable/engine=0 N   N is 0 or 1
//   dispatch set_dp_pcap/N
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/modules/diagnosis/agent_diagnose_tools.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"

namespace {

// The datapath's capture folder: read (18) and set (17) in the NETIO module.
constexpr uint8_t kNetIoModule = 4;
constexpr uint16_t kNetIoPcapDirSet = 17;
constexpr uint16_t kNetIoPcapDirGet = 18;

int Usage(void)
{
    fprintf(stderr, "usage: dispatch diagnose FILE | get_pcap_dir | set_pcap_dir/DIR | "
                    "set_orvex_pcapEnable/engine=0 {0|1} | set_dp_pcap/{0|1}\n");
    return 2;
}

// One request with a text; the reply kept in *Reply when asked for. The reply's code or -errno.
int Request(uint16_t Type, const std::string &Text, std::string *Reply)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (d == nullptr)
        return -ENOMEM;
    QN_DispatchInitHdr(d, kNetIoModule, Type);
    int ret = Text.empty() ? 0 : QN_DispatchPrintf(d, "%s", Text.c_str());
    if (ret >= 0)
        ret = QN_DispatchConfigure(d);
    if (ret >= 0) {
        const uint32_t len = QN_DispatchHeader(d)->Length;
        if (Reply != nullptr && len > QN_DISPATCH_HDR_LEN)
            Reply->assign(QN_DispatchPayload(d), strnlen(QN_DispatchPayload(d), len - QN_DISPATCH_HDR_LEN));
        ret = len == QN_DISPATCH_HDR_LEN + sizeof(int32_t) ? QN_DispatchGetRetCode(d) : 0;
    }
    QN_DispatchFreeDesc(d);
    return ret;
}

int Switch(const std::string &Value, bool Engine)
{
    const std::string prefix = Engine ? "engine=0 " : "";
    if (Value != prefix + "0" && Value != prefix + "1")
        return -EINVAL;
    const uint8_t op = Value.back() == '1' ? 1 : 0;
    return Engine ? QN_DispatchDiagnosePcapOp(op) : QN_DispatchDiagnoseDpPcapOp(op);
}

int Run(int argc, char **argv)
{
    const std::string cmd = argv[1];
    if (cmd == "diagnose") {
        if (argc != 3)
            return -EINVAL;
        // The file is the caller's: created with its rights, never through a link.
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -errno;
        int ret = QN_DispatchDiagnose(fd);
        if (close(fd) != 0 && ret >= 0)
            ret = -errno;
        return ret;
    }
    if (argc != 2)
        return -EINVAL;
    if (cmd == "get_pcap_dir") {
        std::string dir;
        int ret = Request(kNetIoPcapDirGet, "", &dir);
        if (ret < 0)
            return ret;
        if (!dir.empty() && dir.back() == '\n')
            dir.pop_back();
        printf("##############\n%s\n", dir.c_str());
        return 0;
    }
    const size_t slash = cmd.find('/');
    if (slash == std::string::npos)
        return -EINVAL;
    const std::string word = cmd.substr(0, slash);
    const std::string value = cmd.substr(slash + 1);
    if (word == "set_pcap_dir")
        return value.empty() ? -EINVAL : Request(kNetIoPcapDirSet, value, nullptr);
    if (word == "set_orvex_pcapEnable")
        return Switch(value, true);
    if (word == "set_dp_pcap")
        return Switch(value, false);
    return -EINVAL;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return Usage();
    QN_DispatchClientRequireRootServer(TRUE);
    int ret = QN_DispatchClientInitNoNotify();
    if (ret == 0)
        ret = Run(argc, argv);
    if (ret == -EINVAL && QN_DispatchClientIsInited())
        Usage();
    if (ret < 0)
        fprintf(stderr, "dispatch %s failed: %s\n", argv[1], strerror(-ret));
    QN_DispatchClientExit();
    return ret < 0 ? 1 : 0;
}
