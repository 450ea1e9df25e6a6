// The datapath's set engine: up to 65535 named sets of eight types (super, hash:ip,
// hash:ip,port, hash:mac, hash:net, hash:net,extension, bitmap:port, cntarray:port), found by id
// (1 to 65535) or by name (1 to 63 characters).
//
// Packet threads query by id: one range check, an RCU read section, a reference on the set and
// the type's lock-free lookup; no allocation unless a query result is asked for. Configuration
// threads create, change and destroy sets at the same time: a destroyed set leaves its slot at
// once and is freed after a grace period, when its last reference is gone.
//
// Every function returns 0 or a negative errno value: -EINVAL bad argument, -ENOENT missing,
// -EEXIST present, -ENOMEM no memory or no free slot, -EOVERFLOW full bucket or text too long.
#ifndef QN_IPSET_H
#define QN_IPSET_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

#define QN_IPSET_ARR_SIZE 65536U
#define QN_IPSET_ARR_SIZE_MIN 1024U
#define QN_IPSET_NAME_MAX 63U

// What a query returns besides membership (hash:net,extension fills it).
typedef struct _QN_IPSET_QUERY_RESULT_POLICY {
    uint8_t PolicyIdNum;
    uint32_t PolicyId[];
} QN_IPSET_QUERY_RESULT_POLICY;

typedef struct _QN_IPSET_QUERY_RESULT_DOMAIN {
    uint8_t DomainNum;
    char Domain[][QN_IPSET_DOMAIN_LEN];
} QN_IPSET_QUERY_RESULT_DOMAIN;

typedef struct _QN_IPSET_QUERY_RESULT {
    QN_IPSET_QUERY_RESULT_POLICY *Policy;
    QN_IPSET_QUERY_RESULT_DOMAIN *Domain;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    uint32_t TtlExpired;
} QN_IPSET_QUERY_RESULT;

typedef void (*QN_IPSET_HOOK_FUNC)(const char *Name);

// ---- Engine start and stop ----
int QN_IPSetInit(void);
void QN_IPSetExit(void);
const char *QN_IPSetVersion(void);
// Appends the version line to Buf (as the datapath's version listing does); the characters written.
int QN_IPSetVersion(char *Buf, uint32_t Size);
void QN_IPSetDumpStructSize(void);

// ---- Registry and lifecycle ----
int QN_IPSetCreate(const char *Name, size_t Len, uint8_t Type, uint32_t Size);
int QN_IPSetCreateWithIdOut(const char *Name, size_t Len, uint8_t Type, uint32_t Size, int32_t *IdOut);
int QN_IPSetDestroyById(int32_t Id, uint8_t RecurFlag);
int QN_IPSetDestroyByName(const char *Name, size_t Len, uint8_t RecurFlag);
int QN_IPSetFlushById(int32_t Id);
int QN_IPSetFlushByName(const char *Name, size_t Len);
int QN_IPSetGetIdByName(const char *Name, size_t Len, int32_t *Id);
int QN_IPSetGetNameById(int32_t Id, char *Buf, size_t BufSize);
int QN_IPSetGetTypeById(int32_t Id, uint8_t *Type);
uint32_t QN_IPSetArrSizeGet(void);
uint32_t QN_IPSetUseNumGet(void);
void QN_IPSetSubRefSuper(int32_t SubId, int32_t SuperId);
void QN_IPSetSubUnrefSuper(int32_t SubId, int32_t SuperId);
int QN_IPSetGetEntryNumById(int32_t Id, uint32_t *Num);
int QN_IPSetGetEntryNumByName(const char *Name, size_t Len, QN_FLEXIBLE_MSG *Msg);
size_t QN_IPSetMemSizeById(int32_t Id);
size_t QN_IPSetMemSizeByName(const char *Name, size_t Len);
size_t QN_IPSetMemSizeTotal(void);
int _QN_IPSetSetVersionByName(const char *Name, size_t Len, uint64_t Version);
int _QN_IPSetGetVersionByName(const char *Name, size_t Len, QN_FLEXIBLE_MSG *Msg);
void QN_IPSetWorkInsert(const char *Name, uint32_t Kind);
void QN_IPSetInitFuncRegister(QN_IPSET_HOOK_FUNC Func);
void QN_IPSetInitFuncUnregister(void);
void QN_IPSetExitFuncRegister(QN_IPSET_HOOK_FUNC Func);
void QN_IPSetExitFuncUnregister(void);
void QN_IPSetDoGc(void);

