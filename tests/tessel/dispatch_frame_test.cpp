#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tests/tessel/test_util.h"

namespace {

class DispatchFrameTest : public testing::Test {
protected:
    void SetUp() override
    {
        mod_ = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
        ASSERT_GE(mod_, 0);
        g_MemModId = mod_;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    }
    void TearDown() override
    {
        close(sv_[0]);
        close(sv_[1]);
        QN_USEAGE_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemGetUsage(mod_, &info);
        EXPECT_EQ(info.MemCounter, 0u) << "descriptors leaked";
        QN_MemModUnRegister(mod_);
        g_MemModId = -1;
    }

    static std::string Frame(uint8_t Version, uint8_t Module, uint16_t Type, uint32_t Length,
                             const std::string &Payload = "")
    {
        QN_DISPATCH_HDR hdr = {Version, Module, Type, Length};
        std::string f(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
        return f + Payload;
    }
    std::string Payload(const QN_DISPATCH_DESC *d)
    {
        return std::string(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN);
    }
    void Write(const std::string &Bytes)
    {
        ASSERT_EQ(write(sv_[1], Bytes.data(), Bytes.size()), (ssize_t)Bytes.size());
    }

    int mod_ = -1;
    int sv_[2] = {-1, -1};
};

struct Desc {
    explicit Desc(uint32_t Size = 0) : d(QN_DispatchAllocDesc(Size)) {}
    ~Desc() { QN_DispatchFreeDesc(d); }
    QN_DISPATCH_DESC *operator->() const { return d; }
    QN_DISPATCH_DESC *d;
};

} // namespace

TEST_F(DispatchFrameTest, AllocationSizesTheBufferAndZeroesIt)
{
    struct {
        uint32_t Ask, Size;
    } cases[] = {{0, 2048}, {100, 2048}, {2048, 2048}, {2049, 2057}, {100000, 100008}};
    for (const auto &c : cases) {
        Desc d(c.Ask);
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(QN_DispatchSize(d.d), c.Size) << c.Ask;
        EXPECT_EQ(d->Flags, 0u);
        EXPECT_EQ(std::string(d->Buff, c.Size), std::string(c.Size, '\0'));
    }
    QN_DISPATCH_DESC *v = QN_DispatchVmemAllocDesc(3000);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Size, 3008u);
    EXPECT_TRUE(QN_DispatchDescUseVmem(v));
    QN_DispatchFreeDesc(v);
    QN_DispatchFreeDesc(nullptr);
    // A size whose buffer cannot be described in 32 bits is refused, not wrapped.
    EXPECT_EQ(QN_DispatchAllocDesc(0xFFFFFFFCU), nullptr);
}

TEST_F(DispatchFrameTest, HeaderPayloadAndReturnCode)
{
    Desc d;
    QN_DispatchInitHdr(d.d, QN_DISPATCH_MOD_LOG, 2);
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(d.d);
    EXPECT_EQ(hdr->Version, 0);
    EXPECT_EQ(hdr->Module, QN_DISPATCH_MOD_LOG);
    EXPECT_EQ(hdr->Type, 2);
    EXPECT_EQ(hdr->Length, 8u);
    EXPECT_EQ(QN_DispathUsedSize(d.d), 0u);

    std::string text(100, 't');
    ASSERT_EQ(QN_DispatchPut(d.d, text.data(), static_cast<uint32_t>(text.size())), 0);
    EXPECT_EQ(QN_DispathUsedSize(d.d), 100u);
    QN_DispatchSetRetCode(d.d, -75);
    EXPECT_EQ(QN_DispatchHeader(d.d)->Length, 12u);
    EXPECT_EQ(QN_DispatchGetRetCode(d.d), -75);
    // The text beyond the code was cleared.
    EXPECT_EQ(std::string(d->Buff + 12, 96), std::string(96, '\0'));

    QN_DispatchResetPayload(d.d);
    EXPECT_EQ(QN_DispatchHeader(d.d)->Length, 8u);
    EXPECT_EQ(QN_DispatchHeader(d.d)->Module, QN_DISPATCH_MOD_LOG);
}

