// The IP filter read from filterConfig.conf, the device identity and the set names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLan.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"
#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "ipset/src/qn_ipset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbToConfNetioLan.h"
#include "tests/cpe-agent/revalidate_peer.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using qnagenttest::ImcRecorder;

// One decoded entry of a filter payload, as text.
std::vector<std::string> Entries(const std::vector<uint8_t> &Payload)
{
    // A payload is a 32-bit count followed by records of 20 bytes, so two entries take 4 + 40 = 44
    // bytes. One too short for its count decodes to nothing, which makes it look like an empty
    // list; callers that care check the size themselves.
    std::vector<std::string> out;
    if (Payload.size() < 4)
        return out;
    uint32_t cnt = 0;
    memcpy(&cnt, Payload.data(), 4);
    EXPECT_EQ(Payload.size(), 4 + 20ULL * cnt);
    // The second condition keeps the loop inside the payload even if the count is wrong, since the
    // size check above only records a failure and goes on. 20ULL makes the product 64 bits wide,
    // so a huge count cannot wrap round to a small size.
    for (uint32_t i = 0; i < cnt && 4 + 20ULL * (i + 1) <= Payload.size(); i++) {
        QN_CONF_IP_MASK m;
        // The record is copied out because its place in the byte buffer need not be aligned for
        // the struct.
        memcpy(&m, Payload.data() + 4 + 20 * i, sizeof(m));
        char text[64];
        if (m.IpType == 0) {
            uint32_t be = htonl(m.Ip);
            inet_ntop(AF_INET, &be, text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &m.Ip6, text, sizeof(text));
        }
        EXPECT_EQ(m.Reserved[0] | m.Reserved[1], 0);
        out.push_back(std::string(text) + "/" + std::to_string(m.Mask) + (m.IpType == 0 ? " v4" : " v6"));
    }
    return out;
}

using Texts = std::vector<std::string>;

// Each row gives one file text with the lists it must yield or the words its refusal must contain.
// Entries are compared in order with their family, so the rows also fix that IPv4 entries come
// before IPv6 ones, whatever the order of the keys in the text.
TEST(IpFilterFromText, ConversionTable)
{
    struct Case {
        const char *Name;
        std::string Json;
        int Ret;
        Texts Inclusive;
        Texts Exclusive;
        const char *WhyHas;
    };
    const std::string longV4 = "1.2.3.4/0000000024"; // 18 characters: fits
    // Prefixes are read with C's number bases: "010" is octal and gives 8, "0x10" gives 16. The
    // index in a reason counts the entries kept, not the places in the file: in the row with the
    // overlong text, that text and the null drop out, longV4 becomes entry 0 and the 5, fourth in
    // the file, is reported as blackIpSet[1].
    const Case cases[] = {
        {"not json", "{\"ipSetMode\":", -EINVAL, {}, {}, "not JSON"},
        {"trailing bytes", "{\"ipSetMode\":1} x", -EINVAL, {}, {}, "not JSON"},
        {"top-level array", "[1,2]", -EINVAL, {}, {}, "ipSetMode"},
        {"plain value", "7", -EINVAL, {}, {}, "ipSetMode"},
        {"mode as object", "{\"ipSetMode\":{}}", -EINVAL, {}, {}, "ipSetMode"},
        {"mode 2", "{\"ipSetMode\":2}", -EINVAL, {}, {}, "neither 0 nor 1"},
        {"mode 1 alone sends both lists empty", "{\"ipSetMode\":1}", 0, {}, {}, ""},
        {"mode 0, black only",
         "{\"ipSetMode\":0,\"blackIpSet\":[\"1.2.3.4\"],\"whiteIpSet\":[]}",
         0,
         {},
         {"1.2.3.4/32 v4"},
         ""},
        {"mode 1 ignores the black lists",
         "{\"ipSetMode\":1,\"blackIpSet\":[\"1.2.3.4\"],\"whiteIpSet\":[\"10.0.0.0/8\"]}",
         0,
         {"10.0.0.0/8 v4"},
         {},
         ""},
        {"IPv4 first, then IPv6",
         "{\"ipSetMode\":1,\"whiteIpv6Set\":[\"2001:db8::/32\",\"::1\"],\"whiteIpSet\":[\"10.0.0.0/010\"]}",
         0,
         {"10.0.0.0/8 v4", "2001:db8::/32 v6", "::1/128 v6"},
         {},
         ""},
        {"hex prefix", "{\"ipSetMode\":1,\"whiteIpSet\":[\"10.0.0.0/0x10\"]}", 0, {"10.0.0.0/16 v4"}, {}, ""},
        {"prefix 33", "{\"ipSetMode\":1,\"whiteIpSet\":[\"10.0.0.0/33\"]}", -EINVAL, {}, {}, "whiteIpSet[0]"},
        {"prefix without number", "{\"ipSetMode\":1,\"whiteIpSet\":[\"10.0.0.0/\"]}", -EINVAL, {}, {}, "prefix"},
        {"IPv6 prefix 129",
         "{\"ipSetMode\":1,\"whiteIpSet\":[\"1.1.1.1\"],\"whiteIpv6Set\":[\"::/129\"]}",
         -EINVAL,
         {},
         {},
         "whiteIpv6Set[0]"},
        {"IPv6 under the IPv4 key",
         "{\"ipSetMode\":1,\"whiteIpSet\":[\"1.2.3.4\",\"::1/64\"]}",
         -EINVAL,
         {},
         {},
         "whiteIpSet[1]"},
        {"IPv6 entries alone are sent",
         "{\"ipSetMode\":1,\"whiteIpv6Set\":[\"::1\"],\"whiteIpSet\":[]}",
         0,
         {"::1/128 v6"},
         {},
         ""},
        {"a bad IPv6 entry of a list without IPv4 entries refuses the file",
         "{\"ipSetMode\":0,\"blackIpv6Set\":[\"zz\"],\"whiteIpSet\":[\"1.1.1.1\"]}",
         -EINVAL,
         {},
         {},
         "blackIpv6Set[0]"},
        {"overlong, null and non-text elements are skipped",
         "{\"ipSetMode\":0,\"blackIpSet\":[\"1.2.3.4/000000000024\",null,\"" + longV4 + "\",5],\"whiteIpSet\":null}",
         -EINVAL, // 5 is kept as the text "5", which is no address
         {},
         {},
         "blackIpSet[1]"},
        {"lists of the wrong type are skipped",
         "{\"ipSetMode\":0,\"blackIpSet\":\"1.2.3.4\",\"whiteIpSet\":{\"a\":1},\"whiteIpv6Set\":7}",
         0,
         {},
         {},
         ""},
        {"control characters of an entry are not shown as they are",
         "{\"ipSetMode\":1,\"whiteIpSet\":[\"1.2.3.4\\n/x\"]}",
         -EINVAL,
         {},
         {},
         "\"1.2.3.4?/x\""},
        {"mode as text", "{\"ipSetMode\":\"1\",\"whiteIpSet\":[\" 1.2.3.4 \"]}", 0, {"1.2.3.4/32 v4"}, {}, ""},
    };
    for (const Case &c : cases) {
        QnIpFilterRecords out;
        std::string why;
        EXPECT_EQ(QN_AgentIpFilterFromText(c.Json.data(), c.Json.size(), &out, &why), c.Ret) << c.Name;
        // Rows that succeed have an empty WhyHas, which find() locates in any text, so the check
        // means something only for refusals.
        EXPECT_NE(why.find(c.WhyHas), std::string::npos) << c.Name << ": " << why;
        if (c.Ret != 0) {
            EXPECT_TRUE(out.Inclusive.empty() && out.Exclusive.empty()) << c.Name;
            continue;
        }
        // Each load replaces the datapath's list: both go out, an empty one as its count alone.
        EXPECT_GE(out.Inclusive.size(), 4u) << c.Name;
        EXPECT_GE(out.Exclusive.size(), 4u) << c.Name;
        EXPECT_EQ(Entries(out.Inclusive), c.Inclusive) << c.Name;
        EXPECT_EQ(Entries(out.Exclusive), c.Exclusive) << c.Name;
    }
}

TEST(IpFilterFromText, OverlongTextIsSkippedAndOverflowTruncated)
{
    // A 19-character IPv4 text is skipped, the next one read.
    std::string json = "{\"ipSetMode\":1,\"whiteIpSet\":[\"1.2.3.4/00000000024\",\"5.6.7.8\"]}";
    QnIpFilterRecords out;
    // The last argument is null here: the reason is optional. The same output object is used again
    // below, so the second reading also has to replace what the first one left.
    ASSERT_EQ(QN_AgentIpFilterFromText(json.data(), json.size(), &out, nullptr), 0);
    EXPECT_EQ(Entries(out.Inclusive), Texts({"5.6.7.8/32 v4"}));

    // 100001 entries: the first 100000 are taken.
    json = "{\"ipSetMode\":1,\"whiteIpSet\":[";
    for (uint32_t i = 0; i <= QN_IP_FILTER_LIST_MAX; i++) {
        if (i != 0)
            json += ',';
        json += "\"10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + "\"";
    }
    json += "]}";
    ASSERT_EQ(QN_AgentIpFilterFromText(json.data(), json.size(), &out, nullptr), 0);
    uint32_t cnt = 0;
    memcpy(&cnt, out.Inclusive.data(), 4);
    // The count in the payload has to be the shortened one, and the size must agree with it: 4 +
    // 20 * 100000 = 2000004 bytes.
    EXPECT_EQ(cnt, QN_IP_FILTER_LIST_MAX);
    EXPECT_EQ(out.Inclusive.size(), 4 + 20ULL * QN_IP_FILTER_LIST_MAX);
}

// A missing file, a directory and a symbolic link all answer -EINVAL, so only the reason text
// tells them apart.
TEST(IpFilterRead, FileRefusalsNameTheReason)
{
    qnagenttest::TempDir dir;
    QnIpFilterRecords out;
    std::string why;
    EXPECT_EQ(QN_AgentIpFilterRead(dir.file("filterConfig.conf").c_str(), &out, &why), -EINVAL);
    EXPECT_EQ(why, "missing");
    EXPECT_EQ(QN_AgentIpFilterRead(dir.path().c_str(), &out, &why), -EINVAL);
    EXPECT_FALSE(why.empty());
    const std::string link = dir.file("link.conf");
    qnagenttest::WriteFile(dir.file("real.conf"), "{\"ipSetMode\":1}");
    // The link leads to a file that is valid in itself. Reading that file directly at the end
    // succeeds, which shows that the refusal is for the link and not for the content.
    ASSERT_EQ(symlink(dir.file("real.conf").c_str(), link.c_str()), 0);
    EXPECT_EQ(QN_AgentIpFilterRead(link.c_str(), &out, &why), -EINVAL);
    EXPECT_NE(why.find("link"), std::string::npos) << why;
    EXPECT_EQ(QN_AgentIpFilterRead(dir.file("real.conf").c_str(), &out, &why), 0);
}

// A list of N texts, the longest of their family (valid entries), written as the file's Layout
// says: compactly, or pretty-printed with four blanks an indentation level.
std::string FilterList(const char *Key, uint32_t N, bool V6, bool Pretty, bool Last)
{
    // Both texts are the longest of their family: 18 characters for IPv4, which is also the
    // longest the reader keeps, and 49 for IPv6 with its last 32 bits in dotted form. With their
    // quotes they take 20 and 51 bytes.
    const std::string entry = V6 ? "\"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128\"" : "\"255.255.255.255/32\"";
    std::string out = Pretty ? std::string("    \"") + Key + "\": [\n" : std::string("\"") + Key + "\":[";
    // The 10 extra bytes for an entry are the pretty layout's eight blanks, comma and line break,
    // so the text grows without being moved on the way.
    out.reserve(out.size() + static_cast<size_t>(N) * (entry.size() + 10));
    for (uint32_t i = 0; i < N; i++) {
        if (Pretty)
            out += "        ";
        out += entry;
        // JSON allows no comma after the last entry, nor after the last list of the object; the
        // second case is what Last is for.
        if (i + 1 < N)
            out += ',';
        if (Pretty)
            out += '\n';
    }
    out += Pretty ? "    ]" : "]";
    if (!Last)
        out += ',';
    if (Pretty)
        out += '\n';
    return out;
}

uint32_t CountOf(const std::vector<uint8_t> &Payload)
{
    // A payload too short to hold a count gives 0, the same as an empty list.
    uint32_t cnt = 0;
    if (Payload.size() >= 4)
        memcpy(&cnt, Payload.data(), 4);
    return cnt;
}

