#include "engine/private/orvexEngineTcpTunnelWin.h"

#include "engine/private/orvexEngineTcpTunnelMgr.h"

void ORV_ELttNotifyIfLtt(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla, QN_OPAQUE_PACKET *Packet)
{
    if (Ext->Ltt)
        ORV_ELttNotify(Ext, Status, Sla, Packet);
}

void ORV_ELttTcpLong0Win(ORV_FLOW_TCP_EXT *Ext)
{
    if (Ext->LttD.IsLong0Win)
        return;
    Ext->LttD.IsLong0Win = 1;
    ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_LONG_0WIN, ORV_LTT_SLA_NONE, nullptr);
}

void ORV_ELttTcpWinOpenedUp(ORV_FLOW_TCP_EXT *Ext)
{
    if (!Ext->LttD.IsLong0Win)
        return;
    Ext->LttD.IsLong0Win = 0;
    ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_0WIN_RECOVERED, ORV_LTT_SLA_NONE, nullptr);
}

void ORV_ELttTcpAdvance(ORV_FLOW_TCP_EXT *Ext)
{
    if (!Ext->LttD.IsNoResponse)
        return;
    Ext->LttD.IsNoResponse = 0;
    ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_RECOVERED, ORV_LTT_SLA_NONE, nullptr);
}

void ORV_ELttTcpRemove(ORV_FLOW_TCP_EXT *Inner)
{
    if (ORV_ListIsNodeLinked(&Inner->LttD.ListNode))
        ORV_ListRemoveNode(&Inner->LttD.ListNode);
}
