// The password pages of the sign-in dialog: the rule check and the bubble's row estimate, the
// identity page's reset modes, the reset page's delivery status, countdown and reset, and the
// forced change, against the stand-in orchestrator with an RSA key made at test time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/forgetpassword/forceresetpasswordwidget.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordcommon.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordwidget.h"
#include "QN-LinuxUI/forgetpassword/resetpasswordwidget.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

// These paths carry no method. They serve both as route keys, after "GET " or post() has added the
// method, and as the exact text that to() and headers() look for.
const char *const kAuth = "/api/mobile/v2/auth";
const char *const kKey = "/s/mobile/pubkey/obtain";
const char *const kMode = "/api/mobile/v2/forgotpassword/mode";
const char *const kRules = "/api/mobile/v2/Cryptographic/rule";
const char *const kSend = "/api/mobile/v2/verification/send";
const char *const kStatus = "/api/mobile/smsStatus";
const char *const kForgot = "/api/mobile/v2/forgotpassword";
const char *const kChange = "/api/mobile/v2/resetpassword";
const char *const kNotice = "/api/mobile/v2/upgradeNotice";

QJsonObject reply(int status, const QJsonObject &body)
{
    return QJsonObject{{"status", status}, {"body", body}};
}

QJsonObject ok(const QJsonObject &body)
{
    return reply(200, body);
}

QString post(const char *path)
{
    return QString("POST ") + path;
}

// pem is the path of the private key file, not its content. spki is the matching public key, DER
// as Base64, in the form the key reply carries.
struct Key {
    QString pem;
    QString spki;
};

// Makes the key on the first call and keeps it for the whole process. The scripted public key and
// the private key used by decrypt() have to be one pair, and making 2048-bit keys for each test
// would be slow.
const Key &rsaKey()
{
    static Key k = []() {
        Key key;
        key.pem = guitest::tmpDir() + "/pwpages-rsa.pem";
        guitest::run("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key.pem});
        key.spki = QString::fromLatin1(
            guitest::run("openssl", {"pkey", "-in", key.pem, "-pubout", "-outform", "DER"}).toBase64());
        return key;
    }();
    return k;
}

// The plain text of an encrypted field (OAEP with SHA-256), without its time stamp.
QByteArray decrypt(const QString &field)
{
    const QString in = guitest::tmpDir() + "/pwpages-cipher.bin";
    // The field is the key, a colon and the cipher text. Base64 has no colon, so everything after
    // the first one is the cipher text. The file is overwritten by each call.
    guitest::writeFile(in, QByteArray::fromBase64(field.section(':', 1).toLatin1()));
    // Padding, digest and mask digest must all equal those used by the client, or openssl cannot
    // decrypt the text and the caller's comparison fails.
    const QByteArray plain = guitest::run("openssl", {"pkeyutl", "-decrypt", "-inkey", rsaKey().pem, "-in", in,
                                                      "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                                                      "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
    // The plain text is the value, a newline and the time stamp, so cutting at the first newline
    // turns "alice", newline, stamp into "alice".
    return plain.left(plain.indexOf('\n'));
}

// Answers every modal dialog that shows within the test with accept, noting its text.
struct ModalAnswerer {
    // One entry for each answer: the label texts joined by "|", then "@", width, "x" and height. A
    // test can so check a message and the dialog's size with a single string.
    QStringList texts;
    QTimer timer;
    ModalAnswerer()
    {
        // A modal dialog holds up the code that opened it in a nested event loop. The timer still
        // fires there, and accept() lets that code go on.
        timer.setInterval(30);
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                QStringList labels;
                for (QLabel *l : d->findChildren<QLabel *>())
                    labels << l->text();
                // The size follows the last label directly, so a search for a message together
                // with its size matches only if that message is the last label found.
                texts << labels.join("|") + QString("@%1x%2").arg(d->width()).arg(d->height());
                d->accept();
            }
        });
        timer.start();
    }
};

// One stand-in orchestrator, fresh settings, and a login dialog on screen for each case.
struct Orch {
    guitest::OrchStandin orch;
    // Prepares trust, address and settings before any dialog exists. The address goes to both the
    // process-wide object and the settings, which must agree. googletest's ASSERT macros cannot be
    // used in a constructor, so each test checks the server itself.
    Orch()
    {
        orch.trustCa();
        ipc::OrchIpc::instance()->setMainAuthUrl(orch.base() + kAuth);
        QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
        ConfigUtil::createConfigPath();
        ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
        ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
        ConfigUtil::writeValue(ConfigUtil::AUTHURL, orch.base() + kAuth);
        ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    }
    // Adds the two answers that most tests do not care about: a usable RSA key and an empty list
    // of password rules. The routes are taken by value, so the caller's object is not changed.
    void script(QJsonObject routes) const
    {
        // A route the test has set itself must win. insert() would replace it, hence the check
        // before it.
        if (!routes.contains(QString("GET ") + kKey))
            routes.insert(QString("GET ") + kKey, ok({{"key", rsaKey().spki}, {"rsaType", QJsonArray{0, 1}}}));
        if (!routes.contains(post(kRules)))
            routes.insert(post(kRules), ok({{"code", 0}, {"confirmPwdSame", "same"}, {"firstPwdRule", QJsonArray{}}}));
        orch.script(routes);
    }
    // Gives the JSON bodies sent to a path, in order of arrival. from is an index into all
    // recorded requests, so a test that shares the server between cases passes the size noted
    // before the case. A body that is not a JSON object still counts, as an empty one.
    QList<QJsonObject> to(const QString &path, int from = 0) const
    {
        QList<QJsonObject> out;
        // One copy is taken for the whole loop, so a request that comes in meanwhile cannot shift
        // the indexes.
        const QList<QJsonObject> all = orch.requests();
        for (int i = from; i < all.size(); ++i)
            if (all[i].value("path").toString() == path)
                out << QJsonDocument::fromJson(all[i].value("body").toString().toUtf8()).object();
        return out;
    }
    // Keeps the same order as to() with its default start, so entry 1 here belongs to entry 1
    // there.
    QList<QJsonObject> headers(const QString &path) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : orch.requests())
            if (r.value("path").toString() == path)
                out << r.value("headers").toObject();
        return out;
    }
};