// A legal file is read whatever its layout: four full lists of the longest texts pretty-printed
// (some 18 MB) as well as compactly written.
TEST(IpFilterRead, FourFullListsAreReadPrettyPrintedOrNot)
{
    qnagenttest::TempDir dir;
    for (bool pretty : {true, false}) {
        SCOPED_TRACE(pretty ? "pretty-printed" : "compact");
        const char *nl = pretty ? "\n" : "";
        // With mode 0 all four lists count, so each payload should hold 100000 IPv4 and 100000
        // IPv6 entries. The pretty layout comes to 100000 * (30 + 61 + 30 + 61) bytes, about 18.2
        // million.
        const std::string text = std::string("{") + nl + (pretty ? "    \"ipSetMode\": 0,\n" : "\"ipSetMode\":0,") +
                                 FilterList("blackIpSet", QN_IP_FILTER_LIST_MAX, false, pretty, false) +
                                 FilterList("blackIpv6Set", QN_IP_FILTER_LIST_MAX, true, pretty, false) +
                                 FilterList("whiteIpSet", QN_IP_FILTER_LIST_MAX, false, pretty, false) +
                                 FilterList("whiteIpv6Set", QN_IP_FILTER_LIST_MAX, true, pretty, true) + "}\n";
        // This guards the test itself: were the generated text to shrink below 16 MiB, the reading
        // would no longer show that large files are taken.
        if (pretty) {
            EXPECT_GT(text.size(), 16U << 20);
        }
        const std::string path = dir.file("filterConfig.conf");
        qnagenttest::WriteFile(path, text);
        QnIpFilterRecords out;
        std::string why;
        ASSERT_EQ(QN_AgentIpFilterRead(path.c_str(), &out, &why), 0) << why << " (" << text.size() << " bytes)";
        EXPECT_EQ(CountOf(out.Inclusive), 2 * QN_IP_FILTER_LIST_MAX);
        EXPECT_EQ(CountOf(out.Exclusive), 2 * QN_IP_FILTER_LIST_MAX);
        // The size is 4 + 20 * 200000 = 4000004 bytes. The limit holds for each key on its own, so
        // two full lists may share one payload.
        EXPECT_EQ(out.Inclusive.size(), 4 + 20ULL * 2 * QN_IP_FILTER_LIST_MAX);
    }
}

// A list longer than the limit is read up to it, as a short file's is, however long the file
// grows by it; a file whose content passes what the lists can hold, or whose size passes any
// layout of them, is refused with its reason.
TEST(IpFilterRead, LongerListsAreTakenUpToTheLimitAndOverlargeFilesRefused)
{
    qnagenttest::TempDir dir;
    const std::string path = dir.file("filterConfig.conf");
    // At 21 bytes an entry, 20 for the quoted text and one for the comma, the list is ten times
    // over the limit. The short IPv6 list after it shows that the rest of the long one is passed
    // over and the reading goes on behind it.
    const uint32_t n = 1000000; // 21 MB written compactly
    qnagenttest::WriteFile(path, "{\"ipSetMode\":1," + FilterList("whiteIpSet", n, false, false, false) +
                                     "\"whiteIpv6Set\":[\"::1\"]}");
    QnIpFilterRecords out;
    std::string why;
    ASSERT_EQ(QN_AgentIpFilterRead(path.c_str(), &out, &why), 0) << why;
    EXPECT_EQ(CountOf(out.Inclusive), QN_IP_FILTER_LIST_MAX + 1) << "100000 IPv4 entries, then the IPv6 one";
    EXPECT_EQ(Entries(out.Inclusive).back(), "::1/128 v6") << "the key after the long list is still read";

    // 40 MiB of a key nobody reads: more than four lists can hold.
    qnagenttest::WriteFile(path, "{\"ipSetMode\":1,\"other\":\"" + std::string(40U << 20, 'x') + "\"}");
    // The text is valid JSON with a valid mode, so the amount of content alone is what refuses it.
    EXPECT_EQ(QN_AgentIpFilterRead(path.c_str(), &out, &why), -EINVAL);
    EXPECT_NE(why.find("more than its lists can"), std::string::npos) << why;
    // A file larger than any layout of the lists (sparse: nothing is written).
    {
        // Opening for writing first cuts the 40 MiB file to nothing; ftruncate then sets a size
        // one byte past the raw limit without storing data. The expected reason is the size and
        // not a JSON error, although the file holds nothing but zero bytes.
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(QN_IP_FILTER_RAW_MAX) + 1), 0);
        fclose(f);
    }
    EXPECT_EQ(QN_AgentIpFilterRead(path.c_str(), &out, &why), -EINVAL);
    EXPECT_NE(why.find("larger than its limit"), std::string::npos) << why;
}

// What the reader keeps of the file's text: the tokens, a blank between two words or numbers,
// strings and comments whole, and no entry of a top-level list past the one that tells the
// reader the list is longer; fed in any pieces, the same.
TEST(IpFilterCompactor, KeepsWhatTheReadingNeeds)
{
    // Blanks go unless dropping them would change the tokens: "[1 2]" would turn into the single
    // number 12, and "/ /" into the start of a comment. Text in single or double quotes is left
    // alone, including an escaped quote inside it.
    struct Case {
        const char *Text;
        const char *Want;
    } cases[] = {
        {" { \"a\" :\n\t[ 1 , 2 ] }\n", "{\"a\":[1,2]}"},
        {"{\"a\": \" x  y \"}", "{\"a\":\" x  y \"}"},
        {"{'a b' : 'c \" d'}", "{'a b':'c \" d'}"},
        {"{\"a\\\" b\" : 1}", "{\"a\\\" b\":1}"},
        {"[1 2]", "[1 2]"},
        {"{\"a\": tr ue, \"b\": - Infinity}", "{\"a\":tr ue,\"b\":- Infinity}"},
        {"{\"a\": 1 /* c  c */ , \"b\" // x y\n : 2}", "{\"a\":1/* c  c */,\"b\"// x y\n:2}"},
        {"{\"a\":/* **/ 1 , \"b\" : 2 */ 3}", "{\"a\":/* **/ 1 , \"b\" : 2 */3}"}, // "**/" ends none
        {"{\"a\": / / 1}", "{\"a\":/ /1}"},
        {"{\"a\": / * 1}", "{\"a\":/ *1}"},
        {"{\"a\":1} /", "{\"a\":1}/"},
        {"{\"a\":1} // open", "{\"a\":1}// open"},
    };
    for (const Case &c : cases) {
        // The same text goes in once as a whole and once byte by byte. The second way cuts every
        // escape, comment mark and run of blanks in two, so whatever the compactor must remember
        // has to survive from one Feed to the next.
        QnIpFilterCompactor whole, bytes;
        ASSERT_TRUE(whole.Feed(c.Text, strlen(c.Text)));
        for (const char *p = c.Text; *p != '\0'; p++)
            ASSERT_TRUE(bytes.Feed(p, 1));
        EXPECT_EQ(whole.Finish(), c.Want) << c.Text;
        EXPECT_EQ(bytes.Finish(), c.Want) << c.Text;
        // None of these lists comes near the limit, so nothing may be reported as left out.
        EXPECT_FALSE(whole.Cut());
    }

    // A top-level list keeps one entry past the limit; a list inside it, and the keys after it,
    // are kept whole.
    std::string text = "{\"l\":[[0,1,2],";
    for (uint32_t i = 1; i < QN_IP_FILTER_LIST_MAX + 50; i++)
        text += "\"x,]\",";
    // The last entry is past the limit and holds an object with a list inside. It has to be
    // skipped as a whole, so that the "]" that ends "l" is found and "m" comes through complete.
    text += "{\"k\":[9]}], \"m\": [1,2]}";
    QnIpFilterCompactor c;
    ASSERT_TRUE(c.Feed(text.data(), text.size()));
    const std::string &kept = c.Finish();
    EXPECT_TRUE(c.Cut());
    // Kept are the nested list and the first 100000 strings, which makes 100001 entries: the limit
    // and the one that shows there were more.
    std::string want = "{\"l\":[[0,1,2],";
    for (uint32_t i = 1; i <= QN_IP_FILTER_LIST_MAX; i++)
        want += std::string(i > 1 ? "," : "") + "\"x,]\"";
    want += "],\"m\":[1,2]}";
    EXPECT_EQ(kept.size(), want.size());
    // The kept text is about 600 KB long, so a mismatch prints just its last 40 characters.
    EXPECT_TRUE(kept == want) << kept.substr(kept.size() - 40);
}

// The file is the desktop user's: nesting opened without end inside the entries a list has past
// its limit (which the reader passes over, up to the file's 256 MiB) is followed in a few words
// of memory, not one byte a level. In a child whose address space allows the test's own and
// 96 MiB more, the compactor passes over 120 MiB of "[" and the reading refuses the text.
TEST(IpFilterCompactor, NestingPastTheLimitIsFollowedInBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the bound";
#else
    // The list gets 100001 entries and a trailing comma, so the first "[" fed afterwards opens an
    // entry the compactor no longer keeps. The text and the chunk are built before the fork, so
    // the child's starting size already includes them.
    std::string head = "{\"ipSetMode\":1,\"whiteIpSet\":[";
    for (uint32_t i = 0; i <= QN_IP_FILTER_LIST_MAX; i++)
        head += "\"1.2.3.4\",";
    const std::string chunk(1U << 16, '[');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first number in statm is the process's total size in pages. The limit is that size
        // plus 96 MiB, while 120 MiB of brackets are fed, so one byte for each level would not
        // fit.
        long pages = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
            _exit(3);
        fclose(f);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96U << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(3);
        // The child reports through its exit code: 0 for success, 3 when it could not be set up, 5
        // for a wrong result and 6 when memory ran out.
        int code = 5;
        try {
            QnIpFilterCompactor c;
            bool fed = c.Feed(head.data(), head.size());
            for (size_t n = 0; fed && n < (120U << 20); n += chunk.size())
                fed = c.Feed(chunk.data(), chunk.size());
            const std::string &kept = c.Finish();
            QnIpFilterRecords out;
            std::string why;
            // The kept text must be even shorter than the head that was fed, so not one of the
            // brackets was stored. As the list and the object are never closed, the parser has to
            // answer "not JSON".
            if (fed && c.Cut() && kept.size() < head.size() &&
                QN_AgentIpFilterFromText(kept.data(), kept.size(), &out, &why) == -EINVAL && why == "not JSON")
                code = 0;
        } catch (const std::bad_alloc &) {
            code = 6; // out of the bound
        }
        // _exit skips the exit handlers and the flushing of output buffers the child inherited;
        // with a plain return the child would go on to run the remaining tests as a second copy.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // A child killed by a signal has no exit code; -1 is put in its place so that this check fails
    // as well.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "6: out of memory within the bound";
#endif
}

