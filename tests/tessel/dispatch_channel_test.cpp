// The dispatch channel across processes: the datapath's stand-in (tests/stubs) serves, this
// process is the client, through the real client or a raw socket.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/common/run_process.h"
#include "tests/tessel/channel_test_util.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_mem.h"
#include "test_tessel_paths.h"

namespace {

// Length goes into the header exactly as given, so the tests can also build frames whose length is
// wrong. In a well-formed frame it counts the 8 header bytes as well: a 6-byte payload needs 14.
// The header is copied as it lies in memory, in host byte order.
std::string FrameBytes(uint8_t Version, uint8_t Module, uint16_t Type, uint32_t Length, const std::string &Payload = "")
{
    QN_DISPATCH_HDR hdr = {Version, Module, Type, Length};
    return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr)) + Payload;
}

// Reads one whole frame from a raw socket.
bool ReadFrame(int Fd, QN_DISPATCH_HDR *Hdr, std::string *Payload, int TimeoutMs = 20000)
{
    // The lower bound protects the subtraction below: a length of 3 minus 8 would wrap to almost 4
    // GiB. The upper bound of 16 MiB keeps a garbled header from causing a huge allocation.
    if (!qntest::RecvAll(Fd, Hdr, sizeof(*Hdr), TimeoutMs) || Hdr->Length < 8 || Hdr->Length > (1U << 24))
        return false;
    Payload->assign(Hdr->Length - 8, '\0');
    return qntest::RecvAll(Fd, &(*Payload)[0], Payload->size(), TimeoutMs);
}

class DispatchChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stub_.Start());
        QN_DispatchSetServerPort(stub_.dispatchPort(), stub_.notifyPort());
        mod_ = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
        ASSERT_GE(mod_, 0);
        g_MemModId = mod_;
    }
    void TearDown() override
    {
        // The client goes first: its sockets and receiver thread must be finished before the
        // memory module they may use is unregistered.
        QN_DispatchClientExit();
        QN_DispatchSetServerPort(54321, 54322);
        QN_MemModUnRegister(mod_);
        g_MemModId = -1;
        if (stub_.child().Running()) {
            EXPECT_EQ(stub_.Stop(), 0);
            EXPECT_EQ(stub_.Log().find("unregister with memory leak"), std::string::npos) << stub_.Log();
        }
    }

    // One request through the real client; the reply's payload in Reply.
    int Request(uint8_t Module, uint16_t Type, const std::string &Payload, std::string *Reply = nullptr)
    {
        // Allocated for exactly the payload's size. The result of the call below may be larger, as
        // in the version request, which sends nothing and gets text back.
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(static_cast<uint32_t>(Payload.size()));
        if (d == nullptr)
            return -12;
        QN_DispatchInitHdr(d, Module, Type);
        QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size()));
        // The reply comes back in the same descriptor that carried the request, so header and
        // payload are read from d again, and only after success. On an error Reply keeps its old
        // content.
        int ret = QN_DispatchConfigure(d);
        if (ret == 0 && Reply != nullptr)
            Reply->assign(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - 8);
        QN_DispatchFreeDesc(d);
        return ret;
    }
    // Returns either the client's own error or, when the exchange worked, the 32-bit code in the
    // reply. Both are plain numbers to the caller, so the size check is what reports a reply of
    // another shape; the copy is limited to the bytes that arrived.
    int32_t RequestCode(uint8_t Module, uint16_t Type, const std::string &Payload = "")
    {
        std::string reply;
        int ret = Request(Module, Type, Payload, &reply);
        if (ret != 0)
            return ret;
        EXPECT_EQ(reply.size(), 4u);
        int32_t code = 0;
        memcpy(&code, reply.data(), std::min<size_t>(4, reply.size()));
        return code;
    }
    // Asks the stand-in to push a notification.
    int32_t Notify(uint8_t Module, uint16_t Type, const std::string &Data)
    {
        std::string p(1, static_cast<char>(Module));
        p.append(reinterpret_cast<const char *>(&Type), 2);
        return RequestCode(QN_DISPATCH_MOD_DATAPATH, 2, p + Data);
    }
    int CountInLog(const std::string &Text)
    {
        std::string log = stub_.Log();
        int n = 0;
        for (size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1))
            n++;
        return n;
    }
    std::string Version() { return "Version:6.1.0.1436    Version Type:release\n"; }

    qntest::DpStub stub_;
    int mod_ = -1;
};

} // namespace

