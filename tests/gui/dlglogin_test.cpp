// The sign-in dialog: page stack, lookup result, privacy date, upgrade decision, failure texts,
// reply dispatch, and the whole road to Accepted against the stand-in orchestrator.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dialogprivacy.h"
#include "QN-LinuxUI/dlgdevicebind.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/logochecker.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/otpverifypage.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

// A finished reply with a chosen network error and HTTP status, for the failure rules.
class FakeReply : public QNetworkReply {
public:
    // The error and status setters are protected in QNetworkReply, which is why a subclass is
    // needed. A caller chooses the error, the HTTP status and Qt's error text. The body under test
    // is not held here: reportHttpErr gets it as its own argument.
    FakeReply(QNetworkReply::NetworkError error, int status, const QString &text = "fake error")
    {
        // Opened like a real reply, so a read ends in readData instead of being turned down
        // because the device is closed.
        open(QIODevice::ReadOnly);
        setError(error, text);
        // Status 0 leaves the attribute unset, as in a reply that never got a status line. Reading
        // it then gives an invalid QVariant, whose toInt is 0. The timeout and host-not-found rows
        // of ReportHttpErr use this.
        if (status > 0)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    }
    // Pure virtual in QNetworkReply, so it has to exist. There is no transfer to cancel.
    void abort() override {}

protected:
    // Also pure virtual. Returning -1 tells QIODevice that there is nothing to read, so the reply
    // has no content of its own.
    qint64 readData(char *, qint64) override { return -1; }
};

// Answers the next modal dialog with accept or reject once it shows.
// Answers the next modal dialog (looked for every 50 ms) while it lives: when none opens, nothing
// stays behind that would answer a dialog of a later test.
class ModalAnswer {
public:
    // The answer comes from a timer, so it needs a running event loop. A dialog's own exec loop or
    // guitest::waitFor supplies it. Create the object before the call that blocks, and keep it in
    // scope until the dialog has been answered.
    explicit ModalAnswer(bool accept)
    {
        timer_.setInterval(50);
        // accept is captured by value because the constructor's parameter is gone when the timer
        // fires. The captured this stays valid: the sender is the member timer, so the connection
        // ends together with the object.
        QObject::connect(&timer_, &QTimer::timeout, [this, accept]() {
            // With no modal widget the cast yields null and the tick passes, so the search goes on
            // at the next interval.
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                // Stopped before the answer is given. One object answers one dialog, even if
                // accept or reject leads to another one.
                timer_.stop();
                if (accept)
                    d->accept();
                else
                    d->reject();
            }
        });
        timer_.start();
    }

private:
    // Held by value, so leaving the scope stops the search without further cleanup.
    QTimer timer_;
};

// Puts the settings into a known state: the old file goes first, then the serial and the given
// consent are written. Tests that want the consent dialog must write AGREE_PRIVACY 0 after this
// call, because it stores 1.
void freshSettings()
{
    QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
    ConfigUtil::createConfigPath();
    ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
    // With the consent stored, tests that have no ModalAnswer are not held up by a modal dialog
    // nobody answers.
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
}

} // namespace

// Walks through a first start: the defaults written by the constructor, the consent, and then the
// page stack in both directions, including Back on an empty stack and Back from the forced
// password change.
TEST(DlgLogin, FirstStartAndPageStack)
{
    freshSettings();
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 0);
    // Nothing is answered yet. The consent dialog and this timer both get their turn when waitFor
    // below lets events run.
    ModalAnswer consent(true);
    DlgLogin dlg;
    EXPECT_EQ(dlg.windowTitle(), "VT-Anchor");
    // The fallback of -1 differs from the expected 0, so the check passes only if a 0 was really
    // stored, not if the key is absent.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::REMEMBER_PASSWORD, -1).toInt(), 0);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, -1).toInt(), 0);
    EXPECT_FALSE(dlg.prompt()->isVisible()) << "an empty token is valid";
    EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_CUSTOMER_PAGE);
    EXPECT_EQ(dlg.pageStack().size(), 1);
    // The consent dialog comes 20 ms later; Accept stores the consent.
    ASSERT_TRUE(guitest::waitFor([]() { return ConfigUtil::getvalue(ConfigUtil::AGREE_PRIVACY, 0).toInt() == 1; }));
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString(), "newest");
    EXPECT_TRUE(dlg.form()->btnContinue->isEnabled()) << "Continue usable again after Accept";

    // Three page changes build the path customer, login, OTP auth, OTP verify. The stack holds the
    // pages to return to, without the current one: after the changes that is customer, login and
    // OTP auth from bottom to top, hence size 3.
    dlg.changeCurPage(DlgLogin::DLG_LOGIN_PAGE);
    dlg.changeCurPage(DlgLogin::DLG_OTP_AUTH_PAGE);
    dlg.changeCurPage(DlgLogin::DLG_OTP_VERIFY_PAGE);
    EXPECT_EQ(dlg.pageStack().size(), 3);
    // The order in which Back must show the pages, the reverse of the way in. Three clicks use up
    // the three entries.
    const DlgLogin::LOGIN_PAGE expected[] = {DlgLogin::DLG_OTP_AUTH_PAGE, DlgLogin::DLG_LOGIN_PAGE,
                                             DlgLogin::DLG_CUSTOMER_PAGE};
    for (DlgLogin::LOGIN_PAGE p : expected) {
        dlg.on_backBtn_clicked();
        EXPECT_EQ(dlg.curPage(), p);
        // Compares the widget's index with the enum's number, so the order of the pages in the
        // form and the order of the LOGIN_PAGE values must stay the same.
        EXPECT_EQ(dlg.form()->stackedWidget->currentIndex(), static_cast<int>(p));
    }
    EXPECT_TRUE(dlg.pageStack().isEmpty());
    // One click more than there are entries: the page must stay the customer page, and the empty
    // stack must not be popped.
    dlg.on_backBtn_clicked();
    EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_CUSTOMER_PAGE);

    // The forced change page is opened straight from the customer page, yet Back must lead to the
    // login page, with the customer page put beneath it. The session token is dropped on the way,
    // as the password change was not carried out.
    dlg.changeCurPage(DlgLogin::DLG_FORCERESETPASSWORD_PAGE);
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "t");
    dlg.on_backBtn_clicked();
    EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_LOGIN_PAGE);
    EXPECT_EQ(dlg.pageStack().top(), DlgLogin::DLG_CUSTOMER_PAGE);
    // The fallback "x" is not the expected value, so the check cannot be met by the fallback. The
    // same trick is used wherever a wiped value is checked below.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
}

