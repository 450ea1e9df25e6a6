// The persistent configuration store: one SQLCipher database ("PersistentConf.db") per agent,
// one connection for the process, two persistence switches, and one family of table
// operations per object kind. Only access units are stored; the other families keep their
// interfaces and answer at once (writes 0, reads no list, tests false).
//
// The passphrase is not part of the program: it is read from "<database>.key" beside the
// database, a root-owned regular 0600 file of 32 letters and digits. When it is missing or not
// such a file it is made anew (getrandom) and the store is recreated, as for a file keyed
// otherwise. Values reach SQL only as bound parameters.
//
// Every operation may be called from any thread: the connection, its lazy open and the path
// are guarded by one lock, the switches are atomic, and SQLite runs in serialized mode.
#ifndef QN_RTC_SQLITE_H
#define QN_RTC_SQLITE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

#define QN_SQL_DB_PATH_LEN 256
#define QN_SQL_DB_KEY_LEN 32
#define QN_SQL_DB_KEY_SUFFIX ".key"
// Busy handler: at most this many waits of QN_SQL_BUSY_WAIT_MS for a lock.
#define QN_SQL_BUSY_RETRY_MAX 10
#define QN_SQL_BUSY_WAIT_MS 500
#define QN_SQL_ACS_UNIT_TBL "accessunit"
#define QN_ACS_NAME_LEN 64
#define QN_ACS_DOMAIN_LEN 256
// Results without an errno name: no large-file support, and every other SQLite failure.
#define QN_SQL_ERR_NOLFS (-253)
#define QN_SQL_ERR_OTHER (-254)

typedef enum _QN_SQL_CONF_TBL {
    QN_SQL_CONF_POLICY = 0,
    QN_SQL_CONF_SNAT = 1,
    QN_SQL_CONF_DNAT = 2,
    QN_SQL_CONF_LAN = 3,
    QN_SQL_CONF_LINK = 4,
    QN_SQL_CONF_LINKIP = 5,
    QN_SQL_CONF_CONN = 6,
    QN_SQL_CONF_DUP_CONN = 7,
    QN_SQL_CONF_RATE_LIMIT = 8,
    QN_SQL_CONF_DNS = 9,
    QN_SQL_CONF_CPE_DNSMASQ = 10,
    QN_SQL_CONF_IPSET = 11,
    QN_SQL_CONF_ACS_UNIT = 12,
    QN_SQL_CONF_WAN = 13,
    QN_SQL_CONF_POP_DNSMASQ = 14,
    QN_SQL_CONF_DP_GLOBAL_ARG = 15,
    QN_SQL_CONF_CPE_IPSEC_SERVICE = 16,
    QN_SQL_CONF_SHAPER = 17,
    QN_SQL_CONF_VIRTUAL_SWITCH = 18,
    QN_SQL_CONF_LAN_TEMPLATE = 19,
    QN_SQL_CONF_L2_LAN = 20,
    QN_SQL_CONF_MAC_FILTER = 21,
    QN_SQL_CONF_IP_MAC_FILTER = 22,
    QN_SQL_CONF_VSWITCH_VLAN = 23,
    QN_SQL_CONF_NGINX_SWITCH = 24,
    QN_SQL_CONF_WAN_SUBIF = 25,
    QN_SQL_CONF_ENGINE_PARAM = 26,
    QN_SQL_CONF_LOOPBACK = 27,
    QN_SQL_CONF_SECURITY_INSTANCE = 28,
    QN_SQL_CONF_CPE_IPSEC_V2_SERVICE = 29,
    QN_SQL_CONF_TBL_MAX = 30,
} QN_SQL_CONF_TBL;

typedef enum _QN_SQL_CONF_OP {
    QN_SQL_CONF_OP_USPEC = 0,
    QN_SQL_CONF_OP_ADD = 1,
    QN_SQL_CONF_OP_DEL = 2,
    QN_SQL_CONF_OP_POLICY_RESET_BY_SUPER = 3,
    QN_SQL_CONF_OP_POLICY_RESET_ALL = 4,
    QN_SQL_CONF_OP_MAX = 5,
} QN_SQL_CONF_OP;

typedef enum _QN_SQL_CONF_DB {
    QN_SQL_CONF_DB_MAIN = 0,
    QN_SQL_CONF_DB_PEERNET = 1,
    QN_SQL_CONF_DB_MAX = 2,
} QN_SQL_CONF_DB;

// Records read back: each node is a list link followed by the object's record. Head and nodes
// come from the library's memory module; give the list back with QN_SqliteConfListRelease.
typedef struct _QN_PersistentConfList {
    QN_LIST_HEAD Head;
    int32_t Count;
} QN_PersistentConfList;

// An access unit as the store reads it back (the access-name module fills and consumes it).
typedef struct _QN_AGENT_ACSNAME_IP_ENTRY {
    QN_CONF_IP_MASK IpWithMask;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
} QN_AGENT_ACSNAME_IP_ENTRY;