TEST_F(DispatchChannelTest, DiagnosticsModuleAcrossProcesses)
{
    std::string reply;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, "", &reply), 0);
    EXPECT_EQ(reply, Version());
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_MEMUSEAGE, "", &reply), 0);
    EXPECT_TRUE(qntest::Matches(reply, "(.*\n)?dispatch_server [0-9]+ [0-9]+ 0 0\n(.*\n)?")) << reply;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_MEMPOOLUSEAGE, "", &reply), 0);
    EXPECT_EQ(reply.rfind("PoolName", 0), 0u);
    // This request type hands the payload back unchanged.
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_DISPATCH_BUF, "as it was", &reply), 0);
    EXPECT_EQ(reply, "as it was");
}

TEST_F(DispatchChannelTest, ModulesWithoutHandlerAnswerMinusOne)
{
    for (uint8_t module : {0, 10, 14, 15})
        EXPECT_EQ(RequestCode(module, 1, "anything"), -1) << static_cast<int>(module);
}

TEST_F(DispatchChannelTest, EchoesTenThousandBytes)
{
    std::string payload(10000, '\0');
    // The pattern repeats only every 256 bytes, as 7 is odd, so a piece that is lost, doubled or
    // slightly shifted shows up in the comparison.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>(i * 7 + 3);
    std::string reply;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DATAPATH, 1, payload, &reply), 0);
    EXPECT_EQ(reply, payload);
    // The connection carries on with a small one.
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DATAPATH, 1, "small", &reply), 0);
    EXPECT_EQ(reply, "small");
}

TEST_F(DispatchChannelTest, MalformedFramesEndTheirConnectionUnanswered)
{
    // The first three rows each change one field of the valid version request (version 0, module
    // 1, type 3, length 8). The last announces more than 64 MiB but sends only a few bytes, so the
    // server has to decide by the header and not wait for the rest.
    struct {
        const char *Name;
        std::string Bytes;
    } cases[] = {
        {"version 1", FrameBytes(1, 1, 3, 8)},
        {"module 17", FrameBytes(0, 17, 3, 8)},
        {"length 0xFFFFFFFF", FrameBytes(0, 1, 3, 0xFFFFFFFFU)},
        {"length above 64 MiB", FrameBytes(0, 3, 1, (64U << 20) + 9, "start of a huge payload")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // A new connection for each case, because the server closes the one that carried the bad
        // frame.
        int fd = qntest::ConnectLoopback(stub_.dispatchPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(qntest::SendAll(fd, c.Bytes.data(), c.Bytes.size()));
        EXPECT_TRUE(qntest::ClosedWithoutReply(fd, 20000));
        close(fd);
    }
    // A peer that goes away after 3 header bytes only ends its own connection. It is served
    // once first: a peer already gone when the server looks at it is refused before reading.
    int fd = qntest::ConnectLoopback(stub_.dispatchPort());
    std::string version = FrameBytes(0, 1, 3, 8);
    QN_DISPATCH_HDR hdr;
    std::string payload;
    ASSERT_TRUE(qntest::SendAll(fd, version.data(), version.size()));
    ASSERT_TRUE(ReadFrame(fd, &hdr, &payload)) << stub_.Log();
    // Three of the eight header bytes, then the close: the server is left in the middle of a
    // header.
    ASSERT_TRUE(qntest::SendAll(fd, version.data(), 3));
    close(fd);
    EXPECT_TRUE(qntest::WaitFor([&] { return CountInLog("Peer sokect is closed") >= 1; }, 20000)) << stub_.Log();

    // The real client must still be served after all of this.
    std::string reply;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, "", &reply), 0);
    EXPECT_EQ(reply, Version());
}

