// Diagnosis requests and runs: the conversion's limits, host texts, the settings file's
// ownership rules, folder clearing past a planted link, and whole runs against an HTTPS upload
// stand-in (success with the archive's content, a status other than 200, an expired URL, a
// certificate for another name, ids that would leave the root).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_cmdline.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_datapath.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_files.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_host.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_pcap.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_sysres.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_tools.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "test_cpe_agent_paths.h"
#include "tessel/common/dispatch_client.h"
#include "tests/common/run_process.h"
#include "tests/common/tls/tls_loopback.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::ThreadsNamed;
using qnagenttest::ThreadsNamedNow;
using qnagenttest::WaitUntil;
using qnagenttest::WriteFile;

// A Diagnose_O2C built field by field; the strings live as long as the builder.
struct DiagMsg {
    // msg is given pointers to log, cap and the vectors of this object, so a DiagMsg has to stay
    // where it was built and outlive each call that reads msg.
    DiagnoseO2C msg = DIAGNOSE__O2_C__INIT;
    LogFile log = LOG_FILE__INIT;
    IntfPktCapConf cap = INTF_PKT_CAP_CONF__INIT;
    // The conditions are held by pointer so that their addresses stay the same when the vector
    // grows; condPtrs is the plain pointer array the message wants.
    std::vector<std::unique_ptr<IntfCapCondition>> conds;
    std::vector<IntfCapCondition *> condPtrs;
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::unique_ptr<std::vector<char *>>> lists;
    std::vector<std::unique_ptr<std::vector<uint32_t>>> ports;
    std::vector<std::unique_ptr<Range>> ranges;
    std::vector<std::unique_ptr<std::vector<Range *>>> rangeLists;

    // Returns a writable pointer into a string of its own on the heap. It stays valid when more
    // strings are added, which a string stored directly in the vector would not promise.
    char *Str(const std::string &s)
    {
        strings.push_back(std::make_unique<std::string>(s));
        return &(*strings.back())[0];
    }
    void Log(const std::string &id, const std::string &url)
    {
        msg.logfile = &log;
        log.logid = Str(id);
        log.uploadurl = Str(url);
        // One hour ahead, so that a request is not expired unless a test sets its own time.
        log.urlexpiredtime = static_cast<uint64_t>(time(nullptr)) + 3600;
    }
    // Meant for one call per message: a second one would add to condPtrs while the count named
    // only its own conditions. It also makes the request a capture, even when a log part is set.
    void Cap(const std::string &id, uint32_t conditions)
    {
        msg.type = QN_DIAGNOSE_INTF_PKT_CAP;
        msg.intfpktcap = &cap;
        cap.pktcapid = Str(id);
        for (uint32_t i = 0; i < conditions; i++) {
            conds.push_back(std::make_unique<IntfCapCondition>());
            intf_cap_condition__init(conds.back().get());
            condPtrs.push_back(conds.back().get());
        }
        cap.n_intfcapcondition = conditions;
        cap.intfcapcondition = condPtrs.data();
    }
    // Gives an array of n equal strings and writes n to the message's own count field, so that
    // array and count cannot differ.
    char **Strings(size_t n, const std::string &s, size_t *count)
    {
        lists.push_back(std::make_unique<std::vector<char *>>());
        for (size_t i = 0; i < n; i++)
            lists.back()->push_back(Str(s));
        *count = n;
        return lists.back()->data();
    }
    uint32_t *Ports(size_t n, uint32_t v, size_t *count)
    {
        ports.push_back(std::make_unique<std::vector<uint32_t>>(n, v));
        *count = n;
        return ports.back()->data();
    }
    // has_len is set apart from len, because a range without a length and a range of length 0 are
    // two different inputs.
    Range **Ranges(size_t n, uint32_t begin, bool hasLen, uint32_t len, size_t *count)
    {
        rangeLists.push_back(std::make_unique<std::vector<Range *>>());
        for (size_t i = 0; i < n; i++) {
            ranges.push_back(std::make_unique<Range>());
            range__init(ranges.back().get());
            ranges.back()->begin = begin;
            ranges.back()->has_len = hasLen;
            ranges.back()->len = len;
            rangeLists.back()->push_back(ranges.back().get());
        }
        *count = n;
        return rangeLists.back()->data();
    }
};

struct ConvertCase {
    const char *Name;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the
    // message as an argument.
    void (*Fill)(DiagMsg *);
    int Want;
};

// Longer than the largest limit tested, so each text of a wanted length can be cut from it.
const std::string kLong(5000, 'a');

TEST(DiagnoseConvert, LimitsOfEveryList)
{
    // Most limits are tried on both sides, the last value that passes and the first that does not.
    // Texts keep a byte for their terminating zero: an id of 1023 passes and 1024 does not. Too
    // many entries give -EOVERFLOW, while a bad id, URL, port or protocol gives -EINVAL.
    const ConvertCase cases[] = {
        {"log id 1023", [](DiagMsg *m) { m->Log(kLong.substr(0, 1023), "http://x/"); }, 0},
        {"log id 1024", [](DiagMsg *m) { m->Log(kLong.substr(0, 1024), "http://x/"); }, -EINVAL},
        {"url 4095", [](DiagMsg *m) { m->Log("id", kLong.substr(0, 4095)); }, 0},
        {"url 4096", [](DiagMsg *m) { m->Log("id", kLong.substr(0, 4096)); }, -EINVAL},
        {"capture id 63", [](DiagMsg *m) { m->Cap(kLong.substr(0, 63), 0); }, 0},
        {"capture id 64", [](DiagMsg *m) { m->Cap(kLong.substr(0, 64), 0); }, -EINVAL},
        {"128 conditions", [](DiagMsg *m) { m->Cap("c", 128); }, 0},
        {"129 conditions", [](DiagMsg *m) { m->Cap("c", 129); }, -EOVERFLOW},
        {"stop reads only id and op",
         [](DiagMsg *m) {
             m->Cap("c", 129);
             // The same 129 conditions fail a start in the row above. A stop passes with them
             // because it does not look at the conditions at all.
             m->cap.pktcapop = QN_PKT_CAP_STOP;
         },
         0},
        {"conditions missing with a count",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // A count without its array has to be refused before the first entry is read through
             // the null pointer.
             m->cap.intfcapcondition = nullptr;
         },
         -EINVAL},
        {"100 src hosts",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // The count goes straight into the message's field through the pointer, so the row
             // needs no second assignment.
             m->conds[0]->srchost = m->Strings(100, "h.example", &m->conds[0]->n_srchost);
         },
         0},
        {"101 dst hosts",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->dsthost = m->Strings(101, "10.0.0.1", &m->conds[0]->n_dsthost);
         },
         -EOVERFLOW},
        {"host name of 256",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->srchost = m->Strings(1, kLong.substr(0, 256), &m->conds[0]->n_srchost);
         },
         -EOVERFLOW},
        {"port 65535",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // Two limits at once: the largest port and the full hundred entries.
             m->conds[0]->srcport = m->Ports(100, 65535, &m->conds[0]->n_srcport);
         },
         0},
        {"port 65536",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // One above the largest port; cut to 16 bits it would turn into port 0.
             m->conds[0]->dstport = m->Ports(1, 65536, &m->conds[0]->n_dstport);
         },
         -EINVAL},
        {"101 ports",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->srcport = m->Ports(101, 80, &m->conds[0]->n_srcport);
         },
         -EOVERFLOW},
        {"protocol of 31",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->protocol = m->Strings(100, kLong.substr(0, 31), &m->conds[0]->n_protocol);
         },
         0},
        {"protocol of 32",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->protocol = m->Strings(1, kLong.substr(0, 32), &m->conds[0]->n_protocol);
         },
         -EINVAL},
        {"101 protocols",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->protocol = m->Strings(101, "tcp", &m->conds[0]->n_protocol);
         },
         -EOVERFLOW},
        {"ifname of 15",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // Fifteen characters and the zero fill the 16 bytes Linux has for an interface name,
             // so the next row, one character longer, must fail.
             m->conds[0]->ifname = m->Str(kLong.substr(0, 15));
         },
         0},
        {"ifname of 16",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->ifname = m->Str(kLong.substr(0, 16));
         },
         -EOVERFLOW},
        {"range 65535+2",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // The last port of a range is begin + len - 1, here 65536, one more than a port can
             // be.
             m->conds[0]->srcportrange = m->Ranges(1, 65535, true, 2, &m->conds[0]->n_srcportrange);
         },
         -EOVERFLOW},
        {"101 ranges",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             m->conds[0]->dstportrange = m->Ranges(101, 80, false, 0, &m->conds[0]->n_dstportrange);
         },
         -EOVERFLOW},
        {"range list missing",
         [](DiagMsg *m) {
             m->Cap("c", 1);
             // Only the count is set. The array pointer is still null from the init, which is the
             // case meant here.
             m->conds[0]->n_dstportrange = 1;
         },
         -EINVAL},
    };
    for (const ConvertCase &c : cases) {
        DiagMsg m;
        c.Fill(&m);
        QN_DIAGNOSE_CONF conf = {};
        EXPECT_EQ(QN_AgentPbToConfDiagnose(&m.msg, &conf), c.Want) << c.Name;
        if (c.Want != 0) {
            EXPECT_EQ(conf.DiagLogConf, nullptr) << c.Name << ": a failed conversion leaves nothing";
            EXPECT_EQ(conf.DiagIntfPcapConf, nullptr) << c.Name;
        }
        // Released after a failed conversion too: the release has to cope with a configuration
        // that holds nothing.
        QN_AgentDiagnoseConfRelease(&conf);
    }
}

// Follows single values through the conversion: the default duration, an explicit 0, the ends of
// the port ranges and the way source and destination are joined.
TEST(DiagnoseConvert, ValuesLandWhereTheyBelong)
{
    DiagMsg m;
    m.Log("id", "https://u/");
    m.log.urlmethod = 7; // passes; the upload refuses it
    QN_DIAGNOSE_CONF conf = {};
    ASSERT_EQ(QN_AgentPbToConfDiagnose(&m.msg, &conf), 0);
    EXPECT_EQ(conf.DiagLogConf->LogDuration, QN_DIAGNOSE_DEFAULT_LOG_DURATION);
    EXPECT_EQ(conf.DiagLogConf->Method, 7u);
    QN_AgentDiagnoseConfRelease(&conf);

    // A duration of 0 that is sent must stay 0. Only a missing one is replaced by the default,
    // which is why the flag decides and not the value.
    m.log.has_logduration = 1;
    m.log.logduration = 0;
    m.Cap("c", 1); // type 2 now; a capture part of a log request is not read
    m.msg.type = QN_DIAGNOSE_LOG;
    ASSERT_EQ(QN_AgentPbToConfDiagnose(&m.msg, &conf), 0);
    EXPECT_EQ(conf.DiagLogConf->LogDuration, 0u);
    EXPECT_EQ(conf.DiagIntfPcapConf, nullptr);
    QN_AgentDiagnoseConfRelease(&conf);

    m.msg.type = QN_DIAGNOSE_INTF_PKT_CAP;
    // Length 0 still means the one port, 80 to 80. The range below starts at 1000 with length 24
    // and ends at 1000 + 24 - 1 = 1023.
    m.conds[0]->srcportrange = m.Ranges(1, 80, true, 0, &m.conds[0]->n_srcportrange);
    m.conds[0]->dstportrange = m.Ranges(1, 1000, true, 24, &m.conds[0]->n_dstportrange);
    ASSERT_EQ(QN_AgentPbToConfDiagnose(&m.msg, &conf), 0);
    const QN_INTF_PKT_CAP_CONDITION &c = conf.DiagIntfPcapConf->PcapCondition[0];
    EXPECT_EQ(conf.DiagIntfPcapConf->IntfNum, 1u);
    EXPECT_EQ(c.SrcPortRange[0].LowerPort, 80);
    EXPECT_EQ(c.SrcPortRange[0].UpperPort, 80);
    EXPECT_EQ(c.DstPortRange[0].UpperPort, 1023);
    // The message does not name a relation, so this is the default.
    EXPECT_EQ(c.SrcDstLogicRelationship, static_cast<uint32_t>(QN_DIAGNOSE_INTF_PCAP_LOGIC_AND));
    QN_AgentDiagnoseConfRelease(&conf);
}

