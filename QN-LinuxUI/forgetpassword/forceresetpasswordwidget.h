// The forced password change that the orchestrator can demand at sign-in: the old password and
// the new one twice, checked against the orchestrator's rules while typing, sent RSA-encrypted.
#ifndef AEROSPAN_FORCERESETPASSWORDWIDGET_H
#define AEROSPAN_FORCERESETPASSWORDWIDGET_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordcommon.h"
#include "QN-LinuxUI/jsonutil.h"

class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;

namespace QN {

class ForceResetPasswordWidget : public QWidget {
    Q_OBJECT
public:
    // `prompt`: the sign-in dialog's banner, the page's message line.
    ForceResetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt);
    ~ForceResetPasswordWidget() override;

    void setCustomerId(const QString &customerId) { m_customerId = customerId; }
    void setResetPassReason(QString reasonCn, QString reasonEn);
    void resetUI();

    // For the tests.
    QLineEdit *oldPasswordEdit() const { return m_oldPasswordEdit; }
    QLineEdit *newPasswordEdit() const { return m_newPasswordEdit; }
    QLineEdit *repeatPasswordEdit() const { return m_repeatPasswordEdit; }
    QPushButton *confirmButton() const { return m_confirmBtn; }
    QLabel *reasonLabel() const { return m_ContextLabel; }
    QLabel *pwOldWarningLabel() const { return m_pwOldWarningLabel; }
    QLabel *pwWarningLabel() const { return m_pwWarningLabel; }
    QLabel *pwWarningRepeatLabel() const { return m_pwWarningRepeatLabel; }
    QString curRegTipsContent() const { return m_curRegTipsContent; }
    TipsPopupWidget *ruleBubble() const { return m_expTipsWidget; }
    TipsPopupWidget *oldBubble() const { return m_oldPwdTipsWidget; }

signals:
    void backBtnClicked();
    void reportNetworkErr(const QByteArray &raw, QNetworkReply *reply);
    void showOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);
    void resetPasswordResult(bool isOk);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void onConfirmBtnPressed();
    void onTextEdited();

private:
    void initUI();
    void getRulesOfPasswd();
    void sendResetPassword();
    void _showErrTipsWidget(bool isShowTips, bool isShowRepeatTips, bool isShowOldPwTips);
    void _queryOrchUpgradeWhen502();

    QLabel *m_titleLabel = nullptr;
    QLabel *m_pwOldWarningLabel = nullptr;
    QLabel *m_pwWarningLabel = nullptr;
    QLabel *m_pwWarningRepeatLabel = nullptr;
    QLabel *m_ContextLabel = nullptr;
    QPushButton *m_confirmBtn = nullptr;
    QLineEdit *m_newPasswordEdit = nullptr;
    QLineEdit *m_repeatPasswordEdit = nullptr;
    QLineEdit *m_oldPasswordEdit = nullptr;
    bool m_checkInputEmpty = false;
    bool m_isOldPwFilled = false;
    QString m_curRegTipsContent;
    QList<PwdRegExp> m_regExpList;
    TipsPopupWidget *m_expTipsWidget = nullptr;
    TipsPopupWidget *m_samePwdTipsWidget = nullptr;
    TipsPopupWidget *m_oldPwdTipsWidget = nullptr;
    QWidget *m_parent = nullptr;
    WidgetTopPrompt *m_prompt = nullptr;
    bool m_supportAEPSha = false;
    QString m_customerId;
    QString m_newEncPassword;
    QString m_oldEncPassword;
};

} // namespace QN

#endif