TEST_F(DispatchChannelTest, LengthBelowEightIsAnEmptyRequest)
{
    int fd = qntest::ConnectLoopback(stub_.dispatchPort());
    ASSERT_GE(fd, 0);
    // The length field says 3, less than the header itself. Taken literally the payload would have
    // a negative size; the server treats it as none and sends the usual answer.
    std::string req = FrameBytes(0, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, 3);
    ASSERT_TRUE(qntest::SendAll(fd, req.data(), req.size()));
    QN_DISPATCH_HDR hdr;
    std::string payload;
    ASSERT_TRUE(ReadFrame(fd, &hdr, &payload));
    EXPECT_EQ(hdr.Module, QN_DISPATCH_MOD_DISPATCH);
    EXPECT_EQ(hdr.Type, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION);
    EXPECT_EQ(hdr.Length, 8 + Version().size());
    EXPECT_EQ(payload, Version());
    close(fd);
}

TEST_F(DispatchChannelTest, AFifthClientIsClosedUntilASlotFrees)
{
    std::string req = FrameBytes(0, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, 8);
    // A connection counts as served only when the complete version text comes back; being accepted
    // is not enough, since a surplus client may be accepted and then closed.
    auto served = [&](int fd) {
        QN_DISPATCH_HDR hdr;
        std::string payload;
        return qntest::SendAll(fd, req.data(), req.size()) && ReadFrame(fd, &hdr, &payload, 10000) &&
               payload == Version();
    };
    qntest::ExpectClientsPerPort(stub_.dispatchPort(), QN_DISPATCH_MAX_CONN, served);
}

TEST_F(DispatchChannelTest, NotificationReachesThreeClientsIdentically)
{
    int fds[3];
    for (int &fd : fds) {
        fd = qntest::ConnectLoopback(stub_.notifyPort());
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(qntest::WaitFor([&] { return CountInLog("Accept notify socket") >= 3; }, 20000));
    // The accept is logged before the slot is filled: wait until the third one is filled, too.
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i);
    std::string want = FrameBytes(0, 5, 77, 1008, data);
    // A notification pushed before the third slot is filled never reaches that client, so the push
    // is repeated until it does. The short 300 ms read lets the next try follow quickly.
    ASSERT_TRUE(qntest::WaitFor(
        [&] {
            if (Notify(5, 77, data) != 0)
                return false;
            // 8 header bytes plus the 1000 bytes of data.
            char b[1008];
            return qntest::RecvAll(fds[2], b, sizeof(b), 300);
        },
        20000));
    for (int i = 0; i < 2; i++) {
        std::string got(want.size(), '\0');
        ASSERT_TRUE(qntest::RecvAll(fds[i], &got[0], got.size(), 2000));
        // Earlier tries may have reached these already: read until the last one.
        while (!qntest::Silent(fds[i], 200))
            ASSERT_TRUE(qntest::RecvAll(fds[i], &got[0], got.size(), 2000));
        EXPECT_EQ(got, want) << i;
    }
    // One more, now that all three listen: each gets exactly the same bytes.
    ASSERT_EQ(Notify(5, 78, "second"), 0);
    std::string second = FrameBytes(0, 5, 78, 14, "second");
    for (int fd : fds) {
        std::string got(second.size(), '\0');
        ASSERT_TRUE(qntest::RecvAll(fd, &got[0], got.size(), 2000));
        EXPECT_EQ(got, second);
        // Silence after the frame shows that no client got it twice.
        EXPECT_TRUE(qntest::Silent(fd, 100));
        close(fd);
    }
}