// Kinds of deferred work.
#define QN_IPSET_WORK_CREATE 0U
#define QN_IPSET_WORK_DESTROY 1U
#define QN_IPSET_WORK_GC 2U

// ---- Entries ----
int QN_IPSetAddById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry);
int QN_IPSetAddByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry);
int QN_IPSetDelById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry);
int QN_IPSetDelByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry);
int QN_IPSetQueryById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
                      QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry,
                        const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result);

// Typed forms. Ip: IPv4 in network byte order; Ip6: 16 bytes; Mac: 6 bytes.
int QN_IPSetAddIpById(int32_t Id, uint32_t Ip, uint32_t TimeOut);
int QN_IPSetAddIpByName(const char *Name, size_t Len, uint32_t Ip, uint32_t TimeOut);
int QN_IPSetAddIp6ById(int32_t Id, const void *Ip6, uint32_t TimeOut);
int QN_IPSetAddIp6ByName(const char *Name, size_t Len, const void *Ip6, uint32_t TimeOut);
int QN_IPSetAddIpWithDomainById(int32_t Id, uint32_t Ip, const char *Domain, uint32_t TimeOut, uint32_t Ttl,
                                uint8_t TimeOutAct, uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_IPSetAddIpWithDomainByName(const char *Name, size_t Len, uint32_t Ip, const char *Domain, uint32_t TimeOut,
                                  uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_IPSetAddIp6WithDomainById(int32_t Id, const void *Ip6, const char *Domain, uint32_t TimeOut, uint32_t Ttl,
                                 uint8_t TimeOutAct, uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_IPSetAddIp6WithDomainByName(const char *Name, size_t Len, const void *Ip6, const char *Domain, uint32_t TimeOut,
                                   uint32_t OrchDomainSetId, uint32_t OrchAppId);
int QN_IPSetAddNetById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t TimeOut, uint32_t OrchIpSetId,
                       uint32_t OrchAppId);
int QN_IPSetAddNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t TimeOut,
                         uint32_t OrchIpSetId, uint32_t OrchAppId);
int QN_IPSetAddNet6ById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t TimeOut, uint32_t OrchIpSetId,
                        uint32_t OrchAppId);
int QN_IPSetAddNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t TimeOut,
                          uint32_t OrchIpSetId, uint32_t OrchAppId);
int QN_IPSetAddNetWithPolicyById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t PolicyId, uint32_t TimeOut);
int QN_IPSetAddNetWithPolicyByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t PolicyId,
                                   uint32_t TimeOut);
int QN_IPSetAddNet6WithPolicyById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t PolicyId, uint32_t TimeOut);
int QN_IPSetAddNet6WithPolicyByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t PolicyId,
                                    uint32_t TimeOut);
int QN_IPSetAddPortById(int32_t Id, uint16_t Port, uint32_t TimeOut);
int QN_IPSetAddPortByName(const char *Name, size_t Len, uint16_t Port, uint32_t TimeOut);
int QN_IPSetAddMacById(int32_t Id, const uint8_t *Mac, uint32_t TimeOut);
int QN_IPSetAddMacByName(const char *Name, size_t Len, const uint8_t *Mac, uint32_t TimeOut);
int QN_IPSetAddIpPortById(int32_t Id, uint32_t Ip, uint16_t Port, uint32_t TimeOut);
int QN_IPSetAddIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port, uint32_t TimeOut);
int QN_IPSetAddIp6PortById(int32_t Id, const void *Ip6, uint16_t Port, uint32_t TimeOut);
int QN_IPSetAddIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port, uint32_t TimeOut);

