/*
 * Checks the lookup that tells which user owns the far end of a TCP connection, and the check for
 * whether that far end has closed. The earlier tests use real sockets, with a forked child
 * standing in for a second user. The last two build netlink sock_diag messages by hand and call
 * the reply parser and the request builder directly, so malformed input can be tried at will.
 * Failures come back as negative errno values, and a failed lookup must leave the caller's uid as
 * it was.
 */
#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/wait.h>

#include "tests/tessel/channel_test_util.h"
#include "tessel/linux-uspace/sock_peer_uid.h"

namespace {

// A loopback listener of the test's own.
class Listener {
public:
    // The default member initialisers have run before this body, so the port stored through the
    // pointer is not reset to 0.
    Listener() { fd_ = qntest::ListenLoopback(&port_); }
    ~Listener() { close(fd_); }
    // The caller owns the returned descriptor; the destructor closes only the listening one.
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Takes the port in host order and stores it in network order: 5000 is 0x1388, kept as the bytes
// 13 88. Zeroing the whole storage first leaves no undefined bytes behind the IPv4 part.
struct sockaddr_storage V4(const char *Addr, uint16_t Port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(Port);
    inet_pton(AF_INET, Addr, &sin->sin_addr);
    return ss;
}

} // namespace

TEST(SockPeerUid, FindsTheOwnerOfTheFarEnd)
{
    Listener l;
    int client = qntest::ConnectLoopback(l.port());
    ASSERT_GE(client, 0);
    int server = l.Accept();
    ASSERT_GE(server, 0);
    // Preset to a value other than the expected one, so a call that returns 0 without storing a
    // uid is noticed.
    uint32_t uid = 12345;
    EXPECT_EQ(QN_SockPeerUid(server, &uid), 0);
    EXPECT_EQ(uid, getuid());
    // Asked from the client's side it finds the server's socket.
    uid = 12345;
    EXPECT_EQ(QN_SockPeerUid(client, &uid), 0);
    EXPECT_EQ(uid, getuid());
    close(client);
    close(server);
}

TEST(SockPeerUid, FindsAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Listener l;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // groups.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        // Connects only after the change of ids, because a socket belongs to the user who created
        // it.
        int fd = qntest::ConnectLoopback(l.port());
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // Holds the connection until the parent closes its end.
        (void)!read(fd, &c, 1);
        // Leaves without running the exit handlers and test framework code that the fork copied
        // from the parent.
        _exit(0);
    }
    // With this copy of the write end closed, the read below returns 0 instead of blocking if the
    // child exits before it has written.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int server = l.Accept();
    ASSERT_GE(server, 0);
    uint32_t uid = 0;
    EXPECT_EQ(QN_SockPeerUid(server, &uid), 0);
    EXPECT_EQ(uid, 65534u);
    // Must come before waitpid: the child sits in its read until this end closes, so the other
    // order would leave both processes waiting.
    close(server);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
}

TEST(SockPeerUid, AClosedFarEndHasNoOwner)
{
    // The kernel reports a closed end as uid 0: without care a client could write a request,
    // close, and be taken for root.
    Listener l;
    int client = qntest::ConnectLoopback(l.port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "request", 7), 7);
    close(client);
    // The handshake was completed in the backlog, so the connection can still be accepted, with
    // its data, after the client has closed.
    int server = l.Accept();
    ASSERT_GE(server, 0);
    uint32_t uid = 12345;
    EXPECT_EQ(QN_SockPeerUid(server, &uid), -2);
    EXPECT_EQ(uid, 12345u);
    close(server);
}

