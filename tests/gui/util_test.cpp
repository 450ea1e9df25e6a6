// Util's text, address, version and host helpers: tables of the edge cases.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/util.h"
#include "tests/gui/gui_test_env.h"

TEST(UtilText, CheckIp)
{
    // A part may have a leading zero when it has two digits (01), but not when it has three (001).
    // The whole text has to be the address: a blank before it or a prefix length after it is
    // refused.
    const struct {
        const char *ip;
        bool ok;
    } cases[] = {{"192.168.1.1", true},     {"0.0.0.0", true},   {"01.02.03.04", true}, {"001.2.3.4", false},
                 {"256.1.1.1", false},      {" 1.2.3.4", false}, {"1.2.3.4/24", false}, {"1.2.3", false},
                 {"255.255.255.255", true}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(Util::checkIp(c.ip), c.ok) << c.ip;
}

TEST(UtilText, TransToReadableBps)
{
    // The larger unit starts above the limit, not at it: 1000000 is still 1000.0 Kbps, while
    // 1500000 is 1.5 Mbps. The steps are decimal, and a negative rate keeps its sign.
    const struct {
        qint64 bps;
        const char *value;
        const char *unit;
    } cases[] = {{0, "0.0", "Kbps"},
                 {1000000, "1000.0", "Kbps"},
                 {1500000, "1.5", "Mbps"},
                 {1000000000, "1000.0", "Mbps"},
                 {2500000000LL, "2.5", "Gbps"},
                 {-5000, "-5.0", "Kbps"}};
    for (const auto &c : cases) {
        // The unit comes back through this reference; a fresh string per case keeps an earlier
        // unit from passing for a new one.
        QString unit;
        EXPECT_EQ(Util::transToReadableBps(c.bps, unit), c.value) << c.bps;
        EXPECT_EQ(unit, c.unit) << c.bps;
    }
}

TEST(UtilText, TrimmedHostAndBudgets)
{
    // The port is cut at the colon, but an IPv6 address is full of colons, so there the brackets
    // mark the host and are removed with the port. A text that starts with the colon leaves an
    // empty host.
    EXPECT_EQ(Util::trimmedHost("10.1.1.1:443"), "10.1.1.1");
    EXPECT_EQ(Util::trimmedHost("host"), "host");
    EXPECT_EQ(Util::trimmedHost(":443"), "");
    EXPECT_EQ(Util::trimmedHost("[2001:db8::7]:443"), "2001:db8::7");
    EXPECT_EQ(Util::trimmedHost("[2001:db8::7]"), "2001:db8::7");

    const QString zh = QString::fromUtf8("中文字");
    // A Chinese character weighs 2 and an ASCII letter 1. With a budget of 5, two Chinese
    // characters use 4 and the third would make 6, so two are kept. The dots come on top of the
    // budget, and even a budget of 0 yields them, unless the text is empty.
    const struct {
        QString src;
        int budget;
        QString out;
    } display[] = {
        {"abcde", 5, "abcde"}, {"abcdef", 5, "abcde..."}, {zh, 5, zh.left(2) + "..."}, {"a", 0, "..."}, {"", 0, ""}};
    for (const auto &c : display)
        EXPECT_EQ(Util::GetStringWithLength(c.src, c.budget), c.out) << c.src.toStdString();

    // These results fit a weight of 1 for a letter and 9 for a blank or a Chinese character. In "a
    // b" the first two characters use 1 + 9 = 10, and the b would make 11, so it is replaced by
    // the dots.
    EXPECT_EQ(Util::GetUrlEncodeStringOfLength("abc", 10), "abc");
    EXPECT_EQ(Util::GetUrlEncodeStringOfLength("a b", 10), "a ...");
    EXPECT_EQ(Util::GetUrlEncodeStringOfLength(QString::fromUtf8("中"), 10), QString::fromUtf8("中"));
}

namespace {

// Tells whether the text holds a surrogate without its partner. A high one needs a low one right
// after it, and a low one a high one right before it; an empty text has none.
bool halfCharacter(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        // The test for the last index comes first, so the next unit is read only where there is
        // one.
        if (text[i].isHighSurrogate() && (i + 1 == text.size() || !text[i + 1].isLowSurrogate()))
            return true;
        if (text[i].isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate()))
            return true;
    }
    return false;
}

} // namespace