// The filters go to the datapath's NETIO module: a recorder stands in.
TEST(IpFilterSend, InclusiveFirstAndAFailureStopsTheRest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    const std::string json = "{\"ipSetMode\":0,\"blackIpSet\":[\"1.2.3.4\"],\"blackIpv6Set\":[\"::2\"],"
                             "\"whiteIpSet\":[\"10.0.0.0/8\",\"11.0.0.1\"]}";
    QnIpFilterRecords filter;
    ASSERT_EQ(QN_AgentIpFilterFromText(json.data(), json.size(), &filter, nullptr), 0);

    // Codes are the recorder's answers in the order of the requests. Ops lists what may have been
    // sent by the end: 23 carries the inclusive list and 24 the exclusive one, so a refused 23
    // must not be followed by a 24.
    struct Case {
        const char *Name;
        std::vector<int32_t> Codes;
        int Ret;
        std::vector<uint16_t> Ops;
    };
    const Case cases[] = {
        {"both accepted", {0, 0}, 0, {23, 24}},
        {"inclusive refused", {-EIO}, -EIO, {23}},
        {"exclusive refused", {0, -EINVAL}, -EINVAL, {23, 24}},
    };
    for (const Case &c : cases) {
        // Requests add up in the recorder, so each row starts by clearing them; otherwise the
        // operations of earlier rows would be compared too.
        ImcRecorder::Clear();
        ImcRecorder::AnswerSequence(c.Codes);
        std::string why;
        EXPECT_EQ(QN_AgentIpFilterSend(&filter, &why), c.Ret) << c.Name;
        std::vector<uint16_t> ops;
        for (const auto &r : ImcRecorder::Requests()) {
            EXPECT_EQ(r.Mod, QN_IMC_MOD_NETIO);
            ops.push_back(r.Op);
        }
        EXPECT_EQ(ops, c.Ops) << c.Name;
        if (c.Ret != 0) {
            // The reason has to contain the datapath's code as a number, for example "-5" for -EIO
            // on Linux.
            EXPECT_NE(why.find(std::to_string(c.Ret)), std::string::npos) << c.Name << ": " << why;
        }
    }
    ImcRecorder::Clear();
    ASSERT_EQ(QN_AgentIpFilterSend(&filter, nullptr), 0);
    auto sent = ImcRecorder::Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Entries(std::vector<uint8_t>(sent[0].Payload.begin(), sent[0].Payload.end())),
              Texts({"10.0.0.0/8 v4", "11.0.0.1/32 v4"}));
    EXPECT_EQ(Entries(std::vector<uint8_t>(sent[1].Payload.begin(), sent[1].Payload.end())),
              Texts({"1.2.3.4/32 v4", "::2/128 v6"}));

    // Switched to inclusive-only with IPv6 entries alone: the IPv6 list goes out, and the
    // exclusive list goes out empty so the one loaded before no longer applies.
    const std::string v6only = "{\"ipSetMode\":1,\"blackIpSet\":[\"1.2.3.4\"],\"whiteIpSet\":[],"
                               "\"whiteIpv6Set\":[\"2001:db8::/32\"]}";
    // The filter object still holds the lists of the first text. Reading the second text replaces
    // both, so neither the old black entries nor the old white ones may turn up in what is sent
    // next.
    ASSERT_EQ(QN_AgentIpFilterFromText(v6only.data(), v6only.size(), &filter, nullptr), 0);
    ImcRecorder::Clear();
    ASSERT_EQ(QN_AgentIpFilterSend(&filter, nullptr), 0);
    sent = ImcRecorder::Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Op, QN_IMC_NETIO_OPTYPE_SET_IP_INCLUDE_FILTER);
    EXPECT_EQ(Entries(std::vector<uint8_t>(sent[0].Payload.begin(), sent[0].Payload.end())),
              Texts({"2001:db8::/32 v6"}));
    EXPECT_EQ(sent[1].Op, QN_IMC_NETIO_OPTYPE_SET_IP_EXCLUDE_FILTER);
    // An empty list is exactly four zero bytes, a count of 0 without records. The black address in
    // the text does not appear, because mode 1 does not use the black lists.
    EXPECT_EQ(std::vector<uint8_t>(sent[1].Payload.begin(), sent[1].Payload.end()), std::vector<uint8_t>(4, 0));
}

TEST(MobileDevIdentity, SetAndGet)
{
    // The process's record: the cases run in order on it.
    struct Case {
        const char *Name;
        bool Token;
        std::string Value;
        bool Null;
        int Ret;
        std::string Stored;
    };
    // Values that are too long are reported and stored all the same, cut to what fits: 255
    // characters for the serial and 127 for the token. The overlong serial is made of another
    // letter than the one before it, so the stored x's prove that the old value was replaced. Null
    // is refused without a change, and an empty serial answers 0 but keeps the old one.
    const Case cases[] = {
        {"serial", false, "SN-1", false, 0, "SN-1"},
        {"empty serial keeps the value", false, "", false, 0, "SN-1"},
        {"null serial", false, "", true, -EINVAL, "SN-1"},
        {"serial of 255", false, std::string(255, 's'), false, 0, std::string(255, 's')},
        {"serial of 256", false, std::string(256, 'x'), false, -EOVERFLOW, std::string(255, 'x')},
        {"token", true, "tok", false, 0, "tok"},
        {"token of 128", true, std::string(128, 't'), false, -EOVERFLOW, std::string(127, 't')},
        {"null token", true, "", true, -EINVAL, std::string(127, 't')},
    };
    for (const Case &c : cases) {
        const char *arg = c.Null ? nullptr : c.Value.c_str();
        EXPECT_EQ(c.Token ? QN_SetMobileDevToken(arg) : QN_SetMobileDevSn(arg), c.Ret) << c.Name;
        EXPECT_EQ(std::string(c.Token ? QN_GetMobileDevToken() : QN_GetMobileDevSn()), c.Stored) << c.Name;
    }
}

TEST(IpsetNames, BuildTable)
{
    using Fn = std::function<int(char *, size_t)>;
    QN_CONF_IP_MASK v4 = {};
    v4.Ip = 0x0A010203;
    QN_CONF_IP_MASK v6 = {};
    v6.IpType = 1;
    inet_pton(AF_INET6, "2001:db8::1", &v6.Ip6);
    QN_CONF_IP_MASK bad = {};
    bad.IpType = 2;
    const uint32_t m = 4294967295U;
    // A null Want leaves the buffer unchecked, for rows where only the return code matters.
    struct Case {
        const char *Want;
        int Ret;
        Fn Build;
    };
    // The longest name, with four ten-digit numbers and "_static_orch", has 65 characters. A
    // buffer of 64 bytes keeps 63 of them and the call answers -EOVERFLOW. Two digits less in the
    // VPN id give exactly 63, which fit with the terminator. The last rows pass sizes of their
    // own: "vpn7_PublishRt" has 14 characters, so 14 bytes are too few and 15 are enough.
    const Case cases[] = {
        {"vpn3_trust_4_5", 0, [](char *b, size_t s) { return QN_LocalSiteSuperIpsetNameGet(3, 4, 5, b, s); }},
        {"vpn3_trust_0_0", 0, [](char *b, size_t s) { return QN_LocalSiteSuperIpsetNameGetByVpnId(3, b, s); }},
        {"vpn1_lan2_super_subnet", 0, [](char *b, size_t s) { return QN_LanSuperIpsetNameGet(1, 2, b, s); }},
        {"vpn1_lan2_trust_super_subnet", 0, [](char *b, size_t s) { return QN_LanTrustSuperIpsetNameGet(1, 2, b, s); }},
        {"vpn1_lan2_static_trust_subnet", 0,
         [](char *b, size_t s) { return QN_LanTrustStaticIpsetNameGet(1, 2, b, s); }},
        {"vpn1_lan2_static_und_subnet", 0, [](char *b, size_t s) { return QN_LanUndStaticIpsetNameGet(1, 2, b, s); }},
        {"vpn1_lan2_validated_ip", 0, [](char *b, size_t s) { return QN_LanValidatedIpsetNameGet(1, 2, b, s); }},
        {"vpn1_lan2_dynroute_subnet", 0, [](char *b, size_t s) { return QN_LanDynRtIpsetNameGet(1, 2, b, s); }},
        {"vpn2_dyn_10.1.2.3", 0, [&](char *b, size_t s) { return QN_BgpNeighIpsetNameGet(2, &v4, b, s); }},
        {"vpn2_dyn_2001:0db8:0000:0000:0000:0000:0000:0001", 0,
         [&](char *b, size_t s) { return QN_BgpNeighIpsetNameGet(2, &v6, b, s); }},
        {"", -EINVAL, [&](char *b, size_t s) { return QN_BgpNeighIpsetNameGet(2, &bad, b, s); }},
        {"vpn1_super_5_6", 0, [](char *b, size_t s) { return QN_PeerSiteSuperIpsetNameGet(1, 5, 6, b, s); }},
        {"vpn1_cpe_5_6_lan2_static", 0,
         [](char *b, size_t s) { return QN_PeerSiteLanIpsetNameGet(1, 5, 6, 2, b, s, TRUE); }},
        {"vpn1_cpe_5_6_lan2_dyn", 0,
         [](char *b, size_t s) { return QN_PeerSiteLanIpsetNameGet(1, 5, 6, 2, b, s, FALSE); }},
        {"vpn1_cpe_5_6_lan2_static_orch", 0,
         [](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(1, 5, 6, 2, b, s, TRUE); }},
        {"vpn1_cpe_5_6_lan2_dyn_orch", 0,
         [](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(1, 5, 6, 2, b, s, FALSE); }},
        {"vpn4294967295_cpe_4294967295_4294967295_lan4294967295_dyn_orch", 0,
         [m](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(m, m, m, m, b, s, FALSE); }},
        {nullptr, -EOVERFLOW, [m](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(m, m, m, m, b, s, TRUE); }},
        // The cut text is left behind; 63 characters exactly still fit.
        {"vpn4294967295_cpe_4294967295_4294967295_lan4294967295_static_or", -EOVERFLOW,
         [m](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(m, m, m, m, b, s, TRUE); }},
        {"vpn42949672_cpe_4294967295_4294967295_lan4294967295_static_orch", 0,
         [m](char *b, size_t s) { return QN_PeerSiteOrchIpsetNameGet(42949672, m, m, m, b, s, TRUE); }},
        {"vpn7_LPMPolicy", 0, [](char *b, size_t s) { return QN_LPMPolicyIpsetNameGet(7, b, s); }},
        {"vpn7_PublishRt", 0, [](char *b, size_t s) { return QN_PublishRtIpsetNameGet(7, b, s); }},
        {nullptr, -EOVERFLOW, [](char *b, size_t) { return QN_PublishRtIpsetNameGet(7, b, 0); }},
        {nullptr, -EOVERFLOW, [](char *b, size_t) { return QN_PublishRtIpsetNameGet(7, b, 14); }},
        {"vpn7_PublishRt", 0, [](char *b, size_t) { return QN_PublishRtIpsetNameGet(7, b, 15); }},
    };
    for (const Case &c : cases) {
        char buf[QN_IPSET_NAME_BUF_LEN] = "";
        EXPECT_EQ(c.Build(buf, sizeof(buf)), c.Ret) << (c.Want ? c.Want : "");
        if (c.Want != nullptr) {
            EXPECT_STREQ(buf, c.Want);
        }
    }
    char name[QN_IPSET_NAME_BUF_LEN];
    EXPECT_EQ(QN_LanSuperIpsetNameGet(m, m, name, sizeof(name)), 0);
    // With both numbers at ten digits the name is 13 + 14 + 13 = 40 characters, for
    // "vpn4294967295", "_lan4294967295" and "_super_subnet".
    EXPECT_EQ(strlen(name), 40u);
}

TEST(IpsetNames, ParseTable)
{
    struct Case {
        const char *Name;
        bool Lan;
        int Ret;
        uint32_t V, C, K, P;
    };
    // The parsers want the fixed words and the numbers, and pass over what follows them: "_extra"
    // does no harm, and "_static", "_dyn_orch" or nothing at all give the same four numbers. A
    // parsed name therefore does not say which kind of set it was.
    const Case cases[] = {
        {"vpn1_super_5_6", false, 0, 1, 5, 6, 0},
        {"vpn1_super_5_6_extra", false, 0, 1, 5, 6, 0},
        {"vpn1_sup_5_6xxxxxx", false, -EINVAL, 1, 0, 0, 0},
        {"vpn1_super_5", false, -EINVAL, 0, 0, 0, 0}, // 12 characters
        {"xpn1_super_5_6", false, -EINVAL, 0, 0, 0, 0},
        {"vpn1_super_5_x", false, -EINVAL, 1, 5, 0, 0},
        {"vpn1_cpe_5_6_lan2_dyn_orch", true, 0, 1, 5, 6, 2},
        {"vpn1_cpe_5_6_lan2_static", true, 0, 1, 5, 6, 2},
        {"vpn1_cpe_5_6_lan2", true, 0, 1, 5, 6, 2},
        {"vpn1_cpe_5_6_lanx_dyn", true, -EINVAL, 1, 5, 6, 0},
        {"vpn1_cpe_5_6_la2", true, -EINVAL, 0, 0, 0, 0}, // 16 characters
    };
    for (const Case &c : cases) {
        uint32_t v = 0, cu = 0, k = 0, p = 0;
        int ret = c.Lan ? QN_GetLanIpsetInfoByName(&v, &cu, &k, &p, c.Name, strlen(c.Name))
                        : QN_GetSuperIpsetInfoByName(&v, &cu, &k, c.Name, strlen(c.Name));
        EXPECT_EQ(ret, c.Ret) << c.Name;
        // The numbers are compared only after a success; what a failed parse leaves in them is not
        // checked.
        if (ret == 0) {
            EXPECT_EQ(v, c.V) << c.Name;
            EXPECT_EQ(cu, c.C) << c.Name;
            EXPECT_EQ(k, c.K) << c.Name;
            EXPECT_EQ(p, c.P) << c.Name;
        }
    }
    // The length given bounds the parse: a number past it is not read.
    const char text[] = "vpn1_super_5_67";
    uint32_t v = 0, cu = 0, k = 0;
    EXPECT_EQ(QN_GetSuperIpsetInfoByName(&v, &cu, &k, text, 14), 0);
    EXPECT_EQ(k, 6u);
}

} // namespace