// Sorts a text by trying an IPv4 network, then an address, and taking all else as a name. So an
// IPv6 address and the short "10.1.2" end up as names, and text behind an address is ignored. The
// prefix is kept in 8 bits: 300 becomes 300 - 256 = 44.
TEST(DiagnoseConvert, HostTextsSortedIntoAddressNetAndName)
{
    const struct {
        const char *Text;
        char Kind; // 'i' address, 'n' network, 'd' name
        uint32_t Ip;
        uint8_t Mask;
    } cases[] = {
        {"10.1.2.3", 'i', 0x0a010203, 0},
        {"10.1.0.0/16", 'n', 0x0a010000, 16},
        {"10.1.0.0/300", 'n', 0x0a010000, 44},
        {"host.example", 'd', 0, 0},
        {"2001:db8::1", 'd', 0, 0},
        {"10.1.2", 'd', 0, 0},
        {" 10.1.2.3 junk", 'i', 0x0a010203, 0},
    };
    for (const auto &c : cases) {
        QN_INTF_PKT_CAP_CONDITION_HOST h = {};
        ASSERT_EQ(_QN_AgentPbToConfDiagnosePcapHost(c.Text, &h), 0) << c.Text;
        // Each text must raise one of the three counts and leave the other two at 0, so a text
        // stored twice is noticed.
        EXPECT_EQ(h.IpNum, c.Kind == 'i' ? 1u : 0u) << c.Text;
        EXPECT_EQ(h.NetNum, c.Kind == 'n' ? 1u : 0u) << c.Text;
        EXPECT_EQ(h.DomainNum, c.Kind == 'd' ? 1u : 0u) << c.Text;
        if (c.Kind == 'i') {
            EXPECT_EQ(h.Ip[0], c.Ip) << c.Text;
        }
        if (c.Kind == 'n') {
            EXPECT_EQ(h.Net[0].Ip, c.Ip) << c.Text;
            EXPECT_EQ(h.Net[0].Mask, c.Mask) << c.Text;
            EXPECT_EQ(h.Net[0].IpType, 0) << c.Text;
        }
        if (c.Kind == 'd') {
            EXPECT_STREQ(h.Domain[0], c.Text);
        }
    }
}

// The id becomes part of a folder's name. A dot inside it is fine, but a slash or two dots in a
// row are refused anywhere, even in "x..y", which would not leave the folder.
TEST(DiagnoseIds, OnlyPlainNamesMayNameAFolder)
{
    for (const char *ok : {"abc", "a.b", "1"})
        EXPECT_TRUE(QN_DiagnoseIdIsSafe(ok)) << ok;
    for (const char *bad : {"", ".", "..", "../x", "a/b", "x..y", "/abs"})
        EXPECT_FALSE(QN_DiagnoseIdIsSafe(bad)) << bad;
}

// diagnose.conf counts only when it and the root's folder are root's and writable by no one else.
TEST(DiagnoseSettings, OwnershipAndPathRules)
{
    // Only root can give a file to another user, as one row does, and files made by anyone else
    // would fail the ownership rule from the start.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own the files";
    struct Case {
        const char *Name;
        std::string Text;
        mode_t FileMode;
        uid_t FileUid;
        // The mode of the folder in which the log root would be created. Whoever can write there
        // could put something of their own in the root's place.
        mode_t ParentMode;
        int Want;
        bool RootSet;
    };
    // The @ stands for the row's temporary parent folder, whose path is known only at run time. A
    // file without a root gives 0 and an empty root, so a missing setting is told apart from a
    // refused one.
    const Case cases[] = {
        {"good", "DiagnoseLogRoot=@/diag\nUploadCaFile=/etc/ca.crt\n", 0644, 0, 0755, 0, true},
        {"comment and blanks", "# x\n DiagnoseLogRoot = @/diag \n", 0600, 0, 0700, 0, true},
        {"group-writable file", "DiagnoseLogRoot=@/diag\n", 0664, 0, 0755, -EPERM, false},
        {"not root's file", "DiagnoseLogRoot=@/diag\n", 0644, 1, 0755, -EPERM, false},
        {"other-writable parent", "DiagnoseLogRoot=@/diag\n", 0644, 0, 0777, -EPERM, false},
        {"relative root", "DiagnoseLogRoot=diag\n", 0644, 0, 0755, -EINVAL, false},
        {"dot-dot root", "DiagnoseLogRoot=@/../diag\n", 0644, 0, 0755, -EINVAL, false},
        {"no root", "UploadCaFile=/etc/ca.crt\n", 0644, 0, 0755, 0, false},
    };
    for (const Case &c : cases) {
        // New folders for each row, so the owner and modes set for one do not reach the next.
        TempDir work;
        TempDir parent;
        std::string text = c.Text;
        size_t at = text.find('@');
        if (at != std::string::npos)
            text.replace(at, 1, parent.path());
        WriteFile(work.file(QN_DIAGNOSE_CONF_FILE), text);
        // Set explicitly, because the mode a new file gets depends on the umask of whoever runs
        // the tests.
        ASSERT_EQ(chmod(work.file(QN_DIAGNOSE_CONF_FILE).c_str(), c.FileMode), 0);
        ASSERT_EQ(chown(work.file(QN_DIAGNOSE_CONF_FILE).c_str(), c.FileUid, 0), 0);
        ASSERT_EQ(chmod(parent.path().c_str(), c.ParentMode), 0);
        QN_DIAGNOSE_SETTINGS s;
        EXPECT_EQ(QN_DiagnoseSettingsLoad(work.path().c_str(), &s), c.Want) << c.Name;
        // After a refusal the root must be empty as well, so that a caller who looks only at the
        // root finds no usable setting.
        EXPECT_EQ(!s.LogRoot.empty(), c.RootSet) << c.Name;
        if (c.RootSet) {
            EXPECT_EQ(s.LogRoot, parent.path() + "/diag") << c.Name;
        }
    }
    TempDir none;
    QN_DIAGNOSE_SETTINGS s;
    EXPECT_EQ(QN_DiagnoseSettingsLoad(none.path().c_str(), &s), 0) << "no file: no diagnosis, no error";
    EXPECT_TRUE(s.LogRoot.empty());
}

// The folder holds a link to a folder one level down and a link to a file at the top, so both
// kinds are met during the clearing. Ordinary files are removed; the links and what they point to
// are not touched.
TEST(DiagnoseFolders, ClearingNeverFollowsAPlantedLink)
{
    TempDir outside;
    WriteFile(outside.file("keep"), "precious");
    TempDir run;
    std::string dir = run.file("R_x");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    WriteFile(dir + "/sub/a", "a");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("keep").c_str(), (dir + "/filelink").c_str()), 0);

    EXPECT_NE(_QN_RemoveDiagLogFilePath(dir.c_str()), 0) << "the link is left, so the folder stays";
    EXPECT_EQ(ReadFile(outside.file("keep")), "precious");
    EXPECT_FALSE(qntest::FileExists(dir + "/sub/a"));

    // The counterpart without links: nested folders and files are removed completely, and the
    // result is 0.
    std::string plain = run.file("R_y");
    ASSERT_EQ(mkdir(plain.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((plain + "/m").c_str(), 0700), 0);
    WriteFile(plain + "/m/f", "x");
    EXPECT_EQ(_QN_RemoveDiagLogFilePath(plain.c_str()), 0);
    struct stat st;
    // lstat() looks at the name itself, so even a dangling link left in the folder's place would
    // be noticed.
    EXPECT_NE(lstat(plain.c_str(), &st), 0);
}

// The upload stand-in as a child process, stopped by its pid. Hold: it answers no request and
// keeps each transfer open (<n>.held tells that one is under way).
class UploadServer {
public:
    // Returns once the server has printed its port. On a failure the port stays 0, which the tests
    // check, since a constructor cannot use ASSERT.
    UploadServer(const std::string &Dir, int Status, bool Hold = false)
    {
        int fds[2];
        // Both ends close on exec. The copy that dup2() makes on descriptor 1 does not carry that
        // flag, so the server inherits the pipe only as its standard output.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string status = std::to_string(Status);
        // The strings are built before the fork, so that the child only has to redirect its output
        // and start the program.
        const std::string cert = qntest::TheCerts().at("server.crt");
        const std::string key = qntest::TheCerts().at("server.key");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            // Without Hold the first null pointer already ends the argument list, and the one
            // behind it is not looked at.
            execl(QN_PYTHON3, QN_PYTHON3, QN_UPLOAD_STANDIN, "--cert", cert.c_str(), "--key", key.c_str(), "--dir",
                  Dir.c_str(), "--status", status.c_str(), Hold ? "--hold" : static_cast<char *>(nullptr),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // With the parent's writing end closed, a server that dies before printing its port ends
        // the read below instead of blocking it.
        close(fds[1]);
        std::string line;
        char ch;
        // Read byte by byte up to the line end, because the server keeps its output open and
        // waiting for the end of the data would never return.
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(fds[0]);
        if (line.rfind("PORT ", 0) == 0)
            port_ = std::stoi(line.substr(5));
    }
    // Waits after the signal, so no process is left behind. Where a test declares the upload
    // folder before the server, the server has ended before the folder object goes.
    ~UploadServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A decoded report as plain values. The has_ flags are kept beside the values, since a size that
// was not sent and a size of 0 would otherwise look the same.
struct Report {
    uint32_t Type = 0;
    uint32_t DiagType = 0;
    std::string LogId;
    bool Uploaded = false;
    bool HasSize = false, HasTime = false, HasReason = false;
    uint64_t Size = 0;
    uint32_t Reason = 0;
};

class DiagnoseRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The run refuses a settings file that is not root's, so without root each test here would
        // fail for a reason it does not mean to test.
        if (geteuid() != 0)
            GTEST_SKIP() << "the settings file must be root's";
        if (!qntest::TheCerts().ok())
            GTEST_SKIP() << "openssl could not make the test certificates";
        // A write to a connection the other side has closed then fails with an error instead of
        // ending the test program.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_InitMsgQueue();
        // The queue is shared by the whole process; a report left from another test would be taken
        // for the first one of this test.
        QN_FlushMsgQueue();
        g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        // No wait between upload tries, so a run that has to fail fails quickly. TearDown sets the
        // normal pause again.
        QN_DiagnoseSetUploadPause(0);
        ASSERT_EQ(QN_LinuxAgentFilePathInit(work_.path().c_str(), nullptr), 0);
        WriteFile(work_.file("zovorivu.conf"), "ServerAddr=127.0.0.1\n");
        // Only a name and not a folder that exists: the runs make their folders beside it, as
        // root_ + "_" + id.
        root_ = base_.file("diag");
    }
    void TearDown() override
    {
        // A run reports before it cleans up its folder and ends: let it end, then join it, so no
        // run of this test outlives the paths, the queue or the process (libcrypto's exit
        // handlers under a thread still in libcurl).
        WaitUntil([] { return QN_DiagnoseThreadsRunning() == 0; }, std::chrono::seconds(60));
        QN_AgentDiagPcapRelease();
        // Comes after the release: a run may still queue its report until its thread is joined.
        QN_FlushMsgQueue();
        QN_AgentFilePathRelease();
        QN_DiagnoseSetUploadPause(QN_DIAGNOSE_UPLOAD_PAUSE_S);
    }
    void Settings(const std::string &Ca)
    {
        WriteFile(work_.file(QN_DIAGNOSE_CONF_FILE), "DiagnoseLogRoot=" + root_ + "\nUploadCaFile=" + Ca + "\n");
        // The loader refuses a file that others may write, so the mode is fixed here whatever the
        // umask is.
        chmod(work_.file(QN_DIAGNOSE_CONF_FILE).c_str(), 0644);
    }
    // The next report queued, decoded; fails the test after the deadline.
    bool NextReport(Report *R)
    {
        QN_CLIENT_MSG_NODE *n = nullptr;
        // The condition takes the node out of the queue itself, so a successful wait leaves the
        // message in n, and this function has to free it.
        WaitUntil([&] { return (n = QN_FetchMsgQueue()) != nullptr; }, std::chrono::seconds(60));
        if (n == nullptr)
            return false;
        // Copied out because the bytes of the message need not be aligned for the struct. The
        // packed payload follows directly behind the header, h.Len bytes long.
        QN_MSG_HEADER_V2 h;
        memcpy(&h, n->Data, sizeof(h));
        R->Type = h.Type;
        PayloadType *p = payload_type__unpack(nullptr, h.Len, n->Data + sizeof(h));
        // Freed only after unpacking, which reads from its data. The unpacked message has memory
        // of its own.
        QN_CommClientMemFree(n);
        if (p == nullptr || p->msgbase == nullptr || p->msgbase->diagnosereport == nullptr ||
            p->msgbase->diagnosereport->logfile == nullptr) {
            payload_type__free_unpacked(p, nullptr);
            return false;
        }
        const DiagnoseReportC2O *d = p->msgbase->diagnosereport;
        R->DiagType = d->type;
        // Copied into a string, as the C text goes with the message at the end.
        R->LogId = d->logfile->logid;
        R->Uploaded = d->logfile->uploaded;
        R->HasSize = d->logfile->has_filesize;
        R->Size = d->logfile->filesize;
        R->HasTime = d->logfile->has_uploadedtime;
        R->HasReason = d->logfile->has_reason;
        R->Reason = d->logfile->reason;
        payload_type__free_unpacked(p, nullptr);
        return true;
    }
    TempDir work_;
    TempDir base_;
    TempDir uploads_;
    std::string root_;
};

