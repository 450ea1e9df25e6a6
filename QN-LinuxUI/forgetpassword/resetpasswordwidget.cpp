#include "QN-LinuxUI/forgetpassword/resetpasswordwidget.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegExp>
#include <QTimer>
#include <QVBoxLayout>

#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace QN {

namespace {

const int kCountdown = 60;
const int kMaxStatusQueries = 5;
const int kStatusRetryMs = 3000;

int httpStatus(QNetworkReply *r)
{
    return r == nullptr ? 0 : r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Answers that end the forgotten-password flow: the page is left.
bool endsFlow(int code)
{
    return code == 1043 || code == 1048 || code == 1055 || code == 1059 || code == 1060;
}

} // namespace

void SendCodeButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter p(this);
    const int w = width() - 1;
    const int h = height() - 1;
    p.setPen(QPen(QColor(212, 223, 235), 1));
    QPainterPath path(QPointF(0, h));
    path.lineTo(w - 2, h);
    path.arcTo(QRectF(w - 4, h - 4, 4, 4), 270, 90);
    path.lineTo(w, 2);
    path.arcTo(QRectF(w - 4, 0, 4, 4), 0, 90);
    path.lineTo(0, 0);
    p.drawPath(path);
    p.setPen(QColor(isEnabled() ? "#0290ff" : "#b6b6b6"));
    p.drawText(QRect(QPoint(0, 6), QPoint(w, h - 6)), Qt::AlignHCenter | Qt::AlignTop, text());
}

ResetPasswordWidget::ResetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt)
    : QWidget(parent), m_parent(parent), m_prompt(prompt)
{
    m_phoneVerifyTimer = new QTimer(this);
    m_emailVerifyTimer = new QTimer(this);
    initUI();
    m_expTipsWidget = new TipsPopupWidget(this);
    m_expTipsWidget->hide();
    m_samePwdTipsWidget = new TipsPopupWidget(this);
    m_samePwdTipsWidget->hide();
    setAttribute(Qt::WA_MouseTracking);
    m_phoneVerifyTimer->setInterval(1000);
    m_emailVerifyTimer->setInterval(1000);
    connect(m_phoneVerifyTimer, &QTimer::timeout, this, &ResetPasswordWidget::onPhoneVerifyTimeout);
    connect(m_emailVerifyTimer, &QTimer::timeout, this, &ResetPasswordWidget::onEmailVerifyTimeout);
}

ResetPasswordWidget::~ResetPasswordWidget() = default;

