// The sign-in dialog: privacy consent, the lookup of the customer's orchestrator, the upgrade
// gate, the sign-in with the RSA-encrypted account name and password, the stored session, the
// failure texts and the device binding. It ends Accepted only with a session token stored.
#ifndef AEROSPAN_DLGLOGIN_H
#define AEROSPAN_DLGLOGIN_H

#include <functional>

#include <QDialog>
#include <QPoint>
#include <QStack>
#include <QString>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orchipc.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;
class QStackedWidget;
class QTimer;
class DlgUpgrade;
class ForgetPasswordWidget;
class OrchErrRes;
class OtpVerifyPage;
class WidgetTopPrompt;

namespace QN {
class ForceResetPasswordWidget;
class ResetPasswordWidget;
namespace style {
extern const QString g_LineEditStyle;
extern const QString g_LineEditErrStyle;
} // namespace style
} // namespace QN

namespace Ui {
class DlgLogin {
public:
    QLabel *topbk = nullptr;
    QLabel *logo = nullptr;
    QLabel *version = nullptr;
    QPushButton *close = nullptr;
    QStackedWidget *stackedWidget = nullptr;
    QWidget *customerPage = nullptr;
    QLineEdit *customerId = nullptr;
    QPushButton *btnContinue = nullptr;
    QWidget *loginPage = nullptr;
    QLineEdit *username = nullptr;
    QLineEdit *password = nullptr;
    QPushButton *btnLogin = nullptr;
    QPushButton *backBtn_2 = nullptr;
    QPushButton *btnForgetPasswd = nullptr;
    QLabel *companyLabel = nullptr;
    QLabel *customerIdLabel = nullptr;
    QCheckBox *remePwCheckBox = nullptr;
    QCheckBox *autoLoginCheckBox = nullptr;
    QWidget *otpPage = nullptr;
    QPushButton *backBtn = nullptr;
    QLabel *otpTitleLabel = nullptr;
    QLabel *otpContentLabel = nullptr;
    QPushButton *instructionBtn = nullptr;
    QPushButton *copyUsernameBtn = nullptr;
    QPushButton *copyKeyBtn = nullptr;
    QWidget *splitWidget1 = nullptr;
    QWidget *splitWidget2 = nullptr;
    QPushButton *nextBtn = nullptr;
    QLabel *qrLabel = nullptr;
    QLabel *qrBottomLabel = nullptr;
    void setupUi(QDialog *dlg);
};
} // namespace Ui

class DlgLogin : public QDialog {
    Q_OBJECT
public:
    enum LOGIN_PAGE {
        DLG_CUSTOMER_PAGE = 0,
        DLG_LOGIN_PAGE = 1,
        DLG_OTP_AUTH_PAGE = 2,
        DLG_OTP_VERIFY_PAGE = 3,
        DLG_FORGETPASSWORD_PAGE = 4,
        DLG_RESETPASSWORD_PAGE = 5,
        DLG_FORCERESETPASSWORD_PAGE = 6,
    };
    enum LOGIN_STEP {
        PROCESS_AUTH = 0,
    };

    explicit DlgLogin(QWidget *parent = nullptr);
    ~DlgLogin() override;

    // Page stack (also read by the tests).
    void changeCurPage(const LOGIN_PAGE &page);
    LOGIN_PAGE curPage() const { return m_curPage; }
    QStack<LOGIN_PAGE> pageStack() const { return m_pageStack; }
    Ui::DlgLogin *form() const { return ui; }
    WidgetTopPrompt *prompt() const { return promptWidge; }

    QString parseResultAndSaveUrl(QByteArray raw);
    QString getPrivacyOemVer(const QByteArray &raw);
    bool isShowUpgradeDialog(const QString &newVersion, bool hasNewVersion, bool hasMinVersion, bool isIgnore);
    bool isDeviceBing(QByteArray raw, QString &accountName, QString &middleToken);
    void downloadCusResource(const QString &nextStep);
    void verifyCustomerId();
    void getPrivacyVerFromMain();
    void getPrivacyVerFromBackup();
    void userInfoStorage(const QString &token);
    void clearTokenAndPass();
    bool signedIn() const;
    void signoutNotifyOrch(ipc::DisconnectTypeReason reason);
    void _requestLoginSuccHandler(const QByteArray &raw);
    void _requestLoginFailedHandler(const QByteArray &raw, QNetworkReply *reply);
    void handleEncryptPassword(const QByteArray &raw);
    void _requestAuthPollSuccHandler(const QByteArray &raw);
    void _requestAuthPollFailedHandler(const QByteArray &raw, QNetworkReply *reply);

