// Host tables: the interface addresses of the remote hosts that links and connections point at,
// one POP table per tunnel net and one CPE table for the datapath, with the count of connections
// that keep each host known, and the snapshots through which a full configuration removes the
// interfaces the agent did not send again.
#ifndef QN_HOST_H
#define QN_HOST_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_ERR_NOPOPIF (-11004)
#define QN_ERR_HOSTINFO_EXPAND_NOMEM (-11011)

#define QN_HOST_HASH_SIZE 1024U

// Flags of an interface entry, as the record carries them.
#define QN_HOST_IF_PERSISTENT 0x01U
#define QN_HOST_IF_HAS_IPV4 0x02U
#define QN_HOST_IF_HAS_IPV6 0x04U

// Readers walk the lists under RCU and see an update of an existing entry in place: the address
// words and flags are atomics, the keys never change after the entry is published.
typedef struct _QN_HOST_IF_ENTRY {
    uint8_t SiteIpId;
    uint32_t VpnId;
    std::atomic<uint8_t> Flags;       // QN_HOST_IF_*
    std::atomic<uint32_t> Ip4Addr;    // network byte order
    std::atomic<uint32_t> Ip6Addr[4]; // the 16 bytes as four words
    std::atomic<uint32_t> TimeStamp;  // seconds of the time of day of the last add or update
    std::atomic<struct _QN_HOST_IF_ENTRY *> Next;
} QN_HOST_IF_ENTRY;

typedef struct _QN_HOST_INFO {
    uint32_t CustomerId;
    uint32_t SiteId;
    std::atomic<uint8_t> ConfigFlag;
    std::atomic<uint8_t> ConnRefCnt;
    std::atomic<uint8_t> UpConnCnt;
    std::atomic<uint8_t> IfNum;
    std::atomic<QN_HOST_IF_ENTRY *> IfList;       // ascending by VpnId, then SiteIpId
    std::mutex Lock;                              // taken inside the table lock while IfList changes
    std::atomic<struct _QN_HOST_INFO *> ListNext; // table list, insertion order
    std::atomic<struct _QN_HOST_INFO *> HashNext;
} QN_HOST_INFO;

typedef struct _QN_HOST_INFO_TBL {
    std::atomic<uint32_t> HostNum;
    std::atomic<QN_HOST_INFO *> HashTbl[QN_HOST_HASH_SIZE]; // by (CustomerId + SiteId) mod 1024
    std::atomic<QN_HOST_INFO *> List;
    std::mutex Lock; // serialises every writer of the table
} QN_HOST_INFO_TBL;

// Copies for dumps and the full configuration.
typedef struct _QN_HOST_IF_COPY {
    uint8_t SiteIpId;
    uint8_t Flags;
    uint32_t VpnId;
    uint32_t Ip4Addr; // network byte order
    QN_IN6_ADDR Ip6Addr;
    uint32_t TimeStamp;
} QN_HOST_IF_COPY;

typedef struct _QN_HOST_INFO_COPY {
    uint32_t CustomerId;
    uint32_t SiteId;
    uint8_t ConfigFlag;
    uint8_t ConnRefCnt;
    uint8_t UpConnCnt;
    uint8_t IfNum;
    std::vector<QN_HOST_IF_COPY> Ifs;
} QN_HOST_INFO_COPY;

typedef std::vector<QN_HOST_INFO_COPY> QN_HOST_INFO_LIST;

extern QN_HOST_INFO_TBL g_CpeTbl;

int QN_PopTblInit(QN_HOST_INFO_TBL *Tbl);
void QN_PopTblRelease(QN_HOST_INFO_TBL *Tbl);
// Ack: byte 0 of an acknowledgement or null.
int QN_PopTblIfAdd(QN_HOST_INFO_TBL *Tbl, const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack);
void QN_PopTblIfDel(QN_HOST_INFO_TBL *Tbl, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                    uint8_t *Ack);
// The stored address, IPv4 in the first word in network order; QN_ERR_NOPOPIF when host or
// interface is missing.
int QN_PopTblIfIpGet(QN_HOST_INFO_TBL *Tbl, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                     uint8_t WantIpv6, QN_INET_ADDR *Addr);
QN_HOST_INFO_LIST *QN_PopIfTblDup(QN_HOST_INFO_TBL *Tbl, int32_t *Count);
void QN_PopIfTblDupFree(QN_HOST_INFO_LIST *List);

void QN_HostConnRefInc(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId);
void QN_HostConnRefDec(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId);
void QN_HostUpConnInc(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId);
void QN_HostUpConnDec(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId);

int QN_CpeTblIfAdd(const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack);
void QN_CpeTblIfDel(uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId, uint8_t *Ack);
QN_HOST_INFO_LIST *QN_CpeIfTblDup(int32_t *Count);
int QNCon_CpeTblIfAdd(const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack);
void QNCon_CpeTblIfDel(uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId, uint8_t *Ack);
QN_HOST_INFO_LIST *QNCon_CpeIfTblDup(uint8_t NetId, int32_t *Count);
void QNCon_CpeIfTblDupFree(QN_HOST_INFO_LIST *List);
void QNCon_PopIfTblDupFree(QN_HOST_INFO_LIST *List);

void QN_HostInfoFullConfigInit(void);
void QN_HostInfoFullConfigRelease(void);
void QN_HostInfoFullConfigStart(void);
void QN_HostInfoFullConfigEnd(void);
void QN_HostInfoFullConfigStop(void);
void QN_HostPopIfFullConfigDel(uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId);
void QN_HostCpeIfFullConfigDel(uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId);
// Entries of a snapshot type (0 POP, 1 CPE) still waiting to be sent again.
uint32_t QN_HostInfoFullConfigCount(uint8_t Type);

#endif
