/*
 * Offers a new version, insists on one, and starts the upgrade. DlgUpgrade also posts the version
 * check; the reply reaches the parent window when the constructor was told to connect it.
 * setSettings and setUrl have to come before the buttons are used, because these save the version
 * or open the address that was set. The Upgrade buttons of both dialogs end in
 * inner::startUpgrade, which opens the browser or reads a desktop entry file and launches the
 * program it names.
 */
#include "QN-LinuxUI/dlgupgrade.h"

#include <QApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dialogframe.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/util.h"

void Ui_DlgUpgrade::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgUpgrade");
    dlg->resize(252, 284);
    dlg->setWindowTitle("Dialog");
    dlg->setStyleSheet("background-color: rgb(255, 255, 255);\nQDialog{\nborder: 1px solid rgb(212,223,235);;\n}");
    labelPic = new QLabel(dlg);
    labelPic->setObjectName("labelPic");
    labelPic->setGeometry(96, 10, 71, 71);
    labelPic->setPixmap(QPixmap(":/AeroSpan/res/upgrade.png"));
    labelTitle = new QLabel(dlg);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setGeometry(22, 83, 208, 16);
    labelTitle->setAlignment(Qt::AlignCenter);
    labelTitle->setText("<html><head/><body><p>Discover A New Version </p></body></html>");
    labelContent = new QLabel(dlg);
    labelContent->setObjectName("labelContent");
    labelContent->setGeometry(24, 112, 204, 88);
    labelContent->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelContent->setWordWrap(true);
    btnLater = new QPushButton(QCoreApplication::translate("DlgUpgrade", "Later"), dlg);
    btnLater->setObjectName("btnLater");
    btnLater->setGeometry(38, 224, 80, 24);
    btnLater->setFlat(true);
    btnUpgrade = new QPushButton(QCoreApplication::translate("DlgUpgrade", "Upgrade"), dlg);
    btnUpgrade->setObjectName("btnUpgrade");
    btnUpgrade->setGeometry(134, 224, 80, 24);
    btnSkip = new QPushButton(QCoreApplication::translate("DlgUpgrade", "Skip This Version"), dlg);
    btnSkip->setObjectName("btnSkip");
    btnSkip->setGeometry(76, 256, 100, 16);
    QFont f = btnSkip->font();
    f.setPointSize(8);
    btnSkip->setFont(f);
    btnSkip->setStyleSheet("border:0px;color:#b6b6b6;");
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(231, 4, 16, 16);
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet("QPushButton#btnClose{background-color: white;border-image: "
                            "url(:/AeroSpan/res/close.png);}QPushButton#btnClose:hover{border-image: "
                            "url(:/AeroSpan/res/close.png);}QPushButton#btnClose:pressed{border-image: "
                            "url(:/AeroSpan/res/close.png);}");
    newIconLabel = new QLabel(dlg);
    newIconLabel->setObjectName("newIconLabel");
    // On the picture's corner: the title takes the dialog's whole width for a long version.
    newIconLabel->setGeometry(150, 14, 24, 12);
    newIconLabel->setPixmap(QPixmap(":/AeroSpan/res/new.png"));
    // Wires on_btnLater_clicked, on_btnUpgrade_clicked, on_btnSkip_clicked and on_btnClose_clicked
    // by object name. Renaming a button or its slot alone breaks the link with no compile error.
    QMetaObject::connectSlotsByName(dlg);
}

