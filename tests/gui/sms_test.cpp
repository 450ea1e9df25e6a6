// The SMS second factor against the stand-in orchestrator: the send on open, the delivery-status
// answers, the countdown, and the verification sign-in with each of its outcomes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/dlgphoneauth.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

const char *const kSend = "/api/mobile/v2/verification/send";
const char *const kStatus = "/api/mobile/smsStatus";
const char *const kAuth = "/api/mobile/v2/auth";

// One scripted answer: the HTTP status and the JSON body stay separate, because the tests need a
// failing status whose body still carries a code, such as 400 with code 422.
QJsonObject reply(int status, const QJsonObject &body)
{
    return QJsonObject{{"status", status}, {"body", body}};
}

QJsonObject ok(const QJsonObject &body)
{
    return reply(200, body);
}

// One stand-in orchestrator per case, with fresh settings pointing the GUI at it.
struct Orch {
    // Owned by the case, so the requests counted by to() and toHeaders() belong to this case
    // alone.
    guitest::OrchStandin orch;
    // The old settings file is removed before anything is written; the other way round, the
    // serial, the privacy consent and the sign-in URL would be lost with it. The URL goes both to
    // the process-wide OrchIpc object and to the settings, and has to be set anew for each case
    // because that object outlives the case.
    Orch()
    {
        orch.trustCa();
        ipc::OrchIpc::instance()->setMainAuthUrl(orch.base() + kAuth);
        QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
        ConfigUtil::createConfigPath();
        ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
        ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
        ConfigUtil::writeValue(ConfigUtil::AUTHURL, orch.base() + kAuth);
    }
    // The bodies sent to one path, oldest first as recorded. A body that isn't a JSON object
    // becomes an empty object instead of being dropped, so size() still counts every request to
    // that path.
    QList<QJsonObject> to(const QString &path) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : orch.requests())
            if (r.value("path").toString() == path)
                out << QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
        return out;
    }
    // Uses the same filter and order as to(), so index i in both lists means the same request as
    // long as no new one arrives between the two calls.
    QList<QJsonObject> toHeaders(const QString &path) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : orch.requests())
            if (r.value("path").toString() == path)
                out << r.value("headers").toObject();
        return out;
    }
};

// Line breaks are taken out so that the expected texts can be written on one line, wherever the
// prompt breaks them.
QString banner(DlgLogin &login)
{
    return login.prompt()->promptText().remove('\n');
}

} // namespace

