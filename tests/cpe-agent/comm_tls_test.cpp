// The TLS transport against a real TLS server in the test process: the handshake verifies the
// chain and the server's name, frames go out through the hand-over and come in (several in one
// record too), and bad headers and refused certificates end the connection with their codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tests/common/tls/tls_loopback.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

using qnagenttest::TempDir;
using qnagenttest::WriteFile;

// Builds a frame as the sending side hands it over: header fields in host byte order, then the
// payload. Version and Checksum are not set here; the two-way test expects to find both filled in
// on the wire. An empty payload gives the 24 header bytes alone.
std::vector<uint8_t> Frame(uint16_t Type, const std::string &Payload, uint32_t ClientId = 42)
{
    QN_MSG_HEADER_V3 h = {};
    h.CustomerId = 1000;
    h.ClientId = ClientId;
    h.OrchId = 7;
    h.Type = Type;
    h.Len = static_cast<uint32_t>(Payload.size());
    h.TransactionId = 9;
    std::vector<uint8_t> f(sizeof(h) + Payload.size());
    memcpy(f.data(), &h, sizeof(h));
    if (!Payload.empty())
        memcpy(f.data() + sizeof(h), Payload.data(), Payload.size());
    return f;
}

// The frame as the comm server puts it on the wire.
std::vector<uint8_t> WireFrame(uint16_t Type, const std::string &Payload, uint8_t Version = QN_MSG_HEADER_V3_VERSION,
                               uint16_t ChecksumFlip = 0, int64_t Len = -1)
{
    // The order of steps matters: fields are changed first, then turned to network order, and the
    // checksum is taken last, over the bytes as they will be sent. A wrong Version therefore still
    // carries a matching checksum, and only a non-zero ChecksumFlip spoils the sum.
    std::vector<uint8_t> f = Frame(Type, Payload);
    QN_MSG_HEADER_V3 h;
    memcpy(&h, f.data(), sizeof(h));
    h.Version = Version;
    if (Len >= 0)
        h.Len = static_cast<uint32_t>(Len);
    QN_MsgHeaderV3ToNet(&h);
    h.Checksum = _QN_MsgHeaderV3Checksum(&h, sizeof(h)) ^ ChecksumFlip;
    memcpy(f.data(), &h, sizeof(h));
    // A given Len is a claim only: the payload is cut off and 24 bytes remain. With the default of
    // -1 the header keeps the payload's true length.
    if (Len >= 0)
        f.resize(sizeof(h));
    return f;
}

// tep_ holds the one open transport. A test that destroys it must set it back to null, or TearDown
// destroys it a second time.
class CommTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the agent: a peer that left makes a write fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
        if (!qntest::TheCerts().ok())
            GTEST_SKIP() << "openssl could not make the test certificates";
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        ASSERT_EQ(0, QN_ClientTlsGlobalInit());
    }
    void TearDown() override
    {
        if (tep_ != nullptr)
            QN_ClientTepDestory(tep_);
    }
    // Connects to the test server and runs the client's side of the handshake, with Name as the
    // name the server's certificate must bear. Returns 0 with tep_ set, or a negative code with
    // tep_ null.
    QN_ERR_T Open(const qntest::TlsServer &Server, const char *Name, const char *Ca = "test-ca.crt")
    {
        int sd = Server.Connect();
        if (sd < 0)
            return -ECONNREFUSED;
        QN_ERR_T rc = QN_ClientTlsTepCreate(&tep_, sd, qntest::TheCerts().at(Ca).c_str(),
                                            qntest::TheCerts().at("client.crt").c_str(),
                                            qntest::TheCerts().at("client.key").c_str(), Name);
        // After a failure the socket still belongs to the caller, so it is closed here; after
        // success it goes with the transport.
        if (rc != 0) {
            close(sd);
            tep_ = nullptr;
        }
        return rc;
    }
    // What the receive loop does when the socket is readable: 0 and the frames, or the first
    // negative result.
    QN_ERR_T ReadFrames(std::vector<std::vector<uint8_t>> *Out, size_t Want)
    {
        // Want is checked only between polls, so Out may end up with more frames than asked for
        // when one read brings several.
        while (Out->size() < Want) {
            struct pollfd p = {tep_->Sd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return -ETIMEDOUT;
            // Bytes that TLS has already taken off the socket no longer make it readable. Going
            // back to poll with frames still pending would run into the 5 second time-out, so they
            // are drained first.
            do {
                QN_ERR_T rc = QN_ClientTepRecvReady(tep_);
                if (rc < 0)
                    return rc;
                // No whole frame yet: wait for more bytes.
                if (rc == 0)
                    break;
                auto *msg = static_cast<QN_MSG *>(QN_CommClientMemAlloc(sizeof(QN_MSG)));
                memset(msg, 0, sizeof(*msg));
                QN_MsgInit(msg);
                rc = QN_ClientTepRecvOneMsg(tep_, msg);
                if (rc == 0) {
                    QN_MSG_HEADER_V3 h;
                    memcpy(&h, msg->Data, sizeof(h));
                    // The received header is already in host order, so Len can be used as it is.
                    // The bytes are copied because the message is freed next.
                    Out->emplace_back(msg->Data, msg->Data + sizeof(h) + h.Len);
                }
                // Freed before rc is looked at, so a failed receive does not leak the message.
                QN_FreeMsg(msg);
                if (rc < 0)
                    return rc;
            } while (QN_ClientTepHasPending(tep_));
        }
        return 0;
    }
    QN_CLIENT_TEP *tep_ = nullptr;
};

