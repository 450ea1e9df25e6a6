// The access names' DNS analysis: the validity check, request and reply analysis over messages
// built byte by byte, malformed names included (pointer loops, long labels, cut-off labels).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "qnconn/acsname/qn_dns.h"
#include "tests/qnconn/dns_test_packet.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

using dnstest::Msg;
using dnstest::NameOf;

struct Reply {
    QN_DNS_DOMAIN_IP Answer{};
    QN_DNS_DOMAIN_IP Referral{};
    QN_DNS_CNAME_DOMAINS Cnames{};
    int Run(const Msg &M) { return QN_DnsReplyAnalysis(M.Hdr(), M.Len(), &Answer, &Referral, &Cnames); }
};

std::string Ip4(const QN_IP_TYPE_ADDR &A)
{
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(A.AddrType == QN_IN_ADDR_TYPE_IPV4 ? AF_INET : AF_INET6, &A.Addr, buf, sizeof(buf));
    return buf;
}

TEST(DnsValidity, HeaderAndCountsAgainstTheLength)
{
    struct Case {
        const char *What;
        Msg M;
        size_t Cut; // bytes taken from the message's end
        int Want;
    } cases[] = {
        {"11 bytes", Msg(false, 1), 1, -EINVAL},
        {"a 12-byte query with a question counted", Msg(false, 1), 0, -EINVAL},
        {"a request carrying an answer", Msg(false, 1, 1).Question("a.com", 1).A("1.2.3.4"), 0, -EINVAL},
        {"a reply without a question", Msg(true, 0, 1).A("1.2.3.4"), 0, -EINVAL},
        {"records that cannot fit", Msg(true, 1, 3).Question("a.com", 1).A("1.2.3.4"), 0, -EINVAL},
        {"a plain query", Msg(false, 1).Question("example.com", 1), 0, 0},
        {"the smallest question", Msg(false, 1).Bytes({1, 'a', 0, 0, 1}), 0, 0},
        {"a reply with its answer", Msg(true, 1, 1).Question("a.com", 1).A("1.2.3.4"), 0, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(QN_AcsNameCheckDnsPacketValid(c.M.Hdr(), c.M.Len() - c.Cut), c.Want) << c.What;
}

TEST(DnsName, MalformedNamesStayInsideThePayload)
{
    struct Case {
        const char *What;
        Msg M;
        int Want;
        const char *Domain;
    } cases[] = {
        {"a pointer to itself", Msg(false, 1).Ptr(12).U16(1).U16(1), -EINVAL, ""},
        {"two pointers to each other", Msg(false, 1).Ptr(14).Ptr(12).U16(1).U16(1), -EINVAL, ""},
        {"a label length of 64", Msg(false, 1).U8(64).Bytes(std::vector<uint8_t>(64, 'a')).U8(0).U16(1).U16(1), -EINVAL,
         ""},
        {"a label length of 128", Msg(false, 1).U8(128).Bytes(std::vector<uint8_t>(20, 'a')).U16(1).U16(1), -EINVAL,
         ""},
        {"the root name", Msg(false, 1).Name("").U16(1).U16(1), -EINVAL, ""},
        {"a label running past the payload", Msg(false, 1).U8(40).Bytes({'a', 'b', 'c', 0, 1}), -EINVAL, ""},
        {"a pointer past the payload", Msg(false, 1).Ptr(300).U16(1).U16(1), -EINVAL, ""},
        {"a pointer cut after its first byte", Msg(false, 1).Labels("ab").U8(0xC0), -EINVAL, ""},
        {"255 characters", Msg(false, 1).Question(NameOf({63, 63, 63, 63}), 1), 0, nullptr},
        {"256 characters", Msg(false, 1).Question(NameOf({63, 63, 63, 62, 1}), 1), -EINVAL, ""},
        {"a name continued through a pointer", Msg(false, 1).Labels("www").Ptr(22).U16(1).U16(1).Name("example.com"), 0,
         "www.example.com"},
        {"letters as they stand", Msg(false, 1).Question("Mail.Example.COM", 1), 0, "Mail.Example.COM"},
    };
    for (auto &c : cases) {
        QN_DNS_DOMAIN_INFO info{};
        EXPECT_EQ(QN_DnsRequestAnalysis(c.M.Hdr(), c.M.Len(), &info), c.Want) << c.What;
        if (c.Want == 0) {
            EXPECT_EQ(info.Flags & QN_DNS_DOMAIN_VALID, QN_DNS_DOMAIN_VALID) << c.What;
            if (c.Domain != nullptr)
                EXPECT_STREQ(info.Domain, c.Domain) << c.What;
            else
                EXPECT_EQ(strlen(info.Domain), 255U) << c.What;
        }
    }
}

TEST(DnsRequest, QueryTypes)
{
    struct Case {
        uint16_t QType;
        int Want;
        bool Domain;
        uint32_t A, AAAA;
    } cases[] = {
        {1, 0, true, 1, 0},         {28, 0, true, 0, 1},         {33, 0, true, 0, 0},       {64, 0, true, 0, 0},
        {65, 0, true, 0, 0},        {5, 0, true, 0, 0},          {15, 0, false, 0, 0},      {16, 0, false, 0, 0},
        {255, 0, false, 0, 0},      {32769, 0, false, 0, 0},     {0, -EINVAL, false, 0, 0}, {99, -EINVAL, false, 0, 0},
        {40, -EINVAL, false, 0, 0}, {258, -EINVAL, false, 0, 0},
    };
    for (auto &c : cases) {
        Msg m(false, 1);
        m.Question("example.com", c.QType);
        QN_DNS_DOMAIN_INFO info{};
        EXPECT_EQ(QN_DnsRequestAnalysis(m.Hdr(), m.Len(), &info), c.Want) << c.QType;
        EXPECT_EQ((info.Flags & QN_DNS_DOMAIN_VALID) != 0, c.Domain) << c.QType;
        EXPECT_EQ(info.HasTypeA, c.A) << c.QType;
        EXPECT_EQ(info.HasType4A, c.AAAA) << c.QType;
    }
    Msg none(false, 0);
    QN_DNS_DOMAIN_INFO info{};
    EXPECT_EQ(QN_DnsRequestAnalysis(none.Hdr(), none.Len(), &info), -EINVAL);
    EXPECT_EQ(QN_DnsRequestAnalysis(none.Hdr(), 4, &info), -EINVAL);
}

TEST(DnsReply, AnswersAndTheirTtls)
{
    Reply r;
    Msg m(true, 1, 4);
    m.Question("example.com", 1)
        .A("192.0.2.1", 300)
        .Rr(16, 5, {3, 'a', 'b', 'c'})
        .AAAA("2001:db8::1", 7)
        .A("192.0.2.2", 0);
    ASSERT_EQ(r.Run(m), 0);
    EXPECT_STREQ(r.Answer.Domain, "example.com");
    EXPECT_STREQ(r.Referral.Domain, "example.com");
    ASSERT_EQ(r.Answer.IpNum, 3U);
    EXPECT_EQ(Ip4(r.Answer.Ip[0]), "192.0.2.1");
    EXPECT_EQ(r.Answer.Ttl[0], 300U);
    EXPECT_EQ(r.Answer.Ip[1].AddrType, QN_IN_ADDR_TYPE_IPV6);
    EXPECT_EQ(Ip4(r.Answer.Ip[1]), "2001:db8::1");
    EXPECT_EQ(r.Answer.Ttl[1], 7U);
    EXPECT_EQ(r.Answer.HasTypeA, 1U);
    EXPECT_EQ(r.Answer.HasType4A, 1U);
    EXPECT_EQ(r.Referral.IpNum, 0U);
}

TEST(DnsReply, Outcomes)
{
    auto seventyA = [] {
        Msg m(true, 1, 70);
        m.Question("many.example", 1);
        for (int i = 0; i < 70; i++)
            m.A(("10.0.0." + std::to_string(i)).c_str());
        return m;
    };
    auto nineCnames = [] {
        Msg m(true, 1, 9);
        m.Question("c.example", 5);
        for (int i = 0; i < 9; i++)
            m.Cname("t" + std::to_string(i) + ".example");
        return m;
    };
    struct Case {
        const char *What;
        Msg M;
        int Want;
        uint32_t AnswerIps, ReferralIps, Cnames;
    } cases[] = {
        {"an A record of 16 bytes",
         Msg(true, 1, 2).Question("a.com", 1).A("1.1.1.1").Rr(1, 9, std::vector<uint8_t>(16)), -EINVAL, 1, 0, 0},
        {"an AAAA record of 4 bytes", Msg(true, 1, 1).Question("a.com", 28).Rr(28, 9, {1, 2, 3, 4}), -EINVAL, 0, 0, 0},
        {"70 A records keep 64", seventyA(), 0, 64, 0, 0},
        {"9 CNAMEs keep 8", nineCnames(), 0, 0, 0, 8},
        {"a last CNAME that cannot be read", Msg(true, 1, 2).Question("a.com", 1).A("1.1.1.1").Rr(5, 9, {0}), -EINVAL,
         1, 0, 0},
        {"the same CNAME followed by a record",
         Msg(true, 1, 3).Question("a.com", 1).Rr(5, 9, {0}).A("1.1.1.1").A("1.1.1.2"), 0, 2, 0, 0},
        {"a CNAME whose RDLENGTH reaches past the message",
         Msg(true, 1, 1).Question("a.com", 5).Ptr(12).U16(5).U16(1).U32(9).U16(200).Labels("x"), -EINVAL, 0, 0, 0},
        {"a CNAME whose name runs on past its data", Msg(true, 1, 1).Question("a.com", 5).Rr(5, 9, {3, 'x', 'y'}),
         -EINVAL, 0, 0, 0},
        {"a referral: glue in the additional section",
         Msg(true, 1, 0, 1, 2)
             .Question("a.com", 1)
             .Rr(2, 9, {2, 'n', 's', 0xC0, 12})
             .A("192.0.2.53")
             .AAAA("2001:db8::53"),
         0, 0, 2, 0},
        {"a referral with an EDNS OPT record after its glue",
         Msg(true, 1, 0, 1, 2)
             .Question("a.com", 1)
             .Rr(2, 9, {2, 'n', 's', 0xC0, 12})
             .A("192.0.2.53")
             .Name("")
             .U16(41)
             .U16(1232)
             .U32(0)
             .U16(0),
         0, 0, 1, 0},
        {"a referral to the root servers",
         Msg(true, 1, 0, 1, 1).Question("a.com", 1).Name("").U16(2).U16(1).U32(9).U16(6).Name("a.rs").A("192.0.2.54"),
         0, 0, 1, 0},
        {"only an authority section", Msg(true, 1, 0, 1).Question("a.com", 1).Rr(2, 9, {2, 'n', 's', 0}), -EINVAL, 0, 0,
         0},
        {"an MX reply fills nothing", Msg(true, 1, 1).Question("a.com", 15).Rr(15, 9, {0, 1, 0}), 0, 0, 0, 0},
        {"a question type of 99", Msg(true, 1, 1).Question("a.com", 99).A("1.1.1.1"), -EINVAL, 0, 0, 0},
        {"no records at all", Msg(true, 1).Question("a.com", 1), -EINVAL, 0, 0, 0},
        {"the root name as CNAME target", Msg(true, 1, 1).Question("a.com", 5).Rr(5, 9, {0}), -EINVAL, 0, 0, 0},
        {"two questions of different length",
         Msg(true, 2, 1).Question("short.example", 1).Question("a-much-longer-name.example", 1).A("198.51.100.7"), 0, 1,
         0, 0},
        {"a second question that runs past the message", Msg(true, 2, 1).Question("a.com", 1).Labels("abc"), -EINVAL, 0,
         0, 0},
    };
    for (auto &c : cases) {
        Reply r;
        EXPECT_EQ(r.Run(c.M), c.Want) << c.What;
        EXPECT_EQ(r.Answer.IpNum, c.AnswerIps) << c.What;
        EXPECT_EQ(r.Referral.IpNum, c.ReferralIps) << c.What;
        EXPECT_EQ(r.Cnames.CnameNum, c.Cnames) << c.What;
    }
}

TEST(DnsReply, CnameTargetsCarryTheirExpiry)
{
    Msg m(true, 1, 2);
    m.Question("www.example.com", 1).Cname("edge.cdn.example", 120).A("203.0.113.9");
    Reply r;
    uint64_t before = QN_GetCurrentTime();
    ASSERT_EQ(r.Run(m), 0);
    ASSERT_EQ(r.Cnames.CnameNum, 1U);
    EXPECT_STREQ(r.Cnames.Cname[0].Domain, "edge.cdn.example");
    EXPECT_EQ(r.Cnames.Cname[0].Flags & QN_DNS_CNAME_VALID, QN_DNS_CNAME_VALID);
    EXPECT_GE(r.Cnames.Cname[0].ExpireTime, before + 120000);
    EXPECT_EQ(r.Answer.IpNum, 1U);
}

// Every prefix of a valid reply is analysed without reading past it.
TEST(DnsReply, EveryTruncationIsRefusedInBounds)
{
    Msg m(true, 1, 3);
    m.Question("www.example.com", 1).Cname("edge.example", 30).A("203.0.113.9").AAAA("2001:db8::9");
    for (size_t len = 0; len < m.Len(); len++) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
        memcpy(copy.get(), m.B.data(), len);
        QN_DNS_DOMAIN_IP a{}, n{};
        QN_DNS_CNAME_DOMAINS c{};
        QN_DNS_DOMAIN_INFO info{};
        const auto *h = reinterpret_cast<const QN_DNS_HEADER *>(copy.get());
        if (len < QN_DNS_HEADER_LEN) {
            EXPECT_EQ(QN_AcsNameCheckDnsPacketValid(h, len), -EINVAL) << len;
            EXPECT_EQ(QN_DnsRequestAnalysis(h, len, &info), -EINVAL) << len;
        }
        EXPECT_NE(QN_DnsReplyAnalysis(h, len, &a, &n, &c), 0) << len;
    }
}

} // namespace
