// Comm-server redundancy: the switch walk, the exact server match, the controller's lists (and
// the ones refused before anything changes) and the rewrite of zovorivu.conf.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "tessel/common/addr_text.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// The access-name module as the core reaches it: the last name it was asked to fill, as text,
// and the result the fill answers.
std::string g_AcsLast;
// Set by a test to make the fake fail; SetUp puts it back to 0.
int g_AcsResult = 0;

int FakeAddAcsName(const QN_AGENT_ACSNAME_CONF *Conf)
{
    std::string text = Conf->AcsName;
    for (uint32_t i = 0; i < Conf->IpNum && Conf->IpEntries != nullptr; i++) {
        const QN_CONF_IP_MASK &m = Conf->IpEntries[i].IpWithMask;
        char addr[64];
        // The IPv4 address is a number with the first octet in its highest byte: 0x0a000001 prints
        // as 10.0.0.1.
        if (m.IpType == QN_IN_ADDR_TYPE_IPV4)
            snprintf(addr, sizeof(addr), "%u.%u.%u.%u", m.Ip >> 24, (m.Ip >> 16) & 0xff, (m.Ip >> 8) & 0xff,
                     m.Ip & 0xff);
        else
            QN_SafeStrFormatIp6Addr(addr, sizeof(addr), &m.Ip6);
        text += " ip=" + std::string(addr) + "/" + std::to_string(m.Mask);
    }
    for (uint32_t i = 0; i < Conf->DomainNum && Conf->DomainEntries != nullptr; i++)
        text += " domain=" + std::string(Conf->DomainEntries[i].Domain);
    // Recorded before the result is returned, so a test sees the request even when the fake
    // answers with a failure.
    g_AcsLast = text;
    return g_AcsResult;
}

QN_BASE_CONF_CSVR Server(const char *Addr, uint16_t Port)
{
    QN_BASE_CONF_CSVR c;
    // The struct is zeroed and strncpy() stops one byte short of its end, so the address is
    // terminated at any length.
    memset(&c, 0, sizeof(c));
    strncpy(c.CsvrAddr, Addr, sizeof(c.CsvrAddr) - 1);
    c.CsvrPort = Port;
    return c;
}

std::string Text(const QN_BASE_CONF_CSVR &C)
{
    return std::string(C.CsvrAddr) + ":" + std::to_string(C.CsvrPort);
}

std::string Current(void)
{
    QN_BASE_CONF_CSVR c;
    QN_AgentCsvrGetCurrentCsvr(&c);
    return Text(c);
}

// A notice built in place.
struct Notice {
    // Msg points to Ptrs, Ptrs to Entries, and each entry's addr into Addrs. The vectors must not
    // grow once those pointers are taken, and a copy of a Notice would still point into the
    // original.
    std::vector<CsvrAddr> Entries;
    std::vector<std::string> Addrs;
    std::vector<CsvrAddr *> Ptrs;
    CsvrChangeNotifyO2C Msg;

    Notice(std::vector<std::pair<std::string, uint32_t>> List, bool Switch)
    {
        Entries.resize(List.size());
        // All the strings are in place before the next loop takes their addresses. A push_back in
        // between could move the short ones, whose characters lie inside the string object itself.
        for (const auto &e : List)
            Addrs.push_back(e.first);
        for (size_t i = 0; i < List.size(); i++) {
            csvr_addr__init(&Entries[i]);
            Entries[i].addr = &Addrs[i][0];
            Entries[i].port = List[i].second;
            Ptrs.push_back(&Entries[i]);
        }
        csvr_change_notify__o2_c__init(&Msg);
        Msg.n_csvrlist = Ptrs.size();
        Msg.csvrlist = Ptrs.data();
        Msg.switch_ = Switch ? 1 : 0;
    }
};

class CommServers : public ::testing::Test {
protected:
    // The server list and the hooks are global. The list is emptied before each test, and the
    // hooks are saved before the fake goes in so that TearDown can put them back.
    void SetUp() override
    {
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
        QN_AgentInitCsvrRedundancy();
        QN_AgentCsvrListClear();
        saved_ = g_AgentCoreHooks;
        g_AgentCoreHooks.AddAcsName = FakeAddAcsName;
        g_AcsResult = 0;
    }
    void TearDown() override
    {
        QN_AgentCsvrListClear();
        g_AgentCoreHooks = saved_;
    }
    QN_AGENT_CORE_HOOKS saved_;
    qnagenttest::TempDir dir_;
};

