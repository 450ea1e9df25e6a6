/*
 * Drives the client's main window and the connection behind it. A click asks the orchestrator to
 * connect; the reply becomes an agent configuration file and an IP filter file, the quiltnet agent
 * is started, and its text on the GUI socket marks the connection up. A 3-second timer then sends
 * heartbeats and samples traffic. m_curStatus decides which transitions are legal, and m_curStep
 * tells the shared reply slot what it received. Dialogs and some waits run nested event loops, so
 * steps check the window and the cancel flag again afterwards. Intranet mode takes the same path
 * without starting an agent.
 */
#include "QN-LinuxUI/dlgmain.h"

#include <errno.h>

#include <chrono>
#include <limits>

#include <QApplication>
#include <QBitmap>
#include <QCryptographicHash>
#include <QDir>
#include <QDnsLookup>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFrame>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/customdelegate.h"
#include "QN-LinuxUI/diagnosisthread.h"
#include "QN-LinuxUI/dlgchangepassprompt.h"
#include "QN-LinuxUI/dlgquit.h"
#include "QN-LinuxUI/dlgstopprompt.h"
#include "QN-LinuxUI/dlgswitchacc.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/logochecker.h"
#include "QN-LinuxUI/monitor/monitordatapath.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/quiltnetGetFlowStatistics.h"
#include "QN-LinuxUI/singleapp.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgediagnoseresult.h"
#include "QN-LinuxUI/widgeabout.h"
#include "QN-LinuxUI/widgechronometer.h"
#include "QN-LinuxUI/widgesetting.h"

namespace {

// The steady clock has an arbitrary origin, so a value means something only as a difference from
// another one. In return, a change of the system time does not disturb intervals measured with it.
qint64 steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No heartbeat sent yet: the first one goes out at once.
constexpr qint64 kNoHeartbeat = std::numeric_limits<qint64>::min();

} // namespace

// Starting value, kept until the agent announces its own port in a dispatchConfPort text;
// handleSocketText then overwrites it for the whole process.
int DlgMain::dispatchPort = 54321;
// Upper bound, in milliseconds, of the wait for comm-server lookups in _rebuildFilterJson.
int DlgMain::lookupWaitMs = 5000;
// Applied once to the start and once more to the finish of a quiltnet command, so a hanging
// command can hold the caller for longer than this one value.
int DlgMain::commandTimeoutMs = 30000;
// Time source behind a pointer, so that it can be exchanged. Code that compares against a stored
// stamp has to read through this pointer too, or the two values come from different clocks.
qint64 (*DlgMain::monotonicMs)() = steadyClockMs;

namespace {

const char kProduct[] = "VT-Anchor";
const char kGradFrom[] = "rgb(3,224,191)";
const char kGradTo[] = "rgb(2, 114, 252)";
// %1 and %2 are the left and right gradient colours; setupLook and changeStartBtnStatus fill them
// with kGradFrom and kGradTo.
const char kConnectCss[] =
    "QPushButton#btnConnect {border-radius:3px; border: 0px;color: rgb(255,255,255);background-color: "
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}";
const char kStopCss[] = "QPushButton#btnConnect {border-radius:3px; border: 1px solid #d4dfeb;color: #354052; "
                        "background-color: #f1f7fc;}";
// %1 is the bar's width and %2 its right margin, both in pixels, so the order of the two arg calls
// matters: the log list uses 6 and 0, the settings page 14 and 8.
const char kScrollCss[] =
    "QScrollBar:vertical {border: none;width: %1px;margin-right: %2px;}QScrollBar::handle:vertical {background: "
    "#d4dfeb;border-radius: 3px;min-height: 20px;}QScrollBar::add-line:vertical {border: none;background: "
    "none;height: 0px;width: 0x;}QScrollBar::sub-line:vertical {border: none;background: none;width: 0px;height: "
    "0px;}QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical {border: none;width: 0px;height: "
    "0px;background: white;}";
// Limits a stalled transfer. Qt aborts the request when it runs out, which reaches reportHttpErr
// as OperationCanceledError and is shown there as the 6002 text.
constexpr int kNetTimeoutMs = 40000;

// Follows the default locale, which picks between the Chinese and English reason texts that the
// orchestrator sends side by side.
bool chineseUi()
{
    return QLocale().language() == QLocale::Chinese;
}

// A key that is not stored reads as an empty string, so callers can compare and join the result
// without a check of their own.
QString setting(const QString &key)
{
    return ConfigUtil::getvalue(key, "").toString();
}

// The two-argument arg call replaces every occurrence of %1 and %2 in one pass. The name has to
// equal the button's object name, or the #name selectors match nothing and the button stays
// without a picture.
QString iconButtonCss(const char *name, const char *icon)
{
    return QString("QPushButton#%1{border-image: url(:/AeroSpan/res/%2.ico);}QPushButton#%1:hover{border-image: "
                   "url(:/AeroSpan/res/%2-hl.ico);}QPushButton#%1:pressed{border-image: "
                   "url(:/AeroSpan/res/%2-pushed.ico);}")
        .arg(name, icon);
}

// The customer text of the log lines: the shown id, with the numeric one when they differ.
QString customerText()
{
    // With id 42 and shown id "acme" the result is "acme(42)"; when both are "42" it is just "42".
    const QString id = setting(ConfigUtil::CUSTOMERID);
    const QString str = setting(ConfigUtil::CUSTOMERIDSTR);
    return str == id ? str : str + "(" + id + ")";
}

// A JSON request of the window's own to the orchestrator, with the session's headers.
QNetworkRequest orchJsonRequest(const QString &url)
{
    // The extra parentheses keep this from being parsed as the declaration of a function.
    QNetworkRequest req((QUrl(url)));
    req.setTransferTimeout(kNetTimeoutMs);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Token and customer are read from the settings at the time of the call, so a request built
    // after the token was cleared carries an empty header. Callers that still need the token must
    // build the request first.
    req.setRawHeader("X-QN-AUTH-HEADER", setting(ConfigUtil::TOKEN).toUtf8());
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", setting(ConfigUtil::CUSTOMERID).toUtf8());
    req.setRawHeader("type", "linux");
    return req;
}

// A value that is not an array gives an empty list, and elements that are not strings are dropped
// rather than turned into empty entries.
QStringList stringElements(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray()) {
        if (e.isString())
            out << e.toString();
    }
    return out;
}

// Sorting gives the same text for the same set whatever order it arrived in, which keeps the MD5
// of the filter stable: ["b","a","b"] and ["a","b"] both become ["a","b"].
QJsonArray sortedUnique(QStringList list)
{
    list.removeDuplicates();
    list.sort();
    return QJsonArray::fromStringList(list);
}

} // namespace

// ---- form -------------------------------------------------------------------------------

namespace {

// The label is placed by fixed coordinates and belongs to the dialog, which deletes it. An empty
// css leaves the style untouched.
QLabel *makeLabel(QDialog *dlg, const char *name, const QRect &geo, const QString &text, const QString &css)
{
    auto *l = new QLabel(text, dlg);
    l->setObjectName(name);
    l->setGeometry(geo);
    if (!css.isEmpty())
        l->setStyleSheet(css);
    return l;
}

// The name does triple duty: object name for the automatic slot connection, selector inside the
// style sheet, and accessible name, since the button shows a picture and no text. NoFocus keeps
// keyboard focus from stopping on it.
QPushButton *makeIconButton(QDialog *dlg, const char *name, const QRect &geo, const char *icon)
{
    auto *b = new QPushButton(dlg);
    b->setObjectName(name);
    b->setGeometry(geo);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(iconButtonCss(name, icon));
    b->setAccessibleName(name);
    return b;
}

// Builds one entry of the left navigation column, with the text under its icon. Whether it looks
// selected is decided later: setupLook makes it checkable and showMenu checks the current one.
QToolButton *makeToolButton(QDialog *dlg, const char *name, const QRect &geo, const QString &text, const char *icon)
{
    auto *b = new QToolButton(dlg);
    b->setObjectName(name);
    b->setGeometry(geo);
    b->setFocusPolicy(Qt::NoFocus);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    QFont f = b->font();
    f.setPointSize(9);
    b->setFont(f);
    b->setIcon(QIcon(QString(":/AeroSpan/res/") + icon));
    b->setText(text);
    return b;
}

// A plain horizontal frame is drawn in the foreground colour, so the color property of the style
// sheet is what colours the line.
QFrame *makeLine(QDialog *dlg, const char *name, const QRect &geo)
{
    auto *f = new QFrame(dlg);
    f->setObjectName(name);
    f->setGeometry(geo);
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Plain);
    f->setStyleSheet("color: #d4dfeb");
    return f;
}

} // namespace

// Creates the widgets at absolute positions without any layout, so a longer text or a larger font
// does not move its neighbours. Widgets of different pages overlap on purpose; showMenu decides
// which of them are visible.
void Ui_DlgMain::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgMain");
    dlg->resize(600, 375);
    // Equal minimum and maximum sizes fix the window at 600 by 375. The coordinates below and the
    // window mask made in setupLook rely on that size.
    dlg->setMinimumSize(600, 375);
    dlg->setMaximumSize(600, 375);
    // Lets a click on the bare window give it the focus; focusInEvent is where the periodic
    // maintenance query is considered.
    dlg->setFocusPolicy(Qt::ClickFocus);
    dlg->setStyleSheet("background-color: rgb(245, 250, 255);");
    // The texts go through DlgMain::tr so that they are looked up in the DlgMain translation
    // context.
    dlg->setWindowTitle(DlgMain::tr("Dialog"));
    listViewLog = new QListView(dlg);
    listViewLog->setObjectName("listViewLog");
    listViewLog->setGeometry(195, 61, 381, 291);
    listViewLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listViewLog->setWordWrap(true);
    listViewLog->setStyleSheet("border:0px;\ncolor:rgb(53,64,82);\n");
    leftBk = makeLabel(dlg, "leftBk", QRect(0, 0, 172, 375), "<html><head/><body><p><br/></p></body></html>", "");
    btnClose = makeIconButton(dlg, "btnClose", QRect(578, 8, 16, 16), "cbtn-close");
    btnAbout = makeIconButton(dlg, "btnAbout", QRect(512, 8, 16, 16), "cbtn-information");
    btnMin = makeIconButton(dlg, "btnMin", QRect(555, 8, 16, 16), "cbtn-minimize");
    // This picture and labelLogo start empty; setupLogo fills them with either a checked custom
    // logo or the built-in one.
    labelRoundLogo = makeLabel(dlg, "labelRoundLogo", QRect(62, 38, 60, 61), "", "background:transparent;");
    labelLogo = makeLabel(dlg, "labelLogo", QRect(228, 40, 288, 40), "", "background:transparent;");
    labelUsr = makeLabel(dlg, "labelUsr", QRect(33, 101, 101, 20), "pli",
                         "background:transparent;\ncolor: rgb(255, 255, 255);");
    labelUsr->setAlignment(Qt::AlignCenter);
    toolBtnSetting =
        makeToolButton(dlg, "toolBtnSetting", QRect(0, 201, 171, 51), DlgMain::tr("Setting"), "setting.png");
    toolBtnHome = makeToolButton(dlg, "toolBtnHome", QRect(0, 150, 172, 51), DlgMain::tr("Home"), "home.png");
    toolBtnLog = makeToolButton(dlg, "toolBtnLog", QRect(0, 250, 172, 51), DlgMain::tr("Log"), "log.png");
    toolBtnQuit = makeToolButton(dlg, "toolBtnQuit", QRect(0, 300, 171, 51), DlgMain::tr("Quit"), "signout.png");
    labelBottomPic = makeLabel(dlg, "labelBottomPic", QRect(172, 240, 427, 134), "", "");
    labelBottomPic->setPixmap(QPixmap(":/AeroSpan/res/anim.png"));
    btnConnect = new QPushButton(DlgMain::tr("Connect"), dlg);
    btnConnect->setObjectName("btnConnect");
    btnConnect->setGeometry(468, 151, 110, 32);
    labelDownPic = makeLabel(dlg, "labelDownPic", QRect(228, 180, 6, 7), "", "");
    labelDownPic->setPixmap(QPixmap(":/AeroSpan/res/downnew.png"));
    labelDownKps = makeLabel(dlg, "labelDownKps", QRect(239, 173, 51, 20), "Kbps", "color: rgb(0, 211, 190);");
    // "--" stands for no connection. setConnStatus replaces it with "0" once connected, and
    // applyFlowSample with measured values from then on.
    labelDownSpeed = makeLabel(dlg, "labelDownSpeed", QRect(228, 145, 90, 30), "--",
                               "color: rgb(0, 211, 190);\nborder:0px;\nbackground-color: transparent;        ");
    labelUpPic = makeLabel(dlg, "labelUpPic", QRect(336, 180, 6, 7), "", "");
    labelUpPic->setPixmap(QPixmap(":/AeroSpan/res/upnew.png"));
    labelUpKps = makeLabel(dlg, "labelUpKps", QRect(347, 173, 55, 18), "Kbps", "color :rgb(132, 139, 255);\n");
    labelUpSpeed = makeLabel(dlg, "labelUpSpeed", QRect(336, 145, 90, 30), "--", "color :rgb(132, 139, 255);");
    for (QLabel *l : {labelDownSpeed, labelUpSpeed}) {
        QFont f = l->font();
        f.setPointSize(19);
        l->setFont(f);
    }
    labelTitleSetting =
        makeLabel(dlg, "labelTitleSetting", QRect(190, 10, 121, 18), DlgMain::tr("Setting"), "color: rgb(52, 58, 64);");
    labelTitleLog =
        makeLabel(dlg, "labelTitleLog", QRect(190, 10, 121, 18), DlgMain::tr("Log"), "color: rgb(52, 58, 64);");
    labelTitleAbout = makeLabel(dlg, "labelTitleAbout", QRect(190, 10, 101, 18), DlgMain::tr("About"), "");
    lineHome = makeLine(dlg, "lineHome", QRect(172, 119, 430, 2));
    lineHome->setMinimumSize(430, 1);
    lineTop = makeLine(dlg, "lineTop", QRect(172, 40, 430, 2));
    btnViewAll = new QPushButton(DlgMain::tr("View history"), dlg);
    btnViewAll->setObjectName("btnViewAll");
    btnViewAll->setGeometry(443, 3, 91, 26);
    const QString quitCss = "background:rgb(235,243,249);\nborder-radius:3px; \nborder: 1px solid rgb(178,184,187);";
    btnSwitchAccount = new QPushButton(DlgMain::tr("Switch Account"), dlg);
    btnSwitchAccount->setObjectName("btnSwitchAccount");
    btnSwitchAccount->setGeometry(280, 90, 201, 31);
    btnSwitchAccount->setStyleSheet(quitCss);
    btnQuitApp = new QPushButton(DlgMain::tr("Quit Application"), dlg);
    btnQuitApp->setObjectName("btnQuitApp");
    btnQuitApp->setGeometry(280, 140, 201, 31);
    btnQuitApp->setStyleSheet(quitCss);
    labelQuit = makeLabel(dlg, "labelQuit", QRect(190, 10, 121, 18), DlgMain::tr("Quit"), "");
    labelQuantumPic = makeLabel(dlg, "labelQuantumPic", QRect(225, 240, 16, 21), "", "");
    labelQuantumPic->setPixmap(QPixmap(":/AeroSpan/res/quantum.ico"));
    labelQuantumText = makeLabel(dlg, "labelQuantumText", QRect(245, 240, 291, 18), "",
                                 "color: rgb(0x99, 0x99, 0x99);\nborder:0px;\nbackground-color: transparent;        ");
    for (QObject *o : dlg->children()) {
        if (auto *w = qobject_cast<QWidget *>(o))
            w->raise();
    }
    // Connects slots named on_<object>_<signal> to the children that carry those object names, for
    // example on_btnConnect_clicked to btnConnect. It has to run after the widgets exist and are
    // named; renaming an object without its slot silently leaves the button dead.
    QMetaObject::connectSlotsByName(dlg);
}