// Returns text only while the prompt is visible, so what a hidden prompt still holds cannot
// satisfy a check. The newlines it inserts to wrap long texts are removed.
QString banner(DlgLogin &login)
{
    return login.prompt()->isVisible() ? login.prompt()->promptText().remove('\n') : QString();
}

// Sets a field's text as an edit by the user would (the pages follow textEdited).
void type(QLineEdit *e, const QString &text)
{
    // setText() does not emit textEdited, so the signal is sent by hand. It carries the text the
    // field really holds, which may be shorter: "1234567" in the code field becomes "123456".
    e->setText(text);
    emit e->textEdited(e->text());
}

// Shows the reset page of a login dialog filled as the identity page hands an account over.
QN::ResetPasswordWidget *openResetPage(DlgLogin &login, SUPPORT_RESET_TYPE resetType)
{
    auto *page = login.findChild<QN::ResetPasswordWidget *>();
    // The account is filled in before the page is shown, as in the real flow. The two middle
    // tokens differ so that a request shows which channel it was built for.
    page->setCustomerId("1024");
    page->setUsername("alice");
    page->setPhoneNum("138");
    page->setEmail("a@b");
    page->setPhoneMidToken("pm");
    page->setEmailMidToken("em");
    page->setSupportResetType(resetType);
    page->clearTimer();
    login.changeCurPage(DlgLogin::DLG_RESETPASSWORD_PAGE);
    return page;
}

} // namespace

