#include "tessel/linux-uspace/channel_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/sock_peer_uid.h"

namespace {

uint32_t s_IdleMs = QN_CHANNEL_IDLE_MS;
uint32_t s_FrameMs = QN_CHANNEL_FRAME_MS;

void CloseConn(QN_CHANNEL_CONN *Conn)
{
    QN_MutexGuard guard(&Conn->Lock);
    if (Conn->Sock >= 0 && Conn->Server->Closing != nullptr)
        Conn->Server->Closing(Conn);
    if (Conn->Sock >= 0)
        QN_SocketClose(Conn->Sock);
    __atomic_store_n(&Conn->Sock, -1, __ATOMIC_RELAXED);
    Conn->Port = 0;
}

// Joins the threads of connections that have ended, so their slots can be taken again.
void ReapConns(QN_CHANNEL_SERVER *S)
{
    for (auto &c : S->Conn) {
        if (c.Task.Tid != 0 && __atomic_load_n(&c.Ended, __ATOMIC_ACQUIRE)) {
            pthread_join(c.Task.Tid, nullptr);
            c.Task.Tid = 0;
            c.Task.IsStop = TRUE;
            __atomic_store_n(&c.Ended, false, __ATOMIC_RELAXED);
        }
    }
}

void *ConnThread(void *Arg)
{
    auto *conn = static_cast<QN_CHANNEL_CONN *>(Arg);
    conn->Server->Serve(conn);
    // Marked ended before the close: a peer that sees the close and connects again at once must
    // find this slot reapable (the join waits for the close), not taken for a moment longer.
    __atomic_store_n(&conn->Ended, true, __ATOMIC_RELEASE);
    CloseConn(conn);
    return nullptr;
}

// How long the listener waits for the thread of a connection whose peer has closed.
constexpr int kClosedWaitMs = 200;

// Whether the peer of a held connection has closed it (its thread will see that at once, or as
// soon as the close arrives).
bool PeerClosed(QN_CHANNEL_CONN *Conn)
{
    QN_MutexGuard guard(&Conn->Lock);
    const QN_SOCKET sock = Conn->Sock;
    if (sock < 0)
        return false;
    struct pollfd pfd = {sock, POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
    // A busy host may not have delivered the peer's closing segment yet (loopback packets wait
    // for the kernel's deferred work, and a client that closed and connected again on another
    // processor has its new connection taken first): the peer's own socket shows its close at
    // once. Without this a tool run in a loop is refused now and then as holding one too many.
    return QN_SockPeerClosed(sock) == 1;
}

// Whether a slot holds a connection (its thread runs, or its socket is still open).
bool InUse(const QN_CHANNEL_CONN &C)
{
    return C.Task.Tid != 0 || __atomic_load_n(&C.Sock, __ATOMIC_RELAXED) >= 0;
}

// Before the connections are counted: the threads of connections whose peers have closed are
// given a moment to end, then every ended thread is joined. A client that closes and connects
// again at once (a tool run in a loop, a GUI that reconnects) finds its old connection gone, not
// counted. Live[i] tells which slots still hold a client: a thread still busy with the request
// of a client that has left (a handler that outlasted the client's wait) keeps its slot until
// it ends, but no longer counts against the limit.
void ReapClosedConns(QN_CHANNEL_SERVER *S, bool *Live)
{
    bool closed[QN_CHANNEL_CONN_ROOM] = {};
    bool any = false;
    for (uint32_t i = 0; i < QN_CHANNEL_CONN_ROOM; i++) {
        QN_CHANNEL_CONN &c = S->Conn[i];
        closed[i] = c.Task.Tid != 0 && !__atomic_load_n(&c.Ended, __ATOMIC_ACQUIRE) && PeerClosed(&c);
        any = any || closed[i];
    }
    for (int waited = 0; any && waited < kClosedWaitMs; waited++) {
        any = false;
        for (uint32_t i = 0; i < QN_CHANNEL_CONN_ROOM; i++)
            any = any || (closed[i] && !__atomic_load_n(&S->Conn[i].Ended, __ATOMIC_ACQUIRE));
        if (any)
            (void)poll(nullptr, 0, 1);
    }
    ReapConns(S);
    for (uint32_t i = 0; i < QN_CHANNEL_CONN_ROOM; i++)
        Live[i] = InUse(S->Conn[i]) && !closed[i];
}

// Live connections held now by Uid.
uint32_t ConnsOf(const QN_CHANNEL_SERVER *S, const bool *Live, uint32_t Uid)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < QN_CHANNEL_CONN_ROOM; i++)
        n += Live[i] && S->Conn[i].Uid == Uid ? 1 : 0;
    return n;
}

