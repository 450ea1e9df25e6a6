#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Copies Src into Dst[Size] when it is shorter than Size: TRUE; else nothing is written.
BOOL CopyBounded(char *Dst, size_t Size, const char *Src)
{
    if (Src == nullptr)
        return FALSE;
    size_t n = strnlen(Src, Size);
    if (n >= Size)
        return FALSE;
    memcpy(Dst, Src, n);
    Dst[n] = '\0';
    return TRUE;
}

int HostList(size_t Count, char *const *Hosts, QN_INTF_PKT_CAP_CONDITION_HOST *Conf, const char *Side)
{
    if (Count > QN_DIAGNOSE_PCAP_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pcap diagnose %s host is overflow\n", Side);
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < Count; i++) {
        if (Hosts == nullptr || Hosts[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pcap condition %s host is null\n", Side);
            return -EINVAL;
        }
        int ret = _QN_AgentPbToConfDiagnosePcapHost(Hosts[i], Conf);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pb to conf for %s host failed\n", Side);
            return ret;
        }
    }
    return 0;
}

int PortList(size_t Count, const uint32_t *Ports, uint16_t *Out, uint32_t *Num, const char *Side)
{
    if (Count > QN_DIAGNOSE_PCAP_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pcap diagnose %s port is overflow\n", Side);
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < Count; i++) {
        if (Ports[i] > 65535U) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid Param: %s port is overflow!\n", Side);
            return -EINVAL;
        }
        Out[i] = static_cast<uint16_t>(Ports[i]);
    }
    *Num = static_cast<uint32_t>(Count);
    return 0;
}

int RangeList(size_t Count, Range *const *Ranges, QN_AGENT_PORT_RANGE *Out, uint32_t *Num, const char *Side,
              const char *Cap)
{
    if (Count > QN_DIAGNOSE_PCAP_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pcap diagnose %s port range is overflow\n", Side);
        return -EOVERFLOW;
    }
    if (Count == 0)
        return 0;
    if (Ranges == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s port range is null\n", Cap);
        return -EINVAL;
    }
    for (size_t i = 0; i < Count; i++) {
        if (Ranges[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s port range %zu is null\n", Cap, i);
            return -EINVAL;
        }
        int ret = QN_PbToConfPortRange(Ranges[i], &Out[i]);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans %s port range failed(%d:%s)\n", Side, ret, strerror(-ret));
            return ret;
        }
    }
    *Num = static_cast<uint32_t>(Count);
    return 0;
}

} // namespace

BOOL QN_DiagnoseIdIsSafe(const char *Id)
{
    return Id != nullptr && Id[0] != '\0' && strchr(Id, '/') == nullptr && strstr(Id, "..") == nullptr &&
           strcmp(Id, ".") != 0;
}

int _QN_AgentPbToConfDiagnosePcapHost(const char *HostStr, QN_INTF_PKT_CAP_CONDITION_HOST *PcapHostConf)
{
    if (HostStr == nullptr || PcapHostConf == nullptr)
        return -EINVAL;
    uint32_t ip = 0;
    const char *rest = QN_SafeStrGetIp4Addr(HostStr, static_cast<uint32_t>(strnlen(HostStr, 4096)), &ip);
    if (rest != nullptr) {
        // Each list of a request holds at most 100 texts, so the arrays cannot fill up; the checks
        // keep a direct caller from writing past them.
        if (*rest == '/') {
            if (PcapHostConf->NetNum >= QN_DIAGNOSE_PCAP_LIST_MAX)
                return -EOVERFLOW;
            QN_CONF_IP_MASK *net = &PcapHostConf->Net[PcapHostConf->NetNum];
            net->Ip = ip;
            net->IpType = 0;
            // Read like atoi and kept in 8 bits: "/300" is 44.
            net->Mask = static_cast<uint8_t>(strtoul(rest + 1, nullptr, 10) & 0xffU);
            PcapHostConf->NetNum++;
        } else {
            if (PcapHostConf->IpNum >= QN_DIAGNOSE_PCAP_LIST_MAX)
                return -EOVERFLOW;
            PcapHostConf->Ip[PcapHostConf->IpNum++] = ip;
        }
        return 0;
    }
    if (PcapHostConf->DomainNum >= QN_DIAGNOSE_PCAP_LIST_MAX)
        return -EOVERFLOW;
    if (!CopyBounded(PcapHostConf->Domain[PcapHostConf->DomainNum], QN_DIAGNOSE_PCAP_DOMAIN_LEN, HostStr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Domain is overflow\n");
        return -EOVERFLOW;
    }
    PcapHostConf->DomainNum++;
    return 0;
}

int _QN_AgentPbToConfDiagnosePktCapCondition(const IntfCapCondition *Pb, QN_INTF_PKT_CAP_CONDITION *Conf)
{
    if (Pb == nullptr || Conf == nullptr)
        return -EINVAL;
    int ret = HostList(Pb->n_srchost, Pb->srchost, &Conf->SrcHost, "src");
    if (ret != 0)
        return ret;
    ret = HostList(Pb->n_dsthost, Pb->dsthost, &Conf->DstHost, "dst");
    if (ret != 0)
        return ret;
    ret = PortList(Pb->n_srcport, Pb->srcport, Conf->SrcPort, &Conf->SrcPortNum, "src");
    if (ret != 0)
        return ret;
    ret = PortList(Pb->n_dstport, Pb->dstport, Conf->DstPort, &Conf->DstPortNum, "dst");
    if (ret != 0)
        return ret;
    if (Pb->n_protocol > QN_DIAGNOSE_PCAP_LIST_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pcap diagnose protocol is overflow\n");
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < Pb->n_protocol; i++) {
        if (Pb->protocol == nullptr || !CopyBounded(Conf->Protocol[i], QN_DIAGNOSE_PCAP_PROTO_LEN, Pb->protocol[i])) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pcap condition protocol is null\n");
            return -EINVAL;
        }
    }
    Conf->ProtocolNum = static_cast<uint32_t>(Pb->n_protocol);
    if (Pb->ifname != nullptr && !CopyBounded(Conf->IfName, QN_DIAGNOSE_PCAP_IFNAME_LEN, Pb->ifname)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ifname is overflow\n");
        return -EOVERFLOW;
    }
    ret = RangeList(Pb->n_srcportrange, Pb->srcportrange, Conf->SrcPortRange, &Conf->SrcPortRangeNum, "src", "Src");
    if (ret != 0)
        return ret;
    ret = RangeList(Pb->n_dstportrange, Pb->dstportrange, Conf->DstPortRange, &Conf->DstPortRangeNum, "dst", "Dst");
    if (ret != 0)
        return ret;
    Conf->SrcDstLogicRelationship =
        Pb->has_srcdstlogic ? Pb->srcdstlogic : static_cast<uint32_t>(QN_DIAGNOSE_INTF_PCAP_LOGIC_AND);
    return 0;
}

