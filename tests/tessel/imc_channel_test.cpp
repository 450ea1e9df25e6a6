// IMC frames, and the IMC channel across processes: the datapath's stand-in (tests/stubs)
// serves, this process is the configuration client or a raw socket.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/run_process.h"
#include "tests/tessel/channel_test_util.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_report_client.h"
#include "test_tessel_paths.h"

namespace {

// Builds a request as raw bytes. PayloadBytes is not compared with Payload, so a test can announce
// a length that it does not send; for a well-formed request the caller must pass the matching
// size.
std::string ReqBytes(uint8_t Mod, uint16_t OpType, uint64_t PayloadBytes, const std::string &Payload = "")
{
    QN_IMC_REQ_HDR hdr;
    // Clears the reserved bytes too, so the frame's content does not depend on what the stack
    // held.
    memset(&hdr, 0, sizeof(hdr));
    hdr.Mod = Mod;
    hdr.OpType = OpType;
    hdr.PayloadBytes = PayloadBytes;
    return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr)) + Payload;
}

// Reads one reply from a raw socket.
bool ReadReply(int Fd, QN_IMC_REPLY_HDR *Hdr, std::string *Payload, int TimeoutMs = 5000)
{
    // Lengths above 16 MiB count as a failure, so a garbled header cannot make the test allocate
    // whatever size it names.
    if (!qntest::RecvAll(Fd, Hdr, sizeof(*Hdr), TimeoutMs) || Hdr->PayloadBytes > (1U << 24))
        return false;
    Payload->assign(static_cast<size_t>(Hdr->PayloadBytes), '\0');
    // For an empty payload the address is that of the string's terminator and zero bytes are asked
    // for, so a bare header still reads as a full reply.
    return qntest::RecvAll(Fd, &(*Payload)[0], Payload->size(), TimeoutMs);
}

// Holds one use of the flex message module for a scope. The release runs only after an init that
// succeeded, which keeps the user count balanced even when an ASSERT leaves the test early.
class FlexMsgUser {
public:
    FlexMsgUser() { ok_ = QN_FlexMsgInit() == 0; }
    ~FlexMsgUser()
    {
        if (ok_)
            QN_FlexMsgRelease();
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

} // namespace

TEST(ImcFrame, RequestPiecesAddUp)
{
    FlexMsgUser user;
    ASSERT_TRUE(user.ok());
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    ASSERT_NE(m, nullptr);
    // Dirties the header's place first; on a fresh buffer that happens to be zero, the check of
    // the reserved bytes would prove nothing.
    memset(m->FlexBuf, 0xEE, 16);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_RULE, 300);
    EXPECT_EQ(m->Pos, 16u);
    std::string a(100, 'a'), b(28, 'b');
    ASSERT_EQ(QN_ImcSafeSetRequestPayload(m, a.data(), a.size()), 0);
    ASSERT_EQ(QN_ImcSafeSetRequestPayload(m, b.data(), b.size()), 0);
    // Points into FlexBuf, so it is good only until an append moves the buffer; after the large
    // append the header is looked up again.
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(m);
    EXPECT_EQ(hdr->Mod, QN_IMC_MOD_RULE);
    EXPECT_EQ(hdr->OpType, 300);
    // The payload length adds up over the appends, 100 + 28 = 128, while Pos includes the 16
    // header bytes and stands at 144.
    EXPECT_EQ(hdr->PayloadBytes, 128u);
    EXPECT_EQ(m->Pos, 144u);
    // Reserved bytes go out as zeros, not as whatever the buffer held.
    EXPECT_EQ(std::string(m->FlexBuf + 1, 1), std::string(1, '\0'));
    EXPECT_EQ(std::string(m->FlexBuf + 4, 4), std::string(4, '\0'));
    EXPECT_EQ(std::string(m->FlexBuf + 16, 128), a + b);

    // A large append moves the buffer; the header moves with it.
    std::string big(10000, 'c');
    ASSERT_EQ(QN_ImcSafeSetRequestPayload(m, big.data(), big.size()), 0);
    EXPECT_EQ(QN_ImcRequestHdr(m)->PayloadBytes, 10128u);
    EXPECT_EQ(m->Pos, 10144u);