// The walk goes from the first entry to the second and third and back to the first. Each switch
// installs the access name of its new server: /32 for IPv4, /128 for IPv6, a domain entry for a
// name.
TEST_F(CommServers, SwitchWalksTheListAndInstallsTheAccessName)
{
    QN_BASE_CONF_CSVR list[] = {Server("10.0.0.1", 443), Server("fd00::2", 443), Server("comm.example.net", 8443)};
    ASSERT_EQ(QN_AgentCsvrListUpdate(list, 3), 0);
    EXPECT_EQ(Current(), "10.0.0.1:443");
    ASSERT_EQ(QN_AgentInitAces2Csvr(), 0);
    EXPECT_EQ(g_AcsLast, "Aces2CommuServer ip=10.0.0.1/32");

    const char *expect[] = {"fd00::2:443", "comm.example.net:8443", "10.0.0.1:443"};
    const char *acs[] = {"Aces2CommuServer ip=fd00::2/128", "Aces2CommuServer domain=comm.example.net",
                         "Aces2CommuServer ip=10.0.0.1/32"};
    for (int i = 0; i < 3; i++) {
        std::string before = Current();
        EXPECT_EQ(QN_AgentCsvrSwitch(), 0);
        EXPECT_EQ(Current(), expect[i]);
        EXPECT_EQ(g_AcsLast, acs[i]);
        QN_BASE_CONF_CSVR orig;
        // The original server is the one in use just before the switch, not the first of the list.
        QN_AgentCsvrGetOriginalCsvr(&orig);
        EXPECT_EQ(Text(orig), before);
    }
    // A failed access name is returned; the server is switched all the same.
    g_AcsResult = -EIO;
    EXPECT_EQ(QN_AgentCsvrSwitch(), -EIO);
    EXPECT_EQ(Current(), "fd00::2:443");
}

TEST_F(CommServers, SameServerMeansTheSameAddressAndPort)
{
    // 10.0.0.1 is not 10.0.0.12: a prefix is no match.
    QN_BASE_CONF_CSVR list[] = {Server("10.0.0.1", 443), Server("10.0.0.12", 443)};
    ASSERT_EQ(QN_AgentCsvrListUpdate(list, 2), 0);
    EXPECT_EQ(QN_AgentCsvrSwitch(), 0);
    EXPECT_EQ(Current(), "10.0.0.12:443");

    QN_AgentCsvrListClear();
    QN_BASE_CONF_CSVR one[] = {Server("10.0.0.1", 443)};
    ASSERT_EQ(QN_AgentCsvrListUpdate(one, 1), 0);
    // With one server in the list there is nothing to switch to, which has its own code; an empty
    // list below gives -EINVAL.
    EXPECT_EQ(QN_AgentCsvrSwitch(), -EINPROGRESS);

    QN_AgentCsvrListClear();
    EXPECT_EQ(QN_AgentCsvrSwitch(), -EINVAL);
    EXPECT_EQ(QN_AgentInitAces2Csvr(), -EINVAL);
}

// A repeat is dropped wherever it stands, while the same address with another port is a server of
// its own. The last row has ten times "a" and then "b": the limit counts the entries read and not
// those kept, so "b" is never reached.
TEST_F(CommServers, ConversionKeepsOrderDropsRepeatsAndStopsAtTheArray)
{
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> In;
        std::vector<std::string> Out;
    } cases[] = {
        {{{"a", 1}, {"a", 1}, {"b", 1}}, {"a:1", "b:1"}},
        {{{"a", 1}, {"b", 1}, {"a", 1}, {"c", 1}}, {"a:1", "b:1", "c:1"}},
        {{{"a", 1}, {"a", 2}}, {"a:1", "a:2"}},
        {{{"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"b", 1}},
         {"a:1"}},
    };
    for (const Case &c : cases) {
        Notice n(c.In, false);
        QN_BASE_CONF_CSVR arr[QN_BASE_CONF_CSVR_MAX];
        memset(arr, 0, sizeof(arr));
        uint8_t count = 0;
        ASSERT_EQ(QN_PbToCsvrConfig(&n.Msg, arr, QN_BASE_CONF_CSVR_MAX, &count), 0);
        std::vector<std::string> got;
        for (uint8_t i = 0; i < count; i++)
            got.push_back(Text(arr[i]));
        EXPECT_EQ(got, c.Out);
    }
    Notice empty({}, false);
    QN_BASE_CONF_CSVR arr[1];
    // A value the call would not produce here, so the check below shows that a refused list leaves
    // the count unwritten.
    uint8_t count = 77;
    EXPECT_EQ(QN_PbToCsvrConfig(&empty.Msg, arr, 1, &count), -EINVAL);
    EXPECT_EQ(count, 77);
}

// The old server lines are taken out and the new ones put at the end, the first as commaddr and
// the next as bakcommaddr. The other lines keep their order, and the .bak file gets the same new
// content.
TEST_F(CommServers, ControllerListRewritesTheConfigurationFile)
{
    const std::string conf = dir_.file("zovorivu.conf");
    qnagenttest::WriteFile(conf, "orchid=5\ncommaddr=1.1.1.1:443\ncpeid=77\nbakcommaddr=2.2.2.2:443\n");
    QN_BASE_CONF_CSVR list[] = {Server("1.1.1.1", 443), Server("2.2.2.2", 443)};
    ASSERT_EQ(QN_AgentCsvrListUpdate(list, 2), 0);
    QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);

    Notice n({{"10.9.8.7", 8443}, {"comm.example.net", 443}}, true);
    ASSERT_EQ(QN_ConfigCsvrConf(&n.Msg), 0);
    const std::string want = "orchid=5\ncpeid=77\ncommaddr=10.9.8.7:8443\nbakcommaddr=comm.example.net:443\n";
    EXPECT_EQ(qnagenttest::ReadFile(conf), want);
    EXPECT_EQ(qnagenttest::ReadFile(dir_.file("zovorivu.conf.bak")), want);
    EXPECT_EQ(Current(), "10.9.8.7:8443") << "the switch flag makes the first entry current";
    EXPECT_EQ(QN_GetAgentStatus(), QN_AGENT_STATUS_PENDING) << "a pending agent keeps its state";

    // Without the switch flag the list changes and the server in use stays.
    Notice keep({{"3.3.3.3", 443}}, false);
    ASSERT_EQ(QN_ConfigCsvrConf(&keep.Msg), 0);
    EXPECT_EQ(Current(), "10.9.8.7:8443");
    // One server gives only a commaddr line: the backup line of the list before is gone and not
    // left over.
    EXPECT_EQ(qnagenttest::ReadFile(conf), "orchid=5\ncpeid=77\ncommaddr=3.3.3.3:443\n");
}