int _QN_AgentPbToConfDiagnosePktCapConf(const IntfPktCapConf *PcapPb, QN_DIAGNOSE_INTF_PCAP_CONF *PcapConf)
{
    if (PcapPb == nullptr || PcapConf == nullptr)
        return -EINVAL;
    if (!CopyBounded(PcapConf->PCapId, QN_DIAGNOSE_PCAP_ID_LEN, PcapPb->pktcapid)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pcap id is invalid\n");
        return -EINVAL;
    }
    PcapConf->PCapOp = PcapPb->pktcapop;
    if (PcapConf->PCapOp == QN_PKT_CAP_STOP)
        return 0;
    PcapConf->Timeout = PcapPb->timeout;
    PcapConf->PcapFileSize = PcapPb->filesize;
    PcapConf->PcapFileCount = PcapPb->filecount;
    if (PcapPb->has_snaplen)
        PcapConf->SnapLen = PcapPb->snaplen;
    if (PcapPb->intfcapcondition == nullptr && PcapPb->n_intfcapcondition != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "interface cap condition is invalid\n");
        return -EINVAL;
    }
    if (PcapPb->n_intfcapcondition > QN_DIAGNOSE_PCAP_INTF_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "interface count is overflow\n");
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < PcapPb->n_intfcapcondition; i++) {
        if (PcapPb->intfcapcondition[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "interface[%zu] cap condition is invalid\n", i);
            return -EINVAL;
        }
        int ret = _QN_AgentPbToConfDiagnosePktCapCondition(PcapPb->intfcapcondition[i], &PcapConf->PcapCondition[i]);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pb to conf for one pkt cap condition failed(%d:%s)\n", ret,
                         strerror(-ret));
            return ret;
        }
    }
    PcapConf->IntfNum = static_cast<uint32_t>(PcapPb->n_intfcapcondition);
    return 0;
}

int _QN_AgentPbToConfDiagnoseLog(const LogFile *DiagLogPb, QN_DIAGNOSE_LOG_CONF *DiagLogConf)
{
    if (DiagLogPb == nullptr || DiagLogConf == nullptr)
        return -EINVAL;
    if (!CopyBounded(DiagLogConf->LogId, QN_DIAGNOSE_LOG_ID_LEN, DiagLogPb->logid)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log protobuf log id is invalid\n");
        return -EINVAL;
    }
    if (!CopyBounded(DiagLogConf->Url, QN_DIAGNOSE_URL_LEN, DiagLogPb->uploadurl)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log protobuf upload url is invalid\n");
        return -EINVAL;
    }
    DiagLogConf->ExpiredTimestamp = DiagLogPb->urlexpiredtime;
    DiagLogConf->Method = DiagLogPb->urlmethod;
    DiagLogConf->CollectAllFlag = DiagLogPb->all ? TRUE : FALSE;
    DiagLogConf->LogDuration = DiagLogPb->has_logduration ? DiagLogPb->logduration : QN_DIAGNOSE_DEFAULT_LOG_DURATION;
    return 0;
}

