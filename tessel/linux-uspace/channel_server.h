// The server side shared by the loopback channels (the dispatch ports and the IMC
// configuration port): a listening socket, at most three connections each served by its own
// thread, and a stop that ends and joins them all.
//
// Who may hold a connection, and for how long:
//   - the peer's user is looked up at accept (socket diagnostics of the 4-tuple); root may
//     always connect, another user only when the server's PeerAllowed says so. A refused peer
//     is closed at once, before it takes a slot;
//   - at most MaxConn clients are served at a time; a client beyond them is closed unanswered.
//     A user other than root holds at most UserConns connections and never takes the last free
//     slot: with the agent on one slot, root's tools always find another. Only live
//     connections count: one whose peer has closed is reaped before the count (its thread
//     sees the close at once, or the peer's own socket shows it before the close arrives), so a
//     tool run again and again is never refused for its last run;
//     a thread still busy with the request of a client that has left keeps its slot (of the
//     QN_CHANNEL_CONN_ROOM a server has) until it ends, but not a place among the MaxConn;
//   - every connection has half-second receive and send time-outs: a frame that is not
//     complete QN_CHANNEL_FRAME_MS after its first byte ends the connection, and so does a
//     peer other than root that sends nothing for QN_CHANNEL_IDLE_MS (servers that push to
//     their clients switch that off); a send that stays blocked fails (QN_ChannelSendAll), so
//     a peer that does not read its replies is dropped instead of holding the thread;
//   - the accepted-connection and refused-peer lines are rate-limited.
#ifndef QN_CHANNEL_SERVER_H
#define QN_CHANNEL_SERVER_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/linux-uspace/channel_sock.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"

#define QN_CHANNEL_MAX_CONN 3
// The slots a server has: its MaxConn clients, and room for threads still busy with the
// requests of clients that have left.
#define QN_CHANNEL_CONN_ROOM 8
#define QN_CHANNEL_IDLE_MS 60000U
#define QN_CHANNEL_FRAME_MS 10000U

struct _QN_CHANNEL_SERVER;

typedef struct _QN_CHANNEL_CONN {
    QN_SOCKET Sock = -1; // -1 when the slot is free; read without the lock for a quick test
    uint16_t Port = 0;   // the peer's port
    uint32_t Uid = 0;    // the peer's user
    QN_THREAD_T Task = {0, TRUE};
    // Serialises the close of Sock with the listener's look at it and the stop's shutdown, so a
    // reused number is never touched.
    QN_MUTEX_T Lock = QN_MUTEX_INITIALIZER;
    bool Ended = false; // the thread has finished and waits to be joined; atomic access
    struct _QN_CHANNEL_SERVER *Server = nullptr;
} QN_CHANNEL_CONN;

typedef struct _QN_CHANNEL_SERVER {
    // Set before the start.
    const char *Kind = "";                                       // the port's name in log lines
    bool (*PeerAllowed)(uint32_t Uid) = nullptr;                 // users besides root; none when null
    void (*LogAccept)(const struct sockaddr_in *Peer) = nullptr; // the accepted-connection line
    void (*Serve)(QN_CHANNEL_CONN *Conn) = nullptr;              // serves one connection until it ends
    void (*ThreadName)(int Index, uint16_t PeerPort, char *Buf, size_t Len) = nullptr;
    // Called under the connection's Lock: Opened when the slot takes a new client (Sock), before
    // the connection counts and its thread starts; Closing before its socket is closed. Optional.
    void (*Opened)(QN_CHANNEL_CONN *Conn, QN_SOCKET Sock) = nullptr;
    void (*Closing)(QN_CHANNEL_CONN *Conn) = nullptr;
    bool NoIdleLimit = false;               // the peers wait for what the server pushes
    uint32_t MaxConn = QN_CHANNEL_MAX_CONN; // clients served at once, at most QN_CHANNEL_CONN_ROOM
    uint32_t UserConns = 1;                 // connections a user other than root may hold
    // Kept by the server.
    QN_SOCKET ListenSock = -1;
    QN_THREAD_T ListenTask = {0, TRUE};
    QN_CHANNEL_CONN Conn[QN_CHANNEL_CONN_ROOM];
    QN_RATELIMIT_STATE_S AcceptLog = {5, 10, 0, 0, {0, 0}, 0};
    QN_RATELIMIT_STATE_S RefuseLog = {5, 10, 0, 0, {0, 0}, 0};
} QN_CHANNEL_SERVER;

// Starts the listener thread on ListenSock (the server owns it from now on, also on failure):
// 0 or the thread start's failure.
int QN_ChannelServerStart(QN_CHANNEL_SERVER *Server, QN_SOCKET ListenSock, const char *ThreadName);
// Stops the listener, ends every connection, joins every thread and closes the sockets.
void QN_ChannelServerStop(QN_CHANNEL_SERVER *Server);
// The number of connections held now.
int QN_ChannelServerConnCount(QN_CHANNEL_SERVER *Server);

// The receive limits for one connection's next frame (QN_ChannelRecvAll): stop flag, idle and
// frame time-outs as above.
void QN_ChannelServerRecvLimits(QN_CHANNEL_CONN *Conn, QN_CHANNEL_RECV *Recv, int ClosedCode);

// How long a frame may take, from its first byte to its last (QN_CHANNEL_FRAME_MS unless shortened).
uint32_t QN_ChannelServerFrameMs(void);

// Shortens the time-outs (tests): 0 keeps the built-in value.
void QN_ChannelServerSetTimeouts(uint32_t IdleMs, uint32_t FrameMs);

#endif