typedef struct _QN_AGENT_ACSNAME_DOMAIN_ENTRY {
    char Domain[QN_ACS_DOMAIN_LEN];
    uint32_t OrchDomainSetId;
    uint32_t OrchAppId;
} QN_AGENT_ACSNAME_DOMAIN_ENTRY;

#define QN_ACS_URL_LEN 4096

typedef struct _QN_AGENT_ACSNAME_CONF {
    uint32_t AcsId; // the controller's unit id; 0 for the agent's own names
    char AcsName[QN_ACS_NAME_LEN];
    BOOL PersistentFlag;
    uint32_t IpNum;     // entries in IpEntries, or the declared count of a unit to download
    uint32_t DomainNum; // entries in DomainEntries, or the declared count of a unit to download
    uint64_t Version;
    char Url[QN_ACS_URL_LEN];                     // empty when the lists come with the unit
    QN_AGENT_ACSNAME_IP_ENTRY *IpEntries;         // the record's consumer frees it
    QN_AGENT_ACSNAME_DOMAIN_ENTRY *DomainEntries; // the record's consumer frees it
    QN_CONF_ACS_PROBE Probe;
} QN_AGENT_ACSNAME_CONF;

typedef struct _QN_AcsNameConfNode {
    QN_LIST_HEAD List;
    QN_AGENT_ACSNAME_CONF AcsName;
} QN_AcsNameConfNode;

// Records of the other stores, defined with their pushes.
typedef struct _QN_CONF_CONN QN_CONF_CONN;
typedef struct _QN_IPSET_PERSIST_CONTENT_CONF {
    uint64_t Version;
} QN_IPSET_PERSIST_CONTENT_CONF;

typedef enum _QN_IPSET_TABLE_TYPE {
    QN_SUB_IPSET = 0,
    QN_SUPER_IPSET = 1,
    QN_SUB_SITE_IPSET = 2,
    QN_SUPER_SITE_IPSET = 3,
    QN_MAX_IPSET = 4,
} QN_IPSET_TABLE_TYPE;

typedef struct _QN_IPSET_PERSIST_CONF {
    char IpsetName[QN_CONF_IPSET_NAME_LEN];
    QN_IPSET_TABLE_TYPE Type;
    uint32_t PolicyId;
    uint32_t VpnId;
    QN_IPSET_PERSIST_CONTENT_CONF Content;
} QN_IPSET_PERSIST_CONF;

typedef struct _QN_IPSET_CONTENT_CONF {
    uint32_t Num;      // entries
    uint32_t EachSize; // bytes per entry
    void *Content;
} QN_IPSET_CONTENT_CONF;

// Switches: the local one (off at start) and the controller's (on at start).
void QN_SetPersistentConfEnable(BOOL Enable);
BOOL QN_IsPersistentConfEnable(void);
void QN_SetOrchPersistentConfEnable(BOOL Enable);
// TRUE only while both switches are on.
BOOL QN_IsOrchPersistentConfEnable(void);

// Sets the database path and makes sure the file is usable: 0; -22 for an empty path; -75 for
// one longer than 255 characters; the creation's failure. A file that is missing, not a
// database, keyed otherwise, damaged or without an "ok" integrity row is recreated empty; a
// lock, permission, I/O or memory failure keeps the file, switches local persistence off for
// the run and answers 0. The backup path is not used.
int QN_SqliteSetDbPath(const char *DBPath, const char *BakDBPath);
int QN_SqliteSetPeerNetDbPath(const char *DBPath, const char *BakDBPath);
void QN_SqliteDbHandleThreadInit(void);
void QN_SqliteDbHandleThreadExit(void);
void QN_SqlitePeerNetDbHandleThreadInit(void);
void QN_SqlitePeerNetDbHandleThreadExit(void);
void QN_SqliteCloseDbHandle(void);
BOOL QN_SqliteTableIsExistByName(const char *TblName, QN_SQL_CONF_DB DB);
void QN_SqliteConfListRelease(QN_PersistentConfList *ConfList);
int QN_SqliteAllConfStart(void);
int QN_SqliteAllConfEnd(void);
int QN_SqliteIpsetCreateTable(void);
int QN_SqliteBackUpDb(const char *OriginDbPath, const char *BakDbPath);
// The SQLite result code mapped to the system's code (-22, -1, -5, -16, -12, -30, -28, -253,
// -254); 0 for success.
int _QN_SqliteConvertErrorCode(int ErrCode);
// The busy handler: waits QN_SQL_BUSY_WAIT_MS and answers Count + 1 while Count is at most
// QN_SQL_BUSY_RETRY_MAX, then 0.
int32_t _QN_SqliteBusyHandler(void *Udp, int Count);
// Runs the creation statements while the local switch is on: 0 or the mapped code.
int _QN_SqliteCreateAllTables(void);