int QN_IPSetDelIpById(int32_t Id, uint32_t Ip);
int QN_IPSetDelIpByName(const char *Name, size_t Len, uint32_t Ip);
int QN_IPSetDelIp6ById(int32_t Id, const void *Ip6);
int QN_IPSetDelIp6ByName(const char *Name, size_t Len, const void *Ip6);
int QN_IPSetDelNetById(int32_t Id, uint32_t Ip, uint8_t Mask);
int QN_IPSetDelNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask);
int QN_IPSetDelNet6ById(int32_t Id, const void *Ip6, uint8_t Mask);
int QN_IPSetDelNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask);
int QN_IPSetDelNetWithPolicyById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t PolicyId);
int QN_IPSetDelNetWithPolicyByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t PolicyId);
int QN_IPSetDelNet6WithPolicyById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t PolicyId);
int QN_IPSetDelNet6WithPolicyByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t PolicyId);
int QN_IPSetDelPortById(int32_t Id, uint16_t Port);
int QN_IPSetDelPortByName(const char *Name, size_t Len, uint16_t Port);
int QN_IPSetDelMacById(int32_t Id, const uint8_t *Mac);
int QN_IPSetDelMacByName(const char *Name, size_t Len, const uint8_t *Mac);
int QN_IPSetDelIpPortById(int32_t Id, uint32_t Ip, uint16_t Port);
int QN_IPSetDelIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port);
int QN_IPSetDelIp6PortById(int32_t Id, const void *Ip6, uint16_t Port);
int QN_IPSetDelIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port);