// ---- construction -----------------------------------------------------------------------

DlgMain::DlgMain(QWidget *parent)
    : QDialog(parent), ui(new Ui_DlgMain), m_curStatus(DISCONNECTION), m_curStep(CONNECT_ORCH),
      m_connect2OrchReason(ipc::DisConnNormalReason), m_FirstAutoConnect(true), m_isReconnect(false),
      m_showPromptTemp(false), m_ClickCancelConnecting(false), m_MouseOverConnect(false), m_restartDPCount(0),
      m_HeartbeatInterval(10), m_mobileDetect(false), m_EnableQuantum(false), m_EnablePQC(false),
      m_NetworkFailure(false), m_StatusFailTime(0), m_ConnectSuccessStamp(0), m_HeartBeatSendFailed(false),
      m_LastUpSize(0), m_LastDownSize(0), m_LastTimeStamp(0), m_LastUpSpeed(0), m_LastDownSpeed(0),
      m_LastHtTimeStamp(kNoHeartbeat), m_subnetIpChange(false), m_isChPwPromptShowed(false), m_CheckInterval(30),
      m_reqOrchInterval(60), m_lastReqOrchUpgradeTime(QDateTime::currentDateTime()),
      m_lastReqOrchUpgradeSteadyMs(monotonicMs()), m_ForceUpgrade(false), m_DlgUpgrade(nullptr),
      m_CheckUpgradeTimer(nullptr), m_IpSetMode(99), m_resolvePending(0), m_resolveAttempt(0), m_curMenuItem(MENU_HOME),
      m_Tray(nullptr), m_Menu(nullptr), m_mobileDetectLabel(nullptr), m_OrchErrRes(OrchErrRes::getInstance()),
      m_loggingOut(false)
{
    // The widgets of the form come first, because setupLook and the panels created below are
    // placed relative to them or styled together with them.
    ui->setupUi(this);
    // Created before WidgetSetting, which receives the pointer and shares this prompt with the
    // window.
    promptWidge = new WidgetTopPrompt(this);
    m_LogModel = new QStandardItemModel(this);
    m_ScrollArea = new QScrollArea(this);
    m_SettingWidge = new WidgetSetting(this, promptWidge, this);
    connectDiagnosis(m_SettingWidge->diagnosis());
    m_AboutWidge = new WidgeAbout(this);
    m_DiagnosisResult = new WidgeDiagnoseResult(this);
    m_Diagnosis = new DiagnosisThread(false, this);
    connectDiagnosis(m_Diagnosis);
    m_Chronometer = new widgeChronometer(this);
    // Needs the form, log model, scroll area, settings, about and diagnosis panels and the
    // chronometer to exist, because it styles or positions them all.
    setupLook();

    // The login's own maintenance query leaves its notice interval for the first periodic one.
    const qint64 noticeTime = qApp->property("OrchUpgradeNoticeTime").toLongLong();
    // Without the property, toLongLong gives 0 and the default interval of 60 minutes stays.
    // Writing an invalid QVariant removes the property again, so the value is used once.
    if (noticeTime != 0) {
        m_reqOrchInterval = noticeTime;
        qApp->setProperty("OrchUpgradeNoticeTime", QVariant());
    }

    const QVariant allow = qApp->property("allowChangePass");
    // A missing allowChangePass property counts as permission; an explicit false hides the
    // password panel.
    m_SettingWidge->setChangePassWidgetVisible(!allow.isValid() || allow.toBool());
    connect(m_SettingWidge, &WidgetSetting::reportHttpErr, this, &DlgMain::reportHttpErr);
    connect(m_SettingWidge, &WidgetSetting::showOrchUpgradeDialog, this, &DlgMain::onShowOrchUpgradeDialog);
    connect(m_SettingWidge, &WidgetSetting::logoutRequested, this, &DlgMain::logout);
    connect(m_SettingWidge, &WidgetSetting::disconnectRequested, this, &DlgMain::disconnect);
    connect(m_SettingWidge, &WidgetSetting::diagnosisRequested, this, &DlgMain::closeDiagnosis);
    // Keeps the settings panel in step with the connection. setConnStatus emits the signal when
    // the connected state really changes, not on each call.
    connect(this, &DlgMain::connectedChanged, m_SettingWidge, &WidgetSetting::setConnected);
    connect(m_AboutWidge, &WidgeAbout::upgradeRequested, this, &DlgMain::popUpgradeDlg);
    const QString user = setting(ConfigUtil::USERNAME);
    qInfo("<DISPLAY> %s", qPrintable(tr("User ") + user + tr(" login successful")));
    // Shows the part before "@" and shortens it when it is longer than 11 characters:
    // "operations-team@lab" gives "operations-team", 15 characters, which is cut through leftWhole
    // and followed by "...". The full name stays in the settings and in the log line above.
    QString shown = user.section('@', 0, 0);
    if (shown.size() > 11)
        shown = Util::leftWhole(shown, 11) + "...";
    ui->labelUsr->setText(shown);

    // Creates a timer that is named, owned by the window and not yet started. The name is what
    // timerFor searches for. The timers repeat unless told otherwise, so slots meant to act once,
    // such as onWaitDpFailed, stop their timer themselves.
    auto makeTimer = [this](const char *name, int ms, void (DlgMain::*slot)()) {
        auto *t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(ms);
        connect(t, &QTimer::timeout, this, slot);
        return t;
    };
    m_StartBtnAnimTimer = makeTimer("m_StartBtnAnimTimer", 400, &DlgMain::onStartBtnAnimTick);
    // Limits to 90 seconds the time between a successful start command and the agent's own text on
    // the GUI socket.
    m_WaitAgentTimer = makeTimer("m_WaitAgentTimer", 90000, &DlgMain::onWaitDpFailed);
    // One tick drives both the heartbeat and the traffic sample. The heartbeat limits its own
    // rate, so this period is only the resolution at which it can be sent.
    m_StatCountTimer = makeTimer("m_StatCountTimer", 3000, &DlgMain::onStatusNotify);
    m_ConnectSlowWarningTimer = makeTimer("m_ConnectSlowWarningTimer", 40000, &DlgMain::showConnectionSlowWarning);
    m_CheckIpTimer = makeTimer("m_CheckIpTimer", 5000, &DlgMain::onCheckIp);
    m_HeartBeatSendFailedTimer = makeTimer("m_HeartBeatSendFailedTimer", 30000, &DlgMain::onHeartBeatSendFailed);
    m_closeDiagnoseTimer = makeTimer("m_closeDiagnoseTimer", 5000, &DlgMain::closeDiagnosis);
    // 30 minutes times 60000 gives 1,800,000 ms. The timer is single-shot, so whoever wants
    // another check has to start it again.
    m_CheckUpgradeTimer = makeTimer("m_CheckUpgradeTimer", m_CheckInterval * 60000, &DlgMain::onNextCheckUpgrade);
    m_CheckUpgradeTimer->setSingleShot(true);
    m_DlgUpgrade = new DlgUpgrade(this, true);

    // Replies to this manager's requests all arrive in netReply, which tells them apart by
    // m_curStep. The step must therefore be set before a request is sent. Heartbeats use a manager
    // of their own and do not pass through it.
    m_NetMgr = new QNetworkAccessManager(this);
    m_NetMgr->setTransferTimeout(kNetTimeoutMs);
    connect(m_NetMgr, &QNetworkAccessManager::finished, this, &DlgMain::netReply);

    if (QLocalServer *server = SingleApp::instance()->getLocalServer()) {
        connect(server, &QLocalServer::newConnection, this, &DlgMain::onSingleSocketConnect);
        // Texts that came during the sign-in wait in the server's queue.
        QTimer::singleShot(0, this, &DlgMain::onSingleSocketConnect);
    }

    showMenu(MENU_HOME);
    // Remembers the normal icon style so that showHideYellowDot can put it back after the notice
    // picture.
    aboutBtnCSS = ui->btnAbout->styleSheet();
    // Runs before the automatic connect below, so that an agent is not started on the database of
    // the account used before.
    checkAndClearDB();
    // Connects without a click by calling the button's slot directly; m_FirstAutoConnect makes
    // that first run log itself as a reconnection instead of a manual connect.
    on_btnConnect_clicked();
    m_DlgUpgrade->checkUpgrade(false);

    showRecoveryCodeDlg();
    // Gives the intranet label its position while keeping it hidden; setupMobileConnected later
    // reads that geometry to place the chronometer.
    setMobileDetectWidgetVisible(false);
    connect(monitor::MonitorDatapath::instance(), &monitor::MonitorDatapath::datapathVanished, this,
            &DlgMain::onDatapathVanished);
}

// Ends what would outlive the window: diagnosis runs, the datapath monitor, flow statistics and
// the log's pointer to the model. It does not stop the agent; that is the work of disconnect,
// which has to have run earlier.
DlgMain::~DlgMain()
{
    m_SettingWidge->releaseDiagnosis();
    DiagnosisThread::dispose(m_Diagnosis);
    monitor::MonitorDatapath::instance()->stop();
    QN_GetFlowStatisticsExit();
    // The model is a child of the window and is deleted after this body has run, so the log must
    // let go of it now or it would append to freed memory.
    Log::setLogModel(nullptr);
    OrchErrRes::release();
    // Frees only the struct of pointers. The widgets it names are children of the dialog and are
    // deleted with it.
    delete ui;
}

void DlgMain::setupLook()
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowTitle(kProduct);
    // In a bitmap used as a mask, white pixels are transparent and black ones are opaque. The
    // bitmap starts fully white and the rounded rectangle drawn in black is the part of the window
    // that stays visible.
    QBitmap bmp(size());
    bmp.fill(Qt::white);
    QPainter p(&bmp);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(bmp.rect(), 1, 1);
    // The painter has to let go of the bitmap before setMask uses it.
    p.end();
    setMask(bmp);
    ui->leftBk->setStyleSheet(QString("QLabel#leftBk {border: 0px;background-color: qlineargradient(x1:0, y1:0, "
                                      "x2:0, y2:1, stop:0 %1, stop:1 %2);}")
                                  .arg(kGradFrom, kGradTo));
    ui->btnConnect->setStyleSheet(QString(kConnectCss).arg(kGradFrom, kGradTo));
    ui->btnConnect->setDefault(true);
    ui->btnConnect->setCursor(Qt::PointingHandCursor);
    // The hover attribute makes Qt send the HoverEnter and HoverLeave events that eventFilter
    // turns into m_MouseOverConnect, which in turn makes the button read "Cancel" while
    // connecting.
    ui->btnConnect->setAttribute(Qt::WA_Hover);
    ui->btnConnect->installEventFilter(this);
    const QString toolCss = QString("QToolButton{padding-top:9px;padding-bottom:7px;border:0px;background-color: "
                                    "transparent;color: rgb(255, 255, 255);}QToolButton:checked{background-color: "
                                    "%1;}QToolButton:hover{background-color: %2;}QToolButton:pressed{background-"
                                    "color: %3;}")
                                .arg("rgb(17,142,184)", "rgb(17,142,184)", "rgb(17,142,184)");
    for (QToolButton *b : {ui->toolBtnHome, ui->toolBtnSetting, ui->toolBtnLog, ui->toolBtnQuit}) {
        b->setCheckable(true);
        b->setStyleSheet(toolCss);
    }
    // The shortcut takes Escape before the dialog's default handling, which would reject and close
    // the window. It opens the Quit page instead.
    ui->toolBtnQuit->setShortcut(QKeySequence(Qt::Key_Escape));
    for (QPushButton *b : {ui->btnAbout, ui->btnClose, ui->btnMin})
        b->setCursor(Qt::PointingHandCursor);
    ui->listViewLog->setItemDelegate(new CustomDelegate(ui->listViewLog));
    ui->listViewLog->setModel(m_LogModel);
    // From here on, log lines can appear in the list on the Log page; the destructor undoes this.
    Log::setLogModel(m_LogModel);
    ui->listViewLog->verticalScrollBar()->setStyleSheet(QString(kScrollCss).arg(6).arg(0));
    m_ScrollArea->setGeometry(172, 70, 428, 291);
    m_ScrollArea->setFixedSize(428, 291);
    m_ScrollArea->setFrameShape(QFrame::NoFrame);
    m_ScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_ScrollArea->setWidgetResizable(true);
    m_ScrollArea->verticalScrollBar()->setStyleSheet(QString(kScrollCss).arg(14).arg(8));
    // The scroll area takes over the settings widget as its child, so the widget is shown inside
    // it and no longer directly on the window. showMenu therefore switches both.
    m_ScrollArea->setWidget(m_SettingWidge);
    m_DiagnosisResult->setGeometry(177, 5, 232, 92);
    m_DiagnosisResult->hide();
    m_AboutWidge->setGeometry(172, 40, 428, 335);
    placeChronometerHome();
    m_Chronometer->hide();
    setupLogo();
    initSysTray();
    initMobileDetectUI();
}

// The agent connection shows the clock below the download arrow: the arrow lies at 228,180, so the
// clock goes to 228,200. Intranet mode moves it, and setupMobileDisConnected calls this to bring
// it back.
void DlgMain::placeChronometerHome()
{
    m_Chronometer->setGeometry(ui->labelDownPic->x(), ui->labelDownPic->y() + 20, 98, 34);
}

// Looks at the window's own children and not deeper, so a timer of the same name inside a panel is
// not returned. The result is null when no timer has that name.
QTimer *DlgMain::timerFor(const char *name) const
{
    return findChild<QTimer *>(name, Qt::FindDirectChildrenOnly);
}

// ---- connection controller --------------------------------------------------------------

