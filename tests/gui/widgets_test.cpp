// The banner, the small widgets and the common dialogs.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/dialogprivacy.h"
#include "QN-LinuxUI/dlgchangepassprompt.h"
#include "QN-LinuxUI/dlgdevicebind.h"
#include "QN-LinuxUI/dlgphoneauth.h"
#include "QN-LinuxUI/dlgquit.h"
#include "QN-LinuxUI/dlgstopprompt.h"
#include "QN-LinuxUI/dlgswitchacc.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/greymaskforukui.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/qlabelanim.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgechronometer.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

TEST(Widgets, TopPromptLogsWarningsAndErrorsOnly)
{
    // The checks below also look for texts that must be absent, so the log has to start without
    // lines from earlier tests.
    QFile::remove(Log::logPath());
    qInstallMessageHandler(Log::messageOut);
    QWidget parent;
    parent.resize(800, 600);
    WidgetTopPrompt prompt(&parent);
    EXPECT_FALSE(prompt.isVisible());
    parent.show();
    prompt.showPrompt(WidgetTopPrompt::SHOW_WARNING, "careful", true);
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_EQ(prompt.y(), 10);
    // Asks for logging with the same flag as the warning did, yet a success is expected to stay
    // out of the log.
    prompt.showPrompt(WidgetTopPrompt::SHOW_SUCCESS, "done", true);
    // The timer is found by its object name, so renaming it in the banner breaks this lookup.
    QTimer *successTimer = prompt.findChild<QTimer *>("successTimer");
    ASSERT_NE(successTimer, nullptr);
    EXPECT_TRUE(successTimer->isActive());
    // Replaces the success while its timer still runs. If that timer were not stopped, it would
    // hide the error a few seconds later. With the flag false, the error is not logged either.
    prompt.showPrompt(WidgetTopPrompt::SHOW_ERROR, "broken", false);
    qInstallMessageHandler(nullptr);
    const QString log = guitest::readFile(Log::logPath());
    EXPECT_TRUE(log.contains("[WARN] careful"));
    EXPECT_FALSE(log.contains("done"));
    EXPECT_FALSE(log.contains("broken"));
    // An error shown within the success's 4 s stays until it is closed or replaced.
    EXPECT_FALSE(successTimer->isActive());
    EXPECT_TRUE(prompt.isVisible());
    prompt.showPrompt(WidgetTopPrompt::SHOW_SUCCESS, "done again", false);
    // Waits up to 8 s, twice the time a success stays, so a slow machine does not fail the test.
    EXPECT_TRUE(guitest::waitFor([&prompt]() { return !prompt.isVisible(); }, 8000))
        << "the success timer hides the banner";
    prompt.showPrompt(WidgetTopPrompt::SHOW_SUCCESS, "closed early", false);
    // Closing by hand has to stop the timer too, or it would cut short whatever the banner shows
    // next.
    prompt.hidePrompt();
    EXPECT_FALSE(successTimer->isActive());

    // Forty times five characters make 200, too wide for one line, so the text is broken at a
    // blank and the width stays between 250 and 650.
    const QString longText = QString("word ").repeated(40);
    prompt.showPrompt(WidgetTopPrompt::SHOW_ERROR, longText, false);
    EXPECT_TRUE(prompt.promptText().contains('\n'));
    EXPECT_GE(prompt.width(), 250);
    EXPECT_LE(prompt.width(), 650);
    // Just as long, but without a blank there is no place to break, and the text stays on one
    // line.
    const QString noBreak = QString("x").repeated(200);
    prompt.showPrompt(WidgetTopPrompt::SHOW_ERROR, noBreak, false);
    EXPECT_FALSE(prompt.promptText().contains('\n'));
}

