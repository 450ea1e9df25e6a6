// The main window: the connection to the overlay (orchestrator connect, the agent's two files,
// quiltnet start and stop, the agent's notices on UI_SOCKET, statistics, heartbeat, sign-out),
// and the frameless page layout with tray, log page and intranet notice.
#ifndef AEROSPAN_DLGMAIN_H
#define AEROSPAN_DLGMAIN_H

#include <QByteArray>
#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/widgettopprompt.h"

class QFrame;
class QLabel;
class QListView;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QScrollArea;
class QStandardItemModel;
class QTimer;
class QToolButton;
class DiagnosisThread;
class DlgQuit;
class DlgUpgrade;
class OrchErrRes;
class WidgeAbout;
class WidgeDiagnoseResult;
class WidgetSetting;
class dlgStopPrompt;
class widgeChronometer;

namespace params {

// One orchestrator action of a heartbeat reply.
struct AliveReplyParams {
    QString m_reason_zh;
    QString m_reason_en;
    int m_action = 0;
};

} // namespace params

class Ui_DlgMain {
public:
    QLabel *leftBk = nullptr;
    QPushButton *btnClose = nullptr;
    QPushButton *btnAbout = nullptr;
    QPushButton *btnMin = nullptr;
    QLabel *labelRoundLogo = nullptr;
    QLabel *labelLogo = nullptr;
    QLabel *labelUsr = nullptr;
    QToolButton *toolBtnSetting = nullptr;
    QToolButton *toolBtnHome = nullptr;
    QToolButton *toolBtnLog = nullptr;
    QToolButton *toolBtnQuit = nullptr;
    QLabel *labelBottomPic = nullptr;
    QPushButton *btnConnect = nullptr;
    QLabel *labelDownPic = nullptr;
    QLabel *labelDownKps = nullptr;
    QLabel *labelDownSpeed = nullptr;
    QLabel *labelUpPic = nullptr;
    QLabel *labelUpKps = nullptr;
    QLabel *labelUpSpeed = nullptr;
    QLabel *labelTitleSetting = nullptr;
    QLabel *labelTitleLog = nullptr;
    QListView *listViewLog = nullptr;
    QLabel *labelTitleAbout = nullptr;
    QFrame *lineHome = nullptr;
    QFrame *lineTop = nullptr;
    QPushButton *btnViewAll = nullptr;
    QPushButton *btnSwitchAccount = nullptr;
    QPushButton *btnQuitApp = nullptr;
    QLabel *labelQuit = nullptr;
    QLabel *labelQuantumPic = nullptr;
    QLabel *labelQuantumText = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgMain : public QDialog {
    Q_OBJECT
public:
    enum CONN_STATUS { DISCONNECTION = 0, CONNECTION = 1, CONNECTING = 2, DISCONNECTING = 3 };
    enum CONN_STEP { CONNECT_ORCH = 0, GET_FILTER = 1, DISCONNECT_NOTIFY_ORCH = 2, HEART_BEAT = 3 };
    enum MENU_ITEM {
        MENU_HOME = 0,
        MENU_SETTING = 1,
        MENU_LOG = 2,
        MENU_ABOUT = 3,
        MENU_QUIT = 4,
        MENU_INTRANET = 5,
        MENU_END = 6
    };

    explicit DlgMain(QWidget *parent = nullptr);
    ~DlgMain() override;

    static int dispatchPort;
    // How long the lookups of the comm servers may still run when the filter arrives.
    static int lookupWaitMs;
    // How long the start and stop commands of quiltnet may run.
    static int commandTimeoutMs;
    // The clock of the window's intervals (heartbeat, rates, the grace before the all-tunnels-down
    // warning, the maintenance query's notice time) in milliseconds: a steady clock, which a wall clock set back does
    // not hold. Tests drive their own.
    static qint64 (*monotonicMs)();

    // Connection controller.
    void validateAndConnect(ipc::DisconnectTypeReason reason);
    void setConnStatus(CONN_STATUS status);
    void changeStartBtnStatus(CONN_STATUS status);
    bool finishCancelConnect();
    bool isConnected() const { return m_curStatus == CONNECTION; }
    void reConnect(ipc::DisconnectTypeReason reason);
    CONN_STATUS connStatus() const { return m_curStatus; }
    CONN_STEP connStep() const { return m_curStep; }

    // Agent files, start and stop.
    bool saveConfig(const QByteArray &reply);
    static bool addressAllowed(const QString &address);
    int startDP();
    void stopDP();
    void disconnect(bool notifyOrch, ipc::DisconnectTypeReason reason);
    void checkAndClearDB();

    // IP filter and comm-server lookup.
    void _getCommServIp();
    void _checkNeedDownloadIpFilter(const QByteArray &reply);
    void getBlackAndWhiteList(const QString &url);
    void _removeDuplicatesJson();
    void _rebuildFilterJson();
    bool saveFilter(const QByteArray &doc);
    void writeFilterLog();
    static QString shownList(const QString &list);

    // Statistics and heartbeat.
    bool dispatchInit();
    void heartBeat();
    void _parseActionsJson(const QByteArray &body);
    void _handleHeartBeatActions();
    bool _isActionsResonEmpty(const params::AliveReplyParams &p) const;
    void _logOrchReason(const params::AliveReplyParams &p) const;
    void showRecoveryCodeDlg();

    // Replies and errors.
    void reportHttpErr(const QByteArray &responseText, QNetworkReply *r);

    // Layout.
    void showMenu(MENU_ITEM m);
    void initSysTray();
    void enableViewAllLogBtn(bool isEnable);
    void showHideYellowDot(bool show);
    void closeAllPopupDlg();
    void setupLogo();
    QPixmap _scalePixelIfExpanded(const QPixmap &pixmap) const;
    void closeDiagnosis();

    // Diagnosis: wires an instance's notices and end call to this window; starts the window's
    // own instance with a trigger type.
    void connectDiagnosis(DiagnosisThread *thread);
    DiagnosisThread *diagnosis() const { return m_Diagnosis; }
    WidgeDiagnoseResult *diagnosisResult() const { return m_DiagnosisResult; }

    // Client upgrade check.
    void getVersionCheckParam(bool hasNewVersion, bool ignore, bool &popupDlg, bool &showYellowDot,
                              bool &showNewVersion);
    void popUpgradeDlg();
    // The longest automatic check interval in minutes whose milliseconds fit the timer.
    static constexpr int kMaxCheckInterval = 35791;

    // Orchestrator maintenance query.
    void _queryOrchUpgradeWhen502();
    void _queryOrchUpgrade();

    // Intranet mode.
    void initMobileDetectUI();
    void setMobileDetectWidgetVisible(bool visible);
    void setupMobileConnected();
    void setupMobileDisConnected();
    void updateQuantumUI();

    // Read by the tests.
    Ui_DlgMain *form() const { return ui; }
    WidgetTopPrompt *topPrompt() const { return promptWidge; }
    QByteArray filterJsonRaw() const { return m_FilterJsonRaw; }
    void setFilterJsonRaw(const QByteArray &raw) { m_FilterJsonRaw = raw; }
    QStringList commServHost() const { return m_commServHost; }
    QStringList commServIp() const { return m_commServIp; }
    void setCommServIp(const QStringList &ips) { m_commServIp = ips; }
    MENU_ITEM curMenuItem() const { return m_curMenuItem; }
    WidgetSetting *settingPage() const { return m_SettingWidge; }
    WidgeAbout *aboutPage() const { return m_AboutWidge; }
    DlgUpgrade *upgradeDialog() const { return m_DlgUpgrade; }
    bool forceUpgrade() const { return m_ForceUpgrade; }
    QString newVersion() const { return m_NewVersion; }
    int checkInterval() const { return m_CheckInterval; }
    qint64 reqOrchInterval() const { return m_reqOrchInterval; }
    // One statistics step with the counters of a read (the tick's arithmetic without the read).
    void applyFlowSample(qint64 tx, qint64 rx, bool tunnelAllDown, bool hasTunnel, qint64 nowMs);
    qint64 lastUpSpeed() const { return m_LastUpSpeed; }
    qint64 lastDownSpeed() const { return m_LastDownSpeed; }
    QTimer *timerFor(const char *name) const;
    // The "type" value of a JSON text on UI_SOCKET, -1 when it carries none.
    static int socketTextType(const QByteArray &text);

signals:
    // Whether the overlay is connected, on each change: the pages that need it follow it.
    void connectedChanged(bool connected);

public slots:
    void on_btnConnect_clicked();
    void onStartBtnAnimTick();
    void onCheckIp();
    void onDatapathVanished();
    void onWaitDpFailed();
    void onHeartBeatSendFailed();
    void showConnectionSlowWarning();
    void onSingleSocketConnect();
    void onSingleSocketRead();
    void onLookupFinished();
    void onStatusNotify();
    void netReply(QNetworkReply *r);
    void logout(bool notifyOrch, bool invalidToken, bool isByUser, bool showTipInLoginUI);
    void quitUI();
    void showWindow();
    void activeTray(QSystemTrayIcon::ActivationReason reason);
    void onShowKickedoutDialog();
    void onShowLdapChangeDialog();
    void onShowChangePassDialog();
    // The end of a diagnosis run that is to be shown: the result panel, or the password-changed
    // prompt and a sign-out.
    void showDiagnosisResult(bool networkOK, bool orchOK, bool resetPassword);
    void upgradeNotify(QNetworkReply *r);
    void onNextCheckUpgrade();
    void onShowOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);
    // Handles one text as it arrived on UI_SOCKET.
    void handleSocketText(const QByteArray &text);

private slots:
    void on_toolBtnHome_clicked();
    void on_toolBtnSetting_clicked();
    void on_toolBtnLog_clicked();
    void on_toolBtnQuit_clicked();
    void on_btnAbout_clicked();
    void on_btnMin_clicked();
    void on_btnClose_clicked();
    void on_btnViewAll_clicked();
    void on_btnSwitchAccount_clicked();
    void on_btnQuitApp_clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    // Runs quiltnet with args and, when given, input on its standard input.
    int runServiceCommand(const QStringList &args, const char *what, const QByteArray &input = QByteArray());
    void startDiagnosis(int triggerType);
    void connectReplied(const QByteArray &body, QNetworkReply *reply);
    void filterReplied(QNetworkReply *r);
    void afterFilterSaved();
    void invalidTokenHandler(const QByteArray &body, const QString &username);
    void kickedByReason(int reason, const QString &username);
    void showChangePassPrompt();
    void resetSpeedLabels(const char *number);
    void placeChronometerHome();
    QList<QWidget *> pageWidgets(MENU_ITEM m) const;
    QToolButton *pageButton(MENU_ITEM m) const;
    void setupLook();