void DlgMain::setConnStatus(CONN_STATUS status)
{
    // Accepted transitions: disconnected to connecting; connecting to connected, disconnecting or
    // disconnected; connected to disconnecting or disconnected; disconnecting to disconnected. A
    // request outside this table leaves m_curStatus alone without an error, so a caller that
    // depends on the result has to look at m_curStatus.
    const bool wasConnected = isConnected();
    // Happens even when the requested transition is refused below, so the warning timer has to be
    // started after the call that enters CONNECTING, not before it.
    m_ConnectSlowWarningTimer->stop();
    // The quantum notice is taken down first and comes back through updateQuantumUI, for a
    // connection that has the feature.
    ui->labelQuantumPic->hide();
    ui->labelQuantumText->hide();
    switch (m_curStatus) {
    case DISCONNECTION:
        if (status == CONNECTING) {
            changeStartBtnStatus(CONNECTING);
            m_curStatus = CONNECTING;
        }
        break;
    case CONNECTING:
        if (status == CONNECTION) {
            const QString text = m_mobileDetect ? QString(kProduct) + tr(" is connected. In intranet mode, the tunnel "
                                                                         "is only established by an intranet CPE")
                                                : QString(kProduct) + tr(" is connected");
            promptWidge->showPrompt(WidgetTopPrompt::SHOW_SUCCESS, text, false);
            changeStartBtnStatus(CONNECTION);
            m_curStatus = CONNECTION;
            m_Chronometer->start();
            // The clock runs on whatever page is open but is visible on the two home pages;
            // showMenu applies the same rule when the page changes.
            m_Chronometer->setVisible(m_curMenuItem == MENU_HOME || m_curMenuItem == MENU_INTRANET);
            ui->labelDownSpeed->setText("0");
            ui->labelUpSpeed->setText("0");
            qInfo("<DISPLAY> %s", qPrintable(tr("NOTICE Connected")));
            updateQuantumUI();
        } else if (status == DISCONNECTION) {
            // An attempt that fails or is cancelled ends here. The speed labels need no reset,
            // because they leave "--" only once a connection is up.
            changeStartBtnStatus(DISCONNECTION);
            m_curStatus = DISCONNECTION;
            m_Chronometer->stop();
        } else if (status == DISCONNECTING) {
            changeStartBtnStatus(DISCONNECTING);
            m_curStatus = DISCONNECTING;
        }
        break;
    case CONNECTION:
    case DISCONNECTING:
        if (m_curStatus == CONNECTION && status == DISCONNECTING) {
            changeStartBtnStatus(DISCONNECTING);
            m_curStatus = DISCONNECTING;
            // The clock stops when the teardown begins, so the time spent waiting for the
            // orchestrator's answer is not counted.
            m_Chronometer->stop();
        } else if (status == DISCONNECTION) {
            // The address check belongs to a running connection; left running, it could ask for a
            // reconnection after the end.
            m_CheckIpTimer->stop();
            changeStartBtnStatus(DISCONNECTION);
            m_curStatus = DISCONNECTION;
            m_Chronometer->stop();
            resetSpeedLabels("--");
        }
        break;
    }
    // Intranet mode belongs to a connection: an attempt that ends before its intranet connection
    // is up (a failed filter download, a file that cannot be written, a cancel) leaves it too, or
    // Home would show the intranet notice without the speed read-outs while disconnected.
    if (m_curStatus == DISCONNECTION && m_mobileDetect)
        setupMobileDisConnected();
    // Compared with the value taken on entry, so a failed attempt, which goes from connecting to
    // disconnected, emits nothing and listeners see real changes only.
    if (isConnected() != wasConnected)
        emit connectedChanged(isConnected());
}

// Sets both numbers and puts the units back to "Kbps", because applyFlowSample may have left a
// larger unit next to the old number.
void DlgMain::resetSpeedLabels(const char *number)
{
    ui->labelDownSpeed->setText(number);
    ui->labelUpSpeed->setText(number);
    ui->labelDownKps->setText("Kbps");
    ui->labelUpKps->setText("Kbps");
}

// Touches the button and its animation alone; setConnStatus changes m_curStatus itself right after
// the call.
void DlgMain::changeStartBtnStatus(CONN_STATUS status)
{
    QPushButton *b = ui->btnConnect;
    switch (status) {
    case CONNECTING:
        b->setText(tr("Connecting"));
        // The button stays usable while connecting, because a click at this point is the way to
        // cancel.
        b->setEnabled(true);
        m_StartBtnAnimTimer->start();
        break;
    case CONNECTION:
        m_StartBtnAnimTimer->stop();
        b->setText(tr("Stop"));
        b->setEnabled(true);
        b->setStyleSheet(kStopCss);
        break;
    case DISCONNECTION:
        m_StartBtnAnimTimer->stop();
        b->setEnabled(true);
        b->setText(tr("Connect"));
        b->setStyleSheet(QString(kConnectCss).arg(kGradFrom, kGradTo));
        break;
    case DISCONNECTING:
        m_StartBtnAnimTimer->start();
        // Locked while disconnecting, so that a further click cannot start something before the
        // teardown has been answered.
        b->setEnabled(false);
        b->setText(tr("Disconnecting"));
        break;
    }
}

void DlgMain::onStartBtnAnimTick()
{
    QPushButton *b = ui->btnConnect;
    const QString text = b->text();
    // Counts the dots in the text as its only state: "Connecting", ".", "..", "..." and back to
    // the bare word, one step per 400 ms tick. When the mouse leaves the button the text is still
    // "Cancel", which has no dot, so the next tick starts again at "Connecting.".
    if (m_curStatus == DISCONNECTING) {
        b->setText(text.contains("...") ? tr("Disconnecting") : text + ".");
    } else if (m_curStatus == CONNECTING) {
        if (m_MouseOverConnect) {
            b->setText(tr("Cancel"));
        } else if (text.contains("...")) {
            b->setText(tr("Connecting"));
        } else if (!text.contains('.')) {
            b->setText(tr("Connecting") + ".");
        } else {
            b->setText(text + ".");
        }
    }
}

bool DlgMain::finishCancelConnect()
{
    // The checkpoint that each later step of an attempt calls first. When a cancel was requested
    // it ends the attempt and returns true, and the caller must then return without going on. The
    // flag stays set until the next connect clears it, so a reply that arrives later is stopped as
    // well.
    if (!m_ClickCancelConnecting)
        return false;
    setConnStatus(DISCONNECTION);
    return true;
}

void DlgMain::startDiagnosis(int triggerType)
{
    // Passes the connection state at this moment together with the reason for the run. Type 1 is
    // used where an orchestrator reply carried an orch-logfile header; the connect button passes
    // the stored type.
    m_Diagnosis->startRun(isConnected(), triggerType);
}

void DlgMain::connectDiagnosis(DiagnosisThread *thread)
{
    // The dialog signals use a blocking queued connection: the diagnosis thread sleeps until the
    // window's slot, dialog included, has returned. This works only while the signals come from
    // another thread; emitted from the GUI thread they would deadlock.
    connect(thread, &DiagnosisThread::notifyLogout, this, &DlgMain::logout);
    connect(thread, &DiagnosisThread::showKickedoutDialog, this, &DlgMain::onShowKickedoutDialog,
            Qt::BlockingQueuedConnection);
    connect(thread, &DiagnosisThread::showChangePassDialog, this, &DlgMain::onShowChangePassDialog,
            Qt::BlockingQueuedConnection);
    connect(thread, &DiagnosisThread::showLdapChangeDialog, this, &DlgMain::onShowLdapChangeDialog,
            Qt::BlockingQueuedConnection);
    // The maintenance dialog of the window, where this build has it.
    const char *upgradeSlot = "onShowOrchUpgradeDialog(OrchUpgradeReply,NoticeType)";
    // Looks the slot up by its signature text, so the connection is made at run time and a changed
    // parameter type would simply leave it out. The text has to match the slot's normalized
    // signature, without a space after the comma.
    if (metaObject()->indexOfSlot(upgradeSlot) >= 0)
        connect(thread, SIGNAL(showOrchUpgradeDialog(OrchUpgradeReply, NoticeType)), this,
                SLOT(onShowOrchUpgradeDialog(OrchUpgradeReply, NoticeType)), Qt::BlockingQueuedConnection);
    connect(thread, &DiagnosisThread::resultReady, this, &DlgMain::showDiagnosisResult);
}

void DlgMain::showDiagnosisResult(bool networkOK, bool orchOK, bool resetPassword)
{
    // The run is over, so 401 replies lead to a sign-out again and the settings page can start
    // another diagnosis.
    m_SettingWidge->setDisable401(false);
    m_SettingWidge->resetDiagnosis();
    // A password dialog is already open and will end in a sign-out, so the result panel would be
    // of no use.
    if (m_isChPwPromptShowed)
        return;
    if (resetPassword) {
        closeAllPopupDlg();
        // exec runs a nested event loop in which the window may be destroyed. The guarded pointer
        // becomes null in that case, and no member may be touched afterwards.
        QPointer<DlgMain> self(this);
        auto *prompt = new DlgChangePassPrompt(this);
        // Set while the dialog is open, so a second result arriving in its event loop returns at
        // the top instead of stacking another dialog.
        m_isChPwPromptShowed = true;
        prompt->setDlgContent(tr("Password has been changed,please log in again."));
        prompt->exec();
        delete prompt;
        if (!self)
            return;
        m_isChPwPromptShowed = false;
        logout(false, false, false, true);
        return;
    }
    m_DiagnosisResult->setDiagnoseResult(networkOK, orchOK);
    m_DiagnosisResult->show();
    m_DiagnosisResult->raise();
    // Hides the panel after 5 seconds through closeDiagnosis, unless something closes it earlier.
    m_closeDiagnoseTimer->start();
}

void DlgMain::on_btnConnect_clicked()
{
    // Besides the button, the constructor and netReply call this slot directly, for the first
    // connect and for a reconnection. What it does depends on m_curStatus: stop, cancel, nothing
    // while disconnecting, or connect.
    int triggerType = ConfigUtil::getvalue(ConfigUtil::DIAGNOSIS_TRIGGER_TYPE, -1).toInt();
    const int diagFail = ConfigUtil::getvalue(ConfigUtil::DIAGNOSIS_FAIL, 0).toInt();
    // -1 means that no type is stored. When a diagnosis failure is on record the missing type
    // becomes 0, so a run started below has a valid reason.
    if (diagFail != 0 && triggerType == -1) {
        qDebug("%s", qPrintable(tr("Get last diagnostic type failed. using default value: 0(triggered by client)")));
        triggerType = 0;
    }
    const QString confirmText = tr("Are you sure to stop ") + kProduct + " ?";
    if (m_curStatus == CONNECTION || m_curStatus == CONNECTING) {
        // Taken before the question is asked, because the connection can change its state while
        // the dialog is open.
        const bool wasConnected = m_curStatus == CONNECTION;
        QPointer<DlgMain> self(this);
        auto *dlg = new dlgStopPrompt(confirmText, this);
        // Kept so that closeAllPopupDlg can reject the question when the session ends underneath
        // it; the result is then not Accepted and nothing is stopped here.
        m_PStopPrompt = dlg;
        const int result = dlg->exec();
        delete dlg;
        if (!self)
            return;
        if (wasConnected) {
            if (result == QDialog::Accepted) {
                qInfo("<DISPLAY> %s", qPrintable(tr("Manual stop triggered")));
                promptWidge->hidePrompt();
                disconnect(true, ipc::DisConnNormalReason);
            }
            // Runs whichever way the question was answered, provided a failed diagnosis is on
            // record.
            if (diagFail == 1)
                startDiagnosis(triggerType);
        } else if (result == QDialog::Accepted) {
            qInfo("<DISPLAY> %s", qPrintable(tr("Manual cancel triggered")));
            promptWidge->hidePrompt();
            // The connection may have come up while the question was open. There is then no
            // attempt left to cancel, and the else branch takes an ordinary connection down.
            if (m_curStatus != CONNECTION) {
                // The flag is set before the state changes. Steps already under way cannot be
                // recalled; they find the flag at their next checkpoint and end the attempt there.
                m_ClickCancelConnecting = true;
                setConnStatus(DISCONNECTING);
                // While waiting for the agent no network reply is due that would notice the flag,
                // so the cancel is completed on the spot. finishCancelConnect has already set
                // DISCONNECTION, which makes the following disconnect stop the agent without
                // sending the orchestrator a notice.
                if (m_WaitAgentTimer->isActive()) {
                    finishCancelConnect();
                    qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled during waiting agent")));
                    m_WaitAgentTimer->stop();
                    disconnect(true, ipc::DisConnNormalReason);
                }
            } else {
                disconnect(true, ipc::DisConnNormalReason);
            }
        }
        return;
    }
    if (m_curStatus == DISCONNECTING)
        return;
    // Clears the cancel of an earlier attempt; without this, the first checkpoint of the new
    // attempt would end it at once.
    m_ClickCancelConnecting = false;
    m_SettingWidge->setDisable401(false);
    if (m_FirstAutoConnect || m_isReconnect) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Reconnecting")));
        m_isReconnect = false;
    } else {
        qInfo("<DISPLAY> %s", qPrintable(tr("Manual connect triggered")));
    }
    m_FirstAutoConnect = false;
    // m_showPromptTemp lets a message that is already on show survive one connect; it is cleared
    // right after use.
    if (!m_showPromptTemp)
        promptWidge->hidePrompt();
    m_showPromptTemp = false;
    setConnStatus(CONNECTING);
    if (diagFail == 1)
        startDiagnosis(triggerType);
    // Started after setConnStatus(CONNECTING), because that call stops this timer.
    m_ConnectSlowWarningTimer->start();
    validateAndConnect(m_connect2OrchReason);
}

void DlgMain::validateAndConnect(ipc::DisconnectTypeReason reason)
{
    // Remembers the address the connection is made from; onCheckIp compares later readings with
    // it.
    m_curClientIp = Util::getNICIp();
    ipc::Connect2OrchParams params;
    params.customerId = setting(ConfigUtil::CUSTOMERID);
    params.reason = reason;
    // The callbacks can run after the window is gone, so they hold a guarded pointer instead of
    // this.
    QPointer<DlgMain> self(this);
    ipc::OrchIpc::instance()->connect2Orch(
        params,
        [self](const QByteArray &body) {
            if (self)
                self->connectReplied(body, ipc::OrchIpc::instance()->currentReply());
        },
        [self](const QByteArray &body, QNetworkReply *reply) {
            if (!self)
                return;
            // A 502 is taken as a sign that the orchestrator may be under maintenance, so its
            // notice is queried instead of showing a plain HTTP error.
            if (reply != nullptr && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 502) {
                self->_queryOrchUpgradeWhen502();
                self->setConnStatus(DISCONNECTION);
                return;
            }
            self->setConnStatus(DISCONNECTION);
            self->reportHttpErr(body, reply);
        });
}

