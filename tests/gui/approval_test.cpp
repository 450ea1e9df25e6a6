// The asynchronous authorisation poll of the sign-in dialog against the stand-in orchestrator.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

QJsonObject reply(const QJsonObject &body)
{
    return QJsonObject{{"status", 200}, {"body", body}};
}

// Keeps the order of arrival and drops other requests, such as the public key fetch scripted
// below, which would upset the comparison.
QStringList paths(const guitest::OrchStandin &orch)
{
    QStringList out;
    for (const QJsonObject &r : orch.requests()) {
        const QString path = r.value("path").toString();
        if (path == "/poll" || path == "/api/mobile/v2/auth")
            out << path;
    }
    return out;
}

} // namespace

TEST(ApprovalPoll, PlansTable)
{
    struct Case {
        const char *name;
        int times;
        int interval;
        QJsonArray answers;
        QStringList expect;
        bool accepted;
    };
    // A resultCode of 2 keeps the poll going and 0 grants the sign-in: two of the first and one of
    // the second make the three polls of row one.
    const QJsonObject no{{"code", 0}, {"resultCode", 2}};
    const QJsonObject yes{{"code", 0}, {"resultCode", 0}};
    const std::vector<Case> cases = {
        {"2, 2, 0: three polls and a sign-in with the request id",
         5,
         1,
         QJsonArray{reply(no), reply(no), reply(yes)},
         {"/api/mobile/v2/auth", "/poll", "/poll", "/poll", "/api/mobile/v2/auth"},
         true},
        {"plan of two runs out", 2, 1, QJsonArray{reply(no)}, {"/api/mobile/v2/auth", "/poll", "/poll"}, false},
        {"plan 0: no poll", 0, 1, QJsonArray{reply(no)}, {"/api/mobile/v2/auth"}, false},
        // A negative interval polls again at once; a timer given the negative delay never fired
        // and the sign-in waited for ever.
        {"negative interval", 2, -3, QJsonArray{reply(no)}, {"/api/mobile/v2/auth", "/poll", "/poll"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A stand-in per plan: each consumes its own list of answers.
        guitest::OrchStandin orch;
        ASSERT_TRUE(orch.ok());
        orch.trustCa();
        ipc::OrchIpc::instance()->setMainAuthUrl(orch.base() + "/api/mobile/v2/auth");
        // Settings stored by the previous row's sign-in would otherwise carry over into this one.
        QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
        ConfigUtil::createConfigPath();
        ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
        ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
        // Row one allows five polls but is approved on the third, so the two left over must not be
        // sent.
        const QJsonObject held{{"code", 0},
                               {"requestIdForPoll", "req-1"},
                               {"authResultCheckUrl", orch.base() + "/poll"},
                               {"authResultCheckTimes", c.times},
                               {"authResultCheckInterval", c.interval}};
        const QJsonObject done{{"code", 0}, {"X-QN-AUTH-HEADER", "tokPoll"}};
        // The accepted row uses both sign-in answers in turn; the others end after the first.
        orch.script(QJsonObject{{"POST /poll", c.answers},
                                {"POST /api/mobile/v2/auth", QJsonArray{reply(held), reply(done)}},
                                {"GET /s/mobile/pubkey/obtain", reply(QJsonObject{{"key", ""}})}});
        const int before = 0;
        DlgLogin dlg;
        dlg.form()->username->setText("alice");
        dlg.form()->password->setText("pw");
        QMetaObject::invokeMethod(&dlg, "on_btnLogin_clicked");
        const bool ended = guitest::waitFor(
            [&]() {
                return dlg.result() == QDialog::Accepted || dlg.prompt()->promptText().startsWith("6039") ||
                       paths(orch).size() - before > c.expect.size();
            },
            30000);
        EXPECT_TRUE(ended) << dlg.prompt()->promptText().toStdString();
        // Gives a stray further poll time to arrive before the log is compared.
        QTest::qWait(1500);
        EXPECT_EQ(paths(orch).mid(before), c.expect);
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted) << dlg.prompt()->promptText().toStdString();
        if (!c.accepted) {
            EXPECT_TRUE(dlg.prompt()->promptText().startsWith("6039 Asynchronous authentication timed out"));
        } else {
            // The repeated sign-in must name the request that was approved, or the server could
            // not match the two.
            const QJsonObject last = orch.requests().last();
            const QJsonObject body = QJsonDocument::fromJson(last.value("body").toString().toUtf8()).object();
            EXPECT_EQ(body.value("requestIdForPoll").toString(), "req-1")
                << last.value("body").toString().toStdString();
        }
    }
}