// Tells apart two kinds of refusal. A valid log request without settings returns -EINVAL and sends
// a report with the positive code 22; an unknown type returns the same code but queues no report.
TEST_F(DiagnoseRun, WithoutSettingsEveryRequestIsRefusedWith22)
{
    DiagMsg m;
    m.Log("L1", "https://127.0.0.1:1/");
    EXPECT_EQ(QN_RequestDiagnoseResult(&m.msg), -EINVAL);
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_EQ(r.Type, 613u);
    EXPECT_EQ(r.LogId, "L1");
    EXPECT_FALSE(r.Uploaded);
    EXPECT_EQ(r.Reason, 22u);
    EXPECT_FALSE(r.HasSize);

    // The log part stays in the message, so the type alone is what makes these requests invalid.
    for (uint32_t type : {1u, 4u, 99u}) {
        m.msg.type = type;
        EXPECT_EQ(QN_RequestDiagnoseResult(&m.msg), -EINVAL) << type;
    }
    EXPECT_EQ(QN_MsgQueueSize(), 0u) << "invalid types send nothing";
}

TEST_F(DiagnoseRun, IdsThatLeaveTheRootAreRefusedBeforeAnyFolder)
{
    Settings("");
    for (const char *id : {"../x", "a/b", ".."}) {
        DiagMsg m;
        m.Log(id, "https://127.0.0.1:1/");
        EXPECT_EQ(QN_RequestDiagnoseResult(&m.msg), -EINVAL) << id;
        Report r;
        ASSERT_TRUE(NextReport(&r)) << id;
        EXPECT_EQ(r.Reason, 22u) << id;
    }
    struct stat st;
    EXPECT_NE(lstat(base_.file("x").c_str(), &st), 0);
    // Not even the root itself may exist, which shows that the id is checked before the first
    // folder is made.
    EXPECT_NE(lstat(root_.c_str(), &st), 0);
}

// A run's outcome by what the server does: its report and which folders stay.
TEST_F(DiagnoseRun, UploadOutcomes)
{
    // Each row runs the complete path: request, collection, archive, upload to a server of its
    // own, report and clean-up. The reason is the server's status where it answered with a
    // failure, and an error number otherwise.
    struct Case {
        const char *Name;
        int Status;
        const char *Host;  // host in the URL
        const char *Ca;    // trust anchor file of the settings
        // Added to the current time. 0 means the URL has run out by the time of the upload, so the
        // server sees no body.
        int64_t ExpiresIn; // seconds from now
        uint32_t Method;
        bool Uploaded;
        uint32_t Reason;
        // Apart from Uploaded because a server can store the body and still answer with a status
        // that counts as a failure, as in the 204 row.
        bool BodyStored;
    };
    const std::string ca = qntest::TheCerts().at("test-ca.crt");
    const std::string foreign = qntest::TheCerts().at("foreign-ca.crt");
    const Case cases[] = {
        {"put 200", 200, "127.0.0.1", ca.c_str(), 3600, QN_HTTP_PUT, true, 0, true},
        {"post 200", 200, "127.0.0.1", ca.c_str(), 3600, QN_HTTP_POST, true, 0, true},
        {"204 is a failure", 204, "127.0.0.1", ca.c_str(), 3600, QN_HTTP_PUT, false, 204, true},
        {"expired url", 200, "127.0.0.1", ca.c_str(), 0, QN_HTTP_PUT, false, 28, false},
        {"delete refused", 200, "127.0.0.1", ca.c_str(), 3600, QN_HTTP_DELETE, false, 22, false},
        {"certificate for another name", 200, "localhost", ca.c_str(), 3600, QN_HTTP_PUT, false, 60, false},
        {"untrusted issuer", 200, "127.0.0.1", foreign.c_str(), 3600, QN_HTTP_PUT, false, 60, false},
    };
    int seq = 0;
    for (const Case &c : cases) {
        TempDir uploads;
        UploadServer srv(uploads.path(), c.Status);
        ASSERT_NE(srv.port(), 0) << c.Name;
        Settings(c.Ca);
        DiagMsg m;
        const std::string id = "run" + std::to_string(++seq);
        m.Log(id, std::string("https://") + c.Host + ":" + std::to_string(srv.port()) + "/up");
        // Replaces the hour that Log() has set.
        m.log.urlexpiredtime = static_cast<uint64_t>(time(nullptr) + c.ExpiresIn);
        m.log.urlmethod = c.Method;
        m.log.has_logduration = 1;
        m.log.logduration = 0;
        // Returns 0 for the failing rows too: the run goes on in a thread, and its outcome is
        // known only from the report.
        ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0) << c.Name;
        Report r;
        ASSERT_TRUE(NextReport(&r)) << c.Name;
        EXPECT_EQ(r.LogId, id) << c.Name;
        EXPECT_EQ(r.DiagType, 0u) << c.Name;
        EXPECT_EQ(r.Uploaded, c.Uploaded) << c.Name;
        EXPECT_EQ(r.Reason, c.Reason) << c.Name;
        // Reason on one side and size and time on the other exclude each other: a failure carries
        // only the reason, a success only size and time.
        EXPECT_EQ(r.HasReason, !c.Uploaded) << c.Name;
        EXPECT_EQ(r.HasSize, c.Uploaded) << c.Name;
        EXPECT_EQ(r.HasTime, c.Uploaded) << c.Name;
        EXPECT_EQ(qntest::FileExists(uploads.file("1.body")), c.BodyStored) << c.Name;
        struct stat st;
        const std::string runDir = root_ + "_" + id;
        const std::string last = root_ + "_last_collect";
        // Waited for, since the report is queued before the folder is cleaned up and a direct
        // check could come too early.
        ASSERT_TRUE(WaitUntil([&] { return lstat(runDir.c_str(), &st) != 0; })) << c.Name << ": run folder goes";
        if (c.Uploaded) {
            const std::string body = ReadFile(uploads.file("1.body"));
            // The size in the report is the number of bytes the server received.
            EXPECT_EQ(body.size(), r.Size) << c.Name;
            const std::string head = ReadFile(uploads.file("1.head"));
            EXPECT_NE(head.find("content-type: application/x-tar"), std::string::npos) << c.Name;
            EXPECT_NE(head.find("_pop_log.tar.gz\""), std::string::npos) << c.Name;
            // Customer id 0 in a test: the "pop" name. The archive holds the module folders and the agent's
            // configuration, not itself.
            std::string listing;
            // The received body is given to tar on its standard input, which also shows that it is
            // a complete gzip archive.
            ASSERT_EQ(QnTestRun({"/bin/tar", "tzf", "-"}, body, &listing), 0) << c.Name;
            for (int i = 0; i < QN_DIAGNOSE_MODULE_TYPE_MAX; i++) {
                // The folder of collected log files is the one module that must not appear in the
                // archive; each of the others has to be listed.
                const bool want = i != QN_DIAGNOSE_LOG_FILES;
                EXPECT_EQ(listing.find(std::string(s_DiagnoseModuleName[i]) + "/") != std::string::npos, want)
                    << c.Name << " " << s_DiagnoseModuleName[i];
            }
            EXPECT_NE(listing.find("persistent_conf/zovorivu.conf"), std::string::npos) << c.Name;
            EXPECT_EQ(listing.find(".tar.gz"), std::string::npos) << c.Name;
            // The two successes stand before the failures in the table, so no earlier row has left
            // such a folder. A failing row put in front of them would break this check.
            EXPECT_NE(lstat(last.c_str(), &st), 0) << c.Name;
        } else {
            // The call fills st for the mode check in the next line. The kept folder holds
            // configuration, so it is open to its owner only, and so is the file in it.
            ASSERT_EQ(lstat(last.c_str(), &st), 0) << c.Name << ": a failed run is kept";
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.Name;
            EXPECT_EQ(lstat((last + "/persistent_conf/zovorivu.conf").c_str(), &st), 0) << c.Name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.Name;
        }
    }
}

// The folder of a running collection is imitated by making it by hand. The new run finds the name
// taken, reports EEXIST and must neither use the folder nor clear it.
TEST_F(DiagnoseRun, ASecondRunOfTheSameIdLeavesTheFirstsFolder)
{
    Settings("");
    const std::string runDir = root_ + "_dup";
    ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
    WriteFile(runDir + "/mine", "x");
    DiagMsg m;
    m.Log("dup", "https://127.0.0.1:1/");
    // The request is accepted; the conflict shows only when the run tries to make its folder.
    ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_EQ(r.Reason, static_cast<uint32_t>(EEXIST));
    EXPECT_EQ(ReadFile(runDir + "/mine"), "x");
}