// Root may always connect; another user only when the server allows it, holds fewer than
// UserConns connections of this port, and a slot besides the last free one is left for root:
// whatever the desktop user holds, the agent and root's tools each find a slot.
bool Admit(QN_CHANNEL_SERVER *S, QN_SOCKET Sock, const struct sockaddr_in *Peer, const bool *Live, int FreeSlots,
           uint32_t *Uid)
{
    uint32_t uid = 0;
    int ret = QN_SockPeerUid(Sock, &uid);
    const bool known = ret == 0;
    const bool allowed = known && (uid == 0 || (S->PeerAllowed != nullptr && S->PeerAllowed(uid)));
    const bool slotLeft = uid == 0 || FreeSlots > 1;
    const bool roomForUser = uid == 0 || ConnsOf(S, Live, uid) < S->UserConns;
    if (allowed && slotLeft && roomForUser) {
        *Uid = uid;
        return true;
    }
    if (QN_LogRatelimit(&S->RefuseLog, __func__)) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &Peer->sin_addr, addr, sizeof(addr));
        const unsigned port = ntohs(Peer->sin_port);
        if (!known)
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u: its user is unknown(%d)\n", S->Kind, addr, port, ret);
        else if (!allowed)
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u of uid %u\n", S->Kind, addr, port, uid);
        else if (!roomForUser)
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u of uid %u: it holds %u connections already\n", S->Kind,
                           addr, port, uid, S->UserConns);
        else
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u of uid %u: the last free connection is kept for root\n",
                           S->Kind, addr, port, uid);
    }
    return false;
}

void *ListenThread(void *Arg)
{
    auto *s = static_cast<QN_CHANNEL_SERVER *>(Arg);
    for (;;) {
        struct sockaddr_in peer;
        socklen_t peerLen = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        QN_SOCKET sock = -1;
        int ret = QN_Accept(s->ListenSock, reinterpret_cast<struct sockaddr *>(&peer), &peerLen, &sock);
        if (QN_ThreadShouldStop(s->ListenTask)) {
            if (ret == 0)
                QN_SocketClose(sock);
            break;
        }
        if (ret != 0) {
            // Anything but the half-second time-out (out of descriptors, say) would repeat at
            // once: pause before the next try.
            if (ret != -EAGAIN && ret != -EINTR)
                (void)poll(nullptr, 0, 100);
            continue;
        }
        if (s->LogAccept != nullptr && QN_LogRatelimit(&s->AcceptLog, __func__))
            s->LogAccept(&peer);
        bool live[QN_CHANNEL_CONN_ROOM];
        ReapClosedConns(s, live);
        // MaxConn clients at a time; the slot of a client that has left waits for its thread.
        int liveConns = 0, slot = -1;
        for (int i = 0; i < QN_CHANNEL_CONN_ROOM; i++) {
            liveConns += live[i] ? 1 : 0;
            if (slot < 0 && !InUse(s->Conn[i]))
                slot = i;
        }
        const int freeSlots = static_cast<int>(s->MaxConn) - liveConns;
        uint32_t uid = 0;
        if (slot < 0 || freeSlots <= 0 || !Admit(s, sock, &peer, live, freeSlots, &uid)) {
            QN_SocketClose(sock);
            continue;
        }
        // Receives and sends wait half a second at a time: a stop, an idle peer and a peer that
        // does not read are all noticed.
        struct timeval tv = {0, 500000};
        (void)QN_SetSockOpt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        (void)QN_SetSockOpt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        QN_CHANNEL_CONN *c = &s->Conn[slot];
        {
            QN_MutexGuard guard(&c->Lock);
            c->Port = ntohs(peer.sin_port);
            c->Uid = uid;
            c->Task.IsStop = FALSE;
            if (s->Opened != nullptr)
                s->Opened(c, sock);
            __atomic_store_n(&c->Sock, sock, __ATOMIC_RELEASE);
        }
        char name[QN_THREAD_NAME_MAX + 1];
        s->ThreadName(slot, c->Port, name, sizeof(name));
        ret = QN_ThreadRun(&c->Task, nullptr, ConnThread, c, name);
        if (ret != 0) {
            QN_FileLog("<QNLog:Error:Fail to QN_ThreadRun %s\n", name);
            c->Task.Tid = 0;
            CloseConn(c);
        }
    }
    return nullptr;
}

} // namespace

