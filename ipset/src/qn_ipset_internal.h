// What the parts of the set engine share and no other area sees: the set object, the type
// operation table and its registry, the flexible id array, the hash tables of the hash types,
// dump lists and entry extension records.
#ifndef QN_IPSET_INTERNAL_H
#define QN_IPSET_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ipset/src/qn_ipset.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_IPSET_LOG(Level, Format, ...) QN_LOG(QN_LOG_MOD_IPSET, Level, Format "\n", ##__VA_ARGS__)
#define QN_IPSET_ERR(Format, ...) QN_IPSET_LOG(QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)
#define QN_IPSET_WARN(Format, ...) QN_IPSET_LOG(QN_LOG_LEVEL_WARN, Format, ##__VA_ARGS__)
#define QN_IPSET_INFO(Format, ...) QN_IPSET_LOG(QN_LOG_LEVEL_INFO, Format, ##__VA_ARGS__)

// The engine's memory module ("SetModule"); -1 while the engine is stopped.
extern int g_SetModID;

// Relaxed atomic access to words that readers look at while a writer changes them.
#define QN_ONCE_LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define QN_ONCE_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

// ---- Flexible id array ----
typedef struct _QN_IPSET_FLEX_ARRAY_DATA {
    QN_RCU_HEAD RcuHead;
    uint32_t Num; // published with a release store after the slot is written
    uint32_t Size;
    uint32_t Ids[];
} QN_IPSET_FLEX_ARRAY_DATA;

typedef struct _QN_IPSET_FLEX_ARRAY {
    QN_SPINLOCK_T Lock;
    QN_IPSET_FLEX_ARRAY_DATA *Data;
} QN_IPSET_FLEX_ARRAY;

int QN_IPSetFlexArrayAdd(QN_IPSET_FLEX_ARRAY *Array, uint32_t Id);
int QN_IPSetFlexArrayDel(QN_IPSET_FLEX_ARRAY *Array, uint32_t Id);
QN_IPSET_FLEX_ARRAY_DATA *QN_IPSetFlexArrayDataAlloc(size_t Size);
void QN_IPSetFlexArrayDataFree(QN_IPSET_FLEX_ARRAY_DATA *Data);
void QN_IPSetFlexArrayDataFree_RCU(QN_IPSET_FLEX_ARRAY_DATA *Data);

// ---- Type interface ----
typedef struct _QN_SET_OPS {
    void *(*Create)(uint32_t Size);
    void (*Destroy)(uint32_t Id, void *Obj);
    int (*Add)(uint32_t Id, void *Obj, const QN_CONF_IPSET_ENTRY *Entry);
    int (*Del)(uint32_t Id, void *Obj, const QN_CONF_IPSET_ENTRY *Entry);
    int (*Query)(uint32_t Id, void *Obj, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
                 QN_IPSET_QUERY_RESULT *Result);
    int (*Diff)(uint32_t Id, uint32_t OtherId, void *Obj, void *OtherObj, QN_LIST_HEAD *List);
    void (*Flush)(uint32_t Id, void *Obj);
    void (*Gc)(uint32_t Id, void *Obj);
    size_t (*MemUsage)(uint32_t Id, void *Obj);
    int (*Dump)(uint32_t Id, void *Obj, QN_LIST_HEAD *List);
    int (*Dump2FlexMsg)(uint32_t Id, void *Obj, QN_FLEXIBLE_MSG *Msg, QN_IPSET_DATA_HEAD *Head);
    int (*GetEntryNum)(void *Obj, uint32_t *Num);
    uint32_t (*GetEntrySize)(void);
} QN_SET_OPS;

void QN_SetOpsInit(void);
int QN_SetOpsRegister(uint8_t Type, QN_SET_OPS *Ops);
void QN_SetOpsUnregister(uint8_t Type);
QN_SET_OPS *QN_SetOpsGet(uint8_t Type);
void QN_SetOpsPut(uint8_t Type);
#define QN_IPSET_ERR_TYPE_REGISTERED (-1008)