    // Authenticator: the enrolment URI of a user, key and customer label; the QR code of the
    // current one (false when none could be drawn); the code page.
    static QString otpAuthUri(const QString &user, const QString &key, const QString &customerLabel);
    bool setupOtpQrCode();
    OtpVerifyPage *otpVerifyPage() const;
    QString otpKey() const { return m_otpKey; }
    // The SVG document of the enrolment page's QR code (empty when the key fits no symbol).
    QString otpQrSvg() const { return m_otpQrSvg; }
    void handleOtpLogin(bool otpLogin);
    void onVerifyBtnClicked(const QString &verifyNum);

public slots:
    void onRegenQRCode(const QString &otpKey);
    void reportHttpErr(const QByteArray &responseText, QNetworkReply *r);
    void onShowOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);
    void on_backBtn_clicked();
    void onBtnLoginEnableChanged();
    void showPrivacy();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void on_nextBtn_clicked();
    void on_close_clicked();
    void showConnectionSlowWarning();
    void on_customerId_textEdited(const QString &text);
    void on_username_textEdited(const QString &text);
    void on_password_textEdited(const QString &text);
    void on_btnContinue_clicked();
    void on_btnLogin_clicked();
    void _authUserLogin();
    void authUser();
    void checkUpgrade();
    void _queryOrchUpgradeWhen502();
    void on_copyUsernameBtn_clicked();
    void on_copyKeyBtn_clicked();
    void on_instructionBtn_clicked();
    void onLostPhonePressed();
    void on_btnForgetPasswd_clicked();
    void onShowForgetPasswordWidget();
    void onResetPassword(bool isSucc);
    void onForceResetPasswordResult(bool result);
    void on_remePwCheckBox_stateChanged(int state);
    void on_autoLoginCheckBox_stateChanged(int state);

private:
    void _resetAllBtnStyle();
    void parseAppArguments();
    void initStyleSheet();
    void setupCheckBoxStyleSheet();
    void _authConfig(const QString &next);
    void obtainPubKey();
    void verifyUser();
    void storeCheckBoxes();
    void storeRecoveryCodes(const QByteArray &raw);
    void _handleUpgrade(const QByteArray &raw);
    void _showUpgradeDialog(const QString &errorInfo);
    void _queryOrchUpgrade(std::function<void()> succProcessFunc);
    void invokeStep(const QString &slotName);
    // The SMS second factor: its dialog, then what its result asks of the login dialog.
    void smsSecondFactor(const QString &phone, const QString &middle);
    void _asyncAuthPoll();
    void _asyncAuthGiveUp();
    // Sends a sign-in; its reply goes to the sign-in handlers while the dialog exists.
    void sendLoginParams(const ipc::LoginParams &p);

    // The pages and outcomes of the second factor and the password pages.
    void setupOtpPageUI();
    void setupForgetPasswordUI();
    void setupResetPasswordUI();
    void setupForceResetPasswordUI();
    void forceResetPassword(const QString &desCn, const QString &desEn);

    WidgetTopPrompt *promptWidge = nullptr;
    Ui::DlgLogin *ui = nullptr;
    QPoint dragPos;
    QAction *iconCusFocus = nullptr;
    QAction *iconCusNoFocus = nullptr;
    QAction *iconUserFocus = nullptr;
    QAction *iconUserNoFocus = nullptr;
    QAction *iconPassFocus = nullptr;
    QAction *iconPassNoFocus = nullptr;
    bool m_EmptyPass = false;
    LOGIN_STEP m_Step = PROCESS_AUTH;
    OrchErrRes *m_OrchErrRes = nullptr;
    QString m_RequestIdForPoll;
    int m_AuthResultCheckInterval = 0;
    int m_AuthResultCheckTimes = 0;
    QString m_AuthResultCheckUrl;
    bool m_AgreePolicyNow = false;
    QString m_PrivacyVersion;
    QTimer *m_ConnectSlowWarningTimer = nullptr;
    QString m_otpKey;
    QString m_otpQrSvg;
    QString m_CustomerID;
    QString m_otpMiddleToken;
    QStack<LOGIN_PAGE> m_pageStack;
    LOGIN_PAGE m_curPage = DLG_CUSTOMER_PAGE;
    QWidget *m_otpVerifyPage = nullptr;
    QString m_encryptedUserName;
    QString m_encryptedPassword;
    QString m_verifyNum;
    ForgetPasswordWidget *m_forgetPasswordWidget = nullptr;
    QN::ResetPasswordWidget *m_resetPasswordWidget = nullptr;
    DlgUpgrade *m_DlgUpgrade = nullptr;
    bool m_showUpgradeDialog = false;
    QString m_releaseNote;
    QString m_newVersion;
    bool m_checkUpgrade = false;
    bool m_reLogin = false;
    bool m_supportAEPSha = false;
    bool m_loginBreak = false;
    QN::ForceResetPasswordWidget *m_forceResetPasswordWidget = nullptr;
    QString m_lastCheckVersion;
};

#endif
