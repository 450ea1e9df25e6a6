// The main window's settings and About pages, the foldable sections, the client-upgrade
// decision against the stand-in orchestrator, and the maintenance-notice rules.
#include <gtest/gtest.h>

#include <vector>

#include <QApplication>
#include <QDate>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/foldablewidget.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/orchnotice.h"
#include "QN-LinuxUI/qlabelanim.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgeabout.h"
#include "QN-LinuxUI/widgesetting.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Closes every modal dialog that opens while it lives and records its class.
class ModalCloser {
public:
    // Polling is needed because exec() blocks its caller in a nested event loop, where timers
    // still fire. Each 30 ms tick looks for the active modal dialog and ends its loop with
    // reject(), so the code that opened it can return.
    ModalCloser()
    {
        timer_.setInterval(30);
        // The lambda holds this, and the connection ends when timer_ is destroyed along with the
        // object. QTimer cannot be copied, so neither can this class, and the captured pointer
        // stays right.
        QObject::connect(&timer_, &QTimer::timeout, [this]() {
            // With no modal widget, or one that is not a QDialog, the cast gives null and the tick
            // does nothing. Of several stacked dialogs a tick closes the active one and leaves the
            // next to a later tick.
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                seen.append(d->metaObject()->className());
                d->reject();
            }
        });
        timer_.start();
    }
    // Class names in closing order, each added before its reject(). Being declared before timer_,
    // the list is destroyed after it, so no tick can reach a dead list.
    QStringList seen;

private:
    QTimer timer_;
};

// Gives a test a signed-in session. The settings file is deleted before the new values are
// written, so a skipped version or "Later" date stored by an earlier test is not left on disk to
// change the next decision.
void seedSession(const QString &authUrl)
{
    QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
    ConfigUtil::createConfigPath();
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, authUrl);
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokSecret42");
    ConfigUtil::writeValue(ConfigUtil::USERNAME, "alice@example.com");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "acme");
    // The orchestrator address is held in two places, the settings and this process-wide object,
    // which outlives a single test. Both must name the same server.
    ipc::OrchIpc::instance()->setMainAuthUrl(authUrl);
}

int count(const guitest::OrchStandin &orch, const QString &path)
{
    int n = 0;
    for (const QJsonObject &r : orch.requests())
        n += r.value("path").toString() == path;
    return n;
}

} // namespace

// Checks the height as a sum: 38 + 3 when folded, plus the size hint of the body when open. A hint
// of 30 would give 41 folded and 71 open.
TEST(FoldableWidget, FoldHeights)
{
    FoldableWidget w;
    // The layout belongs to the body widget, and addWidget hands the label to that widget as well,
    // so the test deletes neither.
    auto *box = new QVBoxLayout(w.bottomWidget());
    box->addWidget(new QLabel("first"));
    w.show();
    EXPECT_TRUE(w.bottomWidget()->isVisible()) << "a new panel shows its body";
    w.onHandleFold();
    EXPECT_TRUE(w.isFold());
    EXPECT_FALSE(w.bottomWidget()->isVisible());
    EXPECT_EQ(w.height(), 38 + 3);
    w.onHandleFold();
    EXPECT_FALSE(w.isFold());
    // Taken while the body holds one label, this is the height that must survive the adding of a
    // second one.
    const int open = 38 + 3 + w.bottomWidget()->sizeHint().height();
    EXPECT_EQ(w.height(), open);
    box->addWidget(new QLabel("second"));
    // Delivers the layout request that addWidget posted. Without it the next check would pass
    // merely because nothing had been processed yet.
    QApplication::processEvents();
    EXPECT_EQ(w.height(), open) << "content added later waits for the next toggle";
    // The first call folds the panel and the second opens it again, which is when the larger body
    // gets measured.
    w.onHandleFold();
    w.onHandleFold();
    EXPECT_EQ(w.height(), 38 + 3 + w.bottomWidget()->sizeHint().height());
    // Guards the equality above, which would also hold if the second label had left the size hint
    // as it was.
    EXPECT_GT(w.height(), open);
}