// Declining the consent must end the sign-in dialog itself as Rejected, and must leave neither the
// consent nor a privacy version in the settings.
TEST(DlgLogin, DeclineEndsRejectedAndWritesNothing)
{
    freshSettings();
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 0);
    DlgLogin dlg;
    // exec makes the sign-in dialog modal as well. The consent dialog opens after 20 ms and lies
    // on top when this timer first looks after 50 ms, so the consent is what gets declined. An
    // interval below 20 ms could hit the sign-in dialog instead.
    ModalAnswer decline(false);
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AGREE_PRIVACY, 0).toInt(), 0);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString(), "");
}

// A stored token the dialog does not accept costs the whole stored sign-in: the 6050 banner
// appears, the user name is emptied, and the token's text must not reach the log.
TEST(DlgLogin, InvalidStoredTokenIsWiped)
{
    freshSettings();
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "abc-def");
    ConfigUtil::writeValue(ConfigUtil::USERNAME, "u");
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "***");
    // Installed before the dialog is built, because the token is checked in the constructor: the
    // banner is read below without any event having run. Passing nullptr afterwards brings back
    // Qt's own handler for later tests.
    qInstallMessageHandler(Log::messageOut);
    DlgLogin dlg;
    qInstallMessageHandler(nullptr);
    EXPECT_TRUE(dlg.prompt()->promptText().startsWith("6050"));
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::USERNAME, "x").toString(), "");
    EXPECT_FALSE(guitest::readFile(Log::logPath()).contains("abc-def"));
}

// Checks how a lookup reply becomes the sign-in address and the stored customer id, and when a
// change of customer ends the session.
TEST(DlgLogin, ParseResultAndSaveUrl)
{
    freshSettings();
    DlgLogin dlg;
    const struct {
        const char *typed;
        const char *reply;
        const char *url;
        const char *customerId;
    } cases[] = {
        {"1024", R"({"orchDomain":"Orch.Example.com/","customerId":0})", "https://orch.example.com/api/mobile/v2/auth",
         "1024"},
        {"acme", R"({"orchDomain":"10.1.2.3","customerId":77})", "https://10.1.2.3/api/mobile/v2/auth", "77"},
        {"acme", R"({"orchDomain":"10.1.2.3:8443"})", "https://10.1.2.3:8443/api/mobile/v2/auth", "77"},
        {"77", R"({"orchDomain":"HTTPS://Orch.Example.com"})", "https://orch.example.com/api/mobile/v2/auth", "77"},
        {"77", R"({"orchDomain":"http://orch.example.com"})", "https://orch.example.com/api/mobile/v2/auth", "77"},
        {"77", R"({"orchDomain":"httpgw.example.com"})", "https://httpgw.example.com/api/mobile/v2/auth", "77"},
        {"77", R"({"orchDomain":"HTTPS-orch.example.com:8443"})",
         "https://https-orch.example.com:8443/api/mobile/v2/auth", "77"},
        {"77", R"({"orchDomain":"orch//"})", "https://orch//api/mobile/v2/auth", "77"},
    };
    for (const auto &c : cases) {
        dlg.form()->customerId->setText(c.typed);
        // The returned address and the stored AUTHURL must agree. CUSTOMERIDSTR keeps what was
        // typed, while CUSTOMERID takes the reply's id, or the typed text when the reply says 0,
        // as in row 1.
        EXPECT_EQ(dlg.parseResultAndSaveUrl(c.reply), c.url) << c.reply;
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString(), c.customerId) << c.reply;
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::CUSTOMERIDSTR, "").toString(), c.typed);
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString(), c.url);
    }
    // Same customer keeps the session; another one wipes it; no domain keeps AUTHURL.
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tok");
    // The typed 77 equals the id left by the rows above, and the reply's 0 does not replace it, so
    // the customer is unchanged and the token stays. Without a domain the result is empty and the
    // last row's address remains.
    dlg.form()->customerId->setText("77");
    EXPECT_EQ(dlg.parseResultAndSaveUrl(R"({"customerId":0})"), "");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tok");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString(), "https://orch//api/mobile/v2/auth");
    // 78 differs from the stored 77, which counts as another customer, so the token of the old one
    // must go.
    dlg.form()->customerId->setText("78");
    dlg.parseResultAndSaveUrl(R"({"orchDomain":"o"})");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
}