// The LAN's set group against the datapath command client: a fixture module records the texts,
// the real set engine answers what it holds.
namespace lanset {

using rtctest::DispatchPeer;

// The message, timer and work queue modules are started once for all tests of the class and
// stopped in the reverse order. Peer and engine belong to a single test, so no set or recorded
// request passes from one test to the next.
class LanIpsetGroup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void TearDown() override
    {
        // The peer stops first, so that no command can still reach the engine while it is being
        // shut down.
        peer_.Stop();
        if (engine_)
            QN_IPSetExit();
    }
    // The engine has to exist before the peer starts to pass commands to it. The flag is set in
    // between, so the engine is also shut down if the peer fails to start. A failed ASSERT only
    // leaves this helper; the calling test goes on.
    void Engine()
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        engine_ = true;
        ASSERT_TRUE(peer_.Start());
    }
    DispatchPeer peer_;
    bool engine_ = false;
};

TEST_F(LanIpsetGroup, CreateAndDestroyTextsInOrder)
{
    ASSERT_TRUE(peer_.Start());
    // The set module is faked in this test: commands are recorded and answered with one fixed
    // code, and no set is really made. That allows the exact order to be checked and refusals to
    // be staged.
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    peer_.SetReplyCode(0);
    ASSERT_EQ(QN_LanIpsetCreateAll(3, 2), 0);
    // A set has to be created before it can be added to a group, which fixes much of the order.
    // The static and validated sets are flushed after their creation, because they may be left
    // from an earlier round; the dynamic route set is not, so learned routes stay. All of them end
    // up in up to three groups: the LAN's, its trusted part and the VPN's.
    const std::vector<std::string> created = {
        "1 create vpn3_trust_0_0 super 64",
        "1 create vpn3_lan2_super_subnet super 64",
        "1 create vpn3_lan2_trust_super_subnet super 64",
        "1 create vpn3_lan2_static_trust_subnet hash:net 1024",
        "7 flush vpn3_lan2_static_trust_subnet",
        "1 create vpn3_lan2_static_und_subnet hash:net 1024",
        "7 flush vpn3_lan2_static_und_subnet",
        "1 create vpn3_lan2_validated_ip hash:net 8192",
        "7 flush vpn3_lan2_validated_ip",
        "3 add vpn3_lan2_super_subnet vpn3_lan2_static_trust_subnet",
        "3 add vpn3_lan2_super_subnet vpn3_lan2_static_und_subnet",
        "3 add vpn3_lan2_trust_super_subnet vpn3_lan2_static_trust_subnet",
        "3 add vpn3_lan2_trust_super_subnet vpn3_lan2_validated_ip",
        "3 add vpn3_trust_0_0 vpn3_lan2_static_trust_subnet",
        "3 add vpn3_trust_0_0 vpn3_lan2_validated_ip",
        "1 create vpn3_lan2_dynroute_subnet hash:net 8192",
        "3 add vpn3_lan2_super_subnet vpn3_lan2_dynroute_subnet",
        "3 add vpn3_lan2_trust_super_subnet vpn3_lan2_dynroute_subnet",
        "3 add vpn3_trust_0_0 vpn3_lan2_dynroute_subnet",
    };
    std::vector<std::string> sent = peer_.Requests();
    // The flush's type is the client's; the texts and their order are what matters here.
    ASSERT_EQ(sent.size(), created.size());
    // Both texts are cut at the first blank, so the leading numbers do not take part in the
    // comparison.
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(sent[i].substr(sent[i].find(' ')), created[i].substr(created[i].find(' '))) << i;

    struct Case {
        const char *Name;
        int32_t Code;
        int Ret;
        size_t Sent;
    };
    // -ENOENT on every command is taken as already done: all six commands go out and the result is
    // 0. With any other code, as -EIO here, the first refused command is also the last.
    const Case cases[] = {
        {"destroy of sets already gone", -ENOENT, 0, 6},
        {"a refused member removal stops before the destroys", -EIO, -EIO, 1},
    };
    for (const Case &c : cases) {
        // The peer keeps the requests of the whole test, so each row counts from the number
        // recorded before its call.
        size_t before = peer_.Requests().size();
        peer_.SetReplyCode(c.Code);
        EXPECT_EQ(QN_LanIpsetDestroy(3, 2), c.Ret) << c.Name;
        EXPECT_EQ(peer_.Requests().size() - before, c.Sent) << c.Name;
    }
    peer_.SetReplyCode(-ENOENT);
    EXPECT_EQ(QN_LPMPolicyDelByPolicyId(3, 9), 0) << "no entry of the policy";
    EXPECT_EQ(peer_.Requests().back().substr(2), "del vpn3_LPMPolicy 0.0.0.0/32 policyid=9");
    peer_.SetReplyCode(-EIO);
    EXPECT_EQ(QN_LPMPolicyDelByPolicyId(3, 9), -EIO);
    size_t before = peer_.Requests().size();
    EXPECT_EQ(QN_LanIpsetCreateAll(3, 2), -EIO);
    EXPECT_EQ(peer_.Requests().size() - before, 1u) << "the first failure ends the creation";
}

TEST_F(LanIpsetGroup, RealEngineTakesRepeatsAndKeepsTheOtherLan)
{
    Engine();
    ASSERT_EQ(QN_LanIpsetCreateAll(5, 1), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("vpn5_lan1_static_trust_subnet", "10.1.0.0/16"), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("vpn5_lan1_dynroute_subnet", "10.9.0.0/16"), 0);
    ASSERT_EQ(QN_LanIpsetCreateAll(5, 1), 0) << "a second add of the same LAN";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn5_lan1_static_trust_subnet", "10.1.2.3"), -ENOENT) << "emptied again";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn5_lan1_dynroute_subnet", "10.9.2.3"), 0) << "kept";
    ASSERT_EQ(QN_LanIpsetCreateAll(5, 2), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("vpn5_lan2_static_trust_subnet", "10.2.0.0/16"), 0);
    // vpn5_trust_0_0 is shared by all LANs of VPN 5. Removing LAN 1 may take only its own member
    // sets out: an address of LAN 2 still matches through the shared set, one of LAN 1 does not.
    ASSERT_EQ(QN_LanIpsetDestroy(5, 1), 0);
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn5_trust_0_0", "10.2.0.1"), 0) << "the other LAN stays in the VPN's set";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn5_trust_0_0", "10.9.0.1"), -ENOENT);
    EXPECT_EQ(QN_LanIpsetDestroy(5, 1), 0) << "a second removal";
}

TEST_F(LanIpsetGroup, ValidatedIpTexts)
{
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    uint32_t v4[] = {0x0A000001, 0x0A000002, 0x0A000003};
    uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8};
    uint8_t b6[2] = {0xfe, 0x80};
    ProtobufCBinaryData v6[] = {{sizeof(a6), a6}, {sizeof(b6), b6}};
    // The length claims 17 bytes over an array of 16. The call has to refuse it by the length
    // alone, before copying an address, and send nothing.
    ProtobufCBinaryData tooLong[] = {{17, a6}};
    struct Case {
        const char *Name;
        bool Add;
        uint32_t ConfigType, AddrType;
        size_t N4, N6;
        ProtobufCBinaryData *V6;
        int32_t Code; // the datapath's answer to every command
        int Ret;
        std::vector<std::string> Texts;
    };
    // Adding and deleting treat a refusal differently: both stop at the first refused entry, but
    // the add returns its code while the delete answers 0. Config type 2 stands for the full list
    // and flushes the set first, though only on an add; the same type on a delete goes straight to
    // the entries. An unknown address type is -EINVAL both ways.
    const Case cases[] = {
        {"full list first empties the set", true, 2, 1, 0, 0, nullptr, 0, 0, {"flush vpn1_lan4_validated_ip"}},
        {"incremental IPv4 in order",
         true,
         1,
         1,
         3,
         0,
         nullptr,
         0,
         0,
         {"add vpn1_lan4_validated_ip 10.0.0.1/32", "add vpn1_lan4_validated_ip 10.0.0.2/32",
          "add vpn1_lan4_validated_ip 10.0.0.3/32"}},
        {"a refused add stops the list with its code",
         true,
         1,
         1,
         3,
         0,
         nullptr,
         -ENOSPC,
         -ENOSPC,
         {"add vpn1_lan4_validated_ip 10.0.0.1/32"}},
        {"IPv6 host entries",
         true,
         1,
         2,
         0,
         2,
         v6,
         0,
         0,
         {"add vpn1_lan4_validated_ip 2001:db8::/128", "add vpn1_lan4_validated_ip fe80::/128"}},
        {"an IPv6 value over 16 bytes", true, 1, 2, 0, 1, tooLong, 0, -EINVAL, {}},
        {"address type 3", true, 1, 3, 3, 0, nullptr, 0, -EINVAL, {}},
        {"a refused removal ends the list, not the task",
         false,
         2,
         1,
         3,
         0,
         nullptr,
         -ENOENT,
         0,
         {"del vpn1_lan4_validated_ip 10.0.0.1/32"}},
        {"address type 3 on delete", false, 1, 3, 0, 0, nullptr, 0, -EINVAL, {}},
    };
    for (const Case &c : cases) {
        ValidatedIpItem item;
        validated_ip_item__init(&item);
        item.configtype = c.ConfigType;
        item.vpnid = 1;
        item.lanid = 4;
        item.addrtype = c.AddrType;
        item.n_ipaddr = c.N4;
        // The address pointer is set in every row; the count alone says how many entries may be
        // read, and it is 0 in the IPv6 rows.
        item.ipaddr = v4;
        item.n_ipv6addr = c.N6;
        item.ipv6addr = c.V6;
        size_t before = peer_.Requests().size();
        peer_.SetReplyCode(c.Code);
        int ret = c.Add ? QN_AddValidatedIpset(&item) : QN_DelValidatedIpset(&item);
        EXPECT_EQ(ret, c.Ret) << c.Name;
        std::vector<std::string> sent = peer_.Requests();
        std::vector<std::string> texts;
        // Only the requests sent since this row began are taken, each without its leading dispatch
        // type.
        for (size_t i = before; i < sent.size(); i++)
            texts.push_back(sent[i].substr(sent[i].find(' ') + 1));
        EXPECT_EQ(texts, c.Texts) << c.Name;
    }
}

} // namespace lanset

namespace lanlist {

// A LAN record with its own subnet lists; released with the record.
struct Lan {
    // Rec points to Rtc in the same object, and Rtc points into the two vectors. A copied Lan
    // would still point into the original, so the tests keep each one as a named local and pass on
    // &Rec. The arrays belong to the vectors and must not be given to QN_ReleaseLanConf.
    QN_RTC_NETIO_CONF_LAN Rec;
    QN_RTC_CONF_LAN Rtc;
    std::vector<QN_CONF_IP_MASK> Trust, Und;
    Lan(uint16_t Id, const char *If, std::vector<QN_CONF_IP_MASK> T = {}, std::vector<QN_CONF_IP_MASK> U = {})
        : Trust(std::move(T)), Und(std::move(U))
    {
        memset(&Rec, 0, sizeof(Rec));
        Rec.DpLanConf.CommConf.Id = Id;
        Rec.DpLanConf.CommConf.VpnId = 1;
        snprintf(Rec.DpLanConf.PhyIfName, sizeof(Rec.DpLanConf.PhyIfName), "%s", If);
        Rtc.TrustSubnetNum = static_cast<uint32_t>(Trust.size());
        Rtc.UndSubnetNum = static_cast<uint32_t>(Und.size());
        // An empty list is given as a null pointer with a count of 0, the same pairing the
        // conversion produces.
        Rtc.TrustSubnet = Trust.empty() ? nullptr : Trust.data();
        Rtc.UndSubnet = Und.empty() ? nullptr : Und.data();
        Rec.RtcLanConf = &Rtc;
    }
};

QN_CONF_IP_MASK V4(uint32_t Ip, uint8_t Mask)
{
    QN_CONF_IP_MASK m;
    // Everything is zeroed first, including the reserved bytes and the IPv6 part of the address,
    // and a type of 0 marks IPv4. Ip is in host order, so 0x0A000000 is 10.0.0.0.
    memset(&m, 0, sizeof(m));
    m.Ip = Ip;
    m.Mask = Mask;
    return m;
}

QN_CONF_IP_MASK V6(uint32_t First4, uint8_t Mask)
{
    QN_CONF_IP_MASK m;
    memset(&m, 0, sizeof(m));
    // The four bytes are copied in the order the host keeps them. On a little-endian host
    // 0x0A000000 therefore starts with 00 00 00 0a and not with 0a; tests that print the address
    // set its bytes one by one instead.
    memcpy(&m.Ip6, &First4, 4);
    m.IpType = 1;
    m.Mask = Mask;
    return m;
}

class LanConfList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_InitLanConfList(), 0); }
    void TearDown() override
    {
        // The allocation limit is lifted before the list is released, so a test that ended early
        // cannot leave it in force for the next one.
        QN_LanConfListFailAllocAfter(-1);
        QN_ReleaseLanConfList();
    }
};