    // Turns the same message into a reply: Pos falls back to the bare header and the 10128 request
    // bytes no longer count.
    QN_ImcReplyInitHdr(m, -2);
    EXPECT_EQ(m->Pos, 16u);
    EXPECT_EQ(QN_ImcReplyHdr(m)->RetCode, -2);
    EXPECT_EQ(QN_ImcReplyHdr(m)->PayloadBytes, 0u);
    ASSERT_EQ(QN_ImcSafeSetReplyPayload(m, "xyz", 3), 0);
    EXPECT_EQ(QN_ImcReplyHdr(m)->PayloadBytes, 3u);
    EXPECT_EQ(std::string(QN_ImcReplyPayload(m), 3), "xyz");
    QN_FlexMsgFree(m);
}

TEST(ImcFrame, ModuleCheckAndPorts)
{
    QN_IMC_REQ_HDR hdr;
    memset(&hdr, 0, sizeof(hdr));
    // The comma expression stores the module and then yields the header's address. Module 9 passes
    // although it may have no handler: this check is about the range, and a missing handler is
    // answered later with -38.
    for (int mod : {0, 9, 24})
        EXPECT_TRUE(QN_ImcCheckReqHdr((hdr.Mod = static_cast<uint8_t>(mod), &hdr))) << mod;
    for (int mod : {25, 200, 255})
        EXPECT_FALSE(QN_ImcCheckReqHdr((hdr.Mod = static_cast<uint8_t>(mod), &hdr))) << mod;

    uint16_t config = 0, report = 0;
    // Expects the default ports, so the tests that set others must put these two back when they
    // end.
    QN_ImcGetServerPort(&config, &report);
    EXPECT_EQ(config, 55435);
    EXPECT_EQ(report, 55436);
}

TEST(ImcFrame, ExactReceiveReportsAShortPeer)
{
    FlexMsgUser user;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Ten of the sixteen bytes asked for. They stay readable after the close, and then the stream
    // ends.
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    close(sv[1]);
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_EQ(QN_ImcRecvAll(sv[0], m, 16, TRUE), -121);
    // What did arrive is not counted in Pos, so a partial frame cannot be taken for data.
    EXPECT_EQ(m->Pos, 0u);
    // A length no frame may have is refused before anything is allocated.
    EXPECT_EQ(QN_ImcRecvAll(sv[0], m, static_cast<size_t>(QN_IMC_PAYLOAD_MAX) + 17, TRUE), -90);
    // The longest frame is QN_IMC_PAYLOAD_MAX plus 16 header bytes, and the call above asked for
    // one byte more. The unchanged capacity shows that no room was made for it.
    EXPECT_EQ(m->Size, 4096u);
    QN_FlexMsgFree(m);
    close(sv[0]);
}