TEST(WidgetSetting, FoldsOnceAndAccountValues)
{
    seedSession("https://127.0.0.1:1/api/mobile/v2/auth");
    // Written after seedSession, which stores "acme", and before the page is built. The name has
    // 38 characters; the page shows the first 20, three dots and the customer ID in brackets.
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "a-very-long-customer-name-for-the-page");
    QWidget parent;
    WidgetTopPrompt prompt(&parent);
    WidgetSetting page(&parent, &prompt);
    EXPECT_EQ(page.accountText(0), "a-very-long-customer...(1024)");
    EXPECT_EQ(page.accountText(1), "alice@example.com");
    EXPECT_LE(page.accountText(2).size(), 12);
    // A child widget gets its show event only when its parent is visible too, so the parent must
    // be shown first for the folding at first show to take place.
    parent.show();
    page.show();
    for (FoldableWidget *f : {page.accountWidget(), page.changePassWidget(), page.diagnoseWidget()})
        EXPECT_TRUE(f->isFold()) << "folded at first show";
    page.changePassWidget()->onHandleFold();
    // Hiding and showing sends a second show event. The panel opened by the user must stay open
    // and the untouched one folded, so the folding may run just once for a page.
    page.hide();
    page.show();
    EXPECT_FALSE(page.changePassWidget()->isFold()) << "a later show leaves the user's choice";
    EXPECT_TRUE(page.accountWidget()->isFold());

    // A name equal to the customer ID is shown once, as "1024" and not "1024(1024)". A second page
    // is built after the write, as the test does not expect the first to follow a changed setting.
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, "1024");
    WidgetSetting same(&parent, &prompt);
    EXPECT_EQ(same.accountText(0), "1024");
}

TEST(WidgetSetting, PasswordChecks)
{
    seedSession("https://127.0.0.1:1/api/mobile/v2/auth");
    QWidget parent;
    parent.resize(600, 400);
    // isVisible() is false for a child of a hidden parent, so without this line the visibility
    // checks on the prompt would say nothing.
    parent.show();
    WidgetTopPrompt prompt(&parent);
    WidgetSetting page(&parent, &prompt);
    // These two stand on either side of the length limit: 64 characters are accepted, 65 refused.
    const QString p64(64, 'p');
    const QString p65(65, 'p');
    struct Case {
        QString oldPw, newPw, confirm, banner;
    };
    // The rows fix the order of the checks: with all fields empty the old password is reported,
    // and a blank new one is reported before its mismatch with "n". Blanks count as empty, and the
    // comparison heeds case. Length and equality go by trimmed text: a space, 64 letters and a
    // space make 66 characters, yet match the bare 64. An empty banner marks input that passes.
    const std::vector<Case> cases = {
        {"", "", "", "Old password is a required field"},
        {"   ", "n", "n", "Old password is a required field"},
        {"o", " ", "n", "New password is a required field"},
        {"o", "n", "", "Confirm password is a required field"},
        {"o", p65, p65, "Password too long. Please enter again."},
        {"o", "Secret1", "secret1", "Confirm password and new password are inconsistent"},
        {"o", " " + p64 + " ", p64, ""},
        {"o", "Secret1", "Secret1", ""},
    };
    for (const Case &c : cases) {
        // An accepted row leaves the 401 exception switched on, and a refused one leaves a prompt
        // on screen. Both are reset so that each row is judged by its own submit.
        page.setDisable401(false);
        prompt.hidePrompt();
        page.oldEdit()->setText(c.oldPw);
        page.newEdit()->setText(c.newPw);
        page.confirmEdit()->setText(c.confirm);
        page.onSubmit();
        if (c.banner.isEmpty()) {
            // No events run between onSubmit() and this check, so the flag must be set by the
            // submit itself, before any reply can arrive.
            EXPECT_TRUE(page.isDisable401()) << "the key request is on its way: " << c.newPw.size();
            EXPECT_FALSE(prompt.isVisible());
        } else {
            EXPECT_EQ(prompt.promptText(), c.banner) << c.newPw.size();
            EXPECT_FALSE(page.isDisable401());
        }
    }
    page.clearPassword();
    EXPECT_TRUE(page.oldEdit()->text().isEmpty() && page.newEdit()->text().isEmpty() &&
                page.confirmEdit()->text().isEmpty());
}