// The release (the agent's exit, its command-line stop) cuts a run wherever it waits: in a
// transfer the server holds, or in the pause between two tries. It returns with the run's thread
// joined; the run has reported the cut as reason 125 (ECANCELED), kept its folder as the last
// collect for troubleshooting, and made no further try.
TEST_F(DiagnoseRun, AReleaseCutsARunWhereverItWaits)
{
    const struct {
        const char *Name;
        int Status;
        bool Hold;
        const char *FirstRequest; // the file of the server's that tells the first try was made
    } cases[] = {
        {"transfer held by the server", 200, true, "1.held"},
        {"pause after a failed try", 500, false, "1.body"},
    };
    // An hour between tries, so the second row is sure to be in the pause when it is cut, and a
    // release that waited for the pause to end would not go unnoticed.
    QN_DiagnoseSetUploadPause(3600);
    int seq = 0;
    for (const auto &c : cases) {
        TempDir uploads;
        UploadServer srv(uploads.path(), c.Status, c.Hold);
        ASSERT_NE(srv.port(), 0) << c.Name;
        Settings(qntest::TheCerts().at("test-ca.crt"));
        DiagMsg m;
        const std::string id = "cut" + std::to_string(++seq);
        m.Log(id, "https://127.0.0.1:" + std::to_string(srv.port()) + "/up");
        m.log.has_logduration = 1;
        m.log.logduration = 0;
        ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0) << c.Name;
        // Once the server has written this file the run is past collecting and in its first try,
        // the only time at which a cut tests what the row names.
        ASSERT_TRUE(
            WaitUntil([&] { return qntest::FileExists(uploads.file(c.FirstRequest)); }, std::chrono::seconds(60)))
            << c.Name;
        // Makes the check for 0 threads below meaningful: the thread is there under this name
        // before the release.
        EXPECT_GE(ThreadsNamedNow("DiagLog"), 1u) << c.Name;
        QN_AgentDiagPcapRelease();
        EXPECT_EQ(ThreadsNamed("DiagLog"), 0u) << c.Name << ": joined when the release returns";
        EXPECT_EQ(QN_DiagnoseThreadsRunning(), 0u) << c.Name;
        Report r;
        ASSERT_TRUE(NextReport(&r)) << c.Name;
        EXPECT_EQ(r.LogId, id) << c.Name;
        EXPECT_FALSE(r.Uploaded) << c.Name;
        EXPECT_EQ(r.Reason, static_cast<uint32_t>(ECANCELED)) << c.Name;
        EXPECT_FALSE(r.HasSize) << c.Name;
        // The one report has been taken out already, so an empty queue means the cut was not
        // reported twice.
        EXPECT_EQ(QN_MsgQueueSize(), 0u) << c.Name << ": one report";
        struct stat st;
        EXPECT_EQ(lstat((root_ + "_last_collect").c_str(), &st), 0) << c.Name;
        // The run's folder is gone under its own name while the last-collect folder exists.
        EXPECT_NE(lstat((root_ + "_" + id).c_str(), &st), 0) << c.Name;
        EXPECT_FALSE(qntest::FileExists(uploads.file("2.held")) || qntest::FileExists(uploads.file("2.body")))
            << c.Name << ": no try after the cut";
    }
    // A request after the release runs as before.
    TempDir uploads;
    // The long pause is still set here but does not matter, as this upload succeeds at the first
    // try.
    UploadServer srv(uploads.path(), 200);
    DiagMsg m;
    m.Log("after", "https://127.0.0.1:" + std::to_string(srv.port()) + "/up");
    m.log.has_logduration = 1;
    m.log.logduration = 0;
    ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_TRUE(r.Uploaded);
}

// The agent's whole exit during an upload the server holds, in a process of its own (this test
// program again, with only the test below): the exit returns with the run's thread joined and the
// cut reported before the message queue and libcurl go, and the process ends cleanly (under the
// sanitizers: no leak, no use after free).
TEST_F(DiagnoseRun, TheAgentsExitCutsAHeldUploadAndReportsIt)
{
    TempDir uploads;
    UploadServer srv(uploads.path(), 200, true);
    ASSERT_NE(srv.port(), 0);
    TempDir out;
    const std::string log = out.file("child.out");
    // A fork with an exec, because the exit tears down state the whole process shares. The new
    // process starts without this one's threads, and the rest of the tests keep their state.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Standard output and error go to one file, which is searched below and printed whole when
        // a check fails.
        dup2(fd, 1);
        dup2(fd, 2);
        // Set after the fork, so the variables exist only in the child and do not reach later
        // tests.
        setenv("QN_DIAG_EXIT_PORT", std::to_string(srv.port()).c_str(), 1);
        setenv("QN_DIAG_EXIT_UPLOADS", uploads.path().c_str(), 1);
        // The server's certificate is this process's: the child trusts its issuer.
        setenv("QN_DIAG_EXIT_CA", qntest::TheCerts().at("test-ca.crt").c_str(), 1);
        // Starts the running test program again. The test is disabled so that a normal run leaves
        // it out; the flag and the filter together select just that one.
        execl("/proc/self/exe", "test_cpe-agent", "--gtest_also_run_disabled_tests",
              "--gtest_filter=DiagnoseRun.DISABLED_ExitDuringAHeldUpload", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    // Polls without blocking, so that a child that hangs in its exit fails the test after 180 s
    // instead of stopping the whole program.
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(180));
    if (!ended) {
        // Then the child is ended by force and waited for, so that its log is final when it is
        // read.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string text = ReadFile(log);
    EXPECT_TRUE(ended) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    // The exit code is also 0 when the test was skipped or the filter matched nothing, so the line
    // saying that one test passed is needed too.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    EXPECT_TRUE(qntest::FileExists(uploads.file("1.held")));
    EXPECT_FALSE(qntest::FileExists(uploads.file("2.held"))) << "no try after the cut";
    // Takes the line with the measured time from the child's output and prints it here, where it
    // would otherwise be lost with the temporary file.
    const size_t at = text.find("agent exit during a held upload");
    if (at != std::string::npos)
        printf("%s\n", text.substr(at, text.find('\n', at) - at).c_str());
}

// The process of the test above.
TEST_F(DiagnoseRun, DISABLED_ExitDuringAHeldUpload)
{
    const char *port = getenv("QN_DIAG_EXIT_PORT");
    const char *uploads = getenv("QN_DIAG_EXIT_UPLOADS");
    const char *ca = getenv("QN_DIAG_EXIT_CA");
    ASSERT_TRUE(port != nullptr && uploads != nullptr && ca != nullptr)
        << "started by TheAgentsExitCutsAHeldUploadAndReportsIt";
    // Uses the issuer handed over by the parent: certificates made in this process would not match
    // those of the server.
    Settings(ca);
    DiagMsg m;
    m.Log("held", std::string("https://127.0.0.1:") + port + "/up");
    m.log.has_logduration = 1;
    m.log.logduration = 0;
    ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return qntest::FileExists(std::string(uploads) + "/1.held"); }, std::chrono::seconds(60)));
    // Exactly one, as this process runs nothing else; the exit has one run to cut.
    ASSERT_EQ(ThreadsNamedNow("DiagLog"), 1u);
    // A steady clock, so a change of the system time during the exit cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    QN_AgentExit();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("agent exit during a held upload: %lld ms\n", static_cast<long long>(took.count()));
    // Far below the transfer's own limit (600 s), which a wait for it would reach.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(ThreadsNamed("DiagLog"), 0u) << "the run's thread is joined when the exit returns";
    // The report is queued already: the comm client, still up at that point of the exit, sends it.
    QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
    // Fetched once and without waiting, unlike in NextReport(): the report has to be in the queue
    // by the time the exit returns.
    ASSERT_NE(n, nullptr) << "the cut run has reported before the exit returned";
    QN_MSG_HEADER_V2 h;
    memcpy(&h, n->Data, sizeof(h));
    PayloadType *p = payload_type__unpack(nullptr, h.Len, n->Data + sizeof(h));
    QN_CommClientMemFree(n);
    ASSERT_TRUE(p != nullptr && p->msgbase != nullptr && p->msgbase->diagnosereport != nullptr &&
                p->msgbase->diagnosereport->logfile != nullptr);
    const LogFileResult *f = p->msgbase->diagnosereport->logfile;
    EXPECT_EQ(h.Type, 613u);
    EXPECT_STREQ(f->logid, "held");
    EXPECT_FALSE(f->uploaded);
    EXPECT_TRUE(f->has_reason);
    EXPECT_EQ(f->reason, static_cast<uint32_t>(ECANCELED));
    payload_type__free_unpacked(p, nullptr);
    struct stat st;
    EXPECT_EQ(lstat((root_ + "_last_collect").c_str(), &st), 0) << "the cut run's folder is kept";
    // A request that arrives after the exit has begun (the link is still up) starts nothing and
    // is refused with 125.
    ASSERT_EQ(QN_AgentMemModuleRegister(), 0);
    DiagMsg late;
    late.Log("late", std::string("https://127.0.0.1:") + port + "/up");
    // The difference from a release alone: after that a new request runs as before, but once the
    // exit has begun it is refused.
    EXPECT_EQ(QN_RequestDiagnoseResult(&late.msg), -ECANCELED);
    EXPECT_EQ(ThreadsNamed("DiagLog"), 0u);
    QN_AgentTirdLibExit();
}

// The text is a number of days and the result is in seconds. Leading blanks and text behind the
// digits are ignored. Without a number at the start the result is 259200, three days, while an
// explicit 0 stays 0. 50000 days are 4320000000 s, which wrap to 25032704 in 32 bits.
TEST(DiagnoseCmdParam, DaysOfLogHistory)
{
    const struct {
        const char *Text;
        uint32_t Len;
        uint32_t Want;
    } cases[] = {
        {nullptr, 0, 259200},          {"", 0, 259200},   {" 7", 2, 7 * 86400},
        {"2days", 5, 2 * 86400},       {"x3", 2, 259200}, {"0", 1, 0},
        {"7", 0x10000, 259200},        // only the low 16 bits of Len count
        {"50000", 5, 50000U * 86400U}, // 32-bit arithmetic
    };
    for (const auto &c : cases) {
        QN_CMD_DIAGNOSE_PARAM *p = _QN_DiagnoseCmdParamParse(c.Text, c.Len);
        // Even unusable text gives an object, with the default in it, which the caller has to
        // free.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->LogDuration, c.Want) << (c.Text ? c.Text : "(none)");
        QN_AgentMemFree(p);
    }
}

// Command 26 leaves only R_Local.tar.gz; a folder left by an interrupted collection makes the next
// command fail and clear it, and the one after that succeeds.
TEST_F(DiagnoseRun, LocalCollectionLeavesOnlyTheArchive)
{
    Settings("");
    const std::string dir = root_ + "_Local";
    const std::string tarPath = dir + ".tar.gz";
    // Imitates a collection that was interrupted and could not remove its folder.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The first command finds the folder in the way and fails, but clears it. That is what lets
    // the second one work without help from outside.
    QN_RunCollectDiagInfoByCmdLine("0", 1);
    struct stat st;
    // The folder goes before the run ends, and a command while it runs is refused.
    ASSERT_TRUE(WaitUntil([&] { return lstat(dir.c_str(), &st) != 0 && !_QN_DiagnoseCmdCollectRunning(); },
                          std::chrono::seconds(60)));
    EXPECT_NE(lstat(tarPath.c_str(), &st), 0) << "the leftover folder fails the collection";

    QN_RunCollectDiagInfoByCmdLine("0", 1);
    // Both conditions are needed: the archive can exist while the folder it was made from is still
    // being removed.
    ASSERT_TRUE(WaitUntil([&] { return lstat(tarPath.c_str(), &st) == 0 && lstat(dir.c_str(), &st) != 0; },
                          std::chrono::seconds(60)));
    std::string listing;
    ASSERT_EQ(QnTestRun({"/bin/tar", "tzf", tarPath}, "", &listing), 0);
    EXPECT_NE(listing.find("persistent_conf/zovorivu.conf"), std::string::npos);
    EXPECT_NE(listing.find("crash_info/"), std::string::npos);
    EXPECT_EQ(listing.find("log_files"), std::string::npos);
}