TEST(PasswordRules, CheckTable)
{
    // The first rule wants at least eight letters, digits or spaces, the second a digit.
    // "abcdefgh" meets the first and fails the second, while "abc1 " has its digit but just five
    // characters.
    const QList<QN::PwdRegExp> rules = {{"[A-Za-z0-9 ]{8,}", "at least 8"}, {".*[0-9].*", "needs a digit"}};
    const QString empty = "Please enter the password.";
    struct Step {
        QString text;
        bool pass;
        QString tip;
    };
    // The steps of a case belong together, since an empty text passes until some text has been
    // tested and is refused after that. With no rules even that refusal is absent. " abcdef1 " has
    // nine characters and passes; trimmed it would have seven and fail.
    const struct {
        const char *name;
        QList<QN::PwdRegExp> rules;
        std::vector<Step> steps;
    } cases[] = {
        {"the first failing rule's tip",
         rules,
         {{"", true, ""}, {"abc", false, "at least 8"}, {"abcdefgh", false, "needs a digit"}, {"abcdefg1", true, ""}}},
        {"emptied after typing", rules, {{"abcdefg1", true, ""}, {"", false, empty}}},
        {"tested as typed, spaces included", rules, {{" abcdef1 ", true, ""}, {"abc1 ", false, "at least 8"}}},
        {"no rules", {}, {{"x", true, ""}, {"", true, ""}, {QString(65, 'a'), true, ""}}},
        {"an invalid or empty rule never matches",
         {{"(", "bad"}, {"", "empty"}},
         {{"", true, ""}, {"x", false, "bad"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Remembers across the steps of one case that text has been tested. It must start as false
        // for each case, or the empty first steps would fail.
        bool checked = false;
        for (const Step &s : c.steps) {
            // A fresh string for every step, so an expected empty tip cannot be hidden or spoilt
            // by the tip of the step before.
            QString tip;
            EXPECT_EQ(QN::checkPasswdRules(c.rules, s.text, &checked, empty, &tip), s.pass) << s.text.toStdString();
            EXPECT_EQ(tip, s.tip) << s.text.toStdString();
        }
    }
    // The rules reply: reply order, missing members empty.
    QList<QN::PwdRegExp> parsed{{"old", "old"}};
    // The list starts with an "old" entry, so the size of 2 below shows that parsing replaces the
    // list and does not add to it.
    const QString same = QN::parsePasswdRules(
        R"({"confirmPwdSame":"twice","firstPwdRule":[{"pwdRegularStr":"a+","clientName":"A"},{"clientName":"B"}]})",
        &parsed);
    EXPECT_EQ(same, "twice");
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_EQ(parsed[0].regExp, "a+");
    EXPECT_EQ(parsed[1].errTips, "B");
    EXPECT_TRUE(parsed[1].regExp.isEmpty());
}

TEST(PasswordRules, CalcNeedRows)
{
    QFont font;
    // A size in pixels does not depend on the screen's resolution. Glyph widths still vary with
    // the installed font, which is why the texts are measured and not given by length.
    font.setPixelSize(12);
    const QFontMetrics fm(font);
    const QRect bubble(0, 0, 256, 10);
    // A word repeated until its advance passes a target.
    auto wide = [&fm](const QString &word, int atLeast) {
        // Grows by whole words, so the result may pass the target by up to one word. The word must
        // not be empty, or the loop would not end.
        QString t = word;
        while (fm.horizontalAdvance(t) < atLeast)
            t += word;
        return t;
    };
    const QString noSpaces300 = wide("m", 300);
    // At 778 pixels the text is longer than three rows of 256, so it needs at least four.
    const QString words = wide("word ", 3 * 256 + 10).trimmed();
    EXPECT_EQ(QN::calcNeedRows(fm, "short tip", bubble), 1);
    // No space to wrap at: the tail alone overflows the first row.
    EXPECT_EQ(QN::calcNeedRows(fm, noSpaces300, bubble), 2);
    const int rows = QN::calcNeedRows(fm, words, bubble);
    // Wrapping at words leaves unused space at the row ends. How much depends on the font, so a
    // fifth row is allowed.
    EXPECT_GE(rows, 4);
    EXPECT_LE(rows, 5);
    // The default locale holds for the whole process and selects the way of counting. It has to be
    // set back at the end, or later tests would run as Chinese.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Chinese counts whole widths: a 300-pixel tip is one row, 600 pixels two.
    ASSERT_LT(fm.horizontalAdvance(noSpaces300), 2 * 256);
    EXPECT_EQ(QN::calcNeedRows(fm, noSpaces300, bubble), 1);
    // 600 pixels hold two whole widths of 256, which makes 512, and the rest adds no row. In
    // English the 300-pixel text above already took two rows for its rest.
    EXPECT_EQ(QN::calcNeedRows(fm, wide("m", 600), bubble), 2);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Follows the identity page from entry to outcome: refused locally, refused by the server, or
// passed on to the reset page with the channels that can be used.
TEST(ForgetPassword, IdentityCheckAndResetModes)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    const QString warnPhone = "Unable to reset password due to unconfigured phone number.";
    // A customer ID of 11 characters or with a leading zero is refused, as is a user name of 65.
    // The "both channels" name is 68 characters raw but 64 once the outer blanks and the control
    // character are gone, so the limit goes by the cleaned text. Mode 0 uses whichever channel is
    // configured; mode 1 insists on a phone.
    const struct {
        const char *name;
        QString customerId;
        QString user;
        QJsonObject mode; // empty: no reset-mode request expected
        int page;
        QString banner;
        SUPPORT_RESET_TYPE type;
    } cases[] = {
        {"11 characters",
         "12345678901",
         "alice",
         {},
         DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6015 Invalid Customer ID",
         RESET_INVALID},
        {"leading zero",
         "01024",
         "alice",
         {},
         DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6015 Invalid Customer ID",
         RESET_INVALID},
        {"65 characters",
         "1024",
         QString(65, 'u'),
         {},
         DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6016 The username",
         RESET_INVALID},
        {"both channels", "1024", QString(" \t") + QString(63, 'u') + "v\x01 ",
         ok({{"resetPwdMethod", 2},
             {"phone", "138"},
             {"mailbox", "a@b"},
             {"phoneMiddleToken", "pm"},
             {"emailMiddleToken", "em"}}),
         DlgLogin::DLG_RESETPASSWORD_PAGE, "", RESET_BOTH},
        {"mode 0, mail only", "1024", "alice", ok({{"resetPwdMethod", 0}, {"mailbox", "a@b"}}),
         DlgLogin::DLG_RESETPASSWORD_PAGE, "", RESET_EMAIL},
        {"mode 1 without a phone", "1024", "alice", ok({{"resetPwdMethod", 1}, {"mailbox", "a@b"}}),
         DlgLogin::DLG_FORGETPASSWORD_PAGE, warnPhone, RESET_INVALID},
        {"mode 0 without either", "1024", "alice", ok({{"resetPwdMethod", 0}}), DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "Unable to reset password due to unconfigured phone number or email.", RESET_INVALID},
        {"mode 3", "1024", "alice", ok({{"resetPwdMethod", 3}, {"phone", "1"}}), DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6032 Orchestrator server has not enable", RESET_INVALID},
        {"no mode", "1024", "alice", ok({{"phone", "1"}, {"phoneMiddleToken", "secret-mid"}}),
         DlgLogin::DLG_FORGETPASSWORD_PAGE, "6033 The Orchestrator server returned an invalid", RESET_INVALID},
        {"404", "1024", "alice", reply(404, {{"code", 404}}), DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6034 Orchestrator server is outdated", RESET_INVALID},
        {"502: the maintenance query", "1024", "alice", reply(502, {{"code", 502}}), DlgLogin::DLG_FORGETPASSWORD_PAGE,
         "6046 The system is under maintenance", RESET_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, c.customerId);
        o.script(QJsonObject{{post(kMode), c.mode}});
        const int before = o.orch.requests().size();
        // A new dialog for each row keeps the page, the banner and the typed name of one row out
        // of the next.
        DlgLogin login;
        login.show();
        login.form()->customerId->setText(c.customerId);
        QTest::mouseClick(login.form()->btnForgetPasswd, Qt::LeftButton);
        ASSERT_EQ(login.curPage(), DlgLogin::DLG_FORGETPASSWORD_PAGE);
        auto *page = login.findChild<ForgetPasswordWidget *>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->customerEdit()->text(), c.customerId.left(12));
        EXPECT_FALSE(page->submitButton()->isEnabled());
        type(page->usernameEdit(), c.user);
        ASSERT_TRUE(page->submitButton()->isEnabled());
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        // An empty mode marks input that the page refuses itself. The banner is there right after
        // the click, and the 300 ms give a request sent by mistake time to arrive before the count
        // is compared.
        if (c.mode.isEmpty()) {
            EXPECT_TRUE(banner(login).startsWith(c.banner)) << banner(login).toStdString();
            QTest::qWait(300);
            EXPECT_EQ(o.orch.requests().size(), before) << "nothing is sent";
            EXPECT_TRUE(page->submitButton()->isEnabled());
            continue;
        }
        if (c.page == DlgLogin::DLG_RESETPASSWORD_PAGE) {
            ASSERT_TRUE(guitest::waitFor([&]() { return login.curPage() == c.page; }));
            auto *reset = login.findChild<QN::ResetPasswordWidget *>();
            // The switch button makes sense only with two channels. When both are there, the page
            // opens on the phone.
            EXPECT_EQ(reset->switchButton()->isVisible(), c.type == RESET_BOTH);
            EXPECT_EQ(reset->resetMethod(), c.type == RESET_EMAIL ? QN::ResetPasswordWidget::ResetByEmail
                                                                  : QN::ResetPasswordWidget::ResetByPhone);
            EXPECT_EQ(reset->phoneEmailEdit()->text(), c.type == RESET_EMAIL ? "a@b" : "138");
        } else {
            ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith(c.banner); }))
                << banner(login).toStdString();
            EXPECT_EQ(login.curPage(), c.page);
            EXPECT_TRUE(page->submitButton()->isEnabled());
        }
        const QList<QJsonObject> modes = o.to(kMode, before);
        ASSERT_EQ(modes.size(), 1);
        // The user name goes encrypted only, cleaned of control characters and outer spaces.
        EXPECT_FALSE(modes[0].contains("username"));
        EXPECT_EQ(modes[0].value("rsaType").toInt(), 1);
        // toInt() gives 0 for a JSON string, so 1024 also shows that the ID is sent as a number.
        EXPECT_EQ(modes[0].value("customerId").toInt(), 1024);
        EXPECT_EQ(decrypt(modes[0].value("encryptAccountName").toString()),
                  Util::removeUnvisibleUnicode(c.user).toUtf8());
        // The cleaned name is written back to the field, so what the user sees is what was sent.
        EXPECT_EQ(page->usernameEdit()->text(), Util::removeUnvisibleUnicode(c.user));
        // A 502 makes the client ask for the maintenance notice as well, which adds exactly one
        // request to that path.
        if (QString(c.name) == "502: the maintenance query") {
            EXPECT_EQ(o.to(kNotice, before).size(), 1);
        }
    }
    EXPECT_FALSE(guitest::readFile(Log::logPath()).contains("secret-mid")) << "middle tokens stay out of ui.log";
}

// Sends a code over one channel and lets the status query decide the outcome. Each row ties a
// status reply to its message, to the number of queries and to whether Send can be used again.
TEST(ResetPassword, DeliveryStatusTable)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // The ID is a number here and a string in the countdown test. The client must take both, and
    // it passes this one on as the string "88".
    const QJsonObject sent = ok({{"code", 0}, {"data", QJsonObject{{"id", 88}}}});
    // Code 422 means a dialog and no banner, so those rows set tooMany and leave the banner empty.
    // Code 427 is the one that makes the client ask again, up to five queries, before it reports a
    // timeout. An unknown code is shown in brackets, as in "(7)", and a reply without a code shows
    // 100.
    const struct {
        const char *name;
        SUPPORT_RESET_TYPE type;
        QJsonArray status;
        QString banner;
        int queries;
        bool tooMany;
    } cases[] = {
        {"phone delivered",
         RESET_PHONE,
         {ok({})},
         "Verification successful! Please be aware that, the authentication code has been sent to your phone.",
         1,
         false},
        {"mail delivered",
         RESET_EMAIL,
         {ok({})},
         "Verification successful! Please be aware that, the authentication code has been sent to your email.",
         1,
         false},
        {"phone 422", RESET_PHONE, {reply(400, {{"code", 422}})}, "", 1, true},
        {"phone 423", RESET_PHONE, {reply(400, {{"code", 423}})}, "6024 Phone number blocked.", 1, false},
        {"phone 424", RESET_PHONE, {reply(400, {{"code", 424}})}, "6025 Invalid phone number", 1, false},
        {"phone, no body",
         RESET_PHONE,
         {reply(500, {})},
         "6026 Failed to send SMS authentication code, please try again.(100).",
         1,
         false},
        {"phone 427 five times", RESET_PHONE, {reply(400, {{"code", 427}})}, "6045 Query timeout", 5, false},
        {"mail 422", RESET_EMAIL, {reply(400, {{"code", 422}})}, "", 1, true},
        {"mail 451", RESET_EMAIL, {reply(400, {{"code", 451}})}, "6040 Failed to send verification code", 1, false},
        {"mail 453", RESET_EMAIL, {reply(400, {{"code", 453}})}, "6041 The email address does not exist", 1, false},
        {"mail 464", RESET_EMAIL, {reply(400, {{"code", 464}})}, "6042 Email was not found", 1, false},
        {"mail, other",
         RESET_EMAIL,
         {reply(400, {{"code", 7}})},
         "6044 Failed to send verification code to your email. Please try again(7).",
         1,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        o.script(QJsonObject{{post(kSend), sent}, {post(kStatus), c.status}});
        const int before = o.orch.requests().size();
        // Created before the login dialog so that it is polling by the time a message box can
        // open.
        ModalAnswerer modal;
        DlgLogin login;
        login.show();
        auto *page = openResetPage(login, c.type);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        // Checked with no events run in between, so the click itself must disable the button,
        // before any reply. This prevents a second send while the first is under way.
        EXPECT_FALSE(page->sendButton()->isEnabled());
        if (c.tooMany) {
            ASSERT_TRUE(guitest::waitFor([&]() { return !modal.texts.isEmpty(); }));
            EXPECT_TRUE(modal.texts[0].contains("You're sending too many authentication codes."));
        } else {
            // The longer limit is for the 427 row, whose five queries come one after another
            // before the banner appears.
            ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith(c.banner); }, 30000))
                << banner(login).toStdString();
        }
        // The outcome may show before the count is settled, so the number of queries gets a wait
        // of its own.
        ASSERT_TRUE(guitest::waitFor([&]() { return o.to(kStatus, before).size() == c.queries; }));
        const bool phone = c.type == RESET_PHONE;
        const QJsonObject send = o.to(kSend, before).value(0);
        EXPECT_EQ(send.value("sendType").toString(), phone ? "phone" : "mailbox");
        EXPECT_EQ(send.value("forgetPasswordMiddleToken").toString(), phone ? "pm" : "em");
        EXPECT_EQ(decrypt(send.value("encryptAccountName").toString()), "alice");
        // The request names the account by the encrypted name and the middle token, and the phone
        // number stays out of it.
        EXPECT_FALSE(send.contains("phoneNumber"));
        for (const QJsonObject &q : o.to(kStatus, before)) {
            EXPECT_EQ(q.value("id").toString(), "88");
            EXPECT_EQ(q.value("type").toString(), phone ? "sms" : "email");
        }
        const bool delivered = c.banner.startsWith("Verification successful");
        // After a delivery the button stays disabled for the countdown; after a failure it comes
        // back with its plain text.
        ASSERT_TRUE(guitest::waitFor([&]() { return page->sendButton()->isEnabled() == !delivered; }));
        EXPECT_EQ(page->sendButton()->text(), delivered ? "Send Code(60s)" : "Send Code");
    }
}