// Sends the change against four pairs of scripted replies, to tie the form of the password fields
// to the key reply and the banner to the failed change.
TEST(WidgetSetting, ResetRequestAndFailures)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedSession(orch.base() + "/api/mobile/v2/auth");
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    WidgetTopPrompt prompt(&parent);
    WidgetSetting page(&parent, &prompt);
    const QString keyFile = guitest::tmpDir() + "/reset-rsa.pem";
    guitest::run("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyFile});
    // In spite of its name the variable holds no PEM text but the public key in DER form as
    // Base64, which is how the key reply carries it.
    const QString pem =
        QString::fromLatin1(guitest::run("openssl", {"pkey", "-in", keyFile, "-pubout", "-outform", "DER"}).toBase64());
    ASSERT_FALSE(pem.isEmpty());
    struct Case {
        QJsonObject keyReply;
        QJsonObject resetReply;
        QString banner;
        bool encrypted;
        // Compared just for encrypted requests; the -1 of the plain row is a filler.
        int rsaType;
    };
    const QJsonObject err406{{"code", 406}, {"i18nKey", "password.too.weak"}};
    // Without a key the passwords go out plain. With one they are encrypted, and rsaType is 1 when
    // the reply lists 0 and 1, or 0 when it lists none. On a 406 the i18nKey is shown as it
    // stands, or a general text with the code if it is empty; the 500 shows Qt's own network error
    // text.
    const std::vector<Case> cases = {
        {QJsonObject{{"rsaType", QJsonArray{0, 1}}}, QJsonObject{{"status", 406}, {"body", err406}},
         "password.too.weak", false, -1},
        {QJsonObject{{"key", pem}, {"rsaType", QJsonArray{0, 1}}},
         QJsonObject{{"status", 406}, {"body", QJsonObject{{"code", 406}, {"i18nKey", ""}}}},
         "6009 System error (406). Please contact your network administrator.", true, 1},
        {QJsonObject{{"key", pem}},
         QJsonObject{{"status", 406}, {"body", QJsonObject{{"code", 406}, {"i18nKey", "weak"}}}}, "weak", true, 0},
        {QJsonObject{{"key", pem}}, QJsonObject{{"status", 500}, {"body", QJsonObject{{"code", 1}}}},
         "Error transferring " + orch.base() + "/api/mobile/v2/resetpassword - server replied: Internal Server Error",
         true, 0},
    };
    for (const Case &c : cases) {
        orch.script(QJsonObject{{"GET /s/mobile/pubkey/obtain", QJsonObject{{"status", 200}, {"body", c.keyReply}}},
                                {"POST /api/mobile/v2/resetpassword", c.resetReply}});
        page.oldEdit()->setText(" old-pw ");
        page.newEdit()->setText("NewPw-1");
        page.confirmEdit()->setText("NewPw-1");
        prompt.hidePrompt();
        page.onSubmit();
        // The prompt breaks long texts with newlines, which are taken out before comparing.
        // Visibility is part of the condition because hidePrompt() ran before the submit, so a
        // match cannot come from the row before.
        ASSERT_TRUE(guitest::waitFor([&]() {
            return prompt.promptText().remove(QChar('\n')) == c.banner && prompt.isVisible();
        })) << qPrintable(prompt.promptText());
        EXPECT_FALSE(page.isDisable401()) << "a failed change ends the 401 exception";
        // The key request goes out first and the change follows it, so the last recorded request
        // is the change.
        const QJsonObject req = orch.requests().last();
        EXPECT_EQ(req.value("path").toString(), "/api/mobile/v2/resetpassword");
        const QJsonObject h = req.value("headers").toObject();
        EXPECT_EQ(h.value("X-QN-AUTH-HEADER").toString(), "tokSecret42");
        EXPECT_EQ(h.value("type").toString(), "linux");
        EXPECT_EQ(h.value("customerId").toString(), "1024");
        const QJsonObject body = QJsonDocument::fromJson(req.value("body").toString().toUtf8()).object();
        if (c.encrypted) {
            // An encrypted field is the key as received, a colon, then the cipher text.
            EXPECT_TRUE(body.value("oldEncryptPassword").toString().startsWith(pem + ":"));
            EXPECT_TRUE(body.value("newEncryptPassword").toString().startsWith(pem + ":"));
            // The default of -1 tells a missing member from a real 0, which two of the rows
            // expect; a plain toInt() would give 0 for both.
            EXPECT_EQ(body.value("rsaType").toInt(-1), c.rsaType);
            EXPECT_FALSE(body.contains("oldPassword"));
        } else {
            EXPECT_EQ(body.value("oldPassword").toString(), "old-pw") << "trimmed";
            EXPECT_EQ(body.value("newPassword").toString(), "NewPw-1");
            EXPECT_FALSE(body.contains("rsaType"));
        }
    }
}

