// Extension records of hash:net,extension entries: a policy-id list or a domain list, most
// recent first, bounded (255 ids; sg_EntryExtDomainMaxNum names). A change of length publishes
// a new record and retires the old one after a grace period; a policy id moves to the front in
// place (whole 32-bit stores); a domain moving to the front replaces the record, so no reader
// ever copies a half-written name.
#include <string.h>
#include <strings.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

uint8_t sg_EntryExtDomainMaxNum = 16;

size_t PolicyBytes(uint32_t Num)
{
    return sizeof(QN_IPSET_ENTRY_EXT_POLICY) + Num * sizeof(uint32_t);
}

size_t DomainBytes(uint32_t Num)
{
    return sizeof(QN_IPSET_ENTRY_EXT_DOMAIN) + static_cast<size_t>(Num) * QN_IPSET_DOMAIN_LEN;
}

void ExtFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IPSetEntryExtFree(QN_CONTAINER_OF(Head, QN_IPSET_ENTRY_EXT_HEAD, RcuHead));
}

void Publish(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, QN_IPSET_ENTRY_EXT_HEAD *New)
{
    QN_IPSET_ENTRY_EXT_HEAD *old = *ExtPtr;
    QN_RcuAssignPointer(*ExtPtr, New);
    QN_IPSetEntryExtFree_RCU(old);
}

// A domain record of Num names: First, then the names of Old from index 0 (skipping Skip) in order.
QN_IPSET_ENTRY_EXT_DOMAIN *DomainRebuild(const QN_IPSET_ENTRY_EXT_DOMAIN *Old, uint32_t Num, const char *First,
                                         int Skip)
{
    QN_IPSET_ENTRY_EXT_DOMAIN *rec = QN_IPSetEntryExtDomainAlloc(static_cast<uint8_t>(Num));
    if (rec == nullptr)
        return nullptr;
    uint32_t n = 0;
    if (First != nullptr)
        QN_SafeStrCopy(rec->Domain[n++], QN_IPSET_DOMAIN_LEN, First);
    for (uint32_t i = 0; Old != nullptr && i < Old->DomainNum && n < Num; i++) {
        if (static_cast<int>(i) == Skip)
            continue;
        memcpy(rec->Domain[n++], Old->Domain[i], QN_IPSET_DOMAIN_LEN);
    }
    return rec;
}

} // namespace

QN_IPSET_ENTRY_EXT_HEAD *QN_IPSetEntryExtZeroAlloc(uint16_t Size)
{
    if (Size <= 23) {
        QN_IPSET_ERR("The extension size is too small: size=%u.", Size);
        return nullptr;
    }
    auto *ext = static_cast<QN_IPSET_ENTRY_EXT_HEAD *>(QN_MemZeroAlloc_NoTrace(g_SetModID, Size, 0));
    if (ext == nullptr) {
        QN_IPSET_ERR("QN_IPSetEntryExtZeroAlloc fails.");
        return nullptr;
    }
    ext->Size = Size;
    return ext;
}

QN_IPSET_ENTRY_EXT_POLICY *QN_IPSetEntryExtPolicyIdAlloc(uint8_t Num)
{
    if (Num == 0) {
        QN_IPSET_WARN("PolicyIdNum is 0, return NULL.");
        return nullptr;
    }
    auto *rec = reinterpret_cast<QN_IPSET_ENTRY_EXT_POLICY *>(
        QN_IPSetEntryExtZeroAlloc(static_cast<uint16_t>(PolicyBytes(Num))));
    if (rec == nullptr) {
        QN_IPSET_ERR("QN_IPSetEntryExtPolicyIdAlloc fails.");
        return nullptr;
    }
    rec->Head.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    rec->PolicyIdNum = Num;
    return rec;
}

QN_IPSET_ENTRY_EXT_DOMAIN *QN_IPSetEntryExtDomainAlloc(uint8_t Num)
{
    if (Num == 0) {
        QN_IPSET_WARN("DomainNum is 0, return NULL.");
        return nullptr;
    }
    auto *rec = reinterpret_cast<QN_IPSET_ENTRY_EXT_DOMAIN *>(
        QN_IPSetEntryExtZeroAlloc(static_cast<uint16_t>(DomainBytes(Num))));
    if (rec == nullptr) {
        QN_IPSET_ERR("QN_IPSetEntryExtDomainAlloc fails.");
        return nullptr;
    }
    rec->Head.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN;
    rec->DomainNum = Num;
    return rec;
}

void QN_IPSetEntryExtFree(QN_IPSET_ENTRY_EXT_HEAD *Ext)
{
    if (Ext != nullptr)
        QN_MemFree_NoTrace(g_SetModID, Ext);
}

void QN_IPSetEntryExtFree_RCU(QN_IPSET_ENTRY_EXT_HEAD *Ext)
{
    if (Ext != nullptr)
        QN_CallRcu(&Ext->RcuHead, ExtFreeCallback);
}

