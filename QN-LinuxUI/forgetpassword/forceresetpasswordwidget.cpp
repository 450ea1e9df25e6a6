/*
 * Page on which a user swaps the old password for a new one. Showing it clears the new entries and
 * requests the password rules; each user edit then rechecks the fields, sets the warning marks and
 * decides whether Confirm is enabled. Confirm fetches the server's public key, encrypts both
 * passwords with it and hands over to sendResetPassword. Success ends in resetPasswordResult, a
 * network failure in reportNetworkErr, or in an upgrade query when the key request got status 502.
 * The replies arrive later, so their handlers hold the page through a QPointer and check it first.
 */
#include "QN-LinuxUI/forgetpassword/forceresetpasswordwidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace QN {

ForceResetPasswordWidget::ForceResetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt)
    : QWidget(parent), m_parent(parent), m_prompt(prompt)
{
    initUI();
    m_expTipsWidget = new TipsPopupWidget(this);
    m_samePwdTipsWidget = new TipsPopupWidget(this);
    m_oldPwdTipsWidget = new TipsPopupWidget(this);
    m_oldPwdTipsWidget->setContentText(tr("Please enter the old password"));
    for (QWidget *w : {static_cast<QWidget *>(m_expTipsWidget), static_cast<QWidget *>(m_samePwdTipsWidget),
                       static_cast<QWidget *>(m_oldPwdTipsWidget)})
        w->hide();
    // Makes move events arrive without a held button, which the hover bubbles in mouseMoveEvent
    // need.
    setAttribute(Qt::WA_MouseTracking);
}

ForceResetPasswordWidget::~ForceResetPasswordWidget() = default;

void ForceResetPasswordWidget::initUI()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 5, 0, 30);
    layout->setSpacing(0);
    auto row = [layout]() { return addPageRow(layout); };
    auto *head = row();
    auto *back = makeBackButton(this);
    connect(back, &QPushButton::pressed, this, &ForceResetPasswordWidget::backBtnClicked);
    m_titleLabel = makePageTitle(tr("Change Password"), this);
    head->addSpacing(169);
    head->addWidget(back);
    head->addStretch(1);
    head->addWidget(m_titleLabel, 0, Qt::AlignHCenter);
    head->addStretch(4);
    layout->addSpacing(15);

    auto *reason = row();
    m_ContextLabel = new QLabel(tr("For the security of your account, please change your initial password."), this);
    m_ContextLabel->setStyleSheet("color: #345052; font-size:11px");
    reason->addWidget(m_ContextLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(15);

    auto field = [this, &row](const QString &placeholder, QLabel *mark) {
        auto *r = row();
        auto *e = makePasswordEdit(placeholder, this);
        // textEdited fires for the user's typing, not for clear() or setText(), so resetUI and
        // showEvent can empty the fields without raising warnings.
        connect(e, &QLineEdit::textEdited, this, &ForceResetPasswordWidget::onTextEdited);
        r->addSpacing(172);
        r->addWidget(e);
        r->addSpacing(5);
        r->addWidget(mark);
        r->addStretch(1);
        return e;
    };
    // Made before the rows, since field() puts the mark into the layout at once.
    m_pwOldWarningLabel = makeWarningMark(this);
    m_pwWarningLabel = makeWarningMark(this);
    m_pwWarningRepeatLabel = makeWarningMark(this);
    m_oldPasswordEdit = field(tr("Enter Old Password"), m_pwOldWarningLabel);
    layout->addSpacing(8);
    m_newPasswordEdit = field(tr("Enter New Password"), m_pwWarningLabel);
    layout->addSpacing(8);
    m_repeatPasswordEdit = field(tr("Enter New Password Again"), m_pwWarningRepeatLabel);
    layout->addSpacing(36);

    auto *confirm = row();
    m_confirmBtn = new QPushButton(tr("Confirm"), this);
    m_confirmBtn->setEnabled(false);
    m_confirmBtn->setCursor(Qt::PointingHandCursor);
    m_confirmBtn->setStyleSheet(pageButtonStyle(true));
    connect(m_confirmBtn, &QPushButton::pressed, this, &ForceResetPasswordWidget::onConfirmBtnPressed);
    confirm->addSpacing(172);
    confirm->addWidget(m_confirmBtn);
    confirm->addStretch(1);
}

void ForceResetPasswordWidget::setResetPassReason(QString reasonCn, QString reasonEn)
{
    // An empty reason for the current language leaves the present text, at first the one from
    // initUI.
    const bool chinese = localeIsChinese();
    if (chinese && !reasonCn.isEmpty())
        m_ContextLabel->setText(reasonCn);
    else if (!chinese && !reasonEn.isEmpty())
        m_ContextLabel->setText(reasonEn);
}