// Each row scripts the answers to the status query and checks the final banner, the number of
// queries and whether Send can be used again. When a list of answers runs out, its last one is
// repeated: the final row lists one answer and still expects five queries.
TEST(SmsDialog, SendAndDeliveryStatusTable)
{
    struct Case {
        const char *name;
        QJsonArray status;
        QString banner;
        int queries;
        // False means the countdown still holds the button after a delivered SMS; the rows that
        // end in a failure give it back at once.
        bool sendUsable;
    };
    // Code 427 makes the dialog ask again, up to five queries in all. Four of these and then code
    // 0 still count as delivered, on the fifth query; a fifth 427 ends in the 6045 timeout. Any
    // other code ends the querying at the first answer.
    const QJsonObject inSending{{"code", 427}};
    const std::vector<Case> cases = {
        {"delivered", QJsonArray{ok({{"code", 0}})}, "SMS sent successfully", 1, false},
        {"422", QJsonArray{reply(400, {{"code", 422}})},
         "6023 SMS verification code sent too frequently, please try again 24 hours.", 1, true},
        {"423", QJsonArray{reply(400, {{"code", 423}})},
         "6024 Phone number blocked. Contact network administrator to update account info.", 1, true},
        {"424", QJsonArray{ok({{"code", 424}})}, "6025 Invalid phone number", 1, true},
        {"failure without a code", QJsonArray{reply(500, {{"message", "down"}})},
         "6026 Failed to send SMS authentication code, please try again.(100).", 1, true},
        {"other code", QJsonArray{ok({{"code", 9}})},
         "6026 Failed to send SMS authentication code, please try again.(9).", 1, true},
        {"in sending four times, then delivered",
         QJsonArray{ok(inSending), ok(inSending), ok(inSending), ok(inSending), ok({{"code", 0}})},
         "SMS sent successfully", 5, false},
        {"in sending five times", QJsonArray{ok(inSending)},
         "6045 Query timeout: Unable to retrieve the result of the SMS sending.", 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Orch o;
        ASSERT_TRUE(o.orch.ok());
        // The send answer carries no id: the status query goes out with an empty one.
        o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{}}})},
                                  {QString("POST ") + kStatus, c.status}});
        // Declared before dlg so that it is destroyed after it: dlg holds pointers to this dialog
        // and to its prompt.
        DlgLogin login;
        DlgPhoneAuth dlg("+86-0123456789012345", "alice", "pw", "1024", "mid-1", login.prompt(), &login);
        dlg.show();
        // The phone number is shown, and sent back, as its last 15 characters.
        EXPECT_EQ(dlg.form()->labelPhoneNum->text(), QString("123456789012345"));
        // The first SMS goes out on open without a click, so Send must be disabled from the start
        // or a quick click would send a second one.
        EXPECT_FALSE(dlg.form()->btnSend->isEnabled());
        // The long limit leaves room for the rows that need five queries before their banner
        // appears.
        ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith(c.banner); }, 30000))
            << banner(login).toStdString();
        // The query count is compared exactly below, so a stray query sent during this pause would
        // fail the row. Rows with a failure get the longer pause.
        QTest::qWait(c.sendUsable ? 3500 : 300);
        const QList<QJsonObject> sends = o.to(kSend);
        ASSERT_EQ(sends.size(), 1);
        EXPECT_EQ(sends[0].value("phoneNumber").toString(), QString("123456789012345"));
        // The middle token travels as a header, while the phone number is in the body.
        EXPECT_EQ(o.toHeaders(kSend)[0].value("middleToken").toString(), "mid-1");
        const QList<QJsonObject> queries = o.to(kStatus);
        EXPECT_EQ(queries.size(), c.queries);
        for (const QJsonObject &q : queries) {
            EXPECT_EQ(q.value("id").toString(), "");
            EXPECT_EQ(q.value("type").toString(), "sms");
        }
        // Read after the pause, so it shows the lasting state of the button and not a passing one.
        EXPECT_EQ(dlg.form()->btnSend->isEnabled(), c.sendUsable);
        if (c.sendUsable) {
            EXPECT_EQ(dlg.form()->btnSend->text(), "Send");
        }
    }
}

// The number shows as its last 15 units, one fewer when the cut would split a character outside
// the BMP.
TEST(SmsDialog, PhoneNumberCutKeepsWholeCharacters)
{
    // Four bytes in UTF-8 but two units in a QString. With 14 digits that makes 16 units: keeping
    // the last 15 would start in the middle of the pair, so only the 14 digits are shown. With 13
    // digits it is exactly 15 units and nothing is cut.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        QString phone, shown;
    } cases[] = {
        {"123456789012345", "123456789012345"},
        {"+86-123456789012345", "123456789012345"},
        {smile + "12345678901234", "12345678901234"},
        {smile + "1234567890123", smile + "1234567890123"},
    };
    for (const auto &c : cases) {
        DlgLogin login;
        DlgPhoneAuth dlg(c.phone, "alice", "pw", "1024", "mid-1", login.prompt(), &login);
        EXPECT_EQ(dlg.form()->labelPhoneNum->text(), c.shown) << c.phone.toStdString();
    }
}

