// Access names of the agent: the controller item turned into the record, the JSON form and its
// reader on hostile text, the datapath requests of a fill (against an IMC server in the test),
// the result reports under a controlled clock, the access-unit task with its versions, and the
// agent's own names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAccessUnitResultReport.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAccesslist.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameConfAndStrTrans.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameManager.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentIpDetect.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentPbToConfAcsName.h"
#include "cpe-agent/src/modules/probeclient/probe_services.h"
#include "cpe-agent/src/services/tunnel_service.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_persistent.h"
#include "tests/cpe-agent/acs_name_test_util.h"
#include "tests/cpe-agent/bypass_recorder.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/sent_msg.h"

namespace {

using qnagenttest::AcsFills;
using qnagenttest::ImcRecorder;
using qnagenttest::ImcRequest;
using qnagenttest::UnitItem;

// ---- Conversion of the controller's item ----

struct PbCase {
    const char *Name;
    std::function<void(UnitItem &)> Build;
    int Ret;
    // Run whenever it is set, for refused items too: the row with three addresses against two
    // declared expects -EOVERFLOW and still looks at the record. A null function means the return
    // value and the empty lists are all that matters.
    std::function<void(const QN_AGENT_ACSNAME_CONF &)> Check;
};

// Each row builds an item, converts it into a zeroed record and compares the return value, then
// the fields. The release ends the row after a refusal as well, so a refused conversion must not
// leave a pointer to memory it has already freed.
TEST(AcsNamePbToConf, ItemsBecomeRecords)
{
    QN_SetPersistentConfEnable(TRUE);
    QN_SetOrchPersistentConfEnable(TRUE);
    const PbCase cases[] = {
        {"name from id, no version", [](UnitItem &u) { u.Id(7); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             EXPECT_STREQ(c.AcsName, "aces7");
             EXPECT_EQ(c.Version, 0U);
             EXPECT_EQ(c.IpEntries, nullptr);
         }},
        {"largest id", [](UnitItem &u) { u.Id(4294967295U); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_STREQ(c.AcsName, "aces4294967295"); }},
        {"url keeps declared counts, ignores lists, converts probe",
         [](UnitItem &u) {
             u.Id(3).Url("http://127.0.0.1/u").IpNum(3).Ipv6Num(2).DomainNum(4).Ip(0x0a000001).Domain("x.example");
             u.Probe(1).ProbeProtocol(6).ProbeV4(0x0a010203);
         },
         0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             EXPECT_STREQ(c.Url, "http://127.0.0.1/u");
             // Both families share one count: 3 declared IPv4 plus 2 declared IPv6 give 5.
             EXPECT_EQ(c.IpNum, 5U);
             EXPECT_EQ(c.DomainNum, 4U);
             EXPECT_EQ(c.IpEntries, nullptr);
             EXPECT_EQ(c.DomainEntries, nullptr);
             EXPECT_EQ(c.Probe.TargetNum, 1);
             // The target is held in network order; comparing its bytes rather than the word gives
             // 10, 1, 2, 3 on a host of either byte order.
             const uint8_t *b = reinterpret_cast<const uint8_t *>(&c.Probe.Target[0].Ip.Addr);
             EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{10, 1, 2, 3}));
         }},
        {"prefixes at the ends of their families and IPv6",
         [](UnitItem &u) {
             u.Id(1).IpNum(3).Ipv6Num(2).Ip(0x0a000001).Cidr(0x0b000000, 32).Cidr(0, 0).Ipv6("fd00::1");
             u.Ipv6Cidr("fd00::", 128);
         },
         0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             ASSERT_EQ(c.IpNum, 5U);
             // Entry 0 was given without a prefix and gets the full length of its family, 32;
             // entry 3 gets 128 in the same way, while the explicit /0 of entry 2 stays 0 and is
             // not taken for a missing one.
             EXPECT_EQ(c.IpEntries[0].IpWithMask.Mask, 32);
             EXPECT_EQ(c.IpEntries[1].IpWithMask.Mask, 32);
             EXPECT_EQ(c.IpEntries[2].IpWithMask.Mask, 0);
             EXPECT_EQ(c.IpEntries[3].IpWithMask.IpType, QN_IN_ADDR_TYPE_IPV6);
             EXPECT_EQ(c.IpEntries[3].IpWithMask.Mask, 128);
             EXPECT_EQ(c.IpEntries[4].IpWithMask.Mask, 128);
         }},
        // A prefix length above 32 is no prefix: refused, never kept as 33 or cut to 8 bits (264
        // would have named a whole /8).
        {"prefix length 33 refused", [](UnitItem &u) { u.Id(1).IpNum(2).Ip(0x0a000001).Cidr(0x0b000000, 33); }, -EINVAL,
         nullptr},
        {"prefix length 264 refused", [](UnitItem &u) { u.Id(1).IpNum(1).Cidr(0x0c000000, 264); }, -EINVAL, nullptr},
        {"IPv6 prefix 129", [](UnitItem &u) { u.Id(1).Ipv6Num(1).Ipv6Cidr("fd00::", 129); }, -EINVAL, nullptr},
        {"declared count 0 ignores the list", [](UnitItem &u) { u.Id(1).Ip(0x0a000001); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_EQ(c.IpNum, 0U); }},
        {"more addresses than declared", [](UnitItem &u) { u.Id(1).IpNum(2).Ip(1).Ip(2).Ip(3); }, -EOVERFLOW,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_EQ(c.IpEntries, nullptr); }},
        {"fewer addresses than declared", [](UnitItem &u) { u.Id(1).IpNum(5).Ip(1).Ip(2); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_EQ(c.IpNum, 2U); }},
        {"a range alone is no prefix", [](UnitItem &u) { u.Id(1).IpNum(1).Range(1, 9); }, -EINVAL, nullptr},
        {"sets win over lists and carry their ids",
         [](UnitItem &u) {
             u.Id(1).IpNum(3).Ip(0x01010101).IpSet(40, 41, {0x02020202, 0x03030303});
         },
         0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             ASSERT_EQ(c.IpNum, 2U);
             // Four equal bytes read the same in host and network order, so this line checks which
             // address was taken, not its byte order.
             EXPECT_EQ(c.IpEntries[0].IpWithMask.Ip, 0x02020202U);
             EXPECT_EQ(c.IpEntries[1].OrchIpSetId, 40U);
             EXPECT_EQ(c.IpEntries[1].OrchAppId, 41U);
         }},
        {"domain of 255 characters", [](UnitItem &u) { u.Id(1).DomainNum(1).Domain(std::string(255, 'a')); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_EQ(strlen(c.DomainEntries[0].Domain), 255U); }},
        {"domain of 256 characters", [](UnitItem &u) { u.Id(1).DomainNum(1).Domain(std::string(256, 'a')); },
         -EOVERFLOW, nullptr},
        {"domain sets carry their ids",
         [](UnitItem &u) {
             u.Id(1).DomainNum(2).DomainSet(9, 10, {"a.x", "b.x"});
         },
         0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             ASSERT_EQ(c.DomainNum, 2U);
             EXPECT_EQ(c.DomainEntries[1].OrchDomainSetId, 9U);
             EXPECT_EQ(c.DomainEntries[1].OrchAppId, 10U);
         }},
        {"probe family 3", [](UnitItem &u) { u.Id(1).Probe(3); }, -EINVAL, nullptr},
        {"probe keeps the first protocol and the IPv4 target over a domain, and its port",
         [](UnitItem &u) {
             // Two protocols and two targets are offered where the record takes one of each; 65535
             // is the largest port that fits 16 bits.
             u.Id(1).Probe(1).ProbeProtocol(6).ProbeProtocol(17).ProbeV4(1).ProbeDomain("p.x").Port(65535);
         },
         0,
         [](const QN_AGENT_ACSNAME_CONF &c) {
             EXPECT_EQ(c.Probe.ProtocolNum, 1);
             EXPECT_EQ(c.Probe.Protocol[0], 6U);
             EXPECT_EQ(c.Probe.Target[0].Type, uint32_t(QN_CONF_ACS_PROBE_TARGET_TYPE_IP));
             EXPECT_EQ(c.Probe.DstPort, 65535);
         }},
        {"a probe port of 70000 fails the item, never cut to 4464",
         [](UnitItem &u) { u.Id(1).Probe(1).ProbeProtocol(6).ProbeV4(1).Port(70000); }, -EOVERFLOW, nullptr},
        {"an IPv6 probe target of 17 bytes fails the item even with a domain",
         [](UnitItem &u) { u.Id(1).Probe(2).ProbeV6(std::string(17, '\1')).ProbeDomain("p.x"); }, -EINVAL, nullptr},
        {"persistent when both switches are on", [](UnitItem &u) { u.Id(1).Persistent(true); }, 0,
         [](const QN_AGENT_ACSNAME_CONF &c) { EXPECT_TRUE(c.PersistentFlag); }},
    };
    for (const PbCase &c : cases) {
        SCOPED_TRACE(c.Name);
        UnitItem u;
        c.Build(u);
        QN_AGENT_ACSNAME_CONF conf;
        memset(&conf, 0, sizeof(conf));
        EXPECT_EQ(QN_AgentAcsNamePbToConf(u.Get(), &conf), c.Ret);
        if (c.Check)
            c.Check(conf);
        // A refusal may come after some entries were already taken, as with 33 after a good
        // address; the caller must still find no half-filled list.
        if (c.Ret != 0) {
            EXPECT_EQ(conf.IpEntries, nullptr);
            EXPECT_EQ(conf.DomainEntries, nullptr);
        }
        QN_ReleaseAcsNameConf(&conf);
    }
    // The item asks to be kept and the other switch is still on, so the false flag can come from
    // this switch alone.
    QN_SetOrchPersistentConfEnable(FALSE);
    UnitItem u;
    u.Id(1).Persistent(true);
    QN_AGENT_ACSNAME_CONF conf;
    memset(&conf, 0, sizeof(conf));
    ASSERT_EQ(QN_AgentAcsNamePbToConf(u.Get(), &conf), 0);
    EXPECT_FALSE(conf.PersistentFlag) << "one switch off keeps the name out of the store";
    QN_SetOrchPersistentConfEnable(TRUE);
    QN_SetPersistentConfEnable(FALSE);
    // Null must be accepted here: ToJson passes it on when the writer refuses a record.
    QN_ReleaseAcsNameStr(nullptr);
}

// ---- JSON form ----

std::string ToJson(QN_AGENT_ACSNAME_CONF *Conf)
{
    // The writer hands over a text the caller has to release; it is copied first, and a refusal,
    // which comes as null, turns into "(none)" so that a test can compare it like any other text.
    char *text = QN_AgentAcsNameConfToJsonStr(Conf);
    std::string s = text != nullptr ? text : "(none)";
    QN_ReleaseAcsNameStr(text);
    return s;
}

TEST(AcsNameJson, EmptyRecordGoldenText)
{
    // Zeroed, so the name is empty when the writer starts; the last check shows that writing also
    // fills AcsName in the caller's record from the id.
    QN_AGENT_ACSNAME_CONF c;
    memset(&c, 0, sizeof(c));
    c.AcsId = 7;
    EXPECT_EQ(ToJson(&c), "{\"id\":7,\"ascname\":\"aces7\",\"persistentFlag\":false,\"version\":0,\"hasdomainsetid\":"
                          "true,\"Probe\":{\"IpType\":0,\"ProtocolNum\":0,\"TargetNum\":0,\"ProtocolArray\":[],"
                          "\"TargetArray\":[]}}");
    EXPECT_STREQ(c.AcsName, "aces7");
}

