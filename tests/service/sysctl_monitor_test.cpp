#include "service/sysctl_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/service/netns_util.h"

namespace {

// A private folder of setting files standing in for /proc/sys.
class SysCtlFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qn_sysctl_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string File(const std::string &Name, const char *Content)
    {
        std::string p = dir_ + "/" + Name;
        if (Content != nullptr) {
            FILE *f = fopen(p.c_str(), "we");
            fputs(Content, f);
            fclose(f);
        }
        files_.push_back(p);
        return p;
    }
    // Rewrites a file as "sysctl -w" does: open for writing, write, close.
    static void Write(const std::string &Path, const char *Content)
    {
        FILE *f = fopen(Path.c_str(), "we");
        ASSERT_NE(nullptr, f);
        fputs(Content, f);
        fclose(f);
    }
    static std::string Read(const std::string &Path)
    {
        std::string s = qntest::ReadText(Path);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    // Serves the monitor's descriptor until Cond holds or a second has passed.
    static bool Serve(QNENV_SYSCTL *S, const std::function<bool()> &Cond)
    {
        return qntest::WaitFor(
            [&] {
                struct pollfd p = {QNEnv_SysCtlFd(S), POLLIN, 0};
                if (poll(&p, 1, 10) == 1)
                    QNEnv_SysCtlHandleEvents(S);
                return Cond();
            },
            1000);
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(SysCtlFiles, EnforcesPutsBackAndRestores)
{
    std::string limit = File("max_user_instances", "1000\n");
    std::string rp = File("rp_filter", "1\n");
    std::string missing = File("absent", nullptr);
    std::string fwd = File("ip_forward", "0\n");
    const QNENV_SYSCTL_ENTRY table[] = {
        {limit.c_str(), 1024, TRUE},
        {rp.c_str(), 0, FALSE},
        {missing.c_str(), 0, FALSE},
        {fwd.c_str(), 1, FALSE},
    };
    QNENV_SYSCTL *s = nullptr;
    ASSERT_EQ(0, QNEnv_SysCtlCreateWithTable(table, 4, nullptr, &s));
    EXPECT_NE(0, fcntl(QNEnv_SysCtlFd(s), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ("1024", Read(limit));
    EXPECT_EQ("0", Read(rp));
    EXPECT_EQ("1", Read(fwd));
    EXPECT_FALSE(qntest::FileExistsNoFollow(missing)) << "a missing setting is neither made nor managed";
    EXPECT_EQ(nullptr, s->Rows[2].Cfg);

    // A setting changed by hand comes back at once.
    Write(fwd, "0");
    EXPECT_TRUE(Serve(s, [&] { return Read(fwd) == "1"; }));
    Write(rp, "2");
    EXPECT_TRUE(Serve(s, [&] { return Read(rp) == "0"; }));
    // The limit is a floor: raising it further is kept, lowering it is undone.
    Write(limit, "4096");
    EXPECT_FALSE(Serve(s, [&] { return Read(limit) != "4096"; }));
    Write(limit, "1000");
    EXPECT_TRUE(Serve(s, [&] { return Read(limit) == "1024"; }));

    // Another program changes a setting while the monitor's descriptor is not served: the
    // earlier values still come back at the end.
    Write(rp, "1");
    QNEnv_SysCtlDestroy(s);
    EXPECT_EQ("1000", Read(limit));
    EXPECT_EQ("1", Read(rp));
    EXPECT_EQ("0", Read(fwd));
    QNEnv_SysCtlDestroy(nullptr);
}

// The values found before the first datapath come back, whatever a later datapath found: one that
// was killed left its settings behind, and they are not the host's.
TEST_F(SysCtlFiles, EarlierValuesOfTheFirstStartComeBack)
{
    std::string limit = File("max_user_instances", "1000\n");
    std::string fwd = File("ip_forward", "0\n");
    const QNENV_SYSCTL_ENTRY table[] = {{limit.c_str(), 1024, TRUE}, {fwd.c_str(), 1, FALSE}};
    QNENV_SYSCTL_EARLIER earlier = {};
    QNEnv_SysCtlRecordEarlier(table, 2, &earlier);
    QNENV_SYSCTL *s = nullptr;
    ASSERT_EQ(0, QNEnv_SysCtlCreateWithTable(table, 2, &earlier, &s));
    EXPECT_EQ("1", Read(fwd));
    // The datapath is killed: its settings stay, and a second record keeps the first values.
    close(QNEnv_SysCtlFd(s)); // no restore, as after SIGKILL
    free(s);
    QNEnv_SysCtlRecordEarlier(table, 2, &earlier);
    ASSERT_EQ(0, QNEnv_SysCtlCreateWithTable(table, 2, &earlier, &s));
    QNEnv_SysCtlDestroy(s);
    EXPECT_EQ("1000", Read(limit));
    EXPECT_EQ("0", Read(fwd));
    // The daemon puts them back after a datapath that ended without its own clean-up.
    Write(fwd, "1");
    Write(limit, "1024");
    QNEnv_SysCtlRestoreEarlier(table, 2, &earlier);
    EXPECT_EQ("1000", Read(limit));
    EXPECT_EQ("0", Read(fwd));
}

TEST_F(SysCtlFiles, StateFileOutlivesTheProcessAndOnlyRootsOwnIsRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for files of another owner";
    std::string fwd = File("ip_forward", "0\n");
    std::string rp = File("rp_filter", "1\n");
    const QNENV_SYSCTL_ENTRY table[] = {{fwd.c_str(), 1, FALSE}, {rp.c_str(), 0, FALSE}};
    std::string state = File("sysctl.state", nullptr);
    files_.push_back(state + ".new");
    QNENV_SYSCTL_EARLIER first = {};
    QNEnv_SysCtlRecordEarlier(table, 2, &first);
    ASSERT_EQ(0, QNEnv_SysCtlSaveEarlier(state.c_str(), table, 2, &first));
    struct stat st;
    ASSERT_EQ(0, lstat(state.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(fwd + " 0\n" + rp + " 1\n", qntest::ReadText(state));

    // A process that knows nothing (the next daemon, "-c") takes the values from the file; a
    // row it knows already keeps its own value.
    QNENV_SYSCTL_EARLIER next = {};
    next.Known[1] = TRUE;
    next.Value[1] = 7;
    ASSERT_EQ(0, QNEnv_SysCtlLoadEarlier(state.c_str(), table, 2, &next));
    EXPECT_TRUE(next.Known[0]);
    EXPECT_EQ(0, next.Value[0]);
    EXPECT_EQ(7, next.Value[1]);

    const struct {
        const char *What;
        const char *Content;
        uid_t Owner;
        mode_t Mode;
        int Want;
        bool Known;
    } cases[] = {
        {"root's own", "%s 0\n", 0, 0600, 0, true},
        {"another owner's", "%s 0\n", 1, 0600, EPERM, false},
        {"writable by others", "%s 0\n", 0, 0622, EPERM, false},
        {"readable by the group", "%s 0\n", 0, 0640, EPERM, false},
        {"a line cut short", "%s 0", 0, 0600, 0, false},
        {"another setting", "/proc/sys/other 0\n", 0, 0600, 0, false},
        {"not a number", "%s zero\n", 0, 0600, 0, false},
        {"past the int range", "%s 4294967296\n", 0, 0600, 0, false},
    };
    for (const auto &c : cases) {
        unlink(state.c_str());
        char text[512];
        snprintf(text, sizeof(text), c.Content, fwd.c_str());
        Write(state, text);
        ASSERT_EQ(0, chown(state.c_str(), c.Owner, 0));
        ASSERT_EQ(0, chmod(state.c_str(), c.Mode));
        QNENV_SYSCTL_EARLIER e = {};
        EXPECT_EQ(c.Want, QNEnv_SysCtlLoadEarlier(state.c_str(), table, 2, &e)) << c.What;
        EXPECT_EQ(c.Known, e.Known[0] != FALSE) << c.What;
    }

    // A link is never followed, for reading or for writing.
    unlink(state.c_str());
    std::string target = File("target", "untouched\n");
    ASSERT_EQ(0, symlink(target.c_str(), state.c_str()));
    QNENV_SYSCTL_EARLIER e = {};
    EXPECT_EQ(EPERM, QNEnv_SysCtlLoadEarlier(state.c_str(), table, 2, &e));
    ASSERT_EQ(0, symlink(target.c_str(), (state + ".new").c_str()));
    ASSERT_EQ(0, QNEnv_SysCtlSaveEarlier(state.c_str(), table, 2, &first));
    EXPECT_EQ("untouched", Read(target));
    ASSERT_EQ(0, lstat(state.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ENOENT, QNEnv_SysCtlLoadEarlier((dir_ + "/none").c_str(), table, 2, &e));
}

TEST_F(SysCtlFiles, HigherLimitIsLeftAlone)
{
    std::string limit = File("max_user_instances", "8192\n");
    const QNENV_SYSCTL_ENTRY table[] = {{limit.c_str(), 1024, TRUE}};
    QNENV_SYSCTL *s = nullptr;
    ASSERT_EQ(0, QNEnv_SysCtlCreateWithTable(table, 1, nullptr, &s));
    EXPECT_EQ("8192", Read(limit));
    QNEnv_SysCtlDestroy(s);
    EXPECT_EQ("8192", Read(limit));
}

TEST_F(SysCtlFiles, UnwritableSettingFailsCreationAndRestores)
{
    std::string limit = File("max_user_instances", "1000\n");
    std::string rp = File("rp_filter", "1\n");
    std::string dirAsFile = dir_; // a directory cannot be opened for writing: EISDIR
    const QNENV_SYSCTL_ENTRY table[] = {
        {limit.c_str(), 1024, TRUE},
        {rp.c_str(), 0, FALSE},
        {dirAsFile.c_str(), 1, FALSE},
    };
    QNENV_SYSCTL *s = nullptr;
    EXPECT_EQ(EISDIR, QNEnv_SysCtlCreateWithTable(table, 3, nullptr, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ("1", Read(rp)) << "the rows managed so far get their values back";
}

TEST_F(SysCtlFiles, ArgumentsAreChecked)
{
    QNENV_SYSCTL *s = nullptr;
    EXPECT_EQ(EINVAL, QNEnv_SysCtlCreateWithTable(QNEnv_SysCtlCfg(), 0, nullptr, &s));
    EXPECT_EQ(EINVAL, QNEnv_SysCtlCreateWithTable(QNEnv_SysCtlCfg(), 6, nullptr, &s));
    EXPECT_EQ(EINVAL, QNEnv_SysCtlHandleEvents(nullptr));
    EXPECT_EQ(-1, QNEnv_SysCtlFd(nullptr));
}

// The real settings of a network namespace: its forwarding switch is put back when changed.
TEST(SysCtlMonitor, ProcSysInNamespace)
{
    QN_REQUIRE_NETNS();
    qntest::RunInNetns([] {
        // The per-namespace rows only: the inotify limit is the host's.
        static const QNENV_SYSCTL_ENTRY table[] = {
            {"/proc/sys/net/ipv4/conf/all/rp_filter", 0, TRUE},
            {"/proc/sys/net/ipv4/conf/all/rp_filter", 0, FALSE},
            {"/proc/sys/net/ipv4/conf/qn-absent/rp_filter", 0, FALSE},
            {"/proc/sys/net/ipv4/ip_forward", 1, FALSE},
            {"/proc/sys/net/ipv6/conf/all/forwarding", 1, FALSE},
        };
        QNENV_SYSCTL *s = nullptr;
        ASSERT_EQ(0, QNEnv_SysCtlCreateWithTable(table, 5, nullptr, &s));
        EXPECT_EQ("1\n", qntest::ReadText("/proc/sys/net/ipv4/ip_forward"));
        ASSERT_EQ(0, qntest::Cmd({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}));
        bool back = qntest::WaitFor(
            [&] {
                struct pollfd p = {QNEnv_SysCtlFd(s), POLLIN, 0};
                if (poll(&p, 1, 10) == 1)
                    QNEnv_SysCtlHandleEvents(s);
                return qntest::ReadText("/proc/sys/net/ipv4/ip_forward") == "1\n";
            },
            2000);
        EXPECT_TRUE(back);
        QNEnv_SysCtlDestroy(s);
        EXPECT_EQ("0\n", qntest::ReadText("/proc/sys/net/ipv4/ip_forward"));
        EXPECT_EQ("0\n", qntest::ReadText("/proc/sys/net/ipv6/conf/all/forwarding"));
    });
}

} // namespace