TEST(SmsDialog, CountdownAndSendAgain)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // The first send answers with the id 71 as a number, the second without an id. The status
    // queries must carry it as the string "71".
    o.orch.script(
        QJsonObject{{QString("POST ") + kSend, QJsonArray{ok({{"code", 0}, {"data", QJsonObject{{"id", 71}}}}),
                                                          ok({{"code", 0}, {"data", QJsonObject{}}})}},
                    {QString("POST ") + kStatus, ok({{"code", 0}})}});
    DlgLogin login;
    DlgPhoneAuth dlg("13800000000", "alice", "pw", "1024", "mid-1", login.prompt(), &login);
    dlg.show();
    ASSERT_TRUE(guitest::waitFor([&]() { return dlg.form()->btnSend->text() == "59s"; }, 5000))
        << dlg.form()->btnSend->text().toStdString();
    // From here the ticks are driven directly: the countdown ends on the 61st with a usable button.
    QTimer *countdown = dlg.findChild<QTimer *>();
    ASSERT_NE(countdown, nullptr);
    // Stopped so that no real tick can slip in between the counted ones below.
    countdown->stop();
    EXPECT_TRUE(guitest::waitFor([&]() { return o.to(kStatus).size() == 1; }));
    EXPECT_EQ(o.to(kStatus)[0].value("id").toString(), "71");
    // The button reads 59s after the first tick, so 59 more bring it to 0s, the 60th tick in all,
    // with Send still disabled. Only the one after that restores the text and the button.
    for (int i = 0; i < 59; ++i)
        QMetaObject::invokeMethod(&dlg, "onTick");
    EXPECT_EQ(dlg.form()->btnSend->text(), "0s");
    EXPECT_FALSE(dlg.form()->btnSend->isEnabled());
    QMetaObject::invokeMethod(&dlg, "onTick");
    EXPECT_EQ(dlg.form()->btnSend->text(), "Send");
    EXPECT_TRUE(dlg.form()->btnSend->isEnabled());
    // A second send without an id keeps the id of the earlier SMS.
    QTest::mouseClick(dlg.form()->btnSend, Qt::LeftButton);
    // Wait for the second query before index 1 is read below; the list would be too short
    // otherwise.
    EXPECT_TRUE(guitest::waitFor([&]() { return o.to(kStatus).size() == 2; }));
    EXPECT_EQ(o.to(kSend).size(), 2);
    EXPECT_EQ(o.to(kStatus)[1].value("id").toString(), "71");
}