int QN_IPSetQueryIpById(int32_t Id, uint32_t Ip, const QN_CONF_IPSET_QUERY_OPTION *Option,
                        QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIpByName(const char *Name, size_t Len, uint32_t Ip, const QN_CONF_IPSET_QUERY_OPTION *Option,
                          QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIp6ById(int32_t Id, const void *Ip6, const QN_CONF_IPSET_QUERY_OPTION *Option,
                         QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIp6ByName(const char *Name, size_t Len, const void *Ip6, const QN_CONF_IPSET_QUERY_OPTION *Option,
                           QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryNetById(int32_t Id, uint32_t Ip, uint8_t Mask, const QN_CONF_IPSET_QUERY_OPTION *Option,
                         QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask,
                           const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryNet6ById(int32_t Id, const void *Ip6, uint8_t Mask, const QN_CONF_IPSET_QUERY_OPTION *Option,
                          QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask,
                            const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryPortById(int32_t Id, uint16_t Port, const QN_CONF_IPSET_QUERY_OPTION *Option,
                          QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryPortByName(const char *Name, size_t Len, uint16_t Port, const QN_CONF_IPSET_QUERY_OPTION *Option,
                            QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryMacById(int32_t Id, const uint8_t *Mac, const QN_CONF_IPSET_QUERY_OPTION *Option,
                         QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryMacByName(const char *Name, size_t Len, const uint8_t *Mac, const QN_CONF_IPSET_QUERY_OPTION *Option,
                           QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIpPortById(int32_t Id, uint32_t Ip, uint16_t Port, const QN_CONF_IPSET_QUERY_OPTION *Option,
                            QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port,
                              const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIp6PortById(int32_t Id, const void *Ip6, uint16_t Port, const QN_CONF_IPSET_QUERY_OPTION *Option,
                             QN_IPSET_QUERY_RESULT *Result);
int QN_IPSetQueryIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port,
                               const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result);

// QN_CONF_IPMULTI and QN_CONF_IP6MULTI are the interface records of tessel/common/qn_conf_netio.h.
void QN_IPSetAddMultiIpById(int32_t Id, const QN_CONF_IPMULTI *IpMulti);
void QN_IPSetAddMultiIp6ById(int32_t Id, const QN_CONF_IP6MULTI *Ip6Multi);

QN_IPSET_QUERY_RESULT *QN_IPSetQueryResultAlloc(void);
void QN_IPSetQueryResultFree(QN_IPSET_QUERY_RESULT *Result);
QN_IPSET_QUERY_RESULT_POLICY *QN_IPSetQueryResultPolicyAlloc(uint8_t Num);
void QN_IPSetQueryResultPolicyFree(QN_IPSET_QUERY_RESULT_POLICY *Policy);
QN_IPSET_QUERY_RESULT_DOMAIN *QN_IPSetQueryResultDomainAlloc(uint8_t Num);
void QN_IPSetQueryResultDomainFree(QN_IPSET_QUERY_RESULT_DOMAIN *Domain);

// ---- Name index and collection timer ----
int QN_IpsetIndexInit(void);
void QN_IpsetIndexExit(void);
int QN_IpsetIndexEntryAdd(const char *Name, uint32_t Id);
int QN_IpsetIndexEntryDel(const char *Name);
int QN_IpsetIndexEntryQuery(const char *Name, uint32_t *Id);
uint32_t QN_IpsetIndexSizeCalc(uint32_t Size);
int QN_IPSetTimeoutInit(void);
void QN_IPSetTimeoutExit(void);
uint32_t QN_GetIPSetTimerInterval(void);
void QN_SetIPSetTimerInterval(uint32_t Secs);
uint32_t QN_GetIPSetHoldHardTimeout(void);
void QN_SetIPSetHoldHardTimeout(uint32_t Secs);
#define QN_IPSET_HOLD_HARD_TIMEOUT_MAX 1814400U

// ---- Rename, move, diff, dumps ----
int QN_IPSetRenameById(int32_t Id, const char *NewName, size_t NewLen);
int QN_IPSetRenameByName(const char *Name, size_t Len, const char *NewName, size_t NewLen);
int QN_IPSetMoveById(int32_t SrcId, int32_t DstId);
int QN_IPSetMoveByName(const char *Src, size_t SrcLen, const char *Dst, size_t DstLen);
int QN_IPSetDiffById(int32_t Id1, int32_t Id2, const char *FilePath, uint32_t PathLen);
int QN_IPSetDiffByName(const char *Name1, uint32_t Len1, const char *Name2, uint32_t Len2, const char *FilePath,
                       uint32_t PathLen);
int QN_IPSetDump2ListById(int32_t Id, QN_LIST_HEAD *List);
int QN_IPSetDump2ListByName(const char *Name, size_t Len, QN_LIST_HEAD *List);
int QN_IPSetDumpAllInfo2List(QN_LIST_HEAD *List);

// ---- Entry extension settings ----
uint8_t QN_IPSetEntryExtDomainMaxNumGet(void);
void QN_IPSetEntryExtDomainMaxNumSet(int Value);

// ---- Configuration record and text commands ----
int QN_IPSetConfig(const QN_CONF_IPSET *Conf, uint8_t OpType, QN_FLEXIBLE_MSG *Msg);
QN_ERR_T _QN_IPSetImcConfFunc(QN_FLEXIBLE_MSG *Msg);
int QN_IPSetImcConfInit(void);
void QN_IPSetImcConfExit(void);
int QN_IPSetGetSetNum(QN_FLEXIBLE_MSG *Msg);
int _QN_IPSetEntryToString(char *Buf, size_t BufSize, const QN_CONF_IPSET_ENTRY *Entry);

int QN_IpsetDispatchInit(void);
void QN_IpsetDispatchExit(void);
int QN_IPSetCmdConfig(const char *Text, size_t Len);
int QN_IPSetCmdParse(const char *Text, size_t Len, QN_CONF_IPSET *Conf, uint8_t *OpType);

#endif