// Register and remove each type.
int QN_IPSetHashNetRegister(void);
void QN_IPSetHashNetUnregister(void);
int QN_IPSetHashNetExtRegister(void);
void QN_IPSetHashNetExtUnregister(void);
int QN_IPSetHashIpRegister(void);
void QN_IPSetHashIpUnregister(void);
int QN_IPSetHashIpPortRegister(void);
void QN_IPSetHashIpPortUnregister(void);
int QN_IPSetHashMacRegister(void);
void QN_IPSetHashMacUnregister(void);
int QN_IPSetSuperRegister(void);
void QN_IPSetSuperUnregister(void);
int QN_PortSetBitmapRegister(void);
void QN_PortSetBitmapUnregister(void);
int QN_PortSetRefcntRegister(void);
void QN_PortSetRefcntUnregister(void);

const char *QN_IPSetTypeName(uint8_t Type);

// ---- The set object ----
typedef struct _QN_IPSET_GENERIC {
    QN_RCU_HEAD RcuHead;
    uint32_t Id;
    char Name[QN_IPSET_NAME_LEN];
    uint8_t Type;
    QN_RWLOCK_T Lock; // guards Name against rename
    int32_t RefCnt;   // atomic
    int32_t SuperRefCnt;
    uint64_t Version;
    QN_IPSET_FLEX_ARRAY SuperSets;
    void *SetData; // RCU-published
    QN_SET_OPS *Ops;
    uint8_t Destroyed; // set once, under the slot lock: a second destroy or move finds it gone
} QN_IPSET_GENERIC;

#define QN_IPSET_SLOT_IN_USE 0x1U
typedef struct _QN_IPSET_SLOT {
    uint8_t Flags;
    QN_IPSET_GENERIC *Set;
} QN_IPSET_SLOT;

QN_IPSET_GENERIC *_QN_IPSetGetById_RCU(int32_t Id);
QN_IPSET_GENERIC *_QN_IPSetGetByName_RCU(const char *Name, size_t Len);
void _QN_IPSetRef(QN_IPSET_GENERIC *Set);
void _QN_IPSetUnref(QN_IPSET_GENERIC *Set);
BOOL _QN_IPSetNameValid(const char *Name, size_t Len);
BOOL _QN_IPSetIdValid(int32_t Id);
BOOL _QN_IPSetNameMatch(const QN_IPSET_GENERIC *Set, const char *Name, size_t Len);
// Unpublishes a set that is still in its slot: FALSE when another destroy or move took it first.
BOOL _QN_IPSetUnpublish(QN_IPSET_GENERIC *Set, void *NewSetData, BOOL SwapWith, QN_IPSET_GENERIC *Dst);
void _QN_IPSetFreeCheckSuper(QN_IPSET_GENERIC *Set);
// Whether the create (QN_IPSET_WORK_CREATE) or destroy hook is registered.
BOOL _QN_IPSetHookRegistered(uint32_t Kind);
void _QN_IPSetFree_RCU(QN_IPSET_GENERIC *Set);
int _QN_IPSetGetEntryNum(QN_IPSET_GENERIC *Set, uint32_t *Num);
int _QN_IPSetDump2FlexBuff(QN_IPSET_GENERIC *Set, QN_FLEXIBLE_MSG *Msg);
int _QN_IpsetGetEntry(const QN_CONF_IPSET *Conf, QN_FLEXIBLE_MSG *Msg);
extern QN_SPINLOCK_T s_IpsetArrLock;
extern QN_IPSET_SLOT *s_IpsetArr;
extern uint32_t s_IpsetArrSize;
extern uint32_t s_IpsetUseNum;

// Looks a set up and holds a reference for the scope.
class QN_IPSetRefGuard {
public:
    QN_IPSetRefGuard() = default;
    explicit QN_IPSetRefGuard(QN_IPSET_GENERIC *Set) : Set_(Set) {}
    ~QN_IPSetRefGuard()
    {
        if (Set_ != nullptr)
            _QN_IPSetUnref(Set_);
    }
    QN_IPSetRefGuard(const QN_IPSetRefGuard &) = delete;
    QN_IPSetRefGuard &operator=(const QN_IPSetRefGuard &) = delete;
    QN_IPSET_GENERIC *get() const { return Set_; }

private:
    QN_IPSET_GENERIC *Set_ = nullptr;
};
// The set of that id or name with a reference taken, or null.
QN_IPSET_GENERIC *_QN_IPSetFindRefById(int32_t Id);
QN_IPSET_GENERIC *_QN_IPSetFindRefByName(const char *Name, size_t Len);