// Each row enters a code, presses OK and checks how the dialog ends, what was posted to the
// sign-in path and what was stored. The rows with a request id or a bind answer show that a reply
// without a token isn't always an error.
TEST(SmsDialog, VerificationOutcomesTable)
{
    struct Case {
        const char *name;
        QString code;
        // When set, the sign-in is automatic: the token is sent in place of the password.
        QString storedToken;
        QJsonArray answers;
        int result; // -1: still open
        QString banner;
        // Zero for the empty code, which must be refused in the dialog before anything is sent.
        int posts;
    };
    const QJsonObject token{{"code", 0}, {"X-QN-AUTH-HEADER", "tokSms"}};
    // The token row and the row without a token differ only in the header field of the answer,
    // which alone decides between success and banner 6011. In the last row a plan of 0 checks
    // counts as timed out at once, with banner 6039.
    const std::vector<Case> cases = {
        {"empty code", "", "", QJsonArray{ok(token)}, -1, "Please input verification code", 0},
        {"token", "123456", "", QJsonArray{ok(token)}, QDialog::Accepted, "", 1},
        {"stored token: automatic sign-in", "123456", "tokOld", QJsonArray{ok(token)}, QDialog::Accepted, "", 1},
        {"no token, no plan", "123456", "", QJsonArray{ok({{"code", 0}})}, -1,
         "6011 Failed to retrieve an authentication token, please log in again.", 1},
        {"device binding", "123456", "",
         QJsonArray{reply(401, {{"code", 401},
                                {"message", "mobileBindDevice"},
                                {"parameters", QJsonObject{{"accountName", "al"}, {"deviceBindMiddleToken", "bk"}}}})},
         QDialog::Rejected, "", 1},
        {"approval plan 0", "123456", "",
         QJsonArray{ok({{"requestIdForPoll", "r"},
                        {"authResultCheckUrl", "https://localhost:1/p"},
                        {"authResultCheckTimes", 0}})},
         -1, "6039 Asynchronous authentication timed out, please try again", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Orch o;
        ASSERT_TRUE(o.orch.ok());
        o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                                  {QString("POST ") + kStatus, ok({{"code", 0}})},
                                  {QString("POST ") + kAuth, c.answers}});
        DlgLogin login;
        // Written after Orch has cleared the settings and before the dialog is built, so the token
        // is there whenever the dialog looks for it.
        if (!c.storedToken.isEmpty()) {
            ConfigUtil::writeValue(ConfigUtil::TOKEN, c.storedToken);
            ConfigUtil::writeValue(ConfigUtil::AUTO_LOGIN, 2);
        }
        DlgPhoneAuth dlg("13800000000", "alice", "a-much-longer-password", "1024", "mid-1", login.prompt(), &login);
        dlg.show();
        // Waiting for the delivery banner first keeps it from arriving later and replacing the
        // banner the row is looking for.
        ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith("SMS sent successfully"); }));
        dlg.form()->lineEditCode->setText(c.code);
        QTest::mouseClick(dlg.form()->btnOk, Qt::LeftButton);
        // QDialog::Rejected is 0 and Accepted is 1, so -1 can't be confused with either way of
        // closing.
        if (c.result >= 0) {
            ASSERT_TRUE(guitest::waitFor([&]() { return dlg.isHidden(); })) << banner(login).toStdString();
            EXPECT_EQ(dlg.result(), c.result);
        } else {
            ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith(c.banner); }))
                << banner(login).toStdString();
            // The dialog must stay open with OK usable, so the user can correct the code and try
            // again; the pause would reveal a late close.
            QTest::qWait(300);
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_TRUE(dlg.form()->btnOk->isEnabled());
        }
        const QList<QJsonObject> posts = o.to(kAuth);
        ASSERT_EQ(posts.size(), c.posts);
        // Nothing was posted, so posts[0] below would be out of range.
        if (c.posts == 0)
            continue;
        const QJsonObject body = posts[0];
        // Compared as a JSON value, so the customer id has to be the string "1024"; the number
        // 1024 would fail.
        EXPECT_EQ(body.value("customerId"), QJsonValue("1024"));
        EXPECT_EQ(body.value("accountName").toString(), "alice");
        EXPECT_EQ(body.value("verification").toString(), "123456");
        EXPECT_TRUE(body.value("support2FA").toBool());
        EXPECT_EQ(body.value("mobileVersion").toString(), "6.1.20");
        EXPECT_TRUE(body.contains("traceExtraInfo"));
        const QJsonObject headers = o.toHeaders(kAuth)[0];
        EXPECT_EQ(headers.value("customerId").toString(), "1024");
        EXPECT_EQ(headers.value("type").toString(), "linux");
        // Exactly one of the two credentials is sent: the password without the automatic flag, or
        // the stored token as a header with the flag and no password.
        if (c.storedToken.isEmpty()) {
            EXPECT_EQ(body.value("password").toString(), "a-much-longer-password");
            EXPECT_FALSE(body.contains("automaticLogin"));
        } else {
            EXPECT_FALSE(body.contains("password"));
            EXPECT_TRUE(body.value("automaticLogin").toBool());
            EXPECT_EQ(headers.value("X-QN-AUTH-HEADER").toString(), c.storedToken);
        }
        // The new token replaces the stored one. The password is saved only as a row of asterisks
        // whose length doesn't follow the real one: this long password and the two-letter one in
        // LoginDialogRunsTheSmsFactor give the same row.
        if (c.result == QDialog::Accepted) {
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tokSms");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString(), "***********");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::USERNAME, "").toString(), "alice");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString(), "1024");
            EXPECT_FALSE(dlg.m_ResetPassword);
        }
        // Device binding closes the dialog as rejected, so the caller has to look at m_DeviceBind
        // to tell it from a plain cancel. The account comes from the answer, "al", not from the
        // name "alice" the dialog was given.
        if (c.result == QDialog::Rejected) {
            EXPECT_TRUE(dlg.m_DeviceBind);
            EXPECT_EQ(dlg.m_DeviceBindUser, "al");
            EXPECT_EQ(dlg.m_DeviceBindToken, "bk");
        }
    }
}

