// The control sockets: frame checks, credential classes, the owner text, and a client and a
// server talking inside a private network namespace (abstract names belong to the namespace,
// so a daemon running on the host is never reached).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/ctrl_frame.h"
#include "service/ctrl_sock.h"
#include "service/service_client.h"

namespace {

std::vector<uint8_t> Frame(uint8_t Flags, uint8_t Type, const std::string &Payload)
{
    std::vector<uint8_t> f(QN_CFG_TLV_HDR_LEN + Payload.size());
    QN_CfgTlvPutHdr(f.data(), Flags, Type, static_cast<uint16_t>(Payload.size()));
    memcpy(f.data() + QN_CFG_TLV_HDR_LEN, Payload.data(), Payload.size());
    return f;
}

TEST(CtrlFrame, Check)
{
    struct Case {
        std::vector<uint8_t> bytes;
        QN_CFG_TLV_CHECK check;
        size_t len;
    };
    std::vector<uint8_t> big = Frame(3, 2, std::string(QN_CFG_TLV_PAYLOAD_MAX, 'x'));
    std::vector<uint8_t> tooLong = {3, 2, 0xfd, 0x3f}; // 16381
    std::vector<uint8_t> two = Frame(3, 2, "ab");
    std::vector<uint8_t> more = Frame(3, 2, "c");
    two.insert(two.end(), more.begin(), more.end());
    const Case cases[] = {
        {{}, QN_CFG_TLV_EMPTY, 0},
        {{3}, QN_CFG_TLV_PARTIAL, 0},
        {{3, 2, 5}, QN_CFG_TLV_PARTIAL, 0},
        {{0, 0, 0, 0}, QN_CFG_TLV_COMPLETE, 4},
        {{3, 2, 3, 0, 'a', 'b'}, QN_CFG_TLV_PARTIAL, 0},
        {Frame(3, 2, "abc"), QN_CFG_TLV_COMPLETE, 7},
        {two, QN_CFG_TLV_COMPLETE, 6},
        {big, QN_CFG_TLV_COMPLETE, QN_CFG_TLV_FRAME_MAX},
        {tooLong, QN_CFG_TLV_TOO_LONG, 0},
    };
    for (const Case &c : cases) {
        size_t len = 99;
        EXPECT_EQ(QN_CfgTlvCheck(c.bytes.data(), c.bytes.size(), &len), c.check) << c.bytes.size();
        EXPECT_EQ(len, c.len);
    }
}

TEST(CtrlSock, CredentialClasses)
{
    struct Case {
        uid_t uid;
        gid_t gid;
        uid_t ownerUid;
        gid_t ownerGid;
        int cls;
    };
    const Case cases[] = {
        {0, 1000, 0, 0, QN_UDS_CRED_CLASS_OWNER},       // root user
        {1000, 0, 0, 0, QN_UDS_CRED_CLASS_OWNER},       // root group
        {1000, 1000, 1000, 0, QN_UDS_CRED_CLASS_OWNER}, // the owner user
        {1001, 1000, 1000, 1000, QN_UDS_CRED_CLASS_GROUP}, {1001, 1001, 1000, 1000, QN_UDS_CRED_CLASS_NONE},
        {65534, 65534, 0, 0, QN_UDS_CRED_CLASS_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_BaseCfgUdsCredClass(c.uid, c.gid, c.ownerUid, c.ownerGid), c.cls) << c.uid << ":" << c.gid;
}

TEST(CtrlSock, OwnerText)
{
    struct Case {
        const char *text;
        int ret;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {
        {"", 0, 7, 8},        // nothing changes
        {"1000", 0, 1000, 8}, // the group keeps its value
        {":1001", 0, 7, 1001},
        {"0x10:0x20", 0, 16, 32},
        {"root:root", 0, 0, 0},
        {"no-such-user-qn", 2, 7, 8}, // refused, not taken as root
        {":no-such-group-qn", 2, 7, 8},
        {"-1", 2, 7, 8},
    };
    for (const Case &c : cases) {
        QN_BaseCfgSockServerSetOwner(7, 8, 0);
        EXPECT_EQ(_QNEnv_SetOwner(c.text), c.ret) << c.text;
        EXPECT_EQ(_QN_BaseCfgUds.OwnerUid, c.uid) << c.text;
        EXPECT_EQ(_QN_BaseCfgUds.OwnerGid, c.gid) << c.text;
    }
    std::string longName(128, 'u');
    EXPECT_EQ(_QNEnv_SetOwner(longName.c_str()), 22);
    QN_BaseCfgSockServerSetOwner(0, 0, 0);
}

// Runs Body on a thread of its own network namespace, with the daemon's server (id 1) served by
// a second thread of that namespace until Body returns or a command ends the loop.
class PrivateServer {
public:
    std::vector<std::string> commands;
    int handlerResult = 0;
    std::string replyText;
    std::atomic<bool> loopEnded{false};
    bool skipped = false;

    void Run(const std::function<void()> &Body)
    {
        std::thread outer([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                skipped = true;
                return;
            }
            ASSERT_EQ(QN_BaseCfgSockServerCreate(QN_UDS_ID_MONITOR), 0);
            QN_BaseCfgSockServerSetCmdHandler(Handler, this);
            std::atomic<bool> stop{false};
            std::thread server([&] {
                while (!stop) {
                    struct pollfd fds[6];
                    int n = QN_BaseCfgSockInitPollFds(fds, 5);
                    int ready = poll(fds, static_cast<nfds_t>(n), QN_BaseCfgSockPollTimeoutMs(50));
                    if (ready > 0 && QN_BaseCfgSockProcessPollFds(fds, n, ready) == -1) {
                        loopEnded = true;
                        return;
                    }
                }
            });
            Body();
            stop = true;
            server.join();
            QN_BaseCfgSockServerDestroy();
        });
        outer.join();
    }

private:
    static int Handler(const char *Cmd, void *Arg)
    {
        auto *self = static_cast<PrivateServer *>(Arg);
        self->commands.push_back(Cmd);
        if (!self->replyText.empty())
            QN_BaseCfgSockReplyText("%s", self->replyText.c_str());
        return self->handlerResult;
    }
};

TEST(CtrlSock, StartTextKeepsEverythingAfterEquals)
{
    PrivateServer s;
    QN_MOBILE_DEV_INFO dev = {};
    snprintf(dev.Sn, sizeof(dev.Sn), "SN1");
    snprintf(dev.Token, sizeof(dev.Token), "tok=en==");
    snprintf(dev.Domains, sizeof(dev.Domains), "a.example,b.example");
    int ret = -1;
    s.Run([&] {
        const char *words[] = {"start", "dropped"};
        ret = QN_IssueUdsCommandToService(words, 2, &dev);
    });
    if (s.skipped)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(s.commands, (std::vector<std::string>{"start SN1 tok=en== a.example,b.example"}));
}

TEST(CtrlSock, SeveralCommandsOverOneConnection)
{
    PrivateServer s;
    int ret = -1;
    s.Run([&] {
        const char *words[] = {"one", "", "/", "two=2"};
        ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 4, words, 2000, -1, nullptr);
    });
    if (s.skipped)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(ret, 0);
    // Empty and "/" are answered by the server itself.
    EXPECT_EQ(s.commands, (std::vector<std::string>{"one", "two=2"}));
}

TEST(CtrlSock, FailedCommandIsAnsweredAndServingGoesOn)
{
    PrivateServer s;
    s.handlerResult = -12;
    int ret = -1, again = -1;
    s.Run([&] {
        const char *words[] = {"start x y"};
        ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 1, words, 2000, -1, nullptr);
        again = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 1, words, 2000, -1, nullptr);
    });
    if (s.skipped)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(ret, 12); // the client does not report success
    EXPECT_EQ(again, 12);
    EXPECT_FALSE(s.loopEnded);
}