TEST_F(DispatchChannelTest, RequestTimesOutAgainstASilentServer)
{
    qntest::ProcessLog log;
    // Takes connections, but nobody ever reads or answers.
    qntest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // The notify port can be 0 because a plain request uses only the dispatch connection.
    QN_DispatchSetServerPort(silent.port(), 0);

    int64_t start = qntest::NowMs();
    // -110 is ETIMEDOUT on Linux: the connect and the send succeed, and only the answer never
    // comes.
    EXPECT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, ""), -110);
    int64_t took = qntest::NowMs() - start;
    // Not before the 5 s read limit; the upper bound only says it does not hang.
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 60000);
    // Keeping the socket would let a late answer be read as the reply to the next request.
    EXPECT_EQ(g_DispatchConfigSock, -1) << "the dead connection is dropped";
    EXPECT_NE(log.Text().find("Try read failed with 5 times!"), std::string::npos);
}

TEST_F(DispatchChannelTest, ConnectionRefusedThenReconnected)
{
    std::vector<uint16_t> unused = qntest::FreePorts(1);
    // No process listens on this port, so connecting fails at once with -111, ECONNREFUSED on
    // Linux.
    QN_DispatchSetServerPort(unused[0], 0);
    EXPECT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, ""), -111);
    // Nothing is reset in between: the failed attempt must leave the client able to connect to the
    // new port with its next request.
    QN_DispatchSetServerPort(stub_.dispatchPort(), stub_.notifyPort());
    std::string reply;
    EXPECT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, "", &reply), 0);
    EXPECT_EQ(reply, Version());
}

TEST_F(DispatchChannelTest, AFailedStartUndoesItself)
{
    std::vector<uint16_t> unused = qntest::FreePorts(1);
    // The first connection is refused here, so the start fails before the notify port matters.
    QN_DispatchSetServerPort(unused[0], static_cast<uint16_t>(unused[0] + 1));
    EXPECT_EQ(QN_DispatchClientInit(), -111);
    EXPECT_FALSE(QN_DispatchClientIsInited());
    EXPECT_EQ(g_DispatchConfigSock, -1);
    // Nothing listens on the notify port: the start fails there and closes the first connection.
    QN_DispatchSetServerPort(stub_.dispatchPort(), unused[0]);
    EXPECT_EQ(QN_DispatchClientInit(), -111);
    EXPECT_FALSE(QN_DispatchClientIsInited());
    EXPECT_EQ(g_DispatchConfigSock, -1);
    // A failed start must not leave its receiver thread behind either.
    EXPECT_EQ(qntest::CountThreads("NotifyClient"), 0);
}

TEST_F(DispatchChannelTest, ASlowReplyArrivesAndIsLogged)
{
    qntest::ProcessLog log;
    // A slow exchange is still a success: the code is 0, and the delay shows only as a log line.
    EXPECT_EQ(RequestCode(QN_DISPATCH_MOD_DATAPATH, 3, "2500"), 0);
    std::string text = log.Text();
    // The figures depend on the machine's load; the line's shape does not.
    EXPECT_TRUE(qntest::Matches(text, "(.*\n)?.*QN_DispatchConfigure: timeout! module=3, type=3, \\[lock=[0-9]+ms, "
                                      "send=[0-9]+ms, recv=[0-9]+ms\\]\n(.*\n)?"))
        << text;
}

