// The authenticator factor: the QR code document, the enrolment URI, the six-box code entry and
// the code page's refusals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStackedWidget>
#include <qrcodegen.hpp>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/otpverifypage.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Follows an authenticator key from the QR code to the six digits sent back.
// Util::qrCode2SvgString and DlgLogin::otpAuthUri are checked alone with tables, then the dialog
// is driven through onRegenQRCode, the Next button and the code page, or through a sign-in reply
// that picks the page. Digits are entered with release(), which delivers key events straight to
// the widget, so the result can be checked on the next line. The tests that build a DlgLogin first
// replace the settings file and store a serial and the privacy consent, so that each dialog starts
// from the same state.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Counts the dark modules from the symbol itself, as a measure for the SVG that does not depend on
// the code that writes it.
int darkModules(const qrcodegen::QrCode &qr)
{
    int n = 0;
    for (int y = 0; y < qr.getSize(); ++y)
        for (int x = 0; x < qr.getSize(); ++x)
            n += qr.getModule(x, y) ? 1 : 0;
    return n;
}

void release(QWidget *w, int key, const QString &text = QString())
{
    // Only a release is sent, without a press, because the boxes act on the release. sendEvent
    // delivers at once and does not take ownership, so the event can live on the stack.
    QKeyEvent ev(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &ev);
}

} // namespace