// The far end's close shows in its own socket: open, shut for writing, closed, and a far end
// reset away entirely.
TEST(SockPeerUid, TheFarEndsCloseIsSeenInItsOwnSocket)
{
    Listener l;
    struct Case {
        const char *Name;
        void (*End)(int Client);
        int Want;
    } cases[] = {
        {"open", [](int) {}, 0},
        {"shut for writing", [](int C) { shutdown(C, SHUT_WR); }, 1},
        {"closed", [](int C) { close(C); }, 1},
        {"reset",
         [](int C) {
             // Linger switched on with a time of 0 makes close send a reset instead of the usual
             // orderly end.
             struct linger lg = {1, 0};
             setsockopt(C, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
             close(C);
         },
         1},
    };
    // Each case takes a new connection, since an ended one cannot be reopened for the next.
    for (const Case &c : cases) {
        int client = qntest::ConnectLoopback(l.port());
        ASSERT_GE(client, 0) << c.Name;
        int server = l.Accept();
        ASSERT_GE(server, 0) << c.Name;
        c.End(client);
        EXPECT_EQ(QN_SockPeerClosed(server), c.Want) << c.Name;
        // Only these two cases leave the client descriptor open. Closing it again after the others
        // could hit an unrelated descriptor that has been given the same number.
        if (c.Want == 0 || strcmp(c.Name, "shut for writing") == 0)
            close(client);
        close(server);
    }
}

TEST(SockPeerUid, RefusesWhatIsNotConnectedTcp)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t uid = 0;
    // -22 is EINVAL, for a socket of the wrong family or without a peer; the -9 below is EBADF.
    EXPECT_EQ(QN_SockPeerUid(sv[0], &uid), -22);
    close(sv[0]);
    close(sv[1]);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(QN_SockPeerUid(tcp, &uid), -22);
    close(tcp);
    EXPECT_EQ(QN_SockPeerUid(-1, &uid), -9);
}