// The local archive holds root's files (configuration, shell history, logs): under the service's
// umask it is root's alone from its first byte, and an older archive of other rights is replaced.
TEST_F(DiagnoseRun, LocalArchiveIsRootsAlone)
{
    Settings("");
    const std::string dir = root_ + "_Local";
    const std::string tarPath = dir + ".tar.gz";
    // The older archive is readable by all. Were it only written over, it would keep those rights,
    // and the check of the mode below would fail.
    WriteFile(tarPath, "an older archive");
    ASSERT_EQ(chmod(tarPath.c_str(), 0644), 0);
    // A new file would normally get 0644 under this umask, so the mode found later comes from the
    // run and not from the environment of the tests.
    const mode_t old = umask(022);
    QN_RunCollectDiagInfoByCmdLine("0", 1);
    struct stat st;
    // The umask belongs to the whole process, so the run has to be finished before it is set back.
    // The result is kept and checked only afterwards, so that a failure does not leave the changed
    // umask to other tests.
    const bool done = WaitUntil([&] { return !_QN_DiagnoseCmdCollectRunning() && lstat(dir.c_str(), &st) != 0; },
                                std::chrono::seconds(60));
    umask(old);
    ASSERT_TRUE(done);
    ASSERT_EQ(lstat(tarPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No bit for group or others; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    std::string listing;
    ASSERT_EQ(QnTestRun({"/bin/tar", "tzf", tarPath}, "", &listing), 0);
    EXPECT_NE(listing.find("persistent_conf/zovorivu.conf"), std::string::npos);
}

// Filter expressions as tcpdump reads them: one argument, parentheses plain.
TEST(DiagnosePcapFilter, ExpressionOfOneCondition)
{
    // The texts are compared to the character, with their trailing blanks, as the parts are simply
    // put one behind the other. A second pair of parentheses appears only when there is more than
    // one part to join.
    struct Case {
        const char *Name;
        void (*Fill)(QN_INTF_PKT_CAP_CONDITION *);
        const char *Want;
    };
    const Case cases[] = {
        {"only source ports",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->SrcPortNum = 2;
             c->SrcPort[0] = 80;
             c->SrcPort[1] = 8080;
         },
         "(src port 80 or src port 8080) "},
        {"address and net of one side",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->SrcHost.IpNum = 1;
             c->SrcHost.Ip[0] = 0x0a000001;
             c->SrcHost.NetNum = 1;
             c->SrcHost.Net[0].Ip = 0x0a010000;
             // Address and network of one side are alternatives, so they are joined by "or" within
             // the same parentheses.
             c->SrcHost.Net[0].Mask = 16;
         },
         "(src host 10.0.0.1 or src net 10.1.0.0/16) "},
        {"protocol, source host and destination port joined by and",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->ProtocolNum = 1;
             strcpy(c->Protocol[0], "tcp");
             c->SrcHost.IpNum = 1;
             c->SrcHost.Ip[0] = 0x0a000001;
             c->DstPortNum = 1;
             // The logic field is left at 0 by the memset, and source and destination are joined
             // by "and".
             c->DstPort[0] = 443;
         },
         "(tcp ) and ((src host 10.0.0.1) and (dst port 443) ) "},
        {"logic other than and joins by or",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->SrcPortNum = 1;
             c->SrcPort[0] = 1;
             c->DstPortNum = 1;
             c->DstPort[0] = 2;
             c->SrcDstLogicRelationship = QN_DIAGNOSE_INTF_PCAP_LOGIC_UNKNOW;
         },
         "((src port 1) or (dst port 2) ) "},
        {"hosts and ports of one side, names and ranges",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->DstHost.DomainNum = 2;
             strcpy(c->DstHost.Domain[0], "a.example");
             strcpy(c->DstHost.Domain[1], "b.example");
             c->DstPortNum = 1;
             c->DstPort[0] = 53;
             c->DstPortRangeNum = 1;
             // Single ports and ranges of one side share a group joined by "or", whereas the hosts
             // and ports of that side are joined by "and".
             c->DstPortRange[0] = {1000, 1023};
         },
         "((dst host a.example or dst host b.example ) and (dst port 53 or dst portrange 1000-1023) ) "},
        {"two protocols",
         [](QN_INTF_PKT_CAP_CONDITION *c) {
             c->ProtocolNum = 2;
             strcpy(c->Protocol[0], "tcp");
             strcpy(c->Protocol[1], "udp");
         },
         "(tcp or udp ) "},
        {"nothing", [](QN_INTF_PKT_CAP_CONDITION *) {}, ""},
    };
    for (const Case &c : cases) {
        // On the heap, because a condition has room for a hundred host names of 255 characters and
        // more lists beside them.
        auto cond = std::make_unique<QN_INTF_PKT_CAP_CONDITION>();
        memset(cond.get(), 0, sizeof(*cond));
        c.Fill(cond.get());
        std::string text;
        ASSERT_EQ(_QN_CreateTcpDumpCmdCondition(cond.get(), &text, QN_PCAP_CMD_LEN), 0) << c.Name;
        EXPECT_EQ(text, c.Want) << c.Name;
    }
    auto big = std::make_unique<QN_INTF_PKT_CAP_CONDITION>();
    memset(big.get(), 0, sizeof(*big));
    big->SrcHost.DomainNum = 100;
    // 255 characters leave the last byte of each name at 0. A hundred such names make more than
    // 25000 characters, too many for one command.
    for (auto &d : big->SrcHost.Domain)
        memset(d, 'a', 255);
    // Not empty, so that it can be seen whether a failed call leaves the text alone or cuts it.
    std::string text = "x";
    EXPECT_EQ(_QN_CreateTcpDumpCmdCondition(big.get(), &text, QN_PCAP_CMD_LEN), -EOVERFLOW);
    EXPECT_EQ(text, "x") << "a text that does not fit leaves the command as it was";
}

// A tcpdump stand-in: lists lo, any and veth-a; a capture writes its arguments, one a line, into
// its -w file, and "stopped" when it is ended; a filter holding "refuse" makes it exit at once.
const char kFakeTcpdump[] = R"(#!/bin/sh
if [ "$1" = "-D" ]; then printf '1.lo [Up]\n2.any (Pseudo-device) [Up]\n3.veth-a [Up]\n'; exit 0; fi
out=""; prev=""; last=""
for a in "$@"; do [ "$prev" = "-w" ] && out="$a"; prev="$a"; last="$a"; done
case "$last" in *refuse*) exit 1;; esac
printf '%s\n' "$@" > "$out"
trap 'echo stopped >> "$out"; exit 0' TERM
while :; do sleep 0.05; done
)";

// Adds a script in place of tcpdump and an upload server that answers 200, so that captures run
// their whole way without real traffic.
class DiagnosePcap : public DiagnoseRun {
protected:
    void SetUp() override
    {
        DiagnoseRun::SetUp();
        // A skip or a failed ASSERT leaves only the base function, so this one has to look and
        // return itself. Otherwise it would go on without paths and certificates.
        if (IsSkipped() || HasFatalFailure())
            return;
        WriteFile(tools_.file("tcpdump"), kFakeTcpdump);
        // The script has to be executable, as it is started like the real program.
        chmod(tools_.file("tcpdump").c_str(), 0700);
        tcpdump_ = tools_.file("tcpdump");
        // The path is kept in a member, so the pointer handed over stays valid until TearDown
        // takes it back.
        QN_DiagnoseSetTcpdumpPath(tcpdump_.c_str());
        srv_ = std::make_unique<UploadServer>(uploads_.path(), 200);
        ASSERT_NE(srv_->port(), 0);
        Settings(qntest::TheCerts().at("test-ca.crt"));
    }
    void TearDown() override
    {
        // The captures end first, while the script's path and the server still exist; only then
        // are those taken away and the base class cleaned up.
        QN_AgentDiagPcapRelease();
        QN_DiagnoseSetTcpdumpPath(nullptr);
        srv_.reset();
        DiagnoseRun::TearDown();
    }
    // A start request for the given interfaces ("" for none named).
    void Start(DiagMsg *m, const std::string &id, const std::vector<std::string> &ifs, uint32_t timeout)
    {
        m->Log("log-" + id, "https://127.0.0.1:" + std::to_string(srv_->port()) + "/cap");
        m->Cap(id, static_cast<uint32_t>(ifs.size()));
        // Time-out 0 makes a capture end by itself at once, so a test that uses it needs no
        // Stop().
        m->cap.timeout = timeout;
        m->cap.filesize = 10;
        m->cap.filecount = 2;
        // One condition for each interface. An empty name leaves the field unset, which is not the
        // same as an empty text in it.
        for (size_t i = 0; i < ifs.size(); i++) {
            if (!ifs[i].empty())
                m->conds[i]->ifname = m->Str(ifs[i]);
            // The port gives each filter a known text, "(dst port 5001) ", which the tests look
            // for in the script's output.
            m->conds[i]->dstport = m->Ports(1, 5001, &m->conds[i]->n_dstport);
        }
    }
    // Sends only the id and the operation. The result is 0 even for an id that is not running, so
    // a test has to look at the tasks to see an effect.
    void Stop(const std::string &id)
    {
        DiagMsg m;
        m.Cap(id, 0);
        m.cap.pktcapop = QN_PKT_CAP_STOP;
        EXPECT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    }
    // Unpacks the uploaded archive and puts the capture files behind each other in a fixed order,
    // each under its name. The result of tar is not checked: an unreadable archive gives an empty
    // text, and the caller's search then fails.
    std::string Listing(const std::string &body)
    {
        std::string out;
        TempDir x;
        WriteFile(x.file("a.tgz"), body);
        QnTestRun({"/bin/tar", "xzf", x.file("a.tgz"), "-C", x.path()}, "", &out);
        std::string all;
        // The stand-in writes the -w name itself; tcpdump would add the rotation's number.
        for (const char *f : {"lo.pcap", "veth-a.pcap", "any.pcap"})
            if (qntest::FileExists(x.file(f)))
                all += std::string("== ") + f + "\n" + ReadFile(x.file(f));
        return all;
    }
    TempDir tools_;
    std::string tcpdump_;
    std::unique_ptr<UploadServer> srv_;
};