// Send drops a verification (or its approval poll) still under way: its answer is ignored, so OK
// must be usable again for the code of the new SMS instead of staying disabled until the dialog
// is closed.
TEST(SmsDialog, SendDuringAnApprovalLeavesOkUsable)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // The first status answer, 423, frees Send early, and the second lets the new SMS succeed. The
    // approval keeps answering resultCode 2 with a long interval and five checks allowed, so it is
    // still pending when Send is clicked.
    o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                              {QString("POST ") + kStatus, QJsonArray{reply(400, {{"code", 423}}), ok({{"code", 0}})}},
                              {"POST /poll", ok({{"code", 0}, {"resultCode", 2}})},
                              {QString("POST ") + kAuth, ok({{"requestIdForPoll", "req-1"},
                                                             {"authResultCheckUrl", o.orch.base() + "/poll"},
                                                             {"authResultCheckTimes", 5},
                                                             {"authResultCheckInterval", 600}})}});
    DlgLogin login;
    DlgPhoneAuth dlg("13800000000", "alice", "pw", "1024", "mid-1", login.prompt(), &login);
    dlg.show();
    // The blocked number ends the countdown: Send is usable at once.
    ASSERT_TRUE(guitest::waitFor([&]() { return dlg.form()->btnSend->isEnabled(); })) << banner(login).toStdString();
    dlg.form()->lineEditCode->setText("123456");
    QTest::mouseClick(dlg.form()->btnOk, Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return o.to("/poll").size() == 1; })) << banner(login).toStdString();
    // Checked before the click on Send; without it the later check could pass on a button that was
    // never disabled.
    EXPECT_FALSE(dlg.form()->btnOk->isEnabled()) << "disabled while the approval is awaited";
    QTest::mouseClick(dlg.form()->btnSend, Qt::LeftButton);
    EXPECT_TRUE(dlg.form()->btnOk->isEnabled());
    // By now the new SMS has its delivery answer, and neither that answer nor the dropped approval
    // may disable OK again.
    ASSERT_TRUE(guitest::waitFor([&]() { return o.to(kStatus).size() == 2; }));
    EXPECT_TRUE(dlg.form()->btnOk->isEnabled());
    EXPECT_TRUE(dlg.isVisible());
}

TEST(SmsDialog, ApprovalThenVerificationWithRequestId)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // resultCode 2 means not approved yet, so the poll goes on. Two of these and then a 0 make
    // three polls, within the five the plan allows.
    const QJsonObject no{{"code", 0}, {"resultCode", 2}};
    o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                              {QString("POST ") + kStatus, ok({{"code", 0}})},
                              {"POST /poll", QJsonArray{ok(no), ok(no), ok({{"code", 0}, {"resultCode", 0}})}},
                              {QString("POST ") + kAuth, QJsonArray{ok({{"requestIdForPoll", "req-9"},
                                                                        {"authResultCheckUrl", o.orch.base() + "/poll"},
                                                                        {"authResultCheckTimes", 5},
                                                                        {"authResultCheckInterval", 1}}),
                                                                    ok({{"code", 0},
                                                                        {"X-QN-AUTH-HEADER", "tokPoll"},
                                                                        {"needResetPassword", true},
                                                                        {"needResetPasswordReasonEn", "expired"},
                                                                        {"needResetPasswordReasonCn", "过期"}})}}});
    DlgLogin login;
    DlgPhoneAuth dlg("13800000000", "alice", "pw", "1024", "mid-1", login.prompt(), &login);
    dlg.show();
    dlg.form()->lineEditCode->setText("654321");
    QTest::mouseClick(dlg.form()->btnOk, Qt::LeftButton);
    // The approval needs several polls with an interval between them, hence the longer limit.
    ASSERT_TRUE(guitest::waitFor([&]() { return dlg.isHidden(); }, 20000)) << banner(login).toStdString();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(o.to("/poll").size(), 3);
    const QList<QJsonObject> posts = o.to(kAuth);
    ASSERT_EQ(posts.size(), 2);
    // Approval alone gives no token: the verification is posted a second time with the request id
    // from the first answer, and that reply carries the token.
    EXPECT_FALSE(posts[0].contains("requestIdForPoll"));
    EXPECT_EQ(posts[1].value("requestIdForPoll").toString(), "req-9");
    // A due password change doesn't undo the sign-in: the dialog is accepted and passes the flag
    // and both reason texts on to its caller.
    EXPECT_TRUE(dlg.m_ResetPassword);
    EXPECT_EQ(dlg.m_DesEn, "expired");
    EXPECT_EQ(dlg.m_DesCn, "过期");
}