// The input must be eight UTF-16 units, read as year, month and day. Seven or nine units give an
// empty text in English, as does month 13.
TEST(DlgLogin, PrivacyUpdateDate)
{
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("20240314"), "Updated on March 14, 2024");
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("20240305"), "Updated on March 05, 2024");
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("20241314"), "");
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("2024031"), "");
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("202403141"), "");
    // The Chinese text is put together from the pieces without a calendar check, so month 13 is
    // shown as it stands, where the English branch gave an empty text. The default locale is
    // process-wide and is set to English again at the end.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("20241314"), QString::fromUtf8("更新与2024年13月14日"));
    // One character outside the BMP, two units in a QString. It lets an input have the right
    // length while a cut after unit 4 or 6 falls inside the character.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // 3 + 2 + 3 = 8 units, so the length is right, but the pair fills units 4 and 5 and the cut
    // after the year would split it. Nothing is shown rather than half a character.
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("202" + smile + "131"), "");
    // 5 + 2 + 1 = 8 units. Here the pair fills units 6 and 7, so the cut between month and day
    // would split it.
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("20241" + smile + "1"), "");
    // 4 + 2 + 2 = 8 units. The pair fills exactly the month's place, no cut touches it, and it is
    // shown whole.
    EXPECT_EQ(DialogPrivacy::getPrivacyUpdateDate("2024" + smile + "14"),
              QString::fromUtf8("更新与2024年") + smile + QString::fromUtf8("月14日"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// The arguments after the version are: an upgrade is on offer, it is forced, it is to be ignored.
// Ignoring and a skipped version beat forced, and forced beats a put-off. Each stored state gets a
// new dialog, built after the settings are written.
TEST(DlgLogin, IsShowUpgradeDialog)
{
    freshSettings();
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    {
        DlgLogin dlg;
        EXPECT_TRUE(dlg.isShowUpgradeDialog("6.1.21", true, false, false));
        EXPECT_FALSE(dlg.isShowUpgradeDialog("6.1.21", false, false, false));
        EXPECT_FALSE(dlg.isShowUpgradeDialog("6.1.21", true, true, true)) << "ignore wins over forced";
    }
    // A skip holds for exactly the stored version: 6.1.21 stays hidden, even when forced, while
    // 6.1.22 is offered again.
    ConfigUtil::writeValue(ConfigUtil::SKIP_VERSION, "6.1.21");
    {
        DlgLogin dlg;
        EXPECT_FALSE(dlg.isShowUpgradeDialog("6.1.21", true, true, false)) << "a skip wins over forced";
        EXPECT_TRUE(dlg.isShowUpgradeDialog("6.1.22", true, false, false));
    }
    // The skip is cleared first. It would hide 6.1.21 by itself, and the forced case below could
    // not be told from a put-off.
    ConfigUtil::writeValue(ConfigUtil::SKIP_VERSION, "");
    ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_DATE, today);
    ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_VERSION, "6.1.21");
    {
        DlgLogin dlg;
        EXPECT_FALSE(dlg.isShowUpgradeDialog("6.1.21", true, false, false)) << "put off today";
        // Asked twice on purpose: answering must not use up the put-off, which lasts for the whole
        // day.
        EXPECT_FALSE(dlg.isShowUpgradeDialog("6.1.21", true, false, false)) << "check again, same day";
        EXPECT_TRUE(dlg.isShowUpgradeDialog("6.1.21", true, true, false)) << "forced is shown after a put-off";
    }
    // Only the date moves back by one day while the put-off version stays 6.1.21, so the date
    // alone brings the offer back.
    ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_DATE, QDate::currentDate().addDays(-1).toString("yyyy-MM-dd"));
    {
        DlgLogin dlg;
        EXPECT_TRUE(dlg.isShowUpgradeDialog("6.1.21", true, false, false)) << "the put-off date has passed";
    }
}