TEST(ResetPassword, CountdownSwitchConfirmAndReset)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // The array of the reset route gives a refusal for the first attempt and success for the
    // second, so both outcomes run on one page.
    o.script(QJsonObject{{post(kSend), ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                         {post(kStatus), ok({})},
                         {post(kForgot), QJsonArray{reply(400, {{"code", 1033}}), ok({{"success", true}})}}});
    ModalAnswerer modal;
    DlgLogin login;
    login.show();
    login.changeCurPage(DlgLogin::DLG_LOGIN_PAGE);
    // An old password and token are put in place so that the checks at the end can show they were
    // cleared.
    login.form()->password->setText("old");
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokOld");
    auto *page = openResetPage(login, RESET_BOTH);
    EXPECT_EQ(page->switchButton()->text(), "Use Email");

    // The countdown: 60 when the code is confirmed sent, 59 down to 0, usable on the 61st tick.
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return page->sendButton()->text() == "Send Code(60s)"; }));
    // With all timers of the page stopped, only the calls below move the countdown, and the test
    // needs no real minute.
    auto timers = page->findChildren<QTimer *>();
    for (QTimer *t : timers)
        t->stop();
    // The other channel is idle meanwhile; switching back shows the phone's seconds.
    QTest::mouseClick(page->switchButton(), Qt::LeftButton);
    EXPECT_EQ(page->phoneEmailEdit()->text(), "a@b");
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_EQ(page->sendButton()->text(), "Send Code");
    QTest::mouseClick(page->switchButton(), Qt::LeftButton);
    EXPECT_FALSE(page->sendButton()->isEnabled());
    // Each call stands for one second and runs at once in this thread. Sixty calls take the text
    // from 60 to 0, where the button is still disabled; one more call frees it.
    for (int i = 0; i < 60; ++i)
        QMetaObject::invokeMethod(page, "onPhoneVerifyTimeout");
    EXPECT_EQ(page->sendButton()->text(), "Send Code(0s)");
    EXPECT_FALSE(page->sendButton()->isEnabled());
    QMetaObject::invokeMethod(page, "onPhoneVerifyTimeout");
    EXPECT_EQ(page->sendButton()->text(), "Send Code");
    EXPECT_TRUE(page->sendButton()->isEnabled());

    // Confirm's checks.
    const struct {
        QString pw, repeat, code, banner;
    } checks[] = {
        {"abc", "abc ", "123456", ""}, // the live check compares untrimmed: Confirm stays off
        {QString(65, 'p'), QString(65, 'p'), "123456", "6017 The password cannot exceed"},
        {"abc", "abc", "12345", "Incorrect authentication code."},
        {"abc", "abc", "12a456", "Incorrect authentication code."},
    };
    for (const auto &c : checks) {
        type(page->passwordEdit(), c.pw);
        type(page->passwordRepeatEdit(), c.repeat);
        type(page->authCodeEdit(), c.code);
        if (c.banner.isEmpty()) {
            EXPECT_TRUE(page->pwRepeatWarningLabel()->isVisible());
            EXPECT_FALSE(page->confirmButton()->isEnabled());
            continue;
        }
        ASSERT_TRUE(page->confirmButton()->isEnabled()) << c.banner.toStdString();
        QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
        EXPECT_TRUE(banner(login).startsWith(c.banner)) << banner(login).toStdString();
    }
    type(page->authCodeEdit(), "1234567");
    EXPECT_EQ(page->authCodeEdit()->text(), "123456") << "at most six characters";
    // All the refusals above are local, so no reset may have reached the server.
    EXPECT_TRUE(o.to(kForgot).isEmpty());

    // A refused reset raises the attempt count; the next one succeeds: dialog, login page.
    type(page->passwordEdit(), " n3w ");
    // Both fields hold the same outer spaces, so the untrimmed comparison accepts them, while the
    // request below carries just "n3w".
    type(page->passwordRepeatEdit(), " n3w ");
    type(page->authCodeEdit(), "654321");
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    // The count starts at 1, and the refusal raises it to 2. Waiting for this shows that the first
    // reply has been handled before Confirm is clicked again.
    ASSERT_TRUE(guitest::waitFor([&]() { return page->resetTimes(QN::ResetPasswordWidget::ResetByPhone) == 2; }));
    EXPECT_EQ(login.curPage(), DlgLogin::DLG_RESETPASSWORD_PAGE);
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return login.curPage() == DlgLogin::DLG_LOGIN_PAGE; }));
    EXPECT_TRUE(modal.texts.join(";").contains("Your password has been successfully reset. Please login again."));
    const QList<QJsonObject> resets = o.to(kForgot);
    ASSERT_EQ(resets.size(), 2);
    // Both attempts carry the same code and token; only resetTimes differs, 1 and then 2, as the
    // count is read when the request is built.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject &r = resets[i];
        EXPECT_EQ(r.value("resetTimes").toInt(), i + 1);
        EXPECT_EQ(r.value("verification").toString(), "654321");
        EXPECT_EQ(r.value("verifiCodeType").toString(), "phone");
        EXPECT_EQ(r.value("middleToken").toString(), "pm");
        EXPECT_EQ(r.value("rsaType").toInt(), 1);
        EXPECT_FALSE(r.contains("password") || r.contains("username"));
        EXPECT_EQ(decrypt(r.value("encryptPassword").toString()), "n3w") << "sent trimmed";
        EXPECT_EQ(decrypt(r.value("encryptAccountName").toString()), "alice");
    }
    EXPECT_TRUE(login.form()->password->text().isEmpty());
    // The default "x" would come back if the key were missing, so an empty result shows that the
    // value was overwritten with an empty string.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "x").toString(), "");
    login.on_backBtn_clicked();
    EXPECT_EQ(login.curPage(), DlgLogin::DLG_CUSTOMER_PAGE);
    const QString log = guitest::readFile(Log::logPath());
    EXPECT_FALSE(log.contains("n3w") || log.contains("654321")) << "no password or code in ui.log";
}

