#include "QN-LinuxUI/forgetpassword/forgetpasswordwidget.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace {

const int kMaxUsername = 64;
const int kMaxCustomerId = 10;

int httpStatus(QNetworkReply *r)
{
    return r == nullptr ? 0 : r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

ForgetPasswordWidget::ForgetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt) : QWidget(parent), m_prompt(prompt)
{
    initUI();
}

ForgetPasswordWidget::~ForgetPasswordWidget() = default;

void ForgetPasswordWidget::initUI()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(188, 28, 188, 39);
    layout->setSpacing(0);
    auto *head = QN::addPageRow(layout);
    auto *back = QN::makeBackButton(this);
    back->setObjectName("forgetBackBtn");
    connect(back, &QPushButton::pressed, this, &ForgetPasswordWidget::backBtnClicked);
    auto *title = QN::makePageTitle(tr("Information Verification"), this);
    head->addWidget(back);
    head->addStretch(1);
    head->addWidget(title, 0, Qt::AlignHCenter);
    head->addStretch(1);
    head->addSpacing(10);
    layout->addSpacing(16);

    m_customerEdit = new QLineEdit(this);
    m_customerEdit->setPlaceholderText(tr("Customer ID"));
    m_customerEdit->setAccessibleName(tr("Customer ID"));
    m_customerEdit->addAction(QIcon(":/AeroSpan/res/CustomerID-qn.png"), QLineEdit::LeadingPosition);
    m_customerEdit->setStyleSheet("QLineEdit {min-height: 30px;border: none;border-radius: 4px;font-size: 12px;color: "
                                  "#354052;font-weight: 400;background-color: rgba(53, 64, 82, 5%);}");
    m_customerEdit->setReadOnly(true);
    layout->addWidget(m_customerEdit);
    layout->addSpacing(12);

    m_usernameEdit = new QLineEdit(this);
    m_usernameEdit->setPlaceholderText(tr("Username"));
    m_usernameEdit->setAccessibleName(tr("Username"));
    m_usernameEdit->addAction(QIcon(":/AeroSpan/res/name-grey.png"), QLineEdit::LeadingPosition);
    m_usernameEdit->setStyleSheet(QString("QLineEdit {min-height: 30px;border: 1px solid rgb(212, 223, "
                                          "235);border-radius: 4px;}QLineEdit:focus {border: 1px solid %1;}")
                                      .arg("rgb(2, 144, 255)"));
    m_usernameEdit->installEventFilter(this);
    connect(m_usernameEdit, &QLineEdit::textEdited, this, &ForgetPasswordWidget::onTextEdited);
    layout->addWidget(m_usernameEdit);
    layout->addSpacing(58);

    m_submit = new QPushButton(tr("Submit"), this);
    m_submit->setFocusPolicy(Qt::NoFocus);
    m_submit->setEnabled(false);
    m_submit->setCursor(Qt::PointingHandCursor);
    m_submit->setStyleSheet(QN::pageButtonStyle(false));
    connect(m_submit, &QPushButton::pressed, this, &ForgetPasswordWidget::onSubmitPressed);
    layout->addWidget(m_submit);

    for (QLineEdit *e : {m_customerEdit, m_usernameEdit}) {
        connect(e, &QLineEdit::returnPressed, this, [this]() {
            if (m_submit->isEnabled())
                onSubmitPressed();
        });
    }
}

void ForgetPasswordWidget::setCustomerId(const QString &customerId)
{
    m_CustomerID = customerId;
}

void ForgetPasswordWidget::setCustomerIdStr(const QString &customerIdStr)
{
    m_customerEdit->setText(Util::GetStringWithLength(customerIdStr, 12));
}

QString ForgetPasswordWidget::customerId() const
{
    return Util::removeUnvisibleUnicode(m_CustomerID);
}

QString ForgetPasswordWidget::username() const
{
    return Util::removeUnvisibleUnicode(m_usernameEdit->text());
}

SUPPORT_RESET_TYPE ForgetPasswordWidget::supportResetType() const
{
    if (!m_phoneNumber.isEmpty() && !m_email.isEmpty())
        return RESET_BOTH;
    if (!m_email.isEmpty())
        return RESET_EMAIL;
    if (!m_phoneNumber.isEmpty())
        return RESET_PHONE;
    return RESET_INVALID;
}

void ForgetPasswordWidget::showEvent(QShowEvent *event)
{
    m_usernameEdit->clear();
    m_submit->setEnabled(false);
    m_phoneNumber.clear();
    m_email.clear();
    QWidget::showEvent(event);
}

bool ForgetPasswordWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_usernameEdit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        for (QAction *a : m_usernameEdit->actions())
            m_usernameEdit->removeAction(a);
        const bool lit = event->type() == QEvent::FocusIn || !m_usernameEdit->text().isEmpty();
        m_usernameEdit->addAction(QIcon(lit ? ":/AeroSpan/res/name-qn.png" : ":/AeroSpan/res/name-grey.png"),
                                  QLineEdit::LeadingPosition);
    }
    return QWidget::eventFilter(watched, event);
}