// Follows one failure after another through reportHttpErr: which text wins for the banner, what a
// 401 does to the session, which code opens a dialog instead, and how a reply that asks for device
// binding is recognised.
TEST(DlgLogin, ReportHttpErr)
{
    freshSettings();
    // A small error catalogue with one entry, code 1001. It is stored before loadRes is called,
    // and the second row below expects its English text.
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_RES,
                           QString(R"({"a":{"error_Code":1001,"error_Desc":{"cn":"C","en":"catalogue text"}}})"));
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_VERSION, "v1");
    OrchErrRes::getInstance()->loadRes("s/mobile/error/resource/url", "");
    DlgLogin dlg;
    // The order of preference, seen from the rows: a message_cn parameter makes the server's own
    // message count ("1001 M"), otherwise the catalogue's text for the code is used. Codes 422 and
    // 425 have fixed texts. With no usable body the network error decides, then the HTTP status,
    // as for 502. A 404 shows Qt's text, and a reply with no error at all ends in 6009 with the
    // status, as for 204.
    const struct {
        QByteArray body;
        QNetworkReply::NetworkError error;
        int status;
        QString text;
    } cases[] = {
        {R"({"code":1001,"message":"M","parameters":{"message_cn":"MC"}})", QNetworkReply::NoError, 200, "1001 M"},
        {R"({"code":1001,"message":"M"})", QNetworkReply::NoError, 200, "1001 catalogue text"},
        {R"({"code":0,"message":"M"})", QNetworkReply::NoError, 200,
         "6009 System error(200). Please contact your network administrator"},
        {R"({"code":425,"message":"M"})", QNetworkReply::NoError, 400,
         "6026 Failed to send SMS authentication code, please try again.(425)."},
        {R"({"code":422,"message":"M"})", QNetworkReply::NoError, 400,
         "6023 SMS verification code sent too frequently, please try again 24 hours."},
        {"", QNetworkReply::OperationCanceledError, 0,
         "6002 The connection to Orchestrator server has timed out, please check your network connections."},
        {"", QNetworkReply::HostNotFoundError, 0,
         "6003 Domain name of Orchestrator server resolution fails. Please check your network connections."},
        {"bad gateway", QNetworkReply::UnknownServerError, 502,
         "6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, Orchestrator "
         "server may be upgrading and please try again later."},
        {"", QNetworkReply::ContentNotFoundError, 404, "Qt says not found"},
        {"", QNetworkReply::NoError, 204, "6009 System error(204). Please contact your network administrator"},
    };
    for (const auto &c : cases) {
        // Every row carries the same Qt text, although only the 404 row expects it. Any other row
        // that let it through would fail.
        FakeReply r(c.error, c.status, "Qt says not found");
        dlg.reportHttpErr(c.body, &r);
        // Line breaks are taken out before comparing, so the check covers the wording and not
        // where the banner wraps.
        EXPECT_EQ(dlg.prompt()->promptText().remove('\n'), c.text) << c.body.constData();
    }
    // Every reported failure leaves the code page's Verify usable: a failed approval poll of a
    // code sign-in must not strand the user on a page whose button stays disabled.
    QPushButton *verify = dlg.otpVerifyPage()->findChild<QPushButton *>("verifyBtn");
    ASSERT_NE(verify, nullptr);
    // Disabled by hand, so the button can only be enabled afterwards if reportHttpErr did it.
    verify->setEnabled(false);
    FakeReply r500(QNetworkReply::InternalServerError, 500);
    dlg.reportHttpErr(R"({"code":1001,"message":"M"})", &r500);
    EXPECT_TRUE(verify->isEnabled());
    // 401 gives the session up; with invalidReasonCode 1 the 6047 text.
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tok");
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "***");
    // The typed password is checked besides the stored one, because a 401 has to empty both
    // places.
    dlg.form()->password->setText("secret");
    FakeReply r401(QNetworkReply::ContentAccessDenied, 401);
    dlg.reportHttpErr(R"({"code":401,"message":"M","parameters":{"invalidReasonCode":1}})", &r401);
    EXPECT_TRUE(dlg.prompt()->promptText().startsWith("6047"));
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "x").toString(), "");
    EXPECT_TRUE(dlg.form()->password->text().isEmpty());
    // The same 401 without the reason code falls back to the general 6027 text, so the reason is
    // taken from the body and not from the reply object.
    dlg.reportHttpErr(R"({"code":401,"message":"M"})", &r401);
    EXPECT_TRUE(dlg.prompt()->promptText().startsWith("6027"));
    // 1127 opens the binding result dialog and no banner.
    dlg.prompt()->hidePrompt();
    QString seen;
    // Set up before the call, because reportHttpErr does not return until the result dialog is
    // closed. The timer fires inside that dialog's event loop, reads the text and accepts it.
    // Otherwise the test would hang here.
    QTimer::singleShot(50, &dlg, [&seen]() {
        if (auto *d = qobject_cast<DlgBindResult *>(QApplication::activeModalWidget())) {
            seen = d->text();
            d->accept();
        }
    });
    FakeReply r1127(QNetworkReply::NoError, 200);
    dlg.reportHttpErr(R"({"code":1127,"message":"M"})", &r1127);
    EXPECT_TRUE(seen.startsWith("We are currently processing"));
    EXPECT_FALSE(dlg.prompt()->isVisible());

    // "keep" makes an unwanted write visible: a reply without parameters is still recognised as a
    // binding request, but must leave both outputs alone.
    QString account = "keep", token = "keep";
    EXPECT_TRUE(dlg.isDeviceBing(R"({"code":401,"message":"mobileBindDevice"})", account, token));
    EXPECT_EQ(account, "keep");
    // Here the marker stands in a parameter instead of the message and is found as well. This time
    // the account name and middle token are in the reply and are handed out.
    EXPECT_TRUE(dlg.isDeviceBing(
        R"({"code":401,"message":"x","parameters":{"accountName":"al","deviceBindMiddleToken":"k","r":"mobileBindDevice"}})",
        account, token));
    EXPECT_EQ(account, "al");
    EXPECT_EQ(token, "k");
    // The marker alone is not enough: with code 402 the same message is no binding request.
    EXPECT_FALSE(dlg.isDeviceBing(R"({"code":402,"message":"mobileBindDevice"})", account, token));
    // The catalogue belongs to the process, so it is given back here. Otherwise its text for 1001
    // could turn up in later tests.
    OrchErrRes::release();
}

// Hands sign-in replies straight to the success handler and checks which road each one takes:
// accepted, forced password change, another step, or a failure banner.
TEST(DlgLogin, SignInReplyDispatch)
{
    const QString k6014 = "6014 The Orchestrator server returned an invalid or unrecognized response.";
    // An empty banner means that the banner is not checked for that row. Row 1 also holds a middle
    // token and a phone number, yet the session token wins and the dialog is accepted. A poll plan
    // with 0 checks left times out at once with 6039. A middle token without a phone number leads
    // nowhere and gives 6014.
    const struct {
        const char *reply;
        bool accepted;
        QString banner;
    } cases[] = {
        {R"({"X-QN-AUTH-HEADER":"tokA","middleToken":"m","phoneNumber":"1"})", true, ""},
        // A demanded password change opens the forced-change page (tests/gui/password_test.cpp).
        {R"({"X-QN-AUTH-HEADER":"tokB","needResetPassword":true})", false, ""},
        // A phone number with a middle token opens the SMS dialog (tests/gui/sms_test.cpp).
        {R"({"requestIdForPoll":"r","authResultCheckUrl":"https://x/p","authResultCheckTimes":0})", false,
         "6039 Asynchronous authentication timed out, please try again"},
        // A plan with polls left starts polling (tests/gui/approval_test.cpp).
        {R"({"requestIdForPoll":"r","authResultCheckUrl":"https://x/p","authResultCheckTimes":3})", false, ""},
        // The authenticator factor opens its own pages (tests/gui/otp_test.cpp).
        {R"({"otpMiddleToken":"om","otpLogin":true})", false, ""},
        {R"({"middleToken":"m"})", false, k6014},
    };
    for (const auto &c : cases) {
        // Each row starts with new settings and a new dialog, so a token or an Accepted result of
        // one row cannot carry over to the next.
        freshSettings();
        DlgLogin dlg;
        dlg.form()->customerId->setText("1024");
        dlg.form()->username->setText("alice");
        // The blanks around the password matter: the stored placeholder below has three asterisks,
        // one for each character of "abc", and not five.
        dlg.form()->password->setText(" abc ");
        dlg._requestLoginSuccHandler(c.reply);
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted) << c.reply;
        if (!c.banner.isEmpty()) {
            EXPECT_TRUE(dlg.prompt()->promptText().remove('\n').startsWith(c.banner))
                << c.reply << " " << dlg.prompt()->promptText().toStdString();
        }
        // Only the first row is accepted, which is why its token can be written out here. The
        // reply says nothing about allowChangePass, and the expected value is then true.
        if (c.accepted) {
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tokA");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString(), "***");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::USERNAME, "").toString(), "alice");
            EXPECT_TRUE(ConfigUtil::getvalue(ConfigUtil::OTPLOGIN, false).toBool());
            EXPECT_TRUE(QCoreApplication::instance()->property("allowChangePass").toBool());
        }
        // The token of a demanded password change is stored, although the dialog is not accepted
        // yet. The password is stored empty, since the old one is about to be replaced.
        if (QByteArray(c.reply).contains("needResetPassword")) {
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tokB");
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "x").toString(), "");
            EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_FORCERESETPASSWORD_PAGE);
        }
    }
    freshSettings();
    DlgLogin dlg;
    // An accepted reply with recovery codes and an explicit false for allowChangePass. The codes
    // must come back from the settings as a list in the same order.
    dlg._requestLoginSuccHandler(R"({"X-QN-AUTH-HEADER":"t","otpRecoverCode":["r1","r2"],"allowChangePass":false})");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::OTP_RECOVER_CODE, QStringList()).toStringList(),
              (QStringList{"r1", "r2"}));
    EXPECT_FALSE(ConfigUtil::getvalue(ConfigUtil::OTPLOGIN, false).toBool());
    EXPECT_FALSE(QCoreApplication::instance()->property("allowChangePass").toBool());
    EXPECT_FALSE(guitest::readFile(Log::logPath()).contains("r1"));
}