// A reset answered without "success" keeps the user on the page with both countdowns stopped:
// Send must then be usable for a new code, not left disabled at the second the countdown stopped.
TEST(ResetPassword, RefusedResetLeavesSendUsable)
{
    // The reply here has status 200 and success false, so the refusal comes through the branch for
    // answered requests and not through the network error path.
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    o.script(QJsonObject{{post(kSend), ok({{"code", 0}, {"data", QJsonObject{{"id", "s1"}}}})},
                         {post(kStatus), ok({})},
                         {post(kForgot), ok({{"success", false}})}});
    DlgLogin login;
    login.show();
    auto *page = openResetPage(login, RESET_PHONE);
    // Collects each signal, so the comparison below also shows that the outcome is reported once
    // and not repeated.
    QList<bool> results;
    QObject::connect(page, &QN::ResetPasswordWidget::resetPassword, [&results](bool ok) { results << ok; });
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    // The countdown has to be running before the reset, since the point is what stopping it does
    // to the Send button.
    ASSERT_TRUE(guitest::waitFor([&]() { return page->sendButton()->text() == "Send Code(60s)"; }));
    EXPECT_FALSE(page->sendButton()->isEnabled());
    type(page->passwordEdit(), "n3w");
    type(page->passwordRepeatEdit(), "n3w");
    type(page->authCodeEdit(), "654321");
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return !results.isEmpty(); }));
    EXPECT_EQ(results, QList<bool>{false});
    EXPECT_EQ(login.curPage(), DlgLogin::DLG_RESETPASSWORD_PAGE);
    EXPECT_FALSE(page->switchButton()->isVisible()) << "one channel: no switching around it";
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_EQ(page->sendButton()->text(), "Send Code");
}