DlgUpgrade::DlgUpgrade(QWidget *parent, bool isHandleNetReply)
    : QDialog(parent), ui(new Ui_DlgUpgrade), m_NetMgr(nullptr), m_Parent(parent)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setupDialogFrame(this, 0);
    m_NetMgr = new QNetworkAccessManager(this);
    // A transfer that stalls for 40 seconds is aborted, so the check ends with an error instead of
    // hanging.
    m_NetMgr->setTransferTimeout(40000);
    ui->btnUpgrade->setStyleSheet("border-radius:3px; background-color: #ffb41f; border:0px;color:#ffffff");
    ui->btnLater->setStyleSheet("border-radius:3px; background-color: #ffffff; border:1px solid #d4dfeb");
    // The slot is looked up by its text at run time: a parent without upgradeNotify(QNetworkReply
    // *) brings a warning, not a compile error, and gets no reply.
    if (isHandleNetReply && parent != nullptr)
        connect(m_NetMgr, SIGNAL(finished(QNetworkReply *)), parent, SLOT(upgradeNotify(QNetworkReply *)));
    for (QPushButton *b : {ui->btnClose, ui->btnLater, ui->btnSkip, ui->btnUpgrade})
        b->setCursor(Qt::PointingHandCursor);
}

DlgUpgrade::~DlgUpgrade()
{
    delete ui;
}

void DlgUpgrade::setSettings(QString des, QString newVersion, bool forceUpgrade)
{
    m_NewVersion = newVersion;
    ui->labelTitle->setText(tr("Discover A New Version V") + newVersion);
    insertLFInText(&des);
    ui->labelContent->setText(des);
    if (forceUpgrade) {
        // With Later and Skip hidden the button is centred: (252 - 80) / 2 = 86. The other branch
        // puts it back at 134, so the method can be called again with the other mode.
        ui->btnUpgrade->move(86, 224);
        ui->btnLater->hide();
        ui->btnSkip->hide();
        ui->btnUpgrade->setDefault(true);
    } else {
        ui->btnUpgrade->move(134, 224);
        ui->btnLater->show();
        ui->btnSkip->show();
        ui->btnUpgrade->setDefault(false);
    }
}

QString DlgUpgrade::upgradeCheckUrl(const QString &authUrl)
{
    // A negative index means no place to cut was found, and the address is used unchanged. An
    // index of 20 keeps the first 20 characters and adds the upgrade path.
    const int api = Util::apiPathIndex(authUrl, true);
    return api < 0 ? authUrl : authUrl.left(api) + "/s/mobile/v1/upgrade";
}

void DlgUpgrade::checkUpgrade(bool isManualCheck)
{
    const QString authUrl = ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString();
    const QString customerId = ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString();
    QNetworkRequest req{QUrl(upgradeCheckUrl(authUrl))};
    qInfo("%s%s", "<DISPLAY> ", qPrintable(tr("Check new version")));
    req.setTransferTimeout(40000);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", customerId.toUtf8());
    // Travels with the request, so the handler of the reply can read it back from reply->request()
    // and tell a manual check from an automatic one.
    req.setAttribute(QNetworkRequest::User, isManualCheck);
    m_NetMgr->post(req, ipc::OrchIpc::upgradeCheckForm(customerId).toUtf8());
}

void DlgUpgrade::setUrl(QString url)
{
    m_Url = url;
}

// Breaks at characters, not words, and measures with the application's font. With a width of 204
// and characters of 10 pixels, 20 of them take 200 and fit; the one at index 20 would make 210, so
// the line break goes in before it.
void DlgUpgrade::insertLFInText(QString *text)
{
    const int width = ui->labelContent->width();
    const QFontMetrics fm(QApplication::font());
    int lineStart = 0;
    for (int i = 0; i < text->size(); ++i) {
        if (i > lineStart && fm.horizontalAdvance(text->mid(lineStart, i - lineStart + 1)) > width) {
            text->insert(i, '\n');
            // The new line starts after the inserted break. Moving i past the break as well,
            // together with the loop's own step, goes on at that line's second character.
            lineStart = i + 1;
            ++i;
        }
    }
}