TEST(CtrlSock, HandlerTextReachesTheClientBeforeTheResult)
{
    PrivateServer s;
    s.handlerResult = -2;
    s.replyText = "the GUI socket /x/UI_SOCKET is missing\n";
    int ret = -1;
    char *reply = nullptr;
    s.Run([&] {
        const char *words[] = {"start x y"};
        ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 1, words, 2000, -1, &reply);
    });
    if (s.skipped)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(ret, 2);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "the GUI socket /x/UI_SOCKET is missing\n");
    free(reply);
}

// A handler's text longer than one frame (an agent's dump) reaches the client whole, in order,
// at every length around the frames' bounds.
TEST(CtrlSock, LongHandlerTextReachesTheClientWhole)
{
    for (size_t len : {size_t{QN_CFG_TLV_PAYLOAD_MAX - 1}, size_t{QN_CFG_TLV_PAYLOAD_MAX},
                       size_t{QN_CFG_TLV_PAYLOAD_MAX + 1}, size_t{65526}}) {
        SCOPED_TRACE(len);
        PrivateServer s;
        for (size_t i = 0; s.replyText.size() < len; i++)
            s.replyText += "line " + std::to_string(i) + "\n";
        s.replyText.resize(len);
        int ret = -1;
        char *reply = nullptr;
        s.Run([&] {
            const char *words[] = {"dump"};
            ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 1, words, 2000, -1, &reply);
        });
        if (s.skipped)
            GTEST_SKIP() << "no private network namespace";
        EXPECT_EQ(ret, 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(strlen(reply), len);
        EXPECT_TRUE(reply == s.replyText) << "the text came back changed or cut";
        free(reply);
    }
}

TEST(CtrlSock, QuitEndsTheLoopWithoutAnswer)
{
    PrivateServer s;
    int ret = -1;
    s.Run([&] {
        const char *words[] = {"quit=whatever"};
        ret = QN_BaseCfgSockCommand(QN_UDS_ID_MONITOR, 1, words, 2000, -1, nullptr);
        for (int i = 0; i < 100 && !s.loopEnded; i++)
            usleep(10000);
    });
    if (s.skipped)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_TRUE(s.loopEnded);
    // Completes when the server closes the connection (0), or at the receive time-out (11).
    EXPECT_TRUE(ret == 0 || ret == 11) << ret;
    EXPECT_TRUE(s.commands.empty());
}

TEST(CtrlSock, ClientWithoutServer)
{
    int ret = -1;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            ret = -2;
            return;
        }
        const char *words[] = {"stop"};
        ret = QN_IssueUdsCommand(QN_UDS_ID_MONITOR, words, 1, nullptr);
    });
    t.join();
    if (ret == -2)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(ret, ECONNREFUSED);
}

} // namespace