// Code 1055 ends the whole flow, unlike code 1033, after which the user stays on the reset page
// and may try again.
TEST(ResetPassword, FlowEndingCodesLeaveThePage)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    o.script(QJsonObject{{post(kForgot), reply(400, {{"code", 1055}, {"message", "expired"}})}});
    DlgLogin login;
    login.show();
    login.changeCurPage(DlgLogin::DLG_FORGETPASSWORD_PAGE);
    auto *page = login.findChild<QN::ResetPasswordWidget *>();
    page->setCustomerId("1024");
    page->setUsername("alice");
    page->setSupportResetType(RESET_EMAIL);
    login.changeCurPage(DlgLogin::DLG_RESETPASSWORD_PAGE);
    type(page->passwordEdit(), "pw");
    type(page->passwordRepeatEdit(), "pw");
    type(page->authCodeEdit(), "000111");
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    // The reset page was current at the click, so arriving at the identity page can only be the
    // effect of the reply.
    ASSERT_TRUE(guitest::waitFor([&]() { return login.curPage() == DlgLogin::DLG_FORGETPASSWORD_PAGE; }));
    // The attempt is counted even though the page is left.
    EXPECT_EQ(page->resetTimes(QN::ResetPasswordWidget::ResetByEmail), 2);
    EXPECT_EQ(o.to(kForgot).value(0).value("verifiCodeType").toString(), "mailbox");
}