// The decode that the fuzz entry point drives checks what the receives check: over the same
// bytes it yields the same frames and stops with the same refusal.
TEST(ImcFrame, DecodeFromMemoryAgreesWithTheReceives)
{
    FlexMsgUser user;
    ASSERT_TRUE(user.ok());
    // One builder does for both directions because requests and replies keep their length in the
    // same eight bytes at offset 8.
    auto frame = [](uint8_t First, uint64_t Bytes, const std::string &Payload) {
        uint8_t hdr[QN_IMC_HDR_LEN] = {};
        hdr[0] = First; // a request's module; the low byte of a reply's code
        memcpy(hdr + 8, &Bytes, sizeof(Bytes));
        return std::string(reinterpret_cast<const char *>(hdr), sizeof(hdr)) + Payload;
    };
    // End is the code that stops the loop once the good frames are through. Running out of bytes
    // counts as -EREMOTEIO, so a row of well-formed requests ends with a code as well: "two
    // requests" gives two frames and then that one.
    const struct {
        const char *Name;
        bool Reply;
        std::string Bytes;
        int End;
    } cases[] = {
        {"two requests", false, frame(QN_IMC_MOD_NETIO, 3, "abc") + frame(QN_IMC_MOD_LOG, 0, ""), -EREMOTEIO},
        {"a request of module 25", false, frame(QN_IMC_MOD_NETIO, 0, "") + frame(25, 1, "x"), -EINVAL},
        {"a request above the limit", false, frame(QN_IMC_MOD_NETIO, QN_IMC_PAYLOAD_MAX + 1, "x"), -EMSGSIZE},
        {"a request cut short", false, frame(QN_IMC_MOD_NETIO, 10, "abc"), -EREMOTEIO},
        {"one reply", true, frame(0xfe, 2, "ok"), -EREMOTEIO},
        {"a reply with another behind it", true, frame(0xfe, 2, "ok") + frame(0, 0, ""), -EPROTO},
        {"a reply above the limit", true, frame(0, QN_IMC_PAYLOAD_MAX + 1, ""), -EMSGSIZE},
        {"a reply cut in its header", true, frame(0, 0, "").substr(0, 9), -EREMOTEIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // Written in full before anything reads, which works because a row is a few dozen bytes
        // and fits the socket's buffer.
        ASSERT_EQ(write(sv[1], c.Bytes.data(), c.Bytes.size()), (ssize_t)c.Bytes.size());
        // Ends the stream behind the bytes; with this end open, the receive after the last frame
        // would have nothing to stop it but a time limit.
        close(sv[1]);
        QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
        ASSERT_NE(m, nullptr);
        std::vector<std::string> received, decoded;
        QN_IMC_CONF_ENTRY entry;
        entry.Sock = sv[0];
        // Set by hand along with Sock, since no server has prepared this entry; the receive is to
        // see a connection that has not been told to stop.
        entry.Task.IsStop = FALSE;
        int recvEnd;
        for (;;) {
            // Each frame starts from an empty message, so Pos afterwards is the length of that
            // frame alone.
            QN_FlexMsgResetDataLen(m);
            recvEnd = c.Reply ? _QN_ImcConfRecvReply(sv[0], m) : _QN_ImcConfServerRecv(&entry, m);
            if (recvEnd != 0)
                break;
            received.emplace_back(m->FlexBuf, m->Pos);
        }
        close(sv[0]);
        // The descriptor is closed and its number may be given out again, so the entry must not go
        // on naming it.
        entry.Sock = -1;
        int decodeEnd;
        size_t pos = 0, used = 0;
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.Bytes.data());
        for (;;) {
            QN_FlexMsgResetDataLen(m);
            // Is given the rest of the bytes from pos on; used is read only after a success.
            decodeEnd = QN_ImcDecode(m, c.Reply ? TRUE : FALSE, bytes + pos, c.Bytes.size() - pos, &used);
            if (decodeEnd != 0)
                break;
            // What a frame takes from the input equals what it leaves in the message, so pos lands
            // on the next header. The first request of "two requests" takes 16 + 3 = 19 bytes.
            EXPECT_EQ(used, m->Pos);
            decoded.emplace_back(m->FlexBuf, m->Pos);
            pos += used;
        }
        EXPECT_EQ(recvEnd, c.End);
        EXPECT_EQ(decodeEnd, c.End);
        // Comparing whole frames, headers included, also catches two loops that end alike after a
        // different number of frames.
        EXPECT_EQ(decoded, received);
        QN_FlexMsgFree(m);
    }
}