// The change goes to the orchestrator of the sign-in even when the address's first "/api" stands
// before its path, as in a host named api.<domain>; here that is the address's user part, which
// the search for "/api" meets the same way.
TEST(WidgetSetting, ResetGoesToTheSignInHost)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedSession(QString("https://api@localhost:%1/api/mobile/v2/auth").arg(orch.port()));
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    WidgetTopPrompt prompt(&parent);
    WidgetSetting page(&parent, &prompt);
    orch.script(
        QJsonObject{{"GET /s/mobile/pubkey/obtain", QJsonObject{{"status", 200}, {"body", QJsonObject{{"key", ""}}}}},
                    {"POST /api/mobile/v2/resetpassword",
                     QJsonObject{{"status", 406}, {"body", QJsonObject{{"code", 406}, {"i18nKey", "weak"}}}}}});
    page.oldEdit()->setText("old-pw");
    page.newEdit()->setText("NewPw-1");
    page.confirmEdit()->setText("NewPw-1");
    page.onSubmit();
    // The text "weak" exists only in the scripted reply to the change, so seeing it shows that the
    // request reached this server.
    ASSERT_TRUE(guitest::waitFor([&]() { return prompt.isVisible() && !prompt.promptText().isEmpty(); }));
    EXPECT_EQ(prompt.promptText().toStdString(), "weak");
    EXPECT_EQ(count(orch, "/api/mobile/v2/resetpassword"), 1);
}

TEST(WidgeAbout, ResultStates)
{
    WidgeAbout page;
    Ui_WidgeAbout *ui = page.form();
    EXPECT_EQ(ui->labelVersion->text(), "Version 6.1.20");
    EXPECT_EQ(ui->labelCompany->text(), "Bellmont Global Limited");
    EXPECT_TRUE(ui->labelPrivacy->text().contains("/portal/en_US/site-document/siteDocument-20240314163846.html"));
    // indexOf gives -1 for missing text. The check above has found the first number, so this one
    // fails if the second is absent as well as if the two are in the wrong order.
    EXPECT_LT(ui->labelPrivacy->text().indexOf("163846"), ui->labelPrivacy->text().indexOf("200001"));
    page.show();
    EXPECT_FALSE(ui->anim->isVisible());
    EXPECT_FALSE(ui->btnNewVersion->isVisible());
    page.startCheck();
    EXPECT_TRUE(ui->anim->isVisible());
    EXPECT_FALSE(ui->btnNewVersion->isVisible());
    struct Case {
        QString version;
        bool show, networkErr;
        QString text;
        bool enabled;
    };
    // A version is offered only when it is not empty and show is true; either one alone gives
    // "Already the Latest Version". A network error has its own text. The badge follows the
    // enabled state of the button.
    const std::vector<Case> cases = {
        {"6.2.0", true, false, "Discover A New Version 6.2.0", true},
        {"6.2.0", false, false, "Already the Latest Version", false},
        {"", true, false, "Already the Latest Version", false},
        {"", false, true, "Check failed, please try again", false},
    };
    for (const Case &c : cases) {
        // Every row starts from the checking state, so showVersion() has to end the animation and
        // bring the button back each time.
        page.startCheck();
        page.showVersion(c.version, c.show, c.networkErr);
        EXPECT_FALSE(ui->anim->isVisible());
        EXPECT_TRUE(ui->btnNewVersion->isVisible());
        EXPECT_EQ(ui->btnNewVersion->text(), c.text);
        EXPECT_EQ(ui->btnNewVersion->isEnabled(), c.enabled);
        EXPECT_EQ(ui->labelPic->isVisible(), c.enabled);
    }
    // The "new" badge stands beside the whole text, not over its end.
    page.showVersion("6.1.21", true, false);
    const QPushButton *btn = ui->btnNewVersion;
    EXPECT_GE(ui->labelPic->x(), btn->x() + btn->fontMetrics().horizontalAdvance(btn->text()));
    EXPECT_LE(ui->labelPic->geometry().right(), page.width());
    // The longer text before this may have widened the button, so this also shows that the width
    // returns to 181.
    page.showVersion("", false, false);
    EXPECT_EQ(btn->width(), 181) << "a short text keeps the button's place";
}

TEST(UpgradeCheck, AddressCutsBeforeLastApi)
{
    // The part before the last "/api" is kept and the upgrade path added to it. An address without
    // "/api" comes back unchanged.
    EXPECT_EQ(DlgUpgrade::upgradeCheckUrl("https://orch.example/api/mobile/v2/auth"),
              "https://orch.example/s/mobile/v1/upgrade");
    EXPECT_EQ(DlgUpgrade::upgradeCheckUrl("https://api.example.com/api/mobile/v2/auth"),
              "https://api.example.com/s/mobile/v1/upgrade")
        << "a host holding \"api\" stays whole";
    EXPECT_EQ(DlgUpgrade::upgradeCheckUrl("https://orch.example/auth"), "https://orch.example/auth");
}