// The login dialog opens the SMS dialog on a reply with a phone number and a middle token, and
// finishes the sign-in once the dialog verified the code.
TEST(SmsDialog, LoginDialogRunsTheSmsFactor)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                              {QString("POST ") + kStatus, ok({{"code", 0}})},
                              {QString("POST ") + kAuth, ok({{"code", 0}, {"X-QN-AUTH-HEADER", "tokSms"}})}});
    DlgLogin login;
    login.form()->username->setText("alice");
    login.form()->password->setText("pw");
    int seen = 0;
    // The handler called below returns only when the SMS dialog has closed, so the code has to be
    // entered from a timer that fires inside that dialog's event loop.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&]() {
        auto *d = qobject_cast<DlgPhoneAuth *>(QApplication::activeModalWidget());
        // Ticks before the dialog is up or while OK is disabled do nothing. A code already entered
        // also stops it, so the form is filled in once and seen ends at 1.
        if (d == nullptr || !d->form()->btnOk->isEnabled() || !d->form()->lineEditCode->text().isEmpty())
            return;
        ++seen;
        EXPECT_EQ(d->form()->labelPhoneNum->text(), "13800000000");
        d->form()->lineEditCode->setText("111222");
        d->form()->btnOk->click();
    });
    driver.start(100);
    // Hands over the first factor's reply directly without posting it, so the single sign-in
    // request counted below is the SMS verification.
    login._requestLoginSuccHandler(R"({"middleToken":"m","phoneNumber":"13800000000"})");
    driver.stop();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(login.result(), QDialog::Accepted);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tokSms");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString(), "***********");
    ASSERT_EQ(o.to(kAuth).size(), 1);
    // The password typed into the login form reaches the SMS verification unchanged.
    EXPECT_EQ(o.to(kAuth)[0].value("password").toString(), "pw");
    EXPECT_EQ(o.to(kSend).size(), 1);
}

TEST(SmsDialog, ChineseTexts)
{
    QTranslator translator;
    // Loaded and installed before any dialog is built, since the texts are checked on freshly
    // built widgets.
    ASSERT_TRUE(translator.load(":/AeroSpan/zh_CN.qm"));
    QCoreApplication::installTranslator(&translator);
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    o.orch.script(QJsonObject{{QString("POST ") + kSend, ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                              {QString("POST ") + kStatus, reply(400, {{"code", 424}})}});
    {
        DlgLogin login;
        DlgPhoneAuth dlg("13800000000", "alice", "pw", "1024", "mid-1", login.prompt(), &login);
        dlg.show();
        EXPECT_EQ(dlg.form()->title->text(), "短信校验");
        EXPECT_EQ(dlg.form()->lineEditCode->placeholderText(), "校验码");
        EXPECT_EQ(dlg.form()->btnOk->text(), "确定");
        EXPECT_TRUE(guitest::waitFor([&]() {
            return banner(login) == "6025 手机号格式不正确，请联系网络管理员更新。";
        })) << banner(login).toStdString();
        QTest::mouseClick(dlg.form()->btnOk, Qt::LeftButton);
        EXPECT_EQ(banner(login), "请输入校验码");
    }
    // Removed once both dialogs are gone, so that later tests in the process see the English texts
    // again.
    QCoreApplication::removeTranslator(&translator);
}