// The answer to a request is read with its payload in the same receive; only that answer may be
// on the connection.
TEST(ImcFrame, ReplyIsTheOneFrameOnTheConnection)
{
    FlexMsgUser user;
    auto reply = [](int32_t Code, uint64_t Bytes, const std::string &Payload) {
        QN_IMC_REPLY_HDR hdr;
        memset(&hdr, 0, sizeof(hdr));
        hdr.RetCode = Code;
        hdr.PayloadBytes = Bytes;
        return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr)) + Payload;
    };
    // With its header this makes 10016 bytes, more than the 4096 a new message has, so the receive
    // must enlarge the buffer midway.
    const std::string big(10000, 'b');
    struct {
        const char *Name;
        std::string Bytes;
        bool Close; // the peer ends after the bytes
        int Want;
        std::string Payload; // when Want is 0
    } cases[] = {
        {"payload behind the header", reply(-5, 4, "abcd"), false, 0, "abcd"},
        {"header alone", reply(0, 0, ""), false, 0, ""},
        {"larger than the buffer", reply(0, big.size(), big), false, 0, big},
        {"another reply behind", reply(0, 4, "abcd") + reply(0, 4, "efgh"), false, -EPROTO, ""},
        {"above the limit", reply(0, QN_IMC_PAYLOAD_MAX + 1, "abcd"), false, -EMSGSIZE, ""},
        {"cut short", reply(0, 20, "abcdef"), true, -121, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread writer([&] {
            // Larger than the socket's buffer: written while the reader takes it.
            EXPECT_EQ(write(sv[1], c.Bytes.data(), c.Bytes.size()), (ssize_t)c.Bytes.size());
            // Ends the stream but keeps the descriptor, which is closed once below. In the rows
            // without it the connection stays open, so the receive has to return by the announced
            // length instead of waiting for an end.
            if (c.Close)
                shutdown(sv[1], SHUT_WR);
        });
        QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(_QN_ImcConfRecvReply(sv[0], m), c.Want);
        // The thread uses sv and c by reference, so it must be done before the sockets are closed
        // and the row goes out of scope.
        writer.join();
        if (c.Want == 0) {
            EXPECT_EQ(m->Pos, QN_IMC_HDR_LEN + c.Payload.size());
            EXPECT_EQ(std::string(m->FlexBuf + QN_IMC_HDR_LEN, m->Pos - QN_IMC_HDR_LEN), c.Payload);
        }
        QN_FlexMsgFree(m);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(ImcFrame, ConnectToNothingIsRefused)
{
    std::vector<uint16_t> ports = qntest::FreePorts(1);
    // A marker value: a failed connect must leave the caller's descriptor as it was.
    QN_SOCKET fd = 1234;
    EXPECT_EQ(QN_ImcConnect(0x7f000001U, ports[0], &fd), -111);
    EXPECT_EQ(fd, 1234);
}

namespace {

// Runs the datapath's stub as a process of its own and points this process's client at it. The
// stub goes first because its port is asked for only after the start, and the client is opened
// last, once that port is set.
class ImcChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        // TearDown runs after a skip as well, with no client opened and no stub started, hence its
        // check for a running child.
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        ASSERT_TRUE(stub_.Start());
        QN_ImcSetServerPort(stub_.imcPort(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
    }
    void TearDown() override
    {
        // The client leaves before the stub is stopped, and the default ports return for the tests
        // that follow.
        QN_ImcConfClientRelease();
        QN_ImcSetServerPort(55435, 55436);
        if (stub_.child().Running()) {
            EXPECT_EQ(stub_.Stop(), 0);
            // Read after the stop, so that lines written while the stub shuts down are included.
            EXPECT_EQ(stub_.Log().find("unregister with memory leak"), std::string::npos) << stub_.Log();
        }
    }
    int CountInLog(const std::string &Text)
    {
        std::string log = stub_.Log();
        int n = 0;
        // Moves on by one character after a hit, so overlapping matches would count too.
        for (size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1))
            n++;
        return n;
    }

    qntest::DpStub stub_;
};

// Byte i is 'a' + i % 26, so byte 25 is z and byte 26 is a again. A lost or shifted piece shows up
// in a comparison, which it would not with one repeated letter.
std::string Pattern(size_t N)
{
    std::string s(N, '\0');
    for (size_t i = 0; i < N; i++)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace

TEST_F(ImcChannelTest, SetReturnsTheHandlersCode)
{
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "record", 6), 0);
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, nullptr, 0), 0) << "a bare 16-byte request";
    // Operation 3 of the stub returns the code it is sent, which shows that a negative result
    // crosses the channel unchanged.
    int32_t code = -75;
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 3, &code, sizeof(code)), -75);
    // Module 9 has no handler; the control module answers its operations itself.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_LOG, 1, "x", 1), -38);
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_STOP_CONF_SERVER, nullptr, 0), 0);
    // An operation the control module does not know is refused with -22, unlike the -38 for a
    // module without a handler.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, 7, nullptr, 0), -22);
    // Closing a report connection that was never opened is no error.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_REPORT_RELEASE, nullptr, 0), 0);
    // The server still answers after all of them.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "again", 5), 0);
}

TEST_F(ImcChannelTest, GetCopiesWhatFits)
{
    uint32_t n = 200;
    std::string small(128, '#');
    // The reply has 200 bytes and the buffer 128: the first 128 are copied and -105 says that the
    // rest was cut.
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 2, &n, sizeof(n), &small[0], small.size()), -105);
    EXPECT_EQ(small, Pattern(128));

    std::string large(256, '#');
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 2, &n, sizeof(n), &large[0], large.size()), 0);
    // The 56 bytes behind the reply keep their filling, so the copy goes by the reply's length and
    // not by the buffer's.
    EXPECT_EQ(large, Pattern(200) + std::string(56, '#'));

    // Without a reply buffer only the code counts; a reply without data where data was asked
    // for is -61; a failing handler's code is returned and nothing is copied.
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 2, &n, sizeof(n), nullptr, 0), 0);
    int32_t zero = 0;
    // Code 0 makes operation 3 succeed with an empty reply.
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 3, &zero, sizeof(zero), &large[0], large.size()), -61);
    int32_t fail = -2;
    std::string untouched(16, '#');
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 3, &fail, sizeof(fail), &untouched[0], untouched.size()), -2);
    EXPECT_EQ(untouched, std::string(16, '#'));
}