TEST(QrCodeSvg, DocumentTable)
{
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText("HELLO", qrcodegen::QrCode::Ecc::LOW);
    // Five characters fit the smallest symbol, 21 by 21 modules; the sizes in the table are worked
    // out from that.
    ASSERT_EQ(qr.getSize(), 21);
    struct Case {
        int border;
        const char *viewBox;
        const char *firstMoves;
    };
    // The view box is 21 plus the border on both sides: 23 for 1, 21 for 0 and 29 for 4. The first
    // square starts at (border, border), since the corner of a QR code is part of a finder pattern
    // and dark.
    const std::vector<Case> cases = {
        {1, "viewBox=\"0 0 23 23\"", "<path d=\"M1,1h1v1h-1z M2,1h1v1h-1z"},
        {0, "viewBox=\"0 0 21 21\"", "<path d=\"M0,0h1v1h-1z M1,0h1v1h-1z"},
        {4, "viewBox=\"0 0 29 29\"", "<path d=\"M4,4h1v1h-1z M5,4h1v1h-1z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.border);
        const std::string svg = Util::qrCode2SvgString(qr, c.border);
        EXPECT_NE(svg.find(c.viewBox), std::string::npos) << svg.substr(0, 300);
        EXPECT_NE(svg.find(c.firstMoves), std::string::npos);
        // Each dark module is drawn as one unit square, so the squares in the path must equal the
        // dark modules in number.
        EXPECT_EQ(count(svg, "h1v1h-1z"), static_cast<size_t>(darkModules(qr)));
        EXPECT_EQ(count(svg, "\n"), 6u);
        // "</svg>\n" is seven characters long, so nothing may follow it.
        EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
    }
    const std::string svg = Util::qrCode2SvgString(qr, 1);
    // The nested find calls step to the third line break, so the first three lines are compared as
    // one string.
    EXPECT_EQ(svg.substr(0, svg.find('\n', svg.find('\n', svg.find('\n') + 1) + 1) + 1),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 23 23\" stroke=\"none\">\n");
    EXPECT_NE(svg.find("\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n"), std::string::npos);
    EXPECT_NE(svg.find("\" fill=\"#000000\"/>\n</svg>\n"), std::string::npos);

    try {
        // The failure line is reached only if nothing is thrown; an exception of another type
        // escapes the catch and fails the test as well.
        Util::qrCode2SvgString(qr, -1);
        ADD_FAILURE() << "a negative border is refused";
    } catch (const std::domain_error &e) {
        EXPECT_STREQ(e.what(), "Border must be non-negative");
    }
    try {
        // Twice this border is 2147483648, one more than a 32-bit int can hold, so the size must
        // be refused before it is computed.
        Util::qrCode2SvgString(qr, 1073741824);
        ADD_FAILURE() << "a huge border is refused";
    } catch (const std::overflow_error &e) {
        EXPECT_STREQ(e.what(), "Border too large");
    }
}

TEST(OtpEnrolment, UriTable)
{
    struct Case {
        QString user, key, customer, uri;
    };
    // One character outside the BMP, which QString stores as two units; cutting between them would
    // leave half a character.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Fifty letters of the user keep 45 and forty of the customer keep 36, each followed by three
    // dots, so the two parts have limits of their own. 36 letters and the smile are only 38 units,
    // yet the smile is cut, so such a character weighs more than a letter per unit; after 27
    // letters it still fits. Cutting is judged before the dots are added. Letters, digits and -._~
    // stay as they are, the rest is percent-encoded as UTF-8.
    const std::vector<Case> cases = {
        {"alice", "JBFHX9CSUMMI2IFV", "1024", "otpauth://totp/alice?secret=JBFHX9CSUMMI2IFV&issuer=VT-Anchor_1024"},
        {"a b@x.org", "K Y", "acme corp", "otpauth://totp/a%20b%40x.org?secret=K%20Y&issuer=VT-Anchor_acme%20corp"},
        {"-._~", "k", "c", "otpauth://totp/-._~?secret=k&issuer=VT-Anchor_c"},
        {QString(50, 'u'), "k", QString(40, 'c'),
         "otpauth://totp/" + QString(45, 'u') + "...?secret=k&issuer=VT-Anchor_" + QString(36, 'c') + "..."},
        {"用户", "k", "c", "otpauth://totp/%E7%94%A8%E6%88%B7?secret=k&issuer=VT-Anchor_c"},
        // A character outside the BMP weighs its two units and is kept whole or cut before.
        {QString(36, 'u') + smile, "k", QString(27, 'c') + smile,
         "otpauth://totp/" + QString(36, 'u') + "...?secret=k&issuer=VT-Anchor_" + QString(27, 'c') + "..."},
        {QString(27, 'u') + smile, "k", QString(18, 'c') + smile,
         "otpauth://totp/" + QString(27, 'u') + "%F0%9F%98%80?secret=k&issuer=VT-Anchor_" + QString(18, 'c') +
             "%F0%9F%98%80"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DlgLogin::otpAuthUri(c.user, c.key, c.customer), c.uri) << c.user.toStdString();
}

TEST(OtpEnrolment, SixBoxEntry)
{
    VerifyNumInputWidget w;
    w.resize(300, 30);
    w.show();
    QSignalSpy enter(&w, &VerifyNumInputWidget::enterPressed);
    struct Step {
        int key;
        const char *text;
        const char *expect;
        int idx;
    };
    // The index is the number of filled boxes. A letter, and Return with one digit, change
    // nothing; Backspace on empty boxes stays at 0; a seventh digit is dropped at index 6, so
    // "987654" does not become "987653".
    const std::vector<Step> steps = {
        {Qt::Key_1, "1", "1", 1},       {Qt::Key_A, "a", "1", 1},        {Qt::Key_Return, "\r", "1", 1},
        {Qt::Key_2, "2", "12", 2},      {Qt::Key_Backspace, "", "1", 1}, {Qt::Key_Backspace, "", "", 0},
        {Qt::Key_Backspace, "", "", 0}, {Qt::Key_9, "9", "9", 1},        {Qt::Key_8, "8", "98", 2},
        {Qt::Key_7, "7", "987", 3},     {Qt::Key_6, "6", "9876", 4},     {Qt::Key_5, "5", "98765", 5},
        {Qt::Key_4, "4", "987654", 6},  {Qt::Key_3, "3", "987654", 6},   {Qt::Key_Backspace, "", "98765", 5},
        {Qt::Key_4, "4", "987654", 6},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        release(&w, steps[i].key, steps[i].text);
        EXPECT_EQ(w.text(), steps[i].expect);
        EXPECT_EQ(w.activeIndex(), steps[i].idx);
    }
    // Return was pressed in the third step with a single digit, and that must not have submitted.
    EXPECT_EQ(enter.count(), 0);
    release(&w, Qt::Key_Enter, "\r");
    EXPECT_EQ(enter.count(), 1) << "Enter with six digits submits";

    // A click on the third box and a digit replace that box and move on.
    QLabel *third = w.findChildren<QLabel *>().at(2);
    // geometry() is relative to the label's parent, so this position fits an event sent to w as
    // long as the boxes are its direct children.
    QMouseEvent press(QEvent::MouseButtonPress, third->geometry().center(), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    EXPECT_EQ(w.activeIndex(), 2);
    release(&w, Qt::Key_0, "0");
    // Box 2 held the 7 of "987654"; only that digit changes, and the boxes after it keep theirs.
    EXPECT_EQ(w.text(), "980654");
    EXPECT_EQ(w.activeIndex(), 3);
    w.hide();
    EXPECT_EQ(w.text(), "") << "hiding clears the boxes";
    EXPECT_EQ(w.activeIndex(), 0);
}

TEST(OtpEnrolment, PagesCodeAndOverlongKey)
{
    QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
    ConfigUtil::createConfigPath();
    // The settings are written before the dialog is built, so that it finds them from its
    // constructor on.
    ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
    DlgLogin dlg;
    dlg.form()->username->setText("alice");

    // A key that fits: the QR code is drawn and the enrolment page shown.
    dlg.onRegenQRCode("JBFHX9CSUMMI2IFV");
    EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_OTP_AUTH_PAGE);
    EXPECT_FALSE(dlg.form()->qrLabel->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(dlg.form()->qrLabel->size(), QSize(96, 96));

    // A key too long for any symbol: no code, no exception, the key still there to copy.
    const QString huge(5000, 'K');
    dlg.onRegenQRCode(huge);
    // The largest QR symbol holds 4296 alphanumeric characters, so 5000 cannot be encoded at any
    // size.
    EXPECT_EQ(dlg.otpKey(), huge);
    // The picture of the first key must be gone too; left in place, it would enrol a different key
    // from the one offered for copying.
    EXPECT_TRUE(dlg.form()->qrLabel->pixmap(Qt::ReturnByValue).isNull());
    // The slot is called by name through the meta-object; a renamed slot still compiles here and
    // shows only when the check after it fails.
    QMetaObject::invokeMethod(&dlg, "on_copyKeyBtn_clicked");
    EXPECT_EQ(QApplication::clipboard()->text(), huge);

    // Next hides the lost-phone path; the code page refuses fewer than six digits with 6031.
    QMetaObject::invokeMethod(&dlg, "on_nextBtn_clicked");
    EXPECT_EQ(dlg.curPage(), DlgLogin::DLG_OTP_VERIFY_PAGE);
    EXPECT_EQ(dlg.form()->stackedWidget->currentWidget(), dlg.otpVerifyPage());
    // The spy is attached before the first try, so it would also record a signal sent for the
    // incomplete code.
    QSignalSpy submitted(dlg.otpVerifyPage(), &OtpVerifyPage::verifyBtnClicked);
    release(dlg.otpVerifyPage()->numberWidget(), Qt::Key_1, "1");
    dlg.otpVerifyPage()->onVerifyBtnClicked();
    EXPECT_EQ(submitted.count(), 0);
    EXPECT_EQ(dlg.prompt()->promptText(), "6031 Please enter the 6-digit code from your authenticator.");
    // The "1" from the refused try is still in its box, so these five complete the code to
    // "123456". Digit key codes are consecutive, which makes Key_0 plus the digit the right key.
    for (const char *d : {"2", "3", "4", "5", "6"})
        release(dlg.otpVerifyPage()->numberWidget(), Qt::Key_0 + QString(d).toInt(), d);
    dlg.otpVerifyPage()->onVerifyBtnClicked();
    ASSERT_EQ(submitted.count(), 1);
    EXPECT_EQ(submitted.at(0).at(0).toString(), "123456");
    EXPECT_FALSE(dlg.otpVerifyPage()->findChild<QPushButton *>("verifyBtn")->isEnabled())
        << "Verify stays disabled while the code is under way";
}

// The enrolment page's QR document read by tools of their own: librsvg draws it and zbar
// decodes the picture to the exact URI an authenticator would enrol.
TEST(OtpEnrolment, QrCodeReadByOtherTools)
{
    for (const char *tool : {"rsvg-convert", "zbarimg"})
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
            << tool << " is missing: scripts/install-deps.sh installs it";
    QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
    ConfigUtil::createConfigPath();
    ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
    DlgLogin dlg;
    dlg.form()->username->setText("alice@corp.example");
    // The issuer is built from this label's text, so "1024" ends up as VT-Anchor_1024 in the
    // decoded URI.
    dlg.form()->customerIdLabel->setText("1024");
    const QString key = "JBFHX9CSUMMI2IFVJBFHX9CSUMMI2IFV";
    dlg.onRegenQRCode(key);
    ASSERT_FALSE(dlg.otpQrSvg().isEmpty());
    const QString svg = guitest::tmpDir() + "/enrolment.svg";
    const QString png = guitest::tmpDir() + "/enrolment.png";
    guitest::writeFile(svg, dlg.otpQrSvg().toUtf8());
    int code = -1;
    guitest::run("rsvg-convert", {"--width", "400", "--background-color", "white", "-o", png, svg}, &code);
    ASSERT_EQ(code, 0) << "rsvg-convert refused the document";
    // --raw leaves out the symbol type that zbarimg otherwise prints before the data, and
    // trimmed() drops the line break at its end.
    const QByteArray decoded = guitest::run("zbarimg", {"--quiet", "--raw", png}, &code).trimmed();
    ASSERT_EQ(code, 0) << "zbarimg found no code";
    EXPECT_EQ(QString::fromUtf8(decoded),
              "otpauth://totp/alice%40corp.example?secret=" + key + "&issuer=VT-Anchor_1024");
}

TEST(OtpEnrolment, SignInReplyOpensThePages)
{
    struct Case {
        const char *reply;
        DlgLogin::LOGIN_PAGE page;
        bool qr;
    };
    // otpLogin marks an account already enrolled, so the code page opens without a picture; a
    // reply with an otpKey opens the enrolment page and draws its code.
    const std::vector<Case> cases = {
        {R"({"otpMiddleToken":"om","otpLogin":true})", DlgLogin::DLG_OTP_VERIFY_PAGE, false},
        {R"({"otpMiddleToken":"om2","otpKey":"JBSWY3DPEHPK3PXP"})", DlgLogin::DLG_OTP_AUTH_PAGE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        QFile::remove(ConfigUtil::getConfigPath() + "setting.conf");
        ConfigUtil::createConfigPath();
        ConfigUtil::writeValue(ConfigUtil::SERIAL, QString(32, 'B'));
        ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
        DlgLogin dlg;
        dlg.form()->username->setText("alice");
        dlg.form()->password->setText("pw");
        // The handler gets the reply directly, so no server is needed.
        dlg._requestLoginSuccHandler(c.reply);
        EXPECT_EQ(dlg.curPage(), c.page);
        // The token is kept as a property of the application and so outlives the dialog; "om" and
        // "om2" differ, so a value left over from the first case fails the second.
        EXPECT_EQ(qApp->property("otpMiddleToken").toString(),
                  QJsonDocument::fromJson(c.reply).object().value("otpMiddleToken").toString());
        EXPECT_EQ(!dlg.form()->qrLabel->pixmap(Qt::ReturnByValue).isNull(), c.qr);
        // The password alone must not close the dialog as accepted, since the code is still to be
        // entered.
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
}
