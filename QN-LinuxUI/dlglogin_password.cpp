// The login dialog's part of the password pages: creating and wiring them, opening the
// identity page, handing its answer to the reset page, the forced change, and the results.
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QStackedWidget>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/forgetpassword/forceresetpasswordwidget.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordwidget.h"
#include "QN-LinuxUI/forgetpassword/resetpasswordwidget.h"

void DlgLogin::setupForgetPasswordUI()
{
    m_forgetPasswordWidget = new ForgetPasswordWidget(this, promptWidge);
    connect(m_forgetPasswordWidget, &ForgetPasswordWidget::backBtnClicked, this, &DlgLogin::on_backBtn_clicked);
    connect(m_forgetPasswordWidget, &ForgetPasswordWidget::reportNetworkErr, this, &DlgLogin::reportHttpErr);
    connect(m_forgetPasswordWidget, &ForgetPasswordWidget::showResetPasswordWidget, this,
            &DlgLogin::onShowForgetPasswordWidget);
    connect(m_forgetPasswordWidget, &ForgetPasswordWidget::showOrchUpgradeDialog, this,
            &DlgLogin::onShowOrchUpgradeDialog);
    ui->stackedWidget->insertWidget(DLG_FORGETPASSWORD_PAGE, m_forgetPasswordWidget);
}

void DlgLogin::setupResetPasswordUI()
{
    m_resetPasswordWidget = new QN::ResetPasswordWidget(this, promptWidge);
    connect(m_resetPasswordWidget, &QN::ResetPasswordWidget::backBtnClicked, this, &DlgLogin::on_backBtn_clicked);
    connect(m_resetPasswordWidget, &QN::ResetPasswordWidget::reportNetworkErr, this, &DlgLogin::reportHttpErr);
    connect(m_resetPasswordWidget, &QN::ResetPasswordWidget::resetPassword, this, &DlgLogin::onResetPassword);
    connect(m_resetPasswordWidget, &QN::ResetPasswordWidget::showOrchUpgradeDialog, this,
            &DlgLogin::onShowOrchUpgradeDialog);
    ui->stackedWidget->insertWidget(DLG_RESETPASSWORD_PAGE, m_resetPasswordWidget);
}

void DlgLogin::setupForceResetPasswordUI()
{
    m_forceResetPasswordWidget = new QN::ForceResetPasswordWidget(this, promptWidge);
    connect(m_forceResetPasswordWidget, &QN::ForceResetPasswordWidget::backBtnClicked, this,
            &DlgLogin::on_backBtn_clicked);
    connect(m_forceResetPasswordWidget, &QN::ForceResetPasswordWidget::reportNetworkErr, this,
            &DlgLogin::reportHttpErr);
    connect(m_forceResetPasswordWidget, &QN::ForceResetPasswordWidget::showOrchUpgradeDialog, this,
            &DlgLogin::onShowOrchUpgradeDialog);
    connect(m_forceResetPasswordWidget, &QN::ForceResetPasswordWidget::resetPasswordResult, this,
            &DlgLogin::onForceResetPasswordResult);
    ui->stackedWidget->insertWidget(DLG_FORCERESETPASSWORD_PAGE, m_forceResetPasswordWidget);
}

void DlgLogin::on_btnForgetPasswd_clicked()
{
    m_forgetPasswordWidget->setCustomerId(m_CustomerID);
    m_forgetPasswordWidget->setCustomerIdStr(ui->customerId->text());
    changeCurPage(DLG_FORGETPASSWORD_PAGE);
}

void DlgLogin::onShowForgetPasswordWidget()
{
    m_resetPasswordWidget->setCustomerId(m_forgetPasswordWidget->customerId());
    m_resetPasswordWidget->setUsername(m_forgetPasswordWidget->username());
    m_resetPasswordWidget->setPhoneNum(m_forgetPasswordWidget->phoneNumber());
    m_resetPasswordWidget->setPhoneMidToken(m_forgetPasswordWidget->phoneMidToken());
    m_resetPasswordWidget->setEmail(m_forgetPasswordWidget->email());
    m_resetPasswordWidget->setEmailMidToken(m_forgetPasswordWidget->emailMidToken());
    m_resetPasswordWidget->setSupportResetType(m_forgetPasswordWidget->supportResetType());
    m_resetPasswordWidget->clearTimer();
    changeCurPage(DLG_RESETPASSWORD_PAGE);
}

void DlgLogin::forceResetPassword(const QString &desCn, const QString &desEn)
{
    m_forceResetPasswordWidget->setCustomerId(m_CustomerID);
    m_forceResetPasswordWidget->setResetPassReason(desCn, desEn);
    m_forceResetPasswordWidget->resetUI();
    changeCurPage(DLG_FORCERESETPASSWORD_PAGE);
}

void DlgLogin::onResetPassword(bool isSucc)
{
    if (!isSucc)
        return;
    m_pageStack.clear();
    m_pageStack.push(DLG_CUSTOMER_PAGE);
    m_curPage = DLG_CUSTOMER_PAGE;
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
    ui->password->clear();
    changeCurPage(DLG_LOGIN_PAGE);
}

void DlgLogin::onForceResetPasswordResult(bool result)
{
    Q_UNUSED(result);
    ui->password->clear();
    m_verifyNum.clear();
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
    m_pageStack.clear();
    changeCurPage(DLG_CUSTOMER_PAGE);
    changeCurPage(DLG_LOGIN_PAGE);
    // The sign-in that demanded the change ended here: its buttons are usable again.
    ui->btnForgetPasswd->setEnabled(true);
    onBtnLoginEnableChanged();
}