// Under a Chinese locale a wide banner text is broken at its middle; a middle that falls inside a
// character outside the BMP moves before it, so neither line holds half of it.
TEST(Widgets, TopPromptBreaksChineseTextBetweenCharacters)
{
    // The break in the middle applies under a Chinese default locale, so it is set before the
    // banner shows a text and put back at the end for the tests that follow.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    WidgetTopPrompt prompt(&parent);
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString half = QString::fromUtf8("网络连接错误").repeated(8);
    // Each half has 6 * 8 = 48 units. The first text has 48 + 2 + 48 = 98, so its middle, 49, lies
    // between the two units of the smile and moves back to 48. The second has 100, and its middle,
    // 50, lies just behind the smile.
    const struct {
        QString text, first;
    } cases[] = {
        {half + smile + half, half},                // odd length: the middle splits the pair
        {half + smile + "xx" + half, half + smile}, // the middle falls after the pair
    };
    for (const auto &c : cases) {
        prompt.showPrompt(WidgetTopPrompt::SHOW_ERROR, c.text, false);
        const QStringList lines = prompt.promptText().split('\n');
        ASSERT_EQ(lines.size(), 2) << prompt.promptText().toStdString();
        EXPECT_EQ(lines[0], c.first);
        // Joining the lines gives back the text, so the break adds a line end and neither drops
        // nor doubles a character.
        EXPECT_EQ(lines.join(QString()), c.text);
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(Widgets, ChronometerAnimAndMask)
{
    // Below a day only the clock is shown. From 86400 s on, the days come first and the clock
    // starts again at zero; one day is written without a leading zero, two as 02.
    EXPECT_EQ(widgeChronometer::formatElapsed(59), "00:00:59");
    EXPECT_EQ(widgeChronometer::formatElapsed(3600), "01:00:00");
    EXPECT_EQ(widgeChronometer::formatElapsed(86400), "1 day 00:00:00");
    EXPECT_EQ(widgeChronometer::formatElapsed(2 * 86400), "02 days 00:00:00");
    widgeChronometer clock;
    clock.start();
    EXPECT_EQ(clock.timeText(), "00:00:00");
    clock.stop();
    EXPECT_FALSE(clock.isVisible());

    QLabelAnim anim;
    anim.init(QPixmap(16, 16));
    // Thirty-six ticks have to add up to full turns and end at 0. The slot is invoked by name, and
    // no event loop runs in between, so ticks from a timer cannot disturb the count.
    for (int i = 0; i < 36; ++i)
        QMetaObject::invokeMethod(&anim, "onAnimTick");
    EXPECT_EQ(anim.currentAngle(), 0);

    QWidget parent;
    parent.resize(300, 200);
    parent.show();
    QDialog dlg(&parent);
    auto *mask = new GreyMaskForUkui(&parent, &dlg);
    // The mask deletes itself once its dialog is hidden, so the test never deletes it and uses
    // this guard to see it go.
    QPointer<GreyMaskForUkui> guard(mask);
    EXPECT_EQ(mask->geometry(), QRect(0, 0, 300, 200));
    // With the shadow enabled the mask stays hidden while the dialog shows. The change sent
    // through the listener then makes it appear at once, without the dialog being shown again.
    QCoreApplication::instance()->setProperty("DeepinShadowEnabled", true);
    dlg.show();
    EXPECT_FALSE(mask->isVisible());
    DeepinShadowEffectListener::instance()->onCompositingEnabledChanged(false);
    EXPECT_TRUE(mask->isVisible());
    dlg.hide();
    EXPECT_TRUE(guitest::waitFor([&guard]() { return guard.isNull(); }));
    // An invalid QVariant removes the dynamic property, so later tests find it unset.
    QCoreApplication::instance()->setProperty("DeepinShadowEnabled", QVariant());
}

TEST(CommonDialogs, RecoveryCodesAndNotices)
{
    OtpRecoverCodeDlg one(QStringList{"CODE1"});
    // Each code is written as prefix, code and line end, so even the last line ends with one. The
    // copy on the clipboard, checked below, has neither the prefix nor the final line end.
    EXPECT_EQ(one.concatenateTextWith(QString(QChar(0xB7))), QString(QChar(0xB7)) + "CODE1\n");
    OtpRecoverCodeDlg three(QStringList{"a", "b", "c"});
    EXPECT_EQ(three.concatenateTextWith("-"), "-a\n-b\n-c\n");
    three.show();
    // exec() blocks, so the copy is queued first and runs inside the dialog's event loop. Copying
    // also accepts the dialog, which is what lets exec() return.
    QTimer::singleShot(0, &three, &OtpRecoverCodeDlg::onCopyBtnPressed);
    EXPECT_EQ(three.exec(), QDialog::Accepted);
    EXPECT_EQ(QApplication::clipboard()->text(), "a\nb\nc");

    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    CommonTipsDialog tips(&parent);
    tips.setContentText("hello");
    QTimer::singleShot(0, [&tips]() {
        const auto buttons = tips.findChildren<QPushButton *>();
        for (QPushButton *b : buttons) {
            // The button is found by its English text, so no translation may be installed when
            // this runs.
            if (b->text() == "Confirm")
                QTest::mouseClick(b, Qt::LeftButton);
        }
    });
    EXPECT_EQ(tips.exec(), QDialog::Accepted);

    OrchUpgradeDialog notice(NoticeType::OrchPreparing, &parent);
    // Built from local time, so the 08:30 expected below holds in whatever zone the test runs.
    const qint64 start = QDateTime(QDate(2024, 3, 5), QTime(8, 30)).toMSecsSinceEpoch();
    notice.setStartEndTime(start, start + 3600000);
    // For this kind of notice the text is composed from the start and end times, and content set
    // by the caller must not appear in it.
    notice.setContent("ignored");
    qputenv("LC_TIME", "de_DE.UTF-8");
    notice.show();
    EXPECT_TRUE(notice.contentHtml().contains("Mar 5, 2024 08:30"));
    EXPECT_FALSE(notice.contentHtml().contains("ignored"));
    EXPECT_TRUE(notice.contentHtml().contains("will be performing"));
    notice.hide();
    // The format follows LC_TIME as it is when the notice is shown, so the notice is hidden and
    // shown again after the change. A German setting gave the English form; a Chinese one gives
    // the Chinese form.
    qputenv("LC_TIME", "zh_CN.UTF-8");
    notice.show();
    EXPECT_TRUE(notice.contentHtml().contains(QString::fromUtf8("2024年3月5日，08:30")));
    qunsetenv("LC_TIME");
}

TEST(CommonDialogs, ResetOtpAgainstTheStandin)
{
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, orch.base() + "/api/mobile/v2/auth");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    // The middle token travels in this application property: the dialog sends its value with the
    // request and replaces it with the one from the successful reply, here mid-1 by mid-2.
    QCoreApplication::instance()->setProperty("otpMiddleToken", "mid-1");
    // One reply per request, in this order: a refusal that shows a message, a 200 that carries a
    // code instead of a key, and the new key.
    QJsonArray replies;
    replies.append(QJsonObject{{"status", 400}, {"body", QJsonObject{{"code", 1110}}}});
    replies.append(QJsonObject{{"status", 200}, {"body", QJsonObject{{"code", 0}}}});
    replies.append(
        QJsonObject{{"status", 200}, {"body", QJsonObject{{"otpKey", "NEWKEY"}, {"otpMiddleToken", "mid-2"}}}});
    orch.script(QJsonObject{{"POST /api/mobile/v2/recoverOtpKey", replies}});

    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    OtpResetOtpTipDlg dlg(&parent);
    QString key;
    QObject::connect(&dlg, &OtpResetOtpTipDlg::regenQRCode, [&key](const QString &k) { key = k; });
    dlg.show();
    QLineEdit *edit = dlg.findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);
    edit->setText("ABCD");
    // Return in the field sends the request just as the reset button does in the two later rounds.
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(guitest::waitFor([&dlg]() { return dlg.topPrompt()->isVisible(); }));
    EXPECT_EQ(dlg.topPrompt()->promptText(), "The recovery code should consist of 16 letters and numbers");
    EXPECT_TRUE(dlg.isVisible());

    dlg.onResetBtnClicked();
    ASSERT_TRUE(guitest::waitFor([&orch]() { return orch.requests().size() == 2; }));
    // The request has been seen, but its reply may still be on the way, and a dialog that stays
    // open gives no signal to wait for. A condition that is never true simply keeps events running
    // for 300 ms.
    guitest::waitFor([]() { return false; }, 300);
    EXPECT_TRUE(dlg.isVisible()) << "a 200 reply with a code leaves it open";
    dlg.onResetBtnClicked();
    // The key arrives through the signal connected above, so a filled string shows that the third
    // reply was handled.
    ASSERT_TRUE(guitest::waitFor([&key]() { return !key.isEmpty(); }));
    EXPECT_EQ(key, "NEWKEY");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(QCoreApplication::instance()->property("otpMiddleToken").toString(), "mid-2");
    const auto r = orch.requests();
    // The body is compared as text, so the names, their order and the absence of blanks all count.
    EXPECT_EQ(r[0].value("body").toString(), R"({"customerId":"1024","otpMiddleToken":"mid-1","recoverCode":"ABCD"})");
    OrchErrRes::release();
}