// ---- Super sets ----
void QN_IPSetSuperSetGCRecurse(void *Super, uint8_t Flag);
int QN_IPSetSuperDelSub(void *Super, int32_t SubId);

// ---- Dump lists ----
typedef enum _QN_IPSET_DUMP_TYPE {
    QN_IPSET_DUMP_TYPE_SETINFO = 0,
    QN_IPSET_DUMP_TYPE_IP = 1,
    QN_IPSET_DUMP_TYPE_PORT = 2,
    QN_IPSET_DUMP_TYPE_IP_PORT = 3,
    QN_IPSET_DUMP_TYPE_NET = 4,
    QN_IPSET_DUMP_TYPE_NET_EXT = 5,
    QN_IPSET_DUMP_TYPE_MAC = 6,
    QN_IPSET_DUMP_TYPE_SETID = 7,
} QN_IPSET_DUMP_TYPE;

typedef struct _QN_IPSET_DUMP_HEAD {
    QN_LIST_HEAD List;
    uint8_t Kind;
} QN_IPSET_DUMP_HEAD;

typedef struct _QN_IPSET_DUMP_SETINFO {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t SetType;
    uint32_t SetId;
    uint64_t Version;
    uint64_t MemSize;
    uint32_t EntryNum;
    char Name[65];
} QN_IPSET_DUMP_SETINFO;

typedef struct _QN_IPSET_DUMP_IP {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t IpType;
    uint8_t Addr[16];
    uint32_t RefCnt;
} QN_IPSET_DUMP_IP;

typedef struct _QN_IPSET_DUMP_PORT {
    QN_IPSET_DUMP_HEAD Head;
    uint16_t RefCnt;
    uint16_t Port;
} QN_IPSET_DUMP_PORT;

typedef struct _QN_IPSET_DUMP_IP_PORT {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t IpType;
    uint8_t Addr[16];
    uint16_t Port;
} QN_IPSET_DUMP_IP_PORT;

typedef struct _QN_IPSET_DUMP_NET {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t IpType;
    uint8_t Mask;
    uint8_t Addr[16];
} QN_IPSET_DUMP_NET;

typedef struct _QN_IPSET_DUMP_NET_EXT {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t IpType;
    uint8_t Mask;
    uint8_t Addr[16];
    uint32_t TimeOut;
    uint32_t OriginalTtl;
    uint64_t AddTime;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    uint32_t TimeOutAct;
    uint32_t State; // 0 live, 1 timed out or held, 2 live with its DNS TTL run out
    uint32_t HoldExpire;
    uint16_t ExtLen;
    alignas(8) uint8_t Ext[];
} QN_IPSET_DUMP_NET_EXT;

typedef struct _QN_IPSET_DUMP_MAC {
    QN_IPSET_DUMP_HEAD Head;
    uint8_t Mac[6];
} QN_IPSET_DUMP_MAC;

typedef struct _QN_IPSET_DUMP_SETID {
    QN_IPSET_DUMP_HEAD Head;
    uint32_t SetId;
} QN_IPSET_DUMP_SETID;

QN_LIST_HEAD *QN_DumpListAlloc(void);
void QN_DumpListRelease(QN_LIST_HEAD *List);
// Frees every record of a list whose head the caller keeps.
void QN_DumpListFreeRecords(QN_LIST_HEAD *List);
int QN_DumpSetInfo2List(const char *Name, size_t NameLen, uint32_t SetId, uint8_t SetType, uint64_t Version,
                        uint64_t MemSize, uint32_t EntryNum, QN_LIST_HEAD *List);
