// A rule's classifier: the decoded match part of a rule, one block holding its match fields in
// ascending key-attribute order and every value array they point at. The rule entry publishes
// it with RCU; the packet path tests a key against it field by field without locks or
// allocation (set queries excepted, which the key's set-match record caches).
#ifndef QN_RULE_CLS_H
#define QN_RULE_CLS_H

#include <stdint.h>

#include "qnconn/flow/qn_flow_key.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/linux-uspace/qn_rcu.h"

typedef enum _QN_KEY_ATTR {
    QN_KEY_ATTR_SIP = 0,
    QN_KEY_ATTR_DIP = 1,
    QN_KEY_ATTR_SPORT = 2,
    QN_KEY_ATTR_DPORT = 3,
    QN_KEY_ATTR_ETHTYPE = 4,
    QN_KEY_ATTR_PROTO = 5,
    QN_KEY_ATTR_TRANSID = 6,
    QN_KEY_ATTR_DSCP = 7,
    QN_KEY_ATTR_INPORT = 8,
    QN_KEY_ATTR_OUTPORT = 9,
    QN_KEY_ATTR_REG = 10,
    QN_KEY_ATTR_INVPNID = 11,
    QN_KEY_ATTR_INPOLICYID = 12,
    QN_KEY_ATTR_NUM = 13,
} QN_KEY_ATTR;

typedef enum _QN_CLS_MODE {
    QN_CLS_MODE_NONE = 0,
    QN_CLS_MODE_EXACT = 1,
    QN_CLS_MODE_MASK = 2,
    QN_CLS_MODE_RANGE = 3,
    QN_CLS_MODE_SET = 4,
    QN_CLS_MODE_API = 5,
} QN_CLS_MODE;

// Second flag byte of the key: the rule pipeline marks a packet of an active policy probe.
#define QN_DP_KEY_MF_POLICY_PROBE 0x40U

// The register a rule action gave the packet lives in the rule engine's work words of the key.
static inline uint32_t &QN_DpKeyReg(QN_DP_KEY *Key)
{
    return Key->RuleWork[0];
}
static inline uint32_t QN_DpKeyReg(const QN_DP_KEY *Key)
{
    return Key->RuleWork[0];
}

typedef struct _QN_CLS_MATCH {
    uint8_t KeyAttr; // QN_KEY_ATTR
    uint8_t Mode;    // QN_CLS_MODE
    uint32_t Size;   // bytes of this field: the next one starts that far on
} QN_CLS_MATCH;

typedef struct _QN_CLS_MATCH_EXACT {
    QN_CLS_MATCH Head;
    uint16_t Num;
    void *Values; // by attribute: u16 ether types (network order), u8, u16, ports, u32
} QN_CLS_MATCH_EXACT;

typedef struct _QN_CLS_MATCH_MASK {
    QN_CLS_MATCH Head;
    uint16_t Num;
    QN_IP_TYPE_ADDR *Addrs; // network addresses: the bits behind the prefix are zero
    uint8_t *Prefix;
} QN_CLS_MATCH_MASK;

typedef struct _QN_CLS_MATCH_RANGE {
    QN_CLS_MATCH Head;
    uint16_t Num;
    void *Lower; // QN_IP_TYPE_ADDR for addresses, host-order u16 for ports
    void *Upper;
} QN_CLS_MATCH_RANGE;

typedef struct _QN_CLS_MATCH_SET {
    QN_CLS_MATCH Head;
    uint32_t SetId;
    uint16_t AcsNameId; // 1-256 when reached through an access name
} QN_CLS_MATCH_SET;

typedef struct _QN_CLS_MATCH_API {
    QN_CLS_MATCH Head;
    uint8_t ApiType; // QN_CONF_RULE_MATCH_API_TYPE
} QN_CLS_MATCH_API;

typedef struct _QN_RULE_CLS {
    QN_RCU_HEAD Rcu;
    uint32_t Len; // bytes of match fields; 0: none, the rule matches every packet
    alignas(8) uint8_t Match[];
} QN_RULE_CLS;

// What one table lookup hands to its flow update (48 bytes).
#define QN_RULE_MATCH_F_PROBE_OUTPUT 0x02U
#define QN_RULE_MATCH_F_DNS_TTL_EXPIRED 0x04U
typedef struct _QN_RULE_MATCH_RESULT {
    uint32_t CustomerId;
    uint32_t Id;
    uint16_t Index;
    uint16_t AcsNameId;
    uint32_t AuthSetId;
    uint32_t DstIpsetId;
    uint8_t Flags; // QN_RULE_MATCH_F_*
    uint8_t Pad[3];
    uint32_t OutVpnId;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpsetId;
    uint32_t OrchAppId;
    QN_RULE_OUTPUT Output;
} QN_RULE_MATCH_RESULT;
static_assert(sizeof(QN_RULE_MATCH_RESULT) == 48, "QN_RULE_MATCH_RESULT is 48 bytes");

static inline QN_CLS_MATCH *QN_ClsMatchFirst(QN_RULE_CLS *Cls)
{
    return reinterpret_cast<QN_CLS_MATCH *>(Cls->Match);
}
static inline QN_CLS_MATCH *QN_ClsMatchNext(QN_CLS_MATCH *Match)
{
    return reinterpret_cast<QN_CLS_MATCH *>(reinterpret_cast<uint8_t *>(Match) + Match->Size);
}
static inline QN_CLS_MATCH *QN_ClsMatchEnd(QN_CLS_MATCH *First, uint32_t Len)
{
    return reinterpret_cast<QN_CLS_MATCH *>(reinterpret_cast<uint8_t *>(First) + Len);
}
// Walks the fields of a classifier: until its length or a field of size 0.
#define QN_CLS_FOR_EACH(Cls, M)                                                                                        \
    for (QN_CLS_MATCH *M = QN_ClsMatchFirst(Cls), *M##_end = QN_ClsMatchEnd(M, (Cls)->Len);                            \
         M < M##_end && M->Size != 0; M = QN_ClsMatchNext(M))

QN_CLS_MATCH *QN_ClsMatchInit(QN_CLS_MATCH *Match, uint8_t Mode, uint8_t KeyAttr, uint32_t Size);
// 1 when the key satisfies the field (always 1 for a policy-probe key), else 0. DnsMode 1: the
// pipeline tests a DNS request against a destination field. Result may be none.
int QN_ClsMatch(uint8_t DnsMode, QN_CLS_MATCH *Match, QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result);
int QN_ClsMatchInPort(const QN_CLS_MATCH *Match, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port);
// The position of the mask or range entry holding Addr and Addr's distance from its base:
// 0, -2 (in no entry), -22 (another mode).
int QN_ClsGetIpIndexAndOffset(const QN_CLS_MATCH *Match, const QN_IP_TYPE_ADDR *Addr, uint16_t *Index,
                              QN_INET_ADDR *Offset);

// Decodes a record's match part into a new classifier: 0, or a negative code and no classifier.
int QN_RuleMatchDecode(const QN_CONF_RULE_MATCH *Match, QN_RULE_CLS **Cls);
void QN_RuleClsFree(QN_RULE_CLS *Cls);
void QN_RuleClsFree_RCU(QN_RULE_CLS *Cls);

#endif
