// Each process of the service writes and rotates only its own log file. The daemon (this test
// process) and a real forked agent process write at the same time; every line of each arrives
// once in its own file, and every rotated copy was cut at the size limit by its only writer.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cpe-agent/src/agent_platform.h"
#include "librtc/agent_log.h"
#include "service/agent_forward.h"
#include "service/agent_launcher.h"
#include "service/auth_conf_path.h"
#include "service/datapath_process.h"
#include "service/file_log_conf.h"
#include "service/health_monitor.h"
#include "service/worker_fork.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tests/common/qn_test_common.h"

namespace {

constexpr uint32_t kLimit = 4096;
constexpr uint32_t kFiles = 60;
constexpr int kLines = 1500;
// The longest line written here, time stamp included.
constexpr off_t kLongestLine = 80;

struct LogFiles {
    std::vector<std::string> Lines; // oldest copy first, the live file last
    std::vector<std::pair<std::string, off_t>> Copies;
};

LogFiles ReadLog(const std::string &Path)
{
    LogFiles out;
    for (int n = static_cast<int>(kFiles) - 1; n >= -1; n--) {
        const std::string p = n >= 0 ? Path + "." + std::to_string(n) : Path;
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            continue;
        if (n >= 0)
            out.Copies.emplace_back(p, st.st_size);
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);)
            out.Lines.push_back(line);
    }
    return out;
}

// How often each "<Who> line <n>" appears.
std::map<std::string, int> Count(const LogFiles &Log)
{
    std::map<std::string, int> seen;
    for (const std::string &l : Log.Lines) {
        const size_t at = l.find(" line ");
        if (at != std::string::npos) {
            const size_t from = l.rfind(']', at);
            seen[l.substr(from == std::string::npos ? 0 : from + 1)]++;
        }
    }
    return seen;
}

// The numbers n below Lines for which "<Who> line <n>" does not appear exactly once.
std::vector<int> NotOnce(std::map<std::string, int> Seen, const std::string &Who, int Lines)
{
    std::vector<int> out;
    for (int i = 0; i < Lines; i++) {
        if (Seen[Who + " line " + std::to_string(i)] != 1)
            out.push_back(i);
    }
    return out;
}

// The lines of another writer found in a log.
std::vector<std::string> Foreign(const std::map<std::string, int> &Seen, const std::string &Other)
{
    std::vector<std::string> out;
    for (const auto &l : Seen) {
        if (l.first.find(Other + " line") != std::string::npos)
            out.push_back(l.first);
    }
    return out;
}

class ProcessLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_ = QN_LINUX_FILE_LOG();
        snprintf(conf_.LogPathRoot, sizeof(conf_.LogPathRoot), "%s", dir_.path().c_str());
        conf_.LogNum = kFiles;
        conf_.LogMaxSize = kLimit;
        ASSERT_EQ(_QN_InitFileLog(&conf_, QN_SERVICED_LOG_NAME), 0);
    }
    void TearDown() override { QN_FileLogRelease(); }

    // The daemon's live file is filled to just under the limit: the next line crosses it.
    void FillToTheBrink()
    {
        struct stat st;
        while (stat(daemonLog().c_str(), &st) == 0 && st.st_size < static_cast<off_t>(kLimit) - 50)
            QN_FileLog("daemon pad\n");
    }

    std::string daemonLog() const { return dir_.file(QN_SERVICED_LOG_NAME); }

    qntest::TempDir dir_;
    QN_LINUX_FILE_LOG conf_;
};

void ExpectCutAtTheLimit(const LogFiles &Log, const char *Which)
{
    for (const auto &c : Log.Copies) {
        EXPECT_GE(c.second, static_cast<off_t>(kLimit)) << Which << ": " << c.first;
        EXPECT_LE(c.second, static_cast<off_t>(kLimit) + kLongestLine) << Which << ": " << c.first;
    }
}

TEST_F(ProcessLog, DaemonAndAgentEachWriteAndRotateTheirOwnFile)
{
    FillToTheBrink();
    pid_t child = QNEnv_ForkWorker("agent");
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The agent process's start as the launcher runs it, then its writers at full speed.
        QN_AgentProcessLogOpen(&conf_);
        QN_FileLog("agent line -1\n");
        int rc = QN_LinuxAgentSetFileLog(&conf_);
        QN_AgentProcessLogJoin();
        for (int i = 0; i < kLines; i++) {
            if (i % 2 == 0)
                QN_FileLog("agent line %d\n", i);
            else
                QN_Log2File(QN_AgentLogHandle(), "agent line %d\n", i);
        }
        _exit(rc == 0 ? 0 : 2);
    }
    for (int i = 0; i < kLines; i++)
        QN_FileLog("daemon line %d\n", i);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const LogFiles daemon = ReadLog(daemonLog());
    const LogFiles agent = ReadLog(dir_.file(QN_AGENT_LOG_FILE_NAME));
    const std::map<std::string, int> d = Count(daemon), a = Count(agent);
    EXPECT_EQ(NotOnce(d, "daemon", kLines).size(), 0u) << "daemon lines lost or doubled";
    EXPECT_EQ(NotOnce(a, "agent", kLines).size(), 0u) << "agent lines lost or doubled";
    EXPECT_EQ(a.count("agent line -1"), 1u) << "written before the agent's own log opened";
    EXPECT_EQ(Foreign(d, "agent").size(), 0u) << "agent lines in the daemon's log";
    EXPECT_EQ(Foreign(a, "daemon").size(), 0u) << "daemon lines in the agent's log";
    EXPECT_GE(daemon.Copies.size(), 5u);
    EXPECT_GE(agent.Copies.size(), 5u);
    ExpectCutAtTheLimit(daemon, "daemon");
    ExpectCutAtTheLimit(agent, "agent");
}

