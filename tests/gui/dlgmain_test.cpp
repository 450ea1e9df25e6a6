// The main window's connection road in-process: the dispatch client against a real loopback
// server, the statistics arithmetic, the state machine, the GUI socket texts, the agent's two
// files and the quiltnet commands run through a stand-in program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/monitor/monitordatapath.h"
#include "QN-LinuxUI/quiltnetGetFlowStatistics.h"
#include "QN-LinuxUI/util.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tests/gui/gui_test_env.h"

namespace {

// A loopback dispatch server: for every request frame it reads, it sends the reply bytes that
// `reply` makes from the request header; an empty reply sends nothing and keeps the connection.
class DispatchServer {
public:
    using ReplyFn = std::function<std::string(const _QN_DISPATCH_HDR &)>;
    explicit DispatchServer(ReplyFn reply) : reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this]() { serve(); });
    }
    ~DispatchServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve()
    {
        while (!stop_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            _QN_DISPATCH_HDR hdr;
            while (recv(c, &hdr, sizeof(hdr), MSG_WAITALL) == static_cast<ssize_t>(sizeof(hdr))) {
                ++requests_;
                const std::string out = reply_(hdr);
                if (!out.empty())
                    send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    ReplyFn reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::string frame(const std::string &payload, uint8_t version = 0, uint32_t lengthOverride = 0)
{
    _QN_DISPATCH_HDR h = {version, 2, 16, lengthOverride ? lengthOverride : uint32_t(8 + payload.size())};
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + payload;
}

const std::string kDownThenUp = "{1:2:3} State: DOWN\n{1:2:3} Tunnel(txbytes/rxbytes/txpkts/rxpkts): 100,200,1,2\n  \n"
                                "{1:2:4} State: UP\n{1:2:4} Tunnel(txbytes/rxbytes/txpkts/rxpkts): 10,20,1,1\n  \n";

struct FlowCase {
    const char *name;
    std::string reply;
    int ret;
    int64_t tx, rx;
    bool allDown, hasTunnel;
};

} // namespace

TEST(DispatchClient, FlowRepliesTable)
{
    const std::string big = std::string(5000, ' ') +
                            "{1:1:1} State: UP\n{1:1:1} Tunnel(txbytes/rxbytes/txpkts/rxpkts): "
                            "7,9,1,1\n  \n";
    const std::vector<FlowCase> cases = {
        {"down then up", frame(kDownThenUp), 0, 110, 220, false, true},
        {"connected only",
         frame("{1:2:3} State: CONNECTED\n{1:2:3} Tunnel(txbytes/rxbytes/txpkts/rxpkts): 5,6,1,1\n  \n"), 0, 5, 6, true,
         true},
        {"empty text", frame(""), 0, 0, 0, true, false},
        {"module without handler", frame(std::string("\xff\xff\xff\xff", 4)), 0, 0, 0, true, false},
        {"over 4096 bytes", frame(big), 0, 7, 9, false, true},
        {"version 1", frame(kDownThenUp, 1), -EBADR, 0, 0, false, true},
        {"length above 64 MiB", frame("", 0, QN_WIN_DISPATCH_MAX_FRAME + 1), -EIO, 0, 0, false, true},
    };
    for (const FlowCase &c : cases) {
        SCOPED_TRACE(c.name);
        DispatchServer srv([&c](const _QN_DISPATCH_HDR &h) {
            EXPECT_EQ(h.Version, 0);
            EXPECT_EQ(h.Module, 2);
            EXPECT_EQ(h.Type, 16);
            EXPECT_EQ(h.Length, 8u);
            return c.reply;
        });
        DlgMain::dispatchPort = srv.port();
        QN_GetFlowStatisticsExit();
        int64_t tx = -1, rx = -1;
        bool allDown = false, has = false;
        const int ret = QN_DispatchGetFlow(tx, rx, allDown, has);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(tx, c.tx);
        EXPECT_EQ(rx, c.rx);
        EXPECT_EQ(allDown, c.allDown);
        EXPECT_EQ(has, c.hasTunnel);
        if (c.ret != 0) {
            EXPECT_EQ(QN_WinDispatchSocket(), -1) << "a failed exchange closes the socket";
        }
        QN_GetFlowStatisticsExit();
    }
}

TEST(DispatchClient, ReconnectsAndTimesOut)
{
    // Nothing listens: -1 and no socket stays open; the next request tries again.
    {
        DispatchServer probe([](const _QN_DISPATCH_HDR &) { return std::string(); });
        DlgMain::dispatchPort = probe.port();
    }
    int64_t tx, rx;
    bool allDown, has;
    EXPECT_EQ(QN_DispatchGetFlow(tx, rx, allDown, has), -1);
    EXPECT_EQ(QN_WinDispatchSocket(), -1);
    EXPECT_EQ(QN_GetFlowStatisticsInit(), -1);

    // A datapath that accepts but never answers: the receive time-out makes it a failed read.
    DispatchServer mute([](const _QN_DISPATCH_HDR &) { return std::string(); });
    DlgMain::dispatchPort = mute.port();
    ASSERT_EQ(QN_GetFlowStatisticsInit(), 0);
    EXPECT_EQ(QN_DispatchGetFlow(tx, rx, allDown, has), -EIO);
    EXPECT_EQ(QN_WinDispatchSocket(), -1);

    // Kept open between requests: two flow reads on one connection.
    DispatchServer ok([](const _QN_DISPATCH_HDR &) { return frame(kDownThenUp); });
    DlgMain::dispatchPort = ok.port();
    EXPECT_EQ(QN_DispatchGetFlow(tx, rx, allDown, has), 0);
    const int sock = QN_WinDispatchSocket();
    EXPECT_GE(sock, 0);
    EXPECT_EQ(QN_DispatchGetFlow(tx, rx, allDown, has), 0);
    EXPECT_EQ(QN_WinDispatchSocket(), sock);
    QN_GetFlowStatisticsExit();
    EXPECT_EQ(QN_WinDispatchSocket(), -1);
}

// A reconnect ends the old connection before it opens the new one. The port's accept queue is
// full while the client reconnects, so its new connection waits (the SYN is dropped and sent
// again a second later); room is made only once the old connection has ended. A client that
// connected before closing would wait for good.
TEST(DispatchClient, ReconnectClosesTheOldConnectionFirst)
{
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    ASSERT_EQ(listen(l, 0), 0);
    DlgMain::dispatchPort = ntohs(sin.sin_port);
    ASSERT_EQ(QN_GetFlowStatisticsInit(), 0);
    const int old = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(old, 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);

    std::atomic<int> reconnect{1};
    std::thread gui([&reconnect]() { reconnect = QN_GetFlowStatisticsInit(); });
    timeval tv = {4, 0};
    setsockopt(old, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    const bool oldEnded = recv(old, &byte, 1, 0) == 0;
    const int queued = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    gui.join();
    EXPECT_TRUE(oldEnded) << "the old connection was still open while the new one waited";
    EXPECT_EQ(reconnect.load(), 0);
    const int fresh = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(fresh, 0) << "the new connection";
    QN_GetFlowStatisticsExit();
    for (int fd : {old, filler, queued, fresh, l})
        if (fd >= 0)
            close(fd);
}

TEST(DispatchClient, TunnelAddress)
{
    const std::string text = "10.1.2.3, 0000:0000:0000:0000:0000:0000:0000:0001\n";
    DispatchServer srv([&text](const _QN_DISPATCH_HDR &h) {
        EXPECT_EQ(h.Module, 4);
        EXPECT_EQ(h.Type, 22);
        _QN_DISPATCH_HDR r = {0, 4, 22, uint32_t(8 + text.size())};
        return std::string(reinterpret_cast<const char *>(&r), 8) + text;
    });
    DlgMain::dispatchPort = srv.port();
    QN_GetFlowStatisticsExit();
    char ip[128];
    EXPECT_EQ(QN_DispatchGetTunIp(ip, sizeof(ip)), 0);
    EXPECT_EQ(std::string(ip), text);
    char small[8];
    EXPECT_EQ(QN_DispatchGetTunIp(small, sizeof(small)), -EINVAL);
    EXPECT_EQ(std::string(small), "Unknown");
    QN_GetFlowStatisticsExit();
}

namespace {

// A program folder with a stand-in quiltnet: it records its arguments (and, after "-T -", the
// line it reads on standard input), prints a line that holds them on stderr, and exits with the
// code in "exit" (or sleeps when it says "hang").
struct ProgramDir {
    QString dir;
    ProgramDir()
    {
        static int n = 0;
        dir = QString("%1/prog%2").arg(guitest::tmpDir()).arg(n++);
        QDir().mkpath(dir);
        const QByteArray script = "#!/bin/sh\n"
                                  "d=$(dirname \"$0\")\n"
                                  "printf '%s\\n' \"$@\" >> \"$d/argv.log\"\n"
                                  "t=; p=\n"
                                  "for a; do\n"
                                  "  if [ \"$p\" = -T ] && [ \"$a\" = - ]; then\n"
                                  "    IFS= read -r t; printf '%s\\n' \"$t\" >> \"$d/stdin.log\"\n"
                                  "  fi; p=$a\n"
                                  "done\n"
                                  "echo \"-- $* $t\" >&2\n"
                                  "c=$(cat \"$d/exit\" 2>/dev/null || echo 0)\n"
                                  "if [ \"$c\" = hang ]; then exec sleep 60; fi\n"
                                  "exit $c\n";
        guitest::writeFile(dir + "/quiltnet", script);
        QFile::setPermissions(dir + "/quiltnet", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Util::setProgramDirForTest(dir);
    }
    ~ProgramDir() { Util::setProgramDirForTest(QString()); }
    void setExit(const QByteArray &code) const { guitest::writeFile(dir + "/exit", code); }
    QStringList argv() const
    {
        QStringList out = guitest::readFile(dir + "/argv.log").split('\n');
        out.removeLast();
        return out;
    }
    QStringList stdinLines() const
    {
        QStringList out = guitest::readFile(dir + "/stdin.log").split('\n');
        out.removeLast();
        return out;
    }
    void clearArgv() const
    {
        QFile::remove(dir + "/argv.log");
        QFile::remove(dir + "/stdin.log");
    }
};

// Routes Qt's messages into ui.log for one test.
struct LogToFile {
    LogToFile()
    {
        QFile::remove(Log::logPath());
        qInstallMessageHandler(Log::messageOut);
    }
    ~LogToFile() { qInstallMessageHandler(nullptr); }
};

// A signed-in state without an orchestrator: the constructor's first attempt fails at once.
void seedSession()
{
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, "https://127.0.0.1:1/api/mobile/v2/auth");
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokSecret42");
    ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice@example.com");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "acme");
}

int requestsTo(const guitest::OrchStandin &orch, const QString &path)
{
    int n = 0;
    for (const QJsonObject &r : orch.requests())
        n += r.value("path").toString() == path;
    return n;
}

// The same signed-in state against the stand-in orchestrator.
void seedSession(const guitest::OrchStandin &orch)
{
    orch.trustCa();
    seedSession();
    const QString authUrl = orch.base() + "/api/mobile/v2/auth";
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, authUrl);
    ipc::OrchIpc::instance()->setMainAuthUrl(authUrl);
}

// A connect reply that accepts the device, with its filter at the stand-in's "/filter", and `more`.
QJsonObject acceptedConnect(const guitest::OrchStandin &orch, const QJsonObject &more)
{
    QJsonObject reply{
        {"code", 0}, {"cpeId", 5}, {"customerId", 1024}, {"mobileTrafficDownloadUrl", orch.base() + "/filter"}};
    for (auto it = more.begin(); it != more.end(); ++it)
        reply.insert(it.key(), it.value());
    return reply;
}

bool settled(DlgMain &w)
{
    return guitest::waitFor([&w]() { return w.connStatus() == DlgMain::DISCONNECTION; }, 20000);
}

} // namespace

TEST(DlgMainStatus, StateTableAndButton)
{
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    QPushButton *btn = w.form()->btnConnect;
    QTimer *slow = w.timerFor("m_ConnectSlowWarningTimer");
    ASSERT_NE(slow, nullptr);
    struct Step {
        DlgMain::CONN_STATUS to, expect;
        const char *text;
        bool enabled;
    };
    // From DISCONNECTION only CONNECTING is taken; from CONNECTING anything else; from
    // CONNECTION only DISCONNECTING; from DISCONNECTING only DISCONNECTION.
    const std::vector<Step> steps = {
        {DlgMain::CONNECTION, DlgMain::DISCONNECTION, "Connect", true},
        {DlgMain::DISCONNECTING, DlgMain::DISCONNECTION, "Connect", true},
        {DlgMain::CONNECTING, DlgMain::CONNECTING, "Connecting", true},
        {DlgMain::CONNECTING, DlgMain::CONNECTING, "Connecting", true},
        {DlgMain::CONNECTION, DlgMain::CONNECTION, "Stop", true},
        {DlgMain::CONNECTING, DlgMain::CONNECTION, "Stop", true},
        {DlgMain::DISCONNECTING, DlgMain::DISCONNECTING, "Disconnecting", false},
        {DlgMain::CONNECTION, DlgMain::DISCONNECTING, "Disconnecting", false},
        {DlgMain::DISCONNECTION, DlgMain::DISCONNECTION, "Connect", true},
        {DlgMain::CONNECTING, DlgMain::CONNECTING, "Connecting", true},
        {DlgMain::DISCONNECTING, DlgMain::DISCONNECTING, "Disconnecting", false},
        {DlgMain::DISCONNECTION, DlgMain::DISCONNECTION, "Connect", true},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        slow->start();
        w.setConnStatus(steps[i].to);
        EXPECT_EQ(w.connStatus(), steps[i].expect);
        EXPECT_TRUE(btn->text().startsWith(steps[i].text)) << btn->text().toStdString();
        EXPECT_EQ(btn->isEnabled(), steps[i].enabled);
        EXPECT_FALSE(slow->isActive()) << "every call stops the slow-network warning";
    }
    EXPECT_EQ(w.form()->labelDownSpeed->text(), "--");
    EXPECT_EQ(w.form()->labelUpKps->text(), "Kbps");
    EXPECT_EQ(w.form()->labelUsr->text(), "alice") << "the user label shows the part before the at sign";

    // The dot cycle while connecting: one, two, three dots, then none.
    w.setConnStatus(DlgMain::CONNECTING);
    QStringList seen;
    for (int i = 0; i < 5; ++i) {
        w.onStartBtnAnimTick();
        seen << btn->text();
    }
    EXPECT_EQ(seen, QStringList({"Connecting.", "Connecting..", "Connecting...", "Connecting", "Connecting."}));
    w.setConnStatus(DlgMain::DISCONNECTION);
}

// The user label shows at most 11 units of the name before the at sign, and never half of a
// character outside the BMP (it would show as "?").
TEST(DlgMainStatus, UserLabelCutsBeforeAWholeCharacter)
{
    ProgramDir prog;
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        QString user, shown;
    } cases[] = {
        {"abcdefghijk@example.com", "abcdefghijk"},
        {"abcdefghijkl", "abcdefghijk..."},
        {"abcdefghij" + smile + "@x", "abcdefghij..."},
        {"abcdefghi" + smile + "@x", "abcdefghi" + smile},
    };
    for (const auto &c : cases) {
        seedSession();
        ConfigUtil::writeValue(ConfigUtil::USERNAME, c.user);
        DlgMain w;
        ASSERT_TRUE(settled(w));
        EXPECT_EQ(w.form()->labelUsr->text(), c.shown) << c.user.toStdString();
    }
}

TEST(DlgMainStatus, RatesAndTunnelWatch)
{
    LogToFile logToFile;
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    const qint64 t0 = 1000000;
    w.applyFlowSample(0, 0, false, true, t0);
    EXPECT_EQ(w.lastUpSpeed(), 0);
    EXPECT_EQ(w.form()->labelUpSpeed->text(), "0");
    w.applyFlowSample(3000000, 0, false, true, t0 + 3000);
    EXPECT_EQ(w.lastUpSpeed(), 1000000) << "0 -> 3,000,000 bytes in 3 s: one eighth of 8,000,000 bit/s";
    EXPECT_EQ(w.lastDownSpeed(), 0);
    w.applyFlowSample(3000000, 0, false, true, t0 + 6000);
    EXPECT_EQ(w.lastUpSpeed(), 875000) << "a new rate of 0 keeps seven eighths";
    w.applyFlowSample(100, 0, false, true, t0 + 9000);
    EXPECT_EQ(w.lastUpSpeed(), 765625) << "counters that run backwards give a rate of 0";
    w.applyFlowSample(200, 0, false, true, t0 + 9500);
    EXPECT_EQ(w.lastUpSpeed(), 0) << "two reads within one second reset the rates";
    EXPECT_EQ(w.form()->labelUpSpeed->text(), "0");

    // Every tunnel down long after the connection came up: the 6022 warning, counters kept.
    w.applyFlowSample(500, 500, true, true, t0 + 60000);
    EXPECT_TRUE(w.topPrompt()->promptText().startsWith("6022 Network connection error"))
        << w.topPrompt()->promptText().toStdString();
    w.applyFlowSample(500, 500, true, false, t0 + 63000);
    EXPECT_TRUE(w.topPrompt()->isVisibleTo(&w)) << "a reply without tunnel lines neither raises nor clears it";
    w.applyFlowSample(600, 600, false, true, t0 + 66000);
    EXPECT_FALSE(w.topPrompt()->isVisibleTo(&w)) << "an UP tunnel clears the warning";
    EXPECT_TRUE(guitest::readFile(Log::logPath()).contains("[NOTICE]  Network restored"));
}

// The heartbeat's interval and the grace before the all-tunnels-down warning run on the window's
// steady clock (driven here), which a wall clock set back, a day say, does not hold.
TEST(DlgMainStatus, HeartbeatAndGraceRunOnTheSteadyClock)
{
    LogToFile logToFile;
    ProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    seedSession(orch);
    const QJsonObject connectReply =
        acceptedConnect(orch, {{"heartbeatUrl", orch.base() + "/hb"}, {"heartbeatInterval", 10}});
    orch.script(QJsonObject{{"POST /api/mobile/v2/connect", QJsonObject{{"status", 200}, {"body", connectReply}}},
                            {"GET /filter", QJsonObject{{"status", 200}, {"body", QJsonObject{{"ipSetMode", 0}}}}},
                            {"POST /hb", QJsonObject{{"status", 200}, {"body", QJsonObject{{"success", true}}}}}});
    static qint64 steady = 0;
    steady = 7 * 86400 * 1000LL;
    qint64 (*const savedClock)() = DlgMain::monotonicMs;
    DlgMain::monotonicMs = []() { return steady; };
    const int savedWait = DlgMain::lookupWaitMs;
    DlgMain::lookupWaitMs = 200;
    {
        DlgMain w;
        ASSERT_TRUE(guitest::waitFor([&]() { return prog.argv().contains("start"); })) << "quiltnet started";
        ASSERT_EQ(w.connStatus(), DlgMain::CONNECTING);
        struct Step {
            qint64 advanceMs;
            int heartbeats;
        };
        // The first heartbeat at once, the next 9 s later (interval 10, less one second).
        const std::vector<Step> steps = {{0, 1}, {5000, 1}, {3999, 1}, {1, 2}, {1000, 2}, {8000, 3}};
        for (const Step &st : steps) {
            steady += st.advanceMs;
            w.heartBeat();
            EXPECT_EQ(requestsTo(orch, "/hb"), st.heartbeats) << steady;
        }

        // The connection comes up; all tunnels down is a warning only 30 s after that.
        DispatchServer srv([](const _QN_DISPATCH_HDR &) { return frame(kDownThenUp); });
        DlgMain::dispatchPort = srv.port();
        w.handleSocketText(QByteArray("{\"type\": 0}") + '\0');
        ASSERT_EQ(w.connStatus(), DlgMain::CONNECTION);
        w.topPrompt()->hidePrompt();
        w.applyFlowSample(0, 0, true, true, steady + 29000);
        EXPECT_FALSE(w.topPrompt()->isVisibleTo(&w)) << w.topPrompt()->promptText().toStdString();
        w.applyFlowSample(0, 0, true, true, steady + 31000);
        EXPECT_TRUE(w.topPrompt()->promptText().startsWith("6022 ")) << w.topPrompt()->promptText().toStdString();
        w.disconnect(false, ipc::DisConnNormalReason);
    }
    DlgMain::monotonicMs = savedClock;
    DlgMain::lookupWaitMs = savedWait;
}

// The periodic maintenance query falls due on focus-in by the steady clock (driven here), which a
// wall clock set back does not hold: after the first 60 minutes, then after the answer's 30.
TEST(DlgMainStatus, MaintenanceQueryFallsDueOnTheSteadyClock)
{
    ProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    seedSession(orch);
    const QJsonObject running{{"type", "upgrade"}, {"id", "n1"}, {"state", "run"}, {"noticeTime", 30}};
    orch.script(QJsonObject{{"POST /api/mobile/v2/upgradeNotice", QJsonObject{{"status", 200}, {"body", running}}}});
    static qint64 steady = 0;
    steady = 3 * 86400 * 1000LL;
    qint64 (*const savedClock)() = DlgMain::monotonicMs;
    DlgMain::monotonicMs = []() { return steady; };
    {
        DlgMain w;
        ASSERT_TRUE(settled(w));
        auto focusIn = [&w](qint64 advanceMinutes) {
            steady += advanceMinutes * 60000;
            QFocusEvent ev(QEvent::FocusIn);
            QApplication::sendEvent(&w, &ev);
        };
        const QString path = "/api/mobile/v2/upgradeNotice";
        focusIn(59);
        focusIn(2);
        ASSERT_TRUE(guitest::waitFor([&]() { return w.reqOrchInterval() == 30; }));
        EXPECT_EQ(requestsTo(orch, path), 1);
        focusIn(29);
        focusIn(2);
        ASSERT_TRUE(guitest::waitFor([&]() { return requestsTo(orch, path) == 2; }));
    }
    DlgMain::monotonicMs = savedClock;
}

TEST(DlgMainSocket, TextTypes)
{
    struct Case {
        const char *text;
        int type;
    };
    const std::vector<Case> cases = {
        {"{\"type\": 0}", 0},     {"{\"type\": 1, \"errorCode\": 7}", 1},
        {"{\"type\": 10}", 10},   {"{\"type\": 8, \"dispatchConfPort\": 54322}", 8},
        {"{\"type\":1}", -1},     {"hello", -1},
        {"firewall enabled", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DlgMain::socketTextType(QByteArray(c.text) + '\0'), c.type) << c.text;
}

TEST(DlgMainSocket, NoticesByState)
{
    LogToFile logToFile;
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    const int before = DlgMain::dispatchPort;

    // Not connecting: the port text, a forced disconnect and type 0 change nothing.
    w.handleSocketText(QByteArray("{\"type\": 8, \"dispatchConfPort\": 60001}") + '\0');
    EXPECT_EQ(DlgMain::dispatchPort, before);
    w.handleSocketText(QByteArray("{\"type\": 1, \"errorCode\": 3}") + '\0');
    EXPECT_EQ(w.connStatus(), DlgMain::DISCONNECTION);
    // The firewall warning shows in any state.
    w.handleSocketText("firewall enabled");
    EXPECT_TRUE(w.topPrompt()->promptText().startsWith("Firewall is enabled, VT-Anchor inbound traffic"));

    // Connecting: the port is taken, type 10 changes nothing, type 0 brings the connection up
    // over the dispatch port it names.
    DispatchServer srv([](const _QN_DISPATCH_HDR &) { return frame(kDownThenUp); });
    w.setConnStatus(DlgMain::CONNECTING);
    w.handleSocketText(QByteArray("{\"type\": 8, \"dispatchConfPort\": ") + QByteArray::number(srv.port()) + "}" +
                       '\0');
    EXPECT_EQ(DlgMain::dispatchPort, srv.port());
    w.handleSocketText(QByteArray("{\"type\": 8, \"dispatchConfPort\": \"x\"}") + '\0');
    EXPECT_EQ(DlgMain::dispatchPort, srv.port()) << "an unreadable port leaves the last one";
    w.handleSocketText(QByteArray("{\"type\": 10}") + '\0');
    w.handleSocketText("hello");
    EXPECT_EQ(w.connStatus(), DlgMain::CONNECTING);
    w.handleSocketText(QByteArray("{\"type\": 0}") + '\0');
    EXPECT_EQ(w.connStatus(), DlgMain::CONNECTION);
    EXPECT_EQ(w.connStep(), DlgMain::HEART_BEAT);
    EXPECT_TRUE(w.timerFor("m_StatCountTimer")->isActive());
    EXPECT_TRUE(monitor::MonitorDatapath::instance()->isRunning());
    EXPECT_EQ(w.form()->btnConnect->text(), "Stop");
    // A forced disconnect while connected is ignored.
    w.handleSocketText(QByteArray("{\"type\": 1, \"errorCode\": 3}") + '\0');
    EXPECT_EQ(w.connStatus(), DlgMain::CONNECTION);

    // Stop without a notice: the stop command runs, statistics and monitor stop.
    prog.clearArgv();
    w.disconnect(false, ipc::DisConnNormalReason);
    EXPECT_EQ(w.connStatus(), DlgMain::DISCONNECTION);
    EXPECT_EQ(prog.argv(), QStringList({"-D", "stop"}));
    EXPECT_FALSE(w.timerFor("m_StatCountTimer")->isActive());
    EXPECT_FALSE(monitor::MonitorDatapath::instance()->isRunning());
    EXPECT_EQ(QN_WinDispatchSocket(), -1);

    // Type 0 with no dispatch server: the init fails and the attempt ends.
    DlgMain::dispatchPort = 1;
    w.setConnStatus(DlgMain::CONNECTING);
    w.handleSocketText(QByteArray("{\"type\": 0}") + '\0');
    EXPECT_EQ(w.connStatus(), DlgMain::DISCONNECTION);
    EXPECT_TRUE(guitest::readFile(Log::logPath()).contains("Failed to init dispatch tool"));
}

TEST(DlgMainService, StartCommandTable)
{
    LogToFile logToFile;
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    struct Case {
        const char *name;
        QByteArray exit;
        bool ok;
    };
    const int savedTimeout = DlgMain::commandTimeoutMs;
    DlgMain::commandTimeoutMs = 1500;
    const std::vector<Case> cases = {
        {"exit 0", "0", true},
        {"exit 3", "3", false},
        {"hangs past the limit", "hang", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prog.setExit(c.exit);
        prog.clearArgv();
        QFile::remove(Log::logPath());
        w.topPrompt()->hidePrompt();
        const int code = w.startDP();
        EXPECT_EQ(code == 0, c.ok) << code;
        const QStringList argv = prog.argv();
        ASSERT_EQ(argv.size(), 8);
        EXPECT_EQ(argv[0], "-S");
        EXPECT_EQ(argv[2], "-T");
        EXPECT_EQ(argv[3], "-") << "the token never is on quiltnet's command line";
        EXPECT_EQ(argv.mid(4), QStringList({"-R", "", "-D", "start"}));
        EXPECT_EQ(prog.stdinLines(), QStringList({"tokSecret42"})) << "quiltnet reads the token on standard input";
        const QString log = guitest::readFile(Log::logPath());
        EXPECT_FALSE(log.contains("tokSecret42")) << "captured output is logged with the token masked";
        if (!c.ok) {
            EXPECT_EQ(w.topPrompt()->promptText(), "6021 Failed to load executable file Datapath, please try again.");
            if (c.exit == "3") {
                EXPECT_TRUE(log.contains("-T - -R  -D start ***")) << log.toStdString();
            }
        }
    }
    // A program that cannot be launched is a failure too.
    QFile::remove(prog.dir + "/quiltnet");
    EXPECT_NE(w.startDP(), 0);
    DlgMain::commandTimeoutMs = savedTimeout;
}

TEST(DlgMainFiles, AgentConfigurationFile)
{
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    QJsonObject reply{{"orchId", 7},
                      {"cpeId", -3},
                      {"customerId", 1024},
                      {"commuServerAddr", "comm.example:443"},
                      {"candidateCommServers", QJsonArray{"comm.example:443", "b.example:8443", "[fd00::1]:443"}}};
    ASSERT_TRUE(w.saveConfig(QJsonDocument(reply).toJson()));
    const QString path = prog.dir + "/zovorivu.conf";
    EXPECT_EQ(guitest::readFile(path), "orchid=7\ncpeid=-3\ncustomerid=1024\ncommaddr=comm.example:443\n"
                                       "bakcommaddr=comm.example:443\nbakcommaddr=b.example:8443\n"
                                       "bakcommaddr=[fd00::1]:443\n");
    EXPECT_EQ(w.commServHost(), QStringList({"comm.example", "b.example", "fd00::1"}));

    // The agent's own reader takes the file: three lines, two distinct servers and the IPv6 one.
    reply["cpeId"] = 5;
    ASSERT_TRUE(w.saveConfig(QJsonDocument(reply).toJson()));
    FILE *fp = fopen(path.toLocal8Bit().constData(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(QN_ReadBasicConf(fp), 0);
    fclose(fp);
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX];
    EXPECT_EQ(QN_AgentCsvrListGet(list, QN_BASE_CONF_CSVR_MAX), 3u);
    EXPECT_STREQ(list[0].CsvrAddr, "comm.example");
    EXPECT_EQ(list[0].CsvrPort, 443);

    // Addresses that would add lines or carry other characters fail the save; the file stays.
    const QString before = guitest::readFile(path);
    for (const char *bad : {"comm.example:443\ncpeid=9", "comm example:443", "comm.example:443;x"}) {
        SCOPED_TRACE(bad);
        QJsonObject r = reply;
        r["candidateCommServers"] = QJsonArray{bad};
        EXPECT_FALSE(w.saveConfig(QJsonDocument(r).toJson()));
        EXPECT_EQ(guitest::readFile(path), before);
    }
    // A reply without the address still writes the file (the agent then refuses it).
    ASSERT_TRUE(w.saveConfig("{\"cpeId\": 1, \"customerId\": 2}"));
    EXPECT_EQ(guitest::readFile(path), "orchid=0\ncpeid=1\ncustomerid=2\ncommaddr=\n");

    // The ids are unsigned 32-bit numbers: from 2^31 up they are written whole and the agent reads
    // them back as sent (before, the GUI wrote them as 0 and the agent refused the file); one past
    // 32 bits is written as 0.
    ASSERT_TRUE(w.saveConfig(
        R"({"orchId": 2147483648, "cpeId": 3000000000, "customerId": 4294967295, "commuServerAddr": "h:1"})"));
    EXPECT_EQ(guitest::readFile(path), "orchid=2147483648\ncpeid=3000000000\ncustomerid=4294967295\ncommaddr=h:1\n");
    fp = fopen(path.toLocal8Bit().constData(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(QN_ReadBasicConf(fp), 0);
    fclose(fp);
    EXPECT_EQ(g_AgentBaseConf.OrchId, 2147483648u);
    EXPECT_EQ(g_AgentBaseConf.DeviceId, 3000000000u);
    EXPECT_EQ(g_AgentBaseConf.CustomerId, 4294967295u);
    ASSERT_TRUE(w.saveConfig(R"({"orchId": 4294967296, "cpeId": 2.5, "customerId": 7, "commuServerAddr": "h:1"})"));
    EXPECT_EQ(guitest::readFile(path), "orchid=0\ncpeid=0\ncustomerid=7\ncommaddr=h:1\n");
}

TEST(DlgMainFiles, FilterCleaningTable)
{
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    struct Case {
        const char *name;
        QByteArray in;
        QByteArray cleaned;
    };
    const std::vector<Case> cases = {
        {"duplicates, numbers and nulls dropped, keys sorted",
         R"({"whiteIpSet":["10.0.0.0/8","10.0.0.0/8"],"ipSetMode":0,"blackIpSet":["1.1.1.1",2,null,"1.1.1.1"],"code":0})",
         R"({"blackIpSet":["1.1.1.1"],"code":0,"ipSetMode":0,"whiteIpSet":["10.0.0.0/8"]})"},
        {"no lists: only re-serialised", "{ \"ipSetMode\" : 1 }", R"({"ipSetMode":1})"},
        {"IPv6 lists cleaned as the IPv4 ones",
         R"({"whiteIpv6Set":["::/0","::/0"],"blackIpv6Set":["fd00::1",7,"fd00::1"],"ipSetMode":0})",
         R"({"blackIpv6Set":["fd00::1"],"ipSetMode":0,"whiteIpv6Set":["::/0"]})"},
        {"not JSON: unchanged", "not json", "not json"},
        {"an array: unchanged", "[1,2]", "[1,2]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.setFilterJsonRaw(c.in);
        w._removeDuplicatesJson();
        EXPECT_EQ(w.filterJsonRaw(), c.cleaned);
        // Rebuilding without comm servers (no lookups of this attempt) changes nothing more.
        w._rebuildFilterJson();
        EXPECT_EQ(w.filterJsonRaw(), c.cleaned);
        ASSERT_TRUE(w.saveFilter(w.filterJsonRaw()));
        EXPECT_EQ(guitest::readFile(prog.dir + "/filterConfig.conf").toUtf8(), c.cleaned + "\n");
    }
    EXPECT_EQ(DlgMain::shownList(""), "[]");
    EXPECT_EQ(DlgMain::shownList("1.1.1.1,2.2.2.2"), "1.1.1.1,2.2.2.2");
    EXPECT_EQ(DlgMain::shownList("1.1.1.1,2.2.2.2,3.3.3.3"), "1.1.1.1,2.2.2.2,3.3....");
}

// The comm servers are kept out of the tunnels in both families: an address literal (an IPv6 one
// in brackets too) without a lookup, each address in its own family's exclusive list.
TEST(DlgMainFiles, CommServerAddressesOfBothFamiliesAreExcluded)
{
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    QJsonObject reply{{"cpeId", 1},
                      {"customerId", 2},
                      {"commuServerAddr", "192.0.2.7:443"},
                      {"candidateCommServers", QJsonArray{"192.0.2.7:443", "[2001:db8::7]:8443"}}};
    ASSERT_TRUE(w.saveConfig(QJsonDocument(reply).toJson()));
    EXPECT_EQ(w.commServHost(), QStringList({"192.0.2.7", "2001:db8::7"}));
    w._getCommServIp();
    EXPECT_EQ(w.commServIp(), QStringList({"192.0.2.7", "2001:db8::7"})) << "literals need no lookup";
    struct Case {
        const char *name;
        QByteArray in, out;
    };
    const std::vector<Case> cases = {
        {"both exclusive lists", R"({"blackIpSet":["192.168.1.1"],"blackIpv6Set":[],"ipSetMode":0})",
         R"({"blackIpSet":["192.0.2.7","192.168.1.1"],"blackIpv6Set":["2001:db8::7"],"ipSetMode":0})"},
        {"the IPv4 list only: the IPv6 one is made", R"({"blackIpSet":[],"ipSetMode":0,"whiteIpv6Set":["::/0"]})",
         R"({"blackIpSet":["192.0.2.7"],"blackIpv6Set":["2001:db8::7"],"ipSetMode":0,"whiteIpv6Set":["::/0"]})"},
        {"the IPv6 list only", R"({"blackIpv6Set":["fd00::1"],"ipSetMode":0})",
         R"({"blackIpv6Set":["2001:db8::7","fd00::1"],"ipSetMode":0})"},
        {"no exclusive list: unchanged", R"({"ipSetMode":1,"whiteIpSet":["10.0.0.0/8"]})",
         R"({"ipSetMode":1,"whiteIpSet":["10.0.0.0/8"]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.setFilterJsonRaw(c.in);
        w._rebuildFilterJson();
        EXPECT_EQ(w.filterJsonRaw(), c.out);
    }
}

// A downloaded filter that cannot be written ends the attempt with its banner: left connecting,
// nothing would move it on, and a cancel would stay "Disconnecting" until the program restarts.
TEST(DlgMainFiles, UnwritableFilterEndsTheAttempt)
{
    LogToFile logToFile;
    ProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    seedSession(orch);
    const QJsonObject connectReply = acceptedConnect(orch, {{"siteTemplateId", "t1"}, {"mobileTrafficVersion", 3}});
    orch.script(QJsonObject{
        {"POST /api/mobile/v2/connect", QJsonObject{{"status", 200}, {"body", connectReply}}},
        {"GET /filter",
         QJsonObject{{"status", 200}, {"body", QJsonObject{{"ipSetMode", 0}, {"blackIpSet", QJsonArray{}}}}}}});
    // A folder in the file's place: it can be neither removed nor opened as the file.
    ASSERT_TRUE(QDir().mkpath(prog.dir + "/filterConfig.conf"));
    const int savedWait = DlgMain::lookupWaitMs;
    DlgMain::lookupWaitMs = 200;
    DlgMain w;
    EXPECT_TRUE(settled(w)) << w.connStatus();
    EXPECT_EQ(w.topPrompt()->promptText().toStdString(),
              "6018 Failed to save Datapath configuration file, please try again.");
    EXPECT_FALSE(prog.argv().contains("start")) << "quiltnet is not started without its filter";
    EXPECT_TRUE(w.form()->btnConnect->isEnabled());
    DlgMain::lookupWaitMs = savedWait;
}

// A connect reply that switches intranet mode on, then an attempt that fails before the intranet
// connection is up: the window leaves intranet mode with it, so Home shows the speed read-outs
// and no intranet notice. The rightful intranet connection still shows the notice.
TEST(DlgMainIntranet, FailedAttemptLeavesIntranetMode)
{
    struct Case {
        const char *name;
        const char *filterStatus; // the filter download's answer; "http": an address without TLS
        const char *unwritable;   // a folder in this file's place
        bool connects;
    };
    const std::vector<Case> cases = {
        {"filter download answered 500", "500", nullptr, false},
        {"filter address without TLS", "http", nullptr, false},
        {"zovorivu.conf cannot be written", "200", "zovorivu.conf", false},
        {"filterConfig.conf cannot be written", "200", "filterConfig.conf", false},
        {"intranet connection comes up", "200", nullptr, true},
    };
    const int savedWait = DlgMain::lookupWaitMs;
    DlgMain::lookupWaitMs = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir prog;
        guitest::OrchStandin orch;
        ASSERT_TRUE(orch.ok());
        seedSession(orch);
        QJsonObject more{{"mobileDetect", true}, {"siteTemplateId", "t1"}, {"mobileTrafficVersion", 3}};
        if (QByteArray(c.filterStatus) == "http")
            more.insert("mobileTrafficDownloadUrl", "http://127.0.0.1:1/filter");
        const QJsonObject filter{{"ipSetMode", 0}, {"blackIpSet", QJsonArray{}}};
        orch.script(QJsonObject{
            {"POST /api/mobile/v2/connect", QJsonObject{{"status", 200}, {"body", acceptedConnect(orch, more)}}},
            {"GET /filter", QJsonObject{{"status", QByteArray(c.filterStatus).toInt()}, {"body", filter}}}});
        if (c.unwritable != nullptr) {
            ASSERT_TRUE(QDir().mkpath(prog.dir + "/" + c.unwritable));
        }
        DlgMain w;
        w.show();
        auto *notice = w.findChild<QLabel *>("mobileDetectLabel");
        ASSERT_NE(notice, nullptr);
        if (c.connects) {
            ASSERT_TRUE(guitest::waitFor([&w]() { return w.connStatus() == DlgMain::CONNECTION; }, 20000));
            EXPECT_TRUE(notice->isVisible());
            EXPECT_FALSE(w.form()->labelDownSpeed->isVisible());
            EXPECT_FALSE(prog.argv().contains("start")) << "intranet mode starts no quiltnet";
            w.disconnect(false, ipc::DisConnNormalReason);
        } else {
            ASSERT_TRUE(settled(w)) << w.connStatus();
            EXPECT_FALSE(w.topPrompt()->promptText().isEmpty());
        }
        EXPECT_EQ(w.connStatus(), DlgMain::DISCONNECTION);
        w.showMenu(DlgMain::MENU_HOME);
        EXPECT_EQ(w.curMenuItem(), DlgMain::MENU_HOME);
        EXPECT_FALSE(notice->isVisible());
        EXPECT_TRUE(w.form()->labelDownSpeed->isVisible());
        EXPECT_TRUE(w.form()->labelUpKps->isVisible());
    }
    DlgMain::lookupWaitMs = savedWait;
}

// The heartbeat's failure watch of an intranet connection ends with it: left armed, it fired
// after the user's disconnect, set the window connecting and left a reconnection pending that
// the next disconnect notice would have started.
TEST(DlgMainIntranet, DisconnectDisarmsHeartbeatFailureWatch)
{
    ProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    seedSession(orch);
    const QJsonObject more{{"mobileDetect", true}, {"siteTemplateId", "t1"}, {"mobileTrafficVersion", 3}};
    orch.script(QJsonObject{
        {"POST /api/mobile/v2/connect", QJsonObject{{"status", 200}, {"body", acceptedConnect(orch, more)}}},
        {"GET /filter",
         QJsonObject{{"status", 200}, {"body", QJsonObject{{"ipSetMode", 0}, {"blackIpSet", QJsonArray{}}}}}}});
    const int savedWait = DlgMain::lookupWaitMs;
    DlgMain::lookupWaitMs = 200;
    DlgMain w;
    ASSERT_TRUE(guitest::waitFor([&w]() { return w.connStatus() == DlgMain::CONNECTION; }, 20000));
    // The reply carried no heartbeat address: every heartbeat fails, which arms the watch.
    w.heartBeat();
    QTimer *watch = w.timerFor("m_HeartBeatSendFailedTimer");
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->isActive());
    w.disconnect(false, ipc::DisConnNormalReason);
    EXPECT_EQ(w.connStatus(), DlgMain::DISCONNECTION);
    EXPECT_FALSE(watch->isActive());
    DlgMain::lookupWaitMs = savedWait;
}

TEST(DlgMainFiles, ChangedAccountClearsAgentDatabase)
{
    ProgramDir prog;
    seedSession();
    const QString db = prog.dir + "/PersistentConf.db";
    struct Case {
        const char *name;
        const char *customer;
        const char *user;
        bool deleted;
    };
    ConfigUtil::writeValue(ConfigUtil::OLD_CUSTOMERID, "");
    ConfigUtil::writeValue(ConfigUtil::OLD_USERNAME, "");
    const std::vector<Case> cases = {
        {"first start on the device", "1024", "alice@example.com", true},
        {"same customer and user", "1024", "alice@example.com", false},
        {"other customer, same user", "2048", "alice@example.com", true},
        {"user name differs in case", "2048", "Alice@example.com", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        guitest::writeFile(db, "db");
        ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, c.customer);
        ConfigUtil::writeValue(ConfigUtil::USERNAME, c.user);
        DlgMain w;
        EXPECT_EQ(!QFile::exists(db), c.deleted);
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::OLD_CUSTOMERID, "").toString(), c.customer);
        ASSERT_TRUE(settled(w));
    }
}

TEST(DlgMainMonitor, ProcessNames)
{
    auto proc = [](const char *cmd) {
        Util::ProcessInfo p;
        p.cmdline = cmd;
        return p;
    };
    EXPECT_TRUE(monitor::MonitorDatapath::datapathAlive({proc("bash"), proc("quiltnet_datapath -p /opt")}));
    EXPECT_TRUE(monitor::MonitorDatapath::datapathAlive({proc("quiltnet_agent")}));
    EXPECT_FALSE(monitor::MonitorDatapath::datapathAlive({proc("quiltnet_serviced"), proc("Quiltnet_datapath")}));
    EXPECT_FALSE(monitor::MonitorDatapath::datapathAlive({}));
}

TEST(DlgMainLayout, PagesAndIntranet)
{
    ProgramDir prog;
    seedSession();
    DlgMain w;
    ASSERT_TRUE(settled(w));
    w.show();
    Ui_DlgMain *ui = w.form();
    struct Case {
        DlgMain::MENU_ITEM page;
        QWidget *shown;
        QWidget *hidden;
    };
    const std::vector<Case> cases = {
        {DlgMain::MENU_LOG, ui->listViewLog, ui->btnConnect},
        {DlgMain::MENU_QUIT, ui->btnQuitApp, ui->listViewLog},
        {DlgMain::MENU_HOME, ui->btnConnect, ui->btnQuitApp},
        {DlgMain::MENU_SETTING, ui->labelTitleSetting, ui->btnConnect},
    };
    for (const Case &c : cases) {
        w.showMenu(c.page);
        EXPECT_TRUE(c.shown->isVisible()) << c.page;
        EXPECT_FALSE(c.hidden->isVisible()) << c.page;
    }
    EXPECT_TRUE(ui->toolBtnSetting->isChecked());
    EXPECT_FALSE(ui->toolBtnHome->isChecked());
    w.showMenu(DlgMain::MENU_HOME);
    EXPECT_FALSE(ui->labelQuantumText->isVisible()) << "no quantum text while not connected";

    // Quantum indicator texts.
    w.setConnStatus(DlgMain::CONNECTING);
    w.setConnStatus(DlgMain::CONNECTION);
    w.showMenu(DlgMain::MENU_HOME);
    w.updateQuantumUI();
    EXPECT_FALSE(ui->labelQuantumText->isVisible());
    w.disconnect(false, ipc::DisConnNormalReason);
}