TEST_F(DiagnosePcap, OneProcessPerListedInterfaceStoppedById)
{
    DiagMsg m;
    // "nosuch" is not in the list the script prints for -D, so it gets no process, while the other
    // two interfaces are still captured.
    Start(&m, "cap1", {"lo", "nosuch", "veth-a"}, 3600);
    ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    // One request is one task, however many interfaces it has.
    ASSERT_TRUE(WaitUntil([] { return QN_DiagPktCapTaskCount() == 1; }));
    Stop("other"); // an unknown id leaves the running task alone and sends nothing
    EXPECT_EQ(QN_DiagPktCapTaskCount(), 1u);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
    Stop("cap1");
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_EQ(r.DiagType, 2u);
    EXPECT_EQ(r.LogId, "log-cap1");
    EXPECT_TRUE(r.Uploaded);
    const std::string got = Listing(ReadFile(uploads_.file("1.body")));
    // The script writes its arguments one to a line, so this is the exact command: -C has the file
    // size of 10 and -W the file count of 2 from Start(). The filter is a single argument, and
    // "stopped" shows that the process was ended by SIGTERM before the archive was made.
    const std::string lo = "== lo.pcap\n-Z\nroot\n-i\nlo\n-C\n10\n-W\n2\n-w\n" + root_ +
                           "_IntfPcap_cap1/lo.pcap\n(dst port 5001) \nstopped\n";
    EXPECT_NE(got.find(lo), std::string::npos) << got;
    EXPECT_NE(got.find("== veth-a.pcap\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("nosuch"), std::string::npos) << got;
    const std::string folder = root_ + "_IntfPcap_cap1";
    struct stat st;
    EXPECT_TRUE(WaitUntil([&] { return lstat(folder.c_str(), &st) != 0; })) << "the folder goes after the upload";
}

// The release at the agent's exit (and its command-line stop) stops every running capture and
// joins its thread before it returns: an upload begun then would be cut by the exit's tear-down,
// so each task reports the cut (reason 125, not uploaded) and keeps its folder with what it
// captured, as after a failed upload. A capture started after the release runs as before.
TEST_F(DiagnosePcap, ReleaseAtExitStopsEveryTask)
{
    DiagMsg a, b;
    Start(&a, "capA", {"lo"}, 3600);
    Start(&b, "capB", {"veth-a"}, 3600);
    ASSERT_EQ(QN_RequestDiagnoseResult(&a.msg), 0);
    ASSERT_EQ(QN_RequestDiagnoseResult(&b.msg), 0);
    // Both tasks have to be running before the release, or it would not be shown to stop more than
    // one.
    ASSERT_TRUE(WaitUntil([] { return QN_DiagPktCapTaskCount() == 2; }));
    QN_AgentDiagPcapRelease();
    EXPECT_EQ(QN_DiagPktCapTaskCount(), 0u);
    EXPECT_EQ(ThreadsNamed("DiagPcap"), 0u) << "joined when the release returns";
    Report r1, r2;
    ASSERT_TRUE(NextReport(&r1));
    ASSERT_TRUE(NextReport(&r2));
    // The two tasks end in threads of their own, so the order of their reports is open and only
    // their difference is checked.
    EXPECT_NE(r1.LogId, r2.LogId);
    for (const Report &r : {r1, r2}) {
        EXPECT_EQ(r.DiagType, 2u) << r.LogId;
        EXPECT_FALSE(r.Uploaded) << r.LogId;
        EXPECT_EQ(r.Reason, static_cast<uint32_t>(ECANCELED)) << r.LogId;
    }
    EXPECT_FALSE(qntest::FileExists(uploads_.file("1.body")));
    // The last line is written by the script on SIGTERM. Finding it right after the release shows
    // that the process was ended in order and that its folder was kept.
    EXPECT_NE(ReadFile(root_ + "_IntfPcap_capA/lo.pcap").find("stopped\n"), std::string::npos);
    EXPECT_NE(ReadFile(root_ + "_IntfPcap_capB/veth-a.pcap").find("stopped\n"), std::string::npos);

    DiagMsg c;
    // No Stop() follows: with time-out 0 the capture ends and uploads by itself.
    Start(&c, "capC", {"lo"}, 0);
    ASSERT_EQ(QN_RequestDiagnoseResult(&c.msg), 0);
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_TRUE(r.Uploaded);
    EXPECT_EQ(r.LogId, "log-capC");
}

// A second start with the id of a running capture is refused with 16 (busy) and touches nothing of
// the first: its process keeps capturing into its folder, and its stop uploads its own capture.
TEST_F(DiagnosePcap, ASecondStartOfARunningIdIsRefused)
{
    DiagMsg first, second;
    Start(&first, "capR", {"lo"}, 3600);
    // Another interface than the first, so that anything the second start did would be visible in
    // the first one's archive.
    Start(&second, "capR", {"veth-a"}, 3600);
    ASSERT_EQ(QN_RequestDiagnoseResult(&first.msg), 0);
    ASSERT_TRUE(WaitUntil([] { return QN_DiagPktCapTaskCount() == 1; }));
    const std::string lo = root_ + "_IntfPcap_capR/lo.pcap";
    // The task is counted before its process must have written anything. Waiting for the file
    // makes sure the first capture is really under way when the second start comes.
    ASSERT_TRUE(WaitUntil([&] { return qntest::FileExists(lo); }));
    EXPECT_EQ(QN_RequestDiagnoseResult(&second.msg), -EBUSY);
    Report refused;
    ASSERT_TRUE(NextReport(&refused));
    EXPECT_EQ(refused.DiagType, 2u);
    EXPECT_EQ(refused.LogId, "log-capR");
    EXPECT_FALSE(refused.Uploaded);
    EXPECT_EQ(refused.Reason, static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(QN_DiagPktCapTaskCount(), 1u);
    EXPECT_TRUE(qntest::FileExists(lo)) << "the first capture's file is left alone";

    Stop("capR");
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_TRUE(r.Uploaded);
    const std::string got = Listing(ReadFile(uploads_.file("1.body")));
    EXPECT_NE(got.find("== lo.pcap\n"), std::string::npos) << got;
    EXPECT_NE(got.find("stopped\n"), std::string::npos) << got;
    // The interface of the refused start does not appear: its request has added nothing to the
    // running capture.
    EXPECT_EQ(got.find("veth-a"), std::string::npos) << got;

    // Once the first has ended, the id may be used again (the refusals until then are dropped).
    DiagMsg again;
    Start(&again, "capR", {"lo"}, 3600);
    // Asks again until the first task has gone completely, which is some time after its report.
    // Each refusal on the way queues a busy report of its own.
    EXPECT_TRUE(WaitUntil([&] { return QN_RequestDiagnoseResult(&again.msg) == 0; }));
    EXPECT_TRUE(WaitUntil([] { return QN_DiagPktCapTaskCount() == 1; }));
    Stop("capR");
    Report last;
    // Takes out the reports of those refusals until the one with the upload comes. The loop also
    // ends when no report arrives, and the check after it then fails.
    while (NextReport(&last) && !last.Uploaded)
        EXPECT_EQ(last.Reason, static_cast<uint32_t>(EBUSY));
    EXPECT_TRUE(last.Uploaded);
    EXPECT_TRUE(WaitUntil([&] { return !qntest::FileExists(root_ + "_IntfPcap_capR"); }));
}

// One condition without an interface name gives a single process on the pseudo interface "any".
// The filter still applies, and "stopped" shows that the time-out ends the process the same way a
// stop does.
TEST_F(DiagnosePcap, NoInterfaceNamedCapturesOnAnyUntilTheTimeOut)
{
    DiagMsg m;
    Start(&m, "cap2", {""}, 0);
    ASSERT_EQ(QN_RequestDiagnoseResult(&m.msg), 0);
    Report r;
    ASSERT_TRUE(NextReport(&r));
    EXPECT_TRUE(r.Uploaded);
    const std::string got = Listing(ReadFile(uploads_.file("1.body")));
    EXPECT_NE(got.find("== any.pcap\n-Z\nroot\n-i\nany\n"), std::string::npos) << got;
    EXPECT_NE(got.find("(dst port 5001) \nstopped\n"), std::string::npos) << got;
}

// The first row fails on its id before anything starts. In the second the filter holds the word at
// which the script exits at once, so a capture process that ends early has to be noticed long
// before the 3600 s are over.
TEST_F(DiagnosePcap, FailuresAreReported)
{
    const struct {
        const char *Name;
        const char *Id;
        const char *Proto;
        uint32_t Reason;
    } cases[] = {
        {"id leaving the root", "../x", nullptr, 22},
        {"filter tcpdump refuses", "cap3", "refuse", 22},
    };
    for (const auto &c : cases) {
        DiagMsg m;
        Start(&m, c.Id, {"lo"}, 3600);
        if (c.Proto != nullptr)
            m.conds[0]->protocol = m.Strings(1, c.Proto, &m.conds[0]->n_protocol);
        // The result is not checked, as one row is refused in the call and the other may fail only
        // in its thread. The report is what both have in common.
        QN_RequestDiagnoseResult(&m.msg);
        Report r;
        ASSERT_TRUE(NextReport(&r)) << c.Name;
        EXPECT_EQ(r.DiagType, 2u) << c.Name;
        EXPECT_FALSE(r.Uploaded) << c.Name;
        EXPECT_EQ(r.Reason, c.Reason) << c.Name;
    }
    EXPECT_FALSE(qntest::FileExists(uploads_.file("1.body")));
    struct stat st;
    EXPECT_NE(lstat(base_.file("x").c_str(), &st), 0);
}

// A datapath's dispatch server on loopback: answers each request by (module, type, parameter)
// from a table (a text payload, or a bare return code), an empty payload otherwise, and keeps
// the requests in order.
class FakeDispatch {
public:
    struct Answer {
        std::string Text;
        // Set, the answer is the four bytes of Code and no text, the form in which a request is
        // answered with a bare result.
        bool Bare = false;
        int32_t Code = 0;
    };
    using Key = std::tuple<int, int, std::string>;
    // Binds to port 0 and asks the system which port it got, so tests running at the same time do
    // not collide. It listens before the thread starts, so a client can connect as soon as the
    // constructor returns.
    explicit FakeDispatch(std::map<Key, Answer> Answers) : answers_(std::move(Answers))
    {
        ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(ls_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ls_, 4) != 0 ||
            getsockname(ls_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeDispatch()
    {
        // Wakes the thread from its accept() so that it can be joined; the socket is closed only
        // afterwards. A client that is still connected would keep the thread in its receive, so
        // the client has to be closed first.
        shutdown(ls_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(ls_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy made under the lock, because the server's thread may add a request at the
    // same time.
    std::vector<Key> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

private:
    static bool ReadN(int fd, void *buf, size_t n)
    {
        // One recv() may bring only a part of what was asked for, so it is repeated until n bytes
        // are there. A closed connection or an error gives false.
        for (size_t got = 0; got < n;) {
            ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Handles one connection after the other and answers its requests in the order they come,
    // which is what makes the recorded order meaningful.
    void Serve()
    {
        for (;;) {
            int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            QN_DISPATCH_HDR h;
            // Length is the size of the payload plus 8. Less than 8 would make the subtraction
            // below wrap to a huge size, and the upper bound keeps a damaged header from asking
            // for a huge buffer.
            while (ReadN(fd, &h, sizeof(h)) && h.Length >= 8 && h.Length < (1U << 20)) {
                std::string payload(h.Length - 8, '\0');
                if (!ReadN(fd, &payload[0], payload.size()))
                    break;
                // Taken up to the first zero byte, so a terminated parameter and one without its
                // zero find the same entry.
                Key key(h.Module, h.Type, std::string(payload.c_str()));
                {
                    // Held only for the push and not while answering, so requests() never waits
                    // for the network.
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(key);
                }
                // Needs no lock, as the table is not changed after the constructor. A request that
                // is not in it gets an empty payload and so still an answer.
                auto it = answers_.find(key);
                std::string body;
                if (it != answers_.end() && it->second.Bare)
                    body.assign(reinterpret_cast<const char *>(&it->second.Code), sizeof(int32_t));
                else if (it != answers_.end())
                    body = it->second.Text;
                QN_DISPATCH_HDR r = {0, h.Module, h.Type, static_cast<uint32_t>(8 + body.size())};
                std::string out(reinterpret_cast<const char *>(&r), sizeof(r));
                out += body;
                // A client that has gone must not end the test program by a signal; the loop
                // leaves this connection and takes the next one.
                if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    break;
            }
            close(fd);
        }
    }
    std::map<Key, Answer> answers_;
    int ls_ = -1;
    uint16_t port_ = 0;
    // Started in the constructor's body, when the members declared after it exist as well.
    std::thread thread_;
    std::mutex mu_;
    std::vector<Key> requests_;
};

class DiagnoseDatapath : public ::testing::Test {
protected:
    void Serve(std::map<FakeDispatch::Key, FakeDispatch::Answer> Answers)
    {
        fake_ = std::make_unique<FakeDispatch>(std::move(Answers));
        ASSERT_NE(fake_->port(), 0);
        QN_DispatchSetServerPort(fake_->port(), 0);
        ASSERT_EQ(QN_DispatchClientInitNoNotify(), 0);
    }
    void TearDown() override
    {
        // The client goes first: while it is connected, the server's thread could not be joined
        // when fake_ is reset. Then the ports and the flow table path are put back for other
        // tests.
        QN_DispatchClientExit();
        QN_DispatchSetServerPort(54321, 54322);
        QN_DiagnoseSetFlowTablePath(nullptr);
        fake_.reset();
    }
    std::unique_ptr<FakeDispatch> fake_;
};

TEST_F(DiagnoseDatapath, CollectorWritesOneFilePerAnswerAndSkipsNamesThatLeaveTheFolder)
{
    using A = FakeDispatch::Answer;
    // The two lists hold entries that must be passed over: "../evil", "a/b" and a line without its
    // number. The last line has no line end and is not used either, hence no file for "tail".
    // Types 1, 3 and 4 of module 16 go into one file, to which the bare code 0 adds nothing.
    Serve({
        {{8, 2, ""}, A{"levels\n"}},
        {{6, 10, ""}, A{"name:setA type hash\nname:../evil type hash\n"}},
        {{6, 10, "setA"}, A{"setA members\n"}},
        {{5, 4, ""}, A{"12 office\n7 a/b\noffice\n3 tail"}},
        {{5, 8, "office"}, A{"office entries\n"}},
        {{7, 307, "engine=0"}, A{"stats0\n"}},
        {{7, 308, "engine=0"}, A{"v9\n"}},
        {{1, 3, ""}, A{"datapath 6.1\n"}},
        {{16, 1, "id=0"}, A{"cpu stats "}},
        {{16, 3, "id=0"}, A{"", true, 0}},
        {{16, 4, "id=0"}, A{"txq"}},
        {{7, 322, "id=0"}, A{"flows"}},
    });
    TempDir dir;
    const std::string flows = dir.file("flows.src");
    WriteFile(flows, "flow 1\n");
    QN_DiagnoseSetFlowTablePath(flows.c_str());
    // A folder of its own inside the temporary one, so that a name leading out of it would still
    // end up in a place the test owns.
    const std::string out = dir.file("datapath_info");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    _QN_CreateDiagDatapathInfo(out.c_str());
    const struct {
        const char *File;
        const char *Want; // nullptr: must not exist
    } files[] = {
        {"loglevel", "levels\n"},
        {"ipset_setA", "setA members\n"},
        {"acsname_office", "office entries\n"},
        {"orvex_stats_0", "stats0\n"},
        {"engine_version", "v9\n"},
        {"version", "datapath 6.1\n"},
        {"cpu0stats", "cpu stats txq"},
        {"engine0flow", "flows"},
        {"flow_table", "flow 1\n"},
        {"memusage", ""},
        {"dp0stats", nullptr},
        {"engine0stats", nullptr},
        {"acsname_tail", nullptr},
        {"acsname_a", nullptr},
        {"shaper_tbl", nullptr},
    };
    for (const auto &f : files) {
        if (f.Want == nullptr) {
            EXPECT_FALSE(qntest::FileExists(out + "/" + f.File)) << f.File;
        } else {
            EXPECT_EQ(ReadFile(out + "/" + f.File), f.Want) << f.File;
        }
    }
    std::vector<std::string> names;
    for (const auto &r : fake_->requests())
        names.push_back(std::get<2>(r));
    // Not having the file would not be enough: the server's record shows that the name was not
    // even sent back in a request.
    EXPECT_EQ(std::count(names.begin(), names.end(), "../evil"), 0) << "a name that leaves the folder is not asked";
    struct stat st;
    ASSERT_EQ(stat((out + "/loglevel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Builds an answer by hand: the count in the first byte, three unused bytes, then the records. Num
// alone does not decide how much is printed.
TEST(DiagnoseShaper, TextOfTheShaperTable)
{
    std::vector<uint8_t> reply(4 + sizeof(QN_CONF_SHAPER), 0);
    reply[0] = 1;
    QN_CONF_SHAPER s = {};
    s.ShaperId = 3;
    s.SharedNum = 2;
    s.WanKbps = 100;
    s.WanInKbps = 200;
    s.BandLimit.Num = 3;
    s.BandLimit.SharePriority = 7;
    // A priority of 0 in the middle. The band limits stop there and show only "2:10,20", while the
    // guaranteed limits go on and show all three.
    const uint8_t prios[3] = {2, 0, 5};
    for (int i = 0; i < 3; i++) {
        s.BandLimit.BandLimit[i] = {prios[i], {}, 10u + i, 20u + i};
        s.GuaranteeBandLimit.BandLimit[i] = {prios[i], {}, 1u, 2u};
    }
    s.GuaranteeBandLimit.Num = 3;
    memcpy(&reply[4], &s, sizeof(s));
    char text[1024] = "x";
    // The callee is given the address of this pair, the buffer and its size, and writes the text
    // through it.
    struct {
        char *Text;
        size_t Size;
    } out = {text, sizeof(text)};
    ASSERT_EQ(_QN_DispatchToolShaperGetAll(reply.data(), reply.size(), &out), 0);
    const std::string got = text;
    // The inbound value comes first in the text, although it is the second of the two set above:
    // 200 and then 100.
    EXPECT_NE(got.find("Shaper {3}\n**Config**\n{3} SharedCpe(Active): 2\n{3} WanKbps(in/out): 200,100\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("{3} BandLimit(kbps): 2:10,20 7\n"), std::string::npos) << "stops at priority 0: " << got;
    EXPECT_NE(got.find("{3} TotalGuaranteeBandLimit(Kbps): 2:1,2 0:1,2 5:1,2\n"), std::string::npos) << got;

    text[0] = 'x';
    text[1] = '\0';
    // One byte less than the count demands. The call still returns 0, so a caller learns from the
    // unchanged text and not from the result that nothing was written.
    ASSERT_EQ(_QN_DispatchToolShaperGetAll(reply.data(), reply.size() - 1, &out), 0);
    EXPECT_STREQ(text, "x") << "a reply of the wrong length gives no text";

    // A table longer than the text ends in "..."; one that fits does not.
    for (uint8_t count : {1, 2, 5}) {
        SCOPED_TRACE(static_cast<int>(count));
        std::vector<uint8_t> many(4 + count * sizeof(QN_CONF_SHAPER), 0);
        many[0] = count;
        for (uint8_t i = 0; i < count; i++) {
            s.ShaperId = i;
            memcpy(&many[4 + i * sizeof(QN_CONF_SHAPER)], &s, sizeof(s));
        }
        ASSERT_EQ(_QN_DispatchToolShaperGetAll(many.data(), many.size(), &out), 0);
        const std::string t = text;
        // The text has to end inside the buffer whether or not it was cut, with room for its zero.
        EXPECT_LT(t.size(), sizeof(text));
        const bool cut = t.size() >= 3 && t.substr(t.size() - 3) == "...";
        // One and two shapers fit into the 1024 bytes, five do not. A change that makes the blocks
        // much longer needs a larger buffer here.
        EXPECT_EQ(cut, count == 5) << t.size();
        if (count < 5) {
            EXPECT_EQ(t.substr(t.size() - 2), "\n\n") << "whole: each block and its empty line";
        }
    }
}

// A row whose text did not fit is written as far as it goes, marked, and the rows go on; any other
// failure ends the row with its code.
TEST(DiagnoseImc, CutRowTextIsWrittenAndMarked)
{
    // The rows give the three outcomes of a row's function: a whole text, a text cut at the
    // buffer's end and an error. A null Written stands for the cut one, whose length depends on
    // the buffer and which is checked by its two ends.
    struct Case {
        const char *Name;
        QN_ImcConfigFunc Func;
        int Ret;
        const char *Written;
    } cases[] = {
        {"whole", [](const char *, char *Out, size_t, uint16_t) { return snprintf(Out, 8, "row\n") < 0 ? -1 : 0; }, 0,
         "heading\nrow\n"},
        {"cut",
         [](const char *, char *Out, size_t Size, uint16_t) {
             // Fills the buffer to its last byte, as a real function does when its text is longer.
             // The mark therefore has to be put behind or over this text.
             memset(Out, 'a', Size - 1);
             Out[Size - 1] = '\0';
             return -EOVERFLOW;
         },
         0, nullptr},
        {"failed", [](const char *, char *, size_t, uint16_t) { return -EIO; }, -EIO, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        qntest::TempDir dir;
        const std::string path = dir.file("out");
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QN_IMC_DIAGNOSE_COMMAND cmd = {"heading\n", c.Func, 1};
        // The cut row returns 0, so the rows after it still run. The failed one passes its -EIO on
        // and leaves the file empty, without even the heading.
        EXPECT_EQ(_QN_ImcDiagnoseByCmd(fd, &cmd), c.Ret);
        close(fd);
        const std::string got = qntest::ReadFile(path);
        if (c.Written != nullptr) {
            EXPECT_EQ(got, c.Written);
        } else {
            EXPECT_EQ(got.rfind("heading\naaaa", 0), 0u);
            EXPECT_EQ(got.substr(got.size() - 4), "a...") << got.size();
        }
    }
}

// A table of two shapers as the datapath answers it (the count, 3 bytes, then 224-byte records):
// every field of each shaper its own value, each found on its line of that shaper's text.
TEST(DiagnoseShaper, EveryFieldOfEachShaperOnItsLine)
{
    // Uses the literal record size and not sizeof, so a change in the layout of the struct shows
    // up here and cannot move both sides together.
    std::vector<uint8_t> reply(4 + 2 * 224, 0);
    reply[0] = 2;
    for (uint32_t i = 0; i < 2; i++) {
        QN_CONF_SHAPER s;
        memset(&s, 0, sizeof(s));
        // Keeps the values of the two shapers apart: the second one's WanKbps is 310101 and not
        // 310001, so a value taken from the wrong record cannot match.
        const uint32_t k = 100 * i;
        s.ShaperId = static_cast<uint8_t>(11 + i);
        s.PersistentFlag = 1;
        s.SharedNum = static_cast<uint8_t>(21 + i);
        s.WanKbps = 310001 + k;
        s.WanInKbps = 320002 + k;
        s.InBurstMs = static_cast<uint16_t>(3303 + k);
        s.OutBurstMs = static_cast<uint16_t>(3404 + k);
        for (uint32_t b = 0; b < 8; b++)
            s.BandDist[b] = static_cast<uint8_t>(40 + 10 * i + b);
        s.BandLimit.Num = 8;
        s.BandLimit.SharePriority = static_cast<uint8_t>(6 + i);
        s.GuaranteeBandLimit.Num = 8;
        for (uint32_t b = 0; b < 8; b++) {
            // The priorities run from 1 to 8 and never are 0, because a 0 would end the printed
            // list of limits. For the second shaper and b = 2 the entry is priority 3 with 5120
            // and 6120.
            s.BandLimit.BandLimit[b] = {static_cast<uint8_t>(b + 1), {}, 5000 + k + 10 * b, 6000 + k + 10 * b};
            s.GuaranteeBandLimit.BandLimit[b] = {static_cast<uint8_t>(b + 1), {}, 7000 + k + 10 * b, 8000 + k + 10 * b};
        }
        memcpy(&reply[4 + 224 * i], &s, sizeof(s));
    }
    // Filled with x, so the zero at the end of the text must come from the call.
    std::vector<char> text(4096, 'x');
    struct {
        char *Text;
        size_t Size;
    } out = {text.data(), text.size()};
    ASSERT_EQ(_QN_DispatchToolShaperGetAll(reply.data(), reply.size(), &out), 0);
    const std::string got = text.data();
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t k = 100 * i;
        const std::string id = "{" + std::to_string(11 + i) + "}";
        std::string bands, limits, guaranteed;
        for (uint32_t b = 0; b < 8; b++) {
            bands += (b == 0 ? "" : ",") + std::to_string(40 + 10 * i + b);
            limits += " " + std::to_string(b + 1) + ":" + std::to_string(5000 + k + 10 * b) + "," +
                      std::to_string(6000 + k + 10 * b);
            guaranteed += " " + std::to_string(b + 1) + ":" + std::to_string(7000 + k + 10 * b) + "," +
                          std::to_string(8000 + k + 10 * b);
        }
        // The whole block is searched as one piece, so a line that is missing, added or out of
        // order fails too. The pairs are written inbound first, the reverse of the order in which
        // the Wan fields were set.
        const std::string want =
            "Shaper " + id + "\n**Config**\n" + id + " SharedCpe(Active): " + std::to_string(21 + i) + "\n" + id +
            " WanKbps(in/out): " + std::to_string(320002 + k) + "," + std::to_string(310001 + k) + "\n" + id +
            " BurstMS(in/out): " + std::to_string(3303 + k) + "," + std::to_string(3404 + k) + "\n" + id +
            " BandDist: " + bands + "\n" + id + " BandLimit(kbps):" + limits + " " + std::to_string(6 + i) + "\n" + id +
            " TotalGuaranteeBandLimit(Kbps):" + guaranteed + "\n";
        // The identifier in braces stands on nearly every line, so a block cannot be matched by
        // lines of the other shaper.
        EXPECT_NE(got.find(want), std::string::npos) << "shaper " << i << ", wanted:\n" << want << "\ngot:\n" << got;
    }
}

TEST_F(DiagnoseDatapath, DumpToolSkipsRefusedRowsAndSwitchesSendTheirTexts)
{
    using A = FakeDispatch::Answer;
    // A bare negative code refuses its row, and a request that is not in the table gets an empty
    // payload. The test needs both: the first leaves no heading, the second keeps its own.
    Serve({
        {{1, 1, ""}, A{"mem\n"}},
        {{1, 2, ""}, A{"", true, -95}},
        {{7, 15, "engine=0 pcapFileNum: 1"}, A{"", true, 0}},
        {{7, 10, "engine=0 1"}, A{"", true, 0}},
        {{4, 15, "0"}, A{"", true, 0}},
    });
    TempDir dir;
    const std::string path = dir.file("dump");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_GE(QN_DispatchDiagnose(fd), 0);
    close(fd);
    const std::string dump = ReadFile(path);
    // The first row has to start right behind the first line of the dump, which the test does not
    // compare, as its text may vary.
    EXPECT_EQ(dump.find("---------mem_usage---------\nmem\n"), dump.find('\n') + 1) << dump.substr(0, 200);
    EXPECT_EQ(dump.find("mempool_usage"), std::string::npos) << "a refused row leaves no heading";
    EXPECT_NE(dump.find("\n---------ratelimit---------\n"), std::string::npos);

    // Only 0 and 1 are switch positions; another value is refused.
    EXPECT_EQ(QN_DispatchDiagnosePcapOp(2), -EINVAL);
    EXPECT_EQ(QN_DispatchDiagnoseDpPcapOp(2), -EINVAL);
    // The server has recorded the requests of the dump as well, so the new ones are counted from
    // here. Switching the first capture on sends two requests and switching the other one off
    // sends one, three in all.
    const size_t before = fake_->requests().size();
    EXPECT_EQ(QN_DispatchDiagnosePcapOp(1), 0);
    EXPECT_EQ(QN_DispatchDiagnoseDpPcapOp(0), 0);
    const auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before], FakeDispatch::Key(7, 15, "engine=0 pcapFileNum: 1"));
    EXPECT_EQ(reqs[before + 1], FakeDispatch::Key(7, 10, "engine=0 1"));
    EXPECT_EQ(reqs[before + 2], FakeDispatch::Key(4, 15, "0"));
}

// Which files of the log folder a run takes: by name part and by age, never through a link.
TEST(DiagnoseLogFiles, NamePartsAndTheAgeWindow)
{
    TempDir logs;
    TempDir out;
    TempDir secret;
    WriteFile(secret.file("shadow"), "secret");
    const time_t now = time(nullptr);
    // An hour. A file exactly that old is still taken, one a minute older is not, and one with a
    // time in the future is taken too.
    const uint32_t window = 3600;
    const struct {
        const char *Name;
        long Age; // seconds before now; negative: in the future
        bool Taken;
    } cases[] = {
        {"messages", 0, true},
        {"zovorivu.log.1", window, true},
        {"popagent.log", window + 60, false},
        {"QN_Communication.log", -600, true},
        {"syslog", 0, false},
    };
    for (const auto &c : cases) {
        WriteFile(logs.file(c.Name), c.Name);
        // Access and modification time are both set, each in whole seconds relative to the one
        // start time.
        struct timeval tv[2] = {{now - c.Age, 0}, {now - c.Age, 0}};
        ASSERT_EQ(utimes(logs.file(c.Name).c_str(), tv), 0);
    }
    // The link has a name that would be taken and a recent time, so only its being a link can keep
    // it out.
    ASSERT_EQ(symlink(secret.file("shadow").c_str(), logs.file("messages.2").c_str()), 0);
    EXPECT_EQ(_QN_CopyLogFileFromDir(logs.path().c_str(), out.path().c_str(), window), 0);
    for (const auto &c : cases)
        EXPECT_EQ(qntest::FileExists(out.file(c.Name)), c.Taken) << c.Name;
    EXPECT_FALSE(qntest::FileExists(out.file("messages.2"))) << "a link's target is never copied";
    // Each file holds its own name, so this shows that the content was copied and that it belongs
    // to the right file.
    EXPECT_EQ(ReadFile(out.file("messages")), "messages");
}

// Three collectors in one test: the table of configuration sources, the copying of a folder and
// the reading of a small file.
TEST(DiagnoseFilesCollect, PersistentSourcesFolderCopiesAndSmallFiles)
{
    TempDir work;
    ASSERT_EQ(QN_LinuxAgentFilePathInit(work.path().c_str(), nullptr), 0);
    // The index selects the source, and the name under which a file is collected can differ from
    // it: agent_engine.conf is read from engine.conf. An index outside the table, 13 or -1, is
    // refused and not used to read past it.
    const struct {
        int32_t Index;
        const char *Name;
        std::string Want; // empty: refused
    } paths[] = {
        {1, "zovorivu.conf", work.path() + "/zovorivu.conf"},
        {5, "agent_engine.conf", work.path() + "/engine.conf"},
        {8, "orvex_engine.conf", "/etc/orvex/engine.conf"},
        {10, "agent_engine.conf.diff", work.path() + "/engine.conf.diff"},
        {13, "x", ""},
        {-1, "x", ""},
    };
    for (const auto &c : paths) {
        char buf[1024];
        int ret = _QN_AgentGetPersistentConfFilePath(c.Index, c.Name, buf, sizeof(buf));
        EXPECT_EQ(ret, c.Want.empty() ? -EINVAL : 0) << c.Index;
        if (ret == 0) {
            EXPECT_EQ(std::string(buf), c.Want) << c.Index;
        }
    }
    QN_AgentFilePathRelease();

    TempDir src;
    TempDir dst;
    WriteFile(src.file("a"), "A");
    WriteFile(src.file("b"), "B");
    EXPECT_EQ(_QN_CreateDiagCollectByPath(src.path().c_str(), dst.path().c_str()), 0);
    EXPECT_EQ(ReadFile(dst.file("a")), "A");
    EXPECT_EQ(ReadFile(dst.file("b")), "B");
    EXPECT_EQ(_QN_CreateDiagCollectByPath(src.file("none").c_str(), dst.path().c_str()), -EINVAL);
    // A name that is no module folder is refused like a source folder that does not exist.
    EXPECT_EQ(_QN_CreateDiagCollectFiles("nofolder", dst.path().c_str()), -EINVAL);

    WriteFile(src.file("empty"), "");
    // Both ends of the size are refused with null: an empty file and one of 4096 bytes.
    WriteFile(src.file("full"), std::string(4096, 'x'));
    int32_t size = 0;
    EXPECT_EQ(QN_GetProcFileContent(src.file("empty").c_str(), &size), nullptr);
    EXPECT_EQ(QN_GetProcFileContent(src.file("full").c_str(), &size), nullptr);
    char *text = QN_GetProcFileContent(src.file("a").c_str(), &size);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "A");
    // The size does not include the terminating zero that was added to the text. The buffer
    // belongs to the caller.
    EXPECT_EQ(size, 1);
    QN_AgentMemFree(text);
}

// Two plain folders stand in for the devices. Each gives a block headed by its name, and the text
// ends with an empty line.
TEST(DiagnoseSysRes, MdioBlocksInFolderOrder)
{
    TempDir devs;
    TempDir out;
    ASSERT_EQ(mkdir(devs.file("mdio0").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(devs.file("mdio1").c_str(), 0700), 0);
    QN_DiagnoseSetMdioDir(devs.path().c_str());
    EXPECT_EQ(_QN_CreateMDIODeviceInfo(out.path().c_str()), 0);
    const std::string text = ReadFile(out.file("mdio_dev_ll"));
    EXPECT_NE(text.find("mido device mdio0:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mido device mdio1:\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // Kept in a variable, because the path is handed over as a pointer and is used by the call
    // further down.
    const std::string missing = devs.file("none");
    QN_DiagnoseSetMdioDir(missing.c_str());
    TempDir out2;
    EXPECT_EQ(_QN_CreateMDIODeviceInfo(out2.path().c_str()), 0);
    // A system without such devices is no error: the result is 0 and no empty file is left behind.
    EXPECT_FALSE(qntest::FileExists(out2.file("mdio_dev_ll")));
    QN_DiagnoseSetMdioDir(nullptr);
    EXPECT_EQ(_QN_CreateMDIODeviceInfo(nullptr), -EINVAL);
    for (int kind : {0, 3, 7})
        EXPECT_EQ(_QN_CreateDiagNICInterfacsStatInfo(out2.path().c_str(), kind), 0);
}

TEST(DiagnoseHost, InterfaceFlagsHealthCheckFilesRouteTablesAndVersions)
{
    TempDir net;
    TempDir out;
    // Two interfaces as the kernel shows them, a folder each with a flags file. The flags are
    // copied as text, so the expected blocks repeat them with their line end.
    for (const char *ifc : {"eth0", "lo"}) {
        ASSERT_EQ(mkdir(net.file(ifc).c_str(), 0700), 0);
        WriteFile(net.file(ifc) + "/flags", std::string(ifc) == "lo" ? "0x9\n" : "0x1003\n");
    }
    // An interface without a readable flags file is left out altogether and does not get a block
    // with only a heading.
    ASSERT_EQ(mkdir(net.file("noflags").c_str(), 0700), 0);
    QN_DiagnoseSetSysClassNetDir(net.path().c_str());
    EXPECT_EQ(_QN_CreateInterfaceInfoFromSysClass(out.path().c_str()), 0);
    const std::string flags = ReadFile(out.file("sys_class_net"));
    EXPECT_NE(flags.find("interface eth0:\nflags:0x1003\n\n\n"), std::string::npos) << flags;
    EXPECT_NE(flags.find("interface lo:\nflags:0x9\n\n\n"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("noflags"), std::string::npos) << flags;
    EXPECT_EQ(_QN_CreateInterfaceInfoFromSysClass(nullptr), -EINVAL);
    for (int item = 7; item <= 10; item++) {
        EXPECT_EQ(_QN_RunSomeNicCmd(out.path().c_str(), "ethtool_S", {}, item), 0);
    }
    EXPECT_FALSE(qntest::FileExists(out.file("ethtool_S"))) << "the statistics kinds write nothing";
    QN_DiagnoseSetSysClassNetDir(nullptr);

    // The files exist at once; the script, run detached with the check name and the file, fills them.
    TempDir tools;
    // Appends its line, so a check that was started twice would leave two lines and fail the
    // comparison with one.
    WriteFile(tools.file("check.sh"), "#!/bin/sh\necho \"checked $1\" >> \"$2\"\n");
    chmod(tools.file("check.sh").c_str(), 0700);
    const std::string script = tools.file("check.sh");
    QN_DiagnoseSetHealthCheckScript(script.c_str());
    _QN_CreateDiagHealthCheck(out.path().c_str());
    for (const char *name : {"br_state", "ip_conflict", "time"}) {
        EXPECT_TRUE(qntest::FileExists(out.file(name))) << name;
        const std::string want = std::string("checked ") + name + "\n";
        // The script runs detached, so its output comes at some time after the call has returned
        // and has to be waited for.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(out.file(name)) == want; })) << name;
    }
    const std::string missing = tools.file("none.sh");
    QN_DiagnoseSetHealthCheckScript(missing.c_str());
    TempDir out2;
    _QN_CreateDiagHealthCheck(out2.path().c_str());
    EXPECT_TRUE(qntest::FileExists(out2.file("time"))) << "created also without the script";
    QN_DiagnoseSetHealthCheckScript(nullptr);

    // The fixed tables come first, then one for each number handed in, which is added to 100: 1
    // and 2 give 101 and 102.
    EXPECT_EQ(QN_DiagRouteTableNames({1, 2}),
              (std::vector<std::string>{"local", "main", "231", "default", "101", "102"}));

    _QN_CreateSysAndServiceVersionInfo(out.path().c_str());
    const std::string versions = ReadFile(out.file("sys_service_versions"));
    // Found at position 0, so the file has no separator in front of its first block. The separator
    // stands between blocks, as the next check shows.
    EXPECT_EQ(versions.rfind("uname -a\n", 0), 0u) << versions;
    EXPECT_NE(versions.find("\n-----------------\ncat /proc/version\n"), std::string::npos) << versions;
    EXPECT_EQ(versions.find("zebra -v"), std::string::npos) << "a missing program adds no block";
}

} // namespace