TEST_F(DispatchFrameTest, PrintfFillsTheBufferThenDoubles)
{
    Desc d;
    QN_DispatchInitHdr(d.d, 3, 1);
    // Size - Length - 1 characters fit: the terminating NUL takes the last byte.
    std::string fits(2048 - 8 - 1, 'a');
    EXPECT_EQ(QN_DispatchPrintf(d.d, "%s", fits.c_str()), static_cast<int>(fits.size()));
    EXPECT_EQ(d->Size, 2048u);
    EXPECT_EQ(QN_DispatchPrintf(d.d, "b"), 1);
    EXPECT_EQ(d->Size, 4096u);
    EXPECT_EQ(Payload(d.d), fits + "b");
    EXPECT_EQ(d->Buff[QN_DispatchHeader(d.d)->Length], '\0');
}

TEST_F(DispatchFrameTest, PutGrowsByDoublingAndKeepsTheData)
{
    Desc d;
    QN_DispatchInitHdr(d.d, 3, 1);
    std::string all;
    for (int i = 0; i < 50; i++) {
        std::string chunk(300, static_cast<char>('A' + i % 26));
        ASSERT_EQ(QN_DispatchPut(d.d, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
        all += chunk;
    }
    EXPECT_EQ(d->Size, 16384u);
    EXPECT_EQ(Payload(d.d), all);
    EXPECT_LT(QN_DispatchHeader(d.d)->Length, d->Size);
}

TEST_F(DispatchFrameTest, LargeBlockDescriptorsDoNotGrow)
{
    qntest::ProcessLog log;
    QN_DISPATCH_DESC *v = QN_DispatchVmemAllocDesc(0);
    ASSERT_NE(v, nullptr);
    QN_DispatchInitHdr(v, 3, 1);
    std::string big(2040, 'x');
    EXPECT_EQ(QN_DispatchPut(v, big.data(), static_cast<uint32_t>(big.size())), -12);
    EXPECT_EQ(v->Size, 2048u);
    EXPECT_EQ(QN_DispatchHeader(v)->Length, 8u);
    QN_DispatchFreeDesc(v);
    EXPECT_NE(log.Text().find("Use memory from pool, but the size is not enough, bufsize=2048, needsize=2048."),
              std::string::npos);
}

TEST_F(DispatchFrameTest, ReceiveGrowsToTheFrameAndEndsItWithNul)
{
    Desc d;
    // Length equal to the capacity: grown to Length + 1.
    std::string payload(2048 - 8, 'p');
    Write(Frame(0, 3, 9, 2048, payload));
    ASSERT_EQ(QN_DispatchRecv(sv_[0], d.d, FALSE), 0);
    EXPECT_EQ(d->Size, 2049u);
    EXPECT_EQ(Payload(d.d), payload);
    EXPECT_EQ(d->Buff[2048], '\0');
    EXPECT_EQ(QN_DispatchHeader(d.d)->Type, 9);
}

TEST_F(DispatchFrameTest, ReceiveRefusesMalformedHeaders)
{
    struct {
        const char *Name;
        std::string Bytes;
        int Want;
        size_t LeftUnread; // bytes of the frame that stay in the socket
    } cases[] = {
        {"version 1", Frame(1, 3, 0, 12, "abcd"), -53, 4},
        {"module 17", Frame(0, 17, 0, 12, "abcd"), -53, 4},
        {"module 255", Frame(0, 255, 0, 8), -53, 0},
        {"above the limit", Frame(0, 3, 0, QN_DISPATCH_FRAME_MAX + 1, "abcd"), -90, 4},
        {"length 0xFFFFFFFF", Frame(0, 3, 0, 0xFFFFFFFFU), -90, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Desc d;
        Write(c.Bytes);
        EXPECT_EQ(QN_DispatchRecv(sv_[0], d.d, TRUE), c.Want);
        EXPECT_EQ(d->Size, 2048u);
        char rest[16];
        if (c.LeftUnread > 0) {
            EXPECT_EQ(recv(sv_[0], rest, sizeof(rest), MSG_DONTWAIT), static_cast<ssize_t>(c.LeftUnread));
        }
    }
}

// The answer to a request is read with what is behind its header in the same receive; only
// that answer may be on the connection.
TEST_F(DispatchFrameTest, ReplyIsTheOneFrameOnTheConnection)
{
    const std::string big(3000, 'b');
    struct {
        const char *Name;
        std::string Bytes;
        int Want;
        std::string Payload; // when Want is 0
    } cases[] = {
        {"payload behind the header", Frame(0, 3, 9, 12, "abcd"), 0, "abcd"},
        {"header alone", Frame(0, 3, 9, 8), 0, ""},
        {"larger than the descriptor", Frame(0, 3, 9, 8 + 3000, big), 0, big},
        {"another frame behind", Frame(0, 3, 9, 12, "abcd") + Frame(0, 3, 9, 12, "efgh"), -53, ""},
        {"bytes behind a short length", Frame(0, 3, 9, 3) + "xyz", -53, ""},
        {"malformed header", Frame(1, 3, 9, 12, "abcd"), -53, ""},
        {"above the limit", Frame(0, 3, 9, QN_DISPATCH_FRAME_MAX + 1, "abcd"), -90, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.Bytes.data(), c.Bytes.size()), (ssize_t)c.Bytes.size());
        Desc d;
        EXPECT_EQ(QN_DispatchRecvReply(sv[0], d.d), c.Want);
        if (c.Want == 0) {
            EXPECT_EQ(Payload(d.d), c.Payload);
            EXPECT_EQ(d->Buff[QN_DispatchHeader(d.d)->Length], '\0');
            EXPECT_EQ(QN_DispatchHeader(d.d)->Type, 9);
        }
        // A peer that ends mid-answer is reported as for any frame.
        std::string cut = Frame(0, 3, 9, 20, "abcdef");
        ASSERT_EQ(write(sv[1], cut.data(), cut.size()), (ssize_t)cut.size());
        close(sv[1]);
        if (c.Want == 0) {
            EXPECT_EQ(QN_DispatchRecvReply(sv[0], d.d), QN_ERR_COMMON_PEER_SOCKET_CLOSED);
        }
        close(sv[0]);
    }
}

TEST_F(DispatchFrameTest, ShortLengthsCompleteAfterTheHeader)
{
    for (uint32_t len : {8U, 7U, 3U, 0U}) {
        SCOPED_TRACE(len);
        Desc d;
        Write(Frame(0, 1, 3, len));
        ASSERT_EQ(QN_DispatchRecv(sv_[0], d.d, TRUE), 0);
        // Taken as an empty payload, so an answer appended later cannot overwrite the header.
        EXPECT_EQ(QN_DispatchHeader(d.d)->Length, 8u);
        EXPECT_EQ(QN_DispatchPrintf(d.d, "ok"), 2);
        EXPECT_EQ(QN_DispatchHeader(d.d)->Module, 1);
        EXPECT_EQ(Payload(d.d), "ok");
    }
}

TEST_F(DispatchFrameTest, PeerClosingMidFrameIsReported)
{
    struct {
        const char *Name;
        std::string Bytes;
    } cases[] = {
        {"3 header bytes", Frame(0, 3, 0, 20).substr(0, 3)},
        {"half the payload", Frame(0, 3, 0, 20, "abcdef")},
        {"nothing", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.Bytes.data(), c.Bytes.size()), (ssize_t)c.Bytes.size());
        close(sv[1]);
        Desc d;
        EXPECT_EQ(QN_DispatchRecv(sv[0], d.d, FALSE), QN_ERR_COMMON_PEER_SOCKET_CLOSED);
        close(sv[0]);
    }
}

TEST_F(DispatchFrameTest, FiveTimeOutsFailWithTimeoutOnly)
{
    qntest::ProcessLog log;
    struct timeval tv = {0, 20000};
    ASSERT_EQ(setsockopt(sv_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    Desc d;
    Write(Frame(0, 3, 0, 20).substr(0, 5)); // the count runs across header and body
    EXPECT_EQ(QN_DispatchRecv(sv_[0], d.d, TRUE), -110);
    EXPECT_NE(log.Text().find("Try read failed with 5 times!"), std::string::npos);

    // Without the limit the time-outs are waited out until the frame is whole.
    Desc e;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Write(Frame(0, 3, 0, 10, "zz"));
    });
    EXPECT_EQ(QN_DispatchRecv(sv_[0], e.d, FALSE), 0);
    late.join();
    EXPECT_EQ(Payload(e.d), "zz");
}

TEST_F(DispatchFrameTest, SendWritesTheFrameAndGivesUpOnAStuckPeer)
{
    Desc d;
    QN_DispatchInitHdr(d.d, 4, 7);
    QN_DispatchPrintf(d.d, "hello");
    ASSERT_EQ(QN_DispatchSend(sv_[0], d.d), 0);
    char buf[13];
    ASSERT_EQ(read(sv_[1], buf, sizeof(buf)), 13);
    EXPECT_EQ(std::string(buf, 13), Frame(0, 4, 7, 13, "hello"));
    EXPECT_EQ(QN_DispatchSend(sv_[0], nullptr), -22);

    // A peer that takes nothing more: each attempt fills what room there is, then the fifth
    // incomplete attempt gives up.
    qntest::ProcessLog log;
    int sndbuf = 4096;
    setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    fcntl(sv_[0], F_SETFL, fcntl(sv_[0], F_GETFL) | O_NONBLOCK);
    Desc big(4 << 20);
    QN_DispatchInitHdr(big.d, 4, 7);
    std::string data(4 << 20, 'd');
    ASSERT_EQ(QN_DispatchPut(big.d, data.data(), static_cast<uint32_t>(data.size())), 0);
    EXPECT_EQ(QN_DispatchSend(sv_[0], big.d), -11);
    EXPECT_NE(log.Text().find("Try write failed ret -11 with 5 times!"), std::string::npos);

    close(sv_[1]);
    sv_[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(QN_DispatchSend(sv_[0], d.d), -32);
}

TEST_F(DispatchFrameTest, PortPairStartsAtTheDefaults)
{
    uint16_t config = 0, notify = 0;
    QN_DispatchGetServerPort(&config, &notify);
    EXPECT_EQ(config, 54321);
    EXPECT_EQ(notify, 54322);
    QN_DispatchSetServerPort(40000, 40001);
    QN_DispatchGetServerPort(&config, &notify);
    EXPECT_EQ(config, 40000);
    EXPECT_EQ(notify, 40001);
    QN_DispatchSetServerPort(54321, 54322);
}

TEST_F(DispatchFrameTest, DiagnosticsModuleAnswers)
{
    Desc version;
    QN_DispatchInitHdr(version.d, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION);
    ASSERT_EQ(_QN_DispatchModFunc(version.d), version.d);
    EXPECT_EQ(Payload(version.d), "Version:6.1.0.1436    Version Type:release\n");

    Desc mem;
    QN_DispatchInitHdr(mem.d, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_MEMUSEAGE);
    ASSERT_EQ(_QN_DispatchModFunc(mem.d), mem.d);
    // Two descriptors are out: four heap blocks of this module.
    EXPECT_TRUE(qntest::Matches(Payload(mem.d), "(.*\n)?dispatch_test [0-9]+ 4 0 0\n(.*\n)?")) << Payload(mem.d);

    int pool = QN_MemPoolCreate("dispatch_test_pool", sizeof("dispatch_test_pool") - 1, 100, 4, 0);
    ASSERT_GE(pool, 0);
    void *block = QN_MemPoolAlloc(pool);
    Desc pools;
    QN_DispatchInitHdr(pools.d, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_MEMPOOLUSEAGE);
    ASSERT_EQ(_QN_DispatchModFunc(pools.d), pools.d);
    std::string text = Payload(pools.d);
    QN_MemPoolFree(pool, block);
    QN_MemPoolDestroy(pool);
    EXPECT_EQ(text.rfind("PoolName" + std::string(26, ' ') + "Blocksize  BlockNum\n", 0), 0u) << text;
    char line[128];
    snprintf(line, sizeof(line), "%-32s  %-9u  %-9u\n", "dispatch_test_pool", 100u, 1u);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::string pktHeader = "\nPktSrc" + std::string(20, ' ') + "Used" + std::string(18, ' ') + "Alloc" +
                            std::string(17, ' ') + "Free" + std::string(18, ' ') + "DP-Used(Beta)\n" +
                            std::string(92, ' ') + "(Only support Drv Rx)\n";
    size_t at = text.find(pktHeader);
    ASSERT_NE(at, std::string::npos) << text;
    std::string rows = text.substr(at + pktHeader.size());
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 14);

    // Types without a builder come back byte for byte.
    for (uint16_t type : {0, 4, 5, 6, 200}) {
        Desc d;
        QN_DispatchInitHdr(d.d, QN_DISPATCH_MOD_DISPATCH, type);
        QN_DispatchPrintf(d.d, "keep me");
        std::string before(d->Buff, QN_DispatchHeader(d.d)->Length);
        ASSERT_EQ(_QN_DispatchModFunc(d.d), d.d);
        EXPECT_EQ(std::string(d->Buff, QN_DispatchHeader(d.d)->Length), before) << type;
    }
}

// The decode that the fuzz entry point drives is the receive's own: over the same bytes it
// yields the same frames and stops with the same refusal (a stream that ends is "cut short"
// there and "peer closed" here).
TEST_F(DispatchFrameTest, DecodeFromMemoryAgreesWithTheReceive)
{
    struct {
        const char *Name;
        std::string Bytes;
        int End; // the receive's result after the last whole frame
    } cases[] = {
        {"two frames", Frame(0, 3, 1, 12, "abcd") + Frame(0, 8, 2, 8), QN_ERR_COMMON_PEER_SOCKET_CLOSED},
        {"a short length, then a frame", Frame(0, 1, 3, 3) + Frame(0, 4, 5, 10, "xy"),
         QN_ERR_COMMON_PEER_SOCKET_CLOSED},
        {"a frame larger than the buffer", Frame(0, 2, 16, 3000 + 8, std::string(3000, 'q')),
         QN_ERR_COMMON_PEER_SOCKET_CLOSED},
        {"cut inside the payload", Frame(0, 3, 1, 12, "abcd") + Frame(0, 3, 1, 20, "abc"),
         QN_ERR_COMMON_PEER_SOCKET_CLOSED},
        {"cut inside the header", Frame(0, 3, 1, 8) + Frame(0, 3, 1, 8).substr(0, 5), QN_ERR_COMMON_PEER_SOCKET_CLOSED},
        {"module 17 after a frame", Frame(0, 3, 1, 8) + Frame(0, 17, 0, 12, "abcd"), QN_DISPATCH_ERR_MALFORMED},
        {"version 1", Frame(1, 3, 0, 8), QN_DISPATCH_ERR_MALFORMED},
        {"above the limit", Frame(0, 3, 0, QN_DISPATCH_FRAME_MAX + 1, "abcd"), -EMSGSIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> received, decoded;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.Bytes.data(), c.Bytes.size()), (ssize_t)c.Bytes.size());
        close(sv[1]);
        int recvEnd;
        {
            Desc d;
            while ((recvEnd = QN_DispatchRecv(sv[0], d.d, FALSE)) == 0)
                received.emplace_back(d->Buff, QN_DispatchHeader(d.d)->Length);
        }
        close(sv[0]);
        int decodeEnd;
        {
            Desc d;
            size_t pos = 0, used = 0;
            const auto *bytes = reinterpret_cast<const uint8_t *>(c.Bytes.data());
            while ((decodeEnd = QN_DispatchDecode(d.d, bytes + pos, c.Bytes.size() - pos, &used)) == 0) {
                decoded.emplace_back(d->Buff, QN_DispatchHeader(d.d)->Length);
                EXPECT_EQ(d->Buff[QN_DispatchHeader(d.d)->Length], '\0');
                pos += used;
            }
            EXPECT_EQ(used, 0u);
        }
        EXPECT_EQ(recvEnd, c.End);
        EXPECT_EQ(decodeEnd, c.End == QN_ERR_COMMON_PEER_SOCKET_CLOSED ? -EREMOTEIO : c.End);
        EXPECT_EQ(decoded, received);
        EXPECT_FALSE(received.empty() && c.End == QN_ERR_COMMON_PEER_SOCKET_CLOSED);
    }
}
