// The SMS second factor of the sign-in: one code sent on open, its delivery followed, a 60-second
// countdown before another send, and the sign-in posted again with the code the user types.
#ifndef AEROSPAN_DLGPHONEAUTH_H
#define AEROSPAN_DLGPHONEAUTH_H

#include <QByteArray>
#include <QDialog>
#include <QString>

class QAction;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QTimer;
class WidgetTopPrompt;

// Delivery-status answers of the orchestrator's SMS service.
enum OrchErrCode {
    QuerySmsStatusFrequently = 422,
    QuerySmsPhoneNumberBlocked = 423,
    QuerySmsPhoneNumberInvalid = 424,
    QuerySmsStatusInSending = 427,
};

class Ui_DlgPhoneAuth {
public:
    QLabel *title = nullptr;
    QLabel *labelPhoneNum = nullptr;
    QLineEdit *lineEditCode = nullptr;
    QPushButton *btnSend = nullptr;
    QPushButton *btnOk = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgPhoneAuth : public QDialog {
    Q_OBJECT
public:
    enum PHONE_LOGIN_STEP {
        REQUEST_SMS = 0,
        QUERY_RESULT = 1,
        VERIFY_USER = 2,
        ASYN_AUTH_POLL = 3,
    };

    // `prompt`: the banner of the sign-in dialog, the dialog's message line (none: no messages).
    DlgPhoneAuth(QString phoneNumber, QString username, QString password, QString customerId, QString middleToken,
                 WidgetTopPrompt *prompt, QWidget *parent);
    ~DlgPhoneAuth() override;
    Ui_DlgPhoneAuth *form() const { return ui; }

    QString m_DesCn;
    QString m_DesEn;
    bool m_DeviceBind;
    bool m_ResetPassword;
    QString m_DeviceBindUser;
    QString m_DeviceBindToken;

signals:
    // A failed request whose answer the sign-in dialog's error texts explain.
    void reportHttpErr(const QByteArray &responseText, QNetworkReply *reply);

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnSend_clicked();
    void on_btnClose_clicked();
    void on_btnOk_clicked();
    void netReply(QNetworkReply *reply);
    void onTick();
    void querySmsAgain();
    void AsynAuthPoll();

private:
    void requestSMS();
    void querySMSResult();
    void verifyUser(bool withRequestId);
    void verifyUserHandler(const QByteArray &body, QNetworkReply *reply);
    void asyncAuthHandler(const QByteArray &body, QNetworkReply *reply);
    void stopCountdown();
    void showError(const QString &text);

    Ui_DlgPhoneAuth *ui;
    WidgetTopPrompt *m_Prompt;
    QNetworkAccessManager *m_NetMgr;
    QString m_CustomerId;
    QString m_Password;
    QString m_Username;
    QString m_MiddleToken;
    QTimer *m_SendBtnTimer;
    int m_Count;
    int m_Step;
    QString m_SmsId;
    int m_QueryTimes;
    QAction *iconSms;
    QString m_RequestIdForPoll;
    QString m_AuthResultCheckUrl;
    int m_AuthResultCheckTimes;
    int m_AuthResultCheckInterval;
    QString m_userAuthUrl;
};

#endif