TEST_F(ImcChannelTest, EchoesTenThousandBytesAndLargerReplies)
{
    // More than a new message's 4096 bytes, so buffers have to grow in both directions.
    std::string payload = Pattern(10000);
    std::string back(10000, '\0');
    EXPECT_EQ(QN_ImcConfGet(QN_IMC_MOD_DATAPATH, 1, payload.data(), payload.size(), &back[0], back.size()), 0);
    EXPECT_EQ(back, payload);

    uint32_t n = 100000;
    std::string got;
    // Copies the bytes while the callback runs, so the test does not rely on Reply afterwards. The
    // target comes in through Args because a lambda used as a plain function cannot capture.
    auto keep = [](const void *Reply, size_t Bytes, void *Args) -> QN_ERR_T {
        static_cast<std::string *>(Args)->assign(static_cast<const char *>(Reply), Bytes);
        return 0;
    };
    EXPECT_EQ(QN_ImcConfGetByFunc(QN_IMC_MOD_DATAPATH, 2, &n, sizeof(n), keep, &got), 0);
    EXPECT_EQ(got, Pattern(100000));
}

TEST_F(ImcChannelTest, GetByFuncSendsTheWholeOperation)
{
    uint16_t op = 0;
    auto keep = [](const void *Reply, size_t Bytes, void *Args) -> QN_ERR_T {
        if (Bytes != sizeof(uint16_t))
            return -71;
        memcpy(Args, Reply, Bytes);
        return 0;
    };
    // The stub answers with the operation it received. 260 is 0x0104, so a number cut to one byte
    // would come back as 4.
    EXPECT_EQ(QN_ImcConfGetByFunc(QN_IMC_MOD_DATAPATH, 260, nullptr, 0, keep, &op), 0);
    EXPECT_EQ(op, 260);
    // The handler's result is the result; the handler sees empty replies too.
    EXPECT_EQ(QN_ImcConfGetByFunc(QN_IMC_MOD_DATAPATH, 1, nullptr, 0, keep, &op), -71);
}

TEST_F(ImcChannelTest, PagedGetRepeatsWhileAskedTo)
{
    struct Pages {
        int Calls = 0;
        std::vector<uint32_t> Offsets;
    } pages;
    // Handles one page: the reply carries the offset it belongs to and the total. The next offset
    // is written over the request, which is what the following round sends. With a total of 3,
    // offsets 0 and 1 ask to go on (1 < 3, 2 < 3) and offset 2 ends the loop.
    auto page = [](void *Req, size_t, const void *Reply, size_t Bytes, BOOL *IsContinue, void *Args) -> QN_ERR_T {
        auto *p = static_cast<Pages *>(Args);
        uint32_t got[2];
        if (Bytes != sizeof(got))
            return -71;
        memcpy(got, Reply, sizeof(got));
        p->Calls++;
        p->Offsets.push_back(got[0]);
        uint32_t next = got[0] + 1;
        memcpy(Req, &next, sizeof(next));
        *IsContinue = next < got[1];
        return 0;
    };
    uint32_t offset = 0;
    EXPECT_EQ(QN_ImcConfGetMultiByFunc(QN_IMC_MOD_DATAPATH, 4, &offset, sizeof(offset), page, &pages), 0);
    EXPECT_EQ(pages.Calls, 3);
    EXPECT_EQ(pages.Offsets, (std::vector<uint32_t>{0, 1, 2}));

    // A failing page handler stops the loop with its code.
    auto fails = [](void *, size_t, const void *, size_t, BOOL *IsContinue, void *) -> QN_ERR_T {
        *IsContinue = TRUE;
        // The error outweighs the TRUE in IsContinue; otherwise the loop would repeat a failing
        // page.
        return -5;
    };
    EXPECT_EQ(QN_ImcConfGetMultiByFunc(QN_IMC_MOD_DATAPATH, 4, &offset, sizeof(offset), fails, nullptr), -5);
}