// A datapath that cannot open its own log ends with a status that says so, and the daemon writes
// the line; the datapath never writes the daemon's file.
TEST_F(ProcessLog, DatapathWithoutItsLogLeavesTheDaemonsFileToTheDaemon)
{
    ASSERT_EQ(mkdir(dir_.file(QN_DATAPATH_LOG_NAME).c_str(), 0700), 0) << "a folder at the log's name";
    FillToTheBrink();
    QN_SERVICE_ARGS args = {};
    snprintf(args.WorkPath, sizeof(args.WorkPath), "%s", dir_.path().c_str());
    const pid_t me = getpid();
    pid_t child = 0;
    int ret = QN_CreateDatapathProcess(&args, &conf_, &child);
    if (getpid() != me)
        _exit(ret == QN_DATAPATH_RESULT_NO_LOG ? QN_DATAPATH_EXIT_NO_LOG : 1);
    ASSERT_EQ(ret, 0);
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, QN_DATAPATH_EXIT_NO_LOG);

    // The daemon's reaper reads the status and says why.
    QNEnv_HealthSetArgs(nullptr);
    const QN_HEALTH saved = g_QNEnv_Health;
    g_QNEnv_Health.DatapathPid = child;
    QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
    g_QNEnv_Health = saved;
    for (int i = 0; i < 5; i++)
        QN_FileLog("daemon line %d\n", i);

    const LogFiles daemon = ReadLog(daemonLog());
    int said = 0;
    for (const std::string &l : daemon.Lines)
        said += l.find("<Error>datapath not started: cannot open its log quiltnet_datapath.log.") != std::string::npos;
    EXPECT_EQ(said, 1);
    ExpectCutAtTheLimit(daemon, "daemon");
    EXPECT_EQ(NotOnce(Count(daemon), "daemon", 5).size(), 0u);
}

// The daemon (a control-socket command) and the datapath (an interface change) reach the agent
// through its command line: neither opens, writes or rotates the agent's file, which belongs to
// the agent process; what they say goes into their own log.
TEST_F(ProcessLog, AgentCommandsLeaveTheAgentsFileToTheAgent)
{
    const std::string savedWork = QN_GetLinuxWorkPath() != nullptr ? QN_GetLinuxWorkPath() : "";
    const std::string savedProduct = QN_GetLinuxProductConfPath() != nullptr ? QN_GetLinuxProductConfPath() : "";
    struct Restore {
        const std::string &Work, &Product;
        ~Restore()
        {
            if (!Work.empty())
                QN_SetLinuxAuthConfPath(Work.c_str());
            if (!Product.empty())
                QN_SetLinuxProductConfPath(Product.c_str());
        }
    } restore{savedWork, savedProduct};
    ASSERT_EQ(QN_SetLinuxAuthConfPath(dir_.path().c_str()), 0);
    ASSERT_EQ(QN_SetLinuxProductConfPath(dir_.path().c_str()), 0);
    const std::string agentLog = dir_.file(QN_AGENT_LOG_FILE_NAME);
    struct Case {
        const char *Name;
        bool AgentFileThere; // the agent has written its file already
        int (*Send)();
        int Rc;
        const char *Said; // in the sender's own log
    } cases[] = {
        {"a control-socket command", false, [] { return QN_ParseCmdSendToAgent("adagent status"); }, -ESRCH,
         "Failed to set adagent status, agent not running yet"},
        {"an interface change", false, QN_SendIntfNotifyToAgent, 0, nullptr},
        {"a control-socket command beside the agent's file", true,
         [] { return QN_ParseCmdSendToAgent("adagent getPopId"); }, -ESRCH,
         "Failed to set adagent getPopId, agent not running yet"},
        {"an interface change beside the agent's file", true, QN_SendIntfNotifyToAgent, 0, nullptr},
    };
    const std::string agentText = "[2026/01/01_00:00:00.000]the agent's own line\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        unlink(agentLog.c_str());
        if (c.AgentFileThere) {
            std::ofstream(agentLog) << agentText;
            ASSERT_EQ(chmod(agentLog.c_str(), 0640), 0);
        }
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.Send(), c.Rc);
        struct stat st;
        if (!c.AgentFileThere) {
            EXPECT_NE(stat(agentLog.c_str(), &st), 0) << "the agent's file was made by another process";
        } else {
            std::ifstream in(agentLog);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, agentText) << "another process wrote the agent's file";
            EXPECT_NE(stat((agentLog + ".0").c_str(), &st), 0) << "another process rotated the agent's file";
        }
        if (c.Said != nullptr) {
            int said = 0;
            for (const std::string &l : ReadLog(daemonLog()).Lines)
                said += l.find(c.Said) != std::string::npos;
            EXPECT_GE(said, 3) << "the sender's lines are in its own log";
        }
    }
    unlink(agentLog.c_str());
}

} // namespace