void DlgMain::connectReplied(const QByteArray &body, QNetworkReply *reply)
{
    // First checkpoint of an attempt: a cancel during the request is honoured before any file is
    // written or agent started.
    if (finishCancelConnect()) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled during connection orchestrator")));
        return;
    }
    if (reply != nullptr && !reply->rawHeader("orch-logfile").isEmpty())
        startDiagnosis(1);
    qInfo("<DISPLAY> %s", qPrintable(tr("NOTICE Connect event requested successfully")));
    qDebug("Orch result received: %s", Util::maskSecrets(body).constData());
    // Fields the reply lacks fall back to defaults: an empty heartbeat address, a 10 second
    // interval, no intranet mode. The address matters later, since heartBeat treats anything that
    // is not https as a failed heartbeat.
    m_HeartbeatUrl = JsonUtil::getQString(body, "heartbeatUrl", "");
    m_HeartbeatInterval = JsonUtil::getInt(body, "heartbeatInterval", 10);
    m_AssignIP = JsonUtil::getQString(body, "lanAssignIp", "");
    m_OrchDomain = JsonUtil::getArrayToString(body, "orchDomains");
    ConfigUtil::writeValue(ConfigUtil::CPE_ID, JsonUtil::getId32(body, "cpeId", -1));
    // Decides the rest of the attempt: true means an intranet connection without an agent, false
    // means quiltnet is started once the filter is in place. setConnStatus resets it when the
    // connection ends.
    m_mobileDetect = JsonUtil::getBool(body, "mobileDetect", false);
    QString detectText = JsonUtil::getQString(body, "mobileDetectFailed", "");
    m_EnableQuantum = JsonUtil::getBool(body, "enableQuantum", false);
    m_EnablePQC = JsonUtil::getBool(body, "enablePQC", false);
    if (!chineseUi())
        detectText = JsonUtil::getQString(body, "mobileDetectFailedEn", "");
    qInfo("<DISPLAY> %s", qPrintable(detectText));
    // The configuration has to be on disk before the filter step, because that step may start the
    // agent straight away.
    if (!saveConfig(body)) {
        setConnStatus(DISCONNECTION);
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6018 Failed to save configuration file, contact your network administrator"), true);
        return;
    }
    // Needs the host names that saveConfig has just collected, and comes before the filter step so
    // that the lookups run while the filter is being downloaded.
    _getCommServIp();
    _checkNeedDownloadIpFilter(body);
}

void DlgMain::reConnect(ipc::DisconnectTypeReason reason)
{
    // Only the first half of a reconnection. From a live connection, disconnect posts a notice;
    // when its reply arrives, netReply finds the "reconnect" property and calls the connect slot.
    // The reply comes through the event loop, so setting the property after the call is early
    // enough.
    disconnect(true, reason);
    m_isReconnect = true;
    setProperty("reconnect", true);
}

void DlgMain::onCheckIp()
{
    const QString ip = Util::getNICIp();
    // An empty reading means that no address is known just now, for example while the network
    // changes over, and does not count as a change. A reconnection takes two known addresses that
    // differ.
    if (!ip.isEmpty() && !m_curClientIp.isEmpty() && ip != m_curClientIp) {
        // This reason goes out with the next connect request, while the one passed to reConnect
        // goes out with the disconnect notice.
        m_connect2OrchReason = ipc::DisConnNormalReason;
        reConnect(ipc::DisConnAbnormalReason);
    }
}

void DlgMain::onDatapathVanished()
{
    monitor::MonitorDatapath::instance()->stop();
    // Two restarts are allowed. With the counter at 0 and then 1 it rises and a reconnection
    // follows; the third exit finds 2, gives up and sets the counter back to 0.
    if (m_restartDPCount > 1) {
        qDebug("The datapath process has exited, the number of restarts has exceeded, and it cannot be restarted.");
        m_restartDPCount = 0;
        return;
    }
    ++m_restartDPCount;
    qDebug("The datapath process has exited, try to restart.");
    m_connect2OrchReason = ipc::DisConnNormalReason;
    reConnect(ipc::DisConnAbnormalReason);
}

void DlgMain::onWaitDpFailed()
{
    // The timer repeats, so without this the error would come back every 90 seconds.
    m_WaitAgentTimer->stop();
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                            tr("6010 Unable to receive the notification of finish sending messages from the server, "
                               "please check your network connections."),
                            true);
    // The start command succeeded earlier, so an agent may be running although it sent nothing. It
    // is stopped before the window reports itself disconnected.
    stopDP();
    setConnStatus(DISCONNECTION);
}

void DlgMain::onHeartBeatSendFailed()
{
    // Reached 30 seconds after the first failed heartbeat of an intranet connection, if no
    // successful one stopped the timer meanwhile. The watch is reset so that the next connection
    // begins with a clean one.
    m_HeartBeatSendFailedTimer->stop();
    m_HeartBeatSendFailed = false;
    setConnStatus(CONNECTING);
    m_connect2OrchReason = ipc::DisConnNormalReason;
    reConnect(ipc::DisConnAbnormalReason);
}

void DlgMain::showConnectionSlowWarning()
{
    // One warning per attempt: the repeating timer is stopped as soon as it fires. The attempt
    // itself goes on.
    m_ConnectSlowWarningTimer->stop();
    promptWidge->hidePrompt();
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_WARNING,
                            tr("Your network may be slow. Still connecting, please wait"), true);
}

// ---- agent configuration file -----------------------------------------------------------

bool DlgMain::addressAllowed(const QString &address)
{
    // Compiled once and reused for later calls. An empty address matches too, so a reply without
    // commuServerAddr is not refused for that reason.
    static const QRegularExpression allowed("^[A-Za-z0-9.:\\-\\[\\]]*$");
    return allowed.match(address).hasMatch();
}

bool DlgMain::saveConfig(const QByteArray &reply)
{
    // Ids are 32-bit unsigned: read as int, those from 2^31 up were written as 0 and the agent
    // refused the file.
    const qint64 orchId = JsonUtil::getId32(reply, "orchId", 0);
    // Read with a 32-bit unsigned range in a 64-bit value; a missing id is written to the file as
    // 0.
    const qint64 cpeId = JsonUtil::getId32(reply, "cpeId", 0);
    const qint64 customerId = JsonUtil::getId32(reply, "customerId", 0);
    const QJsonArray candidates = JsonUtil::getArray(reply, "candidateCommServers");
    const QString comm = JsonUtil::getQString(reply, "commuServerAddr", "");
    qDebug("orchId=%lld, cpeId=%lld, customer ID=%lld, comm=%s", static_cast<long long>(orchId),
           static_cast<long long>(cpeId), static_cast<long long>(customerId), qPrintable(comm));
    // Both lists describe the current attempt. Left filled, the servers of an earlier reply would
    // end up in this attempt's filter.
    m_commServHost.clear();
    m_commServIp.clear();
    // The agent reads one address per line: an address carrying anything beyond a host name
    // or literal and its port (a line feed would add lines of its own) is refused whole.
    QStringList backups;
    for (const QJsonValue &v : candidates)
        backups << v.toString();
    QStringList all = backups;
    all << comm;
    // All addresses, backups and main one alike, are checked before the old file is touched, so a
    // refused reply leaves the previous file as it was.
    for (const QString &a : qAsConst(all)) {
        if (!addressAllowed(a)) {
            qCritical("<DISPLAY> %s", qPrintable(tr("Refused a comm-server address with characters other than "
                                                    "letters, digits and .:-[]")));
            return false;
        }
    }
    const QString path = Util::programDir() + "/zovorivu.conf";
    QFile file(path);
    // The old file is removed rather than overwritten. If that fails, the attempt ends here
    // instead of running the agent on stale settings.
    if (file.exists() && !file.remove()) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Can not remove ") + path));
        return false;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Can not open ") + path));
        return false;
    }
    // The main server's host goes first. The port is left out of this list, since its entries are
    // looked up by name.
    m_commServHost << Util::trimmedHost(comm);
    QByteArray text;
    text += "orchid=" + QByteArray::number(orchId) + "\n";
    text += "cpeid=" + QByteArray::number(cpeId) + "\n";
    text += "customerid=" + QByteArray::number(customerId) + "\n";
    text += "commaddr=" + comm.toLocal8Bit() + "\n";
    // Each backup address gets its own line in the file, but a host is listed once for the lookup:
    // two addresses that trim to the same host give two bakcommaddr lines and one name.
    for (const QString &b : backups) {
        const QString host = Util::trimmedHost(b);
        if (!m_commServHost.contains(host))
            m_commServHost << host;
        text += "bakcommaddr=" + b.toLocal8Bit() + "\n";
    }
    // A short write or a failed flush counts as failure. Without the flush, a full disk might show
    // up only when the file is closed, where nothing checks for it.
    const bool ok = file.write(text) == text.size() && file.flush();
    file.close();
    if (!ok) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Can not open ") + path));
        return false;
    }
    qInfo("<DISPLAY> %s", qPrintable(tr("Save data path configuration successfully")));
    return true;
}

// ---- service start and stop -------------------------------------------------------------

int DlgMain::runServiceCommand(const QStringList &args, const char *what, const QByteArray &input)
{
    // Runs quiltnet and waits for it, blocking the GUI thread meanwhile. Returns 0 on success, the
    // command's own exit code, or a negative errno value: -ENOENT when it did not start,
    // -ETIMEDOUT when it hung, -EINTR when it crashed. The token is read so that it can be masked
    // in the output that gets logged.
    const QString token = setting(ConfigUtil::TOKEN);
    auto masked = [&token](QByteArray text) {
        if (!token.isEmpty())
            text.replace(token.toUtf8(), "***");
        return text.trimmed();
    };
    QProcess proc;
    proc.setProgram(Util::programDir() + "/quiltnet");
    proc.setArguments(args);
    // Keeps the error output apart from the normal one, so the two are logged one after the other
    // and not mixed.
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start();
    int code;
    if (!proc.waitForStarted(commandTimeoutMs)) {
        qWarning("<DISPLAY> %s", qPrintable(tr("Failed to run ") + proc.program() + ": " + proc.errorString()));
        return -ENOENT;
    }
    if (!input.isEmpty())
        proc.write(input);
    // Closing the input tells the command that nothing more will come; one that reads to the end
    // of its input would otherwise wait until the timeout.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(commandTimeoutMs)) {
        // A command that hangs has not done its work: stop it and count the attempt as failed.
        proc.kill();
        // Gives the killed process up to 3 seconds to be collected before its output is read and
        // the QProcess is destroyed.
        proc.waitForFinished(3000);
        qWarning("<DISPLAY> %s %s", what, qPrintable(tr("did not finish in time and was stopped")));
        code = -ETIMEDOUT;
    } else {
        // After a crash the exit code has no meaning, so a fixed negative value takes its place
        // and cannot be mistaken for success.
        code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -EINTR;
    }
    // The command's output is logged for failures alone, with the token replaced by "***".
    if (code != 0) {
        qInfo("%s%s", "<DISPLAY> ", masked(proc.readAllStandardError()).constData());
        qInfo("%s%s", "<DISPLAY> ", masked(proc.readAllStandardOutput()).constData());
    }
    return code;
}

int DlgMain::startDP()
{
    qInfo("<DISPLAY> %s", qPrintable(tr("Start connecting")));
    const QString serial = Util::getSerial();
    qInfo("<DISPLAY> %s",
          qPrintable(tr("Username:") + setting(ConfigUtil::USERNAME) + " Customer ID:" + customerText() +
                     " Serial Number:" + Util::leftWhole(serial, 12) + " Connect Mode:Native"));
    // The token goes on standard input: anyone may read a command line in /proc.
    const QStringList args = {"-S", serial, "-T", "-", "-R", m_OrchDomain, "-D", "start"};
    // The line feed ends the token on standard input, matching the "-" given after -T. A result of
    // 0 says that the command succeeded, not that the tunnel is up; that news comes later as a
    // type 0 text in handleSocketText.
    const int code = runServiceCommand(args, "start", setting(ConfigUtil::TOKEN).toUtf8() + "\n");
    // Shows the error but leaves the connection state alone; callers set DISCONNECTION when the
    // result is not 0.
    if (code != 0)
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6021 Failed to load executable file Datapath, please try again."), true);
    return code;
}

void DlgMain::stopDP()
{
    qInfo("<DISPLAY> %s", qPrintable(tr("Stop data path")));
    // A failed stop is shown to the user with its code and not returned, so disconnect carries on
    // and the window does not stay stuck in the old state.
    const int code = runServiceCommand({"-D", "stop"}, "stop");
    if (code != 0 && promptWidge != nullptr)
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, tr("6019 Failed to stop DP(%1)").arg(code), true);
}

// Takes the connection down. The name hides QObject::disconnect inside this class, so unhooking a
// signal here needs the qualified name.
void DlgMain::disconnect(bool notifyOrch, ipc::DisconnectTypeReason reason)
{
    // Sampling ends before the agent does; a tick in between would read a vanishing datapath and
    // count it as a failure.
    m_StatCountTimer->stop();
    monitor::MonitorDatapath::instance()->stop();
    QN_GetFlowStatisticsExit();
    // An intranet connection has no agent to stop. The flag has to be read before the call,
    // because setupMobileDisConnected clears it.
    if (m_mobileDetect)
        setupMobileDisConnected();
    else
        stopDP();
    // The orchestrator is told only about a connection that was up. The state then stays at
    // DISCONNECTING until netReply gets the answer, or an error; in the other cases the end is
    // immediate.
    if (notifyOrch && m_curStatus == CONNECTION) {
        setConnStatus(DISCONNECTING);
        const QString authUrl = setting(ConfigUtil::AUTHURL);
        // Replaces the last path segment of the sign-in address: ".../api/login" becomes
        // ".../api/disconnect". An address without any slash is used unchanged.
        const int slash = authUrl.lastIndexOf('/');
        const QString url = slash < 0 ? authUrl : authUrl.left(slash) + "/disconnect";
        // Set before the post, so that netReply treats the answer as the end of the connection.
        m_curStep = DISCONNECT_NOTIFY_ORCH;
        const QNetworkRequest req = orchJsonRequest(url);
        QJsonObject body;
        body.insert("customerId", setting(ConfigUtil::CUSTOMERID).toInt());
        body.insert("mobileVersion", QN_CLIENT_VERSION);
        body.insert("sn", Util::getSerial());
        body.insert("mobileActionLogType", static_cast<int>(reason));
        m_NetMgr->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    } else {
        setConnStatus(DISCONNECTION);
        qInfo("<DISPLAY> %s", qPrintable(tr("Disconnected")));
    }
}

void DlgMain::checkAndClearDB()
{
    // The OLD_ keys name the account that the database on disk was last used with. A different
    // customer or a different user is enough to discard it, so one account's agent data does not
    // carry over to the next.
    const QString oldCustomer = setting(ConfigUtil::OLD_CUSTOMERID);
    const QString oldUser = setting(ConfigUtil::OLD_USERNAME);
    const QString customer = setting(ConfigUtil::CUSTOMERID);
    const QString user = setting(ConfigUtil::USERNAME);
    if (customer == oldCustomer && user == oldUser)
        return;
    qDebug("<DISPLAY> Clear Datapath DB:PersistentConf.db Old customer:%s old username:%s new customer:%s new "
           "useranme:%s",
           qPrintable(oldCustomer), qPrintable(oldUser), qPrintable(customer), qPrintable(user));
    const QString path = Util::programDir() + QDir::separator() + "PersistentConf.db";
    // A missing file is normal and skipped quietly; a failed removal is logged and does not keep
    // the window from opening.
    if (QFile::exists(path) && !QFile::remove(path))
        qDebug("<DISPLAY> Failed to clear Datapath DB:%s", qPrintable(path));
    ConfigUtil::writeValue(ConfigUtil::OLD_CUSTOMERID, customer);
    ConfigUtil::writeValue(ConfigUtil::OLD_USERNAME, user);
}

