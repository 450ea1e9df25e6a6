// The URL builders and the two domain operations of the HTTP(S) probe, which the probe task
// engine uses too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeHttp.h"

namespace {

QN_IN6_ADDR V6(const char *Text)
{
    QN_IN6_ADDR a = {};
    EXPECT_EQ(inet_pton(AF_INET6, Text, a.In6.U6Addr8), 1) << Text;
    return a;
}

TEST(ProbeHttpUrl, Builders)
{
    const QN_IN6_ADDR doc = V6("2001:db8::1");
    const QN_IN6_ADDR mapped = V6("::ffff:10.1.2.3");
    struct Case {
        const char *Name;
        std::function<QN_ERR_T(char *, size_t)> Build;
        const char *Want;
    };
    const Case cases[] = {
        {"http domain", [](char *u, size_t n) { return QN_CreateHttpURLByDomain("example.test", u, n); },
         "http://example.test"},
        {"https domain", [](char *u, size_t n) { return QN_CreateHttpsURLByDomain("example.test", u, n); },
         "https://example.test"},
        {"ipv4 with port, most significant byte first",
         [](char *u, size_t n) { return QN_CreateHttpURLByDstIpAndPort(0x0A000102, 8080, u, n); },
         "http://10.0.1.2:8080"},
        {"ipv4 port 0 leaves the port out",
         [](char *u, size_t n) { return QN_CreateHttpsURLByDstIpAndPort(0xC0A80001, 0, u, n); }, "https://192.168.0.1"},
        {"ipv6 compressed in brackets",
         [&](char *u, size_t n) { return QN_CreateHttpURLByDstIpv6AndPort(&doc, 443, u, n); },
         "http://[2001:db8::1]:443"},
        {"ipv6 port 0", [&](char *u, size_t n) { return QN_CreateHttpsURLByDstIpv6AndPort(&doc, 0, u, n); },
         "https://[2001:db8::1]"},
        {"ipv4-mapped keeps its dotted tail",
         [&](char *u, size_t n) { return QN_CreateHttpURLByDstIpv6AndPort(&mapped, 0, u, n); },
         "http://[::ffff:10.1.2.3]"},
    };
    for (const Case &c : cases) {
        char url[4096];
        ASSERT_EQ(c.Build(url, sizeof(url)), 0) << c.Name;
        EXPECT_STREQ(url, c.Want) << c.Name;
        // Exactly enough room, then one byte short: truncated and terminated.
        const size_t need = strlen(c.Want) + 1;
        char exact[4096];
        EXPECT_EQ(c.Build(exact, need), 0) << c.Name;
        EXPECT_STREQ(exact, c.Want) << c.Name;
        char shortBuf[4096];
        EXPECT_EQ(c.Build(shortBuf, need - 1), -EOVERFLOW) << c.Name;
        EXPECT_EQ(std::string(shortBuf), std::string(c.Want, need - 2)) << c.Name;
        EXPECT_EQ(c.Build(shortBuf, 0), -EOVERFLOW) << c.Name;
    }
}

TEST(ProbeHttpUrl, DomainFromUrl)
{
    struct Case {
        const char *Url;
        size_t Room;
        QN_ERR_T Result;
        const char *Domain;
    };
    const Case cases[] = {
        {"http://example.test/a/b", 64, 0, "example.test"},
        {"https://www.example.test", 64, 0, "www.example.test"},
        {"https://example.test:8443/x", 64, 0, "example.test:8443"},
        {"http://user@example.test?q=1", 64, 0, "user@example.test?q=1"},
        // "http://" later in an https URL: cut 7 characters in, and its first "/" ends the domain.
        {"https://a.test/?next=http://b.test/", 64, 0, ""},
        {"ftp://example.test/", 64, -EINVAL, nullptr},
        // The rest of the URL, its path included, must fit before it is cut.
        {"http://example.test/", 13, -ENOBUFS, nullptr},
        {"http://example.test/", 14, 0, "example.test"},
    };
    for (const Case &c : cases) {
        char out[64] = "untouched";
        EXPECT_EQ(QN_GetDomainFromUrl(out, c.Room, c.Url, strlen(c.Url)), c.Result) << c.Url;
        if (c.Domain != nullptr) {
            EXPECT_STREQ(out, c.Domain) << c.Url;
        }
    }
    char out[8];
    EXPECT_EQ(QN_GetDomainFromUrl(nullptr, 8, "http://a", 8), -EINVAL);
    EXPECT_EQ(QN_GetDomainFromUrl(out, 0, "http://a", 8), -EINVAL);
    EXPECT_EQ(QN_GetDomainFromUrl(out, 8, "http://a", 0), -EINVAL);
    EXPECT_EQ(QN_GetDomainFromUrl(out, 8, nullptr, 8), -EINVAL);
}

TEST(ProbeHttpUrl, DomainsEqual)
{
    struct Case {
        const char *A;
        const char *B;
        BOOL Equal;
    };
    const Case cases[] = {
        {"example.test", "www.example.test", TRUE},
        {"cdn.example.test", "example.test", TRUE},
        {"badexample.test", "example.test", TRUE},            // no label boundaries
        {"example.test.example.test", "example.test", FALSE}, // the first occurrence is not at the end
        {"example.test:8080", "example.test", FALSE},
        {"example.test", "example.tes", FALSE},
        {"Example.test", "example.test", FALSE}, // case-sensitive
        {"", "example.test", FALSE},
        {"example.test", "", FALSE},
        {"a.test", "a.test", TRUE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QN_AreDomainsEqual(c.A, strlen(c.A) + 1, c.B, strlen(c.B) + 1), c.Equal) << c.A << " / " << c.B;
        EXPECT_EQ(QN_AreDomainsEqual(c.B, strlen(c.B) + 1, c.A, strlen(c.A) + 1), c.Equal) << c.B << " / " << c.A;
    }
    EXPECT_FALSE(QN_AreDomainsEqual(nullptr, 4, "a", 1));
    EXPECT_FALSE(QN_AreDomainsEqual("a", 0, "a", 1));
}

} // namespace