TEST_F(ImcChannelTest, AfterARestartTheSecondExchangeSucceeds)
{
    // Sets up the connection that the restart then breaks.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0);
    ASSERT_TRUE(stub_.Restart());
    EXPECT_LT(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0) << "the old connection is dead";
    // The failed exchange made the client give up the dead connection, so this one connects anew.
    // The port is not set again, so the restarted stub has to listen where it did before.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0);
}

TEST_F(ImcChannelTest, RefusedFramesEndTheirConnection)
{
    // Behind each refused header comes a well-formed request: it must not be taken as one.
    std::string valid = ReqBytes(QN_IMC_MOD_DATAPATH, 1, 4, "echo");
    // In the rows for module 25 and the large lengths the well-formed request lies where the
    // payload would be; for module 255 it follows a header that announces none. A server that
    // skipped the bad header and read on would echo "echo", and a reply of any kind fails the
    // check.
    struct {
        const char *Name;
        std::string Bytes;
    } cases[] = {
        {"module 25", ReqBytes(25, 1, valid.size(), valid)},
        {"module 255", ReqBytes(255, 1, 0) + valid},
        {"payload above 64 MiB", ReqBytes(QN_IMC_MOD_DATAPATH, 1, (64ULL << 20) + 1, valid)},
        {"payload of 2^64-1", ReqBytes(QN_IMC_MOD_DATAPATH, 1, ~0ULL, valid)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int fd = qntest::ConnectLoopback(stub_.imcPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(qntest::SendAll(fd, c.Bytes.data(), c.Bytes.size()));
        EXPECT_TRUE(qntest::ClosedWithoutReply(fd, 5000));
        close(fd);
    }
    // A refused frame costs its own connection only: the server goes on and serves the regular
    // client.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0);
}

TEST_F(ImcChannelTest, RawRequestsAreAnsweredInOrder)
{
    int fd = qntest::ConnectLoopback(stub_.imcPort());
    ASSERT_GE(fd, 0);
    std::string payload = Pattern(10000);
    // Both requests leave in one piece, so the server has to find the border between them by the
    // announced length. The large echo comes first and the short refusal second; replies out of
    // order would fail at the first header.
    std::string two = ReqBytes(QN_IMC_MOD_DATAPATH, 1, payload.size(), payload) + ReqBytes(QN_IMC_MOD_LOG, 1, 0);
    ASSERT_TRUE(qntest::SendAll(fd, two.data(), two.size()));
    QN_IMC_REPLY_HDR hdr;
    std::string got;
    ASSERT_TRUE(ReadReply(fd, &hdr, &got));
    EXPECT_EQ(hdr.RetCode, 0);
    EXPECT_EQ(got, payload);
    ASSERT_TRUE(ReadReply(fd, &hdr, &got));
    EXPECT_EQ(hdr.RetCode, -38);
    EXPECT_EQ(hdr.PayloadBytes, 0u);
    close(fd);
}

TEST_F(ImcChannelTest, AFourthClientIsClosedUntilASlotFrees)
{
    std::string req = ReqBytes(QN_IMC_MOD_DATAPATH, 1, 2, "hi");
    // Does a full exchange instead of just connecting: the kernel completes a connection before
    // the server has accepted it, so a successful connect says nothing about a slot.
    auto served = [&](int fd) {
        QN_IMC_REPLY_HDR hdr;
        std::string got;
        return qntest::SendAll(fd, req.data(), req.size()) && ReadReply(fd, &hdr, &got, 3000) && got == "hi";
    };
    QN_ImcConfClientRelease(); // the fixture's client holds a slot too
    // The released client's slot frees once its thread has seen the close.
    qntest::ExpectClientsPerPort(stub_.imcPort(), QN_IMC_CONF_MAX_CONN, served, 5000);
}

// A client that gave up on a slow request has left: the thread still running its handler
// holds no slot, so the full count of live clients is served meanwhile.
TEST_F(ImcChannelTest, AClientThatLeftHoldsNoSlotWhileItsHandlerRuns)
{
    std::string echo = ReqBytes(QN_IMC_MOD_DATAPATH, 1, 2, "hi");
    auto served = [&](int fd) {
        QN_IMC_REPLY_HDR hdr;
        std::string got;
        // The connect may have failed, so the descriptor is checked before use.
        return fd >= 0 && qntest::SendAll(fd, echo.data(), echo.size()) && ReadReply(fd, &hdr, &got, 3000) &&
               got == "hi";
    };
    QN_ImcConfClientRelease(); // the fixture's client holds a slot too
    std::vector<int> held;
    // Takes all slots but one. The retries are needed because the slot of the client just released
    // frees only when the server notices the close.
    for (int i = 0; i + 1 < QN_IMC_CONF_MAX_CONN; i++) {
        int fd = -1;
        ASSERT_TRUE(qntest::WaitFor(
            [&] {
                fd = qntest::ConnectLoopback(stub_.imcPort());
                if (served(fd))
                    return true;
                // Given back before the next try, so that failed attempts do not pile up as open
                // connections.
                close(fd);
                return false;
            },
            5000));
        held.push_back(fd);
    }
    // The last slot: a request that sleeps for 6 s, and its client leaves at once.
    uint32_t ms = 6000;
    // Operation 5 takes the time to sleep, in milliseconds, as its four payload bytes.
    std::string slow = ReqBytes(QN_IMC_MOD_DATAPATH, 5, sizeof(ms), std::string(reinterpret_cast<char *>(&ms), 4));
    int left = qntest::ConnectLoopback(stub_.imcPort());
    ASSERT_GE(left, 0);
    ASSERT_TRUE(qntest::SendAll(left, slow.data(), slow.size()));
    // Time for the server to take the request into its handler before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(left);

    // Long before the handler ends, a new client is served, and the real client too.
    int64_t start = qntest::NowMs();
    int fd = qntest::ConnectLoopback(stub_.imcPort());
    EXPECT_TRUE(served(fd));
    // Leaves the last slot to the real client, which is opened next while the other connections
    // are still held.
    close(fd);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0);
    // About 5700 ms of the sleep remain when the clock starts, so finishing within 4000 ms cannot
    // be due to the handler's end.
    EXPECT_LT(qntest::NowMs() - start, 4000) << "served only after the handler ended";
    for (int h : held)
        close(h);
}

TEST_F(ImcChannelTest, OtherUsersAreClosedUnanswered)
{
    qntest::Child c;
    // Starts the stub's client mode under another user and group, with the extra groups dropped,
    // so nothing of root's identity is left for the server to accept.
    ASSERT_TRUE(
        c.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QnTestCopyForOtherUser(QN_DP_STUB_PATH),
                 "client", "--imc-port", std::to_string(stub_.imcPort())}));
    // Waits longer than the 5 s read limit, so a client that did time out would still get to print
    // its code.
    std::string out = c.ReadAll(15000);
    EXPECT_TRUE(qntest::Matches(out, "imc=-[0-9]+\n")) << out;
    // The pattern above accepts any error code, so the timeout, -110, has to be ruled out by
    // itself.
    EXPECT_NE(out, "imc=-110\n") << "closed at once, not left waiting";
    // The line comes from another process and may appear late, hence the wait; the count of one
    // shows a single refusal for the single attempt.
    EXPECT_TRUE(qntest::WaitFor([&] { return CountInLog(" of uid 65534\n") == 1; }, 2000)) << stub_.Log();
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), 0);
}