int QN_DumpIp2List(uint8_t IpType, const uint8_t *Addr, uint32_t RefCnt, QN_LIST_HEAD *List);
int QN_DumpPort2List(uint16_t Port, uint16_t Count, QN_LIST_HEAD *List);
int QN_DumpIpPort2List(uint8_t IpType, const uint8_t *Addr, uint16_t Port, QN_LIST_HEAD *List);
int QN_DumpSubnet2List(uint8_t IpType, const uint8_t *Addr, uint8_t Mask, QN_LIST_HEAD *List);
int QN_DumpSubnetExtension2List(uint8_t IpType, const uint8_t *Addr, uint8_t Mask, uint32_t TimeOut,
                                uint32_t OriginalTtl, uint64_t AddTime, uint32_t OrchDomainSetId, uint32_t OrchIpSetId,
                                uint32_t OrchAppId, uint32_t TimeOutAct, uint32_t State, uint32_t HoldExpire,
                                uint16_t ExtLen, const void *Ext, QN_LIST_HEAD *List);
int QN_DumpMac2List(const uint8_t *Mac, QN_LIST_HEAD *List);
int QN_DumpSetId2List(uint32_t SetId, QN_LIST_HEAD *List);
int QN_IPSetDumpWriteBufToFile(int Fd, const char *Buf, size_t Len);

// ---- Hash tables ----
typedef struct _QN_IPSET_HASH_BUCKET_DATA {
    QN_RCU_HEAD RcuHead;
    void (*FreeCallBack)(struct _QN_IPSET_HASH_BUCKET_DATA *Data);
    uint8_t Size;
    uint8_t Num; // readers load it with acquire; a writer stores it with release after the slot
    alignas(8) uint8_t Entries[];
} QN_IPSET_HASH_BUCKET_DATA;

typedef struct _QN_IPSET_HASH_BUCKET {
    QN_SPINLOCK_T Lock;
    uint32_t EntryCount;
    QN_IPSET_HASH_BUCKET_DATA *Data;
} QN_IPSET_HASH_BUCKET;

typedef struct _QN_IPSET_HASH_TABLE {
    QN_RCU_HEAD RcuHead;
    uint8_t Bits;
    QN_IPSET_HASH_BUCKET Buckets[];
} QN_IPSET_HASH_TABLE;

#define QN_IPSET_BUCKET_STEP 4U
#define QN_IPSET_BUCKET_MAX 252U

uint8_t QN_IPSetHashTableBits(uint32_t Size);
size_t QN_IPSetHashTableSize(uint8_t Bits);
QN_IPSET_HASH_TABLE *QN_IPSetHashTableAlloc(uint8_t Bits);
void QN_IPSetHashTableFree(QN_IPSET_HASH_TABLE *Table);
void QN_IPSetHashTableFree_RCU(QN_IPSET_HASH_TABLE *Table);
QN_IPSET_HASH_BUCKET_DATA *QN_IPSetHashBucketDataAlloc(size_t Bytes);
void QN_IPSetHashBucketDataFree(QN_IPSET_HASH_BUCKET_DATA *Data);
void QN_IPSetHashBucketDataFree_RCU(QN_IPSET_HASH_BUCKET_DATA *Data);
uint32_t QN_IPSetHashKey(const void *Key, uint32_t Len, uint32_t InitVal, uint8_t Bits);
// The bit count of a new set's table from its requested size: 10 for 0, else 6 to
// QN_IPSET_HASH_CREATE_BITS_MAX.
#define QN_IPSET_HASH_CREATE_BITS_MAX 20
uint8_t QN_IPSetHashCreateBits(uint32_t Size);

// The common head of every hash set object.
typedef struct _QN_IPSET_HASH_HEAD {
    QN_IPSET_HASH_TABLE *Table;
    uint32_t HashInitVal;
    uint32_t EntryNum; // atomic
} QN_IPSET_HASH_HEAD;

typedef struct _QN_IPSET_HASH_IP_ENTRY {
    uint8_t Addr[16];
    uint8_t IpType;
    uint8_t Pad[7];
    uint32_t RefCnt; // atomic; not part of the key
} QN_IPSET_HASH_IP_ENTRY;
BOOL QN_IPSetHashKeyIpEqual(const QN_IPSET_HASH_IP_ENTRY *Entry, const QN_IPSET_HASH_IP_ENTRY *Key);