// The two questions are answered separately: whether the LAN's settings are the same, and whether
// its subnets are. A changed interface or VPN leaves the subnets the same, and a changed subnet
// leaves the settings the same.
TEST_F(LanConfList, ComparisonsTable)
{
    const QN_CONF_IP_MASK a = V4(0x0A000000, 8), b = V4(0xC0A80000, 16);
    struct Case {
        const char *Name;
        bool Virtual;
        std::vector<QN_CONF_IP_MASK> StoredTrust, NewTrust;
        const char *NewIf;
        uint32_t NewVpn;
        int ConfSame, SubnetSame;
    };
    // Subnet lists are compared as sets, and the comparison has to look both ways. With {a, a}
    // stored and {a, b} new the counts agree and every stored entry is found in the new list, yet
    // b was added; only looking from the new list to the stored one shows it.
    const Case cases[] = {
        {"same", false, {a, b}, {a, b}, "eth1", 1, 1, 1},
        {"order does not matter", false, {a, b}, {b, a}, "eth1", 1, 1, 1},
        {"duplicates are not counted", false, {a, a, b}, {a, b, b}, "eth1", 1, 1, 1},
        {"a stored duplicate hides no added subnet", false, {a, a}, {a, b}, "eth1", 1, 1, 0},
        {"a different subnet", false, {a}, {b}, "eth1", 1, 1, 0},
        {"a different count", false, {a}, {a, b}, "eth1", 1, 1, 0},
        {"IPv4 and IPv6 with the same first bytes", false, {V4(0x0A000000, 8)}, {V6(0x0A000000, 8)}, "eth1", 1, 1, 0},
        {"another interface", false, {}, {}, "eth2", 1, 0, 1},
        {"a virtual LAN ignores its interface name", true, {}, {}, "eth2", 1, 1, 1},
        {"another VPN", false, {}, {}, "eth1", 2, 0, 1},
    };
    for (const Case &c : cases) {
        Lan stored(7, "eth1", c.StoredTrust);
        if (c.Virtual)
            stored.Rec.DpLanConf.CommConf.Flags |= QN_CONF_LAN_FLAG_VIRTUAL;
        // All rows use LAN id 7, so each one replaces the record the row before it stored.
        ASSERT_EQ(QN_ReplaceLanConfFromList(&stored.Rec), 0) << c.Name;
        Lan next(7, c.NewIf, c.NewTrust);
        next.Rec.DpLanConf.CommConf.VpnId = c.NewVpn;
        if (c.Virtual)
            next.Rec.DpLanConf.CommConf.Flags |= QN_CONF_LAN_FLAG_VIRTUAL;
        EXPECT_EQ(QN_IsLanConfSame(&next.Rec), c.ConfSame) << c.Name;
        EXPECT_EQ(QN_IsLanSubnetSame(&next.Rec), c.SubnetSame) << c.Name;
    }
    // For an id that is not in the list both answers are 0, so a new LAN counts as changed in
    // every respect.
    Lan unknown(9, "eth9");
    EXPECT_EQ(QN_IsLanConfSame(&unknown.Rec), 0);
    EXPECT_EQ(QN_IsLanSubnetSame(&unknown.Rec), 0);
}

TEST_F(LanConfList, ReplaceGetAndDelete)
{
    Lan first(3, "eth3", {V4(0x0A000000, 8)}, {V4(0x0B000000, 8)});
    ASSERT_EQ(QN_ReplaceLanConfFromList(&first.Rec), 0);
    // The second record has the id of the first but another interface, another trust subnet and no
    // und subnet. The checks below make sure that it replaced the first one and was not merged
    // with it.
    Lan second(3, "eth4", {V4(0x0C000000, 8)});
    ASSERT_EQ(QN_ReplaceLanConfFromList(&second.Rec), 0);
    EXPECT_EQ(QN_AgentLanIsExist("eth3"), 0) << "one node per LAN id";
    EXPECT_EQ(QN_AgentLanIsExist("eth4"), 1);

    QN_RTC_NETIO_CONF_LAN out;
    // The output is filled with 0x5a to show that a failed lookup writes nothing, at least in its
    // first byte. A caller that releases the output without looking at the result must therefore
    // have zeroed it before.
    memset(&out, 0x5a, sizeof(out));
    EXPECT_EQ(QN_GetLanConfFromListByLanId(8, &out), -ENOENT);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&out)[0], 0x5a) << "untouched when not found";
    ASSERT_EQ(QN_GetLanConfFromListByLanId(3, &out), 0);
    const QN_RTC_CONF_LAN *rtc = static_cast<const QN_RTC_CONF_LAN *>(out.RtcLanConf);
    ASSERT_NE(rtc, nullptr);
    EXPECT_STREQ(out.DpLanConf.PhyIfName, "eth4");
    ASSERT_EQ(rtc->TrustSubnetNum, 1u);
    EXPECT_NE(rtc->TrustSubnet, second.Rtc.TrustSubnet) << "a copy of its own";
    EXPECT_EQ(rtc->TrustSubnet[0].Ip, 0x0C000000u);
    EXPECT_EQ(rtc->UndSubnet, nullptr);
    // A record handed out is the caller's and needs a release of its own, whether it was found by
    // id or by interface name.
    QN_ReleaseLanConf(&out);
    ASSERT_EQ(QN_GetLanConfFromListByIfname("eth4", &out), 0);
    QN_ReleaseLanConf(&out);

    QN_DelLanConfFromList(3);
    EXPECT_EQ(QN_GetLanConfFromListByLanId(3, &out), -ENOENT);
    // Deleting an id that is no longer listed has to be harmless.
    QN_DelLanConfFromList(3);
}

// Out of memory in the middle of a copy: the output holds nothing to free and nothing of the
// list, and the list stays whole.
TEST_F(LanConfList, OutOfMemoryLeavesNoHalfCopy)
{
    Lan lan(5, "eth5", {V4(0x0A000000, 8)}, {V4(0x0B000000, 8)});
    ASSERT_EQ(QN_ReplaceLanConfFromList(&lan.Rec), 0);
    // Copying a record with both subnet lists takes at least three allocations, and budgets 0 to 2
    // let each of the first three fail in turn.
    for (int budget = 0; budget < 3; budget++) {
        QN_RTC_NETIO_CONF_LAN out;
        memset(&out, 0, sizeof(out));
        QN_LanConfListFailAllocAfter(budget);
        EXPECT_EQ(QN_GetLanConfFromListByLanId(5, &out), -ENOMEM) << budget;
        QN_LanConfListFailAllocAfter(-1);
        EXPECT_EQ(out.RtcLanConf, nullptr) << budget;
        // The release also runs on the output of the failed call. That is allowed only because its
        // RtcLanConf is null; a pointer into the list there would free the stored record.
        QN_ReleaseLanConf(&out);
        ASSERT_EQ(QN_GetLanConfFromListByLanId(5, &out), 0) << budget;
        const QN_RTC_CONF_LAN *rtc = static_cast<const QN_RTC_CONF_LAN *>(out.RtcLanConf);
        ASSERT_NE(rtc, nullptr);
        EXPECT_EQ(rtc->UndSubnet[0].Ip, 0x0B000000u) << "the stored copy is whole";
        QN_ReleaseLanConf(&out);
    }
    // A replace takes the old node out before the new one is complete. If memory runs out in
    // between, the LAN is in the list neither in its old form nor in its new one, and the caller
    // has to treat it as unlisted.
    QN_LanConfListFailAllocAfter(1);
    EXPECT_EQ(QN_ReplaceLanConfFromList(&lan.Rec), -ENOMEM);
    QN_LanConfListFailAllocAfter(-1);
    QN_RTC_NETIO_CONF_LAN out;
    EXPECT_EQ(QN_GetLanConfFromListByLanId(5, &out), -ENOENT) << "the old node is gone";
}

// The snapshot holds copies in list order that outlive changes to the list; out of memory at
// any allocation gives null and leaves nothing behind.
TEST_F(LanConfList, SnapshotCopiesInOrder)
{
    Lan a(7, "eth7", {V4(0x0A000000, 8)}), b(3, "eth3", {}, {V4(0x0B000000, 8)});
    ASSERT_EQ(QN_ReplaceLanConfFromList(&a.Rec), 0);
    ASSERT_EQ(QN_ReplaceLanConfFromList(&b.Rec), 0);
    QN_LIST_HEAD *head = QN_GetAllLanConfList();
    ASSERT_NE(head, nullptr);
    // LAN 7 is deleted after the snapshot was taken and must still be in it with its subnet, which
    // only works if the snapshot has copies of its own.
    QN_DelLanConfFromList(7);
    std::vector<std::string> seen;
    QN_LIST_HEAD *pos = nullptr;
    QN_ListForEach(pos, head)
    {
        const QN_AGENT_LAN_CONF_NODE *n = QN_ListEntry(pos, QN_AGENT_LAN_CONF_NODE, List);
        const QN_RTC_CONF_LAN *rtc = static_cast<const QN_RTC_CONF_LAN *>(n->LanConf.RtcLanConf);
        ASSERT_NE(rtc, nullptr);
        seen.push_back(std::string(n->LanConf.DpLanConf.PhyIfName) + " " + std::to_string(rtc->TrustSubnetNum) + "/" +
                       std::to_string(rtc->UndSubnetNum));
    }
    // Each text is the interface with the numbers of trust and und subnets. The order is that of
    // insertion, not of the ids: LAN 7 was added before LAN 3.
    EXPECT_EQ(seen, (std::vector<std::string>{"eth7 1/0", "eth3 0/1"}));
    // The caller owns the snapshot and releases it through its head; a null head is accepted, so a
    // failed snapshot needs no special case.
    QN_ReleaseLanConfListByHead(head);
    QN_ReleaseLanConfListByHead(nullptr);
    for (int budget = 0; budget < 3; budget++) {
        QN_LanConfListFailAllocAfter(budget);
        EXPECT_EQ(QN_GetAllLanConfList(), nullptr) << budget;
    }
    QN_LanConfListFailAllocAfter(-1);
    // The list is released here and once more in TearDown, so the release has to bear being
    // repeated. Null from the snapshot call may mean no list as well as no memory.
    QN_ReleaseLanConfList();
    EXPECT_EQ(QN_GetAllLanConfList(), nullptr) << "no list, no snapshot";
}

} // namespace lanlist