TEST(AcsNameJson, RecordSurvivesTheRoundTrip)
{
    qnagenttest::AcsRecord r("aces12", 12, 99);
    r.PersistentFlag(true).V4(0x0a000000, 8, 1, 2).V4(0x0a000001, 32, 0, 0).V6("fd00::5", 64, 3, 4);
    r.Domain("a.example", 5, 6).Domain("B.Example", 0, 0);
    r.ProbeV4(1, 6, {10, 1, 2, 3}, 443);
    std::string text = ToJson(r.Get());
    // The writer escapes the slash, so the text holds a backslash before it; a /32 is left out, as
    // the next line shows.
    EXPECT_NE(text.find("\"ip\":\"10.0.0.0\\/8\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ip\":\"10.0.0.1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ipv6\":\"fd00::5\\/64\""), std::string::npos) << text;
    // The record's bytes 10, 1, 2, 3 appear reversed in the text, and the memcmp below holds since
    // the reader turns them back; writer and reader have to agree on this.
    EXPECT_NE(text.find("\"Ip\":\"3.2.1.10\""), std::string::npos) << text;

    QN_AGENT_ACSNAME_CONF back;
    memset(&back, 0, sizeof(back));
    back.Probe.DstPort = 443; // the text has no port: a stored record keeps the one it had
    ASSERT_EQ(QN_AgentAcsNameJsonStrToConf(&back, text.c_str()), 0);
    EXPECT_EQ(qnagenttest::AcsRecordText(back), qnagenttest::AcsRecordText(*r.Get()));
    // A bytewise comparison also covers unused slots of the probe, which is why back is zeroed
    // before it is read into.
    EXPECT_EQ(memcmp(&back.Probe, &r.Get()->Probe, sizeof(back.Probe)), 0);
    QN_ReleaseAcsNameConf(&back);
}

TEST(AcsNameJson, Ipv4MasksAsWrittenAndRead)
{
    struct Case {
        uint32_t Ip;
        uint8_t Mask;
        const char *Text;
        uint8_t ReadMask;
    } cases[] = {
        {0x0a000001, 32, "10.0.0.1", 32},   {0x00000000, 32, "0.0.0.0\\/32", 32}, {0x00000000, 0, "0.0.0.0", 0},
        {0x0a000000, 0, "10.0.0.0\\/0", 0}, {0x0a000000, 8, "10.0.0.0\\/8", 8},
    };
    for (const Case &c : cases) {
        qnagenttest::AcsRecord r("aces1", 1, 0);
        r.V4(c.Ip, c.Mask, 0, 0);
        std::string text = ToJson(r.Get());
        EXPECT_NE(text.find(std::string("\"ip\":\"") + c.Text + "\""), std::string::npos) << text;
        QN_AGENT_ACSNAME_CONF back;
        memset(&back, 0, sizeof(back));
        ASSERT_EQ(QN_AgentAcsNameJsonStrToConf(&back, text.c_str()), 0);
        ASSERT_EQ(back.IpNum, 1U);
        EXPECT_EQ(back.IpEntries[0].IpWithMask.Mask, c.ReadMask) << c.Text;
        QN_ReleaseAcsNameConf(&back);
    }
    qnagenttest::AcsRecord bad("aces1", 1, 0);
    bad.V4(0x0a000000, 33, 0, 0);
    EXPECT_EQ(ToJson(bad.Get()), "(none)") << "a mask above 32 is not written";
}

// Feeds the reader one text per row and compares either the whole record or the error. Numbers
// wrap into their unsigned word: id -1 becomes 4294967295 and -2147483648 becomes 2147483648,
// while one step past either end, -2147483649 or 4294967296, gives -EOVERFLOW. Text that is no
// number gives -EINVAL.
TEST(AcsNameJson, ReaderTakesEveryShapeAndRefusesBadText)
{
    struct Case {
        std::string Text;
        int Ret;
        // Written as name, id, v for the version, p for the persistent flag, then
        // ip=address/prefix/set id/app id and dom=domain/set id/app id. Entries from a plain list
        // have both ids 0.
        std::string Record; // AcsRecordText of the result when Ret is 0
    } cases[] = {
        {"not json", -EINVAL, ""},
        {"[1,2]", -EINVAL, ""},
        {"5", -EINVAL, ""},
        {"{}", -EINVAL, ""},
        // Ids and versions are read as the writer prints them (signed) and as a server may print
        // them (unsigned), over their whole words.
        {"{\"id\":-1}", 0, "aces4294967295 id=4294967295 v=0 p=0"},
        {"{\"id\":2147483647}", 0, "aces2147483647 id=2147483647 v=0 p=0"},
        {"{\"id\":2147483648}", 0, "aces2147483648 id=2147483648 v=0 p=0"},
        {"{\"id\":-2147483648}", 0, "aces2147483648 id=2147483648 v=0 p=0"},
        {"{\"id\":\"2147483648\"}", 0, "aces2147483648 id=2147483648 v=0 p=0"},
        {"{\"id\":1,\"version\":9223372036854775808}", 0, "aces1 id=1 v=9223372036854775808 p=0"},
        {"{\"id\":1,\"version\":-9223372036854775808}", 0, "aces1 id=1 v=9223372036854775808 p=0"},
        {"{\"id\":1,\"version\":-1}", 0, "aces1 id=1 v=18446744073709551615 p=0"},
        {"{\"id\":1,\"version\":18446744073709551615}", 0, "aces1 id=1 v=18446744073709551615 p=0"},
        {"{\"id\":1,\"hasdomainsetid\":true,\"ipwithidlist\":[{\"ip\":\"1.2.3.4\",\"id\":-1,\"appid\":2147483648}]}", 0,
         "aces1 id=1 v=0 p=0 ip=1.2.3.4/32/4294967295/2147483648"},
        {"{\"id\":1,\"hasdomainsetid\":true,\"ipwithidlist\":[{\"ip\":\"1.2.3.4\",\"id\":1,\"appid\":4294967296}]}",
         -EOVERFLOW, ""},
        {"{\"id\":4294967296}", -EOVERFLOW, ""},
        {"{\"id\":-2147483649}", -EOVERFLOW, ""},
        {"{\"id\":\"7x\"}", -EINVAL, ""},
        {"{\"id\":null}", -EINVAL, ""},
        {"{\"id\":1,\"version\":\"v2\"}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":5}", -EINVAL, ""},
        {"{\"id\":1,\"ipset\":[null]}", -EINVAL, ""},
        {"{\"id\":1,\"domainlist\":[null]}", -EINVAL, ""},
        {"{\"id\":1,\"hasdomainsetid\":true,\"ipwithidlist\":[{\"ip\":\"1.2.3.4\"}]}", -EINVAL, ""},
        {"{\"id\":1,\"ascname\":\"\",\"iplist\":[\"10.0.0.0/32\",\" 0.0.0.0\"],\"ipv6list\":[\"::1\",\"::/0\"],"
         "\"domainlist\":[\"a.x\"]}",
         0, " id=1 v=0 p=0 ip=10.0.0.0/32/0/0 ip=0.0.0.0/0/0/0 ip=::1/128/0/0 ip=::/0/0/0 dom=a.x/0/0"},
        // An entry that is no address, or a prefix beyond its family, is refused: left as a zero
        // entry it would read as 0.0.0.0/0, every address there is.
        {"{\"id\":1,\"iplist\":[\"10.1.0.0/16\",\"abc\"]}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":[\"\"]}", -EINVAL, ""},
        {"{\"id\":1,\"ipv6list\":[\"fd00::zz\"]}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":[\"10.0.0.0/33\"]}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":[\"10.0.0.0/264\"]}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":[\"10.0.0.0/\"]}", -EINVAL, ""},
        {"{\"id\":1,\"iplist\":[\"10.0.0.0/8x\"]}", -EINVAL, ""},
        {"{\"id\":1,\"ipv6list\":[\"fd00::/129\"]}", -EINVAL, ""},
        {"{\"id\":1,\"hasdomainsetid\":true,\"ipwithidlist\":[{\"ip\":\"1.2.3\",\"id\":1,\"appid\":2}]}", -EINVAL, ""},
        {"{\"id\":1,\"ipset\":[{\"id\":4,\"appid\":5,\"iplist\":[\"1.1.1.1/40\"]}]}", -EINVAL, ""},
        {"{\"id\":2,\"ipset\":[{\"id\":4,\"appid\":5,\"iplist\":[\"1.1.1.1\"],\"ipv6list\":[\"fd00::/8\"]}],"
         "\"iplist\":[\"9.9.9.9\"],\"domainset\":[{\"id\":6,\"appid\":7,\"domainlist\":[\"d.x\"]}]}",
         0, "aces2 id=2 v=0 p=0 ip=1.1.1.1/32/4/5 ip=fd00::/8/4/5 dom=d.x/6/7"},
        {"{\"id\":3,\"hasdomainsetid\":true,\"iplist\":[\"9.9.9.9\"],\"ipwithidlist\":[{\"id\":1,\"appid\":2}]}", 0,
         "aces3 id=3 v=0 p=0"},
        {"{\"id\":1,\"domainlist\":[\"" + std::string(256, 'a') + "\"]}", -EOVERFLOW, ""},
        {"{\"id\":1,\"domainlist\":[\"" + std::string(255, 'a') + "\"]}", 0,
         ("aces1 id=1 v=0 p=0 dom=" + std::string(255, 'a') + "/0/0").c_str()},
        {"{\"id\":1,\"Probe\":{\"IpType\":0,\"ProtocolNum\":1,\"TargetNum\":0,\"ProtocolArray\":[]}}", 0,
         "aces1 id=1 v=0 p=0"},
        {"{\"id\":1,\"Probe\":{\"IpType\":0,\"ProtocolNum\":256,\"TargetNum\":0}}", -EOVERFLOW, ""},
        {"{\"id\":1,\"Probe\":{\"IpType\":0,\"ProtocolNum\":1,\"TargetNum\":0}}", -EINVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        QN_AGENT_ACSNAME_CONF conf;
        memset(&conf, 0, sizeof(conf));
        EXPECT_EQ(QN_AgentAcsNameJsonStrToConf(&conf, c.Text.c_str()), c.Ret);
        if (c.Ret == 0)
            EXPECT_EQ(qnagenttest::AcsRecordText(conf), c.Record);
        else
            EXPECT_TRUE(conf.IpEntries == nullptr && conf.DomainEntries == nullptr);
        QN_ReleaseAcsNameConf(&conf);
    }
}

// The record has one protocol and one target: longer arrays keep their first element.
TEST(AcsNameJson, TwoElementProbeArraysKeepTheFirst)
{
    const char *text = "{\"id\":3,\"Probe\":{\"IpType\":0,\"ProtocolNum\":2,\"TargetNum\":2,\"ProtocolArray\":[6,17],"
                       "\"TargetArray\":[{\"TargetType\":0,\"Domain\":\"a.example\"},"
                       "{\"TargetType\":0,\"Domain\":\"b.example\"}]}}";
    QN_AGENT_ACSNAME_CONF conf;
    memset(&conf, 0, sizeof(conf));
    ASSERT_EQ(QN_AgentAcsNameJsonStrToConf(&conf, text), 0);
    EXPECT_EQ(conf.Probe.ProtocolNum, 1);
    EXPECT_EQ(conf.Probe.Protocol[0], 6U);
    EXPECT_EQ(conf.Probe.TargetNum, 1);
    EXPECT_STREQ(conf.Probe.Target[0].Domain, "a.example");
    EXPECT_EQ(conf.Probe.DstPort, 0);
    QN_ReleaseAcsNameConf(&conf);
}

// ---- Datapath requests ----

class AcsImc : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so no fill runs without a server to
    // answer it.
    void SetUp() override { ASSERT_TRUE(imc_.Start({QN_IMC_MOD_ACS})); }
    void TearDown() override { imc_.Stop(); }
    // Reduces the recorded requests to operation and payload size, enough to check order and
    // packing without decoding entries. The recorder is read through static calls, so no fixture
    // object is needed.
    static std::vector<std::pair<uint16_t, size_t>> OpsAndSizes()
    {
        std::vector<std::pair<uint16_t, size_t>> v;
        for (const ImcRequest &r : ImcRecorder::Requests())
            v.emplace_back(r.Op, r.Payload.size());
        return v;
    }
    ImcRecorder imc_;
};

TEST_F(AcsImc, FillSendsBatchesInOrder)
{
    qnagenttest::AcsRecord r("aces4", 4, 0);
    for (uint32_t i = 0; i < 300; i++)
        r.V4(0x0a000000 + i, 32, 0, 0);
    for (int i = 0; i < 40; i++)
        r.Domain("d" + std::to_string(i) + ".example", 0, 0);
    EXPECT_EQ(QN_AgentAddAcsName(r.Get()), 0);
    using P = std::pair<uint16_t, size_t>;
    // Operation 3 tests the name, 10 empties it, 6 carries a batch and 7 is the probe. An address
    // takes 4 + 32 = 36 bytes and a domain 4 + 264 = 268. 227 addresses make 8172 bytes and one
    // more would make 8208; the second batch has 73 * 36 + 20 * 268 = 7988 and another domain
    // would make 8256. So a batch closes as soon as the next entry would not fit, and addresses
    // and domains may share one.
    EXPECT_EQ(
        OpsAndSizes(),
        (std::vector<P>{
            {3, 344}, {10, 344}, {6, 344 + 227 * 36}, {6, 344 + 73 * 36 + 20 * 268}, {6, 344 + 20 * 268}, {7, 344}}));
    // All three batches are counted as one fill: the name first, then its 340 entries.
    EXPECT_EQ(AcsFills(ImcRecorder::Requests()).back().size(), 300U + 40U + 1U);
}

TEST_F(AcsImc, CreateRefillAndRefusals)
{
    qnagenttest::AcsRecord r("aces5", 5, 0);
    r.V4(0x0a000000, 8, 0, 0).Domain("a.example", 1, 2);
    using P = std::pair<uint16_t, size_t>;
    struct Case {
        const char *Name;
        // Answers to the requests in the order they are sent. A list may be shorter than the
        // requests: one -ENOENT serves four of them in the first row, and the later ones succeed.
        std::vector<int32_t> Answers;
        int Ret;
        std::vector<P> Ops;
    } cases[] = {
        {"a new name is created with the counts", {-ENOENT}, 0, {{3, 344}, {0, 344}, {6, 344 + 36 + 268}, {7, 344}}},
        {"an existing name is emptied", {0}, 0, {{3, 344}, {10, 344}, {6, 344 + 36 + 268}, {7, 344}}},
        {"a failed test stops the fill", {-EIO}, -EIO, {{3, 344}}},
        {"a refused create stops the fill", {-ENOENT, -ENOSPC}, -ENOSPC, {{3, 344}, {0, 344}}},
        {"a refused batch does not fail the fill",
         {0, 0, -EINVAL, 0},
         0,
         {{3, 344}, {10, 344}, {6, 344 + 36 + 268}, {7, 344}}},
        {"the probe's answer is the fill's",
         {0, 0, 0, -ENOENT},
         -ENOENT,
         {{3, 344}, {10, 344}, {6, 344 + 36 + 268}, {7, 344}}},
    };
    // The same record is sent for all rows, and the answers make the difference. A refused batch
    // is the exception among the failures: the fill goes on to the probe and returns the probe's
    // answer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ImcRecorder::Clear();
        ImcRecorder::AnswerSequence(c.Answers);
        EXPECT_EQ(QN_AgentAddAcsName(r.Get()), c.Ret);
        EXPECT_EQ(OpsAndSizes(), c.Ops);
    }
    // The create request carries the sizes; the IP entry travels in network order.
    ImcRecorder::Clear();
    ImcRecorder::AnswerSequence({-ENOENT});
    ASSERT_EQ(QN_AgentAddAcsName(r.Get()), 0);
    auto reqs = ImcRecorder::Requests();
    QN_CONF_ACS create;
    memcpy(&create, reqs[1].Payload.data(), sizeof(create));
    EXPECT_EQ(create.DomainSize, 1U);
    EXPECT_EQ(create.IpSize, 1U);
    // The first entry starts 72 bytes into the payload; its 4-byte head is skipped below to reach
    // the address.
    const uint8_t *tlv = reinterpret_cast<const uint8_t *>(reqs[2].Payload.data()) + 72;
    QN_CONF_ACS_IP_ENTRY ip;
    memcpy(&ip, tlv + 4, sizeof(ip));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip.Ip.Addr);
    EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{10, 0, 0, 0}));
    EXPECT_EQ(ip.Mask, 8);
    EXPECT_EQ(AcsFills(reqs).back(), (std::vector<std::string>{"aces5", "ip=10.0.0.0/8", "domain=a.example"}));

    // Names that do not fit are refused before any request.
    ImcRecorder::Clear();
    qnagenttest::AcsRecord longName("", 0, 0);
    memset(longName.Get()->AcsName, 'n', sizeof(longName.Get()->AcsName)); // no room for the end
    EXPECT_EQ(QN_AgentAddAcsName(longName.Get()), -EOVERFLOW);
    EXPECT_EQ(QN_AgentCreateAcsName(longName.Get()), -EOVERFLOW);
    EXPECT_EQ(QN_AgentDelAcsName(std::string(64, 'n').c_str()), -EOVERFLOW);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    // 63 characters are the longest name that leaves room for the ending zero, as 64 were refused
    // above.
    qnagenttest::AcsRecord name63(std::string(63, 'n').c_str(), 0, 0);
    EXPECT_EQ(QN_AgentCreateAcsName(name63.Get()), 0);
    // The test is answered with success, which means the name exists, so no create follows.
    EXPECT_EQ(OpsAndSizes(), (std::vector<P>{{3, 344}}));

    ImcRecorder::Clear();
    ImcRecorder::Answer(-ENOENT);
    EXPECT_EQ(QN_AgentDelAcsName("aces5"), -ENOENT);
    EXPECT_EQ(OpsAndSizes(), (std::vector<P>{{1, 344}}));
}