TEST_F(CommServers, UnsafeEntriesRefuseTheWholeListBeforeAnythingChanges)
{
    const std::string conf = dir_.file("zovorivu.conf");
    const std::string before = "cpeid=77\ncommaddr=1.1.1.1:443\n";
    qnagenttest::WriteFile(conf, before);
    QN_BASE_CONF_CSVR list[] = {Server("1.1.1.1", 443)};
    ASSERT_EQ(QN_AgentCsvrListUpdate(list, 1), 0);
    // A line break would add a line to the file, and a space is no part of an address. Ports 65536
    // and 70000 would become 0 and 4464 in 16 bits. In the second row a valid first entry is
    // refused together with the bad one.
    const std::vector<std::pair<std::string, uint32_t>> bad[] = {
        {{"10.0.0.1\ncpeid=1", 443}}, {{"10.0.0.2", 443}, {"evil host", 443}}, {{"10.0.0.3", 0}}, {{"10.0.0.4", 65536}},
        {{"10.0.0.5", 70000}},        {{std::string(256, 'a'), 443}},          {{"", 443}},
    };
    for (const auto &entries : bad) {
        Notice n(entries, true);
        EXPECT_EQ(QN_ConfigCsvrConf(&n.Msg), -EINVAL) << entries[0].first;
        EXPECT_EQ(qnagenttest::ReadFile(conf), before);
        EXPECT_FALSE(qntest::FileExists(dir_.file("zovorivu.conf.bak")));
        QN_BASE_CONF_CSVR got[QN_BASE_CONF_CSVR_MAX];
        // The list in memory is checked as well as the file: a refusal must leave both as they
        // were.
        ASSERT_EQ(QN_AgentCsvrListGet(got, QN_BASE_CONF_CSVR_MAX), 1U);
        EXPECT_EQ(Text(got[0]), "1.1.1.1:443");
    }
    // The largest port and the longest address still pass.
    Notice ok({{std::string(255, 'a'), 65535}, {"[fd00::1]", 443}}, false);
    EXPECT_EQ(QN_ConfigCsvrConf(&ok.Msg), 0);
}

TEST_F(CommServers, ListKeepsTheFirstTenAndRefusesAnEmptyOne)
{
    std::vector<QN_BASE_CONF_CSVR> list;
    for (int i = 0; i < 12; i++)
        list.push_back(Server(("10.0.0." + std::to_string(i + 1)).c_str(), 443));
    ASSERT_EQ(QN_AgentCsvrListUpdate(list.data(), 12), 0);
    QN_BASE_CONF_CSVR got[12];
    // Entries 11 and 12 are dropped without an error, although the caller's array had room for all
    // twelve.
    EXPECT_EQ(QN_AgentCsvrListGet(got, 12), 10U);
    EXPECT_EQ(QN_AgentCsvrListUpdate(list.data(), 0), -EINVAL);
    QN_AgentCsvrSetSwitchReason(QN_CSVR_SWITCH_ERRNO_ORCH_UNREACHABLE);
    EXPECT_EQ(QN_AgentCsvrGetSwitchReason(), 2U);
    QN_AgentCsvrClearSwitchReason();
    EXPECT_EQ(QN_AgentCsvrGetSwitchReason(), 0U);
}

} // namespace