namespace lanplatform {

using rtctest::DispatchPeer;

// The notices are collected for the whole process. A test clears them before the calls whose
// notices it wants to count.
std::vector<std::string> s_Notices;

int CaptureNotice(const void *Data, size_t Size)
{
    // The length is bounded by Size, so a notice without a terminator is not read past its end.
    // The return value reports the whole text as taken.
    s_Notices.emplace_back(static_cast<const char *>(Data), strnlen(static_cast<const char *>(Data), Size));
    return static_cast<int>(Size);
}

// The commands' texts without their dispatch types, each batch split into its lines.
std::vector<std::string> Texts(const std::vector<std::string> &Sent, size_t From)
{
    std::vector<std::string> out;
    for (size_t i = From; i < Sent.size(); i++) {
        // The dispatch type ends at the first blank. What follows may be one command or a batch
        // with a line break after each; a final break adds no empty line, so "a\nb\n" gives just
        // "a" and "b".
        std::string t = Sent[i].substr(Sent[i].find(' ') + 1);
        size_t at = 0;
        while (at < t.size()) {
            size_t nl = t.find('\n', at);
            out.push_back(t.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            at = nl == std::string::npos ? t.size() : nl + 1;
        }
    }
    return out;
}

// The class adds nothing to the group fixture; the name gives these tests a suite of their own
// with the same start and stop of the modules.
class LanPlatform : public lanset::LanIpsetGroup {};

TEST_F(LanPlatform, MobileAddHook)
{
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    QN_AgentSetVpnServiceOps(CaptureNotice);
    // The value wraps round: 3 - 2138483651 + 4294967296 = 2156483648. The id must stay unsigned
    // when it is written into a command, or it would appear as a negative number.
    EXPECT_EQ(QN_LanTrustPolicyId(1), 2156483648U) << "3 - 2138483651 in 32 bits";
    EXPECT_EQ(QN_LanUndPolicyId(2) + 1, QN_LanTrustPolicyId(3)) << "no two LANs share a policy id";

    QN_CONF_IP_MASK t0 = lanlist::V4(0x0A000000, 0), u6 = lanlist::V6(0x0000b80d, 64);
    // The four leading bytes are written one by one, so the address is 2001:db8:: whatever the
    // host's byte order made of the number passed above.
    u6.Ip6.In6.U6Addr8[0] = 0x20;
    u6.Ip6.In6.U6Addr8[1] = 0x01;
    u6.Ip6.In6.U6Addr8[2] = 0x0d;
    u6.Ip6.In6.U6Addr8[3] = 0xb8;
    const uint32_t trustPid = QN_LanTrustPolicyId(2), undPid = QN_LanUndPolicyId(2);
    const std::string dels[] = {"del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + std::to_string(trustPid),
                                "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + std::to_string(undPid)};
    struct Case {
        const char *Name;
        std::vector<QN_CONF_IP_MASK> Trust, Und;
        int32_t Code;
        int Ret;
        std::vector<std::string> Texts;
        std::vector<std::string> Notices;
    };
    const Case cases[] = {
        {"no subnets",
         {},
         {},
         0,
         0,
         {dels[0], dels[1], "flush vpn1_lan2_static_trust_subnet", "add vpn1_lan2_static_trust_subnet 0.0.0.0/0",
          "add vpn1_lan2_static_trust_subnet ::/0", "flush vpn1_lan2_static_und_subnet"},
         {}},
        {"one trust subnet of mask 0, one IPv6 und subnet",
         {t0},
         {u6},
         0,
         0,
         {dels[0], dels[1], "flush vpn1_lan2_static_trust_subnet", "add vpn1_lan2_static_trust_subnet 0.0.0.0/0",
          "add vpn1_lan2_static_trust_subnet ::/0", "add vpn1_lan2_static_trust_subnet 10.0.0.0/0",
          "flush vpn1_lan2_static_und_subnet", "add vpn1_lan2_static_und_subnet 2001:db8::/64",
          "add vpn1_LPMPolicy 10.0.0.0/0 policyid=" + std::to_string(trustPid),
          "add vpn1_LPMPolicy 2001:db8::/64 policyid=" + std::to_string(undPid)},
         {"{ \"type\": 6, \"vpnIntfIp\": \"10.0.0.0\\/0\" }", "{ \"type\": 6, \"vpnIntfIp\": \"2001:db8::\\/64\" }"}},
        {"a refused command stops at once", {t0}, {u6}, -EIO, -EIO, {dels[0]}, {}},
    };
    for (const Case &c : cases) {
        lanlist::Lan lan(2, "eth2", c.Trust, c.Und);
        s_Notices.clear();
        peer_.SetReplyCode(c.Code);
        size_t before = peer_.Requests().size();
        EXPECT_EQ(_QN_LANConfigAddPlatformMobile(&lan.Rec, nullptr, 0), c.Ret) << c.Name;
        EXPECT_EQ(Texts(peer_.Requests(), before), c.Texts) << c.Name;
        EXPECT_EQ(s_Notices, c.Notices) << c.Name;
    }

    // Twenty long subnets: more than one batch, every line once.
    std::vector<QN_CONF_IP_MASK> many;
    // Each address is written out in full, so a policy line takes some 80 characters and twenty of
    // them need well over 1024 bytes. Adding i to the bytes keeps the addresses apart.
    for (uint32_t i = 0; i < 20; i++) {
        QN_CONF_IP_MASK m = lanlist::V6(0, 128);
        m.Ip6.In6.U6Addr8[0] = 0x20;
        m.Ip6.In6.U6Addr8[1] = 0x01;
        for (int b = 2; b < 16; b++)
            m.Ip6.In6.U6Addr8[b] = static_cast<uint8_t>(0x11 * b + i);
        many.push_back(m);
    }
    lanlist::Lan big(2, "eth2", many);
    peer_.SetReplyCode(0);
    size_t before = peer_.Requests().size();
    ASSERT_EQ(_QN_LANConfigAddPlatformMobile(&big.Rec, nullptr, 0), 0);
    size_t batches = 0, lines = 0;
    const std::vector<std::string> sent = peer_.Requests();
    for (size_t i = before; i < sent.size(); i++) {
        const std::string &r = sent[i];
        // Set commands are passed over, and so are requests of dispatch type 4, so the policy
        // removals, which name the same set, are not taken for batches.
        if (r.find("LPMPolicy") == std::string::npos || r.compare(0, 2, "4 ") == 0)
            continue;
        batches++;
        // Every line of a batch ends in a line break, so counting the breaks counts the entries.
        // The two extra bytes allowed below are the type digit and the blank in front of the text.
        lines += static_cast<size_t>(std::count(r.begin(), r.end(), '\n'));
        EXPECT_LE(r.size(), 1024u + 2u);
    }
    EXPECT_GT(batches, 1u);
    EXPECT_EQ(lines, 20u);
    // The last row of the table cleared the notices and, being refused at its first command, added
    // none. All twenty therefore come from the big LAN, one for each subnet.
    EXPECT_EQ(s_Notices.size(), 20u);
    QN_AgentSetVpnServiceOps(nullptr);

    // No hook installed: the platform steps answer 0.
    QN_AgentSetAdLanOps();
    EXPECT_EQ(_QN_AgentPlatformLanAdd(&big.Rec, nullptr, 0), 0);
    EXPECT_EQ(_QN_AgentPlatformLanDel(&big.Rec, nullptr, 0), 0);
    QN_AgentSetLinuxLanOps();
    EXPECT_TRUE(QN_AgentLinuxLanOpsInstalled());
}

// The server platform's refresh: no default routes, prefixes always written, no GUI notice; a
// bad entry or a refused set add does not stop it, a refused batch does unless the entry exists.
TEST_F(LanPlatform, DefaultRefreshTable)
{
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    QN_AgentSetVpnServiceOps(CaptureNotice);
    s_Notices.clear();
    // The bad entry differs from a good one in its type alone, which is neither 0 for IPv4 nor 1
    // for IPv6.
    QN_CONF_IP_MASK t0 = lanlist::V4(0x0A000000, 0), u16 = lanlist::V4(0x0A010000, 16), bad = t0;
    QN_CONF_IP_MASK t6 = lanlist::V6(0, 64);
    const uint8_t db8[] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(t6.Ip6.In6.U6Addr8, db8, sizeof(db8));
    bad.IpType = 2;
    const std::string trustPid = std::to_string(QN_LanTrustPolicyId(2)), undPid = std::to_string(QN_LanUndPolicyId(2));
    // These four commands open every refresh: both flushes, then both policy removals. The
    // desktop's add begins with the removals instead, so the two must not share their expected
    // lists.
    const std::vector<std::string> head = {"flush vpn1_lan2_static_trust_subnet", "flush vpn1_lan2_static_und_subnet",
                                           "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + trustPid,
                                           "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + undPid};
    auto with = [&head](std::vector<std::string> Tail) {
        std::vector<std::string> all = head;
        all.insert(all.end(), Tail.begin(), Tail.end());
        return all;
    };
    const std::vector<std::string> full = with({
        "add vpn1_lan2_static_trust_subnet 10.0.0.0/0",
        "add vpn1_lan2_static_trust_subnet 2001:db8::/64",
        "add vpn1_lan2_static_und_subnet 10.1.0.0/16",
        "add vpn1_LPMPolicy 10.0.0.0/0 policyid=" + trustPid,
        "add vpn1_LPMPolicy 2001:db8::/64 policyid=" + trustPid,
        "add vpn1_LPMPolicy 10.1.0.0/16 policyid=" + undPid,
    });
    struct Case {
        const char *Name;
        std::vector<QN_CONF_IP_MASK> Trust, Und;
        // A code is tied to the text of a request, which lets one kind of command be refused while
        // all others are still answered with 0.
        std::vector<std::pair<std::string, int32_t>> Codes; // request text -> answer
        int Ret;
        std::vector<std::string> Texts;
    };
    // A later step can outweigh an earlier failure. A refused set add is followed by a batch that
    // is accepted, and the result is 0, although the policy then holds a subnet its static set
    // lacks. An entry of unknown type gives -EINVAL only if no batch comes after it. A refused
    // policy removal ends the refresh at once, so the sets stay empty after their flush.
    const Case cases[] = {
        {"all answered", {t0, t6}, {u16}, {}, 0, full},
        {"a failed flush only warns", {t0, t6}, {u16}, {{"flush", -EIO}}, 0, full},
        {"a refused set add keeps its policy line; the batch after it sets the result",
         {t0, t6},
         {u16},
         {{"add vpn1_lan2_static_trust_subnet 10.0.0.0/0", -EIO}},
         0,
         full},
        {"an entry that exists counts as success", {t0, t6}, {u16}, {{"add vpn1_LPMPolicy", -EEXIST}}, 0, full},
        {"a refused batch is the result", {t0, t6}, {u16}, {{"add vpn1_LPMPolicy", -EIO}}, -EIO, full},
        {"an unknown type is skipped; the batch after it sets the result",
         {bad, t0},
         {},
         {},
         0,
         with({"add vpn1_lan2_static_trust_subnet 10.0.0.0/0", "add vpn1_LPMPolicy 10.0.0.0/0 policyid=" + trustPid})},
        {"an unknown type alone is the result", {bad}, {}, {}, -EINVAL, head},
        {"a refused policy removal stops before any add",
         {t0},
         {u16},
         {{"del vpn1_LPMPolicy", -EIO}},
         -EIO,
         {head[0], head[1], head[2]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        lanlist::Lan lan(2, "eth2", c.Trust, c.Und);
        peer_.SetReplyCode(0);
        // The codes tied to texts last until they are cleared; without this a refusal from one row
        // would reach the next.
        peer_.ClearReplyCodes();
        for (const auto &code : c.Codes)
            peer_.SetReplyCodeFor(code.first, code.second);
        size_t before = peer_.Requests().size();
        EXPECT_EQ(_QN_LanRefreshIpsetAndLpm(&lan.Rec), c.Ret);
        EXPECT_EQ(Texts(peer_.Requests(), before), c.Texts);
    }

    // Twenty long subnets fill more than one batch: a refused first batch ends the refresh, so
    // the subnets after it are neither added nor sent.
    std::vector<QN_CONF_IP_MASK> many;
    // The lines are again long enough to need more than one batch. Here the first batch is
    // refused, which must stop the work part of the way through the trust list.
    for (uint32_t i = 0; i < 20; i++) {
        QN_CONF_IP_MASK m = lanlist::V6(0, 128);
        for (int b = 0; b < 16; b++)
            m.Ip6.In6.U6Addr8[b] = static_cast<uint8_t>(0x20 + 0x11 * b + i);
        many.push_back(m);
    }
    lanlist::Lan big(2, "eth2", many);
    peer_.ClearReplyCodes();
    peer_.SetReplyCodeFor("add vpn1_LPMPolicy", -EIO);
    size_t before = peer_.Requests().size();
    EXPECT_EQ(_QN_LanRefreshIpsetAndLpm(&big.Rec), -EIO);
    size_t adds = 0, batches = 0;
    // rfind with position 0 only tests whether the text starts with the words; it does not search
    // the rest of the line.
    for (const std::string &t : Texts(peer_.Requests(), before))
        adds += t.rfind("add vpn1_lan2_static_trust_subnet", 0) == 0 ? 1 : 0;
    const std::vector<std::string> sent = peer_.Requests();
    for (size_t i = before; i < sent.size(); i++)
        batches += sent[i].find("add vpn1_LPMPolicy") != std::string::npos ? 1 : 0;
    // The set adds run along with the filling of a batch, so those of the first batch have gone
    // out when it is refused. Hence more than one add, fewer than all twenty, and a single batch.
    EXPECT_GT(adds, 1u);
    EXPECT_LT(adds, 20u);
    EXPECT_EQ(batches, 1u);
    peer_.ClearReplyCodes();
    EXPECT_TRUE(s_Notices.empty()) << "the server refresh tells the GUI nothing";
    QN_AgentSetVpnServiceOps(nullptr);
}

// The server platform's hooks through its setter: the add is the refresh followed by a new
// policy-table version; the delete removes the entries of the LAN's trust and und policies and
// takes a new version. A refusal ends the hook with its code, and no version follows it.
TEST_F(LanPlatform, ServerHooksTable)
{
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    QN_AgentSetVpnServiceOps(CaptureNotice);
    s_Notices.clear();
    // The hooks are a process-wide choice. Setting the server's replaces the desktop's, which the
    // next check confirms, and the end of the test puts the desktop's back for the others.
    QN_AgentSetCentosLanOps();
    EXPECT_FALSE(QN_AgentLinuxLanOpsInstalled());
    QN_CONF_IP_MASK t0 = lanlist::V4(0x0A000000, 0), u16 = lanlist::V4(0x0A010000, 16), bad = t0;
    bad.IpType = 2;
    const std::string trustPid = std::to_string(QN_LanTrustPolicyId(2)), undPid = std::to_string(QN_LanUndPolicyId(2));
    const std::string delTrust = "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + trustPid,
                      delUnd = "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + undPid;
    // The delete hook sends only the two policy removals from this list. The static sets are not
    // its business: they are flushed by the next add or go with the LAN's set group.
    const std::vector<std::string> head = {"flush vpn1_lan2_static_trust_subnet", "flush vpn1_lan2_static_und_subnet",
                                           delTrust, delUnd};
    // No default routes and no GUI notice, unlike the desktop's add; mask 0 keeps its "/0".
    std::vector<std::string> refresh = head;
    refresh.insert(refresh.end(),
                   {"add vpn1_lan2_static_trust_subnet 10.0.0.0/0", "add vpn1_lan2_static_und_subnet 10.1.0.0/16",
                    "add vpn1_LPMPolicy 10.0.0.0/0 policyid=" + trustPid,
                    "add vpn1_LPMPolicy 10.1.0.0/16 policyid=" + undPid});
    struct Case {
        const char *Name;
        bool Delete;
        std::vector<QN_CONF_IP_MASK> Trust, Und;
        std::vector<std::pair<std::string, int32_t>> Codes; // request text -> answer
        // VersionAnswer is what the request for a new policy-table version returns, and Versions
        // is how often it was made. A refused request counts as made, so those rows expect 1
        // together with -EIO.
        int VersionAnswer;
        int Ret;
        std::vector<std::string> Texts;
        unsigned Versions;
    };
    // A version is due only when the steps before it came out as 0. Entries that already exist on
    // an add, or are already gone on a delete, count as success and still take one, and so does a
    // LAN without subnets, as its old entries may just have been removed.
    const Case cases[] = {
        {"add: refresh, then a new version", false, {t0}, {u16}, {}, 0, 0, refresh, 1},
        {"add: an entry that exists still takes a new version",
         false,
         {t0},
         {u16},
         {{"add vpn1_LPMPolicy", -EEXIST}},
         0,
         0,
         refresh,
         1},
        {"add: a refused set add is outweighed by the batch after it",
         false,
         {t0},
         {u16},
         {{"add vpn1_lan2_static_und_subnet", -EIO}},
         0,
         0,
         refresh,
         1},
        {"add: a refused batch ends it before the version",
         false,
         {t0},
         {u16},
         {{"add vpn1_LPMPolicy", -EIO}},
         0,
         -EIO,
         refresh,
         0},
        {"add: a refused policy removal ends it before any add",
         false,
         {t0},
         {u16},
         {{"del vpn1_LPMPolicy", -EIO}},
         0,
         -EIO,
         {head[0], head[1], delTrust},
         0},
        {"add: an entry of unknown type alone fails the add", false, {bad}, {}, {}, 0, -EINVAL, head, 0},
        {"add: a refused version is the result", false, {t0}, {u16}, {}, -EIO, -EIO, refresh, 1},
        {"add: a LAN without subnets empties its sets and policies", false, {}, {}, {}, 0, 0, head, 1},
        {"delete: both policies' entries, then a new version", true, {t0}, {u16}, {}, 0, 0, {delTrust, delUnd}, 1},
        {"delete: entries already gone count as removed",
         true,
         {t0},
         {u16},
         {{"del vpn1_LPMPolicy", -ENOENT}},
         0,
         0,
         {delTrust, delUnd},
         1},
        {"delete: a refused trust removal ends it",
         true,
         {t0},
         {u16},
         {{"policyid=" + trustPid, -EIO}},
         0,
         -EIO,
         {delTrust},
         0},
        {"delete: a refused und removal ends it",
         true,
         {t0},
         {u16},
         {{"policyid=" + undPid, -EIO}},
         0,
         -EIO,
         {delTrust, delUnd},
         0},
        {"delete: a refused version is the result", true, {t0}, {u16}, {}, -EIO, -EIO, {delTrust, delUnd}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        lanlist::Lan lan(2, "eth2", c.Trust, c.Und);
        peer_.SetReplyCode(0);
        peer_.ClearReplyCodes();
        for (const auto &code : c.Codes)
            peer_.SetReplyCodeFor(code.first, code.second);
        // The counter is process-wide and has to start at nought in each row, before the answer
        // for that row is set.
        qnagenttest::RevalidateReset();
        qnagenttest::SetRevalidateResult(c.VersionAnswer);
        size_t before = peer_.Requests().size();
        const int ret =
            c.Delete ? _QN_AgentPlatformLanDel(&lan.Rec, nullptr, 0) : _QN_AgentPlatformLanAdd(&lan.Rec, nullptr, 0);
        EXPECT_EQ(ret, c.Ret);
        EXPECT_EQ(Texts(peer_.Requests(), before), c.Texts);
        EXPECT_EQ(qnagenttest::Revalidations(), c.Versions);
    }
    EXPECT_TRUE(s_Notices.empty()) << "the server hooks tell the GUI nothing";
    peer_.ClearReplyCodes();
    qnagenttest::RevalidateReset();
    QN_AgentSetVpnServiceOps(nullptr);
    QN_AgentSetLinuxLanOps();
}

// The server hooks against the real set engine: the static sets and the longest-prefix set hold
// exactly the LAN's subnets after an add, a subnet change replaces them, and a delete takes out
// only this LAN's policy entries.
TEST_F(LanPlatform, ServerHooksOnTheRealSetEngine)
{
    Engine();
    // The test makes the longest-prefix set itself, since creating a LAN's set group does not
    // include it.
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_LanIpsetCreateAll(1, 2), 0);
    ASSERT_EQ(QN_LanIpsetCreateAll(1, 3), 0);
    qnagenttest::RevalidateReset();
    QN_AgentSetCentosLanOps();
    lanlist::Lan first(2, "eth2", {lanlist::V4(0x0A000000, 8)}, {lanlist::V4(0xC0A80500, 24)});
    lanlist::Lan edited(2, "eth2", {lanlist::V4(0xAC100000, 12)});
    lanlist::Lan other(3, "eth3", {lanlist::V4(0x0A030000, 16)});
    ASSERT_EQ(_QN_AgentPlatformLanAdd(&other.Rec, nullptr, 0), 0);
    ASSERT_EQ(_QN_AgentPlatformLanAdd(&first.Rec, nullptr, 0), 0);

    const char *trust = "vpn1_lan2_static_trust_subnet", *und = "vpn1_lan2_static_und_subnet";
    struct Probe {
        const char *Set, *Addr;
        bool In;
    };
    auto check = [](const char *Step, std::vector<Probe> Probes) {
        for (const Probe &p : Probes)
            EXPECT_EQ(QN_RTCIpsetTestEntry(p.Set, p.Addr) == 0, p.In) << Step << ": " << p.Set << " " << p.Addr;
    };
    check("added", {{trust, "10.1.2.3", true},
                    {trust, "8.8.8.8", false},
                    {und, "192.168.5.9", true},
                    {"vpn1_LPMPolicy", "10.1.2.3", true},
                    {"vpn1_LPMPolicy", "192.168.5.9", true},
                    {"vpn1_LPMPolicy", "10.3.1.1", true}});

    // A subnet-only edit, as the handler runs it: the delete hook on the old record, then the add.
    ASSERT_EQ(_QN_AgentPlatformLanDel(&first.Rec, nullptr, 0), 0);
    ASSERT_EQ(_QN_AgentPlatformLanAdd(&edited.Rec, nullptr, 0), 0);
    check("edited", {{trust, "172.16.1.1", true},
                     {trust, "10.1.2.3", false},
                     {und, "192.168.5.9", false},
                     {"vpn1_LPMPolicy", "172.16.1.1", true},
                     {"vpn1_LPMPolicy", "10.1.2.3", false},
                     {"vpn1_LPMPolicy", "192.168.5.9", false}});

    ASSERT_EQ(_QN_AgentPlatformLanDel(&edited.Rec, nullptr, 0), 0);
    check("deleted", {{"vpn1_LPMPolicy", "172.16.1.1", false}, {"vpn1_LPMPolicy", "10.3.1.1", true}});
    // The five runs are the adds of LAN 3 and LAN 2, the delete and add of the edit, and the last
    // delete.
    EXPECT_EQ(qnagenttest::Revalidations(), 5u) << "one new version per hook run";
    qnagenttest::RevalidateReset();
    QN_AgentSetLinuxLanOps();
}

// One LAN through the handler: add, the same again, a subnet-only edit, a settings edit, a
// delete. Each step shows what reaches the datapath (NETIO ops) and the set commands.
TEST_F(LanPlatform, HandlerAddEditDelete)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    peer_.SetReplyCode(0);
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    // The handler compares each request with the LAN list, so the list has to be set up before the
    // first step.
    ASSERT_EQ(QN_AgentLanInit(), 0);
    QN_AgentSetLinuxLanOps();
    QN_AgentSetVpnServiceOps(CaptureNotice);
    const std::string base = "id: 2 vpnId: 1 ifname: \"eth2\" ";
    const std::string net24 = "lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 24 } } } ";
    const std::string net16 = "lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 16 } } } ";
    struct Step {
        const char *Name;
        bool Delete;
        std::string Item;
        int Ret;
        std::vector<uint16_t> Ops;
        // These three are read from the set commands: whether the static trust set was created,
        // whether a set was destroyed, and whether the platform's add hook ran.
        bool Created, Destroyed, Hook;
    };
    // The steps build on each other through the LAN list, so their order matters. Operation 8 adds
    // a LAN to the datapath and 9 deletes it. A subnet edit sends neither, as the datapath reaches
    // the subnets through the sets; only a changed setting such as l2 costs a delete and a new
    // add. In the last step the 16-character name fails the conversion before anything is sent.
    const Step steps[] = {
        {"new LAN: sets, datapath add, hook", false, base + net24, 0, {8}, true, false, true},
        {"same LAN again: nothing sent", false, base + net24, 0, {}, false, false, false},
        {"subnets only: the hook alone", false, base + net16, 0, {}, false, false, true},
        {"settings changed: delete then add", false, base + "l2: true " + net16, 0, {9, 8}, true, true, true},
        {"delete", true, base, 0, {9}, false, true, false},
        {"delete of a LAN the datapath does not have still answers 0", true, base, 0, {9}, false, true, false},
        {"no interface name", false, "id: 2 ifname: \"abcdefghijklmnop\"", -EOVERFLOW, {}, false, false, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.Name);
        ImcRecorder::Clear();
        size_t before = peer_.Requests().size();
        ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, s.Item.c_str());
        ASSERT_NE(msg, nullptr);
        LanItem *item = reinterpret_cast<LanItem *>(msg);
        int ret = s.Delete ? QN_ConfigDelLan(item, nullptr, nullptr) : QN_ConfigAddLan(item, nullptr, nullptr);
        protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
        EXPECT_EQ(ret, s.Ret);
        std::vector<uint16_t> ops;
        for (const auto &r : ImcRecorder::Requests())
            ops.push_back(r.Op);
        EXPECT_EQ(ops, s.Ops);
        bool created = false, destroyed = false, hook = false;
        for (const std::string &t : Texts(peer_.Requests(), before)) {
            created |= t.rfind("create vpn1_lan2_static_trust_subnet", 0) == 0;
            destroyed |= t.find("destroy") != std::string::npos;
            // The default route in the trust set is written by the desktop's add hook and not by
            // the creation of the sets, so this line shows that the hook ran.
            hook |= t == "add vpn1_lan2_static_trust_subnet 0.0.0.0/0";
        }
        EXPECT_EQ(created, s.Created);
        EXPECT_EQ(destroyed, s.Destroyed);
        EXPECT_EQ(hook, s.Hook);
    }
    // After the two deletes and the refused add, no LAN on eth2 may be reported as up.
    EXPECT_EQ(QN_AgentLanIsUp("eth2"), 0);
    QN_AgentLanExit();
}

// A delete names its LAN by the id: the LAN held under that id goes as it was configured (its
// datapath record, its own VPN's sets), whatever interface or VPN the request carries.
TEST_F(LanPlatform, ADeleteGoesByTheIdAndTakesTheListedLan)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    peer_.SetReplyCode(0);
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    ASSERT_EQ(QN_AgentLanInit(), 0);
    QN_AgentSetLinuxLanOps();
    QN_AgentSetVpnServiceOps(CaptureNotice);
    // The message is released before the result is returned, so the handler must not keep pointers
    // into it.
    auto run = [](const std::string &Text, bool Delete) {
        ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, Text.c_str());
        EXPECT_NE(msg, nullptr);
        if (msg == nullptr)
            return -EINVAL;
        LanItem *item = reinterpret_cast<LanItem *>(msg);
        int ret = Delete ? QN_ConfigDelLan(item, nullptr, nullptr) : QN_ConfigAddLan(item, nullptr, nullptr);
        protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
        return ret;
    };
    const std::string net24 = "lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 24 } } } ";
    ASSERT_EQ(run("id: 2 vpnId: 1 ifname: \"eth2\" " + net24, false), 0);
    ImcRecorder::Clear();
    size_t before = peer_.Requests().size();
    // The id is right, but VPN and interface belong to no known LAN. Were the request's values
    // used, the datapath would be asked to delete eth9 and the sets of VPN 7, while those of the
    // real LAN stayed behind.
    EXPECT_EQ(run("id: 2 vpnId: 7 ifname: \"eth9\"", true), 0);
    const std::vector<qnagenttest::ImcRequest> reqs = ImcRecorder::Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Op, 9);
    QN_CONF_LAN sent;
    // The size is checked before the copy, so a short payload ends the test and is not read past
    // its end.
    ASSERT_GE(reqs[0].Payload.size(), sizeof(sent));
    memcpy(&sent, reqs[0].Payload.data(), sizeof(sent));
    EXPECT_EQ(sent.CommConf.Id, 2u);
    EXPECT_EQ(sent.CommConf.VpnId, 1u);
    EXPECT_STREQ(sent.PhyIfName, "eth2");
    bool own = false, other = false;
    for (const std::string &t : Texts(peer_.Requests(), before)) {
        // Both signs are needed: a destroy of VPN 1's sets for LAN 2, and not a single command
        // that names VPN 7.
        own |= t.rfind("destroy vpn1_lan2_", 0) == 0;
        other |= t.find("vpn7_") != std::string::npos;
    }
    EXPECT_TRUE(own) << "the LAN's own sets go";
    EXPECT_FALSE(other) << "nothing of another VPN is touched";
    QN_RTC_NETIO_CONF_LAN left;
    // The lookup is expected to fail and may leave the record untouched, so it is zeroed first to
    // make the release below harmless.
    memset(&left, 0, sizeof(left));
    EXPECT_NE(QN_GetLanConfFromListByLanId(2, &left), 0) << "the LAN left the list";
    QN_ReleaseLanConf(&left);

    // A LAN the agent does not hold is deleted as the request names it, as before.
    ImcRecorder::Clear();
    EXPECT_EQ(run("id: 3 vpnId: 1 ifname: \"eth3\"", true), 0);
    ASSERT_EQ(ImcRecorder::Requests().size(), 1u);
    memcpy(&sent, ImcRecorder::Requests()[0].Payload.data(), sizeof(sent));
    // With no stored record to go by, the request itself supplies the interface name.
    EXPECT_STREQ(sent.PhyIfName, "eth3");
    QN_AgentLanExit();
}

// The handler with the server hooks installed: a new LAN runs the add hook, a subnet-only edit
// the delete hook on the stored record and then the add hook, a delete the delete hook after
// the datapath's delete; each hook run takes one new policy-table version.
TEST_F(LanPlatform, HandlerRunsTheServerHooks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    peer_.SetReplyCode(0);
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    ASSERT_EQ(QN_AgentLanInit(), 0);
    QN_AgentSetCentosLanOps();
    const std::string base = "id: 2 vpnId: 1 ifname: \"eth2\" ";
    const std::string net24 = "lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 24 } } } ";
    const std::string net16 = "lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 16 } } } ";
    const std::string trustPid = std::to_string(QN_LanTrustPolicyId(2));
    const std::string delTrust = "del vpn1_LPMPolicy 0.0.0.0/32 policyid=" + trustPid;
    struct Step {
        const char *Name;
        bool Delete;
        std::string Item;
        std::vector<uint16_t> Ops;
        unsigned Versions;
        std::vector<std::string> Lpm; // the longest-prefix lines sent, in order
    };
    // The subnet edit removes the trust policy twice: once in the delete hook for the old record
    // and once in the refresh the add hook starts with. The two hook runs also make it two
    // versions. The repeated LAN runs no hook and therefore takes none.
    const Step steps[] = {
        {"new LAN", false, base + net24, {8}, 1, {delTrust, "add vpn1_LPMPolicy 10.0.0.0/24 policyid=" + trustPid}},
        {"same LAN again", false, base + net24, {}, 0, {}},
        {"subnets only",
         false,
         base + net16,
         {},
         2,
         {delTrust, delTrust, "add vpn1_LPMPolicy 10.0.0.0/16 policyid=" + trustPid}},
        {"delete", true, base, {9}, 1, {delTrust}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.Name);
        ImcRecorder::Clear();
        qnagenttest::RevalidateReset();
        size_t before = peer_.Requests().size();
        ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, s.Item.c_str());
        ASSERT_NE(msg, nullptr);
        LanItem *item = reinterpret_cast<LanItem *>(msg);
        int ret = s.Delete ? QN_ConfigDelLan(item, nullptr, nullptr) : QN_ConfigAddLan(item, nullptr, nullptr);
        protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
        EXPECT_EQ(ret, 0);
        std::vector<uint16_t> ops;
        for (const auto &r : ImcRecorder::Requests())
            ops.push_back(r.Op);
        EXPECT_EQ(ops, s.Ops);
        EXPECT_EQ(qnagenttest::Revalidations(), s.Versions);
        std::vector<std::string> lpm;
        for (const std::string &t : Texts(peer_.Requests(), before)) {
            // Only lines with the trust policy's id are kept. The und policy's removals are sent
            // as well but left out here, which keeps the expected lists short.
            if (t.find("LPMPolicy") != std::string::npos && t.find("policyid=" + trustPid) != std::string::npos)
                lpm.push_back(t);
            // The default route belongs to the desktop's hook; if it appeared here, the wrong set
            // of hooks would be installed.
            EXPECT_NE(t, "add vpn1_lan2_static_trust_subnet 0.0.0.0/0") << "no default route on the server";
        }
        EXPECT_EQ(lpm, s.Lpm);
    }
    qnagenttest::RevalidateReset();
    QN_AgentSetLinuxLanOps();
    QN_AgentLanExit();
}

