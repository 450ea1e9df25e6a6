// The configuration-tool server: between the command-line commands that start and stop it, a
// UDP server on 127.0.0.1 port 20445 hands each datagram, one plain frame with the 20-byte V2
// header, to the agent's receive path as if the comm server had sent it; nothing goes back to
// the sender. While it runs, the agent-owned policy rule 59 of zone 2 delivers the port to the
// local host.
//
// Who may use it: the frame's customer and device ids are replaced by the agent's own, so any
// accepted datagram reconfigures the agent. Only datagrams from a loopback address whose sending
// socket belongs to root are taken (the kernel's socket diagnostics name the sender's owner, so
// the tool keeps its socket open until the datagram has been read); others are dropped and
// logged, rate-limited.
#ifndef QN_CONFIG_TOOL_SERVER_H
#define QN_CONFIG_TOOL_SERVER_H

#include <stdint.h>
#include <sys/socket.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_types.h"

#define QN_CONFIG_TOOL_PORT 20445
#define QN_POLICY_TBL_ZONE2_RULE_ID_CONFIG_TOOL 59

// 0 when the server runs (also when it ran already), or a negative errno value; a failed start
// leaves no rule behind.
int QN_ConfigToolStart(void);
// Removes the rule, ends the server thread and waits for it; nothing when it does not run.
void QN_ConfigToolStop(void);
BOOL QN_ConfigToolIsRunning(void);

// One received datagram of DataSize bytes in Msg's wire area: -74 (nothing taken over) for one
// shorter than the header, another VerMagic than 202, or a Len beyond the bytes received;
// otherwise the header is made the agent's own in host order and the message is handed to the
// receive path, which takes it over: its result.
int _QN_ConfigToolServerHandleMsg(QN_MSG *Msg, uint32_t DataSize);
// The checks of one datagram above (logged): 0 with its header in host order in Hdr, or -74.
int _QN_ConfigToolFrameCheck(const uint8_t *Data, uint32_t DataSize, QN_MSG_HEADER_V2 *Hdr);
// Whether the sender of a datagram received on Fd may use the server: 0, -13 for a sender that
// is not a loopback socket of root, or the lookup's error.
int _QN_ConfigToolSenderCheck(int Fd, const struct sockaddr_storage *Sender);
// Reads one datagram from the server's non-blocking socket Fd: 0 with its size and sender;
// -11 when there is none to read (the socket stays); -121 for an empty datagram, or another
// receive error, after which the server's socket is opened again.
int _QN_ConfigToolServerRecvData(int Fd, uint8_t *Buffer, size_t BufferSize, uint32_t *DataSize,
                                 struct sockaddr_storage *Sender);

#endif