TEST(AcsBatch, TlvsPackUntilTheNextWouldNotFit)
{
    std::vector<uint8_t> buf(sizeof(QN_CONF_ACS) + QN_ACS_BATCH_MAX_LEN);
    QN_CONF_ACS *conf = reinterpret_cast<QN_CONF_ACS *>(buf.data());
    uint8_t value[264] = {};
    // 30 values of 264 bytes take 30 * (4 + 264) = 8040 bytes, below the limit; Lenth grows by the
    // padded size and Count by one per call.
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(_QN_AcsNameBatchAdd(conf, 0, 264, value, QN_ACS_BATCH_MAX_LEN), 0);
    EXPECT_EQ(conf->BatchEntry.Lenth, 30 * 268);
    EXPECT_EQ(conf->BatchEntry.Count, 30);
    conf->BatchEntry.Lenth = 0;
    // 4 + 264 = 268 is above the limit of 100 given here. The refusal must leave Lenth alone,
    // because the batch built so far is still to be sent.
    EXPECT_EQ(_QN_AcsNameBatchAdd(conf, 0, 264, value, 100), -EOVERFLOW) << "one TLV above the limit";
    EXPECT_EQ(conf->BatchEntry.Lenth, 0);
    // Lengths are rounded up to four bytes.
    EXPECT_EQ(_QN_AcsNameBatchAdd(conf, 1, 30, value, QN_ACS_BATCH_MAX_LEN), 0);
    EXPECT_EQ(conf->BatchEntry.Lenth, 36);
    EXPECT_EQ(_QN_AcsNameBatchAdd(nullptr, 0, 4, value, 100), -EINVAL);
    EXPECT_EQ(_QN_AcsNameBatchAdd(conf, 0, 4, nullptr, 100), -EINVAL);
}

// ---- Result reports ----

std::atomic<uint64_t> g_Now{1000};
// Time in milliseconds that moves when a test stores a new value, so two minutes of resends need
// no waiting. The value is atomic because download threads queue reports, too.
uint64_t FakeClock(void)
{
    return g_Now.load();
}

// The 419 reports queued since the last call, as "id:version:result".
std::vector<std::string> TakeReports()
{
    // Taking the sent messages empties the queue, and messages of other kinds are dropped on the
    // way; a test that wants those has to take them itself.
    std::vector<std::string> out;
    for (const qnagenttest::SentMsg &m : qnagenttest::TakeSent()) {
        if (m && m->msgbase != nullptr && m->msgbase->auconfigresult != nullptr) {
            const AUConfigResultC2O *r = m->msgbase->auconfigresult;
            out.push_back(std::to_string(r->accessunitid) + ":" + std::to_string(r->version) + ":" +
                          std::to_string(r->result));
        }
    }
    return out;
}

// One group per unconfirmed report, "id:version:result:wait", with a space between groups. The
// wait is in seconds: 2 when the result is queued, doubled with each resend up to 32.
std::string Pending()
{
    char buf[512];
    _QN_AccessUnitResultReportDump(buf, sizeof(buf));
    return buf;
}

// Starts the reporter on the fake clock and ends it afterwards. AcsTask runs this set-up before
// its own and this tear-down after its own, as fills report their results here.
class AcsReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qnagenttest::SendQueueReady());
        g_Now.store(1000);
        _QN_AccessUnitResultReportSetClock(FakeClock);
        ASSERT_EQ(QN_AccessUnitResultReportListInit(), 0);
        EXPECT_EQ(QN_AccessUnitResultReportListInit(), 0) << "a second start changes nothing";
    }
    void TearDown() override
    {
        QN_AccessUnitResultReportListExit();
        _QN_AccessUnitResultReportSetClock(nullptr);
        // One test sets the log-in status; it is put back here so that a failed assertion cannot
        // leave the send gate closed for later tests.
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        qnagenttest::TakeSent();
    }
    static void Reply(uint32_t Id, uint64_t Version, int Expect)
    {
        AUConfigResultC2O r;
        auconfig_result__c2_o__init(&r);
        r.accessunitid = Id;
        r.version = Version;
        EXPECT_EQ(QN_AccessUnitResultReportReplyHandle(&r), Expect);
    }
};

// The report goes out at once, then at ticks more than 2, 4, 8, 16 and 32 s after each send,
// then every 32 s, until a reply with its id and version arrives.
TEST_F(AcsReports, ResentOnADoublingScheduleUntilConfirmed)
{
    EXPECT_EQ(QN_SendAccessUnitResult(0, 5, 7), 0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"5:7:0"});
    std::vector<uint64_t> resentAt;
    for (uint64_t t = 2000; t <= 140000; t += 1000) {
        g_Now.store(t);
        _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
        for (const std::string &r : TakeReports()) {
            EXPECT_EQ(r, "5:7:0");
            resentAt.push_back(t);
        }
    }
    // Worked from the send at 1000: the wait must be exceeded, not just reached, so 3000 (2 s) is
    // too early and 4000 resends. Then 4 s give 9000, 8 s give 18000, 16 s give 35000 and 32 s
    // give 68000, after which the step stays 33 s with ticks one second apart.
    EXPECT_EQ(resentAt, (std::vector<uint64_t>{4000, 9000, 18000, 35000, 68000, 101000, 134000}));
    EXPECT_EQ(Pending(), "5:7:0:32");

    Reply(5, 6, -EINVAL); // a stale reply never confirms a newer report
    Reply(6, 7, -ENOENT);
    EXPECT_EQ(Pending(), "5:7:0:32");
    Reply(5, 7, 0);
    EXPECT_EQ(Pending(), "");
    g_Now.store(500000);
    _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
    EXPECT_TRUE(TakeReports().empty());
    // The first reply took the report off the list, so the same reply again finds nothing.
    Reply(5, 7, -ENOENT);
    EXPECT_EQ(QN_AccessUnitResultReportReplyHandle(nullptr), -EINVAL);
}