void DlgUpgrade::keyPressEvent(QKeyEvent *event)
{
    // QDialog would reject on Escape, which closes the dialog without writing the Later date and
    // version; the key is dropped instead.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void DlgUpgrade::showEvent(QShowEvent *event)
{
    if (m_Parent != nullptr) {
        // Positions of a top-level window are in screen coordinates, so the parent's corner is
        // mapped first. For a parent at (100, 100) of 800 by 600 the centre is (499, 399), and a
        // dialog of 252 by 284 goes to (373, 257).
        const QRect r(m_Parent->mapToGlobal(QPoint(0, 0)), m_Parent->size());
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(event);
}

void DlgUpgrade::on_btnLater_clicked()
{
    ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_DATE, QDate::currentDate().toString("yyyy-MM-dd"));
    ConfigUtil::writeValue(ConfigUtil::UPGRADE_LATER_VERSION, m_NewVersion);
    reject();
}

void DlgUpgrade::on_btnClose_clicked()
{
    // Closing the window counts as Later, so the date and version are stored here too.
    on_btnLater_clicked();
}

void DlgUpgrade::on_btnSkip_clicked()
{
    ConfigUtil::writeValue(ConfigUtil::SKIP_VERSION, m_NewVersion);
    // 774 differs from QDialog's Accepted (1) and Rejected (0), so the caller of exec() can tell a
    // skip from Later.
    done(SkipResult);
}

void DlgUpgrade::on_btnUpgrade_clicked()
{
    // Runs before accept, so a failure notice appears over a dialog that is still open. The result
    // is Accepted even when nothing could be started.
    inner::startUpgrade(m_Url, this);
    accept();
}

DlgForceUpgrade::DlgForceUpgrade(QDialog *parent)
    : OtpBaseDlg(parent), m_noteEdit(nullptr), m_newVersionLabel(nullptr), m_titleLabel(nullptr),
      m_logoutAfterClose(false)
{
    setFixedSize(252, 264);
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 0, 24, 16);
    layout->setSpacing(0);
    const QString textStyle = "font-size: 11px;color: #354052;font-weight: 400;";
    auto *row1 = new QHBoxLayout();
    row1->setContentsMargins(0, 0, 0, 0);
    row1->setSpacing(0);
    auto *icon = new QLabel(m_contentWidget);
    icon->setFixedSize(16, 16);
    icon->setStyleSheet("margin-top: 2px;border-image: url(:/AeroSpan/res/upgrade_warning2x.png);");
    row1->addWidget(icon, 0, Qt::AlignLeft | Qt::AlignTop);
    row1->addSpacing(5);
    m_titleLabel = new QLabel(m_contentWidget);
    m_titleLabel->setStyleSheet(textStyle);
    m_titleLabel->setWordWrap(true);
    row1->addWidget(m_titleLabel);
    layout->addLayout(row1);
    layout->addSpacing(16);
    auto *row2 = new QHBoxLayout();
    row2->setContentsMargins(0, 0, 0, 0);
    row2->setSpacing(0);
    auto *label = new QLabel(tr("Discover A New Version V"), m_contentWidget);
    label->setStyleSheet(textStyle);
    row2->addWidget(label);
    m_newVersionLabel = new QLabel(m_contentWidget);
    m_newVersionLabel->setStyleSheet(textStyle);
    row2->addWidget(m_newVersionLabel);
    row2->addStretch();
    layout->addLayout(row2);
    layout->addSpacing(4);
    m_noteEdit = new QTextEdit(m_contentWidget);
    m_noteEdit->setReadOnly(true);
    m_noteEdit->setStyleSheet("QTextEdit {border: 1px solid rgba(212, 223, 235, 1);border-radius: 4px;padding:3px "
                              "4px 3px 2px;font-size: 11px;}");
    m_noteEdit->verticalScrollBar()->setStyleSheet(
        "QScrollBar {width: 4px;border: none;background: #ffffff;}QScrollBar::handle {border: none;border-radius: "
        "2px;background: #d4dfeb;}QScrollBar::add-line, QScrollBar::sub-line {broder: none;background: "
        "none;height: 0px;}");
    layout->addWidget(m_noteEdit);
    layout->addSpacing(24);
    auto *upgrade = new QPushButton(tr("Upgrade"), m_contentWidget);
    upgrade->setFixedSize(100, 24);
    upgrade->setStyleSheet(
        "border: none;border-radius: 4px;background: #ffb41f;color: #ffffff;font-size: 12px;font-weight: 400;");
    upgrade->setCursor(Qt::PointingHandCursor);
    connect(upgrade, &QPushButton::pressed, this, &DlgForceUpgrade::onUpgradePressed);
    layout->addWidget(upgrade, 0, Qt::AlignHCenter);
}

