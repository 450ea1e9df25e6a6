// The interface, LAN, WAN and WAN address texts of the agent log (golden lines).
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "librtc/agent_log.h"
#include "librtc/rtc_netio_dump.h"
#include "tests/common/qn_test_common.h"

namespace {

uint32_t Ip(unsigned A, unsigned B, unsigned C, unsigned D)
{
    return (A << 24) | (B << 16) | (C << 8) | D;
}

template <typename T>
std::unique_ptr<T> Zero()
{
    auto r = std::make_unique<T>();
    memset(r.get(), 0, sizeof(T));
    return r;
}

template <typename T>
std::string Text(int (*Fn)(const T *, QN_FLEXIBLE_MSG *), const T &Rec, int *Rc)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    *Rc = Fn(&Rec, msg);
    std::string text(msg->FlexBuf, msg->Pos);
    QN_FlexMsgFree(msg);
    return text;
}

class RtcNetioDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_FlexMsgInit();
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
    }
    void TearDown() override
    {
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    std::string Log() { return qntest::ReadFile(dir_.file("qn_agent.log")); }
    qntest::TempDir dir_;
};

TEST_F(RtcNetioDump, Lan)
{
    auto lan = Zero<QN_CONF_LAN>();
    memcpy(lan->PhyIfName, "eth1", 4);
    lan->CommConf.Id = 2;
    int rc = 0;
    EXPECT_EQ(Text(_QN_RtcConfLanText, *lan, &rc), "PhyIfName=eth1 Id=2 VpnId=0 ");
    EXPECT_EQ(_QN_RtcConfDumpLan(lan.get()), 0);
    EXPECT_NE(Log().find("Lan Add:PhyIfName=eth1 Id=2 VpnId=0 \n"), std::string::npos) << Log();

    lan->CommConf.VSwitchId = 3;
    lan->CommConf.Flags = QN_CONF_LAN_FLAG_PERSISTENT | QN_CONF_LAN_FLAG_VIRTUAL;
    lan->CommConf.Nexthop = 167772161;
    lan->CommConf.Nexthop6.In6.U6Addr8[0] = 0x20;
    lan->CommConf.Nexthop6.In6.U6Addr8[1] = 0x01;
    lan->CommConf.Nexthop6.In6.U6Addr8[15] = 5;
    memcpy(lan->IpsetDynRoute, "dyn", 3);
    // A name that fills its field prints bounded by it, not into the next one.
    memset(lan->PhyIfName, 'p', sizeof(lan->PhyIfName));
    EXPECT_EQ(Text(_QN_RtcConfLanText, *lan, &rc),
              "PhyIfName=pppppppppppppppp Id=2 VpnId=0 VSwitchId=3 Persistent=1 Nexthop=167772161 Nexthop6=2001::5 "
              "IpsetDynRoute=dyn ");
}

TEST_F(RtcNetioDump, Interface)
{
    auto inf = Zero<QN_CONF_IF>();
    memcpy(inf->CommConf.IfName, "eth0", 4);
    QN_ConfIfSetType(inf.get(), 1);
    QN_ConfIfSetProto(inf.get(), 1);
    inf->CommConf.IpMulti.IpCnt = 1;
    inf->CommConf.IpMulti.Ip[0] = Ip(192, 168, 1, 10);
    inf->CommConf.IpMulti.Mask[0] = 24;
    int rc = 0;
    EXPECT_EQ(Text(_QN_RtcConfInterfaceText, *inf, &rc),
              "IfName=eth0 Type=Physical(1) Proto=STATIC(1) IpMulti:{IpCnt=1 "
              "Ip=192.168.1.10(3232235786)/24;} Ip6Multi:{IpCnt=0 } ");
    inf->CommConf.IpMulti.IpCnt = 513;
    // A count above 512 is written, its addresses are not.
    EXPECT_NE(Text(_QN_RtcConfInterfaceText, *inf, &rc).find("IpMulti:{IpCnt=513 } Ip6Multi:{"), std::string::npos);

    // A bridge whose list claims more names than the record holds prints the 16 it has.
    auto br = Zero<QN_CONF_IF>();
    memcpy(br->CommConf.IfName, "br0", 3);
    QN_ConfIfSetType(br.get(), 3);
    br->BridgeConf.LanSubIfs.IfCnt = 2;
    memcpy(br->BridgeConf.LanSubIfs.IfNames[0], "v0", 2);
    memcpy(br->BridgeConf.LanSubIfs.IfNames[1], "v1", 2);
    br->BridgeConf.WanSubIfs.IfCnt = 200;
    for (int i = 0; i < QN_CONF_SUBIF_MAX; i++)
        br->BridgeConf.WanSubIfs.IfNames[i][0] = 'w';
    br->VpnId = 4;
    std::string text = Text(_QN_RtcConfInterfaceText, *br, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("IfName=br0 VpnId=4 Type=Bridge(3) "), std::string::npos) << text;
    EXPECT_NE(text.find("BridgeConf:{LanSubIfs:{IfCnt=2 IfNames=v0,v1;} WanSubIfs:{IfCnt=200 IfNames=w,w,w,w,w,w,w,"
                        "w,w,w,w,w,w,w,w,w;} } "),
              std::string::npos)
        << text;

    auto bond = Zero<QN_CONF_IF>();
    QN_ConfIfSetType(bond.get(), 4);
    bond->BondingConf.Mode = 1;
    bond->BondingConf.IfCnt = 1;
    memcpy(bond->BondingConf.IfNames[0], "e1", 2);
    EXPECT_NE(Text(_QN_RtcConfInterfaceText, *bond, &rc).find("BondingConf:{Mode=1 SubIfs:{IfCnt=1 IfNames=e1;} } "),
              std::string::npos);

    QN_ConfIfSetProto(inf.get(), 5);
    EXPECT_EQ(_QN_RtcConfDumpInterface(inf.get()), -22);
    EXPECT_EQ(Log().find("Interface Add:"), std::string::npos) << "nothing logged for a stopped text";
}