TEST_F(DispatchChannelTest, ClientReceivesNotificationsAndAnswersThem)
{
    // Static because the handler is a lambda without captures, as a plain function pointer
    // requires, and so cannot reach locals. The mutex is needed as notifications are handled on
    // the client's receiver thread while the test reads the list here.
    static std::mutex m;
    static std::vector<std::string> got;
    // Statics keep their content when the test is repeated in one process.
    got.clear();
    auto handler = [](QN_DISPATCH_DESC *d) -> QN_DISPATCH_DESC * {
        std::lock_guard<std::mutex> g(m);
        got.push_back(std::to_string(QN_DispatchHeader(d)->Type) + ":" +
                      std::string(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - 8));
        return d;
    };
    ASSERT_EQ(QN_DispatchClientInit(), 0);
    EXPECT_TRUE(QN_DispatchClientIsInited());
    EXPECT_EQ(QN_DispatchClientInit(), 0) << "a second start is harmless";
    ASSERT_EQ(QN_DispatchClientAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, handler), 0);
    // A second handler for the same module is refused and does not replace the first.
    EXPECT_EQ(QN_DispatchClientAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, handler), -52);
    auto count = [&] {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    };
    ASSERT_TRUE(qntest::WaitFor([&] { return CountInLog("Accept notify socket") >= 1; }, 20000));
    // The client's notify slot is filled right after the accept is logged.
    ASSERT_TRUE(qntest::WaitFor(
        [&] {
            // A push made before the slot is filled is lost, so it is repeated until one arrives.
            // More than one "first" may get through, which is why the next step counts from the
            // current number and not from 1.
            Notify(QN_DISPATCH_MOD_DATAPATH, 9, "first");
            return qntest::WaitFor([&] { return count() > 0; }, 200);
        },
        20000));
    // A module without a handler is dropped; the next one still arrives.
    size_t before = count();
    ASSERT_EQ(Notify(QN_DISPATCH_MOD_ACS, 1, "dropped"), 0);
    ASSERT_EQ(Notify(QN_DISPATCH_MOD_DATAPATH, 10, "second"), 0);
    // Exactly one more: "dropped" was pushed first, so had it reached a handler, the count would
    // be one too high.
    ASSERT_TRUE(qntest::WaitFor([&] { return count() == before + 1; }, 20000));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(got.back(), "10:second");
    }

    QN_DispatchNotifyReply(QN_DISPATCH_MOD_QNCONN, 4, "answer", 6);
    std::string reply;
    EXPECT_TRUE(qntest::WaitFor(
        [&] { return Request(QN_DISPATCH_MOD_DATAPATH, 4, "", &reply) == 0 && reply == "answer"; }, 20000));

    QN_DispatchClientDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, handler);
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_DATAPATH), nullptr);
}

TEST_F(DispatchChannelTest, ReceiverReconnectsAfterADatapathRestart)
{
    // Atomic because the receiver thread increments it while the test polls; static for the same
    // reason as in the test above.
    static std::atomic<int> seen{0};
    seen = 0;
    auto handler = [](QN_DISPATCH_DESC *d) -> QN_DISPATCH_DESC * {
        seen++;
        return d;
    };
    ASSERT_EQ(QN_DispatchClientInit(), 0);
    ASSERT_EQ(QN_DispatchClientAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, handler), 0);
    // The ports are not set again, so the client can only find the new process on the old ones.
    ASSERT_TRUE(stub_.Restart());
    // The receiver notices the closed connection and reconnects within its 2 s pause.
    EXPECT_TRUE(qntest::WaitFor(
        [&] {
            // The request connection was cut by the restart as well, so this call may fail at
            // first; its result is ignored and the loop tries again.
            Notify(QN_DISPATCH_MOD_DATAPATH, 1, "after restart");
            return qntest::WaitFor([&] { return seen > 0; }, 200);
        },
        8000));
    QN_DispatchClientDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, handler);
}

TEST_F(DispatchChannelTest, StopEndsTheReceiverEvenWhileItReconnects)
{
    ASSERT_EQ(QN_DispatchClientInit(), 0);
    auto receiverRuns = [] {
        for (const auto &n : qntest::ThreadNames())
            if (n == "NotifyClient")
                return true;
        return false;
    };
    EXPECT_TRUE(qntest::WaitFor(receiverRuns, 2000));
    EXPECT_EQ(stub_.Stop(), 0);
    // Nothing listens now: the receiver keeps trying every 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t start = qntest::NowMs();
    QN_DispatchClientExit();
    // The limit lies below the 2 s pause, so Exit has to wake the receiver and cannot simply wait
    // for it to finish sleeping.
    EXPECT_LT(qntest::NowMs() - start, 1500);
    EXPECT_FALSE(receiverRuns());
    EXPECT_FALSE(QN_DispatchClientIsInited());
    EXPECT_EQ(g_DispatchNotify.Sock, -1);
}