void DlgForceUpgrade::setNoteText(const QString &text)
{
    if (m_noteEdit != nullptr)
        m_noteEdit->setText(text);
}

void DlgForceUpgrade::setNewVersion(const QString &version)
{
    if (m_newVersionLabel != nullptr)
        m_newVersionLabel->setText(version);
}

// Must be called before the dialog is shown, since showEvent picks the title from it.
void DlgForceUpgrade::setLogoutAfterClose(bool isLogout)
{
    m_logoutAfterClose = isLogout;
}

void DlgForceUpgrade::setUrl(QString url)
{
    m_Url = url;
}

void DlgForceUpgrade::showEvent(QShowEvent *event)
{
    m_titleLabel->setText(tr("Your client is outdated, please update it to the latest version and login again."));
    if (m_logoutAfterClose)
        m_titleLabel->setText(tr("Your client is outdated, please update it to the latest version and login again. "
                                 "Notice: You will be automatically logged out once you close current popup box."));
    QDialog::showEvent(event);
}

void DlgForceUpgrade::onUpgradePressed()
{
    inner::startUpgrade(m_Url, this);
    // When closing means a logout, the dialog stays open after the upgrade has started, so the
    // user chooses the moment. Otherwise its work is done.
    if (!m_logoutAfterClose)
        accept();
}

void DlgForceUpgrade::onCloseBtnClicked()
{
    // Closing gives Accepted as well, so the result does not tell whether Upgrade was pressed.
    accept();
}

namespace inner {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header, included above, is what lets other files link to it.
const char *const kApplicationsDir = "/usr/share/applications";

namespace {

void tellUser(QWidget *parent, const QString &text)
{
    CommonTipsDialog dlg(parent);
    dlg.setContentText(text);
    dlg.setFixedWidth(248);
    dlg.exec();
}

// A value's escapes of a desktop entry: \s, \n, \t, \r and \\.
QString unescapeValue(const QString &value)
{
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != '\\' || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        // Steps over the escaped letter. An unknown pair such as \" keeps its backslash, because
        // desktopEntryCommand needs it later to read quotes.
        const QChar n = value[++i];
        if (n == 's')
            out += ' ';
        else if (n == 'n')
            out += '\n';
        else if (n == 't')
            out += '\t';
        else if (n == 'r')
            out += '\r';
        else if (n == '\\')
            out += '\\';
        else
            out += QString('\\') + n;
    }
    return out;
}

bool isFieldCode(QChar c)
{
    // A percent sign before any other letter is not a field code and stays in the argument as
    // text.
    return QString("fFuUickdDnNvm").contains(c);
}

} // namespace