void QN_AgentDiagnoseConfRelease(QN_DIAGNOSE_CONF *DiagConf)
{
    if (DiagConf == nullptr)
        return;
    QN_AgentMemFree(DiagConf->DiagLogConf);
    QN_AgentMemFree(DiagConf->DiagIntfPcapConf);
    DiagConf->DiagLogConf = nullptr;
    DiagConf->DiagIntfPcapConf = nullptr;
}

int QN_AgentPbToConfDiagnose(const DiagnoseO2C *DiagPb, QN_DIAGNOSE_CONF *DiagConf)
{
    if (DiagPb == nullptr || DiagConf == nullptr)
        return -EINVAL;
    int ret = 0;
    if (DiagPb->logfile != nullptr) {
        DiagConf->DiagLogConf = static_cast<QN_DIAGNOSE_LOG_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_DIAGNOSE_LOG_CONF)));
        if (DiagConf->DiagLogConf == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
            ret = -ENOMEM;
            goto fail;
        }
        ret = _QN_AgentPbToConfDiagnoseLog(DiagPb->logfile, DiagConf->DiagLogConf);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf for diagnose log failed(%d:%s)\n", ret, strerror(-ret));
            goto fail;
        }
    }
    if (DiagPb->intfpktcap != nullptr && DiagPb->type == QN_DIAGNOSE_INTF_PKT_CAP) {
        DiagConf->DiagIntfPcapConf =
            static_cast<QN_DIAGNOSE_INTF_PCAP_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_DIAGNOSE_INTF_PCAP_CONF)));
        if (DiagConf->DiagIntfPcapConf == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
            ret = -ENOMEM;
            goto fail;
        }
        ret = _QN_AgentPbToConfDiagnosePktCapConf(DiagPb->intfpktcap, DiagConf->DiagIntfPcapConf);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf for diagnose pkt cap conf failed(%d:%s)\n", ret,
                         strerror(-ret));
            goto fail;
        }
    }
    return 0;
fail:
    QN_AgentDiagnoseConfRelease(DiagConf);
    return ret;
}

int QN_AgentReportDiagnoseError(uint32_t ErrCode, const QN_DIAGNOSE_LOG_CONF *DiagLogConf, uint32_t DiagType)
{
    if (DiagLogConf == nullptr || DiagLogConf->LogId[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lack of log id\n");
        return -EINVAL;
    }
    QN_DIAGNOSE_LOG_RESULT result = {};
    result.DiagType = DiagType;
    QN_SafeStrCopy(result.LogId, sizeof(result.LogId), DiagLogConf->LogId);
    result.UploadSuccessFlag = FALSE;
    result.ErrorCode = ErrCode;
    int ret = _QN_SendDiagnoseReportMsg(&result);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send diagnose report msg failed(%d:%s)\n", ret, strerror(-ret));
    return ret;
}

int _QN_GetDiagnoseLogResult(DiagnoseO2C *DiagnosePb)
{
    QN_DIAGNOSE_CONF conf = {};
    int ret = QN_AgentPbToConfDiagnose(DiagnosePb, &conf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf diagnose log failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    // A capture part of a log request is never converted, so only the log record can be here.
    if (conf.DiagLogConf == nullptr)
        return -EINVAL;
    ret = QN_AgentReportDiagnoseLog(&conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Report diagnose log failed(%d:%s)\n", ret, strerror(-ret));
    return ret;
}

int _QN_GetDiagnoseIntfPktCap(DiagnoseO2C *DiagnosePb)
{
    auto *conf = static_cast<QN_DIAGNOSE_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_DIAGNOSE_CONF)));
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
        return -ENOMEM;
    }
    int ret = QN_AgentPbToConfDiagnose(DiagnosePb, conf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Protobuf to conf diagnose log failed(%d:%s)\n", ret, strerror(-ret));
        QN_AgentMemFree(conf);
        return ret;
    }
    if (conf->DiagIntfPcapConf == nullptr) {
        QN_AgentDiagnoseConfRelease(conf);
        QN_AgentMemFree(conf);
        return -EINVAL;
    }
    if (conf->DiagIntfPcapConf->PCapOp == QN_PKT_CAP_STOP) {
        QN_AgentStopDiagnoseIntfPcap(conf);
        return 0;
    }
    ret = QN_AgentStartDiagnoseIntfPcap(conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Start diagnose interface pkt cap failed(%d:%s)\n", ret, strerror(-ret));
    return ret;
}

int QN_RequestDiagnoseResult(DiagnoseO2C *Diagnose)
{
    if (Diagnose == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid param , Diagnose is null\n");
        return -EINVAL;
    }
    int ret;
    switch (Diagnose->type) {
    case QN_DIAGNOSE_LOG:
    case QN_DIAGNOSE_OFF_LINE_DCPE_LOG:
        ret = _QN_GetDiagnoseLogResult(Diagnose);
        break;
    case QN_DIAGNOSE_INTF_PKT_CAP:
        ret = _QN_GetDiagnoseIntfPktCap(Diagnose);
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid diagnose type\n");
        return -EINVAL;
    }
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get diagnose (Type = %u) failed, ret = %d\n", Diagnose->type, ret);
    return ret;
}