// A budget weighs UTF-16 units, but a cut never keeps half of a character outside the BMP (a
// lone surrogate shows as "?"). A base letter and its combining mark are two characters: the
// budget counts units, so the mark may be cut off, which leaves a whole, shorter text.
TEST(UtilText, BudgetsCutBeforeAWholeCharacter)
{
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, two units
    const QString zh = QString::fromUtf8("客户名");
    // Each half of the pair weighs 2 for display, so "ab" and the smile need 6: a budget of 6
    // keeps both, and 5 goes back to "ab". With a budget of 12, the three Chinese characters and a
    // smile use 10; the first half of the second smile would just fit, and must still go. For the
    // URL budget a half weighs 9, so "A" and the smile need 19.
    const struct {
        QString (*cut)(const QString &, int);
        QString src;
        int budget;
        QString out;
    } cases[] = {
        {Util::GetStringWithLength, "ab" + smile, 5, "ab..."},
        {Util::GetStringWithLength, "ab" + smile, 6, "ab" + smile},
        {Util::GetStringWithLength, "abc" + smile, 4, "abc..."},
        {Util::GetStringWithLength, smile + smile, 6, smile + "..."},
        {Util::GetStringWithLength, smile + smile, 8, smile + smile},
        {Util::GetStringWithLength, zh + smile + smile, 12, zh + smile + "..."},
        {Util::GetStringWithLength, "a" + QString(QChar(0xD800)) + "b", 2, "a..."},
        {Util::GetStringWithLength, QString::fromUtf8("e\xCC\x81x"), 2, "e..."},
        {Util::GetUrlEncodeStringOfLength, "A" + smile, 10, "A..."},
        {Util::GetUrlEncodeStringOfLength, "A" + smile, 19, "A" + smile},
        {Util::GetUrlEncodeStringOfLength, QString(27, 'c') + smile, 36, QString(27, 'c') + "..."},
    };
    for (const auto &c : cases) {
        const QString out = c.cut(c.src, c.budget);
        EXPECT_EQ(out, c.out) << c.src.toStdString() << " budget " << c.budget;
        // Checked apart from the expected text, so a wrong entry in the table cannot let half a
        // character through.
        EXPECT_FALSE(halfCharacter(out)) << out.toStdString();
    }
}

TEST(UtilText, CutsByCountKeepWholeCharacters)
{
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The count is an upper limit. In "ab", smile, "cd" the third unit from either end is half of
    // the smile: the left cut goes back to "ab" and the right one starts after the pair with "cd",
    // each one unit short of the count. A count of 0 gives an empty text.
    const struct {
        QString src;
        int units;
        QString left, right;
    } units[] = {
        {"abcdef", 3, "abc", "def"},
        {"abcdef", 6, "abcdef", "abcdef"},
        {"abcdef", 0, "", ""},
        {"ab" + smile + "cd", 3, "ab", "cd"},
        {"ab" + smile + "cd", 4, "ab" + smile, smile + "cd"},
        {"ab" + smile + "cd", 5, "ab" + smile + "c", "b" + smile + "cd"},
        {smile, 1, "", ""},
    };
    for (const auto &c : units) {
        EXPECT_EQ(Util::leftWhole(c.src, c.units), c.left) << c.src.toStdString() << " " << c.units;
        EXPECT_EQ(Util::rightWhole(c.src, c.units), c.right) << c.src.toStdString() << " " << c.units;
    }

    // The same rule for UTF-8 bytes. After nine digits a limit of 10 would keep only the lead byte
    // of the three-byte character, so the result has 9 bytes. Stray continuation bytes belong to
    // no character, so there the cut stays at exactly 10.
    const struct {
        QByteArray src;
        int bytes;
        QByteArray out;
    } bytes[] = {
        {"0123456789AB", 10, "0123456789"},
        {"012345678\xE4\xB8\xAD", 10, "012345678"},         // 中 split after its lead byte
        {"01234567\xE4\xB8\xAD", 10, "01234567"},           // ... after its second byte
        {"0123456\xE4\xB8\xAD", 10, "0123456\xE4\xB8\xAD"}, // whole
        {"012345\xF0\x9F\x98\x80", 9, "012345"},            // four-byte character
        {"012345678\x80\x80\x80\x80", 10, "012345678\x80"}, // not UTF-8: cut where it falls
        {"ab", 10, "ab"},
    };
    for (const auto &c : bytes)
        EXPECT_EQ(Util::utf8LeftWhole(c.src, c.bytes), c.out) << c.src.toHex().toStdString() << " " << c.bytes;
}

