// Connection records as the connection layer takes them: the modes and states of a connection
// and the checks a QN_CONF_CONN passes before it is decoded.
#ifndef QN_CONN_OBJ_H
#define QN_CONN_OBJ_H

#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_ERR_QNCONN_CONF_INVALID (-11219)
#define QN_ERR_QNCONN_CONF_SHAPERID (-11220)
#define QN_ERR_QNCONN_NO_MEM_FAILED (-11228)

#define QN_CONN_PROTO_VERSION_MAX 2U
#define QN_CONN_LTT_MAX 64U

typedef enum _QN_CONN_MODE {
    QN_CONN_MODE_NORMAL = 0,
    QN_CONN_MODE_TRANSPARENT = 1,
    QN_CONN_MODE_OBSOLETE = 2,
    QN_CONN_MODE_LAYER2 = 3,
    QN_CONN_MODE_RAW = 4,
} QN_CONN_MODE;

typedef enum _QNCONN_STATE_ENUM {
    QNCONN_STATE_INIT = 0,
    QNCONN_STATE_PROBE = 1,
    QNCONN_STATE_CONNECTED = 2,
    QNCONN_STATE_UP = 3,
    QNCONN_STATE_DOWN = 4,
} QNCONN_STATE_ENUM;

// "INIT" ... "DOWN"; "UNKNOWN" beyond them.
const char *QN_ConnStateName(uint32_t State);
// 0, or QN_ERR_QNCONN_CONF_INVALID for a raw record that is not a lone master over a raw link (or
// passive), or keep-alive values outside 1..20 and 2 x interval..128.
int _QN_ConnConfCheck(const QN_CONF_CONN *Conf);
// The record's checks before it is decoded into a connection: _QN_ConnConfCheck, the protocol
// version (at most 2) and the number of engine tunnels (at most 64).
int QN_ConnConfDecodeCheck(const QN_CONF_CONN *Conf);

struct _QN_CONN;
// A zeroed connection with its statistics, or null.
struct _QN_CONN *QN_ConnMpoolAlloc(void);
void QN_ConnMpoolFree(struct _QN_CONN *Conn);
// The connection, and a slave when HasSlave, with the engine-tunnel set they share (none in raw
// mode): 0, QN_ERR_QNCONN_CONF_INVALID for more than 64 tunnels, -12 or
// QN_ERR_QNCONN_NO_MEM_FAILED when memory runs out (nothing left allocated).
int _QN_ConnAlloc_NL(struct _QN_CONN **Master, struct _QN_CONN **Slave, const QN_CONF_CONN *Conf, bool HasSlave);
// Frees the slave, then the master with the engine-tunnel set; either may be null.
void _QN_ConnFree_NL(struct _QN_CONN *Master, struct _QN_CONN *Slave);
// Decodes a checked record into an allocated connection: 0, QN_ERR_QNCONN_CONF_INVALID (the
// record's checks, a protocol version above 2), -22 for a path of more than six links, or QN_ERR_QNCONN_CONF_SHAPERID
// when the WAN has no shaper. A failed decode leaves the connection unpublished for the caller to free.
int _QN_ConnInitByCfg_NL(struct _QN_CONN *Conn, const QN_CONF_CONN *Conf);
bool QN_ConnIsDupConn_NL(const struct _QN_CONN *Conn);
// The maximum delay of a connection whose SLA round-trip threshold is SRttLow (ms): four times
// it, at least the datapath's floor, at most what the 16-bit field holds.
uint16_t QN_ConnMaxDelayOf(uint16_t SRttLow);
// A published connection counts in the references of its peer host: the POP table of its net
// when it is C2P and not passive, else the CPE table, by (CustomerId, PeerHostId).
void _QN_ConnHostRefTake_NL(struct _QN_CONN *Conn);
// Keeps the peer host's UP-connection count in step with the connection: raised once when it
// enters UP, lowered once when it leaves UP or is released; only while it holds its host reference.
void _QN_ConnHostUpSet(struct _QN_CONN *Conn, bool Up);
// Undoes what a published connection holds beyond its memory: its peer host's up count when it
// is UP, and its host reference. Runs once per connection, before it is freed.
void _QN_ConnReleaseSingle_NL(struct _QN_CONN *Conn);

#endif