// Starts with a stored token and placeholder, then checks the tie between the two boxes: automatic
// sign-in requires a remembered password, so clearing one clears the other, and setting automatic
// sign-in sets both.
TEST(DlgLogin, StoredCredentialsAndCheckBoxes)
{
    freshSettings();
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "1024");
    ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice");
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "***");
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tok");
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 0);
    ModalAnswer consent(true);
    DlgLogin dlg;
    // No REMEMBER_PASSWORD value has been stored before, so the checked box can only come from the
    // stored token and password.
    EXPECT_TRUE(dlg.form()->remePwCheckBox->isChecked()) << "first start with token and password";
    EXPECT_EQ(dlg.form()->password->text(), "***");
    dlg.form()->remePwCheckBox->setChecked(false);
    EXPECT_FALSE(dlg.form()->autoLoginCheckBox->isChecked());
    dlg.form()->autoLoginCheckBox->setChecked(true);
    EXPECT_TRUE(dlg.form()->remePwCheckBox->isChecked());

    dlg.form()->btnLogin->setEnabled(true);
    dlg.form()->username->setText("bob");
    // Called directly, so the check does not depend on which signal a change of the user name
    // sends. Both the field and the stored token must be empty afterwards.
    dlg.clearTokenAndPass();
    EXPECT_TRUE(dlg.form()->password->text().isEmpty());
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
}

// The password field's placeholder stands for the stored token. Once the token is gone (a restart
// after a sign-out gives it up, or an earlier such run left the placeholder alone), the field must
// not keep the asterisks: the automatic sign-in of a re-login would send them as the password.
TEST(DlgLogin, PlaceholderWithoutTokenIsNoPassword)
{
    // In the first row the token is already gone, so the constructor has to drop the asterisks. In
    // the second the token is live at the start and is given up by the sign-out notice, so the
    // field changes while the dialog exists.
    const struct {
        const char *what;
        const char *token;
        bool signOut;
    } cases[] = {
        {"a placeholder stored without a token", "", false},
        {"the sign-out notice of a restart after a sign-out", "tokOld", true},
    };
    for (const auto &c : cases) {
        freshSettings();
        ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "1024");
        ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "*****");
        ConfigUtil::writeValue(ConfigUtil::TOKEN, c.token);
        ConfigUtil::writeValue(ConfigUtil::REMEMBER_PASSWORD, 2);
        ConfigUtil::writeValue(ConfigUtil::AUTO_LOGIN, 2);
        // With the consent open, the stored automatic sign-in has to wait behind the consent
        // dialog, and declining that one ends the row without a sign-in.
        ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 0);
        ModalAnswer decline(false);
        DlgLogin dlg;
        EXPECT_TRUE(dlg.form()->remePwCheckBox->isChecked()) << c.what;
        if (c.signOut) {
            // The starting point of the second row: with a live token the asterisks are right and
            // must be shown. Without this check, a field that was empty from the start would pass
            // too.
            EXPECT_EQ(dlg.form()->password->text(), "*****") << c.what << ": the placeholder of a live token";
            dlg.signoutNotifyOrch(ipc::DisConnNormalReason);
        }
        EXPECT_TRUE(dlg.form()->password->text().isEmpty()) << c.what;
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "") << c.what;
        // Only the secret goes. The user name stays, so the user has just the password to type
        // again.
        EXPECT_EQ(dlg.form()->username->text(), "alice") << c.what;
        ASSERT_TRUE(guitest::waitFor([&dlg]() { return dlg.result() == QDialog::Rejected && !dlg.isVisible(); }));
    }
}