// Every frameless dialog paints its own opaque panel on a translucent window and sets no X shape
// mask: neither the mask nor the window's system background decides what an X server without a
// compositing manager shows (a window left to them shows as a black rectangle there).
TEST(Widgets, FramelessDialogsPaintTheirOwnPanel)
{
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    WidgetTopPrompt prompt(&parent);
    // Functions instead of finished dialogs, so that each one is created only in its own round and
    // is gone before the next. The banner and the parent are declared earlier and outlive them
    // all.
    const std::vector<std::pair<const char *, std::function<QWidget *()>>> dialogs = {
        {"DialogPrivacy", [&] { return new DialogPrivacy(&parent); }},
        {"DlgDeviceBind", [&] { return new DlgDeviceBind("alice", "dev-1", "tok", &parent); }},
        {"DlgBindResult", [&] { return new DlgBindResult(&parent, DlgBindResult::APPLY_SUCCESS); }},
        {"DlgUpgrade", [&] { return new DlgUpgrade(&parent, false); }},
        {"DlgPhoneAuth",
         [&] { return new DlgPhoneAuth("13800000000", "alice", "pw", "1024", "mid", &prompt, &parent); }},
        {"dlgStopPrompt", [&] { return new dlgStopPrompt("Are you sure to stop ?", &parent); }},
        {"DlgQuit", [&] { return new DlgQuit(&parent); }},
        {"DlgSwitchAcc", [&] { return new DlgSwitchAcc(&parent); }},
        {"DlgChangePassPrompt", [&] { return new DlgChangePassPrompt(&parent); }},
    };
    for (const auto &d : dialogs) {
        SCOPED_TRACE(d.first);
        // The dialog also has a parent. Deleting it here first takes it out of the parent's
        // children, so it is not deleted twice.
        std::unique_ptr<QWidget> dlg(d.second());
        EXPECT_TRUE(dlg->mask().isEmpty());
        EXPECT_TRUE(dlg->testAttribute(Qt::WA_TranslucentBackground));
        // grab() renders the widget into an image without showing it, so the result comes from the
        // dialog's own painting and not from the X server.
        const QImage img = dlg->grab().toImage();
        // Two points, 2 pixels inside the left and top edges and halfway along them, away from the
        // corners. The first two digits of the colour are its alpha, so ff there means opaque.
        for (const QPoint &at : {QPoint(2, img.height() / 2), QPoint(img.width() / 2, 2)})
            EXPECT_EQ(img.pixelColor(at).name(QColor::HexArgb).toStdString(), "#ffffffff") << at.x() << "," << at.y();
    }
}

