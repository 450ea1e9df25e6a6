// The reset page of the forgotten-password flow: a new password typed twice and checked against
// the orchestrator's rules, a six-digit code sent by SMS or e-mail (delivery followed, a
// countdown before the next send), and the reset with the user name and password RSA-encrypted.
#ifndef AEROSPAN_RESETPASSWORDWIDGET_H
#define AEROSPAN_RESETPASSWORDWIDGET_H

#include <QByteArray>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordcommon.h"
#include "QN-LinuxUI/jsonutil.h"

class QLabel;
class QLineEdit;
class QNetworkReply;
class QTimer;

namespace QN {

// The send-code button: draws its own box (no left edge: the code field closes it) and text.
class SendCodeButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class ResetPasswordWidget : public QWidget {
    Q_OBJECT
public:
    enum ResetMethod {
        ResetByEmail = 0,
        ResetByPhone = 1,
    };

    // `prompt`: the sign-in dialog's banner, the page's message line.
    ResetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt);
    ~ResetPasswordWidget() override;

    void setCustomerId(const QString &customerId) { m_customerId = customerId; }
    void setUsername(const QString &username) { m_username = username; }
    void setPhoneNum(const QString &phoneNum) { m_phoneNum = phoneNum; }
    void setEmail(const QString &email) { m_email = email; }
    void setPhoneMidToken(const QString &token) { m_phoneMidToken = token; }
    void setEmailMidToken(const QString &token) { m_emailMidToken = token; }
    void setSupportResetType(SUPPORT_RESET_TYPE type);
    void clearTimer();

    // For the tests.
    QLineEdit *passwordEdit() const { return m_passwordEdit; }
    QLineEdit *passwordRepeatEdit() const { return m_passwordRepeatEdit; }
    QLineEdit *authCodeEdit() const { return m_authCodeEdit; }
    QLineEdit *phoneEmailEdit() const { return m_phoneEmailEdit; }
    QPushButton *sendButton() const { return m_sendBtn; }
    QPushButton *confirmButton() const { return m_confirmBtn; }
    QPushButton *switchButton() const { return m_switchResetBtn; }
    QLabel *pwWarningLabel() const { return m_pwWarningLabel; }
    QLabel *pwRepeatWarningLabel() const { return m_pwRepeatWarningLabel; }
    TipsPopupWidget *ruleBubble() const { return m_expTipsWidget; }
    TipsPopupWidget *sameBubble() const { return m_samePwdTipsWidget; }
    QString curRegTipsContent() const { return m_curRegTipsContent; }
    ResetMethod resetMethod() const { return m_resetMethod; }
    int resetTimes(ResetMethod m) const { return m == ResetByPhone ? m_phoneResetTimes : m_emailResetTimes; }
    int rulesCount() const { return m_regExpList.size(); }

signals:
    void backBtnClicked();
    void reportNetworkErr(const QByteArray &raw, QNetworkReply *reply);
    void resetPassword(bool isSucc);
    void showOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void onSendBtnPressed();
    void onPhoneVerifyTimeout();
    void onEmailVerifyTimeout();
    void onTextEdited();
    void onConfirmBtnPressed();
    void onSwitchResetBtnPressed();

private:
    void initUI();
    void obtainPubKey(bool forSend);
    void sendVerifyCode();
    void querySmsStatus();
    void _querySmsStatusReqSucc(const QByteArray &raw);
    void _queryEmailStatusReqSucc(const QByteArray &raw);
    void _querySmsStatusReqFail(const QByteArray &raw, QNetworkReply *reply);
    void _queryEmailStatusReqFail(const QByteArray &raw, QNetworkReply *reply);
    void statusFailed(int code, bool phone);
    void sendForgetPassword();
    void getRulesOfPasswd();
    void _showErrTipsWidget(bool isShowTips, bool isShowSameTips);
    void _queryOrchUpgradeWhen502();
    void tooManyCodes();
    void stopCountdowns();

    QLineEdit *m_passwordEdit = nullptr;
    QLineEdit *m_passwordRepeatEdit = nullptr;
    QLineEdit *m_authCodeEdit = nullptr;
    QLineEdit *m_phoneEmailEdit = nullptr;
    SendCodeButton *m_sendBtn = nullptr;
    QString m_customerId;
    QString m_username;
    QString m_encryptedUsername;
    QString m_encryptedPassword;
    QString m_phoneNum;
    QString m_email;
    QTimer *m_phoneVerifyTimer = nullptr;
    QTimer *m_emailVerifyTimer = nullptr;
    int m_phoneTimeoutCount = 60;
    int m_emailTimeoutCount = 60;
    bool m_isPhoneTimerStart = false;
    bool m_isEmailTimerStart = false;
    QPushButton *m_confirmBtn = nullptr;
    QString m_smsId;
    int m_smsQueryTimes = 0;
    int m_emailQueryTimes = 0;
    QWidget *m_parent = nullptr;
    WidgetTopPrompt *m_prompt = nullptr;
    int m_phoneResetTimes = 1;
    int m_emailResetTimes = 1;
    ResetMethod m_resetMethod = ResetByPhone;
    QPushButton *m_switchResetBtn = nullptr;
    QLabel *m_pwWarningLabel = nullptr;
    QLabel *m_pwRepeatWarningLabel = nullptr;
    QString m_phoneMidToken;
    QString m_emailMidToken;
    TipsPopupWidget *m_expTipsWidget = nullptr;
    TipsPopupWidget *m_samePwdTipsWidget = nullptr;
    bool m_isMouseEnter = false;
    QList<PwdRegExp> m_regExpList;
    QString m_curRegTipsContent;
    bool m_checkInputEmpty = false;
    bool m_supportAEPSha = false;
};

} // namespace QN

#endif