// After a re-login the automatic sign-in may finish while the user's keystrokes are still being
// delivered: one that reaches the accepted, closing dialog must not give up the session just
// stored (the main window starts quiltnet with that token). Before a sign-in an edit still does.
TEST(DlgLogin, EditsReachingTheAcceptedDialogKeepTheNewSession)
{
    // The field is picked by a function, because the dialog it belongs to is built anew for each
    // row. Lambdas without captures convert to this plain function pointer.
    const struct {
        const char *what;
        bool signedIn;
        QLineEdit *(*field)(DlgLogin &);
        const char *token;
    } cases[] = {
        {"a key into the password after the sign-in", true, [](DlgLogin &d) { return d.form()->password; }, "tokA"},
        {"a key into the account name after the sign-in", true, [](DlgLogin &d) { return d.form()->username; }, "tokA"},
        {"a key into the customer id after the sign-in", true, [](DlgLogin &d) { return d.form()->customerId; },
         "tokA"},
        {"a key into the password before any sign-in", false, [](DlgLogin &d) { return d.form()->password; }, ""},
        {"a key into the account name before any sign-in", false, [](DlgLogin &d) { return d.form()->username; }, ""},
    };
    for (const auto &c : cases) {
        freshSettings();
        ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "1024");
        ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "***");
        // An older token than the one in the reply. With a sign-in it must be replaced by tokA and
        // then survive the key; without one, the key must wipe it.
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokOld");
        DlgLogin dlg;
        dlg.form()->customerId->setText("1024");
        dlg.form()->username->setText("alice");
        dlg.form()->password->setText("pw-ro");
        dlg.form()->btnLogin->setEnabled(true);
        if (c.signedIn) {
            dlg._requestLoginSuccHandler(R"({"X-QN-AUTH-HEADER":"tokA"})");
            ASSERT_EQ(dlg.result(), QDialog::Accepted) << c.what;
        }
        QLineEdit *field = c.field(dlg);
        field->setFocus();
        // A real key press instead of setText: QLineEdit reports textEdited only for edits by the
        // user, and those are what this test is about.
        QTest::keyClick(field, 'x');
        // Proves that the key reached the field. A kept token would mean nothing if the key had
        // been lost.
        EXPECT_TRUE(field->text().endsWith('x')) << c.what;
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString().toStdString(), c.token) << c.what;
    }
}

// Follows the logo checker through a download, a retry, the cache, a wrong checksum and refused
// names. The checker is one object for the whole process, so each section builds on the folder and
// state the section before left behind.
TEST(DlgLogin, LogosFromTheStandin)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    const QString res = guitest::tmpDir() + "/logores";
    LogoChecker *lc = LogoChecker::instance();
    lc->setLogoResPath(res);
    lc->setCustomerId("1024");
    // This text comes back as the argument of downloadFinished, which tells the listener how to go
    // on.
    lc->setNextStep("nextStep");
    QImage img(8, 8, QImage::Format_ARGB32);
    img.fill(Qt::red);
    const QString png = guitest::tmpDir() + "/logo.png";
    img.save(png);
    // The picture is read back from the file, so the checksum covers the very bytes the server
    // sends and not the pixels in memory.
    QFile f(png);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    const QString md5 = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    QJsonObject script;
    script.insert("GET /logo.png", QJsonObject{{"status", 200}, {"raw_file", png}});
    script.insert("GET /round.png", QJsonObject{{"status", 404}, {"body", "no"}});
    orch.script(script);
    QStringList steps;
    // The checker is the process's one: the connection ends with this test (with its context).
    QObject listening;
    QObject::connect(lc, &LogoChecker::downloadFinished, &listening, [&steps](const QString &s) { steps.append(s); });
    // Three entries with three fates: a good one, one answered with 404, and one whose name leads
    // out of the folder. The last has a working address and the right checksum, so its name is the
    // only reason to refuse it.
    const QString list =
        QString(R"([{"keyName":"textLogo","clientName":"logo.png","url":"%1/logo.png","md5":"%2"},)"
                R"({"keyName":"pictureLogo","clientName":"orvex-round.png","url":"%1/round.png","md5":"x"},)"
                R"({"clientName":"../evil.png","url":"%1/logo.png","md5":"%2"}])")
            .arg(orch.base(), md5);
    lc->parseFromJson(list.toUtf8());
    lc->checkLogo();
    ASSERT_TRUE(guitest::waitFor([&steps]() { return !steps.isEmpty(); }));
    // One signal for the whole list, sent when the last entry is settled, and also when some of
    // them failed.
    EXPECT_EQ(steps, QStringList{"nextStep"});
    EXPECT_FALSE(lc->logoPixmap("logo.png").isNull());
    EXPECT_TRUE(lc->logoPixmap("orvex-round.png").isNull()) << "404 twice";
    EXPECT_TRUE(lc->logoPixmap("../evil.png").isNull());
    EXPECT_FALSE(QFile::exists(guitest::tmpDir() + "/evil.png"));
    // The cache has one folder per customer id below the resource path, and the file in it bears
    // the clientName.
    EXPECT_TRUE(QFile::exists(res + "/1024/logo.png"));
    int roundRequests = 0;
    for (const QJsonObject &r : orch.requests())
        roundRequests += r.value("path").toString() == "/round.png";
    // A failed download is tried once more and then given up: two requests, neither fewer nor
    // more.
    EXPECT_EQ(roundRequests, 2);

    // Current cache: no request, the signal at once.
    steps.clear();
    // The count is taken before the second check. Equal counts afterwards show that the cached
    // file with the matching checksum was used.
    const int before = orch.requests().size();
    lc->parseFromJson(
        QString(R"([{"clientName":"logo.png","url":"%1/logo.png","md5":"%2"}])").arg(orch.base(), md5).toUtf8());
    lc->checkLogo();
    // Checked without waiting: with nothing to download, the signal is sent before checkLogo
    // returns. A listener must therefore be connected before the call.
    EXPECT_EQ(steps, QStringList{"nextStep"});
    EXPECT_EQ(orch.requests().size(), before);
    // MD5 in capitals never matches: downloaded, checksum fails twice, settled without picture.
    steps.clear();
    lc->parseFromJson(QString(R"([{"clientName":"logo.png","url":"%1/logo.png","md5":"%2"}])")
                          .arg(orch.base(), md5.toUpper())
                          .toUtf8());
    lc->checkLogo();
    ASSERT_TRUE(guitest::waitFor([&steps]() { return !steps.isEmpty(); }));
    EXPECT_TRUE(lc->logoPixmap("logo.png").isNull());
    // Cache only.
    lc->usingCacheLogo();
    // The picture is back although the round before settled without one: usingCacheLogo takes it
    // from the customer's folder and needs no list with checksums.
    EXPECT_FALSE(lc->logoPixmap("logo.png").isNull());
    EXPECT_TRUE(lc->logoPixmap("orvex-round.png").isNull());
    // Customer ids that are not digits never name a folder.
    lc->setCustomerId("../x");
    lc->usingCacheLogo();
    EXPECT_TRUE(lc->logoPixmap("logo.png").isNull());
}

