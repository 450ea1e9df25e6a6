// The URL audit: the first HTTP request of a candidate connection gives the dual flow its URL,
// which leaves as one notice when the dual flow is freed.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

std::atomic<uint32_t> s_FlowUrlAuditOn{0};

constexpr char kScheme[] = "http://";
constexpr uint32_t kSchemeLen = sizeof(kScheme) - 1;
constexpr char kHost[] = "Host: ";
constexpr uint32_t kHostLen = sizeof(kHost) - 1;
// " HTTP/1.1": what ends the request line behind the path.
constexpr uint32_t kVersionLen = 9;

// The first CR LF whose two bytes lie in [From, End); End when there is none.
uint32_t FindCrLf(const uint8_t *Data, uint32_t From, uint32_t End)
{
    for (uint32_t i = From; i + 2 <= End; i++)
        if (Data[i] == '\r' && Data[i + 1] == '\n')
            return i;
    return End;
}

uint32_t Find(const uint8_t *Data, uint32_t From, uint32_t End, const char *Text, uint32_t Len)
{
    for (uint32_t i = From; i + Len <= End; i++)
        if (memcmp(Data + i, Text, Len) == 0)
            return i;
    return End;
}

} // namespace

int QN_FlowUrlAuditInit(void)
{
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_FLOW_URL_AUDIT);
    return 0;
}

void QN_FlowUrlAuditExit(void)
{
    QN_DatapathFeatureDisable(QN_DATAPATH_FEATURE_DPP_FLOW_URL_AUDIT);
}

uint32_t QN_GetFlowUrlAuditFeature(void)
{
    return s_FlowUrlAuditOn.load(std::memory_order_relaxed);
}

void QN_SetFlowUrlAuditFeature(uint32_t On)
{
    s_FlowUrlAuditOn.store(On, std::memory_order_relaxed);
}

char *QN_DualFlowUrlAlloc(QN_DUAL_FLOW *DualFlow, uint32_t Size)
{
    QN_DualFlowUrlFree(DualFlow);
    DualFlow->Url = calloc(1, Size);
    return static_cast<char *>(DualFlow->Url);
}

void QN_DualFlowUrlFree(QN_DUAL_FLOW *DualFlow)
{
    free(DualFlow->Url);
    DualFlow->Url = nullptr;
}

// Every scan stays inside the linear data and inside the IP packet; a test that fails leaves
// the dual flow without a URL, to be tried again on the next client packet.
void QN_FlowUrlParseHttp(QN_OPAQUE_PACKET *Packet, QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    if (Packet == nullptr || Key == nullptr || DualFlow == nullptr)
        return;
    const uint8_t *data = Packet->EnvPacket.Data;
    uint32_t len = Packet->EnvPacket.DataLen;
    uint32_t l3 = Key->L3Offset, l4 = Key->L4Offset;
    if (data == nullptr || l4 + 13 > len)
        return;
    uint32_t payload = l4 + (data[l4 + 12] >> 4) * 4U;
    if (payload + 5 > len)
        return;
    uint32_t method;
    if (memcmp(data + payload, "GET ", 4) == 0)
        method = 4;
    else if (memcmp(data + payload, "POST ", 5) == 0)
        method = 5;
    else
        return;
    uint32_t end;
    if (Key->FlowKey.EthType == htons(QN_ETH_TYPE_IPV4)) {
        if (l3 + 4 > len)
            return;
        end = l3 + ((static_cast<uint32_t>(data[l3 + 2]) << 8) | data[l3 + 3]);
    } else if (Key->FlowKey.EthType == htons(QN_ETH_TYPE_IPV6)) {
        if (l3 + 6 > len)
            return;
        end = l3 + 40 + ((static_cast<uint32_t>(data[l3 + 4]) << 8) | data[l3 + 5]);
    } else {
        return;
    }
    uint32_t target = payload + method;
    if (end > len || end < target)
        return;
    uint32_t cr = FindCrLf(data, target, end);
    if (cr == end)
        return;
    // The path stops at the query or at the version, whichever comes first; a request line too
    // short to hold the version gives an empty path.
    uint32_t limit = cr >= target + kVersionLen ? cr - kVersionLen : target;
    uint32_t pathEnd = Find(data, target, limit, "?", 1);
    if (pathEnd > target && data[pathEnd - 1] == '/')
        pathEnd--;
    uint32_t pathLen = pathEnd - target;
    // The Host header is one of the lines after the request line: a "Host: " inside the request
    // line itself is part of its target.
    uint32_t host = Find(data, cr + 2 <= end ? cr + 2 : end, end, kHost, kHostLen);
    if (host == end)
        return;
    host += kHostLen;
    uint32_t hostEnd = FindCrLf(data, host, end);
    if (hostEnd == end)
        return;
    // The URL keeps at most QN_FLOW_URL_MAX_LEN characters: the client chooses how long its
    // request is, and the dual flow holds the text until it ends.
    // A cut never leaves half a character for the controller.
    uint32_t hostLen = hostEnd - host;
    if (hostLen > QN_FLOW_URL_MAX_LEN - kSchemeLen)
        hostLen = static_cast<uint32_t>(
            QN_Utf8CutLen(reinterpret_cast<const char *>(data + host), QN_FLOW_URL_MAX_LEN - kSchemeLen));
    if (pathLen > QN_FLOW_URL_MAX_LEN - kSchemeLen - hostLen)
        pathLen = static_cast<uint32_t>(
            QN_Utf8CutLen(reinterpret_cast<const char *>(data + target), QN_FLOW_URL_MAX_LEN - kSchemeLen - hostLen));
    char *url = QN_DualFlowUrlAlloc(DualFlow, kSchemeLen + hostLen + pathLen + 1);
    if (url == nullptr)
        return;
    memcpy(url, kScheme, kSchemeLen);
    memcpy(url + kSchemeLen, data + host, hostLen);
    memcpy(url + kSchemeLen + hostLen, data + target, pathLen);
    url[kSchemeLen + hostLen + pathLen] = '\0';
}