// The upgrade offer's title names the version: it spans the dialog between equal margins, holds
// the whole text, and the "new" badge stays off it.
TEST(Widgets, UpgradeOfferShowsTheWholeTitle)
{
    // The member is initialised before the constructor's body runs, so it holds the font from
    // before the change, and the destructor restores it even after a failed ASSERT. It is created
    // before the dialog, so the title is measured with the program's font.
    struct AppFont {
        const QFont saved = QApplication::font();
        AppFont() { Util::setupAppFont(); } // the program's font size
        ~AppFont() { QApplication::setFont(saved); }
    } programFont;
    DlgUpgrade dlg(nullptr, false);
    dlg.setSettings("Fixes.", "6.1.21", false);
    const auto *title = dlg.findChild<QLabel *>("labelTitle");
    const auto *badge = dlg.findChild<QLabel *>("newIconLabel");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(title->text(), "Discover A New Version V6.1.21");
    // QRect::right() is x + width - 1. In a dialog 400 wide, a title at 20 with a width of 360 has
    // its right edge at 379, and 400 - 1 - 379 = 20 equals the left margin.
    EXPECT_EQ(title->x(), dlg.width() - 1 - title->geometry().right()) << "centred";
    // A label clips a text wider than its contents, so the room inside its margins has to hold the
    // full advance of the title.
    EXPECT_GE(title->contentsRect().width(), title->fontMetrics().horizontalAdvance(title->text()));
    EXPECT_FALSE(badge->geometry().intersects(title->geometry()));
    // A badge whose picture failed to load would still pass the geometry check, so the pixmap is
    // checked too.
    EXPECT_FALSE(badge->pixmap(Qt::ReturnByValue).isNull());
}