// The stored LANs at start: each one's sets and datapath add, no platform hook, the list filled;
// the first refusal ends the replay, and every record (also those not tried) is released.
TEST_F(LanPlatform, StoredLanReplay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ASSERT_TRUE(peer_.Start());
    ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_IPSET));
    peer_.SetReplyCode(0);
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    QN_AgentSetLinuxLanOps();
    // A list as the store hands it out: a list link, then one agent LAN record with subnet
    // arrays of its own, made by the conversion from the controller's item.
    auto stored = [](const std::vector<uint16_t> &Ids) {
        // List and nodes come from the library's allocator because the replay takes them over and
        // releases them. The test never frees them itself, not even when the replay fails.
        auto *list = static_cast<QN_PersistentConfList *>(QN_LibrtcMemAlloc(sizeof(QN_PersistentConfList)));
        QN_InitListHead(&list->Head);
        list->Count = static_cast<int32_t>(Ids.size());
        for (uint16_t id : Ids) {
            const std::string text = "id: " + std::to_string(id) + " vpnId: 1 ifname: \"eth" + std::to_string(id) +
                                     "\" lanRouteConf { addrType: 1 ipv4NetList { cidr { ip: 167772160 mask: 24 } } "
                                     "} lanRouteConf { addrType: 1 subnetType: 2 ipv4NetList { ip: 167772161 } }";
            ProtobufCMessage *msg = QN_TransMsgStr2Protobuf(&lan_item__descriptor, text.c_str());
            EXPECT_NE(msg, nullptr);
            // One allocation holds the list link and, right behind it, the record. node + 1 is
            // therefore the address of the record, and the replay relies on the same layout.
            auto *node =
                static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD) + sizeof(QN_RTC_NETIO_CONF_LAN)));
            auto *rec = reinterpret_cast<QN_RTC_NETIO_CONF_LAN *>(node + 1);
            // The record is zeroed before the conversion, because fresh memory could hold stray
            // pointers.
            memset(rec, 0, sizeof(*rec));
            EXPECT_EQ(QN_PbToConfNetioLan(reinterpret_cast<LanItem *>(msg), rec, nullptr), 0);
            protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
            QN_ListAddTail(node, &list->Head);
        }
        return list;
    };
    struct Case {
        const char *Name;
        std::vector<uint16_t> Ids;
        std::vector<int32_t> Answers;
        int Ret;
        // Sent includes the LAN whose add was refused, Listed does not: with the second of three
        // refused, 2 and 3 reach the datapath, but only 2 is in the list afterwards.
        std::vector<uint16_t> Sent, Listed;
    };
    const Case cases[] = {
        {"all added in order", {2, 3, 4}, {}, 0, {2, 3, 4}, {2, 3, 4}},
        {"the second refused: the third is not tried", {2, 3, 4}, {0, -EIO}, -EIO, {2, 3}, {2}},
        {"an empty list", {}, {}, 0, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row starts with a list of its own and ends it below, so LANs from the row before
        // cannot be found again.
        ASSERT_EQ(QN_AgentLanInit(), 0);
        ImcRecorder::Clear();
        ImcRecorder::AnswerSequence(c.Answers);
        size_t before = peer_.Requests().size();
        EXPECT_EQ(QN_AgentLanConfListReplay(stored(c.Ids)), c.Ret);
        std::vector<uint16_t> sent;
        for (const auto &r : ImcRecorder::Requests()) {
            EXPECT_EQ(r.Op, QN_IMC_NETIO_OPTYPE_ADD_LANIF);
            QN_CONF_LAN lan;
            // The payload has to be exactly one flat LAN record; the subnet lists are not sent to
            // the datapath with it.
            ASSERT_EQ(r.Payload.size(), sizeof(lan));
            memcpy(&lan, r.Payload.data(), sizeof(lan));
            sent.push_back(lan.CommConf.Id);
        }
        EXPECT_EQ(sent, c.Sent);
        std::vector<uint16_t> listed;
        for (uint16_t id : {2, 3, 4}) {
            QN_RTC_NETIO_CONF_LAN out;
            memset(&out, 0, sizeof(out));
            if (QN_GetLanConfFromListByLanId(id, &out) == 0) {
                listed.push_back(id);
                EXPECT_EQ(static_cast<const QN_RTC_CONF_LAN *>(out.RtcLanConf)->UndSubnetNum, 1u);
                QN_ReleaseLanConf(&out);
            }
        }
        EXPECT_EQ(listed, c.Listed);
        // The desktop hooks are installed, so if the replay ran one, its default route would
        // appear among the commands.
        for (const std::string &t : Texts(peer_.Requests(), before))
            EXPECT_EQ(t.find("0.0.0.0/0"), std::string::npos) << "no platform hook at start: " << t;
        QN_AgentLanExit();
    }
    // No stored list at all counts as nothing to do and not as an error.
    EXPECT_EQ(QN_AgentLanConfListReplay(nullptr), 0);
}

} // namespace lanplatform