// Drives the dialog as a user would, from the customer id to Accepted, over real HTTPS requests.
// It then checks the order of the requests, decrypts the password that was sent, and searches the
// log for secrets.
TEST(DlgLogin, WholeRoadToAcceptedAgainstTheStandin)
{
    freshSettings();
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    const QString pem = guitest::tmpDir() + "/orch-rsa.pem";
    // A new key pair is made for each run. The private half stays in the file for decrypting
    // below, while the public half, as base64 of its DER form, is what the server hands out.
    guitest::run("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem});
    const QString spki = guitest::run("openssl", {"pkey", "-in", pem, "-pubout", "-outform", "DER"}).toBase64();
    QJsonObject script;
    script.insert("GET /static/version/privacyversion.json",
                  QJsonObject{{"status", 200}, {"body", QJsonObject{{"vtanchor_privacy_version", "20240101"}}}});
    script.insert("POST /api/mobile/v1/orchinfo",
                  QJsonObject{{"status", 200},
                              {"body", QJsonObject{{"code", 0},
                                                   {"orchDomain", QString("localhost:%1/").arg(orch.port())},
                                                   {"customerId", 1024}}}});
    script.insert("GET /s/mobile/pubkey/obtain",
                  QJsonObject{{"status", 200}, {"body", QJsonObject{{"key", spki}, {"rsaType", QJsonArray{0, 1}}}}});
    script.insert("POST /api/mobile/v2/auth",
                  QJsonObject{{"status", 200}, {"body", QJsonObject{{"code", 0}, {"X-QN-AUTH-HEADER", "tokSession"}}}});
    orch.script(script);
    // The addresses are static, so they outlive this test and must be set again for each new
    // server with its own port. The backup path does not appear in the expected requests, so using
    // it would fail the test.
    ipc::OrchIpc::setLookupUrls(orch.base() + "/api/mobile/v1/orchinfo",
                                orch.base() + "/backup/api/mobile/v1/orchinfo");
    // The same version as the server reports, so the consent is up to date and no privacy dialog
    // stops the road.
    ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, "20240101");
    // The old log is removed before the handler is installed, so the search at the end covers only
    // this run.
    QFile::remove(Log::logPath());
    qInstallMessageHandler(Log::messageOut);

    DlgLogin dlg;
    dlg.show();
    // Blanks and a tab, also in the middle of the id. All of them must be gone when the lookup is
    // done, leaving 1024.
    dlg.form()->customerId->setText(" 10\t24 ");
    QTest::mouseClick(dlg.form()->btnContinue, Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&dlg]() { return dlg.curPage() == DlgLogin::DLG_LOGIN_PAGE; }, 30000))
        << dlg.prompt()->promptText().toStdString();
    EXPECT_EQ(dlg.form()->customerId->text(), "1024");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString(),
              QString("https://localhost:%1/api/mobile/v2/auth").arg(orch.port()));
    // Typed key by key, so the fields send their edit signals. The login button must become
    // enabled by that alone.
    QTest::keyClicks(dlg.form()->username, "alice");
    QTest::keyClicks(dlg.form()->password, "pw123");
    EXPECT_TRUE(dlg.form()->btnLogin->isEnabled());
    QTest::mouseClick(dlg.form()->btnLogin, Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&dlg]() { return dlg.result() == QDialog::Accepted; }, 30000))
        << dlg.prompt()->promptText().toStdString();
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString(), "tokSession");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString(), "*****");

    QStringList lines;
    QJsonObject login;
    for (const QJsonObject &r : orch.requests()) {
        // Requests for the error catalogue are left out, so the comparison below does not depend
        // on when they arrive.
        if (r.value("path").toString().contains("error/resource"))
            continue;
        lines.append(r.value("method").toString() + " " + r.value("path").toString());
        if (r.value("path").toString() == "/api/mobile/v2/auth")
            login = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
    }
    // The exact order of the road. Three of these paths have no scripted answer (auth/config,
    // upgrade and upgradeNotice), and the sign-in must go on all the same. The key is fetched just
    // before the login that needs it.
    EXPECT_EQ(lines, (QStringList{"GET /static/version/privacyversion.json", "POST /api/mobile/v1/orchinfo",
                                  "POST /api/mobile/auth/config", "POST /s/mobile/v1/upgrade",
                                  "POST /api/mobile/v2/upgradeNotice", "POST /api/mobile/v2/upgradeNotice",
                                  "GET /s/mobile/pubkey/obtain", "POST /api/mobile/v2/auth"}));
    // The server offers rsaType 0 and 1, and the login must name the 1. The decryption below uses
    // OAEP with SHA-256 accordingly.
    EXPECT_EQ(login.value("rsaType").toInt(), 1);
    EXPECT_EQ(login.value("customerId").toInt(), 1024);
    EXPECT_FALSE(login.contains("password"));
    const QString enc = login.value("encryptPassword").toString();
    // The field is the public key, a colon and the encrypted password in base64. The prefix is
    // asserted because the next step skips exactly spki.size() + 1 characters.
    ASSERT_TRUE(enc.startsWith(spki + ":"));
    const QString in = guitest::tmpDir() + "/pw.bin";
    guitest::writeFile(in, QByteArray::fromBase64(enc.mid(spki.size() + 1).toUtf8()));
    const QByteArray plain =
        guitest::run("openssl", {"pkeyutl", "-decrypt", "-inkey", pem, "-in", in, "-pkeyopt", "rsa_padding_mode:oaep",
                                 "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
    // The decrypted text is the password, a line break and 13 more characters: 5 + 1 = 6, so the
    // rest starts at 6. Changing that layout changes what the server has to take apart.
    EXPECT_TRUE(plain.startsWith("pw123\n"));
    EXPECT_EQ(plain.mid(6).size(), 13);
    // The handler is taken out before the log is read, so no further message is written to the
    // file during the search.
    qInstallMessageHandler(nullptr);
    const QString log = guitest::readFile(Log::logPath());
    EXPECT_FALSE(log.contains("tokSession"));
    EXPECT_FALSE(log.contains("pw123"));
}

// The lookup that starts by itself with a stored customer and user keeps Continue's text; Return
// in the customer field during it must be ignored as during a lookup from Continue, not empty
// the user's fields and start a second road beside the first.
TEST(DlgLogin, ReturnDuringTheAutomaticLookupIsIgnored)
{
    freshSettings();
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    QJsonObject script;
    // The delay holds back the first answer of the road, so the lookup is still running when
    // Return is pressed.
    script.insert(
        "GET /static/version/privacyversion.json",
        QJsonObject{{"status", 200}, {"delay", 1}, {"body", QJsonObject{{"vtanchor_privacy_version", "20240101"}}}});
    script.insert("POST /api/mobile/v1/orchinfo",
                  QJsonObject{{"status", 200},
                              {"body", QJsonObject{{"code", 0},
                                                   {"orchDomain", QString("localhost:%1").arg(orch.port())},
                                                   {"customerId", 1024}}}});
    orch.script(script);
    ipc::OrchIpc::setLookupUrls(orch.base() + "/api/mobile/v1/orchinfo",
                                orch.base() + "/backup/api/mobile/v1/orchinfo");
    ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, "20240101");
    // Customer and user name are stored, which makes the dialog start the lookup by itself. No
    // token and no password are stored, so the road stops at the login page.
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "1024");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice");

    DlgLogin dlg;
    dlg.show();
    // Asserted right after show, before any event has run. If the lookup were not under way,
    // Return would be an ordinary start and the rest would prove nothing.
    ASSERT_FALSE(dlg.form()->btnContinue->isEnabled()) << "the lookup started by itself";
    EXPECT_EQ(dlg.form()->btnContinue->text(), "Continue");
    dlg.form()->customerId->setFocus();
    QTest::keyClick(dlg.form()->customerId, Qt::Key_Return);
    // Checked at once, as a Return that was taken would have emptied the user name immediately.
    // The check at the end covers what happens later.
    EXPECT_EQ(dlg.form()->username->text(), "alice");
    ASSERT_TRUE(guitest::waitFor([&dlg]() { return dlg.curPage() == DlgLogin::DLG_LOGIN_PAGE; }, 30000))
        << dlg.prompt()->promptText().toStdString();
    // The road's last request is the notice query; a second road would have asked again.
    ASSERT_TRUE(guitest::waitFor([&orch]() {
        int notices = 0;
        for (const QJsonObject &r : orch.requests())
            notices += r.value("path").toString() == "/api/mobile/v2/upgradeNotice";
        return notices >= 1;
    }));
    // The counts are taken after the road's last request has arrived. One privacy query and one
    // lookup mean that there was a single road.
    int privacy = 0, lookups = 0;
    for (const QJsonObject &r : orch.requests()) {
        privacy += r.value("path").toString() == "/static/version/privacyversion.json";
        lookups += r.value("path").toString() == "/api/mobile/v1/orchinfo";
    }
    EXPECT_EQ(privacy, 1);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(dlg.form()->username->text(), "alice");
}