TEST_F(AcsReports, ANewResultReplacesThePendingOneAndRestartsItsSchedule)
{
    EXPECT_EQ(QN_SendAccessUnitResult(0, 5, 7), 0);
    EXPECT_EQ(QN_SendAccessUnitResult(10001, 9, 0), 0);
    // 8 s after both sends: one tick resends both and moves their waits from 2 to 4.
    g_Now.store(9000);
    _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
    EXPECT_EQ(Pending(), "5:7:0:4 9:0:10001:4");
    // Replaces the version and result in place, so unit 5 stays ahead of unit 9, sends at once and
    // starts again with a wait of 2. Unit 9 keeps its 4.
    EXPECT_EQ(QN_SendAccessUnitResult(22, 5, 8), 0);
    EXPECT_EQ(Pending(), "5:8:22:2 9:0:10001:4");
    EXPECT_EQ(TakeReports(), (std::vector<std::string>{"5:7:0", "9:0:10001", "5:7:0", "9:0:10001", "5:8:22"}));
}

// At most ten reports are resent per tick; the rest follow at the next ones.
TEST_F(AcsReports, TenResendsPerTick)
{
    for (uint32_t id = 1; id <= 15; id++)
        QN_SendAccessUnitResult(0, id, 1);
    TakeReports();
    g_Now.store(4000);
    _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
    EXPECT_EQ(TakeReports().size(), 10U);
    // The ten sent at 4000 now have to wait more than 4 s, so at 5000 only the five left over are
    // due.
    g_Now.store(5000);
    _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
    EXPECT_EQ(TakeReports().size(), 5U);
}

// A send the gate refuses is not counted as sent: the report stays pending and goes out at a
// later tick once the link runs (and the refused message is freed exactly once).
TEST_F(AcsReports, ARefusedSendStaysPending)
{
    g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    EXPECT_LT(QN_SendAccessUnitResult(0, 3, 4), 0);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(Pending(), "3:4:0:2");
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    g_Now.store(4000);
    _QN_AccessUnitResultReportTimerCallback(-1, 0, nullptr);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"3:4:0"});
}

// ---- The access-unit task ----

std::string Versions()
{
    // One group per known unit, "id:version:mark". The mark is 1 for a unit the controller sent in
    // this run and 0 for one restored from the store and not sent again.
    char buf[512];
    _QN_AccessUnitVersionDump(buf, sizeof(buf));
    return buf;
}

// The access names the policy probe is told of ("<name>;" each), cleared by the read.
std::mutex s_ByAuLock;
std::string s_ByAuCalls;
void RecordByAu(const char *AcsName)
{
    std::lock_guard<std::mutex> g(s_ByAuLock);
    s_ByAuCalls += std::string(AcsName != nullptr ? AcsName : "(null)") + ";";
}
std::string TakePolicyProbeByAu(void)
{
    std::lock_guard<std::mutex> g(s_ByAuLock);
    std::string out;
    // Reads and clears under one lock, so a name recorded in between is not lost.
    out.swap(s_ByAuCalls);
    return out;
}

// Adds the datapath recorder, an empty version list and a recording policy-probe hook to the
// reporter. The tests feed controller items through Run and compare requests, reports and
// versions; the three are checked separately because a skipped or refused unit touches some and
// not others.
class AcsTask : public AcsReports {
protected:
    void SetUp() override
    {
        AcsReports::SetUp();
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_ACS}));
        _QN_AccessUnitVersionListReset();
        savedByAu_ = g_AgentCoreHooks.PolicyProbeConfigByAu;
        g_AgentCoreHooks.PolicyProbeConfigByAu = RecordByAu;
        TakePolicyProbeByAu();
    }
    void TearDown() override
    {
        g_AgentCoreHooks.PolicyProbeConfigByAu = savedByAu_;
        imc_.Stop();
        _QN_AccessUnitVersionListReset();
        AcsReports::TearDown();
    }
    void (*savedByAu_)(const char *) = nullptr;
    // Sends one item as a controller message would. Methods 1 and 2 fill the unit and 3 deletes
    // it, while 0, 4 and 5 are refused with -EINVAL. The return value is that of the last item,
    // here the single one.
    static int Run(UnitItem &U, uint32_t Method)
    {
        AccessUnitItem *items[] = {U.Get()};
        return QN_ConfigAccessUnit(1, items, Method);
    }
    ImcRecorder imc_;
};

TEST_F(AcsTask, SameVersionIsSkippedAndDeleteDestroys)
{
    UnitItem u;
    u.Id(5).Version(7).IpNum(3).DomainNum(2).Ip(0x0a000001).Cidr(0x0a010000, 16).Cidr(0xc0a80000, 24);
    u.Domain("a.example").Domain("b.example");
    // -ENOENT to the first request, the test, says the name does not exist yet, so the create
    // appears as a list that holds the name alone.
    ImcRecorder::AnswerSequence({-ENOENT});
    EXPECT_EQ(Run(u, 1), 0);
    // Created with the declared counts, then filled.
    EXPECT_EQ(AcsFills(ImcRecorder::Requests()),
              (std::vector<std::vector<std::string>>{{"aces5"},
                                                     {"aces5", "ip=10.0.0.1/32", "ip=10.1.0.0/16", "ip=192.168.0.0/24",
                                                      "domain=a.example", "domain=b.example"}}));
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"5:7:0"});
    EXPECT_EQ(Versions(), "5:7:1");
    EXPECT_EQ(TakePolicyProbeByAu(), "aces5;") << "the policy probe learns of the fill";

    ImcRecorder::Clear();
    // The recorded version 7 equals the item's, so the fill is skipped; the result 0 is still
    // reported, so the controller gets its answer.
    EXPECT_EQ(Run(u, 2), 0);
    EXPECT_TRUE(ImcRecorder::Requests().empty()) << "the same version reaches no datapath";
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"5:7:0"});

    for (uint32_t method : {0U, 4U, 5U})
        EXPECT_EQ(Run(u, method), -EINVAL);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    EXPECT_EQ(QN_ConfigAccessUnit(0, nullptr, 1), -EINVAL);

    // A delete the datapath refuses keeps the version; one it accepts removes it.
    ImcRecorder::Answer(-ENOENT);
    // The refusal does not reach the return value, which stays 0; it shows in the version that is
    // kept.
    EXPECT_EQ(Run(u, 3), 0);
    EXPECT_EQ(Versions(), "5:7:1");
    ImcRecorder::Answer(0);
    ImcRecorder::Clear();
    EXPECT_EQ(Run(u, 3), 0);
    ASSERT_EQ(ImcRecorder::Requests().size(), 1U);
    EXPECT_EQ(ImcRecorder::Requests()[0].Op, QN_CONF_ACS_OP_TYPE_DESTROY);
    EXPECT_EQ(Versions(), "");
    EXPECT_TRUE(TakeReports().empty()) << "deletes are not reported";
    EXPECT_EQ(TakePolicyProbeByAu(), "aces5;") << "and of the accepted delete only";
}

TEST_F(AcsTask, ResultsOfEachItem)
{
    UnitItem noVersion, bad, good;
    noVersion.Id(1).DomainNum(1).Domain("n.example");
    bad.Id(2).Version(3).IpNum(1).Range(1, 2);
    good.Id(3).Version(4);
    // The null entry must be passed over without a report and without ending the loop: units 2 and
    // 3 come after it and are still reported.
    AccessUnitItem *items[] = {noVersion.Get(), nullptr, bad.Get(), good.Get()};
    EXPECT_EQ(QN_ConfigAccessUnit(4, items, 1), 0) << "the last item's result";
    // A range alone is refused by the conversion, so unit 2 is reported with 22, the positive
    // value of -EINVAL, under its own version.
    EXPECT_EQ(TakeReports(), (std::vector<std::string>{"1:0:0", "2:3:22", "3:4:0"}));
    EXPECT_EQ(Versions(), "3:4:1") << "version 0 is never recorded";
    // Three fills in total: units 1 and 3 from the first call and unit 1 again now. Unit 2 failed
    // before any request, and version 0 is not remembered, so nothing could make unit 1 a skip.
    EXPECT_EQ(QN_ConfigAccessUnit(1, items, 1), 0);
    EXPECT_EQ(AcsFills(ImcRecorder::Requests()).size(), 3U) << "a unit without version is filled every time";

    // A failed fill is reported with its errno and leaves no version.
    ImcRecorder::Answer(-EIO);
    UnitItem failing;
    failing.Id(8).Version(1);
    EXPECT_EQ(Run(failing, 1), -EIO);
    TakeReports();
    EXPECT_EQ(Versions(), "3:4:1");
}

TEST_F(AcsTask, FullConfigurationEndRemovesRestoredUnitsNotSentAgain)
{
    QN_ClearUnusedAcsName(); // never initialised: nothing happens
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    QN_RecoverAcsNameConf(); // no store: nothing restored, the list is in use
    // Puts two units on the list as the replay would, marked as not sent again: 10 with version 2
    // and 11 with version 5.
    ASSERT_EQ(_QN_RecoverAccessUnitVersion(10, 2), 0);
    ASSERT_EQ(_QN_RecoverAccessUnitVersion(11, 5), 0);
    UnitItem a;
    a.Id(10).Version(3);
    EXPECT_EQ(Run(a, 1), 0);
    ImcRecorder::Clear();
    QN_ClearUnusedAcsName();
    auto reqs = ImcRecorder::Requests();
    ASSERT_EQ(reqs.size(), 1U);
    QN_CONF_ACS conf;
    memcpy(&conf, reqs[0].Payload.data(), sizeof(conf));
    EXPECT_EQ(reqs[0].Op, QN_CONF_ACS_OP_TYPE_DESTROY);
    EXPECT_STREQ(conf.Name, "aces11");
    EXPECT_EQ(Versions(), "10:3:1");
    // With the mark set on unit 10 and unit 11 gone, a second end of configuration finds nothing
    // to remove.
    ImcRecorder::Clear();
    QN_ClearUnusedAcsName();
    EXPECT_TRUE(ImcRecorder::Requests().empty()) << "a unit once sent stays";
}

// ---- The agent's own names ----