TEST_F(DispatchChannelTest, LogLevelsChangeByName)
{
    // Module names match in either case. A level alone leaves the other two numbers as they were,
    // so DATAPATH is listed as (1,5,30), while ENGINE gets all three from the request.
    EXPECT_EQ(RequestCode(QN_DISPATCH_MOD_LOG, QN_DISPATCH_TYPE_LOG_CONFIG, "datapath=1 ENGINE=3,10,200"), 0);
    std::string listing;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_LOG, QN_DISPATCH_TYPE_LOG_GET, "", &listing), 0);
    EXPECT_EQ(listing, "ACS(3,5,30)   DATAPATH(1,5,30)   SECURITY(2,5,30)   ENGINE(3,10,200)   "
                       "SecurityEngine(2,5,150)   Default(2,5,150)   \n"
                       "\nlevel: trace(0) debug(1) info(2) warning(3) error(4) critical(5) disable(6)\n"
                       "set log level and ratelimit: echo \"<module>\"=<loglevel[,interval,burst]>\n");
    // The types on both sides of the valid range are refused, even with a text that would be a
    // valid setting.
    EXPECT_EQ(RequestCode(QN_DISPATCH_MOD_LOG, QN_DISPATCH_TYPE_LOG_UNSPEC, "acs=1"), -22);
    EXPECT_EQ(RequestCode(QN_DISPATCH_MOD_LOG, QN_DISPATCH_TYPE_LOG_MAX, "acs=1"), -22);
}

namespace {

// Runs the stand-in's client as user 65534.
std::string RunClientAsNobody(const std::string &Option, uint16_t Port)
{
    // setpriv drops the user, the group and the supplementary groups before it runs the client, so
    // the server sees the connection as coming from uid 65534. If the start fails the result is
    // empty, which matches none of the expected outputs.
    qntest::Child c;
    if (!c.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  QnTestCopyForOtherUser(QN_DP_STUB_PATH), "client", Option, std::to_string(Port)}))
        return "";
    std::string out = c.ReadAll(15000);
    c.Stop(2000);
    return out;
}

} // namespace

TEST_F(DispatchChannelTest, OtherUsersAreClosedUnanswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    std::string out = RunClientAsNobody("--dispatch-port", stub_.dispatchPort());
    // Any error number will do, because how a closed connection shows up depends on whether the
    // client is sending or reading at that moment. Only the timeout is ruled out below.
    ASSERT_TRUE(qntest::Matches(out, "dispatch=-[0-9]+\n")) << out;
    EXPECT_NE(out, "dispatch=-110\n") << "closed at once, not left waiting";
    EXPECT_TRUE(qntest::WaitFor([&] { return CountInLog("Refuse config socket, peer 127.0.0.1:") == 1; }, 2000));
    EXPECT_EQ(CountInLog(" of uid 65534\n"), 1) << stub_.Log();

    // Root still gets through.
    std::string reply;
    ASSERT_EQ(Request(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION, "", &reply), 0);
}

TEST_F(DispatchChannelTest, TheOwnerIsServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    EXPECT_EQ(stub_.Stop(), 0);
    ASSERT_TRUE(stub_.Start(65534));
    EXPECT_EQ(RunClientAsNobody("--dispatch-port", stub_.dispatchPort()), "dispatch=0\n");
    // The log is checked as well, so that a refused first attempt followed by a successful one
    // would not pass.
    EXPECT_EQ(CountInLog("Refuse"), 0);
}