// The keys of hash:mac and hash:ip,port (IPv4 addresses in network order in the first 4 bytes).
typedef struct _QN_IPSET_HASH_MAC_ENTRY {
    uint8_t Mac[6];
    uint8_t Pad[2];
} QN_IPSET_HASH_MAC_ENTRY;

typedef struct _QN_IPSET_HASH_IP_PORT_ENTRY {
    uint8_t Addr[16];
    uint8_t IpType;
    uint8_t Pad[5];
    uint16_t Port;
} QN_IPSET_HASH_IP_PORT_ENTRY;
static_assert(sizeof(QN_IPSET_HASH_IP_PORT_ENTRY) == 24, "hash:ip,port key");

// The six MAC bytes are equal.
BOOL QN_IPSetHashKeyMacEqual(const QN_IPSET_HASH_MAC_ENTRY *Entry, const QN_IPSET_HASH_MAC_ENTRY *Key);
// The addresses are equal as QN_IPSetHashKeyIpEqual has it (same family, IPv4 or IPv6) and so are
// the ports.
BOOL QN_IPSetHashKeyIpPortEqual(const QN_IPSET_HASH_IP_PORT_ENTRY *Entry, const QN_IPSET_HASH_IP_PORT_ENTRY *Key);

typedef struct _QN_IPSET_HASH_NET_ENTRY {
    uint8_t Addr[16];
    uint8_t IpType;
    uint8_t Mask;
    uint8_t Pad[6];
} QN_IPSET_HASH_NET_ENTRY;
static_assert(sizeof(QN_IPSET_HASH_NET_ENTRY) == 24, "hash:net key");

typedef struct _QN_IPSET_CIDR {
    uint8_t Cidr;
    uint32_t Count;
} QN_IPSET_CIDR;

typedef struct _QN_IPSET_HASH_NET {
    QN_IPSET_HASH_TABLE *Table;
    uint32_t HashInitVal;
    uint32_t EntryNum;
    QN_RWLOCK_T CidrLock;
    QN_IPSET_CIDR Cidrs[129];
} QN_IPSET_HASH_NET;
typedef QN_IPSET_HASH_NET QN_IPSET_HASH_NET_EXT;

uint32_t QN_IPSetNetmask(uint8_t Mask);
const uint8_t *QN_IPSetNetmask6(uint8_t Mask);
void QN_IPSetIpAddrNetmask(uint8_t IpType, uint8_t *Addr, uint8_t Mask);
BOOL QN_IPSetHashKeyNetEqual(const QN_IPSET_HASH_NET_ENTRY *A, const QN_IPSET_HASH_NET_ENTRY *B);
void QN_IPSetHashKeyNetmask(QN_IPSET_HASH_NET_ENTRY *Key, uint8_t Mask);
// Builds the masked key of an IP, NET or (with AllowExt) NET_EXT request: 0 or -EINVAL.
int _QN_IPSetHashNetBuildKey(const QN_CONF_IPSET_ENTRY *Entry, BOOL AllowExt, QN_IPSET_HASH_NET_ENTRY *Key,
                             const char *TypeName);
void _QN_IPSetHashNetCidrAdd(QN_IPSET_HASH_NET *Net, uint8_t Mask);
void _QN_IPSetHashNetCidrDel(QN_IPSET_HASH_NET *Net, uint8_t Mask);
QN_IPSET_HASH_NET *_QN_IPSetHashNetObjCreate(uint32_t Size, const char *FailText);

// ---- Entry extension records ----
typedef struct _QN_IPSET_ENTRY_EXT_HEAD {
    QN_RCU_HEAD RcuHead;
    uint16_t Type; // QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID or _DOMAIN
    uint16_t Size; // bytes of the whole record
} QN_IPSET_ENTRY_EXT_HEAD;

typedef struct _QN_IPSET_ENTRY_EXT_POLICY {
    QN_IPSET_ENTRY_EXT_HEAD Head;
    uint8_t PolicyIdNum;
    uint32_t PolicyId[];
} QN_IPSET_ENTRY_EXT_POLICY;

typedef struct _QN_IPSET_ENTRY_EXT_DOMAIN {
    QN_IPSET_ENTRY_EXT_HEAD Head;
    uint8_t DomainNum;
    char Domain[][QN_IPSET_DOMAIN_LEN];
} QN_IPSET_ENTRY_EXT_DOMAIN;