TEST(UpgradeCheck, DecisionTable)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    const QString yesterday = QDate::currentDate().addDays(-1).toString("yyyy-MM-dd");
    const QString dir = guitest::tmpDir() + "/upgrade-prog";
    QDir().mkpath(dir);
    // This setting holds for the whole process, hence the call with a null string at the end of
    // the test.
    Util::setProgramDirForTest(dir);

    auto answer = [&orch](const QJsonObject &reply, int status = 200) {
        orch.script(QJsonObject{
            {"POST /s/mobile/v1/upgrade", QJsonObject{{"status", status}, {"body", reply}}},
            {"POST /api/mobile/v2/connect", QJsonObject{{"status", 500}, {"body", QJsonObject{{"code", 1}}}}}});
    };
    // One automatic check: re-arms the next-check timer once handled.
    auto check = [&orch](DlgMain &w) {
        QTimer *t = w.timerFor("m_CheckUpgradeTimer");
        // Stopped first, the timer can be active again only if this check re-armed it. The request
        // count alone would not do, as the request is recorded before its reply is handled.
        t->stop();
        const int before = count(orch, "/s/mobile/v1/upgrade");
        w.onNextCheckUpgrade();
        return guitest::waitFor([&]() { return count(orch, "/s/mobile/v1/upgrade") > before && t->isActive(); });
    };
    const QJsonObject v6121{{"version", "6.1.21"}, {"releaseNoteEn", "fixes"}, {"checkingPeriod", 5}};

    // The first decision of a run: "Later" today holds, yesterday's does not.
    for (const QString &laterDate : {today, yesterday}) {
        seedSession(orch.base() + "/api/mobile/v2/auth");
        ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_VERSION, "6.1.21");
        ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_DATE, laterDate);
        answer(v6121);
        // Declared before the window, the closer is already polling when the first check opens its
        // popup, and it is destroyed after the window.
        ModalCloser closer;
        DlgMain w;
        ASSERT_TRUE(guitest::waitFor([&]() { return w.timerFor("m_CheckUpgradeTimer")->isActive(); }));
        EXPECT_EQ(closer.seen.contains("DlgUpgrade"), laterDate == yesterday) << qPrintable(laterDate);
        EXPECT_EQ(w.checkInterval(), 30) << "a period below 30 minutes becomes 30";
        EXPECT_EQ(w.timerFor("m_CheckUpgradeTimer")->interval(), 30 * 60000);
        EXPECT_EQ(w.aboutPage()->form()->btnNewVersion->text(), "Discover A New Version 6.1.21");
    }

    seedSession(orch.base() + "/api/mobile/v2/auth");
    answer(v6121);
    ModalCloser closer;
    DlgMain w;
    QTimer *t = w.timerFor("m_CheckUpgradeTimer");
    ASSERT_TRUE(guitest::waitFor([&]() { return t->isActive(); }));
    EXPECT_EQ(closer.seen, QStringList{"DlgUpgrade"}) << "a newer version pops up by itself";
    EXPECT_TRUE(w.form()->btnAbout->styleSheet().contains("info_notice")) << "the dot";
    EXPECT_EQ(w.upgradeDialog()->form()->labelContent->text(), "fixes");

    struct Case {
        const char *name;
        QJsonObject reply;
        QString skip, laterVersion, laterDate;
        bool popup, dot;
        QString aboutText;
        int interval;
    };
    // There is no checkingPeriod here, and the row that uses this reply expects the default of 600
    // minutes.
    const QJsonObject v6122Forced{{"version", "6.1.22"}, {"minVersion", "6.1.22"}};
    // Skipping a version removes popup and dot, while "Later" for the same version and day removes
    // just the popup; About offers the version in both cases. Skipping wins over minVersion, and
    // minVersion alone forces nothing. The last row asks for 100000 minutes, or 6,000,000,000 ms,
    // while an int timer interval ends at 2,147,483,647, which is 35,791 whole minutes.
    const std::vector<Case> cases = {
        {"skipped", v6121, "6.1.21", "", "", false, false, "Discover A New Version 6.1.21", 30},
        {"later today", v6121, "", "6.1.21", today, false, true, "Discover A New Version 6.1.21", 30},
        {"later yesterday", v6121, "", "6.1.21", yesterday, true, true, "Discover A New Version 6.1.21", 30},
        {"later for another version", v6121, "", "6.1.19", today, true, true, "Discover A New Version 6.1.21", 30},
        {"ignored", QJsonObject{{"version", "6.1.21"}, {"ignore", true}}, "", "", "", false, false,
         "Already the Latest Version", 600},
        {"minVersion without a newer version", QJsonObject{{"version", "6.1.20"}, {"minVersion", "6.1.21"}}, "", "", "",
         false, false, "Already the Latest Version", 600},
        {"forced but skipped", v6122Forced, "6.1.22", "", "", false, false, "Discover A New Version 6.1.22", 600},
        {"period beyond the timer", QJsonObject{{"version", "6.1.20"}, {"checkingPeriod", 100000}}, "", "", "", false,
         false, "Already the Latest Version", DlgMain::kMaxCheckInterval},
    };
    for (const Case &c : cases) {
        ConfigUtil::writeValue(ConfigUtil::SKIP_VERSION, c.skip);
        ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_VERSION, c.laterVersion);
        ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_DATE, c.laterDate.isEmpty() ? "0" : c.laterDate);
        answer(c.reply);
        // One window and one closer serve all rows, so old entries must go. Sharing the window
        // also shows that a dot set by one row is taken away by a later one.
        closer.seen.clear();
        ASSERT_TRUE(check(w)) << c.name;
        QApplication::processEvents();
        EXPECT_EQ(closer.seen.contains("DlgUpgrade"), c.popup) << c.name;
        EXPECT_FALSE(closer.seen.contains("DlgForceUpgrade")) << c.name;
        EXPECT_EQ(w.form()->btnAbout->styleSheet().contains("info_notice"), c.dot) << c.name;
        EXPECT_EQ(w.aboutPage()->form()->btnNewVersion->text(), c.aboutText) << c.name;
        EXPECT_EQ(t->interval(), c.interval * 60000) << c.name;
    }

    // A failed check: the failure text, the stored answer kept, the chain goes on.
    answer(QJsonObject{{"code", 1}}, 500);
    ASSERT_TRUE(check(w));
    EXPECT_EQ(w.aboutPage()->form()->btnNewVersion->text(), "Check failed, please try again");
    // This is the version from the last row of the table; the failed check must not clear it.
    EXPECT_EQ(w.newVersion(), "6.1.20");

    // A manual check arms no timer.
    t->stop();
    answer(v6121);
    const int before = count(orch, "/s/mobile/v1/upgrade");
    w.upgradeDialog()->checkUpgrade(true);
    // The stored version changes from 6.1.20 to 6.1.21 only when the reply is handled. Waiting for
    // that gives meaning to the check that the timer is still idle.
    ASSERT_TRUE(
        guitest::waitFor([&]() { return count(orch, "/s/mobile/v1/upgrade") > before && w.newVersion() == "6.1.21"; }));
    QApplication::processEvents();
    EXPECT_FALSE(t->isActive());
    const QJsonObject req = orch.requests().last();
    EXPECT_EQ(req.value("body").toString().section("&", 0, 1), "customerId=1024&model=linux");
    EXPECT_TRUE(req.value("body").toString().endsWith("&type=Custom"));
    Util::setProgramDirForTest(QString());
}