TEST(UtilText, OrchestratorBaseCutsInThePathOnly)
{
    // The match is sought behind the host, so a host named api is left whole. With
    // /gw/api/x/api/mobile in the path, the first match leaves /gw and the last leaves /gw/api/x.
    // An address without such a part comes back unchanged.
    const struct {
        const char *url;
        const char *first;
        const char *last;
    } cases[] = {
        {"https://orch.example/api/mobile/v2/auth", "https://orch.example", "https://orch.example"},
        {"https://api.example.com/api/mobile/v2/auth", "https://api.example.com", "https://api.example.com"},
        {"https://api.example.com:8443/api/mobile/v2/auth", "https://api.example.com:8443",
         "https://api.example.com:8443"},
        {"https://api.example.com/gw/api/x/api/mobile/v2/auth", "https://api.example.com/gw",
         "https://api.example.com/gw/api/x"},
        {"https://api.example.com/auth", "https://api.example.com/auth", "https://api.example.com/auth"},
        {"https://api.example.com", "https://api.example.com", "https://api.example.com"},
        {"api.example.com/api/v2", "api.example.com", "api.example.com"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Util::cutBeforeApi(c.url, false), c.first) << c.url;
        EXPECT_EQ(Util::cutBeforeApi(c.url, true), c.last) << c.url;
    }
}

TEST(UtilText, CleaningTokensAndVersions)
{
    EXPECT_EQ(Util::removeUnvisibleUnicode("ab\tc\nd"), "abcd");
    // A no-break space is removed at both ends but kept between visible characters.
    EXPECT_EQ(Util::removeUnvisibleUnicode(QString(QChar(0xA0)) + "x" + QChar(0xA0) + "y" + QChar(0xA0)),
              QString("x") + QChar(0xA0) + "y");

    // An empty token counts as valid, so a caller that needs one has to test for emptiness itself.
    EXPECT_TRUE(Util::isTokenValid(""));
    EXPECT_TRUE(Util::isTokenValid(QString::fromUtf8("令牌")));
    EXPECT_TRUE(Util::isTokenValid("abc123"));
    for (const char *bad : {"a-b", "a.b", "a=b"})
        EXPECT_FALSE(Util::isTokenValid(bad)) << bad;

    // Parts compare as numbers: 20 is above 3, and 00 equals 0. A part that is empty or not a
    // number counts as 0, so "1..2" reads as 1.0.2 and is above 1.0.
    const struct {
        const char *a;
        const char *b;
        int r;
    } versions[] = {{"6.1.20", "6.1.3", 1}, {"6.2", "6.1.20", -1}, {"1.0", "1.00", 0},
                    {"1.0.a", "1.0.0", 0},  {"1..2", "1.0", 1},    {"2.0", "2.0", 0}};
    for (const auto &c : versions)
        EXPECT_EQ(Util::compareVersion(c.a, c.b), c.r) << c.a << " " << c.b;
}

TEST(UtilText, ReadFileContent)
{
    const QString path = guitest::tmpDir() + "/content.txt";
    // The lengths are given because the second piece starts with a zero byte, at which a plain C
    // string would end. The text is expected to stop at that byte and then to lose its surrounding
    // blanks.
    guitest::writeFile(path, QByteArray("  text\n", 7) + QByteArray("\0tail", 5));
    EXPECT_EQ(Util::readFileContent(path), "text");
    EXPECT_EQ(Util::readFileContent(guitest::tmpDir() + "/missing"), "");
}