void ResetPasswordWidget::initUI()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(172, 5, 0, 30);
    layout->setSpacing(0);
    auto row = [layout]() { return addPageRow(layout); };
    auto *head = row();
    auto *back = makeBackButton(this);
    connect(back, &QPushButton::pressed, this, &ResetPasswordWidget::backBtnClicked);
    auto *title = makePageTitle(tr("Reset Password"), this);
    head->addWidget(back);
    head->addStretch(1);
    head->addWidget(title, 0, Qt::AlignHCenter);
    head->addStretch(3);
    layout->addSpacing(16);

    auto passwordField = [this](const QString &placeholder) {
        auto *e = makePasswordEdit(placeholder, this);
        e->setClearButtonEnabled(true);
        if (auto *clear = e->findChild<QAction *>("_q_qlineeditclearaction"))
            clear->setIcon(QIcon(":/AeroSpan/res/clear2x.ico"));
        return e;
    };
    auto *r2 = row();
    m_passwordEdit = passwordField(tr("Enter New Password"));
    m_pwWarningLabel = makeWarningMark(this);
    r2->addWidget(m_passwordEdit);
    r2->addSpacing(5);
    r2->addWidget(m_pwWarningLabel);
    r2->addStretch(1);
    layout->addSpacing(8);
    auto *r3 = row();
    m_passwordRepeatEdit = passwordField(tr("Enter New Password Again"));
    m_pwRepeatWarningLabel = makeWarningMark(this);
    r3->addWidget(m_passwordRepeatEdit);
    r3->addSpacing(5);
    r3->addWidget(m_pwRepeatWarningLabel);
    r3->addStretch(1);
    layout->addSpacing(8);

    auto *r4 = row();
    m_phoneEmailEdit = new QLineEdit(this);
    m_phoneEmailEdit->setReadOnly(true);
    m_phoneEmailEdit->setFixedWidth(256);
    m_phoneEmailEdit->setAccessibleName("Phone or email");
    m_phoneEmailEdit->setStyleSheet("QLineEdit {min-height: 30px;border: none;border-radius: 4px;font-size: "
                                    "12px;font-weight: 400;color: #354052;background-color: rgba(53, 64, 82, 5%);}");
    m_switchResetBtn = new QPushButton(this);
    m_switchResetBtn->setCursor(Qt::PointingHandCursor);
    m_switchResetBtn->setStyleSheet(
        QString("border: none;font-size: 12px;font-weight: 400;color: %1;").arg("rgb(2, 144, 255)"));
    connect(m_switchResetBtn, &QPushButton::pressed, this, &ResetPasswordWidget::onSwitchResetBtnPressed);
    r4->addWidget(m_phoneEmailEdit);
    r4->addSpacing(8);
    r4->addWidget(m_switchResetBtn);
    r4->addStretch(1);
    layout->addSpacing(8);

    auto *r5 = row();
    m_authCodeEdit = new QLineEdit(this);
    m_authCodeEdit->setPlaceholderText(tr("Authentication Code"));
    m_authCodeEdit->setAccessibleName(tr("Authentication Code"));
    m_authCodeEdit->setFixedSize(144, 30);
    m_authCodeEdit->setMaxLength(6);
    m_authCodeEdit->setStyleSheet(QString("QLineEdit {padding-left: 12px;border: 1px solid rgb(212, 223, "
                                          "235);border-top-left-radius: 4px;border-bottom-left-radius: "
                                          "4px;}QLineEdit:focus {border: 1px solid %1;}")
                                      .arg("rgb(2, 144, 255)"));
    m_sendBtn = new SendCodeButton(tr("Send Code"), this);
    m_sendBtn->setCursor(Qt::PointingHandCursor);
    m_sendBtn->setFixedHeight(30);
    connect(m_sendBtn, &QPushButton::pressed, this, &ResetPasswordWidget::onSendBtnPressed);
    r5->addWidget(m_authCodeEdit);
    r5->addWidget(m_sendBtn);
    r5->addSpacing(172);
    layout->addSpacing(16);

    auto *r6 = row();
    m_confirmBtn = new QPushButton(tr("Confirm"), this);
    m_confirmBtn->setEnabled(false);
    m_confirmBtn->setCursor(Qt::PointingHandCursor);
    m_confirmBtn->setStyleSheet(pageButtonStyle(true));
    connect(m_confirmBtn, &QPushButton::pressed, this, &ResetPasswordWidget::onConfirmBtnPressed);
    r6->addWidget(m_confirmBtn);
    r6->addStretch(1);

    for (QLineEdit *e : {m_passwordEdit, m_passwordRepeatEdit, m_authCodeEdit}) {
        connect(e, &QLineEdit::textEdited, this, &ResetPasswordWidget::onTextEdited);
        connect(e, &QLineEdit::returnPressed, this, [this]() {
            if (m_confirmBtn->isEnabled())
                onConfirmBtnPressed();
        });
    }
}

void ResetPasswordWidget::showEvent(QShowEvent *event)
{
    m_passwordEdit->clear();
    m_passwordRepeatEdit->clear();
    m_authCodeEdit->clear();
    m_phoneResetTimes = 1;
    m_emailResetTimes = 1;
    m_pwWarningLabel->hide();
    m_pwRepeatWarningLabel->hide();
    m_passwordEdit->setStyleSheet(style::g_LineEditStyle);
    m_passwordRepeatEdit->setStyleSheet(style::g_LineEditStyle);
    getRulesOfPasswd();
    QWidget::showEvent(event);
}