TEST(MaintenanceNotice, DecisionRules)
{
    // Builds a reply that differs only in what a rule looks at. Mind the order of the times:
    // start, now, end.
    auto notice = [](const char *state, qint64 start, qint64 now, qint64 end, const char *id = "n1") {
        OrchUpgradeReply r;
        r.type = "upgrade";
        r.state = state;
        r.id = id;
        r.startTime = start;
        r.currentTime = now;
        r.endTime = end;
        return r;
    };
    // The end time itself still counts: now 20 with end 20 is announced, 21 is not. A start
    // already past, 10 here, is no obstacle.
    EXPECT_TRUE(orchnotice::isNewAnnouncement(notice("prepare", 10, 20, 20), {}));
    EXPECT_FALSE(orchnotice::isNewAnnouncement(notice("prepare", 10, 21, 20), {}));
    // The second argument lists the IDs already announced, and a listed one is not new again.
    EXPECT_FALSE(orchnotice::isNewAnnouncement(notice("prepare", 10, 5, 20), {"n1"}));
    EXPECT_FALSE(orchnotice::isNewAnnouncement(notice("run", 10, 15, 20), {}));
    OrchUpgradeReply other = notice("prepare", 10, 5, 20);
    other.type = "other";
    EXPECT_FALSE(orchnotice::isNewAnnouncement(other, {}));
}