TEST(ForcedChange, MarksBubblesAndChange)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // The rule asks for at least six characters. The change route answers with a failure and then
    // a success, so the retry can be checked on the same page.
    o.script(QJsonObject{
        {post(kRules),
         ok({{"confirmPwdSame", "Must be the same"},
             {"firstPwdRule", QJsonArray{QJsonObject{{"pwdRegularStr", ".{6,}"}, {"clientName", "six"}}}}})},
        {post(kAuth), ok({{"X-QN-AUTH-HEADER", "tokForce"},
                          {"needResetPassword", true},
                          {"needResetPasswordReasonEn", "Expired password"},
                          {"needResetPasswordReasonCn", ""}})},
        {post(kChange), QJsonArray{reply(500, {{"code", 1}}), ok({{"success", true}})}}});
    ModalAnswerer modal;
    DlgLogin login;
    login.show();
    login.changeCurPage(DlgLogin::DLG_LOGIN_PAGE);
    login.form()->username->setText("alice");
    login.form()->password->setText("oldpw1");
    // Hands the sign-in reply straight to its handler, so no real sign-in is needed to reach the
    // page. The two raw strings are joined into one JSON text.
    login._requestLoginSuccHandler(R"({"X-QN-AUTH-HEADER":"tokForce","needResetPassword":true,)"
                                   R"("needResetPasswordReasonEn":"Expired password","needResetPasswordReasonCn":""})");
    ASSERT_EQ(login.curPage(), DlgLogin::DLG_FORCERESETPASSWORD_PAGE);
    auto *page = login.findChild<QN::ForceResetPasswordWidget *>();
    EXPECT_EQ(page->reasonLabel()->text(), "Expired password");
    // The rules arrive with the page.
    ASSERT_TRUE(guitest::waitFor([&]() { return !o.to(kRules).isEmpty(); }));
    EXPECT_EQ(o.to(kRules)[0].value("clientType").toString(), "linux");
    EXPECT_EQ(o.to(kRules)[0].value("lang").toString(), "en");
    // They apply once their reply is read, which a loaded machine may take a while to do.
    EXPECT_TRUE(guitest::waitFor([&]() {
        // The tip is worked out on an edit, so the text is typed again at every poll. Until the
        // rules are in force "abc" gives no tip; after that it is too short for six.
        type(page->newPasswordEdit(), "abc");
        return page->curRegTipsContent() == "six";
    }));

    // Old password: no mark until it held text.
    EXPECT_FALSE(page->pwOldWarningLabel()->isVisible());
    EXPECT_TRUE(page->pwWarningLabel()->isVisible());
    EXPECT_EQ(page->curRegTipsContent(), "six");
    // One character typed and deleted leaves the field as empty as before, but now the empty text
    // counts as a mistake and the mark appears.
    type(page->oldPasswordEdit(), "o");
    QTest::keyClick(page->oldPasswordEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(page->pwOldWarningLabel()->isVisible());
    // The bubble over the old-password mark, and none over a hidden mark.
    QMouseEvent move(QEvent::MouseMove, QPointF(), QPointF(page->pwOldWarningLabel()->mapToGlobal(QPoint(8, 8))),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent() delivers the event before it returns, so the bubble can be checked at once, and
    // the event may live on the stack. Just the global position is filled in, so that is what the
    // page must go by.
    QApplication::sendEvent(page, &move);
    EXPECT_TRUE(page->oldBubble()->isVisible());
    EXPECT_EQ(page->oldBubble()->contentText(), "Please enter the old password");
    EXPECT_EQ(page->oldBubble()->width(), 184);
    // QRect::bottom() is the last row inside the rectangle. One less than the top of the mark
    // therefore means that the bubble stands directly above it, with no gap and no overlap.
    EXPECT_EQ(page->oldBubble()->geometry().bottom(), page->pwOldWarningLabel()->mapToGlobal(QPoint(0, 0)).y() - 1);
    QMouseEvent away(QEvent::MouseMove, QPointF(), QPointF(page->mapToGlobal(QPoint(1, 1))), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(page, &away);
    EXPECT_FALSE(page->oldBubble()->isVisible());
    // The new-password field emptied after typing.
    type(page->newPasswordEdit(), "");
    // Real key events take the field from empty to "a" and back, which gives the message for an
    // emptied field in place of the rule's tip "six".
    QTest::keyClicks(page->newPasswordEdit(), "a");
    QTest::keyClick(page->newPasswordEdit(), Qt::Key_Backspace);
    EXPECT_EQ(page->curRegTipsContent(), "Please enter the new password.");

    type(page->oldPasswordEdit(), "oldpw1");
    type(page->newPasswordEdit(), "newpw12");
    // "newpw12" has seven characters and meets the rule, so the trailing space in the repeated
    // password is the only thing keeping Confirm off.
    type(page->repeatPasswordEdit(), "newpw12 ");
    EXPECT_FALSE(page->confirmButton()->isEnabled()) << "a trailing space differs while typing";
    type(page->repeatPasswordEdit(), "newpw12");
    ASSERT_TRUE(page->confirmButton()->isEnabled());

    // A failed change is reported; Confirm comes back with the next edit.
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokForce");
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return o.to(kChange).size() == 1; }));
    EXPECT_FALSE(page->confirmButton()->isEnabled());
    // Typing and deleting one character leaves the text unchanged but counts as an edit, which is
    // what enables Confirm again.
    QTest::keyClicks(page->repeatPasswordEdit(), "x");
    QTest::keyClick(page->repeatPasswordEdit(), Qt::Key_Backspace);
    ASSERT_TRUE(page->confirmButton()->isEnabled());
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitFor([&]() { return login.curPage() == DlgLogin::DLG_LOGIN_PAGE; }));
    // The end of the string is the size that ModalAnswerer adds, so this checks the message and
    // the 248 by 148 dialog together.
    EXPECT_TRUE(modal.texts.join(";").contains(
        "Your password has been changed successfully. Please use your new password to log in.@248x148"));
    const QList<QJsonObject> changes = o.to(kChange);
    ASSERT_EQ(changes.size(), 2);
    // Entry 1 is the successful retry. It must still carry the token of the forced sign-in, which
    // is cleared only after the change.
    EXPECT_EQ(o.headers(kChange)[1].value("X-QN-AUTH-HEADER").toString(), "tokForce");
    EXPECT_EQ(changes[1].value("rsaType").toInt(), 1);
    EXPECT_FALSE(changes[1].contains("oldPassword") || changes[1].contains("newPassword"));
    EXPECT_EQ(decrypt(changes[1].value("oldEncryptPassword").toString()), "oldpw1");
    EXPECT_EQ(decrypt(changes[1].value("newEncryptPassword").toString()), "newpw12");
    // With "x" as the default, an empty result means that the stored value was overwritten and is
    // not merely absent.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::TOKEN, "x").toString(), "");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::PASSWORD, "x").toString(), "");
    EXPECT_TRUE(login.form()->password->text().isEmpty());
    login.on_backBtn_clicked();
    EXPECT_EQ(login.curPage(), DlgLogin::DLG_CUSTOMER_PAGE);
    const QString log = guitest::readFile(Log::logPath());
    EXPECT_FALSE(log.contains("newpw12") || log.contains("oldpw1")) << "no password in ui.log";
}