void ForgetPasswordWidget::onTextEdited()
{
    m_submit->setEnabled(!m_usernameEdit->text().isEmpty());
}

void ForgetPasswordWidget::onSubmitPressed()
{
    if (m_CustomerID.size() > kMaxCustomerId || m_CustomerID.startsWith('0')) {
        QN::showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_ERROR,
                           tr("6015 Invalid Customer ID. Please enter again or contact your network administrator"));
        return;
    }
    const QString name = Util::removeUnvisibleUnicode(m_usernameEdit->text());
    m_usernameEdit->setText(name);
    if (name.size() > kMaxUsername) {
        QN::showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_ERROR,
                           tr("6016 The username cannot exceed the 64 characters in length. Please try again."));
        return;
    }
    m_submit->setEnabled(false);
    QPointer<ForgetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->obtainPubKey(
        m_CustomerID,
        [self, name](const QByteArray &raw) {
            if (!self)
                return;
            const QString key = QN::readPubKey(raw, &self->m_supportAEPSha);
            self->m_encryptedUsername =
                key.isEmpty() ? QString() : QN::rsaEncryptText(name, key, self->m_supportAEPSha);
            if (!key.isEmpty() && self->m_encryptedUsername.isEmpty())
                qWarning("The orchestrator's public key is not usable: the user name goes unencrypted inside TLS");
            self->supportedResetPasswdType();
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            self->m_submit->setEnabled(true);
            if (httpStatus(reply) == 502)
                self->_queryOrchUpgradeWhen502();
            else
                emit self->reportNetworkErr(raw, reply);
        });
}

void ForgetPasswordWidget::supportedResetPasswdType()
{
    ipc::ResetPasswdTypeParams p;
    p.customerId = Util::removeUnvisibleUnicode(m_CustomerID);
    p.username = Util::removeUnvisibleUnicode(m_usernameEdit->text());
    p.encryptedUsername = m_encryptedUsername;
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    QPointer<ForgetPasswordWidget> self(this);
    ipc::OrchIpc::instance()->getTypeOfResetPassword(
        p,
        [self](const QByteArray &raw) {
            if (self)
                self->onResetModes(raw);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            self->m_submit->setEnabled(true);
            if (reply->error() == QNetworkReply::ContentNotFoundError) {
                QN::showPagePrompt(
                    self->m_prompt, WidgetTopPrompt::SHOW_WARNING,
                    tr("6034 Orchestrator server is outdated and Forgot Password function may not be available."));
            } else if (httpStatus(reply) == 502) {
                self->_queryOrchUpgradeWhen502();
            } else {
                emit self->reportNetworkErr(raw, reply);
            }
        });
}

void ForgetPasswordWidget::onResetModes(const QByteArray &raw)
{
    const int method = JsonUtil::getInt(raw, "resetPwdMethod", -1);
    m_phoneNumber = JsonUtil::getQString(raw, "phone", "");
    m_email = JsonUtil::getQString(raw, "mailbox", "");
    m_phoneMidToken = JsonUtil::getQString(raw, "phoneMiddleToken", "");
    m_emailMidToken = JsonUtil::getQString(raw, "emailMiddleToken", "");
    QString warning;
    switch (method) {
    case RESET_BOTH:
        if (m_phoneNumber.isEmpty() && m_email.isEmpty())
            warning = QObject::tr("Unable to reset password due to unconfigured phone number or email. Please contact "
                                  "the administrator to configure.");
        break;
    case RESET_PHONE:
        if (m_phoneNumber.isEmpty())
            warning = QObject::tr("Unable to reset password due to unconfigured phone number. Please contact the "
                                  "administrator to configure.");
        break;
    case RESET_EMAIL:
        if (m_email.isEmpty())
            warning = QObject::tr("Unable to reset password due to unconfigured mailbox. Please contact the "
                                  "administrator to configure.");
        break;
    case RESET_UNSUP:
        warning = QObject::tr("6032 Orchestrator server has not enable the Forgot Password function yet.");
        break;
    default:
        warning = QObject::tr("6033 The Orchestrator server returned an invalid or unrecognized response. If there is "
                              "any proxy server, please close it and try again.");
        qDebug("%s%s%s", "<DISPLAY> ", "6033 Orch reply: ", Util::maskSecrets(raw).constData());
        break;
    }
    if (warning.isEmpty()) {
        emit showResetPasswordWidget();
        return;
    }
    QN::showPagePrompt(m_prompt, WidgetTopPrompt::SHOW_WARNING, warning);
    m_submit->setEnabled(true);
}

void ForgetPasswordWidget::_queryOrchUpgradeWhen502()
{
    QN::pageQueryOrchUpgradeWhen502(this, m_prompt, customerId());
}