void ResetPasswordWidget::hideEvent(QHideEvent *event)
{
    m_expTipsWidget->hide();
    m_samePwdTipsWidget->hide();
    QWidget::hideEvent(event);
}

void ResetPasswordWidget::setSupportResetType(SUPPORT_RESET_TYPE type)
{
    const ResetMethod wanted = (type == RESET_BOTH || type == RESET_PHONE) ? ResetByPhone : ResetByEmail;
    m_switchResetBtn->setVisible(type == RESET_BOTH);
    m_resetMethod = wanted == ResetByPhone ? ResetByEmail : ResetByPhone;
    onSwitchResetBtnPressed();
}

void ResetPasswordWidget::onSwitchResetBtnPressed()
{
    for (QAction *a : m_phoneEmailEdit->actions())
        m_phoneEmailEdit->removeAction(a);
    const bool toEmail = m_resetMethod == ResetByPhone;
    m_resetMethod = toEmail ? ResetByEmail : ResetByPhone;
    const bool running = toEmail ? m_isEmailTimerStart : m_isPhoneTimerStart;
    const int count = toEmail ? m_emailTimeoutCount : m_phoneTimeoutCount;
    m_switchResetBtn->setText(toEmail ? tr("Use Phone Number") : tr("Use Email"));
    m_phoneEmailEdit->addAction(QIcon(toEmail ? ":/AeroSpan/res/mail_qn.ico" : ":/AeroSpan/res/phone-qn.ico"),
                                QLineEdit::LeadingPosition);
    m_phoneEmailEdit->setText(toEmail ? m_email : m_phoneNum);
    m_sendBtn->setEnabled(!running);
    m_sendBtn->setText(running ? tr("Send Code(%1s)").arg(count) : tr("Send Code"));
}

void ResetPasswordWidget::clearTimer()
{
    m_phoneTimeoutCount = kCountdown;
    m_emailTimeoutCount = kCountdown;
    m_sendBtn->setEnabled(true);
    m_sendBtn->setText(tr("Send Code"));
    stopCountdowns();
}

void ResetPasswordWidget::stopCountdowns()
{
    m_phoneVerifyTimer->stop();
    m_emailVerifyTimer->stop();
    m_isPhoneTimerStart = false;
    m_isEmailTimerStart = false;
}

// ---- rules and the check of each edit ----

void ResetPasswordWidget::getRulesOfPasswd()
{
    requestPasswdRules(this, m_customerId, &m_regExpList, m_samePwdTipsWidget);
}

void ResetPasswordWidget::onTextEdited()
{
    const QString pw = m_passwordEdit->text();
    const bool rulesPass = checkPasswdRules(m_regExpList, pw, &m_checkInputEmpty,
                                            QObject::tr("Please enter the password."), &m_curRegTipsContent);
    markField(m_pwWarningLabel, m_passwordEdit, !rulesPass);
    markRepeatField(m_pwRepeatWarningLabel, m_passwordRepeatEdit, pw);
    const QString repeat = m_passwordRepeatEdit->text();
    m_confirmBtn->setEnabled(!pw.isEmpty() && !repeat.isEmpty() && !m_authCodeEdit->text().isEmpty() &&
                             m_pwWarningLabel->isHidden() && m_pwRepeatWarningLabel->isHidden());
}

void ResetPasswordWidget::_showErrTipsWidget(bool isShowTips, bool isShowSameTips)
{
    if (isShowTips)
        placeRuleBubble(m_expTipsWidget, font(), m_pwWarningLabel, m_curRegTipsContent);
    if (isShowSameTips)
        placeSmallBubble(m_samePwdTipsWidget, m_pwRepeatWarningLabel, localeIsChinese() ? 40 : 50);
}

void ResetPasswordWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint g = event->globalPos();
    if (pointerOnMark(m_pwWarningLabel, g)) {
        m_isMouseEnter = true;
        _showErrTipsWidget(true, false);
    } else if (m_isMouseEnter) {
        m_isMouseEnter = false;
        m_expTipsWidget->hide();
    }
    if (pointerOnMark(m_pwRepeatWarningLabel, g))
        _showErrTipsWidget(false, true);
    else
        m_samePwdTipsWidget->hide();
    QWidget::mouseMoveEvent(event);
}

// ---- public key, shared by the send and the confirm flows ----

void ResetPasswordWidget::obtainPubKey(bool forSend)
{
    QPointer<ResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->obtainPubKey(
        m_customerId,
        [self, forSend](const QByteArray &raw) {
            if (!self)
                return;
            const QString key = readPubKey(raw, &self->m_supportAEPSha);
            if (key.isEmpty()) {
                self->m_encryptedUsername.clear();
                self->m_encryptedPassword.clear();
            } else {
                self->m_encryptedUsername = rsaEncryptText(self->m_username, key, self->m_supportAEPSha);
                self->m_encryptedPassword =
                    rsaEncryptText(self->m_passwordEdit->text().trimmed(), key, self->m_supportAEPSha);
                if (self->m_encryptedUsername.isEmpty() || self->m_encryptedPassword.isEmpty())
                    qWarning("The orchestrator's public key is not usable: fields go unencrypted inside TLS");
            }
            if (forSend)
                self->sendVerifyCode();
            else
                self->sendForgetPassword();
        },
        [self, forSend](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            if (forSend && endsFlow(JsonUtil::getInt(raw, "code", 0)))
                emit self->backBtnClicked();
            if (httpStatus(reply) == 502)
                self->_queryOrchUpgradeWhen502();
            else
                emit self->reportNetworkErr(raw, reply);
            if (forSend)
                self->m_sendBtn->setEnabled(true);
        });
}

// ---- sending a code and following its delivery ----

void ResetPasswordWidget::onSendBtnPressed()
{
    m_sendBtn->setEnabled(false);
    obtainPubKey(true);
    setFocus();
}

void ResetPasswordWidget::tooManyCodes()
{
    CommonTipsDialog dlg(m_parent);
    dlg.setFixedWidth(248);
    dlg.setContentText(tr("You're sending too many authentication codes. Please try again later."));
    dlg.exec();
}

void ResetPasswordWidget::sendVerifyCode()
{
    const bool phone = m_resetMethod == ResetByPhone;
    ipc::VerifySmsParams p;
    p.customerId = m_customerId;
    p.username = m_username;
    p.encryptedUsername = m_encryptedUsername;
    p.sendType = phone ? "phone" : "mailbox";
    p.midToken = phone ? m_phoneMidToken : m_emailMidToken;
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    QPointer<ResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->sendForgetPassowordSms(
        p,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            const QJsonObject data = JsonUtil::getObject(raw, "data");
            if (data.contains("id")) {
                self->m_smsId = data.value("id").toVariant().toString();
                self->m_smsQueryTimes = 0;
                self->m_emailQueryTimes = 0;
                self->querySmsStatus();
            } else {
                qDebug("orch reply: %s", Util::maskSecrets(raw).constData());
                self->m_sendBtn->setEnabled(true);
            }
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            if (JsonUtil::getInt(raw, "code", 100) == 1021) {
                self->tooManyCodes();
                if (!self)
                    return;
            } else if (httpStatus(reply) == 502) {
                self->_queryOrchUpgradeWhen502();
            } else {
                emit self->reportNetworkErr(raw, reply);
            }
            self->m_sendBtn->setEnabled(true);
        });
}