TEST_F(CommTls, FramesBothWaysThroughTheHandOver)
{
    std::vector<uint8_t> got;
    // The server fills got while the test runs, so the test reads it only after Join. It reads 29
    // bytes: the 24 of the header and the 5 of "hello".
    qntest::TlsServer server([&got](SSL *ssl) {
        uint8_t buf[64];
        size_t n = 0;
        while (got.size() < 24 + 5 && SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1)
            got.insert(got.end(), buf, buf + n);
        // Three frames in one record: the socket shows them once.
        std::vector<uint8_t> out;
        // Each payload is as long as its type number, so the client can check both from one value:
        // 25 + 33 + 35 = 93 bytes in a single write.
        for (uint16_t t : {1, 9, 11}) {
            std::vector<uint8_t> f = WireFrame(t, std::string(t, 'p'));
            out.insert(out.end(), f.begin(), f.end());
        }
        SSL_write_ex(ssl, out.data(), out.size(), &n);
        SSL_read_ex(ssl, buf, sizeof(buf), &n); // until the client leaves
    });
    ASSERT_EQ(Open(server, "127.0.0.1"), 0);
    EXPECT_EQ(tep_->Flags, static_cast<uint32_t>(QN_CLIENT_MODE_TLS));

    // The send thread's part: the frame is handed over; the receive loop's part: it is written.
    std::vector<uint8_t> f = Frame(401, "hello", 70000);
    ASSERT_EQ(QN_ClientTepSendOneMsg(tep_, f.data(), static_cast<uint32_t>(f.size())), 0);
    // The hand-over has to make the wake descriptor readable; that is how the receive loop learns
    // that a frame waits to be written.
    struct pollfd p = {QN_ClientTepWakeFd(tep_), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ASSERT_EQ(QN_ClientTepOnWake(tep_), 0);

    std::vector<std::vector<uint8_t>> frames;
    ASSERT_EQ(ReadFrames(&frames, 3), 0);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        QN_MSG_HEADER_V3 h;
        memcpy(&h, frames[i].data(), sizeof(h));
        uint16_t type = i == 0 ? 1 : (i == 1 ? 9 : 11);
        EXPECT_EQ(h.Type, type);
        EXPECT_EQ(h.Len, type);
        EXPECT_EQ(h.CustomerId, 1000u);
        EXPECT_EQ(h.ClientId, 42u);
        EXPECT_EQ(std::string(frames[i].begin() + 24, frames[i].end()), std::string(type, 'p'));
    }

    // After the receive thread ended, the send thread gets an error instead of waiting.
    QN_ClientTepShutdown(tep_);
    f = Frame(605, "x");
    EXPECT_EQ(QN_ClientTepSendOneMsg(tep_, f.data(), static_cast<uint32_t>(f.size())), -ECONNRESET);
    // The server's last read lasts until the client leaves, so the transport goes before the join.
    QN_ClientTepDestory(tep_);
    tep_ = nullptr;

    // What left: version 0x30, checksum re-summing to 0, network order, payload as given.
    server.Join();
    ASSERT_EQ(got.size(), 29u);
    EXPECT_EQ(got[0], QN_MSG_HEADER_V3_VERSION);
    EXPECT_EQ(_QN_MsgHeaderV3Checksum(got.data(), 24), 0);
    // 70000 is 0x00011170. Cut to 16 bits it would be 4464 (0x1170) and byte 9 would be 0.
    EXPECT_EQ(got[8], 0x00);
    EXPECT_EQ(got[9], 0x01);
    EXPECT_EQ(got[10], 0x11);
    EXPECT_EQ(got[11], 0x70); // 70000 whole, big-endian
    EXPECT_EQ(std::string(got.begin() + 24, got.end()), "hello");
}

