// Access names: up to 255 named lists (ids 1 to 255) of domains and address prefixes, each bound
// to a hash:net,extension set of the same name. Configured prefixes live in the set at once;
// domains live in the access name's own hash table, and a DNS query for a domain or any name
// below it matches the access name. The datapath core learns reply addresses into the bound set
// and CNAME targets into the domain table (with a lifetime that a 10 s sweep enforces).
//
// Locks: the table lock before a slot lock; configuration takes the table lock for reading and
// the slot lock for writing. Domain lookups from packet threads take no lock: they read the
// domain table inside an RCU read section (the calling thread must be registered with RCU), and
// removed domains and replaced tables are freed after a grace period.
//
// Results: 0 or a negative errno value (-EINVAL bad text, id, free slot or name taken; -ENOENT
// not found; -ENOMEM no memory; -EFAULT truncated copy or failed set operation; -EPERM (-1)
// table full or prefix refused by the set).
#ifndef QN_ACS_NAME_H
#define QN_ACS_NAME_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_ACSNAME_MAX 256U // slots; slot 0 is never used
#define QN_ACSNAME_NAME_LEN 64U
#define QN_ACSNAME_DOMAIN_LEN 256U
#define QN_ACSNAME_HASH_BIT_MIN 8U
#define QN_ACSNAME_HASH_BIT_MAX 16U
#define QN_ACSNAME_DEFAULT_DOMAIN_SIZE 1023U
#define QN_ACSNAME_IP_TEXT_MAX 52U // a prefix in its text form is shorter than this

typedef struct _QN_ACSNAME_DOMAIN_NODE {
    struct _QN_ACSNAME_DOMAIN_NODE *Next; // RCU-published
    QN_RCU_HEAD RcuHead;
    uint64_t Timeout; // QN_GetCurrentTime() deadline; 0 permanent
    uint32_t OrchDomainSetId;
    uint32_t OrchAppId;
    uint32_t Len;
    char Domain[]; // lower case, NUL-terminated
} QN_ACSNAME_DOMAIN_NODE;

typedef struct _QN_ACSNAME_DOMAIN_BUCKET {
    QN_ACSNAME_DOMAIN_NODE *Head; // newest first, RCU-published
    uint32_t Count;
} QN_ACSNAME_DOMAIN_BUCKET;

// The bucket array with its size, replaced as a whole under RCU.
typedef struct _QN_ACSNAME_DOMAIN_HASH {
    QN_RCU_HEAD RcuHead;
    uint8_t HashBit;
    QN_ACSNAME_DOMAIN_BUCKET Buckets[];
} QN_ACSNAME_DOMAIN_HASH;

typedef struct _QN_ACSNAME_IP_NODE {
    QN_LIST_HEAD List;
    QN_IP_TYPE_ADDR Ip;
    uint8_t Mask;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
} QN_ACSNAME_IP_NODE;

typedef struct _QN_ACSNAME {
    QN_LIST_HEAD IpList;                   // QN_ACSNAME_IP_NODE, in insertion order
    QN_ACSNAME_DOMAIN_HASH *DomainBuckets; // RCU-published; null while the slot is free
    uint32_t DomainNum;
    uint32_t IpNum;
    uint8_t HashBit;
    uint32_t IpsetId;
    uint32_t Used; // read by lock-free lookups
    char Name[QN_ACSNAME_NAME_LEN];
    QN_CONF_ACS_PROBE Probe;
    QN_RWLOCK_T Lock;
} QN_ACSNAME;

typedef struct _QN_ACSNAME_TABLE {
    uint32_t MaxId; // highest id in use, 0 for none
    QN_ACSNAME Slot[QN_ACSNAME_MAX];
    QN_RWLOCK_T Lock;
} QN_ACSNAME_TABLE;

typedef void (*QN_ACSNAME_WORK_FUNC)(const char *Name);

extern QN_ACSNAME_TABLE g_AcsNameTable;

// ---- Module ----
int QN_AcsNameInit(void);
void QN_AcsNameExit(void);
// Appends the version line to Buf (at most Size characters with the NUL); the characters written.
int QN_AcsNameVersion(char *Buf, uint32_t Size);
const char *QN_AcsNameVersion(void);
QN_ACSNAME_TABLE *QN_AcsNameExportTable(void);

