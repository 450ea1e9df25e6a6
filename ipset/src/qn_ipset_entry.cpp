// Adding, deleting and querying elements by set id or name, the typed forms that build the
// entry record from plain arguments, and query results.
//
// A set found inside an RCU read section cannot be freed before the section ends (its free
// waits for a grace period after it left its slot), so the operations run the type inside one
// section and take no reference: the per-packet query is a range check, two loads and the
// type's lock-free lookup.
#include <arpa/inet.h>
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

enum class Op { Add, Del, Query };

int RunOp(QN_IPSET_GENERIC *Set, Op What, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
          QN_IPSET_QUERY_RESULT *Result)
{
    void *obj = QN_RcuDereference(Set->SetData);
    if (obj == nullptr || Entry == nullptr)
        return -EINVAL;
    switch (What) {
    case Op::Add:
        return Set->Ops->Add(Set->Id, obj, Entry);
    case Op::Del:
        return Set->Ops->Del(Set->Id, obj, Entry);
    case Op::Query:
        return Set->Ops->Query(Set->Id, obj, Entry, Option, Result);
    }
    return -EINVAL;
}

int ById(int32_t Id, Op What, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
         QN_IPSET_QUERY_RESULT *Result)
{
    if (!_QN_IPSetIdValid(Id)) {
        QN_IPSET_WARN("Invalid ipset id: %d.", Id);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(Id);
    if (set == nullptr)
        return -ENOENT;
    return RunOp(set, What, Entry, Option, Result);
}

int ByName(const char *Name, size_t Len, Op What, const QN_CONF_IPSET_ENTRY *Entry,
           const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result)
{
    if (!_QN_IPSetNameValid(Name, Len)) {
        QN_IPSET_WARN("Invalid ipset name: %s.", Name != nullptr ? Name : "(null)");
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetByName_RCU(Name, Len);
    if (set == nullptr)
        return -ENOENT;
    return RunOp(set, What, Entry, Option, Result);
}

// Entry builders: zeroed records with the fields of each typed form.
QN_CONF_IPSET_ENTRY IpEntry(uint32_t Ip)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP;
    e.IpEntry.Addr.Ip = ntohl(Ip);
    e.IpEntry.IpType = QN_IN_ADDR_TYPE_IPV4;
    return e;
}

QN_CONF_IPSET_ENTRY Ip6Entry(const void *Ip6)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP;
    if (Ip6 != nullptr)
        memcpy(&e.IpEntry.Addr.Ip6, Ip6, 16);
    e.IpEntry.IpType = QN_IN_ADDR_TYPE_IPV6;
    return e;
}

QN_CONF_IPSET_ENTRY NetEntry(uint8_t Type, uint8_t IpType, uint32_t Ip, const void *Ip6, uint8_t Mask)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = Type;
    if (IpType == QN_IN_ADDR_TYPE_IPV4)
        e.NetEntry.Addr.Ip = ntohl(Ip);
    else if (Ip6 != nullptr)
        memcpy(&e.NetEntry.Addr.Ip6, Ip6, 16);
    e.NetEntry.IpType = IpType;
    e.NetEntry.Mask = Mask;
    return e;
}

QN_CONF_IPSET_ENTRY DomainEntry(uint8_t IpType, uint32_t Ip, const void *Ip6, const char *Domain, uint32_t TimeOut,
                                uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    QN_CONF_IPSET_ENTRY e =
        NetEntry(QN_CONF_IPSET_ENTRY_TYPE_NET_EXT, IpType, Ip, Ip6, IpType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128);
    e.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN;
    if (Domain != nullptr)
        QN_SafeStrCopy(e.NetExtEntry.Ext.Domain, QN_IPSET_DOMAIN_LEN, Domain);
    e.TimeOut = TimeOut;
    e.OrchDomainSetId = OrchDomainSetId;
    e.OrchAppId = OrchAppId;
    return e;
}

QN_CONF_IPSET_ENTRY PortEntry(uint16_t Port)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_PORT;
    e.PortEntry.Port = Port;
    return e;
}

QN_CONF_IPSET_ENTRY MacEntry(const uint8_t *Mac)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_MAC;
    if (Mac != nullptr)
        memcpy(e.MacEntry.Mac, Mac, 6);
    return e;
}

QN_CONF_IPSET_ENTRY IpPortEntry(uint8_t IpType, uint32_t Ip, const void *Ip6, uint16_t Port)
{
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP_PORT;
    if (IpType == QN_IN_ADDR_TYPE_IPV4)
        e.IpPortEntry.Addr.Ip = ntohl(Ip);
    else if (Ip6 != nullptr)
        memcpy(&e.IpPortEntry.Addr.Ip6, Ip6, 16);
    e.IpPortEntry.IpType = IpType;
    e.IpPortEntry.Port = Port;
    return e;
}