int QN_IPSetEntryExtPolicyIdAdd_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, uint32_t PolicyId)
{
    if (ExtPtr == nullptr) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdAdd parameters error: ExtDataPtr is NULL.");
        return -EINVAL;
    }
    QN_IPSET_ENTRY_EXT_HEAD *ext = *ExtPtr;
    if (ext == nullptr) {
        QN_IPSET_ENTRY_EXT_POLICY *rec = QN_IPSetEntryExtPolicyIdAlloc(1);
        if (rec == nullptr)
            return -ENOMEM;
        rec->PolicyId[0] = PolicyId;
        QN_RcuAssignPointer(*ExtPtr, &rec->Head);
        return 0;
    }
    if (ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdAdd parameters error: invalid extension type %u.", ext->Type);
        return -EINVAL;
    }
    auto *old = reinterpret_cast<QN_IPSET_ENTRY_EXT_POLICY *>(ext);
    uint32_t num = old->PolicyIdNum;
    if (old->PolicyId[0] == PolicyId)
        return 0;
    uint32_t pos = num;
    for (uint32_t i = 1; i < num; i++) {
        if (old->PolicyId[i] == PolicyId) {
            pos = i;
            break;
        }
    }
    if (pos == num && num == 255) {
        QN_IPSET_WARN("PolicyIdNum:%u is max, need to discard policyid:%u", num, old->PolicyId[num - 1]);
        pos = num - 1;
    }
    if (pos < num) {
        for (uint32_t i = pos; i > 0; i--)
            QN_ONCE_STORE(old->PolicyId[i], QN_ONCE_LOAD(old->PolicyId[i - 1]));
        QN_ONCE_STORE(old->PolicyId[0], PolicyId);
        return 0;
    }
    QN_IPSET_ENTRY_EXT_POLICY *rec = QN_IPSetEntryExtPolicyIdAlloc(static_cast<uint8_t>(num + 1));
    if (rec == nullptr)
        return -ENOMEM;
    rec->PolicyId[0] = PolicyId;
    memcpy(&rec->PolicyId[1], old->PolicyId, num * sizeof(uint32_t));
    Publish(ExtPtr, &rec->Head);
    return 0;
}

int QN_IPSetEntryExtPolicyIdDel_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, uint32_t PolicyId)
{
    if (ExtPtr == nullptr) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdDel parameters error: ExtDataPtr is NULL.");
        return -EINVAL;
    }
    QN_IPSET_ENTRY_EXT_HEAD *ext = *ExtPtr;
    if (ext == nullptr) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdDel parameters error: ExtData is NULL.");
        return -ENOENT;
    }
    if (ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdDel parameters error: invalid extension type %u.", ext->Type);
        return -EINVAL;
    }
    auto *old = reinterpret_cast<QN_IPSET_ENTRY_EXT_POLICY *>(ext);
    uint32_t num = old->PolicyIdNum;
    uint32_t pos = num;
    for (uint32_t i = 0; i < num; i++) {
        if (old->PolicyId[i] == PolicyId) {
            pos = i;
            break;
        }
    }
    if (pos == num)
        return -ENOENT;
    if (num == 1) {
        Publish(ExtPtr, nullptr);
        return 0;
    }
    QN_IPSET_ENTRY_EXT_POLICY *rec = QN_IPSetEntryExtPolicyIdAlloc(static_cast<uint8_t>(num - 1));
    if (rec == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0, n = 0; i < num; i++) {
        if (i != pos)
            rec->PolicyId[n++] = old->PolicyId[i];
    }
    Publish(ExtPtr, &rec->Head);
    return 0;
}

int QN_IPSetEntryExtPolicyIdTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, uint32_t PolicyId)
{
    if (Ext == nullptr || Ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID)
        return 0;
    auto *rec = reinterpret_cast<const QN_IPSET_ENTRY_EXT_POLICY *>(Ext);
    for (uint32_t i = 0; i < rec->PolicyIdNum; i++) {
        if (QN_ONCE_LOAD(rec->PolicyId[i]) == PolicyId)
            return 1;
    }
    return 0;
}

int QN_IPSetEntryExtRemotePolicyIdTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, uint32_t *PolicyId)
{
    if (Ext == nullptr || Ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID)
        return 0;
    auto *rec = reinterpret_cast<const QN_IPSET_ENTRY_EXT_POLICY *>(Ext);
    for (uint32_t i = 0; i < rec->PolicyIdNum; i++) {
        uint32_t id = QN_ONCE_LOAD(rec->PolicyId[i]);
        if ((id & 0x80000000U) == 0) {
            if (PolicyId != nullptr)
                *PolicyId = id;
            return 1;
        }
    }
    return 0;
}

int QN_IPSetEntryExtPolicyIdGetAll_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, QN_IPSET_QUERY_RESULT_POLICY **Out)
{
    if (Ext == nullptr || Out == nullptr || Ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
        QN_IPSET_WARN("QN_IPSetEntryExtPolicyIdGetAll parameters error.");
        return -EINVAL;
    }
    auto *rec = reinterpret_cast<const QN_IPSET_ENTRY_EXT_POLICY *>(Ext);
    QN_IPSetQueryResultPolicyFree(*Out);
    *Out = QN_IPSetQueryResultPolicyAlloc(rec->PolicyIdNum);
    if (*Out == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0; i < rec->PolicyIdNum; i++)
        (*Out)->PolicyId[i] = QN_ONCE_LOAD(rec->PolicyId[i]);
    return 0;
}