// ---- GUI socket reader ------------------------------------------------------------------

void DlgMain::onSingleSocketConnect()
{
    // Also called once from the constructor by a zero timer, when the queue may be empty or hold
    // several connections.
    QLocalServer *server = SingleApp::instance()->getLocalServer();
    if (server == nullptr)
        return;
    // Empties the whole queue, because one signal may stand for more than one waiting connection.
    while (server->hasPendingConnections()) {
        QLocalSocket *s = server->nextPendingConnection();
        if (s == nullptr)
            break;
        // The window becomes the owner, so the socket goes away with the window that handles it.
        s->setParent(this);
        connect(s, &QLocalSocket::readyRead, this, &DlgMain::onSingleSocketRead);
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        // Data that arrived before the slot was connected would not be announced again until more
        // came. Emitting readyRead by hand, queued, hands it to the normal reader.
        if (s->bytesAvailable() > 0)
            QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
    }
}

void DlgMain::onSingleSocketRead()
{
    // The socket is known through sender(), so this slot works only when called by a signal;
    // called directly, it returns without reading.
    auto *s = qobject_cast<QLocalSocket *>(sender());
    if (s == nullptr)
        return;
    const QByteArray text = s->readAll();
    if (text.isEmpty())
        return;
    handleSocketText(text);
}

int DlgMain::socketTextType(const QByteArray &text)
{
    // The pattern asks for exactly one space after the colon, as in "type": 6; without the space
    // the result is -1. The first match in the text counts, wherever it stands.
    static const QRegularExpression re("\"type\": (\\d+)");
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(text));
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const int v = m.captured(1).toInt(&ok);
    // A number too large for int gives -1 as well, the same as a text without a type, so callers
    // have one value for "unknown".
    return ok ? v : -1;
}

void DlgMain::handleSocketText(const QByteArray &text)
{
    // A cancel that is still pending when the agent speaks up is completed here, and the agent is
    // stopped. The state is DISCONNECTED afterwards, so the code below still shows firewall
    // notices but returns before any connection step.
    if (finishCancelConnect()) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled during waiting agent")));
        m_WaitAgentTimer->stop();
        disconnect(true, ipc::DisConnAbnormalReason);
    }
    if (text.contains("firewall enabled")) {
        promptWidge->showPrompt(
            WidgetTopPrompt::SHOW_WARNING,
            tr("Firewall is enabled, %1 inbound traffic will not pass through the firewall.").arg(kProduct), true);
    } else if (text.contains("firewall disabled")) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Firewall is closed")));
    }
    if (text.contains("rule not found"))
        qWarning("<DISPLAY> %s",
                 qPrintable(tr("The rule for %1 inbound traffic was removed and the rule has been rewritten to "
                               "restore it.")
                                .arg(kProduct)));
    // Notices above are handled in any state, while the agent's progress matters only to an
    // attempt in progress. A late "ready" text therefore cannot bring an ended connection back.
    if (m_curStatus != CONNECTING)
        return;
    if (!text.contains("hello")) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Received DP data")));
        qDebug("%s", Util::maskSecrets(text).constData());
    }
    const int type = socketTextType(text);
    // Type 6 texts are logged and otherwise ignored, even if they contain other keywords.
    if (type == 6)
        return;
    // This text only announces a port and is finished here, so a type inside it has no effect.
    // Unlike the type pattern, this one allows any spacing around the colon. An unreadable number
    // keeps the earlier port.
    if (text.contains("dispatchConfPort")) {
        static const QRegularExpression re("\"dispatchConfPort\"\\s*:\\s*(\\d+)");
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(text));
        bool ok = false;
        const int port = m.hasMatch() ? m.captured(1).toInt(&ok) : 0;
        if (!ok) {
            qWarning("Failed to parse JSON when get dispatch port");
        } else {
            qDebug("Dispatch port: %d", port);
            dispatchPort = port;
        }
        return;
    }
    // Type 0 is the agent's word that it is ready, and the point where an agent connection counts
    // as up.
    if (type == 0) {
        m_WaitAgentTimer->stop();
        // When the statistics cannot be set up, dispatchInit has already shown the error and
        // disconnected, so returning is all that is left.
        if (!dispatchInit())
            return;
        m_NetworkFailure = false;
        m_StatusFailTime = 0;
        setConnStatus(CONNECTION);
        m_curStep = HEART_BEAT;
        if (!m_AssignIP.isEmpty())
            qInfo("<DISPLAY> %s", qPrintable(tr("The assigned virtual IP is ") + m_AssignIP));
        // Starts the 30 second grace period in which applyFlowSample does not yet report missing
        // tunnels.
        m_ConnectSuccessStamp = monotonicMs();
        m_StatCountTimer->start();
        monitor::MonitorDatapath::instance()->start();
        if (m_ClickCancelConnecting) {
            qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled after receiving agent notification")));
            disconnect(true, ipc::DisConnNormalReason);
        }
    } else if (type == 1) {
        // Type 1 ends the session, not just the attempt: the token is dropped and the program
        // restarts at the sign-in with a notice.
        m_WaitAgentTimer->stop();
        qInfo("<DISPLAY> %s", qPrintable(tr("Receive disconnect event")));
        logout(true, true, false, true);
    }
}

// ---- sign-out and quit ------------------------------------------------------------------

void DlgMain::logout(bool notifyOrch, bool invalidToken, bool isByUser, bool showTipInLoginUI)
{
    // Makes the remaining steps of an attempt stop at their next checkpoint instead of connecting
    // behind the sign-out.
    m_ClickCancelConnecting = true;
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
    // Comes before the token is cleared, because the notice to the orchestrator is signed with it.
    // The connection is taken down even when a restart is already pending.
    disconnect(notifyOrch, invalidToken ? ipc::DisConnNormalReason : ipc::DisConnAbnormalReason);
    if (invalidToken)
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    // One restart: a second sign-out while the first is pending only adds its teardown.
    if (m_loggingOut)
        return;
    m_loggingOut = true;
    // The 100 ms let the event loop send the disconnect notice before the process ends. The flags
    // are those of the first call; a second sign-out in that time does not change how the program
    // restarts.
    QTimer::singleShot(100, this, [this, invalidToken, isByUser, showTipInLoginUI]() {
        accept();
        // The restarted program learns from its arguments why it shows the sign-in: -invalidToken
        // needs both an invalid token and a wanted notice, -byuser a sign-out made by the user.
        QStringList args = {"-logout"};
        if (invalidToken && showTipInLoginUI)
            args << "-invalidToken";
        if (isByUser)
            args << "-byuser";
        // Released before the new process starts, since this one is still running at that moment.
        SingleApp::release();
        if (invalidToken)
            ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
        qApp->quit();
    });
}

void DlgMain::quitUI()
{
    // Stops a running attempt at its next checkpoint, so that nothing reconnects during the 100 ms
    // before the exit.
    m_ClickCancelConnecting = true;
    disconnect(true, ipc::DisConnNormalReason);
    QTimer::singleShot(100, this, [this]() {
        // Ends the dialog as rejected, where a sign-out ends it as accepted, so the caller can
        // tell the two apart.
        reject();
        qApp->quit();
    });
}

void DlgMain::on_btnSwitchAccount_clicked()
{
    DlgSwitchAcc dlg(this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    qInfo("<DISPLAY> %s", qPrintable(tr("Logout")));
    // The orchestrator is told, but the token is not cleared from the settings, and the restart
    // carries -byuser.
    logout(true, false, true, true);
}

void DlgMain::on_btnQuitApp_clicked()
{
    QPointer<DlgMain> self(this);
    auto *dlg = new DlgQuit(this);
    // Lets closeAllPopupDlg withdraw the question when the session ends meanwhile; the result is
    // then not Accepted and the program keeps running.
    m_PQuitDlg = dlg;
    const int result = dlg->exec();
    delete dlg;
    if (!self || result != QDialog::Accepted)
        return;
    qInfo("<DISPLAY> %s", qPrintable(tr("Quit")));
    quitUI();
}

// ---- IP filter and comm-server lookup ---------------------------------------------------

void DlgMain::_getCommServIp()
{
    // Each attempt counts its own lookups; one of an earlier attempt that ends late is dropped.
    // The agent dials a comm server at its IPv4 or its IPv6 address, so both are looked up and
    // both kept out of the tunnels; an address literal is kept as it is (no name to look up).
    ++m_resolveAttempt;
    // Starts from zero for this attempt. The count rises per started lookup and _rebuildFilterJson
    // waits for it to come back to zero.
    m_resolvePending = 0;
    for (const QString &host : m_commServHost) {
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            m_commServIp << literal.toString();
            continue;
        }
        // Two lookups per name, so two names and one literal address make four pending lookups and
        // one address that is known at once.
        for (const QDnsLookup::Type type : {QDnsLookup::A, QDnsLookup::AAAA}) {
            auto *lookup = new QDnsLookup(type, host, this);
            // The attempt number travels with the lookup, so onLookupFinished can recognise an
            // answer that belongs to an earlier reply.
            lookup->setProperty("attempt", m_resolveAttempt);
            connect(lookup, &QDnsLookup::finished, this, &DlgMain::onLookupFinished);
            ++m_resolvePending;
            lookup->lookup();
        }
    }
}

void DlgMain::onLookupFinished()
{
    auto *lookup = qobject_cast<QDnsLookup *>(sender());
    if (lookup == nullptr)
        return;
    // Scheduled before the checks below, so a lookup from an older attempt is cleaned up as well.
    lookup->deleteLater();
    // An outdated answer must neither add its addresses nor lower the count, which by now belongs
    // to another attempt.
    if (lookup->property("attempt").toInt() != m_resolveAttempt)
        return;
    // A failed lookup is logged and still counts as finished below. A host without an IPv6
    // address, for example, does not hold the filter back.
    if (lookup->error() != QDnsLookup::NoError) {
        qDebug("resolv host:%s failed, %s.", qPrintable(lookup->name()), qPrintable(lookup->errorString()));
    } else {
        for (const QDnsHostAddressRecord &r : lookup->hostAddressRecords())
            m_commServIp << r.value().toString();
    }
    if (m_resolvePending > 0)
        --m_resolvePending;
}

void DlgMain::_checkNeedDownloadIpFilter(const QByteArray &reply)
{
    qInfo("<DISPLAY> %s", qPrintable(tr("Checking for IP filter configurations")));
    // Joins template and traffic version: template "t7" with version 12 gives "t7/12", and a reply
    // with neither gives "/-1".
    const QString version = JsonUtil::getQString(reply, "siteTemplateId", "") + "/" +
                            QString::number(JsonUtil::getInt(reply, "mobileTrafficVersion", -1));
    // Computed over the filter held in memory, which is empty after a program start, so the first
    // connect of a run goes to the download.
    const QString md5 = QCryptographicHash::hash(m_FilterJsonRaw, QCryptographicHash::Md5).toHex();
    // The download is skipped when three things agree: a filter is in memory, its MD5 is the one
    // recorded when it was last saved, and the reply names the same version.
    if (md5 == setting(ConfigUtil::FILTERVERIFY) && !m_FilterJsonRaw.isEmpty() &&
        version == setting(ConfigUtil::FILTERVERSION)) {
        saveFilter(m_FilterJsonRaw);
        qInfo("<DISPLAY> %s", qPrintable(tr("Latest IP filter configurations, no need for reload")));
        // Does for the kept filter what afterFilterSaved does for a fresh one: intranet mode is
        // connected at once, otherwise the agent is started and given 90 seconds to report.
        if (!m_mobileDetect) {
            if (startDP() == 0) {
                qInfo("<DISPLAY> %s", qPrintable(tr("Waiting for agent to synchronize configuration")));
                m_WaitAgentTimer->start();
            } else {
                setConnStatus(DISCONNECTION);
            }
        } else {
            setupMobileConnected();
        }
        return;
    }
    qInfo("<DISPLAY> %s", qPrintable(tr("Loading IP filter configurations")));
    const QString url = JsonUtil::getQString(reply, "mobileTrafficDownloadUrl", "");
    ConfigUtil::writeValue(ConfigUtil::FILTERVERSION, version);
    getBlackAndWhiteList(url);
}

void DlgMain::getBlackAndWhiteList(const QString &url)
{
    // Tells netReply to pass the next answer to filterReplied.
    m_curStep = GET_FILTER;
    // The request carries the session token: only over verified TLS.
    if (QUrl(url).scheme() != "https") {
        // Nothing was sent, so no reply will come to end the attempt; it is ended here, with 0 in
        // place of an HTTP status in the message.
        qWarning("<DISPLAY> %s", qPrintable(tr("The IP filter address is not an https address; not requested")));
        setConnStatus(DISCONNECTION);
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6009 System error (%1). Please contact your network administrator").arg(0), true);
        return;
    }
    QNetworkRequest req((QUrl(url)));
    req.setTransferTimeout(kNetTimeoutMs);
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", setting(ConfigUtil::CUSTOMERID).toUtf8());
    req.setRawHeader("X-QN-AUTH-HEADER", setting(ConfigUtil::TOKEN).toUtf8());
    m_NetMgr->get(req);
}