void ForceResetPasswordWidget::resetUI()
{
    for (QLineEdit *e : {m_oldPasswordEdit, m_newPasswordEdit, m_repeatPasswordEdit}) {
        e->clear();
        e->setStyleSheet(style::g_LineEditStyle);
    }
    for (QLabel *m : {m_pwOldWarningLabel, m_pwWarningLabel, m_pwWarningRepeatLabel})
        m->hide();
    m_checkInputEmpty = false;
    m_isOldPwFilled = false;
}

void ForceResetPasswordWidget::showEvent(QShowEvent *event)
{
    // The old password is left in place here; resetUI empties all three fields.
    m_newPasswordEdit->clear();
    m_repeatPasswordEdit->clear();
    m_pwWarningLabel->hide();
    m_pwWarningRepeatLabel->hide();
    m_checkInputEmpty = false;
    m_isOldPwFilled = false;
    m_newPasswordEdit->setStyleSheet(style::g_LineEditStyle);
    m_repeatPasswordEdit->setStyleSheet(style::g_LineEditStyle);
    getRulesOfPasswd();
    QWidget::showEvent(event);
}

// A bubble must not float on after its page is gone.
void ForceResetPasswordWidget::hideEvent(QHideEvent *event)
{
    m_expTipsWidget->hide();
    m_samePwdTipsWidget->hide();
    m_oldPwdTipsWidget->hide();
    QWidget::hideEvent(event);
}

void ForceResetPasswordWidget::getRulesOfPasswd()
{
    // Passes the address of m_regExpList, the list that onTextEdited checks against and
    // onConfirmBtnPressed tests for being empty.
    requestPasswdRules(this, m_customerId, &m_regExpList, m_samePwdTipsWidget);
}

void ForceResetPasswordWidget::onTextEdited()
{
    const QString pw = m_newPasswordEdit->text();
    // m_curRegTipsContent is passed by address and is later the text of the rule bubble.
    const bool rulesPass = checkPasswdRules(m_regExpList, pw, &m_checkInputEmpty,
                                            QObject::tr("Please enter the new password."), &m_curRegTipsContent);
    markField(m_pwWarningLabel, m_newPasswordEdit, !rulesPass);
    // The old password is marked as missing only after it has held text once, so someone who
    // starts with the new password sees no warning too early.
    if (!m_oldPasswordEdit->text().isEmpty()) {
        m_isOldPwFilled = true;
        markField(m_pwOldWarningLabel, m_oldPasswordEdit, false);
    } else if (m_isOldPwFilled) {
        markField(m_pwOldWarningLabel, m_oldPasswordEdit, true);
    }
    markRepeatField(m_pwWarningRepeatLabel, m_repeatPasswordEdit, pw);
    const QString repeat = m_repeatPasswordEdit->text();
    // The marks are the record of what is valid, so they are updated first. isHidden() tells
    // whether a mark itself was hidden, whereas isVisible() would also be false while the page is
    // not shown.
    m_confirmBtn->setEnabled(!pw.isEmpty() && !m_oldPasswordEdit->text().isEmpty() && !repeat.isEmpty() &&
                             m_pwWarningLabel->isHidden() && m_pwWarningRepeatLabel->isHidden() &&
                             m_pwOldWarningLabel->isHidden());
}

void ForceResetPasswordWidget::_showErrTipsWidget(bool isShowTips, bool isShowRepeatTips, bool isShowOldPwTips)
{
    if (isShowTips)
        placeRuleBubble(m_expTipsWidget, font(), m_pwWarningLabel, m_curRegTipsContent);
    if (isShowRepeatTips)
        placeSmallBubble(m_samePwdTipsWidget, m_pwWarningRepeatLabel, localeIsChinese() ? 40 : 50);
    if (isShowOldPwTips)
        placeSmallBubble(m_oldPwdTipsWidget, m_pwOldWarningLabel, 40);
}

void ForceResetPasswordWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint g = event->globalPos();
    // The order matters: the row number chooses the flag given to _showErrTipsWidget, so row 0
    // opens the rule bubble, row 1 the repeat one and row 2 the old-password one. A moved row
    // would open the wrong bubble.
    const struct {
        QLabel *mark;
        TipsPopupWidget *bubble;
    } marks[] = {{m_pwWarningLabel, m_expTipsWidget},
                 {m_pwWarningRepeatLabel, m_samePwdTipsWidget},
                 {m_pwOldWarningLabel, m_oldPwdTipsWidget}};
    for (size_t i = 0; i < sizeof(marks) / sizeof(marks[0]); ++i) {
        if (pointerOnMark(marks[i].mark, g))
            _showErrTipsWidget(i == 0, i == 1, i == 2);
        else
            marks[i].bubble->hide();
    }
    QWidget::mouseMoveEvent(event);
}

void ForceResetPasswordWidget::onConfirmBtnPressed()
{
    // Blocks a second press while the requests run. Nothing in this method enables the button
    // again; the next edit does, through onTextEdited, also after a refused password or an error.
    m_confirmBtn->setEnabled(false);
    const QString pw = m_newPasswordEdit->text().trimmed();
    if (!confirmablePassword(m_prompt, pw, m_repeatPasswordEdit->text().trimmed(), !m_regExpList.isEmpty()))
        return;
    // Turns null when the page is destroyed, so a reply that comes afterwards finds no page and
    // returns.
    QPointer<ForceResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->obtainPubKey(
        m_customerId,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            // Called before the encryption because it takes m_supportAEPSha by address, and that
            // flag then chooses the padding for both passwords.
            const QString key = readPubKey(raw, &self->m_supportAEPSha);
            // With no key the encrypted copies are emptied, so values from an earlier attempt are
            // not sent, and the request goes on.
            if (key.isEmpty()) {
                self->m_newEncPassword.clear();
                self->m_oldEncPassword.clear();
            } else {
                self->m_newEncPassword =
                    rsaEncryptText(self->m_newPasswordEdit->text().trimmed(), key, self->m_supportAEPSha);
                self->m_oldEncPassword =
                    rsaEncryptText(self->m_oldPasswordEdit->text().trimmed(), key, self->m_supportAEPSha);
                // A key that is there but cannot encrypt: nothing is sent, the user may edit and
                // confirm again.
                if (self->m_newEncPassword.isEmpty() || self->m_oldEncPassword.isEmpty()) {
                    qWarning("The orchestrator's public key is not usable: the password change is not sent");
                    showPagePrompt(self->m_prompt, WidgetTopPrompt::SHOW_ERROR,
                                   QObject::tr("6033 The Orchestrator server returned an invalid or unrecognized "
                                               "response. If there is any proxy server, please close it and try "
                                               "again."));
                    return;
                }
            }
            self->sendResetPassword();
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            // With no HTTP answer the attribute is empty and toInt() gives 0, so a lost connection
            // is reported as a network error.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 502)
                self->_queryOrchUpgradeWhen502();
            else
                emit self->reportNetworkErr(raw, reply);
        });
}

void ForceResetPasswordWidget::sendResetPassword()
{
    ipc::ResetPasswordParams p;
    p.customerId = m_customerId;
    p.oldPassword = m_oldPasswordEdit->text().trimmed();
    p.newPassword = m_newPasswordEdit->text().trimmed();
    p.oldEncPassword = m_oldEncPassword;
    p.newEncPassword = m_newEncPassword;
    // Has to name the padding that the encryption used, or the server cannot decrypt.
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    QPointer<ForceResetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->resetPassword(
        p,
        [self](const QByteArray &raw) {
            // A body without a success field falls back to false and ends here.
            if (!self || !JsonUtil::getBool(raw, "success", false))
                return;
            // Parented to m_parent, not to the page, so the dialog does not die with the page
            // while it is open.
            CommonTipsDialog dlg(self->m_parent);
            // Emptied before exec(), so the passwords are not kept in the fields while the message
            // is open.
            for (QLineEdit *e : {self->m_oldPasswordEdit, self->m_newPasswordEdit, self->m_repeatPasswordEdit})
                e->clear();
            if (localeIsChinese())
                dlg.setFixedSize(248, 128);
            else
                dlg.setFixedSize(248, 148);
            dlg.setContentText(
                tr("Your password has been changed successfully. Please use your new password to log in."));
            dlg.exec();
            // exec() runs its own event loop, in which the page may be destroyed, so the pointer
            // is checked again.
            if (self)
                emit self->resetPasswordResult(true);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            // The user has to edit a field before trying again.
            self->m_confirmBtn->setEnabled(false);
            emit self->reportNetworkErr(raw, reply);
        });
}

void ForceResetPasswordWidget::_queryOrchUpgradeWhen502()
{
    pageQueryOrchUpgradeWhen502(this, m_prompt, m_customerId);
}

} // namespace QN