TEST(SockPeerUid, ReplyParserChecksEveryLength)
{
    struct sockaddr_storage local = V4("127.0.0.1", 5000), peer = V4("127.0.0.1", 40000);
    struct Reply {
        struct nlmsghdr Hdr;
        struct inet_diag_msg Msg;
    } good;
    memset(&good, 0, sizeof(good));
    // The length counts header and body together: 16 + 72 = 88 bytes.
    good.Hdr.nlmsg_len = sizeof(good);
    good.Hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    good.Msg.idiag_family = AF_INET;
    // The reply describes the peer's socket, so source and destination are swapped against our
    // view: its source port is the peer's 40000 and its destination our 5000.
    good.Msg.id.idiag_sport = htons(40000);
    good.Msg.id.idiag_dport = htons(5000);
    inet_pton(AF_INET, "127.0.0.1", &good.Msg.id.idiag_src[0]);
    inet_pton(AF_INET, "127.0.0.1", &good.Msg.id.idiag_dst[0]);
    good.Msg.idiag_uid = 1000;
    good.Msg.idiag_inode = 777;

    uint32_t uid = 0;
    EXPECT_EQ(_QN_SockDiagParseReply(&good, sizeof(good), &local, &peer, &uid), 0);
    EXPECT_EQ(uid, 1000u);

    struct {
        const char *Name;
        // Each change edits a copy of the good reply, its byte count, or both. -71 (EPROTO) stands
        // for a reply that is malformed or about another socket, -2 (ENOENT) for one that yields
        // no owner.
        void (*Change)(Reply *, size_t *);
        int Want;
    } cases[] = {
        {"cut body", [](Reply *, size_t *n) { *n -= 4; }, -71},
        {"length above the data", [](Reply *r, size_t *) { r->Hdr.nlmsg_len += 8; }, -71},
        {"length below a header", [](Reply *r, size_t *) { r->Hdr.nlmsg_len = 8; }, -71},
        {"short body",
         [](Reply *r, size_t *n) {
             // Header length and byte count agree on 24 here, so only a check of the body's own
             // size can refuse it.
             r->Hdr.nlmsg_len = NLMSG_HDRLEN + 8;
             *n = r->Hdr.nlmsg_len;
         },
         -71},
        {"another socket", [](Reply *r, size_t *) { r->Msg.id.idiag_sport = htons(40001); }, -71},
        {"another family", [](Reply *r, size_t *) { r->Msg.idiag_family = AF_INET6; }, -71},
        {"no inode", [](Reply *r, size_t *) { r->Msg.idiag_inode = 0; }, -2},
        {"closing, no inode",
         [](Reply *r, size_t *) {
             r->Msg.idiag_inode = 0;
             // A missing inode is judged together with the state: this one gives -2, while
             // TCP_ESTABLISHED further down gives the uid.
             r->Msg.idiag_state = TCP_FIN_WAIT2;
         },
         -2},
        {"nothing", [](Reply *, size_t *n) { *n = 0; }, -71},
        {"done", [](Reply *r, size_t *) { r->Hdr.nlmsg_type = NLMSG_DONE; }, -2},
    };
    for (const auto &c : cases) {
        Reply r = good;
        size_t n = sizeof(r);
        c.Change(&r, &n);
        // A marker that has to survive, as every case in the table is a refusal.
        uint32_t u = 42;
        EXPECT_EQ(_QN_SockDiagParseReply(&r, n, &local, &peer, &u), c.Want) << c.Name;
        EXPECT_EQ(u, 42u) << c.Name;
    }
    // Still in its listener's queue: no inode yet, but open and owned by the listener's user.
    Reply queued = good;
    queued.Msg.idiag_inode = 0;
    queued.Msg.idiag_state = TCP_ESTABLISHED;
    uid = 0;
    EXPECT_EQ(_QN_SockDiagParseReply(&queued, sizeof(queued), &local, &peer, &uid), 0);
    EXPECT_EQ(uid, 1000u);

    struct {
        struct nlmsghdr Hdr;
        struct nlmsgerr Err;
    } err;
    memset(&err, 0, sizeof(err));
    err.Hdr.nlmsg_len = sizeof(err);
    err.Hdr.nlmsg_type = NLMSG_ERROR;
    // Netlink carries errors as negative errno values, and the parser hands them on unchanged, as
    // the -13 below shows too.
    err.Err.error = -2;
    EXPECT_EQ(_QN_SockDiagParseReply(&err, sizeof(err), &local, &peer, &uid), -2);
    err.Err.error = -13;
    EXPECT_EQ(_QN_SockDiagParseReply(&err, sizeof(err), &local, &peer, &uid), -13);
    // 18 bytes hold the header but only half of the four-byte error number, so it must not be
    // read.
    EXPECT_EQ(_QN_SockDiagParseReply(&err, NLMSG_HDRLEN + 2, &local, &peer, &uid), -71);
}

TEST(SockPeerUid, RequestNamesTheFarEnd)
{
    // The two addresses differ so that swapped addresses would show as well as swapped ports.
    struct sockaddr_storage local = V4("127.0.0.1", 5000), peer = V4("127.0.0.2", 40000);
    char buf[256];
    int n = _QN_SockDiagBuildReq(&local, &peer, buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<int>(NLMSG_HDRLEN + sizeof(struct inet_diag_req_v2)));
    struct inet_diag_req_v2 req;
    // Copied out because a char buffer need not be aligned for the struct.
    memcpy(&req, buf + NLMSG_HDRLEN, sizeof(req));
    EXPECT_EQ(req.sdiag_family, AF_INET);
    EXPECT_EQ(req.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(req.id.idiag_sport), 40000);
    EXPECT_EQ(ntohs(req.id.idiag_dport), 5000);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &req.id.idiag_src[0], text, sizeof(text)), "127.0.0.2");
    // Eight bytes cannot hold even the netlink header, so the builder refuses instead of writing
    // past the end.
    EXPECT_EQ(_QN_SockDiagBuildReq(&local, &peer, buf, 8), -22);
    struct sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    other.ss_family = AF_UNIX;
    EXPECT_EQ(_QN_SockDiagBuildReq(&other, &peer, buf, sizeof(buf)), -22);
}
