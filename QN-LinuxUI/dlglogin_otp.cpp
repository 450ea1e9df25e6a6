// The authenticator second factor of the sign-in dialog: enrolment page with the QR code of
// the key, the code page, the code sign-in and the lost-authenticator path. The key comes from
// the orchestrator and lives only in memory.
#include <exception>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <qrcodegen.hpp>

#include "QN-LinuxUI/backbtnproxystyle.h"
#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/otpverifypage.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace {

QString percent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

QString DlgLogin::otpAuthUri(const QString &user, const QString &key, const QString &customerLabel)
{
    return "otpauth://totp/" + percent(Util::GetUrlEncodeStringOfLength(user, 45)) + "?secret=" + percent(key) +
           "&issuer=" + percent("VT-Anchor") + "_" + percent(Util::GetUrlEncodeStringOfLength(customerLabel, 36));
}

OtpVerifyPage *DlgLogin::otpVerifyPage() const
{
    return static_cast<OtpVerifyPage *>(m_otpVerifyPage);
}

void DlgLogin::setupOtpPageUI()
{
    const QString linkCss = QString("border: none; font-size: 11px; color: %1;").arg("rgb(2, 144, 255)");
    for (QPushButton *b : {ui->instructionBtn, ui->copyUsernameBtn, ui->copyKeyBtn}) {
        b->setStyleSheet(linkCss);
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
    }
    ui->backBtn->setStyle(new BackBtnProxyStyle());
    ui->backBtn->setCursor(Qt::PointingHandCursor);
    ui->backBtn->setFocusPolicy(Qt::NoFocus);
    ui->nextBtn->setCursor(Qt::PointingHandCursor);
    ui->nextBtn->setStyleSheet(
        QString("QPushButton {color: #ffffff;border: none;border-radius: 4px;background: qlineargradient(x1:0, y1:0, "
                "x2:1, y2:0, stop:0 %1, stop:1 %2);}QPushButton:disabled {background: qlineargradient(x1:0, y1:0, "
                "x2:1, y2:0, stop:0 %3, stop:1 %4);}")
            .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)"));
    ui->qrLabel->resize(96, 96);
    auto *page = new OtpVerifyPage(this);
    m_otpVerifyPage = page;
    ui->stackedWidget->insertWidget(DLG_OTP_VERIFY_PAGE, page);
    connect(page, &OtpVerifyPage::verifyBtnClicked, this, [this](const QString &code) { onVerifyBtnClicked(code); });
    connect(page, &OtpVerifyPage::backBtnClicked, this, &DlgLogin::on_backBtn_clicked);
    connect(page, &OtpVerifyPage::lostPhoneBtnPressed, this, &DlgLogin::onLostPhonePressed);
    connect(page, &OtpVerifyPage::codeRejected, this,
            [this](const QString &reason) { promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, reason, true); });
}

bool DlgLogin::setupOtpQrCode()
{
    const QString uri = otpAuthUri(ui->username->text(), m_otpKey, ui->customerIdLabel->text());
    m_otpQrSvg.clear();
    std::string svg;
    try {
        const qrcodegen::QrCode qr =
            qrcodegen::QrCode::encodeText(uri.toUtf8().constData(), qrcodegen::QrCode::Ecc::LOW);
        svg = Util::qrCode2SvgString(qr, 1);
    } catch (const std::exception &) {
        // The key comes from the orchestrator: one that does not fit a symbol leaves the page
        // without a code; the key can still be copied.
        qWarning("The authenticator key does not fit a QR code; no code shown");
        ui->qrLabel->clear();
        return false;
    }
    m_otpQrSvg = QString::fromStdString(svg);
    QSvgRenderer renderer(QByteArray::fromStdString(svg));
    QImage image(ui->qrLabel->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter);
    painter.end();
    ui->qrLabel->setPixmap(QPixmap::fromImage(image));
    return true;
}

void DlgLogin::handleOtpLogin(bool otpLogin)
{
    qApp->setProperty("otpMiddleToken", m_otpMiddleToken);
    m_ConnectSlowWarningTimer->stop();
    if (!otpLogin)
        setupOtpQrCode();
    changeCurPage(otpLogin ? DLG_OTP_VERIFY_PAGE : DLG_OTP_AUTH_PAGE);
}

void DlgLogin::on_copyKeyBtn_clicked()
{
    QApplication::clipboard()->setText(m_otpKey);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_SUCCESS, tr("Copied to clipboard"), true);
}

void DlgLogin::on_instructionBtn_clicked()
{
    OtpInstructionDlg dlg(this);
    dlg.exec();
}

void DlgLogin::on_nextBtn_clicked()
{
    otpVerifyPage()->setLostPhoneBtnVisible(false);
    changeCurPage(DLG_OTP_VERIFY_PAGE);
}

void DlgLogin::onVerifyBtnClicked(const QString &verifyNum)
{
    m_verifyNum = verifyNum;
    ipc::LoginParams p;
    p.customerId = m_CustomerID;
    p.username = ui->username->text().trimmed();
    p.encryptedUsername = m_encryptedUserName;
    p.password = ui->password->text().trimmed();
    p.encryptedPassword = m_encryptedPassword;
    p.token = ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString();
    p.requestIdForPoll = m_RequestIdForPoll;
    p.privacyVersion = ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString();
    p.deviceId = Util::getDeviceId();
    p.otpMiddleToken = m_otpMiddleToken;
    p.verifyNum = verifyNum;
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    p.asynAuth = property("DlgAsynAuth").toBool();
    setProperty("DlgAsynAuth", false);
    p.isOtpLogin = ConfigUtil::getvalue(ConfigUtil::OTPLOGIN, false).toBool();
    p.agreePolicy = m_AgreePolicyNow;
    p.autoLogin = false;
    promptWidge->hidePrompt();
    sendLoginParams(p);
    m_RequestIdForPoll.clear();
}

void DlgLogin::sendLoginParams(const ipc::LoginParams &p)
{
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->sendLoginRequest(
        p,
        [self](const QByteArray &raw) {
            if (self)
                self->_requestLoginSuccHandler(raw);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (self)
                self->_requestLoginFailedHandler(raw, reply);
        });
}

void DlgLogin::onRegenQRCode(const QString &otpKey)
{
    m_otpKey = otpKey;
    setupOtpQrCode();
    changeCurPage(DLG_OTP_AUTH_PAGE);
}

void DlgLogin::onLostPhonePressed()
{
    QPointer<DlgLogin> self(this);
    OtpResetOtpTipDlg dlg(this);
    connect(&dlg, &OtpResetOtpTipDlg::regenQRCode, this, &DlgLogin::onRegenQRCode);
    dlg.exec();
    if (self)
        m_otpMiddleToken = qApp->property("otpMiddleToken").toString();
}