TEST_F(AcsImc, AgentOwnedNames)
{
    // The item's text decides the entry: an address or prefix becomes an IP entry, with /32 or
    // /128 filled in when no length is given, and other text becomes a domain.
    struct Case {
        const char *Item;
        std::vector<std::string> Fill;
    } cases[] = {
        {"10.2.3.4", {"AcesIpdetect", "ip=10.2.3.4/32"}},
        {"10.2.3.0/24", {"AcesIpdetect", "ip=10.2.3.0/24"}},
        {"fd00::9", {"AcesIpdetect", "ip=fd00::9/128"}},
        {"detect.example", {"AcesIpdetect", "domain=detect.example"}},
    };
    for (const Case &c : cases) {
        ImcRecorder::Clear();
        EXPECT_EQ(QN_SetAgentAccessUnit("AcesIpdetect", c.Item), 0);
        EXPECT_EQ(AcsFills(ImcRecorder::Requests()), std::vector<std::vector<std::string>>{c.Fill}) << c.Item;
    }
    EXPECT_EQ(QN_SetAgentAccessUnit(std::string(64, 'n').c_str(), "1.2.3.4"), -EOVERFLOW);
    EXPECT_EQ(QN_SetAgentAccessUnit("AcesIpdetect", std::string(256, 'd').c_str()), -EOVERFLOW);

    ImcRecorder::Clear();
    ASSERT_EQ(QN_SetMobileUIDomains(""), 0);
    EXPECT_EQ(QN_SetMobileUIAccessUnit("AcesMobileUI"), -ENOENT);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    // The comma at the end counts as a separator, so an empty third domain is filled as well.
    ASSERT_EQ(QN_SetMobileUIDomains("a.example,b.example,"), 0);
    // Twice, because the list is split at the commas for the fill; the kept text must come through
    // unchanged for the next one.
    for (int i = 0; i < 2; i++) {
        ImcRecorder::Clear();
        EXPECT_EQ(QN_SetMobileUIAccessUnit("AcesMobileUI"), 0);
        EXPECT_EQ(AcsFills(ImcRecorder::Requests()),
                  (std::vector<std::vector<std::string>>{
                      {"AcesMobileUI", "domain=a.example", "domain=b.example", "domain="}}));
    }
    // Too long by one, yet not without effect: the first 1023 characters are kept, as the read
    // below shows.
    EXPECT_EQ(QN_SetMobileUIDomains(std::string(1024, 'x').c_str()), -EOVERFLOW);
    char kept[1100];
    QN_GetMobileUIDomains(kept, sizeof(kept));
    EXPECT_EQ(strlen(kept), 1023U);
    ASSERT_EQ(QN_SetMobileUIDomains(""), 0);
}

TEST(AcsDownloadList, ReadinessFollowsTheDownloads)
{
    // The list is shared by the whole process, so earlier tests may have left units on it.
    QN_ClearAccessUnitListAfterVpnEnable();
    EXPECT_TRUE(QN_IsAcsNameReady());
    ASSERT_EQ(_QN_AddAccessUnitToDownloadList(4), 0);
    // The same unit again is accepted but not counted twice: one mark further down is enough to be
    // ready.
    ASSERT_EQ(_QN_AddAccessUnitToDownloadList(4), 0);
    EXPECT_FALSE(QN_IsAcsNameReady());
    _QN_MarkAccessUnitDownloaded(4);
    EXPECT_TRUE(QN_IsAcsNameReady());
    ASSERT_EQ(_QN_AddAccessUnitToDownloadList(6), 0);
    EXPECT_FALSE(QN_IsAcsNameReady());
    QN_ClearAccessUnitListAfterVpnEnable();
    EXPECT_TRUE(QN_IsAcsNameReady());
}

// ---- Download of URL units ----

// A loopback HTTP server answering GET /<path> from a table, one thread per request, until it
// is destroyed; a page "<hold>" is never answered, a page "<delay:MS>BODY" answers BODY after MS
// milliseconds unless the client goes first.
class TinyHttp {
public:
    // Listens on a port the kernel picks and reads it back for Url. On a failure the constructor
    // returns early with port_ 0 and no thread, which the destructor allows for by asking joinable
    // first.
    explicit TinyHttp(std::vector<std::pair<std::string, std::string>> Pages) : pages_(std::move(Pages))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters. stop_ ends the delayed answers, shutdown wakes the blocked accept4, and
    // the accept thread is joined before conns_ is walked because it is the one that appends to
    // it. Held connections end when their client goes, so a test must end its downloads before the
    // server is destroyed.
    ~TinyHttp()
    {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        for (std::thread &t : conns_)
            t.join();
        close(fd_);
    }
    // The part before the port is 17 characters long (7 for the scheme, 9 for the address, 1 for
    // the colon). Some tests cut it off with substr(17) to get the port and the slash for a URL of
    // another scheme.
    std::string Url(const std::string &Path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + Path; }
    int Hits() const { return hits_.load(); }
    int HitsOf(const std::string &Path)
    {
        std::lock_guard<std::mutex> g(mu_);
        return hitsOf_[Path];
    }
    // How the delayed requests of Path ended so far, in order: "answered", or "dropped" when the
    // client went before the answer.
    std::vector<std::string> Ends(const std::string &Path)
    {
        std::lock_guard<std::mutex> g(mu_);
        return ends_[Path];
    }

private:
    void Serve()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            hits_++;
            // One thread per connection, so a held or delayed page does not block the others; a
            // later download of the same unit relies on this.
            conns_.emplace_back([this, c] { Handle(c); });
        }
    }
    void Handle(int c)
    {
        char buf[2048];
        ssize_t n = recv(c, buf, sizeof(buf) - 1, 0);
        std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // In "GET /unit9 HTTP/1.1" 5 characters are skipped and the space is at 10, so 10 - 5 = 5
        // characters give "unit9".
        std::string path = req.size() > 5 ? req.substr(5, req.find(' ', 5) - 5) : "";
        {
            std::lock_guard<std::mutex> g(mu_);
            hitsOf_[path]++;
        }
        std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        for (const auto &p : pages_) {
            if (p.first != path)
                continue;
            std::string body = p.second;
            if (body == "<hold>") {
                // Never answered: until the client goes.
                while (recv(c, buf, sizeof(buf), 0) > 0) {
                }
                close(c);
                return;
            }
            if (body.rfind("<delay:", 0) == 0) {
                size_t end = body.find('>');
                // In "<delay:8000>{...}" the number starts at 7 and the bracket is at 11, so
                // substr(7, 4) gives 8000 and the body starts at 12.
                int ms = std::stoi(body.substr(7, end - 7));
                body = body.substr(end + 1);
                if (!WaitOut(c, ms)) {
                    std::lock_guard<std::mutex> g(mu_);
                    ends_[path].push_back("dropped");
                    close(c);
                    return;
                }
                std::lock_guard<std::mutex> g(mu_);
                // Noted before the bytes are sent, so a client that has the answer can rely on the
                // entry being there.
                ends_[path].push_back("answered");
            }
            if (body == "<204>")
                resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            else
                resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
        }
        // Without MSG_NOSIGNAL a client that has already gone could end the test process with
        // SIGPIPE.
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
    }
    // FALSE when the client closed (or the server stops) before Ms milliseconds passed.
    bool WaitOut(int C, int Ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
        while (!stop_.load()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return true;
            struct pollfd p = {C, POLLIN, 0};
            // Slices of at most 100 ms keep the thread responsive to stop_, which poll itself does
            // not see.
            if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) > 0) {
                char b;
                // 0 means the client closed and a negative value an error; a byte that does arrive
                // is read and ignored, and the wait goes on.
                if (recv(C, &b, 1, MSG_DONTWAIT) <= 0)
                    return false;
            }
        }
        return false;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> hits_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Touched by the accept thread while it runs and by the destructor after joining it, so it has
    // no lock.
    std::vector<std::thread> conns_;
    std::vector<std::pair<std::string, std::string>> pages_;
    std::mutex mu_;
    std::map<std::string, int> hitsOf_;
    std::map<std::string, std::vector<std::string>> ends_;
};

// Task fixture for units that name a URL. Their fill runs in a thread of its own, so Run returning
// 0 means the download was started, and the outcome has to be awaited through reports, versions or
// the count of running downloads.
class AcsDownload : public AcsTask {
protected:
    void SetUp() override
    {
        AcsTask::SetUp();
        // A failed download is tried three times; without the pause between attempts such tests
        // end at once.
        _QN_AccessUnitSetRetryPauseMs(0);
    }
    void TearDown() override
    {
        _QN_AccessUnitSetRetryPauseMs(5000);
        AcsTask::TearDown();
    }
    // Waits for the download thread's report.
    static std::vector<std::string> WaitReports(size_t N)
    {
        std::vector<std::string> got;
        qnagenttest::WaitUntil([&] {
            for (const std::string &r : TakeReports())
                got.push_back(r);
            return got.size() >= N;
        });
        return got;
    }
};

TEST_F(AcsDownload, UrlUnitIsFetchedFilledReportedAndVersioned)
{
    TinyHttp http(
        {{"unit9", "{\"id\":9,\"version\":12,\"iplist\":[\"10.9.0.0/16\"],\"domainlist\":[\"nine.example\"]}"},
         {"broken", "<html>"}});
    UnitItem u;
    u.Id(9).Version(3).IpNum(1).DomainNum(1).Url(http.Url("unit9"));
    EXPECT_EQ(Run(u, 1), 0) << "a started download is not yet a result";
    EXPECT_EQ(WaitReports(1), std::vector<std::string>{"9:12:0"}) << "the body's version";
    EXPECT_EQ(AcsFills(ImcRecorder::Requests()).back(),
              (std::vector<std::string>{"aces9", "ip=10.9.0.0/16", "domain=nine.example"}));
    // Waited for, not read at once: the report may be seen before the thread has recorded the
    // version.
    EXPECT_TRUE(qnagenttest::WaitUntil([] { return Versions() == "9:12:1"; }));

    UnitItem broken;
    broken.Id(10).Version(1).Url(http.Url("broken"));
    EXPECT_EQ(Run(broken, 1), 0);
    EXPECT_EQ(WaitReports(1), std::vector<std::string>{"10:0:22"});
    EXPECT_EQ(Versions(), "9:12:1") << "a body that is no access name records nothing";
}

// A body fills the unit it was fetched for and nothing else: one that names another unit, or
// holds an entry that is no address (which would read as every address), fills nothing, is
// reported as refused for the unit sent, and leaves no unit waiting.
TEST_F(AcsDownload, BodiesOfAnotherUnitOrWithAnUnreadableAddressFillNothing)
{
    TinyHttp http({{"other", "{\"id\":30,\"version\":5,\"iplist\":[\"10.30.0.0/16\"]}"},
                   {"junk", "{\"id\":32,\"version\":6,\"iplist\":[\"10.32.0.0/16\",\"not-an-address\"]}"},
                   // Another unit's body that also fails to read: refused for the unit sent all
                   // the same, never reported or marked under the id it names.
                   {"otherjunk", "{\"id\":30,\"version\":7,\"iplist\":[\"10.30.0.0/16\",\"not-an-address\"]}"},
                   {"otherbadversion", "{\"id\":30,\"ascname\":\"aces30\",\"version\":\"x\"}"}});
    QN_ClearAccessUnitListAfterVpnEnable();
    struct Case {
        uint32_t Id;
        const char *Path;
        // The id is that of the unit sent and the version that of the body: 31 was sent with
        // version 1, the body says 30 and 5, and 31:5:22 is reported. A version that cannot be
        // read counts as 0, as for 34.
        std::string Report;
    } cases[] = {{31, "other", "31:5:22"},
                 {32, "junk", "32:6:22"},
                 {33, "otherjunk", "33:7:22"},
                 {34, "otherbadversion", "34:0:22"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Path);
        const size_t before = ImcRecorder::Requests().size();
        UnitItem u;
        u.Id(c.Id).Version(1).IpNum(1).Url(http.Url(c.Path));
        EXPECT_EQ(Run(u, 1), 0);
        EXPECT_EQ(WaitReports(1), std::vector<std::string>{c.Report});
        std::vector<ImcRequest> after = ImcRecorder::Requests();
        after.erase(after.begin(), after.begin() + static_cast<long>(before));
        // A list with the name alone is allowed: it means the set was made or emptied, not that an
        // entry was added.
        for (const auto &fill : AcsFills(after))
            EXPECT_LE(fill.size(), 1U) << "no entry reached the datapath";
        // A refused body settles the unit, unlike a failed transfer, after which the unit goes on
        // waiting.
        EXPECT_TRUE(qnagenttest::WaitUntil([] { return QN_IsAcsNameReady() == TRUE; }));
    }
    EXPECT_EQ(Versions(), "") << "nothing was recorded";
    QN_ClearAccessUnitListAfterVpnEnable();
}