void DlgMain::_removeDuplicatesJson()
{
    // Text that is not a JSON object stays as it is, so that filterReplied can still examine it.
    const QJsonDocument doc = QJsonDocument::fromJson(m_FilterJsonRaw);
    if (!doc.isObject())
        return;
    QJsonObject obj = doc.object();
    // Lists that the document does not have are not added, because their presence carries meaning
    // for _rebuildFilterJson.
    for (const char *name : {"blackIpSet", "whiteIpSet", "blackIpv6Set", "whiteIpv6Set"}) {
        if (obj.contains(name))
            obj.insert(name, sortedUnique(stringElements(obj.value(name))));
    }
    // Written back in compact form with the keys in sorted order, so the MD5 taken later describes
    // this form and not the bytes that were downloaded.
    m_FilterJsonRaw = QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

void DlgMain::_rebuildFilterJson()
{
    if (m_resolvePending > 0) {
        // Wait a bounded time for this attempt's lookups: a filter written without the comm
        // servers would send the agent's own control traffic into the tunnel.
        QEventLoop loop;
        // The lookups finish through the same event loop that runs here. The 20 ms poll looks at
        // the count, the deadline and the window, and leaves the loop as soon as one of them says
        // so.
        QTimer poll;
        poll.setInterval(20);
        QPointer<DlgMain> self(this);
        QElapsedTimer waited;
        waited.start();
        connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (!self || m_resolvePending <= 0 || waited.elapsed() >= lookupWaitMs)
                loop.quit();
        });
        poll.start();
        loop.exec();
        // The window was destroyed during the wait; members must not be touched any more, and
        // filterReplied makes the same check after this call.
        if (!self)
            return;
    }
    if (m_resolvePending > 0) {
        qDebug("dns request too slow to resolve failed.");
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(m_FilterJsonRaw);
    if (!doc.isObject())
        return;
    QJsonObject obj = doc.object();
    // Sorts the addresses by family. Whatever is not recognised as IPv6 goes to the IPv4 list.
    QStringList v4, v6;
    for (const QString &ip : qAsConst(m_commServIp))
        (QHostAddress(ip).protocol() == QAbstractSocket::IPv6Protocol ? v6 : v4) << ip;
    // Each family's addresses go to its own exclusive list: the IPv4 ones where the document
    // names exclusive IPv4 entries, the IPv6 ones where it names either exclusive list.
    const bool black4 = obj.contains("blackIpSet"), black6 = obj.contains("blackIpv6Set");
    // A document without exclusive lists is left alone: adding one would introduce a kind of
    // filtering that it did not ask for.
    if (!black4 && !black6)
        return;
    if (black4)
        obj.insert("blackIpSet", sortedUnique(stringElements(obj.value("blackIpSet")) + v4));
    // The IPv6 list is created when needed: a document with only blackIpSet and one comm server at
    // an IPv6 address comes out with a blackIpv6Set holding that address.
    if (black6 || !v6.isEmpty())
        obj.insert("blackIpv6Set", sortedUnique(stringElements(obj.value("blackIpv6Set")) + v6));
    // Changes the text the MD5 is based on, which is why filterReplied computes the checksum after
    // this call.
    m_FilterJsonRaw = QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

bool DlgMain::saveFilter(const QByteArray &doc)
{
    // Removes the old file first, like saveConfig, and reports failure if that is not possible.
    const QString path = Util::programDir() + "/filterConfig.conf";
    QFile file(path);
    if (file.exists() && !file.remove()) {
        qCritical("Can not remove %s", qPrintable(path));
        return false;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCritical("Can not open %s", qPrintable(path));
        return false;
    }
    // The line feed exists in the file alone; the recorded MD5 is that of the text without it.
    const QByteArray text = doc + "\n";
    const bool ok = file.write(text) == text.size() && file.flush();
    file.close();
    return ok;
}

QString DlgMain::shownList(const QString &list)
{
    // For the log only: an empty list is shown as "[]" and one of more than 20 characters is
    // shortened, so a long filter does not flood the log.
    if (list.isEmpty())
        return "[]";
    return list.size() > 20 ? Util::leftWhole(list, 20) + "..." : list;
}

void DlgMain::writeFilterLog()
{
    // 1 is inclusive, -1 exclusive, and other values are logged as both. The lists themselves are
    // printed for -1, 0 and 1, so a document without ipSetMode, read as 99, gets the heading and
    // no list.
    if (m_IpSetMode == 1)
        qInfo("Mode: inclusive filtering");
    else if (m_IpSetMode == -1)
        qInfo("Mode: exclusive filtering");
    else
        qInfo("Mode: inclusive and exclusive filtering");
    if (m_IpSetMode == 0 || m_IpSetMode == 1)
        qInfo("Inclusive filtering %s", qPrintable(shownList(m_WhiteIpSet)));
    if (m_IpSetMode == 0 || m_IpSetMode == -1)
        qInfo("Exclusive filtering %s", qPrintable(shownList(m_BlackIpSet)));
}

void DlgMain::afterFilterSaved()
{
    // An intranet connection has no agent to wait for and counts as connected right away. It also
    // gets the address check, since no agent is there to notice a change of network.
    if (m_mobileDetect) {
        setupMobileConnected();
        m_CheckIpTimer->start();
        return;
    }
    // The prompt was already shown by startDP; what remains is to end the attempt so that the
    // button works again.
    if (startDP() != 0) {
        setConnStatus(DISCONNECTION);
        return;
    }
    qInfo("<DISPLAY> %s", qPrintable(tr("Waiting for agent to synchronize configuration")));
    // From here the next step is a text from the agent in handleSocketText, or onWaitDpFailed
    // after 90 seconds.
    m_WaitAgentTimer->start();
}

void DlgMain::filterReplied(QNetworkReply *r)
{
    if (finishCancelConnect()) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled during getting filter")));
        return;
    }
    // An aborted reply may already be closed, and reading from it would only produce a warning; it
    // counts as an empty document.
    m_FilterJsonRaw = r->isOpen() ? r->readAll() : QByteArray();
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Both tests are needed: a transfer can break off after a 200 status. The attempt is ended
    // before the error is reported, because reporting may go on to sign the user out.
    if (status != 200 || r->error() != QNetworkReply::NoError) {
        setConnStatus(DISCONNECTION);
        reportHttpErr(m_FilterJsonRaw, r);
        return;
    }
    // Duplicates go first and the comm servers are merged in afterwards; both steps rewrite
    // m_FilterJsonRaw, and what follows reads the final text.
    _removeDuplicatesJson();
    QPointer<DlgMain> self(this);
    _rebuildFilterJson();
    if (!self)
        return;
    // The wait for the lookups let other events in: a cancel meanwhile ends the attempt here.
    if (finishCancelConnect()) {
        qInfo("<DISPLAY> %s", qPrintable(tr("Connection canceled during getting filter")));
        return;
    }
    // Taken from exactly the text that is saved and kept in memory, so _checkNeedDownloadIpFilter
    // finds the same value next time.
    const QString md5 = QCryptographicHash::hash(m_FilterJsonRaw, QCryptographicHash::Md5).toHex();
    // The document can carry an error code of its own under an HTTP status of 200, so the code is
    // checked separately from the status.
    const int code = JsonUtil::getInt(m_FilterJsonRaw, "code", 0);
    m_IpSetMode = JsonUtil::getInt(m_FilterJsonRaw, "ipSetMode", 99);
    m_WhiteIpSet = JsonUtil::getArrayToString(m_FilterJsonRaw, "whiteIpSet");
    m_BlackIpSet = JsonUtil::getArrayToString(m_FilterJsonRaw, "blackIpSet");
    writeFilterLog();
    if (code == 401) {
        // The session is gone: the sign-out stops here rather than start quiltnet behind it.
        invalidTokenHandler(m_FilterJsonRaw, setting(ConfigUtil::USERNAME));
        // invalidTokenHandler may already have signed out for a known reason. The second call is
        // harmless to the restart, because logout schedules just one.
        logout(true, true, false, true);
        return;
    }
    if (!saveFilter(m_FilterJsonRaw)) {
        // The attempt ends here: left connecting, nothing would move it on again, and a cancel
        // would wait for a step that never comes.
        setConnStatus(DISCONNECTION);
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6018 Failed to save Datapath configuration file, please try again."), true);
        return;
    }
    // Recorded after the file was written, so a filter that did not reach the disk is not taken
    // for the current one later.
    ConfigUtil::writeValue(ConfigUtil::FILTERVERIFY, md5);
    afterFilterSaved();
}

// ---- replies and error texts ------------------------------------------------------------

void DlgMain::netReply(QNetworkReply *r)
{
    const QString user = setting(ConfigUtil::USERNAME);
    // The step set last decides, not the reply itself, so requests through m_NetMgr are expected
    // to run one at a time.
    if (m_curStep == DISCONNECT_NOTIFY_ORCH) {
        // Reached for an error or a timeout as well as for a good answer, so an unreachable
        // orchestrator cannot keep the window in the disconnecting state.
        setConnStatus(DISCONNECTION);
        qInfo("<DISPLAY> %s", qPrintable(tr("Disconnected")));
        const QByteArray body = r->isOpen() ? r->readAll() : QByteArray();
        if (!r->rawHeader("orch-logfile").isEmpty())
            startDiagnosis(1);
        r->deleteLater();
        // Even the disconnect notice can be refused because the session is gone; that becomes a
        // sign-out.
        if (JsonUtil::getInt(body, "code", 0) == 401) {
            invalidTokenHandler(body, user);
            logout(true, true, false, true);
        }
        // The second half of reConnect. The state is DISCONNECTED by now, so the slot takes its
        // connect path and asks no question.
        if (property("reconnect").toBool()) {
            on_btnConnect_clicked();
            setProperty("reconnect", false);
        }
        return;
    }
    if (m_curStep == GET_FILTER) {
        // filterReplied runs nested loops in which the reply can be deleted along with the window;
        // the guard keeps this from touching it afterwards.
        QPointer<QNetworkReply> guard(r);
        filterReplied(r);
        if (guard)
            r->deleteLater();
        return;
    }
    // An answer that belongs to neither step is dropped unread.
    r->deleteLater();
}

void DlgMain::kickedByReason(int reason, const QString &username)
{
    // Reasons 3, 5 and 1 explain themselves in a dialog and therefore sign out without a further
    // notice at the sign-in; other reasons open no dialog and ask for that notice instead. The
    // orchestrator is not notified in any of them.
    switch (reason) {
    case 3:
        // The window may be hidden in the tray or minimized, so it is brought up before a dialog
        // is opened over it.
        showWindow();
        Util::showOrchKickOff(this, username);
        logout(false, true, false, false);
        break;
    case 5:
        showWindow();
        Util::showLdapChange(this);
        logout(false, true, false, false);
        break;
    case 1:
        showWindow();
        showChangePassPrompt();
        // After a changed password the token is not cleared here, unlike in the other cases; the
        // stored password is emptied by logout in each of them.
        logout(false, false, false, false);
        break;
    default:
        logout(false, true, false, true);
        break;
    }
}

void DlgMain::invalidTokenHandler(const QByteArray &body, const QString &username)
{
    qDebug("<DISPLAY> %s%s", qPrintable(tr(" orch return text ")), Util::maskSecrets(body).constData());
    // Without invalidReasonCode this does nothing more than log, so callers follow it with a
    // logout of their own.
    const QJsonObject params = JsonUtil::getObject(body, "parameters");
    if (!params.contains("invalidReasonCode"))
        return;
    // A code that is not a number reads as 0 and falls into the default case, a sign-out without a
    // dialog.
    kickedByReason(params.value("invalidReasonCode").toInt(0), username);
}

void DlgMain::showChangePassPrompt()
{
    // Tells showDiagnosisResult that the dialog is already open, so it does not add a second one.
    m_isChPwPromptShowed = true;
    QPointer<DlgMain> self(this);
    DlgChangePassPrompt dlg(this);
    dlg.setDlgContent(tr("Password has been changed,please log in again."));
    dlg.exec();
    // The window may have been destroyed during exec, and the flag with it.
    if (self)
        m_isChPwPromptShowed = false;
}

void DlgMain::reportHttpErr(const QByteArray &responseText, QNetworkReply *r)
{
    // A missing reply is allowed and reads as status 0 without a network error; the text alone
    // then decides what is shown.
    const int status = r != nullptr ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const QNetworkReply::NetworkError err = r != nullptr ? r->error() : QNetworkReply::NoError;
    const QString errText = r != nullptr ? r->errorString() : QString();
    qDebug("<DISPLAY> %s%d%s%s statuscode %d orch return text %s", qPrintable(tr("Error code: ")),
           static_cast<int>(err), qPrintable(tr(" Error Info: ")), qPrintable(errText), status,
           Util::maskSecrets(responseText).constData());
    const QJsonObject params = JsonUtil::getObject(responseText, "parameters");
    // A body with a "message" is the orchestrator's own answer and takes precedence over the
    // network error, which often just repeats the HTTP status.
    if (!responseText.isEmpty() && responseText.contains("message")) {
        const int code = JsonUtil::getInt(responseText, "code", 0);
        // Without a code, or without a text for it, the generic 6009 message with the HTTP status
        // is used.
        const QString text = code != 0 ? m_OrchErrRes->getOrchErrContent(responseText) : QString();
        if (text.isEmpty()) {
            promptWidge->showPrompt(
                WidgetTopPrompt::SHOW_ERROR,
                tr("6009 System error (%1). Please contact your network administrator.").arg(status), true);
            return;
        }
        // Either sign is enough for a lost session: code 401 in the body, or "401" in the text
        // found for another code. Other errors are shown and the session goes on.
        if (!text.contains("401") && code != 401) {
            promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
            return;
        }
        // Open questions are withdrawn first, since the session they refer to is about to end.
        closeAllPopupDlg();
        if (!params.contains("invalidReasonCode")) {
            // The settings page can switch this sign-out off for a time; showDiagnosisResult
            // switches it on again. A reply that gives a reason code is not held back by it.
            if (m_SettingWidge->isDisable401())
                return;
            // When the answer mentions the password, the token is kept and no notice is requested
            // for it; otherwise the token is cleared and the sign-in shows why.
            if (responseText.contains("password")) {
                closeAllPopupDlg();
                logout(false, false, false, true);
            } else {
                logout(false, true, false, true);
            }
            return;
        }
        kickedByReason(params.value("invalidReasonCode").toInt(0), setting(ConfigUtil::USERNAME));
        return;
    }
    // No usable answer from the server, so the text comes from the network error. The special
    // cases are tested before the general one: a 502 also carries an error, and would otherwise
    // show Qt's own wording instead of the 6038 text.
    QString text;
    if (err == QNetworkReply::HostNotFoundError)
        text = tr("6003 Domain name of Orchestrator server resolution fails. Please check your network connections.");
    else if (err == QNetworkReply::OperationCanceledError)
        text = tr("6002 The connection to Orchestrator server has timed out, please check your network connections.");
    else if (status == 502 && err == QNetworkReply::UnknownServerError)
        text = tr("6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, "
                  "Orchestrator server may be upgrading and please try again later.");
    else if (err != QNetworkReply::NoError)
        text = errText;
    else
        text = tr("6009 System error (%1). Please contact your network administrator").arg(status);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
}

// ---- statistics -------------------------------------------------------------------------

bool DlgMain::dispatchInit()
{
    // On failure this shows the error and disconnects by itself, so the caller has only to return.
    // disconnect also releases the statistics again.
    if (QN_GetFlowStatisticsInit() != 0) {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, tr("Failed to init dispatch tool"), true);
        disconnect(true, ipc::DisConnAbnormalReason);
        return false;
    }
    return true;
}

