// Orchestrator error texts: the stored copy, the text rules, and a download announced by an
// error reply from the stand-in.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/orcherrres.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Feeds error replies to the OrchErrRes singleton and checks the text it makes of them, from this
// table or from the reply itself. The first test loads the table from the settings; the other two
// have it downloaded from a local server after a reply names a version and an address. Control
// runs through getOrchErrContent, which both returns the text and starts the download, so the
// tests call it, wait for currentVersion() to change and call it again. Each test releases the
// instance at its end, so that the next one starts with a new object.
const char *kRes = R"({
  "a": {"error_Code": 1019, "error_Desc": {"cn": "请30分钟后重试", "en": " Retry in 30 minutes, not 300 "}},
  "b": {"error_Code": 2001, "error_Desc": {"cn": "版本低", "en": "Please upgrade"}, "clientVersionLow": true},
  "c": {"error_Code": 1007, "error_Desc": {"cn": "x", "en": "table text"}},
  "d": {"error_Code": 3000, "error_Desc": {"en": "first"}},
  "e": {"error_Code": 3000, "error_Desc": {"en": "second"}}
})";

} // namespace

TEST(OrchErrRes, StoredCopyAndTextRules)
{
    // Both settings must be in place before loadRes reads them. A host under .invalid never
    // resolves, so the texts below can come only from this stored copy.
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_RES, QString::fromUtf8(kRes));
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_VERSION, "v1");
    OrchErrRes *res = OrchErrRes::getInstance();
    res->loadRes("s/mobile/error/resource/url", "https://unreachable.invalid/api/mobile/v2/auth");
    EXPECT_EQ(res->currentVersion(), "v1");

    // For 1019 the duration 15 replaces each "30" in the text, even inside "300", which becomes
    // "150"; without a duration the text is only trimmed. 1007 has a fixed text that wins over the
    // table's, and of the two entries for 3000 the later one wins. 2001 carries clientVersionLow
    // and is shown without its number. A code not in the table falls back to the reply's message,
    // and a body without a code gives an empty text.
    const struct {
        const char *body;
        QString text;
    } cases[] = {
        {"", ""},
        {"not json", ""},
        {R"({"message":"no code"})", ""},
        {R"({"code":1019,"duration":15})", "1019 Retry in 15 minutes, not 150"},
        {R"({"code":1019})", "1019 Retry in 30 minutes, not 300"},
        {R"({"code":2001})", "Please upgrade"},
        {R"({"code":1007})", "1007 Invalid Customer ID. Please enter again or contact your network administrator."},
        {R"({"code":3000})", "3000 second"},
        {R"({"code":4242,"message":"from reply"})", "4242 from reply"},
        {R"({"code":4243})", "4243 "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(res->getOrchErrContent(c.body), c.text) << c.body;
    // The flag comes from the loaded table; a code the table lacks counts as not low.
    EXPECT_TRUE(res->isVersionLow(2001));
    EXPECT_FALSE(res->isVersionLow(9999));
    OrchErrRes::release();
}

TEST(OrchErrRes, DownloadAnnouncedByAnErrorReply)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    const QString resFile = guitest::tmpDir() + "/res.json";
    guitest::writeFile(resFile, kRes);
    QJsonObject dl;
    dl.insert("status", 200);
    dl.insert("raw_file", resFile);
    QJsonObject script;
    script.insert("GET /res/v2.json", dl);
    orch.script(script);

    OrchErrRes *res = OrchErrRes::getInstance();
    // The id has to be set before the reply is handled, because the download started there carries
    // it as a header, checked below.
    res->setCustomerId("1024");
    const QString body = QString(R"({"code":2001,"message":"m","parameters":{"errorResourceVersion":"v2",)"
                                 R"("errorResourceDownloadUrl":"%1/res/v2.json"}})")
                             .arg(orch.base());
    // The first call cannot wait for the download it starts, so it answers with the reply's own
    // message. The same body gives the table's text once v2 has arrived.
    EXPECT_EQ(res->getOrchErrContent(body.toUtf8()), "2001 m");
    ASSERT_TRUE(guitest::waitFor([res]() { return res->currentVersion() == "v2"; }));
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::ORCH_ERROR_VERSION, "").toString(), "v2");
    EXPECT_EQ(res->getOrchErrContent(body.toUtf8()), "Please upgrade");
    // The condition is never true, so this waits out the whole timeout and gives an unwanted
    // second download time to show up in the requests.
    guitest::waitFor([]() { return false; }, 300);
    const auto requests = orch.requests();
    ASSERT_EQ(requests.size(), 1) << "the same announcement starts no second download";
    EXPECT_EQ(requests[0].value("headers").toObject().value("customerId").toString(), "1024");
    OrchErrRes::release();
}

// Two announcements in a row: the first version's download, answered first, must not be stored
// under the second version (which would then never be downloaded), nor replace its texts.
TEST(OrchErrRes, DownloadOfAReplacedVersionIsDropped)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    const QString v2 = guitest::tmpDir() + "/res-v2.json";
    const QString v3 = guitest::tmpDir() + "/res-v3.json";
    // Both files define code 5001 with different texts, so the text shown tells which download was
    // kept.
    guitest::writeFile(v2, R"({"a": {"error_Code": 5001, "error_Desc": {"cn": "旧", "en": "old text"}}})");
    guitest::writeFile(v3, R"({"a": {"error_Code": 5001, "error_Desc": {"cn": "新", "en": "new text"}}})");
    QJsonObject script;
    script.insert("GET /res/v2.json", QJsonObject{{"status", 200}, {"raw_file", v2}});
    // The delay makes v2 answer first, while v3 is already the version wanted; without it the
    // order of the two answers would be left to chance.
    script.insert("GET /res/v3.json", QJsonObject{{"status", 200}, {"raw_file", v3}, {"delay", 1}});
    orch.script(script);

    OrchErrRes *res = OrchErrRes::getInstance();
    // %1 stands twice, as the version and as the file name, so each announcement points to its own
    // file.
    const QString announce = QString(R"({"code":5001,"message":"m","parameters":{"errorResourceVersion":"%1",)"
                                     R"("errorResourceDownloadUrl":"%2/res/%1.json"}})");
    res->getOrchErrContent(announce.arg("v2", orch.base()).toUtf8());
    res->getOrchErrContent(announce.arg("v3", orch.base()).toUtf8());
    // The wait ends at the first version stored, whichever it is, so a v2 wrongly kept would show
    // in the next check.
    ASSERT_TRUE(guitest::waitFor([res]() { return !res->currentVersion().isEmpty(); }));
    EXPECT_EQ(res->currentVersion(), "v3");
    EXPECT_EQ(res->getOrchErrContent(R"({"code":5001})"), "5001 new text");
    // Version and texts are checked as a pair in the settings: new texts under an old version, or
    // the reverse, would mislead the next load.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::ORCH_ERROR_VERSION, "").toString(), "v3");
    EXPECT_TRUE(ConfigUtil::getvalue(ConfigUtil::ORCH_ERROR_RES, "").toString().contains("new text"));
    OrchErrRes::release();
}