void ResetPasswordWidget::querySmsStatus()
{
    const bool phone = m_resetMethod == ResetByPhone;
    if (phone)
        ++m_smsQueryTimes;
    else
        ++m_emailQueryTimes;
    ipc::QuerySmsParams p;
    p.customerId = m_customerId;
    p.id = m_smsId;
    p.type = phone ? "sms" : "email";
    QPointer<ResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->querySmsStatus(
        p,
        [self, phone](const QByteArray &raw) {
            if (!self)
                return;
            if (phone)
                self->_querySmsStatusReqSucc(raw);
            else
                self->_queryEmailStatusReqSucc(raw);
        },
        [self, phone](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            if (phone)
                self->_querySmsStatusReqFail(raw, reply);
            else
                self->_queryEmailStatusReqFail(raw, reply);
        });
}

void ResetPasswordWidget::_querySmsStatusReqSucc(const QByteArray &raw)
{
    Q_UNUSED(raw);
    showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_SUCCESS,
                   tr("Verification successful! Please be aware that, the authentication code has been sent to your "
                      "phone."));
    m_phoneResetTimes = 1;
    m_phoneVerifyTimer->start();
    m_isPhoneTimerStart = true;
    m_sendBtn->setText(tr("Send Code(%1s)").arg(m_phoneTimeoutCount));
}

void ResetPasswordWidget::_queryEmailStatusReqSucc(const QByteArray &raw)
{
    Q_UNUSED(raw);
    showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_SUCCESS,
                   tr("Verification successful! Please be aware that, the authentication code has been sent to your "
                      "email."));
    m_emailResetTimes = 1;
    m_emailVerifyTimer->start();
    m_isEmailTimerStart = true;
    m_sendBtn->setText(tr("Send Code(%1s)").arg(m_emailTimeoutCount));
}

void ResetPasswordWidget::_querySmsStatusReqFail(const QByteArray &raw, QNetworkReply *reply)
{
    Q_UNUSED(reply);
    statusFailed(JsonUtil::getInt(raw, "code", 100), true);
}

void ResetPasswordWidget::_queryEmailStatusReqFail(const QByteArray &raw, QNetworkReply *reply)
{
    Q_UNUSED(reply);
    statusFailed(JsonUtil::getInt(raw, "code", 100), false);
}

// The delivery-status answers of both channels: a text, "too many", or another query.
void ResetPasswordWidget::statusFailed(int code, bool phone)
{
    QString text;
    bool pollAgain = false;
    if (code == 422) {
        QPointer<ResetPasswordWidget> self(this);
        tooManyCodes();
        if (self)
            m_sendBtn->setEnabled(true);
        return;
    }
    if (phone) {
        switch (code) {
        case 423:
            text = QObject::tr("6024 Phone number blocked. Contact network administrator to update account info.");
            break;
        case 424:
            text = QObject::tr("6025 Invalid phone number, please contact your network administrator to change the "
                               "phone number on your account.");
            break;
        case 427:
            pollAgain = true;
            text = QObject::tr("6045 Query timeout: Unable to retrieve the result of the SMS sending. Please try "
                               "again later or contact the administrator.");
            break;
        default:
            text = QObject::tr("6026 Failed to send SMS authentication code, please try again.(%1).").arg(code);
            break;
        }
    } else {
        switch (code) {
        case 451:
            text = QObject::tr("6040 Failed to send verification code to your email. Please try again.");
            break;
        case 453:
            text = QObject::tr("6041 The email address does not exist. Please contact the administrator.");
            break;
        case 464:
            text = QObject::tr("6042 Email was not found. Please contact the administrator.");
            break;
        case 465:
            pollAgain = true;
            text = QObject::tr("6043 Query timeout: Unable to retrieve the result of the email sending. Please try "
                               "again later or contact the administrator.");
            break;
        default:
            text = QObject::tr("6044 Failed to send verification code to your email. Please try again(%1).").arg(code);
            break;
        }
    }
    if (pollAgain) {
        int &queries = phone ? m_smsQueryTimes : m_emailQueryTimes;
        if (queries < kMaxStatusQueries) {
            QTimer::singleShot(kStatusRetryMs, this, &ResetPasswordWidget::querySmsStatus);
            return;
        }
        queries = 0;
    }
    m_sendBtn->setEnabled(true);
    showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_ERROR, text);
}

