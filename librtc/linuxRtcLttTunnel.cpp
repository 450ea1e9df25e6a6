#include "librtc/linuxRtcLttTunnel.h"

#include <string.h>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigLttTunnel.h"
#include "librtc/linuxRtcProcLttTunnel.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"

namespace {

bool Socket()
{
    return QN_RTCisSocketConfig() != 0;
}

QN_LIST_HEAD *GetAll(int32_t *ConnCount)
{
    return Socket() ? QN_RTCConfigGetLttTunnelInfo(ConnCount) : QN_RTCProcGetLttTunnelInfo(ConnCount);
}

} // namespace

int32_t QN_RTCLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    return Socket() ? QN_RTCConfigLttTunnelServerAdd(Tunnel) : QN_RTCProcLttTunnelServerAdd(Tunnel);
}

int32_t QN_RTCLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    return Socket() ? QN_RTCConfigLttTunnelClientAdd(Tunnel) : QN_RTCProcLttTunnelClientAdd(Tunnel);
}

int32_t QN_RTCLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    return Socket() ? QN_RTCConfigLttTunnelDel(Tunnel) : QN_RTCProcLttTunnelDel(Tunnel);
}

QN_LIST_HEAD *QN_RTCLttTunnelGetAll(int32_t *ConnCount)
{
    QN_LIST_HEAD *head = GetAll(ConnCount);
    if (head == nullptr || QN_ListEmpty(head))
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "list is empty \n");
    return head;
}

QN_RTC_LTT_TUNNEL_INFO *QN_RTCLttTunnelGetOne(uint32_t NetId, uint32_t Label, uint32_t VNI)
{
    int32_t count = 0;
    QN_LIST_HEAD *head = GetAll(&count);
    QN_RTC_LTT_TUNNEL_INFO *copy = nullptr;
    if (head == nullptr || QN_ListEmpty(head)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "list is empty \n");
    } else {
        QN_RTC_LTT_TUNNEL_INFO *t;
        QN_ListForEachEntry(t, head, list)
        {
            if (t->NetId != NetId || t->Label != Label || t->VNI != VNI)
                continue;
            copy = static_cast<QN_RTC_LTT_TUNNEL_INFO *>(QN_LibrtcMemAlloc(sizeof(*copy)));
            if (copy == nullptr)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ret malloc error \n");
            else
                memcpy(copy, t, sizeof(*copy));
            break;
        }
    }
    QN_RTCLttTunnelRelease(head);
    return copy;
}

void QN_RTCLttTunnelRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_RTC_LTT_TUNNEL_INFO *t;
    QN_RTC_LTT_TUNNEL_INFO *next;
    QN_ListForEachEntrySafe(t, next, Head, list)
    {
        QN_ListDelInit(&t->list);
        QN_LibrtcMemFree(t);
    }
    QN_LibrtcMemFree(Head);
}

int32_t QN_RTCConfigConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    return Socket() ? QN_RTCConfigSetConnParam(ConnParam) : QN_RTCProcSetConnParam(ConnParam);
}

int32_t QN_RTCGetConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    return Socket() ? QN_RTCConfigGetConnParam(ConnParam) : QN_RTCProcGetConnParam(ConnParam);
}