TEST_F(CommTls, BadHeadersEndTheConnection)
{
    // Each row breaks one thing. The first length makes header and payload one byte larger than
    // QN_MSG_DATA_SIZE; the second would overflow a signed 32-bit sum once 24 is added. Both send
    // no payload, so the refusal has to come from the header alone. The last row sends nothing,
    // and the server ends the connection.
    struct Case {
        const char *Name;
        std::vector<uint8_t> Wire;
        QN_ERR_T Rc;
    } cases[] = {
        {"ChecksumWrong", WireFrame(1, "abc", QN_MSG_HEADER_V3_VERSION, 0x0100), -EBADMSG},
        {"VersionNot0x30", WireFrame(1, "abc", 0x20), -EBADMSG},
        {"LenBeyondTheBuffer", WireFrame(1, "", QN_MSG_HEADER_V3_VERSION, 0, QN_MSG_DATA_SIZE - 24 + 1), -EOVERFLOW},
        {"LenFarBeyond", WireFrame(1, "", QN_MSG_HEADER_V3_VERSION, 0, 0x7fffffff), -EOVERFLOW},
        {"PeerClosesTls", {}, -ECONNRESET},
    };
    for (const Case &c : cases) {
        qntest::TlsServer server([&c](SSL *ssl) {
            size_t n = 0;
            if (!c.Wire.empty())
                SSL_write_ex(ssl, c.Wire.data(), c.Wire.size(), &n);
        });
        ASSERT_EQ(Open(server, "127.0.0.1"), 0) << c.Name;
        std::vector<std::vector<uint8_t>> frames;
        EXPECT_EQ(ReadFrames(&frames, 1), c.Rc) << c.Name;
        EXPECT_TRUE(frames.empty()) << c.Name;
        QN_ClientTepDestory(tep_);
        tep_ = nullptr;
    }
}

TEST_F(CommTls, PeerVerifiedByChainAndName)
{
    struct Case {
        const char *Name;
        const char *Ca;
        bool Ok;
    } cases[] = {
        {"127.0.0.1", "test-ca.crt", true},     {"comm.example", "test-ca.crt", true},
        {"127.0.0.2", "test-ca.crt", false},    {"other.example", "test-ca.crt", false},
        {"127.0.0.1", "foreign-ca.crt", false}, {"", "test-ca.crt", false},
    };
    for (const Case &c : cases) {
        qntest::TlsServer server([](SSL *) {});
        QN_ERR_T rc = Open(server, c.Name, c.Ca);
        if (c.Ok)
            EXPECT_EQ(rc, 0) << c.Name << " " << c.Ca;
        else
            EXPECT_LT(rc, 0) << c.Name << " " << c.Ca;
        if (tep_ != nullptr) {
            QN_ClientTepDestory(tep_);
            tep_ = nullptr;
        }
        server.Join();
        // The server must not see a finished handshake either: a client that checked the peer only
        // after the handshake would fail here. The result is read after Join, when the server is
        // done.
        EXPECT_EQ(server.Handshook(), c.Ok) << c.Name << " " << c.Ca;
    }
}