TEST_F(AcsDownload, ThreeFailedAttemptsReportTheDownloadFailure)
{
    TinyHttp http({});
    QN_ClearAccessUnitListAfterVpnEnable();
    UnitItem u;
    u.Id(11).Version(2).Url(http.Url("missing"));
    EXPECT_EQ(Run(u, 1), 0);
    // 10001 reports a failed download, where a body that was received but refused gives 22. With
    // nothing received the version is 0.
    EXPECT_EQ(WaitReports(1), std::vector<std::string>{"11:0:10001"});
    EXPECT_EQ(http.Hits(), 3);
    EXPECT_FALSE(QN_IsAcsNameReady()) << "the unit stays waiting for the tunnel's own time-out";
    QN_ClearAccessUnitListAfterVpnEnable();
}

// The agent's exit cuts a download the server holds and joins its thread: nothing is reported
// or recorded for the unit (the controller sends it again at the next log-in).
TEST_F(AcsDownload, TheExitCutsADownloadAndReportsNothing)
{
    TinyHttp http({{std::string("held"), std::string("<hold>")}});
    QN_ClearAccessUnitListAfterVpnEnable();
    UnitItem u;
    u.Id(14).Version(2).Url(http.Url("held"));
    EXPECT_EQ(Run(u, 1), 0);
    // The stop must meet a transfer in progress; before the server has the connection there would
    // be nothing to cut.
    ASSERT_TRUE(qnagenttest::WaitUntil([&] { return http.Hits() == 1; }));
    EXPECT_EQ(_QN_AccessUnitDownloadsRunning(), 1u);
    QN_AccessUnitDownloadsStop(TRUE);
    EXPECT_EQ(_QN_AccessUnitDownloadsRunning(), 0u) << "joined when the stop returns";
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(Versions(), "");
    EXPECT_EQ(http.Hits(), 1) << "no further attempt";
    QN_ClearAccessUnitListAfterVpnEnable();
}

// The address comes from the controller: one of another scheme is never fetched, so nothing
// reaches the local service it names (each attempt fails before connecting).
TEST_F(AcsDownload, OnlyWebAddressesAreFetched)
{
    TinyHttp http({});
    QN_ClearAccessUnitListAfterVpnEnable();
    UnitItem u;
    // The address points at this server's own port, so a client that did follow the scheme would
    // be counted as a hit.
    u.Id(13).Version(2).Url("dict://127.0.0.1:" + http.Url("").substr(17) + "x");
    EXPECT_EQ(Run(u, 1), 0);
    EXPECT_EQ(WaitReports(1), std::vector<std::string>{"13:0:10001"});
    EXPECT_EQ(http.Hits(), 0) << "nothing reached the local service";
    QN_ClearAccessUnitListAfterVpnEnable();
}

// The body decides what bypasses the tunnel: a server whose certificate the system does not
// trust is a failed attempt, even though it would serve a valid body.
TEST_F(AcsDownload, HttpsServerWithAnUntrustedCertificateIsRefused)
{
    qnagenttest::TempDir dir;
    std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    // Self-signed for the very address used, so the name matches and the missing trust is the one
    // thing wrong with it.
    std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(system(gen.c_str()), 0);
    qnagenttest::WriteFile(dir.file("unit12"), "{\"id\":12,\"version\":4,\"iplist\":[\"10.12.0.0/16\"]}");
    uint16_t port = qnagenttest::FreeLoopbackPort();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // -WWW serves files relative to the working folder, where unit12 lies. The child leaves by
        // _exit, so it does not run the parent's exit handlers or test clean-up.
        if (chdir(dir.path().c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(port).c_str(), "-cert",
               cert.c_str(), "-key", key.c_str(), "-WWW", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Ends and reaps the server on whichever way the test is left, a failed assertion included; it
    // is therefore created straight after the fork.
    struct Reap {
        pid_t Pid;
        ~Reap()
        {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
    } reap{pid};
    // The child needs time before it listens. Without this wait a refused connection would give
    // the same 10001 as the refused certificate, and the test would prove nothing.
    ASSERT_TRUE(qnagenttest::WaitUntil([port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }));
    UnitItem u;
    u.Id(12).Version(4).Url("https://127.0.0.1:" + std::to_string(port) + "/unit12");
    EXPECT_EQ(Run(u, 1), 0);
    EXPECT_EQ(WaitReports(1), std::vector<std::string>{"12:0:10001"});
    for (const auto &fill : AcsFills(ImcRecorder::Requests()))
        EXPECT_EQ(fill.size(), 1U) << "nothing filled into " << fill[0];
    EXPECT_EQ(Versions(), "");
}

// ---- Who a download fills, and which request decides ----

// The names each fill since From gave entries to, with those entries ("<name> <entry>...").
std::vector<std::string> FilledSince(size_t From)
{
    std::vector<ImcRequest> reqs = ImcRecorder::Requests();
    // Clear may have shortened the list since From was taken; min keeps the erase inside it.
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(std::min(From, reqs.size())));
    std::vector<std::string> out;
    for (const auto &fill : AcsFills(reqs)) {
        if (fill.size() < 2)
            continue;
        std::string s = fill[0];
        for (size_t i = 1; i < fill.size(); i++)
            s += " " + fill[i];
        out.push_back(s);
    }
    return out;
}

// The download fixture with the real store in a folder of the test's own.
class AcsStored : public AcsDownload {
protected:
    void SetUp() override
    {
        AcsDownload::SetUp();
        ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
        QN_DATA_CONTENT_TRANS_OP ops;
        memset(&ops, 0, sizeof(ops));
        // The store keeps units as JSON text; with this reader it can hand them back as records,
        // which Stored and the replay need.
        ops.AcsNameStrToConf = QN_AgentAcsNameJsonStrToConf;
        QN_SetDbDataTransOp(&ops);
        QN_SetPersistentConfEnable(TRUE);
        QN_SetOrchPersistentConfEnable(TRUE);
        // The database lies in dir_, which goes away with the fixture object, after TearDown has
        // closed the database.
        ASSERT_EQ(QN_SqliteSetDbPath(dir_.file("PersistentConf.db").c_str(), nullptr), 0);
        QN_ClearAccessUnitListAfterVpnEnable();
    }
    void TearDown() override
    {
        // First, because a download still running could write to the store, the version list and
        // the reporter that are taken down next.
        QN_AccessUnitDownloadsStop(TRUE);
        QN_ClearAccessUnitListAfterVpnEnable();
        QN_SqliteCloseDbHandle();
        QN_SetPersistentConfEnable(FALSE);
        QN_SetOrchPersistentConfEnable(FALSE);
        AcsDownload::TearDown();
    }
    // The stored units as the start-up replay reads them (AcsRecordText each), in name order.
    static std::vector<std::string> Stored()
    {
        std::vector<std::string> out;
        QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
        // Null is kept apart from an empty list, so a store that cannot be read does not pass for
        // one without units.
        if (list == nullptr)
            return {"<no list>"};
        QN_AcsNameConfNode *node;
        QN_ListForEachEntry(node, &list->Head, List)
        {
            out.push_back(qnagenttest::AcsRecordText(node->AcsName));
            QN_AgentMemFree(node->AcsName.IpEntries);
            QN_AgentMemFree(node->AcsName.DomainEntries);
        }
        QN_SqliteConfListRelease(list);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The agent starts again on the same store: a new connection, an empty version list, the
    // replay into a datapath that records what it is sent.
    static void Restart()
    {
        // Closing makes the next access open the file anew, so what comes back was really written.
        // The requests are cleared before the replay, so a caller can look at them from 0.
        QN_SqliteCloseDbHandle();
        _QN_AccessUnitVersionListReset();
        ImcRecorder::Clear();
        QN_RecoverAcsNameConf();
    }
    qnagenttest::TempDir dir_;
};

// A body is the unit's own only when it names the unit by its id and by its name, "aces<id>"
// (a name left out or empty is that one): a body naming another unit's name, or one the agent
// keeps for its own traffic, fills nothing, stores nothing, records nothing and is reported as
// refused for the unit sent, which waits for nothing afterwards.
TEST_F(AcsStored, ABodyFillsOnlyItsOwnUnitsName)
{
    struct Case {
        const char *Ascname; // nullptr: the member left out
        // Whether the body counts as the unit's own. "aces410" and "ACES41" guard against a
        // comparison by prefix or without regard to case.
        bool Taken;
    } cases[] = {
        {"aces40", false},  {"AcesIpdetect", false}, {"AcesMobileUI", false}, {"Aces2CommuServer", false},
        {"aces410", false}, {"ACES41", false},       {"aces41", true},        {nullptr, true},
        {"", true},
    };
    for (const Case &c : cases) {
        const std::string name = c.Ascname == nullptr ? "(none)" : c.Ascname;
        SCOPED_TRACE(name);
        std::string body = "{\"id\":41,";
        if (c.Ascname != nullptr)
            body += std::string("\"ascname\":\"") + c.Ascname + "\",";
        body += "\"version\":5,\"persistentFlag\":true,\"iplist\":[\"10.41.0.0/16\"]}";
        TinyHttp http({{"unit41", body}});
        const size_t before = ImcRecorder::Requests().size();
        UnitItem u;
        u.Id(41).Version(5).IpNum(1).Persistent(true).Url(http.Url("unit41"));
        EXPECT_EQ(Run(u, 1), 0);
        // Waits for the end of the thread and not for the report, because the store, the version
        // list and readiness are read next and must be final.
        ASSERT_TRUE(qnagenttest::WaitUntil([] { return _QN_AccessUnitDownloadsRunning() == 0; }));
        EXPECT_EQ(TakeReports(), std::vector<std::string>{c.Taken ? "41:5:0" : "41:5:22"});
        EXPECT_EQ(FilledSince(before),
                  c.Taken ? std::vector<std::string>{"aces41 ip=10.41.0.0/16"} : std::vector<std::string>{});
        EXPECT_EQ(Versions(), c.Taken ? "41:5:1" : "");
        EXPECT_EQ(Stored(), c.Taken ? std::vector<std::string>{"aces41 id=41 v=5 p=1 ip=10.41.0.0/16/0/0"}
                                    : std::vector<std::string>{});
        EXPECT_TRUE(QN_IsAcsNameReady());
        EXPECT_EQ(TakePolicyProbeByAu(), c.Taken ? "aces41;" : "");
        // The next case starts from nothing.
        UnitItem del;
        del.Id(41);
        EXPECT_EQ(Run(del, 3), 0);
        _QN_AccessUnitVersionListReset();
        TakePolicyProbeByAu();
    }
}

// With the controller's persistence switch off no unit of the controller is kept: a body that
// asks to be kept fills its unit and is recorded, but is not stored and not back after a
// restart; with the switch on the same body is stored.
TEST_F(AcsStored, ABodyIsKeptOnlyWhenTheControllersUnitsAre)
{
    const std::string body = "{\"id\":45,\"version\":2,\"persistentFlag\":true,\"iplist\":[\"10.45.0.0/16\"]}";
    TinyHttp http({{"unit45", body}});
    // Off comes first: with the order turned, the row stored in the first round could still be
    // there in the second.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        QN_SetOrchPersistentConfEnable(on ? TRUE : FALSE);
        // Both rounds send version 2; with the first one still recorded the second would be
        // skipped as the same version.
        _QN_AccessUnitVersionListReset();
        UnitItem u;
        // The item does not ask to be kept, so the wish comes from the body's persistentFlag
        // alone.
        u.Id(45).Version(2).IpNum(1).Url(http.Url("unit45"));
        EXPECT_EQ(Run(u, 1), 0);
        EXPECT_EQ(WaitReports(1), std::vector<std::string>{"45:2:0"});
        ASSERT_TRUE(qnagenttest::WaitUntil([] { return _QN_AccessUnitDownloadsRunning() == 0; }));
        EXPECT_EQ(Versions(), "45:2:1");
        EXPECT_EQ(Stored(), on ? std::vector<std::string>{"aces45 id=45 v=2 p=1 ip=10.45.0.0/16/0/0"}
                               : std::vector<std::string>{});
    }
}

// While a unit's download waits for its server, a later request for the unit decides, whichever
// answer comes first: the older download's transfer ends, and it fills, reports, stores and
// records nothing (a unit deleted meanwhile is not made again, and is not back after a restart).
TEST_F(AcsStored, ALaterRequestForTheUnitSupersedesItsRunningDownload)
{
    // 8 s are long enough for the later request to be sent and settled while this answer is still
    // being held.
    const std::string slow =
        "<delay:8000>{\"id\":41,\"version\":3,\"persistentFlag\":true,\"iplist\":[\"10.3.0.0/16\"]}";
    const std::string fast = "{\"id\":41,\"version\":4,\"persistentFlag\":true,\"iplist\":[\"10.4.0.0/16\"]}";
    struct Case {
        const char *Name;
        std::function<void(TinyHttp &)> Later;
        std::vector<std::string> Fills;   // the names filled after the later request, with entries
        std::vector<std::string> Reports; // every report of the unit
        std::string Versions;
        std::vector<std::string> Stored; // after a restart too
        std::vector<std::string> Replayed;
    } cases[] = {
        {"a newer download, answered first",
         [](TinyHttp &H) {
             UnitItem v4;
             v4.Id(41).Version(4).IpNum(1).Persistent(true).Url(H.Url("v4"));
             EXPECT_EQ(Run(v4, 1), 0);
         },
         {"aces41 ip=10.4.0.0/16"},
         {"41:4:0"},
         "41:4:1",
         {"aces41 id=41 v=4 p=1 ip=10.4.0.0/16/0/0"},
         {"aces41 ip=10.4.0.0/16"}},
        {"the same version from another address",
         [](TinyHttp &H) {
             UnitItem moved;
             // The version is the one already being fetched, so the other URL alone makes this a
             // new request. The page it names says version 4, which is why 4 is reported and
             // recorded.
             moved.Id(41).Version(3).IpNum(1).Persistent(true).Url(H.Url("v4"));
             EXPECT_EQ(Run(moved, 1), 0);
         },
         {"aces41 ip=10.4.0.0/16"},
         {"41:4:0"},
         "41:4:1",
         {"aces41 id=41 v=4 p=1 ip=10.4.0.0/16/0/0"},
         {"aces41 ip=10.4.0.0/16"}},
        {"a fill with entries",
         [](TinyHttp &) {
             UnitItem v5;
             v5.Id(41).Version(5).IpNum(1).Persistent(true).Cidr(0x0a050000, 16);
             EXPECT_EQ(Run(v5, 2), 0);
         },
         {"aces41 ip=10.5.0.0/16"},
         {"41:5:0"},
         "41:5:1",
         {"aces41 id=41 v=5 p=1 ip=10.5.0.0/16/0/0"},
         {"aces41 ip=10.5.0.0/16"}},
        {"a delete",
         [](TinyHttp &) {
             UnitItem del;
             // A delete needs the id alone. It is not reported, and the older download must not
             // report either, so this row expects no reports.
             del.Id(41);
             EXPECT_EQ(Run(del, 3), 0);
         },
         {},
         {},
         "",
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TinyHttp http({{"v3", slow}, {"v4", fast}});
        UnitItem v3;
        v3.Id(41).Version(3).IpNum(1).Persistent(true).Url(http.Url("v3"));
        EXPECT_EQ(Run(v3, 1), 0);
        // The later request must find the first one waiting at the server; sent earlier, it could
        // overtake it and the row would test something else.
        ASSERT_TRUE(qnagenttest::WaitUntil([&] { return http.HitsOf("v3") == 1; }));
        const size_t before = ImcRecorder::Requests().size();
        c.Later(http);
        // Until the older request is over at the server and no download runs.
        ASSERT_TRUE(
            qnagenttest::WaitUntil([&] { return !http.Ends("v3").empty() && _QN_AccessUnitDownloadsRunning() == 0; },
                                   std::chrono::seconds(20)));
        // Had the transfer gone on, the server would have noted "answered" after 8 s, well within
        // the 20 s allowed above.
        EXPECT_EQ(http.Ends("v3"), std::vector<std::string>{"dropped"}) << "its transfer ended";
        EXPECT_EQ(http.HitsOf("v3"), 1) << "and was not tried again";
        EXPECT_EQ(FilledSince(before), c.Fills);
        EXPECT_EQ(TakeReports(), c.Reports);
        EXPECT_EQ(Versions(), c.Versions);
        EXPECT_EQ(Stored(), c.Stored);
        EXPECT_TRUE(QN_IsAcsNameReady()) << "nothing waits for the older download";
        Restart();
        EXPECT_EQ(FilledSince(0), c.Replayed);
        UnitItem del;
        del.Id(41);
        EXPECT_EQ(Run(del, 3), 0);
        _QN_AccessUnitVersionListReset();
        TakeReports();
    }
}

// A controller may send a unit again faster than its server answers (it resends its whole
// configuration at each log-in): a request for exactly what the running download fetches joins
// it, so the unit is filled, stored, recorded and reported once, from one transfer, while the
// resends go on. Sent again once its version is in, the unit is a same-version skip, reported as
// such.
TEST_F(AcsStored, ResendsOfTheRunningRequestJoinItsDownload)
{
    // The answer takes 3 s, and the resends at 250, 750, 1250, 1750, 2250 and 2750 ms fall before
    // it; the check for at least 5 leaves room for one lost to a slow machine.
    const std::string held =
        "<delay:3000>{\"id\":42,\"version\":6,\"persistentFlag\":true,\"iplist\":[\"10.6.0.0/16\"]}";
    TinyHttp http({{std::string("v6"), held}});
    UnitItem u;
    u.Id(42).Version(6).IpNum(1).Persistent(true).Url(http.Url("v6"));
    const size_t before = ImcRecorder::Requests().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(u, 1), 0);
    // Every 0.5 s, a quarter of a second away from the moment the server answers, until the
    // unit is filled (or for 15 s).
    int resends = 0;
    for (int k = 0; k < 30; k++) {
        // Points counted from one start time, so the time a resend takes does not shift the later
        // ones towards the 3 s mark.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(250 + 500 * k));
        // Filled means the version is in or about to be; a further resend could be a skip with a
        // report of its own and spoil the count of one report.
        if (!FilledSince(before).empty())
            break;
        EXPECT_EQ(Run(u, 1), 0);
        resends++;
    }
    ASSERT_EQ(FilledSince(before), std::vector<std::string>{"aces42 ip=10.6.0.0/16"})
        << "filled while the controller resends (" << resends << " resends, " << http.HitsOf("v6") << " transfers)";
    EXPECT_GE(resends, 5) << "the resends came while the server held its answer";
    ASSERT_TRUE(qnagenttest::WaitUntil([] { return _QN_AccessUnitDownloadsRunning() == 0; }));
    EXPECT_EQ(http.HitsOf("v6"), 1) << "one transfer served every request";
    EXPECT_EQ(http.Ends("v6"), std::vector<std::string>{"answered"});
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"42:6:0"}) << "one report answers them all";
    EXPECT_EQ(Versions(), "42:6:1");
    EXPECT_EQ(Stored(), std::vector<std::string>{"aces42 id=42 v=6 p=1 ip=10.6.0.0/16/0/0"});
    EXPECT_TRUE(QN_IsAcsNameReady());

    // Now the version is recorded, so this is answered from the version list, with a report but
    // without a transfer or a fill.
    EXPECT_EQ(Run(u, 1), 0);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"42:6:0"}) << "the same version, skipped";
    EXPECT_EQ(http.HitsOf("v6"), 1);
    EXPECT_EQ(FilledSince(before).size(), 1u);
    UnitItem del;
    del.Id(42);
    EXPECT_EQ(Run(del, 3), 0);
}