    Ui_DlgMain *ui;
    CONN_STATUS m_curStatus;
    CONN_STEP m_curStep;
    ipc::DisconnectTypeReason m_connect2OrchReason;
    bool m_FirstAutoConnect;
    bool m_isReconnect;
    bool m_showPromptTemp;
    bool m_ClickCancelConnecting;
    bool m_MouseOverConnect;
    QString m_curClientIp;
    int m_restartDPCount;
    QString m_HeartbeatUrl;
    int m_HeartbeatInterval;
    QString m_AssignIP;
    QString m_OrchDomain;
    bool m_mobileDetect;
    bool m_EnableQuantum;
    bool m_EnablePQC;
    bool m_NetworkFailure;
    int m_StatusFailTime;
    qint64 m_ConnectSuccessStamp;
    bool m_HeartBeatSendFailed;
    qint64 m_LastUpSize;
    qint64 m_LastDownSize;
    qint64 m_LastTimeStamp;
    qint64 m_LastUpSpeed;
    qint64 m_LastDownSpeed;
    qint64 m_LastHtTimeStamp;
    QList<params::AliveReplyParams> m_actionsParams;
    QString m_mobileDetectFailed;
    QString m_mobileDetectFailedEn;
    bool m_subnetIpChange;
    bool m_isChPwPromptShowed;
    int m_CheckInterval;
    qint64 m_reqOrchInterval;
    QDateTime m_lastReqOrchUpgradeTime;
    // The same moment on the steady clock, which measures the notice interval.
    qint64 m_lastReqOrchUpgradeSteadyMs;
    bool m_ForceUpgrade;
    QString m_Des;
    QString m_NewVersion;
    QString m_upgradeUrl;
    QString lastCheckVersion;
    DlgUpgrade *m_DlgUpgrade;
    QTimer *m_CheckUpgradeTimer;