// Access units: one row of "accessunit" per name (version as decimal text, content as JSON).
// 0 with the local switch off; -22 for another Op; -12 without a connection; the mapped code.
int QN_SqliteAcsUnitConfOp(const char *Name, uint64_t Version, const char *Content, QN_SQL_CONF_OP Op);
// Every row converted with the registered AcsNameStrToConf; no list with the switch off, on a
// failure or when a row cannot be converted.
QN_PersistentConfList *QN_SqliteGetAcsUnitConf(void);

// The other tables: answer at once without touching the file.
int QN_SqliteRuleConfAdd(uint8_t Zone, uint32_t Id, uint32_t PreId, const char *Content, QN_SQL_CONF_TBL Table);
int QN_SqliteRuleConfDel(uint8_t Zone, uint32_t Id, uint32_t PreId, QN_SQL_CONF_TBL Table);
QN_PersistentConfList *QN_SqliteGetRuleConf(QN_SQL_CONF_TBL Table);
int QN_SqliteLanConfOp(uint16_t LanId, const char *Ifname, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetLanConf(void);
int QN_SqliteLinkConfOp(uint8_t NetId, uint32_t LinkId, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetLinkConf(void);
int QN_SqliteLinkIpConfOp(uint8_t Type, uint32_t ClientId, uint32_t VpnId, uint8_t SiteIpId, const char *Content,
                          QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetLinkIpConf(void);
int QN_SqliteConnConfOp(uint8_t NetId, uint8_t Vni, uint32_t Label, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetConnConf(void);
int QN_SqliteGetSingleConnConf(uint8_t NetId, uint8_t Vni, uint32_t Label, QN_CONF_CONN *Conn);
int QN_SqliteDupConnConfOp(const uint32_t *Id, size_t DupBuddyNum, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetDupConnConf(void);
int QN_SqliteGetSingleDupConnConf(const uint32_t *Id, uint32_t *DupBuddyNum, QN_CONF_CONN *DupConn);
int QN_SqliteRateLimitConfOp(uint32_t Id, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetRateLimitConf(void);
int QN_SqliteWanConfOp(uint8_t Id, const char *IfName, uint8_t WanType, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetWanConf(void);
int QN_SqliteWanSubIfConfOp(uint8_t WanId, const char *IfName, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetWanSubIfConf(void);
int QN_SqliteShaperConfOp(uint8_t ShaperId, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetShaperConf(void);
int QN_SqliteDpGlobalArgConfOp(uint16_t Type, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetDpGlobalArgConf(void);
int QN_SqliteDnsMasqConfOp(BOOL Enable, const char *Content, QN_SQL_CONF_OP Op, QN_SQL_CONF_TBL Table);
QN_PersistentConfList *QN_SqliteGetDnsMasqConf(QN_SQL_CONF_TBL Table);
int QN_SqliteIpsecServiceConfOp(BOOL Enable, const char *Content, QN_SQL_CONF_OP Op);
int QN_SqliteGetIpsecServiceConf(char *Content, size_t Size);
int QN_SqliteVSwitchConfOp(const char *Content, QN_SQL_CONF_TBL Table, QN_SQL_CONF_OP Op, int32_t Method);
QN_PersistentConfList *QN_SqliteGetVSwitchContent(QN_SQL_CONF_TBL Table);
int QN_SqliteEngineCreateTable(void);
int QN_SqliteEngineConfOp(uint8_t Type, const char *Content, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetEngineConf(void);
int QN_SqliteIpsetConfOp(const char *Name, uint8_t Type, uint32_t PolicyId, uint32_t VpnId,
                         const QN_IPSET_PERSIST_CONTENT_CONF *Content, QN_SQL_CONF_OP Op);
int QN_SqliteIpsetTblConfOp(const QN_IPSET_CONTENT_CONF *Conf, const char *IpsetName, QN_SQL_CONF_OP Op);
QN_PersistentConfList *QN_SqliteGetIpsetConf(void);
int QN_SqliteGetIpsetByName(const char *IpsetName, QN_IPSET_PERSIST_CONF *IpsetPersistConf);
int QN_SqliteSetIpsetContent(const char *IpsetName, const QN_IPSET_PERSIST_CONTENT_CONF *ContentConf);
QN_PersistentConfList *QN_SqliteGetIpsetConfTblByName(const char *Name);
int QN_SqliteCreateContentTbl(const char *TblName, QN_SQL_CONF_DB DB);
int QN_SqliteTblDestory(const char *TblName, QN_SQL_CONF_DB DB);
int QN_SqliteTblClear(const char *TblName, QN_SQL_CONF_DB DB);
BOOL QN_SqliteItemIsExistInTblText(const char *TblName, const char *ItemName, const char *Item, QN_SQL_CONF_DB DB);

#endif