QN_IPSET_ENTRY_EXT_HEAD *QN_IPSetEntryExtZeroAlloc(uint16_t Size);
QN_IPSET_ENTRY_EXT_POLICY *QN_IPSetEntryExtPolicyIdAlloc(uint8_t Num);
QN_IPSET_ENTRY_EXT_DOMAIN *QN_IPSetEntryExtDomainAlloc(uint8_t Num);
void QN_IPSetEntryExtFree(QN_IPSET_ENTRY_EXT_HEAD *Ext);
void QN_IPSetEntryExtFree_RCU(QN_IPSET_ENTRY_EXT_HEAD *Ext);
int QN_IPSetEntryExtPolicyIdAdd_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, uint32_t PolicyId);
int QN_IPSetEntryExtPolicyIdDel_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, uint32_t PolicyId);
int QN_IPSetEntryExtPolicyIdTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, uint32_t PolicyId);
int QN_IPSetEntryExtRemotePolicyIdTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, uint32_t *PolicyId);
int QN_IPSetEntryExtPolicyIdGetAll_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, QN_IPSET_QUERY_RESULT_POLICY **Out);
int QN_IPSetEntryExtDomainAdd_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, const char *Domain);
int QN_IPSetEntryExtDomainTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, const char *Domain);
int QN_IPSetEntryExtDomainGetAll_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, QN_IPSET_QUERY_RESULT_DOMAIN **Out);

// ---- Name index blocks ----
void *QN_IpsetIndexEntryAlloc(void);
void QN_IpsetIndexEntryFree(void *Entry);
void QN_IpsetIndexEntryFree_RCU(void *Entry);
void QN_IpsetIndexHashTableInit(void);
void QN_IpsetIndexHashTableDestroy(void);

// ---- Deadlines of hash:net,extension ----
void QN_IPSetTimeoutSet(uint64_t *Deadline, uint32_t Secs);
BOOL QN_IPSetTimeoutExpired(uint64_t Deadline);
uint32_t QN_IPSetTimeoutGet(uint64_t Deadline);

// ---- Text commands ----
QN_DISPATCH_DESC *_QN_IpsetDispatchFunc(QN_DISPATCH_DESC *Desc);
QN_DISPATCH_DESC *_QN_IpsetDispatchGetIpset(QN_DISPATCH_DESC *Desc);
int _QN_IPSetOpParse(const char *P, size_t N, uint8_t *Op);
int _QN_IPSetQueryOptionParse(const char *P, size_t N, QN_CONF_IPSET_QUERY_OPTION *Opt);
int _QN_IPSetStringParse(const char *P, size_t N, char *Out, size_t OutSize);
int _QN_IPSetTypeParse(const char *P, size_t N, uint8_t *Type);
int _QN_IPSetCreateParamParse(const char *P, size_t N, QN_CONF_IPSET_CREATE_PARAM *Param);
int _QN_IPSetDestroyParamParse(const char *P, size_t N, QN_CONF_IPSET_DESTROY_PARAM *Param);
int _QN_IPSetAdvancedOpParamParse(const char *P, size_t N, uint8_t Op, QN_CONF_IPSET_ADVANCED_OP_PARAM *Param);
int _QN_IPSetVersionParse(const char *P, size_t N, uint64_t *Version);
// The two return the position after what they read, or QN_IPSET_PARSE_TOO_LARGE when the number
// does not fit its field: the entry is refused rather than given a number cut to fit.
#define QN_IPSET_PARSE_TOO_LARGE (static_cast<size_t>(-1))
size_t _QN_IPSetEntryTimeOutParse(const char *P, size_t N, QN_CONF_IPSET_ENTRY *Entry);
size_t _QN_IPSetEntryExtParse(const char *P, size_t N, QN_CONF_IPSET_ENTRY_EXT *Ext);
int _QN_IPSetEntryParse(const char *P, size_t N, const QN_CONF_IPSET_QUERY_OPTION *Opt, QN_CONF_IPSET_ENTRY *Entry);

#endif
