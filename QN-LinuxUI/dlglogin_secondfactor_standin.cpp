// The password pages of the sign-in dialog are not built yet: their pages are empty, and the
// sign-in outcomes that need them (forced or forgotten password change) end with the 6014 text
// and a usable Login button.
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace {

QWidget *emptyPage(QStackedWidget *stack, const char *name)
{
    auto *page = new QWidget();
    page->setObjectName(name);
    stack->addWidget(page);
    return page;
}

} // namespace

void DlgLogin::setupForgetPasswordUI()
{
    m_forgetPasswordWidget = emptyPage(ui->stackedWidget, "ForgetPasswordWidget");
}

void DlgLogin::setupResetPasswordUI()
{
    m_resetPasswordWidget = emptyPage(ui->stackedWidget, "ResetPasswordWidget");
}

void DlgLogin::setupForceResetPasswordUI()
{
    m_forceResetPasswordWidget = emptyPage(ui->stackedWidget, "ForceResetPasswordWidget");
}

void DlgLogin::forceResetPassword(const QString &reasonCn, const QString &reasonEn)
{
    Q_UNUSED(reasonCn);
    Q_UNUSED(reasonEn);
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                            tr("6014 The Orchestrator server returned an invalid or unrecognized response. If there is "
                               "any proxy server, please close it and try again."),
                            true);
}

void DlgLogin::onResetPassword(bool clear)
{
    if (clear) {
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
        ui->password->clear();
    }
    changeCurPage(DLG_LOGIN_PAGE);
}