// The replay takes a stored unit only under its own name: a row that holds another name (as a
// body naming another unit left it before such bodies were refused) fills nothing, records
// nothing and is removed; the unit's own rows come back.
TEST_F(AcsStored, AStoredUnitUnderAnotherNameIsNotReplayed)
{
    // Rows written straight into the store, past the check that refuses such bodies. The names
    // belong to unit 40 and to the agent itself, while the ids are 41 and 42; the third is a
    // proper unit for comparison.
    qnagenttest::AcsRecord foreign("aces40", 41, 5);
    foreign.PersistentFlag(true).V4(0x0a290000, 16, 0, 0);
    qnagenttest::AcsRecord ipdetect("AcesIpdetect", 42, 6);
    ipdetect.PersistentFlag(true).V4(0x0a2a0000, 16, 0, 0);
    qnagenttest::AcsRecord own("aces43", 43, 7);
    own.PersistentFlag(true).V4(0x0a2b0000, 16, 0, 0);
    for (qnagenttest::AcsRecord *r : {&foreign, &ipdetect, &own}) {
        char *json = QN_AgentAcsNameConfToJsonStr(r->Get());
        ASSERT_NE(json, nullptr);
        ASSERT_EQ(QN_RtcAcsNameUpdatePersistentConf(r->Get(), json), 0);
        QN_ReleaseAcsNameStr(json);
    }
    Restart();
    EXPECT_EQ(FilledSince(0), std::vector<std::string>{"aces43 ip=10.43.0.0/16"});
    EXPECT_EQ(Versions(), "43:7:0");
    // The two foreign rows are gone from the store, not merely passed over, so the next start does
    // not meet them.
    EXPECT_EQ(Stored(), std::vector<std::string>{"aces43 id=43 v=7 p=1 ip=10.43.0.0/16/0/0"});
}

// Ids and versions at the edges of their words, and prefixes of every length, are written,
// stored and read back after a restart as they were, in every field that holds one (unit, set
// and app ids, versions), and every unit of the store comes back beside them.
TEST_F(AcsStored, UnitsAtTheEdgesOfTheirWordsComeBackAfterARestart)
{
    // The ids sit on both sides of the sign bit of a 32-bit word (2147483647 and 2147483648) and
    // at its top, the versions likewise for 64 bits. 18446744069414584320 is 2^64 - 2^32: its low
    // half is 0, so a version cut to 32 bits would read as 0.
    struct Case {
        uint32_t Id;
        uint64_t Version;
        uint32_t SetId;
        uint32_t AppId;
    } cases[] = {
        {1, 1, 0, 0},
        {2147483647U, UINT64_C(9223372036854775807), 2147483647U, 2147483648U},
        {2147483648U, UINT64_C(9223372036854775808), 2147483648U, 4294967295U},
        {4294967295U, UINT64_MAX, 4294967295U, 2147483647U},
        {7, UINT64_C(18446744069414584320), 1, 2},
    };
    std::vector<std::string> stored, replayed, versions;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Id);
        UnitItem u;
        u.Id(c.Id).Version(c.Version).IpNum(1).DomainNum(1).Persistent(true).IpSet(c.SetId, c.AppId, {0x0a000001});
        u.DomainSet(c.SetId, c.AppId, {"edge.example"});
        EXPECT_EQ(Run(u, 1), 0);
        const std::string name = "aces" + std::to_string(c.Id);
        const std::string ids = "/" + std::to_string(c.SetId) + "/" + std::to_string(c.AppId);
        stored.push_back(name + " id=" + std::to_string(c.Id) + " v=" + std::to_string(c.Version) +
                         " p=1 ip=10.0.0.1/32" + ids + " dom=edge.example" + ids);
        replayed.push_back(name + " ip=10.0.0.1/32 domain=edge.example");
        versions.push_back(std::to_string(c.Id) + ":" + std::to_string(c.Version) + ":0");
    }
    // A prefix of length 0 on an address other than 0.0.0.0 keeps its length too.
    UnitItem zero;
    zero.Id(8).Version(1).IpNum(1).Persistent(true).Cidr(0x0a000000, 0);
    EXPECT_EQ(Run(zero, 1), 0);
    stored.push_back("aces8 id=8 v=1 p=1 ip=10.0.0.0/0/0/0");
    replayed.push_back("aces8 ip=10.0.0.0/0");
    versions.push_back("8:1:0");
    TakeReports();
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(Stored(), stored);
    Restart();
    std::vector<std::string> got = FilledSince(0);
    std::sort(got.begin(), got.end());
    std::sort(replayed.begin(), replayed.end());
    EXPECT_EQ(got, replayed);
    // Restored nodes, not yet sent again, in the store's order.
    std::string dump = Versions();
    // Spaces around both sides make the match cover a whole group: "8:1:0" cannot be found at the
    // end of "18:1:0".
    for (const std::string &one : versions)
        EXPECT_NE((" " + dump + " ").find(" " + one + " "), std::string::npos) << one << " in " << dump;
}