void DlgMain::onStatusNotify()
{
    QPointer<DlgMain> self(this);
    // Comes before the sample because its answer can end the connection. The call returns at once
    // when no heartbeat is due.
    heartBeat();
    // The heartbeat waited in a nested loop: the window or the connection may be gone.
    if (!self || !m_StatCountTimer->isActive() || m_mobileDetect)
        return;
    int64_t tx = 0;
    int64_t rx = 0;
    bool allDown = false;
    bool hasTunnel = true;
    const int ret = QN_DispatchGetFlow(tx, rx, allDown, hasTunnel);
    if (ret != 0) {
        // Two failed samples in a row are tolerated and the third disconnects, which at 3 seconds
        // per tick is roughly 9 seconds of trouble. A good sample sets the count back to 0.
        if (++m_StatusFailTime < 3)
            return;
        qCritical("Check the DP status and find an exception (%d)", ret);
        disconnect(true, ipc::DisConnAbnormalReason);
        resetSpeedLabels("0");
        // Zero marks "no earlier sample", so the first one after the next connect sets a new
        // baseline instead of being measured against old counters.
        m_LastTimeStamp = 0;
        m_LastUpSpeed = 0;
        m_LastDownSpeed = 0;
        return;
    }
    applyFlowSample(tx, rx, allDown, hasTunnel, monotonicMs());
}

void DlgMain::applyFlowSample(qint64 tx, qint64 rx, bool tunnelAllDown, bool hasTunnel, qint64 nowMs)
{
    // A sample arrived, so the run of failed ones counted in onStatusNotify is broken.
    m_StatusFailTime = 0;
    if (!tunnelAllDown) {
        // Leaves the warning state when a tunnel is back, and removes the prompt that announced
        // the loss.
        if (m_NetworkFailure && hasTunnel) {
            promptWidge->hidePrompt();
            m_NetworkFailure = false;
            qInfo("<DISPLAY> %s", qPrintable(tr("NOTICE Network restored")));
        }
    } else if (!m_NetworkFailure && hasTunnel && nowMs - m_ConnectSuccessStamp > 30000) {
        // Reached once per outage, and not in the first 30 seconds of a connection, when tunnels
        // may still be building. Later samples of the same outage fall through to the ordinary
        // rate calculation, so the prompt is not shown again and again.
        resetSpeedLabels("0");
        m_NetworkFailure = true;
        m_LastUpSpeed = 0;
        m_LastDownSpeed = 0;
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_WARNING,
                                tr("6022 Network connection error: It appears that all tunnels have been "
                                   "disconnected. Rebuilding a tunnel..."),
                                true);
        return;
    }
    // Whole seconds: 3,900 ms count as 3. Two samples less than a second apart give 0, which the
    // next test catches before it is used as a divisor.
    const qint64 dt = (nowMs - m_LastTimeStamp) / 1000;
    if (m_LastTimeStamp == 0 || dt == 0) {
        // The first sample has nothing to be compared with; it shows 0 and becomes the baseline
        // for the next.
        resetSpeedLabels("0");
        m_LastUpSpeed = 0;
        m_LastDownSpeed = 0;
    } else {
        // Turns the growth of a byte counter into bits per second: 750,000 more bytes in 3 seconds
        // are 750,000 * 8 / 3 = 2,000,000. A counter that restarted gives a negative difference,
        // which is raised to 0.
        const qint64 upRate = qMax<qint64>(0, (tx - m_LastUpSize) * 8 / dt);
        const qint64 downRate = qMax<qint64>(0, (rx - m_LastDownSize) * 8 / dt);
        // Smooths the display by keeping seven eighths of the old value and adding one eighth of
        // the new: an old 800 and a new 1600 give 700 + 200 = 900. A sudden change therefore takes
        // several samples to show fully.
        m_LastUpSpeed = (7 * m_LastUpSpeed) / 8 + upRate / 8;
        m_LastDownSpeed = (7 * m_LastDownSpeed) / 8 + downRate / 8;
        QString unit;
        // The unit comes back through the second argument and is reused for the other direction,
        // so it has to be shown before the next call overwrites it.
        const QString up = Util::transToReadableBps(m_LastUpSpeed, unit);
        ui->labelUpKps->setText(unit);
        ui->labelUpSpeed->setText(up);
        const QString down = Util::transToReadableBps(m_LastDownSpeed, unit);
        ui->labelDownKps->setText(unit);
        ui->labelDownSpeed->setText(down);
    }
    m_LastUpSize = tx;
    m_LastDownSize = rx;
    m_LastTimeStamp = nowMs;
}

// ---- heartbeat --------------------------------------------------------------------------

void DlgMain::heartBeat()
{
    const qint64 now = monotonicMs() / 1000;
    // The one second of tolerance fits the 3-second tick: with an interval of 10 the heartbeat
    // goes out at 9 seconds instead of waiting for the tick at 12. The sentinel is tested first,
    // because subtracting the smallest qint64 would overflow.
    if (m_LastHtTimeStamp != kNoHeartbeat && now - m_LastHtTimeStamp < qint64(m_HeartbeatInterval) - 1)
        return;
    // Stamped before sending. The timer goes on ticking in the nested loop below, and those ticks
    // must find that a heartbeat has just been started.
    m_LastHtTimeStamp = now;
    QPointer<DlgMain> self(this);
    QByteArray body;
    int status = 0;
    bool ok = false;
    QString errText;
    QByteArray logfile;
    // The heartbeat carries the session token: only over verified TLS.
    if (QUrl(m_HeartbeatUrl).scheme() != "https") {
        // Handled like a failed heartbeat: ok stays false, so the failure branch logs it and, in
        // intranet mode, starts the failure watch.
        errText = "the heartbeat address is not an https address; not sent";
    } else {
        // A manager of its own ends the local loop with its reply and keeps the heartbeat out of
        // netReply, where m_curStep would give it the wrong meaning.
        auto *mgr = new QNetworkAccessManager(this);
        mgr->setTransferTimeout(kNetTimeoutMs);
        const QNetworkRequest req = orchJsonRequest(m_HeartbeatUrl);
        QJsonObject obj;
        if (m_mobileDetect)
            obj.insert("intranetMode", true);
        QEventLoop loop;
        connect(mgr, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
        QNetworkReply *reply = mgr->post(req, QJsonDocument(obj).toJson(QJsonDocument::Compact));
        // The window stays responsive during the wait, so a disconnect, a sign-out or the window's
        // destruction can happen before the next line runs.
        loop.exec();
        if (!self)
            return;
        // What is needed is copied out before the manager, which owns the reply, is released
        // below.
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->isOpen())
            body = reply->readAll();
        ok = status == 200 && reply->error() == QNetworkReply::NoError;
        errText = reply->errorString();
        logfile = reply->rawHeader("orch-logfile");
        mgr->deleteLater();
    }
    if (ok) {
        // Fills the members that _handleHeartBeatActions and _logOrchReason read, so it has to
        // come first.
        _parseActionsJson(body);
        // The watch ends only when the body says success; a 200 status alone does not stop the
        // timer.
        if (JsonUtil::getBool(body, "success", false) && m_HeartBeatSendFailed && m_mobileDetect) {
            m_HeartBeatSendFailedTimer->stop();
            m_HeartBeatSendFailed = false;
        }
        _handleHeartBeatActions();
        if (!logfile.isEmpty())
            startDiagnosis(1);
        const bool quantum = JsonUtil::getBool(body, "enableQuantum", false);
        const bool pqc = JsonUtil::getBool(body, "enablePQC", false);
        // The feature can be switched while connected; the notice is redrawn only when one of the
        // two flags differs from what is known.
        if (quantum != m_EnableQuantum || pqc != m_EnablePQC) {
            qDebug("Quantum configuation changed, enableQuantum %s enablePQC %s", quantum ? "true" : "false",
                   pqc ? "true" : "false");
            m_EnableQuantum = quantum;
            m_EnablePQC = pqc;
            updateQuantumUI();
        }
        return;
    }
    // Starts on the first failure and is left alone by further ones, so the 30 seconds run from
    // the first miss. An agent connection has no such watch and relies on the flow samples.
    if (!m_HeartBeatSendFailed && m_mobileDetect) {
        m_HeartBeatSendFailed = true;
        m_HeartBeatSendFailedTimer->start();
    }
    qDebug("Heart beat exception: %s statuscode %d orch return text %s", qPrintable(errText), status,
           Util::maskSecrets(body).constData());
    // A failure without a 401 in its body is left to the next heartbeat; a short outage does not
    // end the connection.
    if (body.isEmpty() || JsonUtil::getInt(body, "code", 0) != 401)
        return;
    // The session was refused, so the connection is taken down without a notice that would be
    // refused too.
    disconnect(false, ipc::DisConnNormalReason);
    const QJsonObject params = JsonUtil::getObject(body, "parameters");
    const QString user = setting(ConfigUtil::USERNAME);
    closeAllPopupDlg();
    if (params.contains("invalidReasonCode")) {
        // A stated reason decides alone, even while the settings page has the 401 sign-out
        // switched off.
        kickedByReason(params.value("invalidReasonCode").toInt(0), user);
        return;
    }
    if (m_SettingWidge->isDisable401())
        return;
    if (body.contains("password")) {
        closeAllPopupDlg();
        logout(false, false, false, true);
    } else {
        logout(false, true, false, true);
    }
}

void DlgMain::_parseActionsJson(const QByteArray &body)
{
    // Starts empty, so that actions of an earlier heartbeat are not carried out twice.
    m_actionsParams.clear();
    const QJsonArray list = JsonUtil::getArray(body, "actionDataList");
    m_mobileDetectFailed = JsonUtil::getQString(body, "mobileDetectFailed", "");
    m_mobileDetectFailedEn = JsonUtil::getQString(body, "mobileDetectFailedEn", "");
    m_subnetIpChange = JsonUtil::getBool(body, "subnetIpChange", false);
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        params::AliveReplyParams p;
        p.m_reason_zh = o.value("reason_zh").toString();
        p.m_reason_en = o.value("reason_en").toString();
        // A missing or non-numeric action becomes 0, which _handleHeartBeatActions passes over.
        p.m_action = o.value("action").toInt(0);
        m_actionsParams << p;
    }
}

bool DlgMain::_isActionsResonEmpty(const params::AliveReplyParams &p) const
{
    // A reason counts only when it is there in both languages, either on the action itself or as
    // the intranet text of the reply. With a Chinese text alone, the result is "empty".
    const bool present = (!p.m_reason_en.isEmpty() && !p.m_reason_zh.isEmpty()) ||
                         (!m_mobileDetectFailed.isEmpty() && !m_mobileDetectFailedEn.isEmpty());
    return !present;
}

void DlgMain::_logOrchReason(const params::AliveReplyParams &p) const
{
    QString text;
    // After a change of the subnet address the reason is the intranet text of the whole reply;
    // otherwise it is that of the single action.
    if (m_subnetIpChange)
        text = chineseUi() ? m_mobileDetectFailed : m_mobileDetectFailedEn;
    else
        text = chineseUi() ? p.m_reason_zh : p.m_reason_en;
    if (text.isEmpty())
        text = p.m_action == 1 ? "Disconnecting due to receiving ORCH notification."
                               : "Reconnecting due to receiving ORCH notification.";
    qCritical("%s", qPrintable(text));
}

void DlgMain::_handleHeartBeatActions()
{
    // Works on a copy, so the list being walked stays the same whatever happens to the member
    // during a disconnect.
    const QList<params::AliveReplyParams> actions = m_actionsParams;
    for (const params::AliveReplyParams &p : actions) {
        const bool empty = _isActionsResonEmpty(p);
        // Action 1 means disconnect and action 4 means reconnect. Action 1 together with a changed
        // subnet address is treated as a reconnect as well.
        if (p.m_action == 1 && !m_subnetIpChange) {
            disconnect(true, ipc::DisConnOrchNotifyReason);
            const QString text =
                empty ? tr("The client has received the message from the server for disconnecting to the network.")
                      : tr("The client has received the message from the server for disconnecting to the "
                           "network.Please refer to the logs for more information.");
            // Shown half a second later, so that it follows any prompt the teardown puts up, such
            // as a failed stop. Text and action are captured by value, since the loop has moved on
            // by then.
            QTimer::singleShot(500, this, [this, text, p]() {
                promptWidge->hidePrompt();
                promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
                _logOrchReason(p);
            });
        } else if (p.m_action == 4 || p.m_action == 1) {
            // Both halves carry the same reason: this one goes out with the new connect request,
            // the argument below with the disconnect notice.
            m_connect2OrchReason = ipc::DisConnOrchNotifyReason;
            reConnect(ipc::DisConnOrchNotifyReason);
            const QString text =
                empty ? tr("The client has received the message from the server for connecting to the network again.")
                      : tr("The client has received the message from the server for connecting to the network "
                           "again. Please refer to the logs for more information.");
            QTimer::singleShot(500, this, [this, text, p]() {
                promptWidge->hidePrompt();
                promptWidge->showPrompt(WidgetTopPrompt::SHOW_WARNING, text, true);
                _logOrchReason(p);
            });
        }
    }
}

void DlgMain::onShowKickedoutDialog()
{
    // The diagnosis thread is blocked until the dialog closes. The connection goes down first and
    // without a notice; signing out is not done here but through the thread's separate
    // notifyLogout signal.
    disconnect(false, ipc::DisConnNormalReason);
    Util::showOrchKickOff(this, setting(ConfigUtil::USERNAME));
}

void DlgMain::onShowLdapChangeDialog()
{
    disconnect(false, ipc::DisConnNormalReason);
    Util::showLdapChange(this);
}

void DlgMain::onShowChangePassDialog()
{
    disconnect(false, ipc::DisConnNormalReason);
    showChangePassPrompt();
}

void DlgMain::showRecoveryCodeDlg()
{
    // Half a second's delay lets the constructor return and the window appear before a modal
    // dialog opens over it.
    QTimer::singleShot(500, this, [this]() {
        const QStringList codes = ConfigUtil::getvalue(ConfigUtil::OTP_RECOVER_CODE, QStringList()).toStringList();
        // Shown codes are cleared by storing an empty string, which may be read back as a list
        // with one empty entry; that counts as no codes.
        if (codes.isEmpty() || (codes.size() == 1 && codes.first().isEmpty()))
            return;
        QPointer<DlgMain> self(this);
        OtpRecoverCodeDlg dlg(codes, this);
        dlg.exec();
        // Removed once the dialog has been closed, so the codes are shown a single time. If the
        // window is destroyed meanwhile, they stay for the next start.
        if (self)
            ConfigUtil::writeValue(ConfigUtil::OTP_RECOVER_CODE, "");
    });
}

// ---- layout, tray, navigation -----------------------------------------------------------

QList<QWidget *> DlgMain::pageWidgets(MENU_ITEM m) const
{
    // Pages share widgets: logo, line, bottom picture, connect and about buttons belong to Home
    // and to the intranet page. showMenu therefore hides the other pages first and shows the
    // chosen one afterwards. Entries may be null, which it checks.
    switch (m) {
    case MENU_HOME:
        return {ui->labelLogo,    ui->lineHome,        ui->labelBottomPic,  ui->btnConnect, ui->labelDownKps,
                ui->labelDownPic, ui->labelDownSpeed,  ui->labelUpKps,      ui->labelUpPic, ui->labelUpSpeed,
                ui->btnAbout,     ui->labelQuantumPic, ui->labelQuantumText};
    case MENU_SETTING:
        return {ui->lineTop, ui->labelTitleSetting};
    case MENU_LOG:
        return {ui->lineTop, ui->labelTitleLog, ui->listViewLog, ui->btnViewAll};
    case MENU_ABOUT:
        return {ui->lineTop, ui->labelTitleAbout};
    case MENU_QUIT:
        return {ui->lineTop, ui->labelQuit, ui->btnSwitchAccount, ui->btnQuitApp};
    case MENU_INTRANET:
        return {m_mobileDetectLabel, ui->btnAbout, ui->labelLogo, ui->lineHome, ui->labelBottomPic, ui->btnConnect};
    case MENU_END:
        break;
    }
    return {};
}

