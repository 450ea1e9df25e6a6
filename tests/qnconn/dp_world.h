// The datapath the connection and link tests run on: the process-wide modules once per suite, and
// per test the rule tables, IP sets, netio tables, one interface eth9 at 10.212.0.1/30 carrying
// WAN 1, the connection layer's nets, version 2 of the protocol and the connection table.
#ifndef QN_TESTS_DP_WORLD_H
#define QN_TESTS_DP_WORLD_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <cstdint>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace qndp {

// Once per suite; Mod names the memory module when the process has none yet.
inline void SuiteUp(const char *Mod)
{
    QN_RcuRegisterThread();
    ASSERT_EQ(QN_FlexMsgInit(), 0);
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    ASSERT_EQ(QN_WorkQueueInit(), 0);
    QN_OpaquePacketCacheInit();
    if (g_MemModId < 0)
        g_MemModId = QN_MemModRegister(Mod, static_cast<uint32_t>(strlen(Mod)));
}

inline void SuiteDown()
{
    QN_WorkQueueExit();
    QN_TimerModuleExit();
    QN_FlexMsgRelease();
    QN_RcuUnregisterThread();
}

// Per test: nets 0 .. Nets - 1 on WAN 1, and the connection table when ConnTable is set (tests
// that keep no connection go without it).
inline void Up(uint8_t Nets, bool ConnTable = true)
{
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        ASSERT_EQ(_QN_RuleTableInit(k), 0);
    ASSERT_EQ(QN_IPSetInit(), 0);
    ASSERT_EQ(QN_NetIoMemModRegister(), 0);
    ASSERT_EQ(QN_NetIoVirtualIpInit(), 0);
    ASSERT_EQ(QN_IfTblInit(), 0);
    ASSERT_EQ(QN_LanTblInit(), 0);
    ASSERT_EQ(QN_WanTblInit(), 0);
    ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
    QN_CONF_IF *c = new QN_CONF_IF;
    memset(c, 0, sizeof(*c));
    strncpy(c->CommConf.IfName, "eth9", sizeof(c->CommConf.IfName) - 1);
    c->CommConf.IpMulti.IpCnt = 1;
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, "10.212.0.1", &a), 1);
    c->CommConf.IpMulti.Ip[0] = ntohl(a.s_addr);
    c->CommConf.IpMulti.Mask[0] = 30;
    c->Mtu = 1500;
    const int r = QN_IfConf(c);
    delete c;
    ASSERT_EQ(r, 0);
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 1;
    strncpy(w.PhyIfName, "eth9", sizeof(w.PhyIfName) - 1);
    ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    ASSERT_EQ(QN_NetInit(), 0);
    for (uint8_t n = 0; n < Nets; n++)
        ASSERT_EQ(QNCon_NetAdd(n, 1, 0), 0);
    ASSERT_EQ(QN_QncProtV2Init(), 0);
    if (ConnTable) {
        ASSERT_EQ(QN_ConnHashTblInit(), 0);
    }
}

// Undoes Up with the same arguments.
inline void Down(uint8_t Nets, bool ConnTable = true)
{
    if (ConnTable)
        QN_ConnHashTblRelease();
    for (uint8_t n = Nets; n-- > 0;)
        QNCon_NetDelete(n);
    QN_NetExit();
    QN_NetIoDefaultConfDel();
    QN_WanTblRelease();
    QN_LanTblRelease();
    QN_IfTblRelease();
    QN_NetIoVirtualIpSet(0);
    QN_NetIoVirtualIpExit();
    QN_NetIoMemModUnregister();
    QN_IPSetExit();
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        _QN_RuleTableExit(k);
}

} // namespace qndp

#endif