// ---- IP detection ----

TEST(IpDetect, HostOfTheUrl)
{
    // The host ends at the colon or at the first slash after the scheme. A URL without that slash
    // is refused, and so are the rows with ftp and with an upper-case scheme.
    struct Case {
        const char *Url;
        int Ret;
        const char *Host;
    } cases[] = {
        {"http://detect.example/", 0, "detect.example"}, {"https://detect.example:8443/probe?x=1", 0, "detect.example"},
        {"http://10.1.2.3:80/a/b", 0, "10.1.2.3"},       {"http://detect.example", -EINVAL, ""},
        {"ftp://detect.example/", -EINVAL, ""},          {"HTTP://detect.example/", -EINVAL, ""},
    };
    for (const Case &c : cases) {
        std::string url = c.Url;
        char host[256] = "";
        EXPECT_EQ(_QN_GetHostNameFromUrl(&url[0], host, sizeof(host)), c.Ret) << c.Url;
        EXPECT_STREQ(host, c.Host) << c.Url;
    }
    std::string longHost = "http://" + std::string(300, 'h') + "/";
    char host[256];
    EXPECT_EQ(_QN_GetHostNameFromUrl(&longHost[0], host, sizeof(host)), -EOVERFLOW);
}

// Holds a request message together with the strings and items it points to. Get fills the message
// from the current Ptrs, so it may be called again after another Add, as the test with 129 items
// does; the result is valid as long as this object lives.
struct DetectRequest {
    // A deque, since its elements stay in place when more are added at the end; a vector could
    // move them and leave Ptrs and the url pointers dangling.
    std::deque<IpDetectItem> Items;
    std::deque<std::string> Urls;
    std::vector<IpDetectItem *> Ptrs;
    IpDetectO2C Msg;
    DetectRequest &Add(uint32_t WanId, const std::string &Url)
    {
        Urls.push_back(Url);
        Items.emplace_back();
        ip_detect_item__init(&Items.back());
        Items.back().wanid = WanId;
        Items.back().url = &Urls.back()[0];
        Ptrs.push_back(&Items.back());
        return *this;
    }
    const IpDetectO2C *Get()
    {
        ip_detect__o2_c__init(&Msg);
        Msg.n_ipdetectitems = Ptrs.size();
        Msg.ipdetectitems = Ptrs.data();
        return &Msg;
    }
};

TEST(IpDetect, RequestsAreCheckedBeforeAnything)
{
    std::vector<uint8_t> room(sizeof(QN_IP_DETECT_CONF));
    QN_IP_DETECT_CONF *conf = reinterpret_cast<QN_IP_DETECT_CONF *>(room.data());
    DetectRequest full;
    for (int i = 0; i < QN_IP_DETECT_MAX; i++)
        full.Add(1, "http://d.example/");
    EXPECT_EQ(QN_PbToConfIpDetect(full.Get(), conf, "key"), 0);
    EXPECT_EQ(conf->IpdetectNum, 128U);
    full.Add(1, "http://d.example/");
    EXPECT_EQ(QN_PbToConfIpDetect(full.Get(), conf, "key"), -EINVAL) << "129 items";
    DetectRequest emptyUrl;
    emptyUrl.Add(1, "");
    EXPECT_EQ(QN_PbToConfIpDetect(emptyUrl.Get(), conf, "key"), -EINVAL);
    DetectRequest noKey;
    noKey.Add(3, "http://d.example/");
    // Fills the structure with a non-zero pattern first; an empty key afterwards must have been
    // written by the conversion.
    memset(conf, 0x55, sizeof(*conf));
    EXPECT_EQ(QN_PbToConfIpDetect(noKey.Get(), conf, nullptr), 0);
    EXPECT_STREQ(conf->IpdetectItem[0].BussinessKey, "") << "no business key: an empty one";
}

// The datapath's WAN table as IP detection reads it: WAN 1 in VPN 7, no other.
QN_ERR_T WanTable(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    QN_CONF_WAN req;
    memset(&req, 0, sizeof(req));
    // Takes no more than the structure holds and no more than was sent; a shorter payload leaves
    // the zeros of the memset.
    memcpy(&req, Msg->FlexBuf + QN_IMC_HDR_LEN, std::min<size_t>(hdr.PayloadBytes, sizeof(req)));
    if (req.CommConf.WanId != 1) {
        QN_ImcReplyInitHdr(Msg, -ENOENT);
        return -ENOENT;
    }
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    wan.CommConf.WanId = 1;
    wan.CommConf.VpnId = 7;
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, &wan, sizeof(wan));
}

class IpDetectFlow : public AcsTask {
protected:
    void SetUp() override
    {
        // Registered before AcsTask starts the server, so WAN requests find their handler from the
        // first one on, and removed after the server has stopped.
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, WanTable), 0);
        AcsTask::SetUp();
        // Taken after AcsTask::SetUp, so the copy holds the recording policy-probe hook. TearDown
        // puts this copy back first and AcsTask::TearDown then restores the original entry; the
        // other order would leave the recording hook in place.
        savedHooks_ = g_AgentCoreHooks;
        qnagenttest::BypassRecorderInstall();
    }
    void TearDown() override
    {
        g_AgentCoreHooks = savedHooks_;
        AcsTask::TearDown();
        QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
    }
    QN_AGENT_CORE_HOOKS savedHooks_;
    // The type-4 replies queued, as "<key>|<wan>|<url>|<result>", sorted (item threads race).
    static std::vector<std::string> WaitReplies(size_t N)
    {
        std::vector<std::string> got;
        qnagenttest::WaitUntil([&] {
            for (const qnagenttest::SentMsg &m : qnagenttest::TakeSent()) {
                if (!m || m->msgbase == nullptr || m->msgbase->ipdetectreply == nullptr)
                    continue;
                const IpDetectReplyC2O *r = m->msgbase->ipdetectreply;
                EXPECT_EQ(r->n_result, 1U) << "one item per reply";
                for (size_t i = 0; i < r->n_result; i++)
                    got.push_back(std::string(m->businesskey != nullptr ? m->businesskey : "(none)") + "|" +
                                  std::to_string(r->result[i]->wanid) + "|" + r->result[i]->url + "|" +
                                  std::to_string(r->result[i]->result));
            }
            return got.size() >= N;
        });
        std::sort(got.begin(), got.end());
        return got;
    }
};

TEST_F(IpDetectFlow, EachItemIsAnsweredAlone)
{
    TinyHttp http({{"ok", "up"}, {"empty", "<204>"}});
    DetectRequest req;
    // WAN 9 is missing from WanTable, so its item fails although the URL works; the 204 page gives
    // 100 and the page with a body 0.
    req.Add(1, http.Url("ok")).Add(1, http.Url("empty")).Add(9, http.Url("ok"));
    ASSERT_EQ(QN_StartIpDetect(req.Get(), "bk-1"), 0);
    EXPECT_EQ(WaitReplies(3),
              (std::vector<std::string>{"bk-1|1|" + http.Url("empty") + "|100", "bk-1|1|" + http.Url("ok") + "|0",
                                        "bk-1|9|" + http.Url("ok") + "|45"}));
    EXPECT_EQ(AcsFills(ImcRecorder::Requests()).front(), (std::vector<std::string>{"AcesIpdetect", "ip=127.0.0.1/32"}))
        << "the first URL's host, without its port";
    EXPECT_EQ(qnagenttest::BypassCalls(), "4294967295:AcesIpdetect:2;");

    // A URL of another scheme is answered 100 without being fetched: nothing reaches the local
    // service it names, and no local file is read.
    const int hits = http.Hits();
    const std::string dict = "dict://127.0.0.1:" + http.Url("").substr(17);
    DetectRequest other;
    other.Add(1, http.Url("ok")).Add(1, dict).Add(1, "file:///etc/hostname");
    ASSERT_EQ(QN_StartIpDetect(other.Get(), "bk-3"), 0);
    EXPECT_EQ(WaitReplies(3), (std::vector<std::string>{"bk-3|1|" + dict + "|100", "bk-3|1|file:///etc/hostname|100",
                                                        "bk-3|1|" + http.Url("ok") + "|0"}));
    EXPECT_EQ(http.Hits(), hits + 1) << "only the web address was fetched";

    // A first URL without a path: no access rule, every item answered 100.
    DetectRequest bad;
    // The rule is built from the first URL, and without a path no host is read from it, so the
    // second item is answered 100 as well, instead of the 45 that WAN 9 got above.
    bad.Add(1, "http://127.0.0.1").Add(9, http.Url("ok"));
    ASSERT_EQ(QN_StartIpDetect(bad.Get(), nullptr), 0);
    EXPECT_EQ(WaitReplies(2), (std::vector<std::string>{"|1|http://127.0.0.1|100", "|9|" + http.Url("ok") + "|100"}));

    // While closed, a request's thread answers nothing.
    QN_SetIpDetectCloseStatus(1);
    EXPECT_TRUE(QN_GetIpDetectColseStatus());
    std::vector<uint8_t> room(sizeof(QN_IP_DETECT_CONF));
    QN_IP_DETECT_CONF *conf = reinterpret_cast<QN_IP_DETECT_CONF *>(room.data());
    ASSERT_EQ(QN_PbToConfIpDetect(req.Get(), conf, "bk-2"), 0);
    // Called directly instead of through QN_StartIpDetect, so the work is done when it returns and
    // the empty queue is proof enough without waiting.
    EXPECT_EQ(_QN_ProcIpDetect(conf), 0);
    EXPECT_TRUE(qnagenttest::TakeSent().empty());
    QN_SetIpDetectCloseStatus(0);
    EXPECT_FALSE(QN_GetIpDetectColseStatus());
}

// The agent's exit cuts a detection the server holds and joins its threads: nothing is answered
// for it, since a cut says nothing of the WAN.
TEST_F(IpDetectFlow, TheExitCutsADetectionAndAnswersNothing)
{
    TinyHttp http({{std::string("held"), std::string("<hold>")}});
    DetectRequest req;
    req.Add(1, http.Url("held"));
    ASSERT_EQ(QN_StartIpDetect(req.Get(), "bk-4"), 0);
    ASSERT_TRUE(qnagenttest::WaitUntil([&] { return http.Hits() == 1; }));
    // At least one, not exactly one: the request and its item may each have a thread.
    EXPECT_GE(_QN_IpDetectThreadsRunning(), 1u);
    QN_IpDetectStop(TRUE);
    EXPECT_EQ(_QN_IpDetectThreadsRunning(), 0u) << "joined when the stop returns";
    EXPECT_TRUE(qnagenttest::TakeSent().empty());
    EXPECT_EQ(http.Hits(), 1) << "no further attempt";
}

} // namespace