    QByteArray m_FilterJsonRaw;
    int m_IpSetMode;
    QString m_WhiteIpSet;
    QString m_BlackIpSet;
    QStringList m_commServHost;
    QStringList m_commServIp;
    // Lookups of the current attempt still running; a lookup of an earlier attempt is dropped.
    int m_resolvePending;
    int m_resolveAttempt;

    QNetworkAccessManager *m_NetMgr;
    QTimer *m_StartBtnAnimTimer;
    QTimer *m_WaitAgentTimer;
    QTimer *m_StatCountTimer;
    QTimer *m_ConnectSlowWarningTimer;
    QTimer *m_CheckIpTimer;
    QTimer *m_HeartBeatSendFailedTimer;
    QTimer *m_closeDiagnoseTimer;

    MENU_ITEM m_curMenuItem;
    QPoint m_DragPos;
    QSystemTrayIcon *m_Tray;
    QMenu *m_Menu;
    WidgetTopPrompt *promptWidge;
    QScrollArea *m_ScrollArea;
    WidgetSetting *m_SettingWidge;
    WidgeAbout *m_AboutWidge;
    WidgeDiagnoseResult *m_DiagnosisResult;
    DiagnosisThread *m_Diagnosis;
    widgeChronometer *m_Chronometer;
    QLabel *m_mobileDetectLabel;
    QStandardItemModel *m_LogModel;
    QPointer<DlgQuit> m_PQuitDlg;
    QPointer<dlgStopPrompt> m_PStopPrompt;
    QString aboutBtnCSS;
    OrchErrRes *m_OrchErrRes;
    bool m_loggingOut;
};

#endif