QN_CONF_IPSET_ENTRY WithTimeOut(QN_CONF_IPSET_ENTRY E, uint32_t TimeOut)
{
    E.TimeOut = TimeOut;
    return E;
}

QN_CONF_IPSET_ENTRY WithPolicy(QN_CONF_IPSET_ENTRY E, uint32_t PolicyId)
{
    E.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    E.NetExtEntry.Ext.PolicyId = PolicyId;
    return E;
}

QN_CONF_IPSET_ENTRY WithOrch(QN_CONF_IPSET_ENTRY E, uint32_t TimeOut, uint32_t OrchIpSetId, uint32_t OrchAppId)
{
    E.TimeOut = TimeOut;
    E.OrchIpSetId = OrchIpSetId;
    E.OrchAppId = OrchAppId;
    return E;
}

constexpr uint8_t V4 = QN_IN_ADDR_TYPE_IPV4;
constexpr uint8_t V6 = QN_IN_ADDR_TYPE_IPV6;
constexpr uint8_t NET = QN_CONF_IPSET_ENTRY_TYPE_NET;
constexpr uint8_t NETEXT = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;

} // namespace

int QN_IPSetAddById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry)
{
    return ById(Id, Op::Add, Entry, nullptr, nullptr);
}
int QN_IPSetAddByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry)
{
    return ByName(Name, Len, Op::Add, Entry, nullptr, nullptr);
}
int QN_IPSetDelById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry)
{
    return ById(Id, Op::Del, Entry, nullptr, nullptr);
}
int QN_IPSetDelByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry)
{
    return ByName(Name, Len, Op::Del, Entry, nullptr, nullptr);
}
int QN_IPSetQueryById(int32_t Id, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
                      QN_IPSET_QUERY_RESULT *Result)
{
    return ById(Id, Op::Query, Entry, Option, Result);
}
int QN_IPSetQueryByName(const char *Name, size_t Len, const QN_CONF_IPSET_ENTRY *Entry,
                        const QN_CONF_IPSET_QUERY_OPTION *Option, QN_IPSET_QUERY_RESULT *Result)
{
    return ByName(Name, Len, Op::Query, Entry, Option, Result);
}