TEST_F(CommTls, MissingFilesAndBadSocketAreRefused)
{
    QN_CLIENT_TEP *tep = nullptr;
    // Bad arguments give -EINVAL: a negative socket first, then a null CA path with a socket
    // number that is not negative.
    EXPECT_EQ(QN_ClientTlsTepCreate(&tep, -1, "a", "b", "c", "127.0.0.1"), -EINVAL);
    EXPECT_EQ(QN_ClientTlsTepCreate(&tep, 3, nullptr, "b", "c", "127.0.0.1"), -EINVAL);
    qntest::TlsServer server([](SSL *) {});
    int sd = server.Connect();
    ASSERT_GE(sd, 0);
    // A certificate file that cannot be loaded gives a code of -4096 or below, apart from negated
    // errno values such as -EINVAL.
    EXPECT_LE(QN_ClientTlsTepCreate(&tep, sd, qntest::TheCerts().at("test-ca.crt").c_str(),
                                    qntest::TheCerts().at("missing.crt").c_str(),
                                    qntest::TheCerts().at("client.key").c_str(), "127.0.0.1"),
              -4096);
    EXPECT_EQ(tep, nullptr);
    close(sd);
}

// The certificates lie in the desktop user's folder: a file the user could have written
// (their own, one others may write, a link to elsewhere) is refused before any byte is sent, so
// the agent never logs in to a controller of the user's making.
TEST_F(CommTls, CertificatesOnlyFromFilesOfRootsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files other owners";
    struct Case {
        const char *Name;
        const char *File; // the file of the three made otherwise
        // Changes the named file in place and returns 0 when that worked. A change that failed
        // stops the test, as the row would otherwise check an unaltered file.
        int (*Plant)(const std::string &Path);
        bool Ok;
    };
    // The contents stay good in each row, even behind the link, so only owner, mode or file kind
    // can be the cause of a refusal.
    const Case cases[] = {
        {"root's own files", "ca.crt", [](const std::string &) { return 0; }, true},
        {"the trust anchor of another user", "ca.crt", [](const std::string &p) { return chown(p.c_str(), 1, 1); },
         false},
        {"a certificate others may write", "client.crt", [](const std::string &p) { return chmod(p.c_str(), 0666); },
         false},
        {"a key of another user", "client.key", [](const std::string &p) { return chown(p.c_str(), 1, 1); }, false},
        {"a link to root's trust anchor", "ca.crt",
         [](const std::string &p) {
             return unlink(p.c_str()) == 0 ? symlink(qntest::TheCerts().at("test-ca.crt").c_str(), p.c_str()) : -1;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        qntest::TempDir work;
        const std::pair<const char *, const char *> files[] = {
            {"ca.crt", "test-ca.crt"}, {"client.crt", "client.crt"}, {"client.key", "client.key"}};
        // Fresh copies with mode 0600 for each row, so no change carries over to the next.
        for (const auto &f : files) {
            qntest::WriteFile(work.file(f.first), qntest::ReadFile(qntest::TheCerts().at(f.second)));
            ASSERT_EQ(chmod(work.file(f.first).c_str(), 0600), 0);
        }
        ASSERT_EQ(c.Plant(work.file(c.File)), 0);
        qntest::TlsServer server([](SSL *) {});
        int sd = server.Connect();
        ASSERT_GE(sd, 0);
        QN_ERR_T rc = QN_ClientTlsTepCreate(&tep_, sd, work.file("ca.crt").c_str(), work.file("client.crt").c_str(),
                                            work.file("client.key").c_str(), "127.0.0.1");
        if (c.Ok) {
            EXPECT_EQ(rc, 0);
        } else {
            // The exact code matters: it tells a refused file from a handshake that failed.
            EXPECT_EQ(rc, -EPERM);
            // Closed before Join, so that the server does not go on waiting for a handshake.
            close(sd);
            tep_ = nullptr;
        }
        if (tep_ != nullptr) {
            QN_ClientTepDestory(tep_);
            tep_ = nullptr;
        }
        server.Join();
        EXPECT_EQ(server.Handshook(), c.Ok);
    }
}

} // namespace