int QN_IPSetEntryExtDomainAdd_RCU(QN_IPSET_ENTRY_EXT_HEAD **ExtPtr, const char *Domain)
{
    if (ExtPtr == nullptr || Domain == nullptr) {
        QN_IPSET_WARN("ExtDataPtr is NULL.");
        return -EINVAL;
    }
    QN_IPSET_ENTRY_EXT_HEAD *ext = *ExtPtr;
    if (ext == nullptr) {
        QN_IPSET_ENTRY_EXT_DOMAIN *rec = DomainRebuild(nullptr, 1, Domain, -1);
        if (rec == nullptr) {
            QN_IPSET_WARN("allocate new domain extension data failed, domain=%.255s.", Domain);
            return -ENOMEM;
        }
        QN_RcuAssignPointer(*ExtPtr, &rec->Head);
        return 0;
    }
    if (ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
        QN_IPSET_WARN("invalid extension type %u.", ext->Type);
        return -EINVAL;
    }
    auto *old = reinterpret_cast<QN_IPSET_ENTRY_EXT_DOMAIN *>(ext);
    uint32_t max = QN_IPSetEntryExtDomainMaxNumGet();
    if (old->DomainNum > max) {
        QN_IPSET_INFO("DomainNum:%u exceeds max:%u, shrinking to %u.", old->DomainNum, max, max);
        QN_IPSET_ENTRY_EXT_DOMAIN *cut = DomainRebuild(old, max, nullptr, -1);
        if (cut != nullptr) {
            Publish(ExtPtr, &cut->Head);
            old = cut;
        }
    }
    uint32_t num = old->DomainNum;
    if (strncasecmp(old->Domain[0], Domain, QN_IPSET_DOMAIN_LEN) == 0)
        return 0;
    int pos = -1;
    for (uint32_t i = 1; i < num; i++) {
        if (strncasecmp(old->Domain[i], Domain, QN_IPSET_DOMAIN_LEN) == 0) {
            pos = static_cast<int>(i);
            break;
        }
    }
    uint32_t newNum = num + 1;
    if (pos >= 0) {
        newNum = num;
    } else if (num >= max) {
        QN_IPSET_WARN("DomainNum:%u reaches max:%u, need to discard domain:%.255s", num, max, old->Domain[num - 1]);
        newNum = num;
        pos = static_cast<int>(num - 1);
    }
    QN_IPSET_ENTRY_EXT_DOMAIN *rec = DomainRebuild(old, newNum, Domain, pos);
    if (rec == nullptr) {
        QN_IPSET_WARN("allocate new domain extension data failed, domain=%.255s.", Domain);
        return -ENOMEM;
    }
    Publish(ExtPtr, &rec->Head);
    return 0;
}

int QN_IPSetEntryExtDomainTest_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, const char *Domain)
{
    if (Ext == nullptr || Domain == nullptr || Ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN)
        return 0;
    auto *rec = reinterpret_cast<const QN_IPSET_ENTRY_EXT_DOMAIN *>(Ext);
    for (uint32_t i = 0; i < rec->DomainNum; i++) {
        if (strncasecmp(rec->Domain[i], Domain, QN_IPSET_DOMAIN_LEN) == 0)
            return 1;
    }
    return 0;
}

int QN_IPSetEntryExtDomainGetAll_RCU(const QN_IPSET_ENTRY_EXT_HEAD *Ext, QN_IPSET_QUERY_RESULT_DOMAIN **Out)
{
    if (Ext == nullptr || Out == nullptr) {
        QN_IPSET_WARN("ExtData is NULL");
        return -EINVAL;
    }
    if (Ext->Type != QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
        QN_IPSET_WARN("invalid extension type %u.", Ext->Type);
        return -EINVAL;
    }
    auto *rec = reinterpret_cast<const QN_IPSET_ENTRY_EXT_DOMAIN *>(Ext);
    QN_IPSetQueryResultDomainFree(*Out);
    *Out = QN_IPSetQueryResultDomainAlloc(rec->DomainNum);
    if (*Out == nullptr)
        return -ENOMEM;
    memcpy((*Out)->Domain, rec->Domain, static_cast<size_t>(rec->DomainNum) * QN_IPSET_DOMAIN_LEN);
    return 0;
}

uint8_t QN_IPSetEntryExtDomainMaxNumGet(void)
{
    return __atomic_load_n(&sg_EntryExtDomainMaxNum, __ATOMIC_RELAXED);
}

void QN_IPSetEntryExtDomainMaxNumSet(int Value)
{
    uint8_t v = static_cast<uint8_t>(Value & 0xFF);
    if (v == 0)
        v = 1;
    __atomic_store_n(&sg_EntryExtDomainMaxNum, v, __ATOMIC_RELAXED);
    QN_IPSET_INFO("IPSet entry extension domain max number set to %u.", v);
}