TEST_F(ImcChannelTest, RequestTimesOutAgainstASilentServer)
{
    qntest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // Closed before the port changes: a client with a live connection to the stub could go on
    // using it and get an answer.
    QN_ImcConfClientRelease();
    QN_ImcSetServerPort(silent.port(), 0);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    int64_t start = qntest::NowMs();
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_DATAPATH, 1, "x", 1), -110);
    int64_t took = qntest::NowMs() - start;
    // Not before the 5 s read limit; the upper bound only says it does not hang.
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 60000);
}

// The server in this process: its stop is seen from here.
TEST(ImcConfServer, HandlerTableAndDispatch)
{
    FlexMsgUser user;
    EXPECT_EQ(QN_ImcConfRegister(25, nullptr), -22);
    // The two handlers differ in their codes, so the result of a dispatch tells which of them ran.
    auto first = [](QN_FLEXIBLE_MSG *m) -> QN_ERR_T {
        QN_ImcReplyInitHdr(m, -1);
        return -1;
    };
    auto second = [](QN_FLEXIBLE_MSG *m) -> QN_ERR_T {
        QN_ImcReplyInitHdr(m, -2);
        return -2;
    };
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, first), 0);
    // Registering a module again succeeds and replaces the handler, as the lookup below confirms.
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, second), 0);
    EXPECT_EQ(_QN_ImcConfModuleFunc(QN_IMC_MOD_NETIO), static_cast<QN_DPCONF_FUNC>(second));
    // A module beyond the table gives null, so a lookup need not be preceded by a range check.
    EXPECT_EQ(_QN_ImcConfModuleFunc(30), nullptr);

    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, 1);
    EXPECT_EQ(_QN_ImcConfServerDispatch(m), -2);
    QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
    // The dispatch left its reply in the message, so the request is built again from the start.
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, 1);
    QN_ImcSafeSetRequestPayload(m, "abc", 3);
    EXPECT_EQ(_QN_ImcConfServerDispatch(m), -38);
    // The three payload bytes are gone: a module without a handler gets a bare header that carries
    // the code.
    EXPECT_EQ(m->Pos, 16u);
    EXPECT_EQ(QN_ImcReplyHdr(m)->RetCode, -38);
    EXPECT_EQ(QN_ImcReplyHdr(m)->PayloadBytes, 0u);
    QN_FlexMsgFree(m);
}