TEST(UtilHost, SerialIsStableAndUsesFifteenSymbols)
{
    // A stored serial of the wrong length is not accepted: with 31 characters a new one of 32 is
    // made and written back, so the next call returns the same.
    ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(31, 'A'));
    const QString s = Util::getSerial();
    EXPECT_EQ(s.size(), 32);
    EXPECT_TRUE(QRegularExpression("^[0-9A-E]{32}$").match(s).hasMatch()) << s.toStdString();
    EXPECT_EQ(Util::getSerial(), s);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::SERIAL, "").toString(), s);

    // The length alone decides whether a stored serial is kept. This one uses a letter that a new
    // serial would not contain, and it is still returned unchanged.
    const QString lower = QString(32, 'f');
    ConfigUtil::writeValue(ConfigUtil::SERIAL, lower);
    EXPECT_EQ(Util::getSerial(), lower);
    ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(33, 'A'));
    EXPECT_NE(Util::getSerial(), QString(33, 'A'));
}

TEST(UtilHost, DeviceIdAndDistribution)
{
    const QString fstab = guitest::tmpDir() + "/fstab";
    const QString lsb = guitest::tmpDir() + "/lsb-release";
    // Points the helpers at files the test can rewrite. The setting outlives the test, so the last
    // line puts the system's paths back.
    Util::setHostFilesForTest(fstab, lsb);
    const struct {
        const char *text;
        const char *id;
    } cases[] = {
        {"#UUID=1 / ext4\nUUID=ab12 / ext4\n", "AB12"}, {" #UUID=ab12 / ext4\n", "AB12"},
        {"PARTUUID=abcd-01 /boot vfat\n", "ABCD-01"},   {"UUID=\"x1\" / ext4\n", "\"X1\""},
        {"UUID=abcd\nUUID=ef\t/ ext4\n", "EF"},         {"proc /proc proc defaults\n", ""},
    };
    for (const auto &c : cases) {
        guitest::writeFile(fstab, c.text);
        EXPECT_EQ(Util::getDeviceId(), c.id) << c.text;
    }
    // Without the file the identifier is empty, the same as for a table that names no UUID.
    QFile::remove(fstab);
    EXPECT_EQ(Util::getDeviceId(), "");

    guitest::writeFile(lsb, "DISTRIB_ID=Kylin\n");
    EXPECT_EQ(Util::getDistributionId(), "ubuntu");
    guitest::writeFile(lsb, "uos kylin\n");
    EXPECT_EQ(Util::getDistributionId(), "ubuntu") << "determined once per process";
    Util::setHostFilesForTest("/etc/fstab", "/etc/lsb-release");
}

TEST(UtilHost, CpuArchitectureAndProcessList)
{
    const QString arch = Util::getCpuArchitecture();
#if defined(__x86_64__)
    EXPECT_EQ(arch, "X86");
#elif defined(__aarch64__)
    EXPECT_EQ(arch, "ARM");
#endif
    const QList<Util::ProcessInfo> procs = Util::getProcessInfo();
    bool self = false;
    for (const auto &p : procs) {
        EXPECT_GT(p.pid, 0);
        // The test's own process is the one entry whose presence is certain. The check relies on
        // the test program having test_gui in its command line.
        if (p.pid == getpid())
            self = p.cmdline.contains("test_gui");
    }
    EXPECT_TRUE(self);
}

TEST(UtilMask, SecretsNeverReachTheLog)
{
    // The secrets sit in plain strings, in an array and in a nested object, so masking only the
    // top level or only string values would fail.
    const QByteArray body =
        R"({"X-QN-AUTH-HEADER":"tok1","middleToken":"m1","otpKey":"k1","otpRecoverCode":["r1","r2"],)"
        R"("password":"p1","encryptPassword":"e1","nested":{"otpMiddleToken":"m2","keep":"v"},"user":"u"})";
    const QByteArray masked = Util::maskSecrets(body);
    // The values are searched for with their quotes, so a short one such as m1 matches only as a
    // complete JSON string and not as part of other text.
    for (const char *secret : {"tok1", "m1", "k1", "r1", "r2", "p1", "e1", "m2"})
        EXPECT_FALSE(masked.contains(QByteArray("\"") + secret + "\"")) << secret << " in " << masked.constData();
    EXPECT_TRUE(masked.contains("\"keep\":\"v\""));
    EXPECT_TRUE(masked.contains("\"user\":\"u\""));
    // A form body is no JSON: here the value is masked up to the next ampersand, and the fields
    // around it stay.
    EXPECT_EQ(Util::maskSecrets("customerId=1&password=secret&sn=X"), "customerId=1&password=***&sn=X");
    EXPECT_EQ(Util::maskSecrets(""), "");
}