QToolButton *DlgMain::pageButton(MENU_ITEM m) const
{
    // The intranet page is a variant of Home and lights the same button. The About page has no
    // button in the column, so the result is null.
    switch (m) {
    case MENU_HOME:
    case MENU_INTRANET:
        return ui->toolBtnHome;
    case MENU_SETTING:
        return ui->toolBtnSetting;
    case MENU_LOG:
        return ui->toolBtnLog;
    case MENU_QUIT:
        return ui->toolBtnQuit;
    default:
        return nullptr;
    }
}

void DlgMain::showMenu(MENU_ITEM m)
{
    // Callers ask for Home and get the variant that fits the connection, so they need not know
    // about intranet mode.
    if (m == MENU_HOME && m_mobileDetect)
        m = MENU_INTRANET;
    m_curMenuItem = m;
    for (int i = MENU_HOME; i < MENU_END; ++i) {
        if (i == m)
            continue;
        // For Home, the pass over the intranet page unchecks the shared button again, so the
        // button is checked after the loop.
        if (QToolButton *b = pageButton(static_cast<MENU_ITEM>(i)))
            b->setChecked(false);
        for (QWidget *w : pageWidgets(static_cast<MENU_ITEM>(i))) {
            if (w != nullptr)
                w->hide();
        }
    }
    if (QToolButton *b = pageButton(m))
        b->setChecked(true);
    for (QWidget *w : pageWidgets(m)) {
        if (w != nullptr)
            w->show();
    }
    m_Chronometer->setVisible((m == MENU_HOME || m == MENU_INTRANET) && m_curStatus == CONNECTION);
    // The widget list of Home includes the quantum labels, so the loop above has just shown them;
    // here they are hidden again unless the connection uses the feature.
    const bool quantum = m == MENU_HOME && m_curStatus == CONNECTION && (m_EnableQuantum || m_EnablePQC);
    ui->labelQuantumPic->setVisible(quantum);
    ui->labelQuantumText->setVisible(quantum);
    m_SettingWidge->setVisible(m == MENU_SETTING);
    m_ScrollArea->setVisible(m == MENU_SETTING);
    // A password typed into the settings page does not survive a change of page, including a
    // return to the same one.
    m_SettingWidge->clearPassword();
    m_AboutWidge->setVisible(m == MENU_ABOUT);
}

void DlgMain::on_toolBtnHome_clicked()
{
    showMenu(MENU_HOME);
}

void DlgMain::on_toolBtnSetting_clicked()
{
    showMenu(MENU_SETTING);
}

void DlgMain::on_toolBtnLog_clicked()
{
    // The model is filled before the page becomes visible. The history button is then enabled
    // again, as this load shows the normal log.
    Log::getLogContent();
    showMenu(MENU_LOG);
    enableViewAllLogBtn(true);
}

void DlgMain::on_toolBtnQuit_clicked()
{
    showMenu(MENU_QUIT);
}

void DlgMain::on_btnAbout_clicked()
{
    showMenu(MENU_ABOUT);
    m_AboutWidge->startCheck();
    m_DlgUpgrade->checkUpgrade(true);
}

void DlgMain::on_btnMin_clicked()
{
    showMinimized();
}

void DlgMain::on_btnClose_clicked()
{
    // Hides the window only; connection and timers go on, and showWindow, from the tray or from a
    // session dialog, brings it back.
    hide();
}

void DlgMain::on_btnViewAll_clicked()
{
    // Disabled after one use, so the history is not loaded again until the Log page is opened
    // anew.
    enableViewAllLogBtn(false);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_SUCCESS, tr("Logs Loaded! Scroll down to view logs for last 15 days"),
                            true);
    Log::getHisLog();
}

void DlgMain::initSysTray()
{
    m_Tray = new QSystemTrayIcon(this);
    m_Menu = new QMenu(this);
    m_Menu->addAction(tr("Open ") + kProduct, this, &DlgMain::showWindow);
    // Quits without the question that the Quit page asks.
    m_Menu->addAction(tr("Exit"), this, &DlgMain::quitUI);
    m_Tray->setContextMenu(m_Menu);
    m_Tray->setIcon(QIcon(":/AeroSpan/res/vtanchor/vtanchor.ico"));
    m_Tray->setToolTip(kProduct);
    // Without a system tray the icon is created but not shown, so the menu and the activation
    // signal still have an object to belong to.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_Tray->show();
    connect(m_Tray, &QSystemTrayIcon::activated, this, &DlgMain::activeTray);
}

void DlgMain::showWindow()
{
    show();
    // show alone would leave a minimized window minimized; showNormal restores it.
    showNormal();
}

void DlgMain::activeTray(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Context)
        m_Menu->popup(m_Menu->pos());
    else if (reason == QSystemTrayIcon::Trigger)
        showWindow();
}

void DlgMain::enableViewAllLogBtn(bool isEnable)
{
    // The colour is set together with the enabled state because the style sheet fixes it; a
    // disabled button would otherwise look the same.
    ui->btnViewAll->setStyleSheet(isEnable
                                      ? QString("border:0px;background-color: transparent; color:") + "rgb(2, 144, 255)"
                                      : QString("border:0px;background-color: transparent; "
                                                "color:rgb(0xb6,0xb6,0xb6)"));
    ui->btnViewAll->setEnabled(isEnable);
}

void DlgMain::showHideYellowDot(bool show)
{
    if (show) {
        ui->btnAbout->setStyleSheet("QPushButton#btnAbout{border-image: url(:/AeroSpan/res/info_notice.png)};");
        // The notice picture has other proportions than the normal icon, so the button's fixed
        // size changes with it: 15 by 12 against 16 by 16.
        ui->btnAbout->setFixedSize(15, 12);
    } else {
        ui->btnAbout->setStyleSheet(aboutBtnCSS);
        ui->btnAbout->setFixedSize(16, 16);
    }
}

void DlgMain::closeDiagnosis()
{
    // This is also the slot of that repeating timer; stopping it here makes the automatic closing
    // happen once.
    if (m_closeDiagnoseTimer != nullptr)
        m_closeDiagnoseTimer->stop();
    if (m_DiagnosisResult->isVisible())
        m_DiagnosisResult->hide();
}

void DlgMain::closeAllPopupDlg()
{
    closeDiagnosis();
    // Rejecting makes the waiting exec return as not accepted, so a withdrawn question is not
    // taken for a yes to quit or stop.
    if (m_PQuitDlg)
        m_PQuitDlg->reject();
    if (m_PStopPrompt)
        m_PStopPrompt->reject();
    promptWidge->hidePrompt();
}

QPixmap DlgMain::_scalePixelIfExpanded(const QPixmap &pixmap) const
{
    // Shrinks and does not enlarge. The label is 288 wide, so a picture of 576 by 100 becomes 288
    // by 50, and one of 200 by 40 stays as it is.
    if (pixmap.isNull() || pixmap.width() <= ui->labelLogo->width())
        return pixmap;
    return pixmap.scaledToWidth(ui->labelLogo->width(), Qt::SmoothTransformation);
}

void DlgMain::setupLogo()
{
    const QPixmap round = LogoChecker::instance()->logoPixmap("orvex-round.png");
    const QPixmap logo = _scalePixelIfExpanded(LogoChecker::instance()->logoPixmap("logo.png"));
    setWindowIcon(QIcon(":/AeroSpan/res/vtanchor/vtanchor.ico"));
    // When LogoChecker returns no picture, the built-in one is used, separately for each of the
    // two logos.
    ui->labelRoundLogo->setPixmap(round.isNull() ? QPixmap(":/AeroSpan/res/vtanchor/orvex-round.png") : round);
    ui->labelLogo->setPixmap(logo.isNull() ? QPixmap(":/AeroSpan/res/vtanchor/logo.png") : logo);
}

bool DlgMain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->btnConnect) {
        if (event->type() == QEvent::HoverEnter)
            m_MouseOverConnect = true;
        else if (event->type() == QEvent::HoverLeave)
            m_MouseOverConnect = false;
    }
    // The event is only observed and then passed on, so the button's own hover and click behaviour
    // is kept.
    return QDialog::eventFilter(watched, event);
}

void DlgMain::mousePressEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::LeftButton) {
        // The window has no frame to drag it by. The distance between pointer and window corner is
        // kept here, and mouseMoveEvent subtracts it so that the grabbed point stays under the
        // pointer.
        m_DragPos = event->globalPos() - frameGeometry().topLeft();
        event->accept();
    }
}

void DlgMain::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPos() - m_DragPos);
}

void DlgMain::mouseReleaseEvent(QMouseEvent *event)
{
    mouseMoveEvent(event);
}

void DlgMain::focusInEvent(QFocusEvent *event)
{
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 steadyNow = monotonicMs();
    // The interval is measured on the steady clock; the wall-clock time next to it appears in the
    // log line only, so setting the system clock neither triggers nor delays the query.
    const qint64 seconds = (steadyNow - m_lastReqOrchUpgradeSteadyMs) / 1000;
    qDebug("<DISPLAY> focus in event triggered, currentTime: %s, last request orch time: %s, devition: %lld",
           qPrintable(now.toString("hh:mm:ss.z")), qPrintable(m_lastReqOrchUpgradeTime.toString("hh:mm:ss.z")),
           static_cast<long long>(seconds));
    // The orchestrator's notice time in minutes: one beyond what the seconds can count is never due.
    const bool due = m_reqOrchInterval < 0 ||
                     (m_reqOrchInterval <= std::numeric_limits<qint64>::max() / 60 && seconds > m_reqOrchInterval * 60);
    // The interval is in minutes: with 60, the query is due once more than 3,600 seconds have
    // passed. A negative interval makes each focus a query. The stamps are renewed before asking,
    // so a quick second focus does not ask again.
    if (due) {
        m_lastReqOrchUpgradeTime = now;
        m_lastReqOrchUpgradeSteadyMs = steadyNow;
        _queryOrchUpgrade();
    }
    QDialog::focusInEvent(event);
}

// ---- intranet mode and quantum indicators -----------------------------------------------

void DlgMain::initMobileDetectUI()
{
    // Created during setupLook, before the first showMenu, which lists this label as part of the
    // intranet page.
    m_mobileDetectLabel = new QLabel(this);
    m_mobileDetectLabel->setObjectName("mobileDetectLabel");
    m_mobileDetectLabel->setStyleSheet(QString("color: %1;font-size: 16px;").arg("rgb(2, 144, 255)"));
    m_mobileDetectLabel->setText(tr("Running in\nIntranet Mode"));
}

void DlgMain::setMobileDetectWidgetVisible(bool visible)
{
    if (m_mobileDetectLabel != nullptr) {
        // The position is set on each call, also when hiding, so the geometry is valid when
        // setupMobileConnected reads it.
        m_mobileDetectLabel->setGeometry(228, 146, 216, 40);
        m_mobileDetectLabel->setVisible(visible);
    }
    // The speed widgets belong to Home. Switching them while another page is open would draw them
    // on top of it.
    if (m_curMenuItem == MENU_HOME || m_curMenuItem == MENU_INTRANET) {
        for (QWidget *w : {static_cast<QWidget *>(ui->labelDownPic), static_cast<QWidget *>(ui->labelDownKps),
                           static_cast<QWidget *>(ui->labelDownSpeed), static_cast<QWidget *>(ui->labelUpPic),
                           static_cast<QWidget *>(ui->labelUpKps), static_cast<QWidget *>(ui->labelUpSpeed)})
            w->setVisible(!visible);
    }
}

void DlgMain::setupMobileConnected()
{
    // Comes first, because it starts and shows the clock at its usual place; the lines below then
    // move it for the intranet layout.
    setConnStatus(CONNECTION);
    m_StatusFailTime = 0;
    // The tick is needed here for the heartbeat; onStatusNotify leaves before the flow sample in
    // intranet mode, as there is no agent to ask.
    m_StatCountTimer->start();
    qInfo("<DISPLAY> %s",
          qPrintable(tr("Username:") + setting(ConfigUtil::USERNAME) + " Customer ID:" + customerText() +
                     " Serial Number:" + Util::leftWhole(Util::getSerial(), 12) + " Connect Mode:Intranet"));
    // The label covers 146 to 185 vertically, so the clock starts at 190, five pixels below its
    // last line.
    const QRect r = m_mobileDetectLabel->geometry();
    m_Chronometer->setGeometry(r.left(), r.bottom() + 5, 98, 34);
    m_Chronometer->start();
    if (m_curMenuItem == MENU_HOME) {
        // Replaces the speed read-outs with the intranet notice on the open Home page. On other
        // pages the clock is hidden, and showMenu picks the intranet page at the next visit.
        setMobileDetectWidgetVisible(true);
    } else {
        m_Chronometer->hide();
    }
}

void DlgMain::setupMobileDisConnected()
{
    // Brings the speed read-outs back if a home page is open; on other pages showMenu does it
    // later.
    setMobileDetectWidgetVisible(false);
    // Cleared early in the teardown: setConnStatus and disconnect call this only while the flag is
    // set, so the work is not repeated.
    m_mobileDetect = false;
    // The heartbeat's failure watch is the intranet connection's: armed past its end, it would
    // set the ended connection connecting again and leave a reconnection pending for the next.
    m_HeartBeatSendFailedTimer->stop();
    m_HeartBeatSendFailed = false;
    // The page is renamed rather than redrawn, because the label and the speed widgets were
    // already switched above.
    if (m_curMenuItem == MENU_INTRANET)
        m_curMenuItem = MENU_HOME;
    placeChronometerHome();
    m_Chronometer->stop();
}

void DlgMain::updateQuantumUI()
{
    // Set first and overwritten by the quantum text below when both are enabled, so the quantum
    // wording wins.
    if (m_EnablePQC)
        ui->labelQuantumText->setText(tr("PQC Encryption Enabled"));
    if (m_EnableQuantum)
        ui->labelQuantumText->setText(tr("Quantum Encryption Enabled"));
    if (m_EnableQuantum || m_EnablePQC) {
        // On another page only the text is prepared; showMenu shows the labels when Home is
        // opened.
        if (m_curMenuItem == MENU_HOME) {
            ui->labelQuantumPic->show();
            ui->labelQuantumText->show();
        }
    } else {
        ui->labelQuantumPic->hide();
        ui->labelQuantumText->hide();
    }
}