QStringList desktopEntryCommand(const QString &entryText)
{
    QString exec;
    bool inEntry = false;
    bool found = false;
    for (QString line : entryText.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith('#'))
            continue;
        if (t.startsWith('[')) {
            // Each group header switches this on or off, so an Exec key in another group, such as
            // that of a desktop action, is passed over.
            inEntry = t == "[Desktop Entry]";
            continue;
        }
        const int eq = line.indexOf('=');
        // The whole key is compared, so TryExec does not match.
        if (!inEntry || eq < 0 || line.left(eq).trimmed() != "Exec")
            continue;
        // Two layers of escaping are undone in order: value escapes here, quoting in the loop
        // below. Swapping them would change what the backslashes mean.
        exec = unescapeValue(line.mid(eq + 1).trimmed());
        found = true;
        break;
    }
    if (!found)
        return {};
    // Arguments apart at blanks; inside double quotes a backslash keeps the next character.
    // A field code stands as an argument of its own outside quotes and is left out; "%%" is "%".
    QStringList args;
    QString cur;
    bool any = false, quoted = false, inQuote = false;
    const auto flush = [&]() {
        // An empty argument survives just when it was quoted. For app "my file" %U "" --x=100%%
        // the list is app, my file, an empty string and --x=100%; %U set any but left cur empty,
        // so it adds nothing.
        if (any && (quoted || !cur.isEmpty()))
            args << cur;
        cur.clear();
        any = quoted = false;
    };
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // Inside quotes blanks and percent signs are ordinary text, and a quote that is never
        // closed runs to the end of the value.
        if (inQuote) {
            if (c == '"')
                inQuote = false;
            else if (c == '\\' && i + 1 < exec.size())
                cur += exec[++i];
            else
                cur += c;
        } else if (c == ' ' || c == '\t') {
            flush();
        } else if (c == '"') {
            inQuote = quoted = any = true;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            cur += '%';
            any = true;
            ++i;
        } else if (c == '%' && i + 1 < exec.size() && isFieldCode(exec[i + 1])) {
            any = true;
            ++i;
        } else {
            cur += c;
            any = true;
        }
    }
    flush();
    // A quoted empty first argument names no program, so it counts as no command.
    if (args.isEmpty() || args.first().isEmpty())
        return {};
    return args;
}

bool openNewInstaller(QWidget *parent, const QString &appsDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString desktop = QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP"));
    QString entry = "deepin-app-store.desktop";
    // The whole value is compared, ignoring case. On every other desktop LD_LIBRARY_PATH is
    // removed from the copied environment, so the started program does not inherit this process's
    // library search path; this process keeps its own.
    if (desktop.compare("ukui", Qt::CaseInsensitive) == 0)
        entry = "kylin-software-center.desktop";
    else
        env.remove("LD_LIBRARY_PATH");
    const QString path = appsDir + QDir::separator() + entry;
    const QString cannot = QObject::tr("The software centre cannot be started, so the upgrade has not begun. "
                                       "Please install the new version yourself.");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qDebug("%s%s%s", "<DISPLAY> ", "Can not open ", qPrintable(path));
        tellUser(parent, cannot);
        return false;
    }
    const QStringList command = desktopEntryCommand(QString::fromUtf8(f.readAll()));
    if (command.isEmpty()) {
        qDebug("%s%s", "<DISPLAY> ", "Can not find the `Exec=`");
        tellUser(parent, cannot);
        return false;
    }
    // The program and its arguments are passed as they are, with no shell between. startDetached
    // lets the child outlive p, which is destroyed on return; true means started, not upgraded.
    QProcess p;
    p.setProgram(command.first());
    p.setArguments(command.mid(1));
    p.setProcessEnvironment(env);
    if (!p.startDetached()) {
        qWarning("%s%s%s", "<DISPLAY> ", "Can not start the software centre ", qPrintable(command.first()));
        tellUser(parent, cannot);
        return false;
    }
    return true;
}

void startUpgrade(const QString &url, QWidget *parent)
{
    startUpgrade(url, parent, Util::getDistributionId(), kApplicationsDir);
}

void startUpgrade(const QString &url, QWidget *parent, const QString &distribution, const QString &appsDir)
{
    // Only an https address is handed to the browser: anything else could steer the desktop's
    // URL handler to another scheme.
    const QUrl target(url);
    // On Ubuntu a given address decides the matter: a refused one ends in a notice, not in the
    // software centre. An empty address or another distribution goes to the software centre.
    if (!url.isEmpty() && distribution == "ubuntu") {
        if (target.isValid() && target.scheme() == "https") {
            QDesktopServices::openUrl(target);
        } else {
            qWarning("%s%s", "<DISPLAY> ", "The upgrade download address is not https; it is not opened.");
            tellUser(parent, QObject::tr("The download address of the new version is not a secure (https) "
                                         "address, so it was not opened. Please ask your administrator for the "
                                         "new version."));
        }
        return;
    }
    openNewInstaller(parent, appsDir);
}

} // namespace inner
