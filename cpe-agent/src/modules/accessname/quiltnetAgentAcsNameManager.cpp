#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameManager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// The record, then room for a full batch of TLVs running on past its end.
constexpr size_t kBatchBufLen = sizeof(QN_CONF_ACS) + QN_ACS_BATCH_MAX_LEN;
constexpr size_t kTlvOffset = offsetof(QN_CONF_ACS, BatchEntry) + sizeof(QN_CONF_ACS_ENTRY_BATCH);
static_assert(kTlvOffset == 72, "TLVs start at offset 72 of the record");

int SendOp(uint8_t Op, QN_CONF_ACS *Conf, size_t Bytes)
{
    Conf->OpType = Op;
    return QN_ImcConfSet(QN_IMC_MOD_ACS, Op, Conf, Bytes);
}

// 0, or -75 when the name does not fit the record.
int CopyName(QN_CONF_ACS *Conf, const char *Name)
{
    // A record's name field may lack its end: never read past the field.
    if (strnlen(Name, sizeof(Conf->Name)) >= sizeof(Conf->Name)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "AcsName %.*s is overflow\n", QN_Utf8PrintLen(Name, sizeof(Conf->Name)), Name);
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(Conf->Name, sizeof(Conf->Name), Name);
    return 0;
}

// The existence test answers -2 for a name not held yet, the normal case at every first fill: it
// is asked without the IMC client's error line for a negative answer, which the callers judge.
int TestExisted(QN_CONF_ACS *Conf)
{
    Conf->OpType = QN_CONF_ACS_OP_TYPE_TEST_EXISTED;
    return QN_ImcConfSetQuiet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_TEST_EXISTED, Conf, sizeof(QN_CONF_ACS));
}

int SendBatch(QN_CONF_ACS *Conf)
{
    return SendOp(QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, Conf, sizeof(QN_CONF_ACS) + Conf->BatchEntry.Lenth);
}

} // namespace

QN_ERR_T QN_AgentCreateAcsName(const QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNameConf == nullptr)
        return -EINVAL;
    QN_CONF_ACS conf;
    memset(&conf, 0, sizeof(conf));
    int ret = CopyName(&conf, AcsNameConf->AcsName);
    if (ret != 0)
        return ret;
    ret = TestExisted(&conf);
    if (ret != -ENOENT)
        return ret;
    conf.DomainSize = AcsNameConf->DomainNum;
    conf.IpSize = AcsNameConf->IpNum;
    ret = SendOp(QN_CONF_ACS_OP_TYPE_CREATE, &conf, sizeof(conf));
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Imc Op(%d) acsname %s failed(%d:%s)\n", QN_CONF_ACS_OP_TYPE_CREATE, conf.Name,
                     -ret, strerror(-ret));
    return ret;
}

QN_ERR_T _QN_AcsNameBatchAdd(QN_CONF_ACS *AcsConf, uint16_t Type, uint16_t Len, const void *Value,
                             uint16_t MaxBufSizeInBatch)
{
    if (AcsConf == nullptr || Value == nullptr)
        return -EINVAL;
    const uint32_t padded = (static_cast<uint32_t>(Len) + 3U) & ~3U;
    const uint32_t need = padded + sizeof(QN_CONF_ACS_ENTRY_BATCH_TLV);
    int ret = 0;
    if (AcsConf->BatchEntry.Lenth + need > MaxBufSizeInBatch && AcsConf->BatchEntry.Lenth != 0) {
        ret = SendBatch(AcsConf);
        AcsConf->BatchEntry.Lenth = 0;
        AcsConf->BatchEntry.Count = 0;
    }
    if (need > MaxBufSizeInBatch)
        return -EOVERFLOW;
    uint8_t *at = reinterpret_cast<uint8_t *>(AcsConf) + kTlvOffset + AcsConf->BatchEntry.Lenth;
    QN_CONF_ACS_ENTRY_BATCH_TLV tlv;
    tlv.Type = Type;
    tlv.Len = static_cast<uint16_t>(padded);
    memcpy(at, &tlv, sizeof(tlv));
    memcpy(at + sizeof(tlv), Value, Len);
    memset(at + sizeof(tlv) + Len, 0, padded - Len);
    AcsConf->BatchEntry.Count++;
    AcsConf->BatchEntry.Lenth = static_cast<uint16_t>(AcsConf->BatchEntry.Lenth + need);
    return ret;
}

QN_ERR_T QNCtrl_AcsUpdateProbe(const QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNameConf == nullptr)
        return -EINVAL;
    QN_CONF_ACS conf;
    memset(&conf, 0, sizeof(conf));
    QN_SafeStrCopy(conf.Name, sizeof(conf.Name), AcsNameConf->AcsName);
    conf.Probe = AcsNameConf->Probe;
    int ret = SendOp(QN_CONF_ACS_OP_TYPE_SET_PROBE, &conf, sizeof(conf));
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "set accessname %s probe failed(%d:%s)\n", conf.Name, -ret, strerror(-ret));
    return ret;
}