void QN_FlowUrlNotify(QN_DUAL_FLOW *DualFlow)
{
    if (DualFlow == nullptr || DualFlow->Url == nullptr)
        return;
    const QN_FLOW *f = &DualFlow->Flow[0];
    if (QN_FlagTest(&f->Flags2, QN_FLOW_F2_PROBE | QN_FLOW_F2_POLICY_PROBE))
        return;
    const QN_FLOW *req = QN_FlagTest(&f->Flags1, QN_FLOW_F1_URL_AUDIT) ? f : &DualFlow->Flow[1];
    const QN_FLOW *other = QN_Flow2RevFlow(req);
    struct timeval tv;
    if (QN_GetTimeOfDay(&tv) != 0)
        return;
    const char *urlText = static_cast<const char *>(DualFlow->Url);
    uint32_t urlLen = static_cast<uint32_t>(strlen(urlText));
    uint32_t size = static_cast<uint32_t>(sizeof(QN_DP_REPORT_FLOW_URL_AUDIT)) + urlLen + 1;
    const QN_FLOW_KEY *k = &req->Key;
    if (k->EthType != htons(QN_ETH_TYPE_IPV4) && k->EthType != htons(QN_ETH_TYPE_IPV6))
        return;
    auto *rec = static_cast<QN_DP_REPORT_FLOW_URL_AUDIT *>(calloc(1, size));
    if (rec == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "no enough memory\n");
        return;
    }
    char src[QN_IP6_ADDR_STR_LEN] = "", dst[QN_IP6_ADDR_STR_LEN] = "";
    if (k->EthType == htons(QN_ETH_TYPE_IPV4)) {
        rec->IpType = 0;
        rec->Src.Ip = ntohl(k->Ip.V4.SrcAddr);
        rec->Dst.Ip = ntohl(k->Ip.V4.DstAddr);
        inet_ntop(AF_INET, &k->Ip.V4.SrcAddr, src, sizeof(src));
        inet_ntop(AF_INET, &k->Ip.V4.DstAddr, dst, sizeof(dst));
    } else {
        rec->IpType = 1;
        memcpy(rec->Src.Ip6, k->Ip.V6.SrcAddr, 16);
        memcpy(rec->Dst.Ip6, k->Ip.V6.DstAddr, 16);
        inet_ntop(AF_INET6, k->Ip.V6.SrcAddr, src, sizeof(src));
        inet_ntop(AF_INET6, k->Ip.V6.DstAddr, dst, sizeof(dst));
    }
    rec->SrcPort = k->SrcPort;
    rec->DstPort = k->DstPort;
    rec->Protocol = k->Proto;
    if (QN_FlagTest(&req->Flags3, QN_FLOW_F3_RELATED))
        rec->Flags = QN_DP_REPORT_RELATED;
    uint64_t now = QN_FlowNow();
    uint64_t last = DualFlow->LastUsedTime.load(std::memory_order_relaxed);
    uint64_t idle = now > last ? (now - last) / 1000 : 0;
    uint64_t wall = static_cast<uint64_t>(tv.tv_sec);
    rec->StartTime = DualFlow->CreateTime;
    rec->StopTime = wall > idle ? wall - idle : 0;
    rec->TxBytes = req->Stats.Bytes;
    rec->RxBytes = other->Stats.Bytes;
    memcpy(rec->Url, urlText, urlLen + 1);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
              "url notify: srcip=%s dstip=%s proto=%u srcport=%u dstport=%u url=%s starttime=%lu stoptime=%lu "
              "txbytes=%lu rxbytes=%lu\n",
              src, dst, rec->Protocol, rec->SrcPort, rec->DstPort, rec->Url, static_cast<unsigned long>(rec->StartTime),
              static_cast<unsigned long>(rec->StopTime), static_cast<unsigned long>(rec->TxBytes),
              static_cast<unsigned long>(rec->RxBytes));
    QN_StatsInc(QN_STATS_IDX_DpAuditHttpUrlNum);
    QN_DpNotify(QN_DP_NOTIFY_MOD_DATAPATH, QN_DP_NOTIFY_TYPE_URL_AUDIT, rec, size);
    free(rec);
}