// ---- Typed adds ----
#define QN_IPSET_ADD(E) const QN_CONF_IPSET_ENTRY e = (E)
int QN_IPSetAddIpById(int32_t Id, uint32_t Ip, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpEntry(Ip), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIpByName(const char *Name, size_t Len, uint32_t Ip, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpEntry(Ip), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddIp6ById(int32_t Id, const void *Ip6, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(Ip6Entry(Ip6), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIp6ByName(const char *Name, size_t Len, const void *Ip6, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(Ip6Entry(Ip6), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddIpWithDomainById(int32_t Id, uint32_t Ip, const char *Domain, uint32_t TimeOut, uint32_t Ttl,
                                uint8_t TimeOutAct, uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    QN_CONF_IPSET_ENTRY e = DomainEntry(V4, Ip, nullptr, Domain, TimeOut, OrchDomainSetId, OrchAppId);
    e.OriginalTtl = Ttl;
    e.TimeOutAct = TimeOutAct;
    e.TimeOutUpdateType = 1;
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIpWithDomainByName(const char *Name, size_t Len, uint32_t Ip, const char *Domain, uint32_t TimeOut,
                                  uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    QN_IPSET_ADD(DomainEntry(V4, Ip, nullptr, Domain, TimeOut, OrchDomainSetId, OrchAppId));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddIp6WithDomainById(int32_t Id, const void *Ip6, const char *Domain, uint32_t TimeOut, uint32_t Ttl,
                                 uint8_t TimeOutAct, uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    QN_CONF_IPSET_ENTRY e = DomainEntry(V6, 0, Ip6, Domain, TimeOut, OrchDomainSetId, OrchAppId);
    e.OriginalTtl = Ttl;
    e.TimeOutAct = TimeOutAct;
    e.TimeOutUpdateType = 1;
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIp6WithDomainByName(const char *Name, size_t Len, const void *Ip6, const char *Domain, uint32_t TimeOut,
                                   uint32_t OrchDomainSetId, uint32_t OrchAppId)
{
    QN_IPSET_ADD(DomainEntry(V6, 0, Ip6, Domain, TimeOut, OrchDomainSetId, OrchAppId));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddNetById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t TimeOut, uint32_t OrchIpSetId,
                       uint32_t OrchAppId)
{
    QN_IPSET_ADD(WithOrch(NetEntry(NET, V4, Ip, nullptr, Mask), TimeOut, OrchIpSetId, OrchAppId));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t TimeOut,
                         uint32_t OrchIpSetId, uint32_t OrchAppId)
{
    QN_IPSET_ADD(WithOrch(NetEntry(NET, V4, Ip, nullptr, Mask), TimeOut, OrchIpSetId, OrchAppId));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddNet6ById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t TimeOut, uint32_t OrchIpSetId,
                        uint32_t OrchAppId)
{
    QN_IPSET_ADD(WithOrch(NetEntry(NET, V6, 0, Ip6, Mask), TimeOut, OrchIpSetId, OrchAppId));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t TimeOut,
                          uint32_t OrchIpSetId, uint32_t OrchAppId)
{
    QN_IPSET_ADD(WithOrch(NetEntry(NET, V6, 0, Ip6, Mask), TimeOut, OrchIpSetId, OrchAppId));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddNetWithPolicyById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t PolicyId, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(WithPolicy(NetEntry(NETEXT, V4, Ip, nullptr, Mask), PolicyId), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddNetWithPolicyByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t PolicyId,
                                   uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(WithPolicy(NetEntry(NETEXT, V4, Ip, nullptr, Mask), PolicyId), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddNet6WithPolicyById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t PolicyId, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(WithPolicy(NetEntry(NETEXT, V6, 0, Ip6, Mask), PolicyId), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddNet6WithPolicyByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t PolicyId,
                                    uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(WithPolicy(NetEntry(NETEXT, V6, 0, Ip6, Mask), PolicyId), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddPortById(int32_t Id, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(PortEntry(Port), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddPortByName(const char *Name, size_t Len, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(PortEntry(Port), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddMacById(int32_t Id, const uint8_t *Mac, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(MacEntry(Mac), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddMacByName(const char *Name, size_t Len, const uint8_t *Mac, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(MacEntry(Mac), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddIpPortById(int32_t Id, uint32_t Ip, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpPortEntry(V4, Ip, nullptr, Port), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpPortEntry(V4, Ip, nullptr, Port), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}
int QN_IPSetAddIp6PortById(int32_t Id, const void *Ip6, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpPortEntry(V6, 0, Ip6, Port), TimeOut));
    return QN_IPSetAddById(Id, &e);
}
int QN_IPSetAddIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port, uint32_t TimeOut)
{
    QN_IPSET_ADD(WithTimeOut(IpPortEntry(V6, 0, Ip6, Port), TimeOut));
    return QN_IPSetAddByName(Name, Len, &e);
}

// ---- Typed deletes ----
int QN_IPSetDelIpById(int32_t Id, uint32_t Ip)
{
    QN_IPSET_ADD(IpEntry(Ip));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelIpByName(const char *Name, size_t Len, uint32_t Ip)
{
    QN_IPSET_ADD(IpEntry(Ip));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelIp6ById(int32_t Id, const void *Ip6)
{
    QN_IPSET_ADD(Ip6Entry(Ip6));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelIp6ByName(const char *Name, size_t Len, const void *Ip6)
{
    QN_IPSET_ADD(Ip6Entry(Ip6));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelNetById(int32_t Id, uint32_t Ip, uint8_t Mask)
{
    QN_IPSET_ADD(NetEntry(NET, V4, Ip, nullptr, Mask));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask)
{
    QN_IPSET_ADD(NetEntry(NET, V4, Ip, nullptr, Mask));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelNet6ById(int32_t Id, const void *Ip6, uint8_t Mask)
{
    QN_IPSET_ADD(NetEntry(NET, V6, 0, Ip6, Mask));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask)
{
    QN_IPSET_ADD(NetEntry(NET, V6, 0, Ip6, Mask));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelNetWithPolicyById(int32_t Id, uint32_t Ip, uint8_t Mask, uint32_t PolicyId)
{
    QN_IPSET_ADD(WithPolicy(NetEntry(NETEXT, V4, Ip, nullptr, Mask), PolicyId));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelNetWithPolicyByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, uint32_t PolicyId)
{
    QN_IPSET_ADD(WithPolicy(NetEntry(NETEXT, V4, Ip, nullptr, Mask), PolicyId));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelNet6WithPolicyById(int32_t Id, const void *Ip6, uint8_t Mask, uint32_t PolicyId)
{
    QN_IPSET_ADD(WithPolicy(NetEntry(NETEXT, V6, 0, Ip6, Mask), PolicyId));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelNet6WithPolicyByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, uint32_t PolicyId)
{
    QN_IPSET_ADD(WithPolicy(NetEntry(NETEXT, V6, 0, Ip6, Mask), PolicyId));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelPortById(int32_t Id, uint16_t Port)
{
    QN_IPSET_ADD(PortEntry(Port));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelPortByName(const char *Name, size_t Len, uint16_t Port)
{
    QN_IPSET_ADD(PortEntry(Port));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelMacById(int32_t Id, const uint8_t *Mac)
{
    QN_IPSET_ADD(MacEntry(Mac));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelMacByName(const char *Name, size_t Len, const uint8_t *Mac)
{
    QN_IPSET_ADD(MacEntry(Mac));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelIpPortById(int32_t Id, uint32_t Ip, uint16_t Port)
{
    QN_IPSET_ADD(IpPortEntry(V4, Ip, nullptr, Port));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port)
{
    QN_IPSET_ADD(IpPortEntry(V4, Ip, nullptr, Port));
    return QN_IPSetDelByName(Name, Len, &e);
}
int QN_IPSetDelIp6PortById(int32_t Id, const void *Ip6, uint16_t Port)
{
    QN_IPSET_ADD(IpPortEntry(V6, 0, Ip6, Port));
    return QN_IPSetDelById(Id, &e);
}
int QN_IPSetDelIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port)
{
    QN_IPSET_ADD(IpPortEntry(V6, 0, Ip6, Port));
    return QN_IPSetDelByName(Name, Len, &e);
}

// ---- Typed queries ----
typedef const QN_CONF_IPSET_QUERY_OPTION *OPT;
typedef QN_IPSET_QUERY_RESULT *RES;
int QN_IPSetQueryIpById(int32_t Id, uint32_t Ip, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpEntry(Ip));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryIpByName(const char *Name, size_t Len, uint32_t Ip, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpEntry(Ip));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryIp6ById(int32_t Id, const void *Ip6, OPT Option, RES Result)
{
    QN_IPSET_ADD(Ip6Entry(Ip6));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryIp6ByName(const char *Name, size_t Len, const void *Ip6, OPT Option, RES Result)
{
    QN_IPSET_ADD(Ip6Entry(Ip6));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryNetById(int32_t Id, uint32_t Ip, uint8_t Mask, OPT Option, RES Result)
{
    QN_IPSET_ADD(NetEntry(NET, V4, Ip, nullptr, Mask));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryNetByName(const char *Name, size_t Len, uint32_t Ip, uint8_t Mask, OPT Option, RES Result)
{
    QN_IPSET_ADD(NetEntry(NET, V4, Ip, nullptr, Mask));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryNet6ById(int32_t Id, const void *Ip6, uint8_t Mask, OPT Option, RES Result)
{
    QN_IPSET_ADD(NetEntry(NET, V6, 0, Ip6, Mask));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryNet6ByName(const char *Name, size_t Len, const void *Ip6, uint8_t Mask, OPT Option, RES Result)
{
    QN_IPSET_ADD(NetEntry(NET, V6, 0, Ip6, Mask));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryPortById(int32_t Id, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(PortEntry(Port));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryPortByName(const char *Name, size_t Len, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(PortEntry(Port));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryMacById(int32_t Id, const uint8_t *Mac, OPT Option, RES Result)
{
    QN_IPSET_ADD(MacEntry(Mac));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryMacByName(const char *Name, size_t Len, const uint8_t *Mac, OPT Option, RES Result)
{
    QN_IPSET_ADD(MacEntry(Mac));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryIpPortById(int32_t Id, uint32_t Ip, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpPortEntry(V4, Ip, nullptr, Port));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryIpPortByName(const char *Name, size_t Len, uint32_t Ip, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpPortEntry(V4, Ip, nullptr, Port));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}
int QN_IPSetQueryIp6PortById(int32_t Id, const void *Ip6, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpPortEntry(V6, 0, Ip6, Port));
    return QN_IPSetQueryById(Id, &e, Option, Result);
}
int QN_IPSetQueryIp6PortByName(const char *Name, size_t Len, const void *Ip6, uint16_t Port, OPT Option, RES Result)
{
    QN_IPSET_ADD(IpPortEntry(V6, 0, Ip6, Port));
    return QN_IPSetQueryByName(Name, Len, &e, Option, Result);
}

// ---- Lists of prefixes ----
void QN_IPSetAddMultiIpById(int32_t Id, const QN_CONF_IPMULTI *IpMulti)
{
    if (IpMulti == nullptr) {
        QN_IPSET_ERR("IpMulti is NULL.");
        return;
    }
    for (uint32_t i = 0; i < IpMulti->IpCnt && i < QN_CONF_IP_MULTI_MAX; i++) {
        int ret = QN_IPSetAddNetById(Id, IpMulti->Ip[i], IpMulti->Mask[i], 0, 0, 0);
        if (ret != 0 && ret != -EEXIST) {
            char text[48];
            QN_SafeStrFormatIpAddr(text, sizeof(text), QN_IN_ADDR_TYPE_IPV4, &IpMulti->Ip[i]);
            QN_IPSET_ERR("Failed to add ip(%s/%u) to ipset(%u), ret: %d", text, IpMulti->Mask[i], Id, ret);
        }
    }
}

void QN_IPSetAddMultiIp6ById(int32_t Id, const QN_CONF_IP6MULTI *Ip6Multi)
{
    if (Ip6Multi == nullptr) {
        QN_IPSET_ERR("Ip6Multi is NULL.");
        return;
    }
    for (uint32_t i = 0; i < Ip6Multi->IpCnt && i < QN_CONF_IP_MULTI_MAX; i++) {
        int ret = QN_IPSetAddNet6ById(Id, &Ip6Multi->Ip[i], Ip6Multi->Mask[i], 0, 0, 0);
        if (ret != 0 && ret != -EEXIST) {
            char text[48];
            QN_SafeStrFormatIpAddr(text, sizeof(text), QN_IN_ADDR_TYPE_IPV6, &Ip6Multi->Ip[i]);
            QN_IPSET_ERR("Failed to add ip(%s/%u) to ipset(%u), ret: %d", text, Ip6Multi->Mask[i], Id, ret);
        }
    }
}

// ---- Query results ----
QN_IPSET_QUERY_RESULT *QN_IPSetQueryResultAlloc(void)
{
    void *p = QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_IPSET_QUERY_RESULT), 0);
    if (p == nullptr)
        QN_IPSET_ERR("QN_IPSetQueryResultAlloc fails.");
    return static_cast<QN_IPSET_QUERY_RESULT *>(p);
}

void QN_IPSetQueryResultFree(QN_IPSET_QUERY_RESULT *Result)
{
    if (Result == nullptr)
        return;
    QN_IPSetQueryResultPolicyFree(Result->Policy);
    QN_IPSetQueryResultDomainFree(Result->Domain);
    QN_MemFree_NoTrace(g_SetModID, Result);
}

QN_IPSET_QUERY_RESULT_POLICY *QN_IPSetQueryResultPolicyAlloc(uint8_t Num)
{
    if (Num == 0) {
        QN_IPSET_WARN("PolicyIdNum is 0, return NULL.");
        return nullptr;
    }
    auto *p = static_cast<QN_IPSET_QUERY_RESULT_POLICY *>(
        QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_IPSET_QUERY_RESULT_POLICY) + Num * sizeof(uint32_t), 0));
    if (p == nullptr) {
        QN_IPSET_ERR("QN_IPSetQueryResultPolicyAlloc fails.");
        return nullptr;
    }
    p->PolicyIdNum = Num;
    return p;
}

void QN_IPSetQueryResultPolicyFree(QN_IPSET_QUERY_RESULT_POLICY *Policy)
{
    if (Policy != nullptr)
        QN_MemFree_NoTrace(g_SetModID, Policy);
}

QN_IPSET_QUERY_RESULT_DOMAIN *QN_IPSetQueryResultDomainAlloc(uint8_t Num)
{
    if (Num == 0) {
        QN_IPSET_WARN("DomainNum is 0, return NULL.");
        return nullptr;
    }
    auto *p = static_cast<QN_IPSET_QUERY_RESULT_DOMAIN *>(QN_MemZeroAlloc_NoTrace(
        g_SetModID, sizeof(QN_IPSET_QUERY_RESULT_DOMAIN) + static_cast<size_t>(Num) * QN_IPSET_DOMAIN_LEN, 0));
    if (p == nullptr) {
        QN_IPSET_ERR("QN_IPSetQueryResultDomainAlloc failed, domainNum: %u.", Num);
        return nullptr;
    }
    p->DomainNum = Num;
    return p;
}

void QN_IPSetQueryResultDomainFree(QN_IPSET_QUERY_RESULT_DOMAIN *Domain)
{
    if (Domain != nullptr)
        QN_MemFree_NoTrace(g_SetModID, Domain);
}