TEST(ImcConfServer, ReleaseEndsAWaitingConnectionAndItsThreads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    qntest::ProcessLog log;
    std::vector<uint16_t> ports = qntest::FreePorts(1);
    QN_ImcSetServerPort(ports[0], 0);
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    EXPECT_EQ(QN_ImcConfServerInit(), 0) << "a second start is harmless";

    // A client that sends 10 of the 16 header bytes and stays keeps its thread waiting.
    int fd = qntest::ConnectLoopback(ports[0]);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qntest::SendAll(fd, "0123456789", 10));
    // One thread for the listener and one for this client. Waiting for the second makes sure that
    // the release below meets a thread already serving a connection.
    ASSERT_TRUE(qntest::WaitFor([&] { return qntest::CountThreads("QN_DpConf") == 2; }, 3000));
    int64_t start = qntest::NowMs();
    QN_ImcConfServerRelease();
    // The thread still lacks six header bytes, so such a quick return means that the release woke
    // it and did not sit out a read limit.
    EXPECT_LT(qntest::NowMs() - start, 1000);
    // Every thread of the server has been joined, and the waiting client is closed.
    EXPECT_EQ(qntest::CountThreads("QN_DpConf"), 0);
    EXPECT_TRUE(qntest::ClosedWithoutReply(fd, 1000));
    close(fd);
    EXPECT_NE(log.Text().find("IMC server stop."), std::string::npos);
    QN_ImcConfServerRelease(); // a second release does nothing
    // It starts again on the same port.
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    // Gives up the second start's threads and port before the default ports are put back.
    QN_ImcConfServerRelease();
    QN_ImcSetServerPort(55435, 55436);
}

TEST(ImcConfServer, ControlModuleOpensAndClosesTheReportConnection)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    // The report port's listener is the test's own.
    auto report = std::make_unique<qntest::SilentServer>();
    ASSERT_NE(report->port(), 0);
    std::vector<uint16_t> ports = qntest::FreePorts(1);
    // Both ports are set before the server starts, since the control module connects to the report
    // port when it is told to.
    QN_ImcSetServerPort(ports[0], report->port());
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);

    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    QN_FlexMsgSafeSetData(msg, "report", 6);
    // The queue takes the message over even when it refuses it, so the test must neither free nor
    // reuse it and allocates another below.
    EXPECT_EQ(QN_ImcReportFMsgEnQueue(msg), -38) << "not open yet; the message is freed all the same";

    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT, nullptr, 0), 0);
    // The connection that the server opened towards the report port; the test now plays the
    // receiving side.
    int peer = report->First(2000);
    ASSERT_GE(peer, 0);
    msg = QN_FlexMsgAlloc();
    QN_FlexMsgSafeSetData(msg, "report", 6);
    EXPECT_EQ(QN_ImcReportFMsgEnQueue(msg), 0);
    char got[6];
    ASSERT_TRUE(qntest::RecvAll(peer, got, sizeof(got), 2000));
    // The bytes arrive as they were put into the message, with no header in front.
    EXPECT_EQ(std::string(got, 6), "report");

    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_REPORT_RELEASE, nullptr, 0), 0);
    // The release has to close the connection itself, without sending anything more.
    EXPECT_TRUE(qntest::ClosedWithoutReply(peer, 2000));
    report.reset(); // closes its listener and the connection it took
    // With nothing listening on the report port the start fails with the connect's code.
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT, nullptr, 0), -111);

    // The client goes before the server it is connected to, and the ports are restored once both
    // are down.
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcSetServerPort(55435, 55436);
}
