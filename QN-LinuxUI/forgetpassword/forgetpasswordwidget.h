// The identity page of the forgotten-password flow: the user names the account, the page asks
// the orchestrator (user name RSA-encrypted) which reset channels it has, and hands them to the
// reset page or says why no reset is possible.
#ifndef AEROSPAN_FORGETPASSWORDWIDGET_H
#define AEROSPAN_FORGETPASSWORDWIDGET_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/forgetpassword/forgetpasswordcommon.h"
#include "QN-LinuxUI/jsonutil.h"

class QLineEdit;
class QNetworkReply;
class QPushButton;

class ForgetPasswordWidget : public QWidget {
    Q_OBJECT
public:
    // `prompt`: the sign-in dialog's banner, the page's message line.
    ForgetPasswordWidget(QWidget *parent, WidgetTopPrompt *prompt);
    ~ForgetPasswordWidget() override;

    void setCustomerId(const QString &customerId);
    void setCustomerIdStr(const QString &customerIdStr);
    QString customerId() const;
    QString username() const;
    QString phoneNumber() const { return m_phoneNumber; }
    QString email() const { return m_email; }
    QString phoneMidToken() const { return m_phoneMidToken; }
    QString emailMidToken() const { return m_emailMidToken; }
    SUPPORT_RESET_TYPE supportResetType() const;

    // For the tests.
    QLineEdit *usernameEdit() const { return m_usernameEdit; }
    QLineEdit *customerEdit() const { return m_customerEdit; }
    QPushButton *submitButton() const { return m_submit; }

signals:
    void backBtnClicked();
    void reportNetworkErr(const QByteArray &raw, QNetworkReply *reply);
    void showResetPasswordWidget();
    void showOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void onSubmitPressed();
    void onTextEdited();

private:
    void initUI();
    void supportedResetPasswdType();
    void onResetModes(const QByteArray &raw);
    void _queryOrchUpgradeWhen502();

    QLineEdit *m_customerEdit = nullptr;
    QLineEdit *m_usernameEdit = nullptr;
    QString m_phoneNumber;
    QString m_CustomerID;
    QPushButton *m_submit = nullptr;
    QString m_encryptedUsername;
    WidgetTopPrompt *m_prompt = nullptr;
    QString m_email;
    QString m_phoneMidToken;
    QString m_emailMidToken;
    bool m_supportAEPSha = false;
};

#endif
