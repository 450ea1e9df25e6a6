// The three connection hash tables: by connection id, by the IPv4 and by the IPv6 address pair
// of a connection's engine tunnels. Lookups are lock-free RCU readers (the caller is inside a
// read section); adds and removals take the bucket's spin lock. The tables never free a
// connection.
#ifndef QN_CONN_HTBL_H
#define QN_CONN_HTBL_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"

#define QN_CONN_ID_HTBL_BUCKETS 8192U
#define QN_CONN_IP4_HTBL_BUCKETS 8192U
#define QN_CONN_IP6_HTBL_BUCKETS 4096U

// 0, or QN_ERR_INIT_NO_MEM_FAILED (-11216) with nothing allocated.
int QN_ConnHashTblInit(void);
// Every lookup answers null from here on; then frees the overflow blocks and the tables.
void QN_ConnHashTblRelease(void);

// An id names one connection: QN_ERR_QNCONN_EXISTED (logged) when another entry has the id, and
// the connection stays out. Else 0, also when nothing was entered (a null connection, released
// tables, a bucket too long or no memory: the last two logged).
int QN_ConnAddToIdHtbl_RCU(QN_CONN *Conn);
// 0 (also for a null connection or one without engine tunnels), 1 when the tables are released.
// Several connections may share a pair: lookups answer the one entered first.
int QN_ConnAddToIpTupleHashTbl_RCU(QN_CONN *Conn);
// Removals take the entry of the connection given, never another entry of its key; nothing when
// that connection is not entered there.
void QN_ConnUnhashFromIdHtbl_RCU(const QN_CONN *Conn);
// Addresses are 16 bytes each, an IPv4 address in the first 4 (network order); either order.
void QN_ConnUnhashFromIpHashTbl_RCU(bool IPv6, const uint8_t *AddrA, const uint8_t *AddrB, const QN_CONN *Conn);
// The connection out of the address table under the addresses of its engine-tunnel set, whichever
// family the set has now.
void QN_ConnUnhashLttFromIpHashTbl_RCU(const QN_CONN *Conn);
QN_CONN *QN_ConnLookupById_RCU(uint32_t ConnId);
QN_CONN *QN_ConnLookupByLttIp_RCU(bool IPv6, const uint8_t *AddrA, const uint8_t *AddrB);
// Inside a read section: runs Fn on every connection of the id table's buckets First..Last
// (inclusive), each bucket's inline entries before its overflow blocks.
void QN_ConnIdHtblWalk_RCU(uint32_t First, uint32_t Last, void (*Fn)(QN_CONN *, void *), void *Arg);

// The bucket of each key, and a bucket's used and free counts (tests and the text views).
uint32_t QN_ConnIdHashBucket(uint32_t ConnId);
uint32_t QN_ConnIp4HashBucket(uint32_t AddrA, uint32_t AddrB);
uint32_t QN_ConnIp6HashBucket(const uint8_t *AddrA, const uint8_t *AddrB);
typedef enum _QN_CONN_HTBL_KIND {
    QN_CONN_HTBL_ID = 0,
    QN_CONN_HTBL_IP4 = 1,
    QN_CONN_HTBL_IP6 = 2,
} QN_CONN_HTBL_KIND;
// False when the tables are not there or the bucket is out of range.
bool QN_ConnHashBucketCounts(QN_CONN_HTBL_KIND Kind, uint32_t Bucket, uint16_t *Used, uint16_t *Free);

#endif