// ---- Life cycle and look-ups ----
int QN_AcsNameCreate(const char *Name, size_t NameLen, uint32_t DomainSize, uint32_t IpSize);
int QN_AcsNameDestroy(uint32_t Id);
int QN_AcsNameDestroyByName(const char *Name, size_t NameLen);
int QN_AcsNameIdGet(const char *Name, size_t NameLen, uint32_t *Id);
int QN_AcsNameGetIpsetId(uint32_t Id, uint32_t *SetId);
int QN_AcsNameGetIpsetIdByName(const char *Name, size_t NameLen, uint32_t *SetId);
uint32_t QN_AcsNameGetDomainNumById(uint32_t Id);
uint32_t QN_AcsNameGetIpEntryNum(uint32_t Id);
int QN_AcsNameFlushAcsEntryByName(const char *Name, size_t NameLen);
int QN_AcsNameResetHashBit(const QN_CONF_ACS *Conf);
int QN_AcsNameFlushAndResetHashBit(const QN_CONF_ACS *Conf);
void QN_AcsNameReleaseAll(void);

// The domain or one of its parent domains is held (the longest wins); -EINVAL when none is.
int QN_AcsNameSearchDomain(uint32_t Id, const char *Domain, size_t Len, uint32_t *OrchDomainSetId, uint32_t *OrchAppId);
// Exactly this domain is held; -ENOENT when it is not.
int QN_AcsNameConfirmDomain(uint32_t Id, const char *Domain, size_t Len, uint32_t *OrchDomainSetId,
                            uint32_t *OrchAppId);

// ---- Lifetime sweep ----
int QN_AcsNameTimeoutInit(void);
void QN_AcsNameTimeoutExit(void);
void QN_AcsNameHandleTimeoutDomain(void);
uint32_t QN_GetAcsNameTimerInterval(void);
// 0 and the current value are ignored; another value takes effect at the next expiry.
void QN_SetAcsNameTimerInterval(uint32_t Seconds);

// ---- Probe and notification hook ----
int QN_AcsNameUpdateProbe(const QN_CONF_ACS *Conf);
int QN_AcsNameProbeDump(QN_CONF_ACS_PROBE *Dst, uint32_t Id);
void QN_AcsNameWorkFuncRegister(QN_ACSNAME_WORK_FUNC Create, QN_ACSNAME_WORK_FUNC Destroy);
void QN_AcsNameWorkFuncUnregister(void);

// ---- Entries ----
// Text is one entry: a prefix in single quotes ('10.1.0.0/16', '2001:db8::/32'), else a domain.
// Timeout is the domain's absolute expiry (0 permanent).
int QN_AcsNameAddAcsEntry(uint32_t Id, const char *Text, size_t Len, uint64_t Timeout, uint32_t OrchDomainSetId,
                          uint32_t OrchAppId);
// A name learned from a DNS reply (a CNAME target) joins the domain table only, never as a
// prefix: it must be a host name of two labels or more (letters, digits, '-' and '_') and no
// public suffix (co.uk, github.io: names below it belong to anyone), else -EINVAL. It lives until ExpireTime, but at
// most QN_ACSNAME_LEARNED_MAX_SECS from now: a learned name is never permanent, whatever TTL the reply gave.
#define QN_ACSNAME_LEARNED_MAX_SECS 86400U
// Loads the public-suffix list that learning checks against (once; module start calls it, so that
// no packet waits for the file).
void QN_AcsNamePublicSuffixLoad(void);
int QN_AcsNameAddLearnedDomain(uint32_t Id, const char *Domain, size_t Len, uint64_t ExpireTime,
                               uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_AcsNameAddAcsEntryByName(const char *Name, size_t NameLen, const char *Text, size_t Len,
                                uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_AcsNameAddAcsEntryByStruct(const QN_CONF_ACS *Conf);
// The TLVs are read only within ConfLen bytes from the start of Conf (the payload received): a
// TLV reaching past them ends the walk with -EINVAL, the entries before it stay.
int QN_AcsNameBatchAddAcsEntryByStruct(const QN_CONF_ACS *Conf, size_t ConfLen = sizeof(QN_CONF_ACS));
int QN_AcsNameDelAcsEntry(uint32_t Id, const char *Text, size_t Len);
int QN_AcsNameDelAcsEntryByName(const char *Name, size_t NameLen, const char *Text, size_t Len);
int QN_AcsNameDelAcsEntryByStruct(const QN_CONF_ACS *Conf);
int QN_AcsNameParseIpSubnet(const char *Text, size_t Len, QN_IP_TYPE_ADDR *Ip, uint8_t *Mask);
// 0 when the prefix is an IP entry of the access name and its set holds it; -ENOENT when not.
int QN_AcsNameConfirmIP(uint32_t Id, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask);

// ---- Configuration handlers (IMC module 6, dispatch module 5) ----
int QN_AcsnameFlexMsgInit(void);
void QN_AcsnameFlexMsgExit(void);
int QN_AcsnameConfigInit(void);
void QN_AcsnameConfigExit(void);

#endif