TEST(ForcedChange, NoRulesUnusableKeyAndReasonByLanguage)
{
    Orch o;
    ASSERT_TRUE(o.orch.ok());
    // A key that is no key: nothing is sent, the failure is shown, an edit makes Confirm usable.
    o.script(QJsonObject{{QString("GET ") + kKey, ok({{"key", "bm90IGEga2V5"}, {"rsaType", QJsonArray{0}}})},
                         {post(kChange), ok({{"success", true}})}});
    DlgLogin login;
    login.show();
    auto *page = login.findChild<QN::ForceResetPasswordWidget *>();
    login.changeCurPage(DlgLogin::DLG_LOGIN_PAGE);
    page->setCustomerId("1024");
    page->resetUI();
    login.changeCurPage(DlgLogin::DLG_FORCERESETPASSWORD_PAGE);
    ASSERT_TRUE(guitest::waitFor([&]() { return !o.to(kRules).isEmpty(); }));
    // With an empty rule list nothing on the page changes when the reply is read, so there is no
    // state to wait for and a fixed pause has to do.
    QTest::qWait(200);
    type(page->oldPasswordEdit(), "o");
    // Without rules the live check accepts any length, so 65 characters get as far as the click,
    // where the limit of 64 stops them.
    type(page->newPasswordEdit(), QString(65, 'n'));
    type(page->repeatPasswordEdit(), QString(65, 'n'));
    ASSERT_TRUE(page->confirmButton()->isEnabled()) << "no rules: any password, the marks stay hidden";
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(banner(login).startsWith("6017 The password cannot exceed")) << banner(login).toStdString();
    type(page->newPasswordEdit(), QString(64, 'n'));
    type(page->repeatPasswordEdit(), QString(64, 'n'));
    QTest::mouseClick(page->confirmButton(), Qt::LeftButton);
    // A key that cannot be used ends the change with a banner. There is no fallback to plain
    // passwords, as the empty list of change requests below shows.
    ASSERT_TRUE(guitest::waitFor([&]() { return banner(login).startsWith("6033"); })) << banner(login).toStdString();
    EXPECT_TRUE(o.to(kChange).isEmpty());
    EXPECT_FALSE(page->confirmButton()->isEnabled());
    // Any of the fields will do for the edit that enables Confirm; here it is the old password.
    QTest::keyClicks(page->oldPasswordEdit(), "o");
    EXPECT_TRUE(page->confirmButton()->isEnabled());

    // The reason by language; an empty one keeps the earlier text.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // The Chinese reason comes first and the English one second, and the default locale picks
    // between them.
    page->setResetPassReason("密码过期", "Expired");
    EXPECT_EQ(page->reasonLabel()->text(), "密码过期");
    // The reason for the current language is empty, and the English "Other" is not used in its
    // place; the text already shown stays.
    page->setResetPassReason("", "Other");
    EXPECT_EQ(page->reasonLabel()->text(), "密码过期");
    // The locale holds for the whole process, so it goes back to English both for the last check
    // and for the tests that run later.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    page->setResetPassReason("x", "Other");
    EXPECT_EQ(page->reasonLabel()->text(), "Other");
}