void ResetPasswordWidget::onPhoneVerifyTimeout()
{
    const bool shown = m_resetMethod == ResetByPhone;
    if (m_phoneTimeoutCount < 1) {
        if (shown) {
            m_sendBtn->setEnabled(true);
            m_sendBtn->setText(tr("Send Code"));
        }
        m_phoneVerifyTimer->stop();
        m_isPhoneTimerStart = false;
        m_phoneTimeoutCount = kCountdown;
        return;
    }
    --m_phoneTimeoutCount;
    if (shown)
        m_sendBtn->setText(tr("Send Code(%1s)").arg(m_phoneTimeoutCount));
}

void ResetPasswordWidget::onEmailVerifyTimeout()
{
    const bool shown = m_resetMethod == ResetByEmail;
    if (m_emailTimeoutCount < 1) {
        if (shown) {
            m_sendBtn->setEnabled(true);
            m_sendBtn->setText(tr("Send Code"));
        }
        m_emailVerifyTimer->stop();
        m_isEmailTimerStart = false;
        m_emailTimeoutCount = kCountdown;
        return;
    }
    --m_emailTimeoutCount;
    if (shown)
        m_sendBtn->setText(tr("Send Code(%1s)").arg(m_emailTimeoutCount));
}

// ---- the reset ----

void ResetPasswordWidget::onConfirmBtnPressed()
{
    const QString pw = m_passwordEdit->text().trimmed();
    const QString repeat = m_passwordRepeatEdit->text().trimmed();
    const QString code = Util::removeUnvisibleUnicode(m_authCodeEdit->text());
    if (!confirmablePassword(m_prompt, pw, repeat, !m_regExpList.isEmpty()))
        return;
    if (code.size() >= 6 && QRegExp("\\d+").exactMatch(code)) {
        m_authCodeEdit->setText(code);
        obtainPubKey(false);
    } else {
        showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_WARNING, tr("Incorrect authentication code."));
    }
}

void ResetPasswordWidget::sendForgetPassword()
{
    const bool phone = m_resetMethod == ResetByPhone;
    ipc::ForgetPasswordParams p;
    p.customerId = m_customerId;
    p.verifyNum = Util::removeUnvisibleUnicode(m_authCodeEdit->text());
    p.encryptedPassword = m_encryptedPassword;
    p.encryptedUsername = m_encryptedUsername;
    p.password = m_passwordEdit->text().trimmed();
    p.username = m_username;
    p.verifyType = phone ? "phone" : "mailbox";
    p.midToken = phone ? m_phoneMidToken : m_emailMidToken;
    p.resetTimes = phone ? m_phoneResetTimes : m_emailResetTimes;
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    QPointer<ResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->resetPasswordWhenForgot(
        p,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            const bool ok = JsonUtil::getBool(raw, "success", false);
            if (ok) {
                CommonTipsDialog dlg(self->m_parent);
                dlg.setFixedWidth(248);
                dlg.setContentText(tr("Your password has been successfully reset. Please login again."));
                dlg.exec();
                if (!self)
                    return;
            }
            // The countdowns end with the reset's answer, and with them the wait for Send: a
            // refused reset keeps the page, whose user needs a new code at once.
            self->clearTimer();
            emit self->resetPassword(ok);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            const int code = JsonUtil::getInt(raw, "code", 0);
            if (code != 0) {
                if (self->m_resetMethod == ResetByPhone)
                    ++self->m_phoneResetTimes;
                else
                    ++self->m_emailResetTimes;
            }
            if (endsFlow(code))
                emit self->backBtnClicked();
            if (httpStatus(reply) == 502)
                self->_queryOrchUpgradeWhen502();
            else
                emit self->reportNetworkErr(raw, reply);
        });
}

void ResetPasswordWidget::_queryOrchUpgradeWhen502()
{
    pageQueryOrchUpgradeWhen502(this, m_prompt, m_customerId);
}

} // namespace QN