QN_ERR_T QN_AgentAddAcsName(const QN_AGENT_ACSNAME_CONF *AcsNameConf)
{
    if (AcsNameConf == nullptr)
        return -EINVAL;
    // One buffer for the whole fill, reused for every batch.
    QN_CONF_ACS *conf = static_cast<QN_CONF_ACS *>(QN_AgentMemZeroAlloc(kBatchBufLen));
    if (conf == nullptr)
        return -ENOMEM;
    struct Free {
        QN_CONF_ACS *P;
        ~Free() { QN_AgentMemFree(P); }
    } guard{conf};

    int ret = CopyName(conf, AcsNameConf->AcsName);
    if (ret != 0)
        return ret;
    ret = TestExisted(conf);
    uint8_t op;
    if (ret == -ENOENT) {
        op = QN_CONF_ACS_OP_TYPE_CREATE;
    } else if (ret >= 0) {
        op = QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Test is acsname %s exist failed(%d:%s)\n", conf->Name, -ret, strerror(-ret));
        return ret;
    }
    conf->DomainSize = AcsNameConf->DomainNum;
    conf->IpSize = AcsNameConf->IpNum;
    ret = SendOp(op, conf, sizeof(QN_CONF_ACS));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Imc Op(%d) acsname %s failed(%d:%s)\n", op, conf->Name, -ret, strerror(-ret));
        return ret;
    }
    conf->BatchEntry.Lenth = 0;
    conf->BatchEntry.Count = 0;
    for (uint32_t i = 0; i < AcsNameConf->IpNum && AcsNameConf->IpEntries != nullptr; i++) {
        const QN_AGENT_ACSNAME_IP_ENTRY &e = AcsNameConf->IpEntries[i];
        QN_CONF_ACS_IP_ENTRY v;
        memset(&v, 0, sizeof(v));
        if (e.IpWithMask.IpType == QN_IN_ADDR_TYPE_IPV4) {
            v.Ip.AddrType = QN_IN_ADDR_TYPE_IPV4;
            uint32_t be = htonl(e.IpWithMask.Ip);
            memcpy(&v.Ip.Addr, &be, sizeof(be));
        } else {
            v.Ip.AddrType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(&v.Ip.Addr, &e.IpWithMask.Ip6, sizeof(e.IpWithMask.Ip6));
        }
        v.Mask = e.IpWithMask.Mask;
        v.OrchIpSetId = e.OrchIpSetId;
        v.OrchAppId = e.OrchAppId;
        ret = _QN_AcsNameBatchAdd(conf, QN_CONF_ACS_ENTRY_TYPE_IP, sizeof(v), &v, QN_ACS_BATCH_MAX_LEN);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Imc Op(%u) acsname %s failed(%d:%s)\n",
                         QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, conf->Name, -ret, strerror(-ret));
    }
    for (uint32_t i = 0; i < AcsNameConf->DomainNum && AcsNameConf->DomainEntries != nullptr; i++) {
        const QN_AGENT_ACSNAME_DOMAIN_ENTRY &e = AcsNameConf->DomainEntries[i];
        QN_CONF_ACS_DOMAIN_ENTRY v;
        memset(&v, 0, sizeof(v));
        QN_SafeStrCopy(v.Domain, sizeof(v.Domain), e.Domain);
        v.OrchDomainSetId = e.OrchDomainSetId;
        v.OrchAppId = e.OrchAppId;
        ret = _QN_AcsNameBatchAdd(conf, QN_CONF_ACS_ENTRY_TYPE_DOMAIN, sizeof(v), &v, QN_ACS_BATCH_MAX_LEN);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Imc Op(%u) acsname %s failed(%d:%s)\n",
                         QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, conf->Name, -ret, strerror(-ret));
    }
    if (conf->BatchEntry.Lenth != 0) {
        ret = SendBatch(conf);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Imc Op(%d) acsname %s failed(%d:%s)\n",
                         QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, conf->Name, -ret, strerror(-ret));
    }
    ret = QNCtrl_AcsUpdateProbe(AcsNameConf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Agent config accessname probe failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

QN_ERR_T QN_AgentDelAcsName(const char *AcsName)
{
    if (AcsName == nullptr)
        return -EINVAL;
    QN_CONF_ACS conf;
    memset(&conf, 0, sizeof(conf));
    int ret = CopyName(&conf, AcsName);
    if (ret != 0)
        return ret;
    ret = SendOp(QN_CONF_ACS_OP_TYPE_DESTROY, &conf, sizeof(conf));
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Destroy accessname %s failed(%d:%s)\n", conf.Name, -ret, strerror(-ret));
    return ret;
}