int QN_ChannelServerStart(QN_CHANNEL_SERVER *Server, QN_SOCKET ListenSock, const char *ThreadName)
{
    if (Server->MaxConn == 0 || Server->MaxConn > QN_CHANNEL_CONN_ROOM)
        Server->MaxConn = QN_CHANNEL_CONN_ROOM;
    Server->ListenSock = ListenSock;
    Server->ListenTask.Tid = 0;
    Server->ListenTask.IsStop = FALSE;
    for (auto &c : Server->Conn) {
        c.Sock = -1;
        c.Port = 0;
        c.Uid = 0;
        c.Task.Tid = 0;
        c.Task.IsStop = TRUE;
        c.Ended = false;
        c.Server = Server;
    }
    int ret = QN_ThreadRun(&Server->ListenTask, nullptr, ListenThread, Server, ThreadName);
    if (ret != 0) {
        Server->ListenTask.Tid = 0;
        QN_SocketClose(Server->ListenSock);
        Server->ListenSock = -1;
    }
    return ret;
}

void QN_ChannelServerStop(QN_CHANNEL_SERVER *Server)
{
    if (Server->ListenTask.Tid != 0) {
        // The shutdown ends a waiting accept at once; the socket is closed only after the join,
        // so the number stays the listener's while its thread may still use it.
        QN_ThreadSetStop(&Server->ListenTask);
        shutdown(Server->ListenSock, SHUT_RDWR);
        pthread_join(Server->ListenTask.Tid, nullptr);
        Server->ListenTask.Tid = 0;
    }
    if (Server->ListenSock >= 0) {
        QN_SocketClose(Server->ListenSock);
        Server->ListenSock = -1;
    }
    for (auto &c : Server->Conn) {
        QN_MutexGuard guard(&c.Lock);
        if (c.Task.Tid != 0)
            QN_ThreadSetStop(&c.Task);
        if (c.Sock >= 0)
            shutdown(c.Sock, SHUT_RDWR);
    }
    for (auto &c : Server->Conn) {
        if (c.Task.Tid != 0)
            pthread_join(c.Task.Tid, nullptr);
        c.Task.Tid = 0;
        c.Task.IsStop = TRUE;
        __atomic_store_n(&c.Ended, false, __ATOMIC_RELAXED);
    }
}

int QN_ChannelServerConnCount(QN_CHANNEL_SERVER *Server)
{
    int n = 0;
    for (auto &c : Server->Conn)
        n += __atomic_load_n(&c.Sock, __ATOMIC_RELAXED) >= 0 ? 1 : 0;
    return n;
}

void QN_ChannelServerRecvLimits(QN_CHANNEL_CONN *Conn, QN_CHANNEL_RECV *Recv, int ClosedCode)
{
    memset(Recv, 0, sizeof(*Recv));
    Recv->Task = &Conn->Task;
    Recv->ClosedCode = ClosedCode;
    Recv->FrameMs = __atomic_load_n(&s_FrameMs, __ATOMIC_RELAXED);
    const bool idleAllowed = Conn->Uid == 0 || (Conn->Server != nullptr && Conn->Server->NoIdleLimit);
    Recv->IdleMs = idleAllowed ? 0 : __atomic_load_n(&s_IdleMs, __ATOMIC_RELAXED);
    QN_ChannelRecvBegin(Recv);
}

uint32_t QN_ChannelServerFrameMs(void)
{
    return __atomic_load_n(&s_FrameMs, __ATOMIC_RELAXED);
}

void QN_ChannelServerSetTimeouts(uint32_t IdleMs, uint32_t FrameMs)
{
    __atomic_store_n(&s_IdleMs, IdleMs != 0 ? IdleMs : QN_CHANNEL_IDLE_MS, __ATOMIC_RELAXED);
    __atomic_store_n(&s_FrameMs, FrameMs != 0 ? FrameMs : QN_CHANNEL_FRAME_MS, __ATOMIC_RELAXED);
}