TEST_F(RtcNetioDump, Wan)
{
    auto wan = Zero<QN_CONF_WAN>();
    memcpy(wan->PhyIfName, "eth2", 4);
    wan->CommConf.WanId = 1;
    wan->CommConf.Priority = 3;
    QN_ConfWanSetType(&wan->CommConf, WAN_TYPE_ETH);
    wan->CommConf.Flags = 0x02; // persistent
    wan->CommConf.GwIp = Ip(10, 0, 0, 1);
    wan->CommConf.DnsIp[0] = Ip(8, 8, 8, 8);
    // MAC fields without BindMac are not written.
    wan->CommConf.ProxyMac[0] = 2;
    int rc = 0;
    EXPECT_EQ(Text(_QN_RtcConfWanText, *wan, &rc),
              "PhyIfName=eth2 CommonConf:{WanId=1 VpnId=0 ShaperId=0 Priority=3 Type=ETH(1) MtuReserveSpace=0 "
              "Persistent=1 GwIp=10.0.0.1(167772161) DnsIp:{8.8.8.8(134744072),0.0.0.0(0);}DnsIp6:{:: :: }} ");
    wan->CommConf.TypeBits |= 0x20; // BindMac
    std::string text = Text(_QN_RtcConfWanText, *wan, &rc);
    EXPECT_NE(text.find("BindMac=1 "), std::string::npos);
    EXPECT_NE(text.find("}ProxyMac:{2,0,0,0,0,0;} GwMac:{0,0,0,0,0,0;}} "), std::string::npos) << text;

    QN_ConfWanSetType(&wan->CommConf, WAN_TYPE_IPSEC);
    EXPECT_EQ(_QN_RtcConfDumpWan(wan.get()), -22);
    EXPECT_EQ(Log().find("Wan Add:"), std::string::npos);
    QN_ConfWanSetType(&wan->CommConf, WAN_TYPE_MOBILE);
    EXPECT_EQ(_QN_RtcConfDumpWan(wan.get()), 0);
    EXPECT_NE(Log().find("Wan Add:PhyIfName=eth2 CommonConf:{WanId=1 "), std::string::npos);
}

TEST_F(RtcNetioDump, WanAddressUpdate)
{
    auto ip = Zero<QN_CONF_WAN_IP>();
    memcpy(ip->PhyIfName, "eth2", 4);
    ip->GwIp = Ip(10, 0, 0, 1);
    ip->GwIp6.In6.U6Addr8[0] = 0x20;
    ip->GwIp6.In6.U6Addr8[1] = 0x01;
    ip->GwIp6.In6.U6Addr8[15] = 1;
    int rc = 0;
    EXPECT_EQ(Text(_QN_RtcConfWanIpUpdText, *ip, &rc),
              "PhyIfName=eth2 GwIp=10.0.0.1(167772161) GwIp6=2001:0000:0000:0000:0000:0000:0000:0001DnsIp:{"
              "0.0.0.0(0),0.0.0.0(0);} DnsIp6:{0000:0000:0000:0000:0000:0000:0000:0000,"
              "0000:0000:0000:0000:0000:0000:0000:0000;} ");
    // An address is written whenever it is not all zero, also when its first four bytes are.
    ip->CtrlFlowGwIp6.In6.U6Addr8[15] = 1;
    EXPECT_NE(
        Text(_QN_RtcConfWanIpUpdText, *ip, &rc).find("CtrlFlowGwIp6=0000:0000:0000:0000:0000:0000:0000:0001DnsIp:{"),
        std::string::npos);
    EXPECT_EQ(_QN_RtcConfDumpWanIpUpd(ip.get()), 0);
    EXPECT_NE(Log().find("Wan Update:PhyIfName=eth2 GwIp="), std::string::npos);
    EXPECT_EQ(_QN_RtcConfDumpWanIpUpd(nullptr), -22);
}

} // namespace