// The login page's customer label shows the typed customer text within a budget of 12; a
// character outside the BMP that does not fit is left out whole.
TEST(DlgLogin, CustomerLabelCutsBeforeAWholeCharacter)
{
    freshSettings();
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    QJsonObject script;
    script.insert("GET /static/version/privacyversion.json",
                  QJsonObject{{"status", 200}, {"body", QJsonObject{{"vtanchor_privacy_version", "20240101"}}}});
    script.insert("POST /api/mobile/v1/orchinfo",
                  QJsonObject{{"status", 200},
                              {"body", QJsonObject{{"code", 0},
                                                   {"orchDomain", QString("localhost:%1").arg(orch.port())},
                                                   {"customerId", 1024}}}});
    orch.script(script);
    ipc::OrchIpc::setLookupUrls(orch.base() + "/api/mobile/v1/orchinfo",
                                orch.base() + "/backup/api/mobile/v1/orchinfo");
    ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, "20240101");

    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // 3 + 2 + 2 = 7 UTF-16 units, fewer than 12, and the label is still cut. The budget is thus
    // not a plain count of units, so do not replace it by a check of the length.
    const QString typed = QString::fromUtf8("客户名") + smile + smile;
    DlgLogin dlg;
    dlg.show();
    dlg.form()->customerId->setText(typed);
    QTest::mouseClick(dlg.form()->btnContinue, Qt::LeftButton);
    // Waits for the label itself, which is empty until the lookup has brought up the login page's
    // data.
    ASSERT_TRUE(guitest::waitFor([&dlg]() { return !dlg.form()->customerIdLabel->text().isEmpty(); }, 30000))
        << dlg.prompt()->promptText().toStdString();
    // The first of the two characters fits and stays whole. The second is dropped with both of its
    // halves and replaced by the dots.
    EXPECT_EQ(dlg.form()->customerIdLabel->text(), QString::fromUtf8("客户名") + smile + "...");
}

TEST(DlgLogin, ChineseTexts)
{
    freshSettings();
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/AeroSpan/zh_CN.qm"));
    // Installed before the dialog is built, because the widgets get their texts during
    // construction.
    QCoreApplication::installTranslator(&translator);
    {
        // The inner block ends the dialog's life before the translator is removed, so the dialog
        // never sees the language change back.
        DlgLogin dlg;
        EXPECT_EQ(dlg.form()->btnContinue->text(), QString::fromUtf8("继续"));
        EXPECT_EQ(dlg.form()->btnLogin->text(), QString::fromUtf8("登录"));
        EXPECT_EQ(dlg.form()->customerId->placeholderText(), QString::fromUtf8("请输入客户 ID"));
    }
    // Translator and default locale apply to the whole process. Both are put back, since the other
    // tests compare English texts.
    QCoreApplication::removeTranslator(&translator);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}
