/*
 * Drives the sign-in dialog from the customer page to a stored session. A customer ID goes through
 * the privacy version, the customer lookup, the server's settings and the upgrade check; the login
 * page then fetches a public key and sends the credentials. Requests are asynchronous: a callback
 * first tests whether the dialog still exists, then starts the following step, in places by method
 * name through invokeStep. The steps share m_CustomerID, the one-time-code state and the
 * ConfigUtil settings, so the customer ID and server address must be stored before later requests
 * read them. A branch that ends early has to give the buttons back and stop the slow-connection
 * timer itself.
 */
#include "QN-LinuxUI/dlglogin.h"

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include "QN-LinuxUI/backbtnproxystyle.h"
#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dialogprivacy.h"
#include "QN-LinuxUI/dlgdevicebind.h"
#include "QN-LinuxUI/dlgphoneauth.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/greymaskforukui.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/logochecker.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/orchnotice.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"
#include "QN-LinuxUI/otpverifypage.h"

namespace QN {
namespace style {
const QString g_LineEditStyle = QString("QLineEdit {padding-left: 12px;min-height: 30px;border: 1px solid rgb(212, "
                                        "223, 235);border-radius: 4px;}QLineEdit:focus {border: 1px solid %1;}")
                                    .arg("rgb(2, 144, 255)");
const QString g_LineEditErrStyle =
    "QLineEdit {padding-left: 12px;min-height: 30px;border: 1px solid #ff5555;border-radius: 4px;}";
} // namespace style
} // namespace QN

namespace {

const char *const checkboxUnCheckedIcon = ":/AeroSpan/res/checkbox-unchecked.svg";
const char *const checkboxCheckedIcon = ":/AeroSpan/res/checkbox-checked-qn.svg";
// Handed to OrchErrRes::loadRes together with the sign-in address, before requests whose failures
// reportHttpErr may have to put into words.
const char *const kResUrl = "s/mobile/error/resource/url";

// Gives 0 when there is no reply, and also when the request failed before an HTTP status arrived,
// because an absent attribute converts to 0. A test such as status == 502 is therefore false for a
// plain connection failure.
int httpStatus(QNetworkReply *r)
{
    return r == nullptr ? 0 : r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Trims the stored value, so a setting of blanks counts as empty in the isEmpty tests that decide
// whether a session or a customer is remembered.
QString settingText(const QString &key)
{
    return ConfigUtil::getvalue(key, "").toString().trimmed();
}

// The six colours fill the markers in order: %1 and %2 the normal gradient, %3 and %4 the paler
// disabled one, %5 hover, %6 pressed. The pressed rule has to stay after the hover rule: a button
// held down under the cursor matches both, and of two equally specific rules the later one wins.
QString gradientButtonStyle()
{
    return QString("QPushButton {font-size:14px;border-radius:3px;color: rgb(255, 255, 255);border: "
                   "0px;background-color:qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 "
                   "%2);}QPushButton:disabled {background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %3, stop:1 "
                   "%4);}QPushButton:hover {background: %5;}QPushButton:pressed {background: %6;}")
        .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)", "rgb(3,224,191)",
             "rgb(2, 114, 252)");
}

// The object name is more than a label: connectSlotsByName at the end of the constructor pairs it
// with slots called on_<name>_<signal>, so renaming a field here silently cuts its slot off. The
// placeholder doubles as the accessible name, since the form has no separate caption for the
// field.
QLineEdit *lineEdit(QWidget *parent, const char *name, const QString &placeholder, const QRect &geo)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setPlaceholderText(placeholder);
    e->setAccessibleName(placeholder);
    e->setGeometry(geo);
    return e;
}

// As with lineEdit, the object name takes part in connecting slots by name. A button with an empty
// text, such as the close or back button, needs an accessible name set by the caller.
QPushButton *button(QWidget *parent, const char *name, const QString &text, const QRect &geo)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(geo);
    return b;
}

} // namespace

// Creates the fixed-size form and the first three pages. changeCurPage passes a LOGIN_PAGE value
// straight to setCurrentIndex, so the order of the addWidget calls must agree with that enum:
// customer page at index 0, login page at 1, code page at 2. The constructor appends the further
// pages afterwards.
void Ui::DlgLogin::setupUi(QDialog *dlg)
{
    // The style sheet below selects the dialog by this name, so the two have to change together.
    // The # selector also keeps the border off dialogs opened as children of this one.
    dlg->setObjectName("DlgLogin");
    dlg->setFixedSize(600, 375);
    dlg->setStyleSheet("QDialog#DlgLogin{\n\tborder: 1px solid rgb(212,223,235);;\n\tbackground-color: rgb(255, 255, "
                       "255);    \n}\n\n\n\n");
    topbk = new QLabel(dlg);
    topbk->setObjectName("topbk");
    topbk->setGeometry(0, 0, 600, 116);
    topbk->setScaledContents(true);
    logo = new QLabel(dlg);
    logo->setObjectName("logo");
    logo->setGeometry(230, 34, 140, 40);
    logo->setAlignment(Qt::AlignCenter);
    version = new QLabel(dlg);
    version->setObjectName("version");
    version->setGeometry(10, 92, 160, 16);
    QFont vf = version->font();
    vf.setPointSize(8);
    version->setFont(vf);
    close = button(dlg, "close", QString(), QRect(574, 10, 16, 16));
    close->setFlat(true);
    close->setAccessibleName("Close");
    close->setStyleSheet("border-image: url(:/AeroSpan/res/cbtn-white-close.ico);");
    stackedWidget = new QStackedWidget(dlg);
    stackedWidget->setObjectName("stackedWidget");
    stackedWidget->setGeometry(1, 116, 598, 258);

    // The pages are created without a parent; addWidget hands them to the stacked widget, which
    // then owns them and, through them, their fields.
    customerPage = new QWidget();
    customerPage->setObjectName("customerPage");
    customerId = lineEdit(customerPage, "customerId", QCoreApplication::translate("DlgLogin", "Enter the customer ID"),
                          QRect(149, 50, 300, 36));
    btnContinue = button(customerPage, "btnContinue", QCoreApplication::translate("DlgLogin", "Continue"),
                         QRect(149, 130, 300, 36));
    stackedWidget->addWidget(customerPage);

    loginPage = new QWidget();
    loginPage->setObjectName("loginPage");
    backBtn_2 = button(loginPage, "backBtn_2", QString(), QRect(20, 12, 40, 24));
    backBtn_2->setAccessibleName(QCoreApplication::translate("DlgLogin", "Back"));
    companyLabel = new QLabel(loginPage);
    companyLabel->setObjectName("companyLabel");
    companyLabel->setGeometry(149, 16, 16, 16);
    companyLabel->setPixmap(QPixmap(":/AeroSpan/res/CustomerID-black.ico"));
    customerIdLabel = new QLabel(loginPage);
    customerIdLabel->setObjectName("customerIdLabel");
    customerIdLabel->setGeometry(171, 14, 280, 20);
    customerIdLabel->setStyleSheet("border:none;\nfont-size: 12px;\ncolor: #354052;\nfont-weight: 400;");
    username = lineEdit(loginPage, "username", QCoreApplication::translate("DlgLogin", "Enter the username"),
                        QRect(149, 44, 300, 34));
    password = lineEdit(loginPage, "password", QCoreApplication::translate("DlgLogin", "Enter the password"),
                        QRect(149, 88, 300, 34));
    password->setEchoMode(QLineEdit::Password);
    remePwCheckBox = new QCheckBox(QCoreApplication::translate("DlgLogin", "Remember me"), loginPage);
    remePwCheckBox->setObjectName("remePwCheckBox");
    remePwCheckBox->setGeometry(149, 132, 110, 20);
    autoLoginCheckBox = new QCheckBox(QCoreApplication::translate("DlgLogin", "Auto Login"), loginPage);
    autoLoginCheckBox->setObjectName("autoLoginCheckBox");
    autoLoginCheckBox->setGeometry(262, 132, 100, 20);
    for (QCheckBox *c : {remePwCheckBox, autoLoginCheckBox}) {
        QFont f = c->font();
        f.setPointSize(9);
        c->setFont(f);
    }
    btnForgetPasswd = button(loginPage, "btnForgetPasswd", QCoreApplication::translate("DlgLogin", "Forget Password?"),
                             QRect(359, 132, 90, 20));
    btnForgetPasswd->setStyleSheet("border: none;\nfont-size: 11px;\ncolor: #999999;\nfont-weight:400;");
    btnLogin =
        button(loginPage, "btnLogin", QCoreApplication::translate("DlgLogin", "Login"), QRect(149, 170, 300, 36));
    stackedWidget->addWidget(loginPage);

    otpPage = new QWidget();
    otpPage->setObjectName("otpPage");
    backBtn = button(otpPage, "backBtn", QCoreApplication::translate("DlgLogin", "Back"), QRect(20, 12, 60, 24));
    otpTitleLabel = new QLabel(QCoreApplication::translate("DlgLogin", "Binding Authenticator"), otpPage);
    otpTitleLabel->setObjectName("otpTitleLabel");
    otpTitleLabel->setGeometry(40, 40, 300, 20);
    otpContentLabel = new QLabel(
        QCoreApplication::translate(
            "DlgLogin",
            "Please download the authenticator (e.g. QuiltNet Authenticator,Microsoft Authenticator, etc.) on "
            "your phone, bind the authenticator by scanning the QR code or copying the key."),
        otpPage);
    otpContentLabel->setObjectName("otpContentLabel");
    otpContentLabel->setGeometry(40, 64, 330, 80);
    otpContentLabel->setWordWrap(true);
    instructionBtn = button(otpPage, "instructionBtn", QCoreApplication::translate("DlgLogin", "View Instructions"),
                            QRect(40, 150, 100, 20));
    splitWidget1 = new QWidget(otpPage);
    splitWidget1->setObjectName("splitWidget1");
    splitWidget1->setGeometry(142, 154, 1, 12);
    splitWidget1->setStyleSheet("background: #354052");
    copyUsernameBtn = button(otpPage, "copyUsernameBtn", QCoreApplication::translate("DlgLogin", "Copy Username"),
                             QRect(146, 150, 100, 20));
    splitWidget2 = new QWidget(otpPage);
    splitWidget2->setObjectName("splitWidget2");
    splitWidget2->setGeometry(248, 154, 1, 12);
    splitWidget2->setStyleSheet("background: #354052");
    copyKeyBtn = button(otpPage, "copyKeyBtn", QCoreApplication::translate("DlgLogin", "Copy the Key"),
                        QRect(252, 150, 100, 20));
    nextBtn = button(otpPage, "nextBtn", QCoreApplication::translate("DlgLogin", "Next"), QRect(40, 190, 120, 30));
    qrLabel = new QLabel(otpPage);
    qrLabel->setObjectName("qrLabel");
    qrLabel->setGeometry(420, 40, 130, 130);
    qrBottomLabel = new QLabel(QCoreApplication::translate("DlgLogin", "Scan QR Code"), otpPage);
    qrBottomLabel->setObjectName("qrBottomLabel");
    qrBottomLabel->setGeometry(420, 176, 130, 20);
    stackedWidget->addWidget(otpPage);

    // setTabOrder places its second widget right after its first, so these pairs form one chain
    // and have to run in this order, after the widgets exist. Swapping two calls breaks the chain
    // in the middle.
    QWidget::setTabOrder(username, password);
    QWidget::setTabOrder(password, btnLogin);
    QWidget::setTabOrder(btnLogin, close);
    QWidget::setTabOrder(close, copyKeyBtn);
    QWidget::setTabOrder(copyKeyBtn, nextBtn);
    QWidget::setTabOrder(nextBtn, copyUsernameBtn);
    QWidget::setTabOrder(copyUsernameBtn, instructionBtn);
    QWidget::setTabOrder(instructionBtn, backBtn);
}

// Builds the form, restores what was remembered and decides how the dialog starts. The order
// matters: the banner must exist before the token check that may use it, the token check comes
// before the remembered values are read, and slots are connected by name at the very end, when the
// named widgets are in place and filling them no longer triggers anything.
DlgLogin::DlgLogin(QWidget *parent) : QDialog(parent), ui(new Ui::DlgLogin)
{
    // 1. The form and the first page.
    ui->setupUi(this);
    // changeCurPage reads m_curPage to know which page is being left, so it needs a value first.
    // With an empty stack the call pushes the customer page and leaves it current; the later move
    // to the login page finds it on top and does not push it a second time.
    m_curPage = DLG_CUSTOMER_PAGE;
    changeCurPage(DLG_CUSTOMER_PAGE);
    // 2. Window.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle("VT-Anchor");
    // 3. Rounded mask.
    {
        // In a QBitmap, black pixels are the visible part of the window and white ones are cut
        // away, hence the white fill and the black rectangle. The painter has to end before
        // setMask reads the bitmap.
        QBitmap mask(size());
        mask.fill(Qt::white);
        QPainter p(&mask);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(rect(), 1.0, 1.0, Qt::AbsoluteSize);
        p.end();
        setMask(mask);
    }
    // 4. Icons, pictures, looks.
    iconCusFocus = new QAction(QIcon(":/AeroSpan/res/CustomerID-qn.png"), QString(), ui->customerId);
    iconCusNoFocus = new QAction(QIcon(":/AeroSpan/res/CustomerID-grey.png"), QString(), ui->customerId);
    iconUserFocus = new QAction(QIcon(":/AeroSpan/res/name-qn.png"), QString(), ui->username);
    iconUserNoFocus = new QAction(QIcon(":/AeroSpan/res/name-grey.png"), QString(), ui->username);
    iconPassFocus = new QAction(QIcon(":/AeroSpan/res/password-qn.png"), QString(), ui->password);
    iconPassNoFocus = new QAction(QIcon(":/AeroSpan/res/Password-grey.png"), QString(), ui->password);
    ui->topbk->setPixmap(QPixmap(":/AeroSpan/res/vtanchor/wavetop-qn.png"));
    ui->logo->setPixmap(QPixmap(":/AeroSpan/res/vtanchor/aerospan-login.png"));
    setWindowIcon(QIcon(":/AeroSpan/res/vtanchor/vtanchor.ico"));
    // Both calls touch widgets made by setupUi. The check boxes are restored ahead of the token
    // check below, so a missing setting takes its default from the token and password as they were
    // stored, before that check may blank them.
    initStyleSheet();
    setupCheckBoxStyleSheet();
    for (QPushButton *b : {ui->btnLogin, ui->btnContinue, ui->close})
        b->setCursor(Qt::PointingHandCursor);
    ui->close->setFocusPolicy(Qt::NoFocus);
    ui->btnLogin->setDefault(true);
    // 5. Version.
    ui->version->setText(tr("Version ") + QN_CLIENT_VERSION);
    ui->version->move(ui->version->x() + 24, ui->version->y() - 5);
    // 6. Focus icons.
    ui->customerId->installEventFilter(this);
    ui->username->installEventFilter(this);
    ui->password->installEventFilter(this);
    ui->customerId->addAction(iconCusNoFocus, QLineEdit::LeadingPosition);
    ui->username->addAction(iconUserNoFocus, QLineEdit::LeadingPosition);
    ui->password->addAction(iconPassNoFocus, QLineEdit::LeadingPosition);
    // 7. Banner.
    promptWidge = new WidgetTopPrompt(this);
    // 8. Stored token check.
    const QString token = settingText(ConfigUtil::TOKEN);
    // A refused token takes the password placeholder and the user name with it, while the customer
    // ID stays. This must come before the remembered values are read, or the fields would be
    // filled from a session that can no longer be used.
    if (!Util::isTokenValid(token)) {
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
        ConfigUtil::writeValue(ConfigUtil::USERNAME, "");
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6050 Invalid token for client login authentication, please log in again"), true);
        // The length is enough to tell what was refused; the token itself stays out of the log.
        qDebug("Token: (%d characters)", static_cast<int>(token.size()));
    }
    // 9.-12. Remembered values.
    QString customerIdText = settingText(ConfigUtil::CUSTOMERIDSTR);
    m_CustomerID = settingText(ConfigUtil::CUSTOMERID);
    const QString user = settingText(ConfigUtil::USERNAME);
    const QString pass = settingText(ConfigUtil::PASSWORD);
    if (customerIdText.isEmpty() && !m_CustomerID.isEmpty())
        customerIdText = m_CustomerID;
    // The placeholder stands for the stored session only: without a token it is no password,
    // and a sign-in would send the asterisks themselves.
    if (!settingText(ConfigUtil::TOKEN).isEmpty())
        ui->password->setText(pass);
    // Without Remember me, a stored session is not carried into this run: the token goes, and with
    // it the placeholder that was just put into the field.
    if (!ui->remePwCheckBox->isChecked()) {
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        ui->password->clear();
    }
    ui->btnForgetPasswd->setVisible(ConfigUtil::getvalue(ConfigUtil::SUPPORT_FORGET_PASSWORD, true).toBool());
    // setText does not emit textEdited, which is kept for changes made by the user. Filling fields
    // from code therefore leaves the stored token alone, here and elsewhere in the dialog.
    ui->customerId->setText(customerIdText);
    ui->username->setText(user);
    // 13. Back button.
    ui->backBtn_2->setFocusPolicy(Qt::NoFocus);
    ui->backBtn_2->setCursor(Qt::PointingHandCursor);
    // The style object is tied to the button as its child, so it lives as long as the button that
    // draws with it.
    auto *backStyle = new BackBtnProxyStyle();
    backStyle->setParent(ui->backBtn_2); // a widget does not own the style set on it
    ui->backBtn_2->setStyle(backStyle);
    // Connected by hand because the slot's name matches the button called backBtn on the code
    // page; backBtn_2 shares the slot but would not be found by name. It reacts to the press, not
    // to the release.
    connect(ui->backBtn_2, &QPushButton::pressed, this, &DlgLogin::on_backBtn_clicked);
    ui->customerIdLabel->setCursor(Qt::PointingHandCursor);
    // 14., 15.
    m_OrchErrRes = OrchErrRes::getInstance();
    // QTimer repeats by default; showConnectionSlowWarning stops it, so one start gives at most
    // one warning, after 40 seconds. Paths that finish sooner have to stop it, or the warning
    // would appear over a page that is no longer waiting.
    m_ConnectSlowWarningTimer = new QTimer(this);
    m_ConnectSlowWarningTimer->setInterval(40000);
    connect(m_ConnectSlowWarningTimer, &QTimer::timeout, this, &DlgLogin::showConnectionSlowWarning);
    // 16.
    Log::clearLog();
    parseAppArguments();
    // 17. Start-up decision.
    if (ConfigUtil::getvalue(ConfigUtil::AGREE_PRIVACY, 0).toInt() != 1) {
        QTimer::singleShot(20, this, &DlgLogin::showPrivacy);
    } else if (!customerIdText.isEmpty() && !user.isEmpty()) {
        ui->btnContinue->setEnabled(false);
        getPrivacyVerFromMain();
    }
    // 18. Pages 3 to 6.
    setupOtpPageUI();
    setupForgetPasswordUI();
    setupResetPasswordUI();
    setupForceResetPasswordUI();
    // 19.-22.
    connect(ui->customerId, &QLineEdit::returnPressed, this, &DlgLogin::on_btnContinue_clicked);
    // One upgrade dialog is created hidden and used again by _handleUpgrade, which fills in the
    // notes and version when a newer client is offered.
    m_DlgUpgrade = new DlgUpgrade(this, false);
    m_DlgUpgrade->hide();
    // Slots run in the order they were connected, so these two run before the on_..._textEdited
    // slots joined by name below. clearTokenAndPass looks at whether Login is enabled and thus
    // sees the state that belongs to the text just edited.
    connect(ui->username, &QLineEdit::textEdited, this, &DlgLogin::onBtnLoginEnableChanged);
    connect(ui->password, &QLineEdit::textEdited, this, &DlgLogin::onBtnLoginEnableChanged);
    // The logo checker is a shared object that outlives this dialog. Passing this as the context
    // ends the connection when the dialog is destroyed.
    connect(LogoChecker::instance(), &LogoChecker::downloadFinished, this,
            [this](const QString &step) { invokeStep(step); });
    // Has to stay last: it looks for child widgets by object name, so a widget created after this
    // call would get no on_... slot.
    QMetaObject::connectSlotsByName(this);
}

// The ui object holds just pointers; the widgets themselves are children of the dialog and are
// removed by QObject.
DlgLogin::~DlgLogin()
{
    delete ui;
}

// Runs a method by its name, so that a step can be passed along as text, for example
// "checkUpgrade" through _authConfig and the logo download. The call is queued: it starts from the
// event loop after the current callback has returned. The name must be that of an invokable method
// without arguments; renaming such a method without changing the string fails at run time, not
// when compiling. An empty name means there is no next step.
void DlgLogin::invokeStep(const QString &slotName)
{
    if (slotName.isEmpty())
        return;
    QMetaObject::invokeMethod(this, slotName.toUtf8().constData(), Qt::QueuedConnection);
}

void DlgLogin::initStyleSheet()
{
    const QString pageStyle = QString("QDialog{border: 1px solid rgb(212,223,235); background-color: rgb(255, 255, "
                                      "255);}") +
                              "QLineEdit{border: 1px solid rgb(212,223,235); border-radius: 4px;} "
                              "QLineEdit:focus{border: 1px solid " +
                              "rgb(2, 144, 255)" + ";}";
    ui->customerPage->setStyleSheet(pageStyle);
    ui->loginPage->setStyleSheet(pageStyle);
    ui->version->setStyleSheet("color:rgb(255, 255, 255);");
    ui->btnLogin->setStyleSheet(gradientButtonStyle());
    ui->btnContinue->setStyleSheet(gradientButtonStyle());
}

// Restores both boxes from settings that hold 2 for ticked and 0 for not ticked, with -1 standing
// for "not stored yet". A missing value becomes 2 if both a token and a password placeholder are
// stored, otherwise 0, and is written back so that the next start finds it.
void DlgLogin::setupCheckBoxStyleSheet()
{
    const QString style = QString("QCheckBox::indicator {width: 16px;height: 16px;}QCheckBox::indicator:unchecked "
                                  "{image: url(%1);}QCheckBox::indicator:checked {image: url(%2);}")
                              .arg(checkboxUnCheckedIcon, checkboxCheckedIcon);
    ui->remePwCheckBox->setStyleSheet(style);
    ui->autoLoginCheckBox->setStyleSheet(style);
    const QString pass = settingText(ConfigUtil::PASSWORD);
    const QString token = settingText(ConfigUtil::TOKEN);
    const int remembered = (!token.isEmpty() && !pass.isEmpty()) ? 2 : 0;
    if (ConfigUtil::getvalue(ConfigUtil::REMEMBER_PASSWORD, -1).toInt() == -1)
        ConfigUtil::writeValue(ConfigUtil::REMEMBER_PASSWORD, remembered);
    if (ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, -1).toInt() == -1)
        ConfigUtil::writeValue(ConfigUtil::AUTO_LOGIN, remembered);
    // The slots that couple the two boxes are not connected yet, so each box takes its own stored
    // value here without changing the other.
    ui->remePwCheckBox->setChecked(ConfigUtil::getvalue(ConfigUtil::REMEMBER_PASSWORD, -1).toInt() == 2);
    ui->autoLoginCheckBox->setChecked(ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, -1).toInt() == 2);
}

// Handles a restart after a sign-out. With -logout, m_reLogin is set, which makes the next sign-in
// fetch the server's settings first and lets authUser go on without Auto Login being ticked. With
// -invalidToken as well, just the expiry message is shown and the dialog stays on the customer
// page. Otherwise the server is told of the sign-out and the login page opens at once.
void DlgLogin::parseAppArguments()
{
    const QStringList args = QCoreApplication::arguments();
    if (!args.contains("-logout"))
        return;
    ui->customerIdLabel->setText(Util::GetStringWithLength(settingText(ConfigUtil::CUSTOMERIDSTR), 12));
    m_reLogin = true;
    if (args.contains("-invalidToken")) {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6027 Authentication information has expired. Please log in again."), true);
        return;
    }
    // Goes before the page change and clears the token and the password field. -byuser selects the
    // normal reason; a -logout without it is reported as caused by the server.
    signoutNotifyOrch(args.contains("-byuser") ? ipc::DisConnNormalReason : ipc::DisConnOrchNotifyReason);
    changeCurPage(DLG_LOGIN_PAGE);
    // The customer page, and with it the upgrade check, was skipped on this road, so
    // _authUserLogin has to run that check when Login is pressed.
    m_checkUpgrade = true;
}

// Remembers the page being left so that Back can return to it, unless it is already on top of the
// stack. From the customer page via login to the code page the stack grows from [customer] to
// [customer, login]; Back then pops login and leaves [customer]. Pages must be changed through
// this method, since setCurrentIndex alone would leave m_curPage and the stack behind.
void DlgLogin::changeCurPage(const LOGIN_PAGE &page)
{
    if (m_pageStack.isEmpty() || m_pageStack.top() != m_curPage)
        m_pageStack.push(m_curPage);
    ui->stackedWidget->setCurrentIndex(page);
    m_curPage = page;
}

// Returns to the page on top of the stack and discards what belonged to the step being left. An
// empty stack means there is nowhere to go back to.
void DlgLogin::on_backBtn_clicked()
{
    if (m_pageStack.isEmpty())
        return;
    // A forced password reset is entered with a token already stored, so leaving it drops the
    // token and goes to the login page whatever the stack holds. The stack is rebuilt as
    // [customer] and m_curPage set to match, so that changeCurPage finds the customer page on top
    // and does not record the reset page as one to return to.
    if (m_curPage == DLG_FORCERESETPASSWORD_PAGE) {
        m_pageStack.clear();
        m_pageStack.push(DLG_CUSTOMER_PAGE);
        m_curPage = DLG_CUSTOMER_PAGE;
        m_showUpgradeDialog = false;
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
        ui->password->clear();
        changeCurPage(DLG_LOGIN_PAGE);
        m_otpMiddleToken.clear();
        m_verifyNum.clear();
    } else {
        const LOGIN_PAGE page = m_pageStack.pop();
        m_showUpgradeDialog = false;
        // Going back to the login page starts a new attempt. A code left in m_verifyNum would make
        // obtainPubKey send the old code again instead of checking the password, so it is cleared
        // along with its token.
        if (page == DLG_LOGIN_PAGE) {
            m_otpMiddleToken.clear();
            m_verifyNum.clear();
            ui->password->clear();
            ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
            ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
        }
        ui->stackedWidget->setCurrentIndex(page);
        m_curPage = page;
    }
    ui->btnForgetPasswd->setEnabled(true);
    _resetAllBtnStyle();
}

void DlgLogin::on_close_clicked()
{
    reject();
}

// Stops the timer first because it would otherwise fire again every 40 seconds. _queryOrchUpgrade
// also calls this directly when its query gets no answer in time.
void DlgLogin::showConnectionSlowWarning()
{
    m_ConnectSlowWarningTimer->stop();
    promptWidge->hidePrompt();
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_WARNING,
                            tr("Your network may be slow. Still connecting, please wait"), true);
}

// Makes the dialog usable after a step has ended without success. Continue is enabled outright,
// while Login depends on both fields being filled.
void DlgLogin::_resetAllBtnStyle()
{
    ui->btnContinue->setEnabled(true);
    ui->btnContinue->setText(tr("Continue"));
    onBtnLoginEnableChanged();
}

// Swaps the leading icon of a field when it gains or loses the focus. It returns false, so the
// field still receives the event and handles its focus as usual.
bool DlgLogin::eventFilter(QObject *watched, QEvent *event)
{
    struct Field {
        QLineEdit *edit;
        QAction *focus;
        QAction *noFocus;
    };
    const Field fields[] = {{ui->customerId, iconCusFocus, iconCusNoFocus},
                            {ui->username, iconUserFocus, iconUserNoFocus},
                            {ui->password, iconPassFocus, iconPassNoFocus}};
    for (const Field &f : fields) {
        if (watched != f.edit)
            continue;
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // actions() returns a copy of the list, so removing entries inside the loop does not
            // disturb it. removeAction just detaches an icon; the action remains owned by the
            // field and can be added again later.
            for (QAction *a : f.edit->actions())
                f.edit->removeAction(a);
            f.edit->addAction(event->type() == QEvent::FocusIn ? f.focus : f.noFocus, QLineEdit::LeadingPosition);
        }
    }
    return false;
}

// The frameless window has no title bar, so it is dragged by its surface. The press records how
// far the cursor is from the window's corner: a press at (500, 300) on a window at (400, 250)
// stores (100, 50), and a cursor at (520, 310) then moves the window to (420, 260).
void DlgLogin::mousePressEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::LeftButton) {
        dragPos = event->globalPos() - frameGeometry().topLeft();
        event->accept();
    }
}

// At release, buttons() no longer contains the button that was let go. The window therefore moves
// here just when another button is released while the left one is still held.
void DlgLogin::mouseReleaseEvent(QMouseEvent *event)
{
    mouseMoveEvent(event);
}

void DlgLogin::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPos() - dragPos);
}

// Login starts disabled however the fields were filled; onBtnLoginEnableChanged opens it once a
// step has reached the login page or the user types.
void DlgLogin::showEvent(QShowEvent *event)
{
    ui->btnLogin->setEnabled(false);
    m_showUpgradeDialog = false;
    QDialog::showEvent(event);
}

void DlgLogin::on_customerId_textEdited(const QString &text)
{
    Q_UNUSED(text);
    clearTokenAndPass();
}

void DlgLogin::on_username_textEdited(const QString &text)
{
    Q_UNUSED(text);
    clearTokenAndPass();
}

// ---- Customer page and orchestrator lookup ---------------------------------------------------

void DlgLogin::on_btnContinue_clicked()
{
    // Return in the field reaches here also while a lookup runs, the automatic one at start-up
    // (which keeps the button's text) included: one lookup at a time. Continue is disabled only
    // while a road from this page is under way.
    if (!ui->btnContinue->isEnabled())
        return;
    // Tells _handleUpgrade to stop at the login page after the checks instead of signing in.
    // on_btnLogin_clicked sets it back to false.
    m_loginBreak = true;
    promptWidge->hidePrompt();
    ui->customerId->setText(Util::removeUnvisibleUnicode(ui->customerId->text()));
    const bool empty = ui->customerId->text().isEmpty();
    if (empty)
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6037 Please enter your Customer ID, Username and Password."), true);
    // Pressing Continue starts with empty credentials, whereas the automatic lookup at start-up
    // skips this slot and keeps the remembered ones.
    ui->username->clear();
    ui->password->clear();
    if (empty)
        return;
    // Set by _handleUpgrade once an update that is not forced has been offered. The lookup and the
    // offer are then not repeated, and the login page opens directly.
    if (m_showUpgradeDialog) {
        changeCurPage(DLG_LOGIN_PAGE);
        return;
    }
    LogoChecker::instance()->clearLogoInfo();
    // The disabled button is also the mark of a running lookup that the test at the top relies on.
    // Each way the lookup can fail has to enable it again.
    ui->btnContinue->setEnabled(false);
    ui->btnContinue->setText(tr("Continue..."));
    m_ConnectSlowWarningTimer->start();
    getPrivacyVerFromMain();
}

// Asks the main address first and a backup address after a failure, with the same success handler
// for both. The user sees an error just when both have failed, and it is then that Continue is
// given back. The guarded pointer is needed because a reply may arrive after the dialog has been
// closed and destroyed.
void DlgLogin::verifyCustomerId()
{
    const QString text = ui->customerId->text();
    QPointer<DlgLogin> self(this);
    auto success = [self](const QByteArray &raw) {
        if (!self)
            return;
        self->m_ConnectSlowWarningTimer->stop();
        self->ui->customerIdLabel->setText(Util::GetStringWithLength(self->ui->customerId->text(), 12));
        // Must run before the lines below it: it sets m_CustomerID and stores the address that the
        // error texts, the IPC object and the following requests depend on.
        const QString url = self->parseResultAndSaveUrl(raw);
        self->m_OrchErrRes->setCustomerId(self->m_CustomerID);
        self->m_OrchErrRes->loadRes(kResUrl, url);
        ipc::OrchIpc::instance()->setMainAuthUrl(url);
        // Continue stays disabled here, since the road goes on through the settings request to
        // checkUpgrade.
        self->_authConfig("checkUpgrade");
    };
    ipc::OrchIpc::instance()->verifyCustomerId(
        text, success, [self, text, success](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Failed to get authentication URL: ")),
                   qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")), httpStatus(reply),
                   qPrintable(tr(" orch return text ")), Util::maskSecrets(raw).constData());
            qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Try to get authentication URL again")));
            ipc::OrchIpc::instance()->verifyCustomerIdUsingBackUrl(text, success,
                                                                   [self](const QByteArray &body, QNetworkReply *r) {
                                                                       if (!self)
                                                                           return;
                                                                       self->m_ConnectSlowWarningTimer->stop();
                                                                       self->ui->btnContinue->setEnabled(true);
                                                                       self->ui->btnContinue->setText(tr("Continue"));
                                                                       self->reportHttpErr(body, r);
                                                                   });
        });
}

// Takes the customer ID and the server address from the lookup's reply, stores them and returns
// the finished address, or an empty string when the reply names no server.
QString DlgLogin::parseResultAndSaveUrl(QByteArray raw)
{
    qDebug("%s%s%s", "<DISPLAY> ", qPrintable(tr("Original URL is ")), raw.constData());
    QString domain = JsonUtil::getQString(raw, "orchDomain", "");
    const int id = JsonUtil::getInt(raw, "customerId", 0);
    const QString typed = ui->customerId->text().trimmed();
    // The server's numeric ID wins; 0 stands for a missing one. Typing "acme" and receiving 1234
    // stores 1234 as the ID and "acme" as the text to show. Without an ID in the reply, the typed
    // text is used if it consists of digits.
    if (id != 0)
        m_CustomerID = QString::number(id);
    else if (QRegularExpression("^\\d*$").match(typed).hasMatch())
        m_CustomerID = typed;
    // Read before the new value is written, as the comparison below needs the former customer.
    const QString oldId = ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString();
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, m_CustomerID);
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, typed);
    // A token, a placeholder and a user name belong to one customer, so a change of customer drops
    // them. m_EmptyPass records that the password field has been emptied already.
    if (oldId != m_CustomerID) {
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
        ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
        ConfigUtil::writeValue(ConfigUtil::USERNAME, "");
        ui->password->clear();
        m_EmptyPass = true;
    }
    // Leaves before AUTHURL is written, so the address stored earlier is not replaced by an empty
    // one.
    if (domain.isEmpty())
        return QString();
    if (domain.endsWith('/'))
        domain.chop(1);
    // A closing slash was removed above so that it does not double: "Host/" becomes
    // "host/api/mobile/v2/auth". Lowering the case first lets the scheme tests below also match a
    // scheme written in capitals.
    QString url = (domain + "/api/mobile/v2/auth").toLower();
    // The password, the key and the token travel on this address: always TLS, also for a bare
    // address (its certificate must name that address) and for an explicit plain scheme.
    if (url.startsWith("http://"))
        url = "https://" + url.mid(7);
    else if (!url.startsWith("https://"))
        url = "https://" + url; // also a host whose name begins with "http"
    qDebug("%s%s%s", "<DISPLAY> ", qPrintable(tr("Converted url is ")), qPrintable(url));
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, url);
    return url;
}

// Fetches the customer's logo between two steps of the sign-in. After a good reply the next step
// is left to LogoChecker, whose downloadFinished signal the constructor ties to invokeStep; after
// a failed request the step is started here. A logo that cannot be fetched thus does not hold up
// the sign-in.
void DlgLogin::downloadCusResource(const QString &nextStep)
{
    LogoChecker::instance()->setNextStep(nextStep);
    LogoChecker::instance()->setCustomerId(m_CustomerID);
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->getCustomerLogo(
        m_CustomerID,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            LogoChecker::instance()->parseFromJson(raw);
            LogoChecker::instance()->checkLogo();
        },
        [self, nextStep](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s%s", "<DISPLAY> ", "receive download customer logo resource content: ", raw.constData());
            // Qt reports a request that was aborted, which includes its own transfer timeout, as
            // OperationCanceledError, so that is treated like a timeout. In these cases, and for
            // an empty reply, the logo from the cache is used.
            if (reply->error() == QNetworkReply::TimeoutError ||
                reply->error() == QNetworkReply::OperationCanceledError || raw.isEmpty()) {
                qWarning("%s%s", "<DISPLAY> ",
                         qPrintable(tr("6002 The connection to Orchestrator server has timed out, please check your "
                                       "network connections.")));
                LogoChecker::instance()->usingCacheLogo();
            }
            self->invokeStep(nextStep);
        });
}

// ---- Privacy consent ---------------------------------------------------------------------------

QString DlgLogin::getPrivacyOemVer(const QByteArray &raw)
{
    // The prefix of the member name is swapped before the reply is searched. A reply without that
    // member gives an empty string, which both callers take as "no version known".
    QString member = "quiltnet_privacy_version";
    member.replace("quiltnet", "vtanchor");
    return JsonUtil::getQString(raw, member, "");
}

void DlgLogin::getPrivacyVerFromMain()
{
    // Decides whether the user must agree to the privacy policy again before the customer lookup
    // starts. With "1.0" stored and "2.0" on the server the consent dialog opens; with equal
    // versions the lookup follows at once. An empty stored version compares lower than a version
    // the server names, so it leads to the dialog too.
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->getPrivacyVerFromMain(
        [self](const QByteArray &raw) {
            if (!self)
                return;
            qDebug("Request privacy version from main server: %s", raw.constData());
            self->m_PrivacyVersion = self->getPrivacyOemVer(raw);
            QString stored = ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString();
            // A reply without a version is treated like a failed request: the backup server is
            // asked.
            if (self->m_PrivacyVersion.isEmpty()) {
                self->getPrivacyVerFromBackup();
                return;
            }
            // "newest" is what showPrivacy stores when the user agreed before a version was known.
            // The version now received takes its place, so the user is not asked twice for the
            // same consent.
            if (stored == "newest") {
                ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, self->m_PrivacyVersion);
                stored = self->m_PrivacyVersion;
            }
            if (self->m_PrivacyVersion.compare(stored) > 0)
                QTimer::singleShot(20, self.data(), &DlgLogin::showPrivacy);
            else
                self->verifyCustomerId();
        },
        [self](const QByteArray &, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s%d%s%s%s%d", "<DISPLAY> ", qPrintable(tr("Error code: ")), static_cast<int>(reply->error()),
                   qPrintable(tr("Error Info: ")), qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")),
                   httpStatus(reply));
            self->getPrivacyVerFromBackup();
        });
}

void DlgLogin::getPrivacyVerFromBackup()
{
    // Asks the second server for the privacy version without making the sign-in wait for it. Here
    // a version that differs from the stored one in either direction opens the consent dialog, and
    // a failure is just logged.
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->getPrivacyVerFromBackup(
        [self](const QByteArray &raw) {
            if (!self)
                return;
            qDebug("Request privacy version from backup server: %s", raw.constData());
            self->m_PrivacyVersion = self->getPrivacyOemVer(raw);
            QString stored = ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString();
            if (self->m_PrivacyVersion.isEmpty())
                return;
            if (stored == "newest") {
                ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, self->m_PrivacyVersion);
                stored = self->m_PrivacyVersion;
            }
            if (stored != self->m_PrivacyVersion)
                QTimer::singleShot(20, self.data(), &DlgLogin::showPrivacy);
        },
        [self](const QByteArray &, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s", "<DISPLAY> ", "get privacy version from backup server failed");
            qDebug("%s%s%d%s%s%s%d", "<DISPLAY> ", qPrintable(tr("Error code: ")), static_cast<int>(reply->error()),
                   qPrintable(tr("Error Info: ")), qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")),
                   httpStatus(reply));
        });
    // Runs as soon as the request has been sent, not after its reply. The callbacks above must
    // therefore not start the lookup themselves, or it would run twice; their consent dialog can
    // open while the sign-in is already under way.
    verifyCustomerId();
}

// Shows the policy and blocks until it is answered. Refusing closes the sign-in dialog as
// rejected, so nothing after it runs without consent.
void DlgLogin::showPrivacy()
{
    DialogPrivacy dlg(this);
    dlg.setPrivacyVersion(m_PrivacyVersion);
    if (dlg.exec() != QDialog::Accepted) {
        reject();
        return;
    }
    m_AgreePolicyNow = true;
    ConfigUtil::writeValue(ConfigUtil::AGREE_PRIVACY, 1);
    // On a first start the dialog opens before a version has been requested, so m_PrivacyVersion
    // is empty and "newest" is stored. getPrivacyVerFromMain later replaces it with the real
    // version.
    ConfigUtil::writeValue(ConfigUtil::PRIVACY_VERSION, m_PrivacyVersion.isEmpty() ? "newest" : m_PrivacyVersion);
    const QString customer = settingText(ConfigUtil::CUSTOMERID);
    const QString user = settingText(ConfigUtil::USERNAME);
    QString pass = settingText(ConfigUtil::PASSWORD);
    if (pass.isEmpty())
        pass = ui->password->text();
    qInfo("%s%s", "<DISPLAY> ", qPrintable(tr("Agree to privacy policy")));
    // With a customer, a user and a password at hand the flow goes on by itself. The version just
    // accepted is stored by now, so the repeated request normally finds it equal and moves on to
    // the lookup.
    if (!customer.isEmpty() && !user.isEmpty() && !pass.isEmpty()) {
        onBtnLoginEnableChanged();
        qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Get privacy version again")));
        getPrivacyVerFromMain();
    } else {
        // Nothing goes on by itself: Continue must be usable again.
        ui->btnContinue->setEnabled(true);
        ui->btnContinue->setText(tr("Continue"));
        m_ConnectSlowWarningTimer->stop();
    }
}

// ---- Sign-in sequence --------------------------------------------------------------------------

void DlgLogin::onBtnLoginEnableChanged()
{
    // Login needs text in both fields. Failure paths call this to give the button back, instead of
    // enabling it outright, so it stays closed when the password has just been cleared.
    ui->btnLogin->setEnabled(!ui->username->text().isEmpty() && !ui->password->text().isEmpty());
}

void DlgLogin::on_copyUsernameBtn_clicked()
{
    QApplication::clipboard()->setText(ui->username->text());
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_SUCCESS, tr("Copied to clipboard"), true);
}

void DlgLogin::on_btnLogin_clicked()
{
    // Marks that the user has asked to sign in, so an upgrade check on the way leads on to
    // authUser and does not stop at the login page.
    m_loginBreak = false;
    promptWidge->hidePrompt();
    const QString user = Util::removeUnvisibleUnicode(ui->username->text());
    const QString pass = ui->password->text().trimmed();
    // The tidied texts are written back because encryption, the login request and userInfoStorage
    // read the fields again, not these local copies.
    ui->username->setText(user);
    ui->password->setText(pass);
    if (user.isEmpty() || pass.isEmpty()) {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6037 Please fill in customer ID, username and password."), true);
        return;
    }
    // Exactly 64 characters pass and 65 are refused. size() counts UTF-16 units, so a character
    // outside the basic plane, such as an emoji, counts as two.
    if (user.size() > 64) {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6016 The username cannot exceed the 64 characters in length. Please try again."),
                                true);
        return;
    }
    if (pass.size() > 64) {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("6017 The password cannot exceed the 64 characters in length. Please try again."),
                                true);
        return;
    }
    // Closed after the input checks, so a refused input leaves it usable, while a second click
    // cannot start another sign-in in parallel. The failure handlers open it again.
    ui->btnLogin->setEnabled(false);
    // A restart after a sign-out did not pass through the customer page, where the server's
    // settings are normally fetched. They are fetched now, and _authUserLogin follows by name.
    if (m_reLogin)
        _authConfig("_authUserLogin");
    else
        _authUserLogin();
}

// Starts the sign-in proper. If the upgrade check is still due, it runs first and _handleUpgrade
// leads on through authUser; otherwise the error texts are loaded, a pending server upgrade is
// asked for, and the public key request follows when nothing stands in the way.
void DlgLogin::_authUserLogin()
{
    QPointer<DlgLogin> self(this);
    if (m_checkUpgrade) {
        ipc::OrchIpc::instance()->upgradeCheck(
            m_CustomerID,
            [self](const QByteArray &raw) {
                if (self)
                    self->_handleUpgrade(raw);
            },
            [self](const QByteArray &raw, QNetworkReply *reply) {
                if (!self)
                    return;
                // 502 is what a gateway answers when the server behind it does not respond
                // properly, so the notice query is asked whether an upgrade is the cause before an
                // error is shown.
                if (httpStatus(reply) == 502) {
                    self->_queryOrchUpgradeWhen502();
                    return;
                }
                self->reportHttpErr(raw, reply);
                self->onBtnLoginEnableChanged();
            });
        return;
    }
    m_ConnectSlowWarningTimer->start();
    ui->btnForgetPasswd->setEnabled(false);
    const QString authUrl = ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString();
    m_OrchErrRes->setCustomerId(m_CustomerID);
    m_OrchErrRes->loadRes(kResUrl, authUrl);
    _queryOrchUpgrade([self]() {
        if (self)
            self->obtainPubKey();
    });
}

// Reads which options the server offers, then runs the step named in next. A failed request also
// goes on to that step, since the settings are not essential; the exception is 502, where the
// server itself may be down for an upgrade.
void DlgLogin::_authConfig(const QString &next)
{
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->authConfig(
        m_CustomerID,
        [self, next](const QByteArray &raw) {
            if (!self)
                return;
            const bool forget = JsonUtil::getBool(raw, "enableForgetPassword", false);
            const bool cusRes = JsonUtil::getBool(raw, "supportCusResource", false);
            self->ui->btnForgetPasswd->setVisible(forget);
            // Stored so that the constructor can show or hide the link at the next start, before
            // the server has been asked. A reply without the member counts as not supported.
            ConfigUtil::writeValue(ConfigUtil::SUPPORT_FORGET_PASSWORD, forget);
            if (cusRes)
                self->downloadCusResource(next);
            else
                self->invokeStep(next);
        },
        [self, next](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("receive auth config content: %s", Util::maskSecrets(raw).constData());
            if (httpStatus(reply) == 502)
                self->_queryOrchUpgradeWhen502();
            else
                self->invokeStep(next);
        });
}

// Continues to the key request without a further click, provided Auto Login is ticked or this is a
// sign-in after a restart. Otherwise the user stays on the login page and Login is opened
// according to the fields.
void DlgLogin::authUser()
{
    if (!ui->autoLoginCheckBox->isChecked() && !m_reLogin) {
        ui->btnLogin->setEnabled(true);
        onBtnLoginEnableChanged();
        return;
    }
    // Stored by parseResultAndSaveUrl, so the customer lookup must have succeeded in this or an
    // earlier run.
    const QString authUrl = ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString();
    m_OrchErrRes->setCustomerId(m_CustomerID);
    m_OrchErrRes->loadRes(kResUrl, authUrl);
    obtainPubKey();
}

// Fetches the public key anew for an attempt, encrypts the credentials with it and then takes one
// of two roads: an empty m_verifyNum means a password sign-in, a filled one means that the code
// typed before is being sent.
void DlgLogin::obtainPubKey()
{
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->obtainPubKey(
        m_CustomerID,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            // handleEncryptPassword can just set this flag, not clear it, so the result of an
            // earlier key must be removed first.
            self->m_supportAEPSha = false;
            self->handleEncryptPassword(raw);
            if (self->m_verifyNum.isEmpty())
                self->verifyUser();
            else
                self->onVerifyBtnClicked(self->m_verifyNum);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s%d%s%s%s%d", "<DISPLAY> ", qPrintable(tr("Error code: ")), static_cast<int>(reply->error()),
                   qPrintable(tr("Error Info: ")), qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")),
                   httpStatus(reply));
            if (httpStatus(reply) == 502) {
                self->_queryOrchUpgradeWhen502();
                return;
            }
            self->reportHttpErr(raw, reply);
            self->onBtnLoginEnableChanged();
        });
}

// Encrypts the trimmed user name and password with the server's key. One entry in rsaType that
// equals OAEP_SHA is enough to choose that padding; otherwise PKCS1v15 is used, and verifyUser
// reports the same choice in its request so that both sides agree.
void DlgLogin::handleEncryptPassword(const QByteArray &raw)
{
    const QString key = JsonUtil::getQString(raw, "key", "");
    for (const QJsonValue &v : JsonUtil::getArray(raw, "rsaType")) {
        if (v.toInt() == OAEP_SHA)
            m_supportAEPSha = true;
    }
    if (key.isEmpty()) {
        // Results of an earlier attempt have to go, as verifyUser would otherwise send a name and
        // password encrypted with a former key.
        m_encryptedUserName.clear();
        m_encryptedPassword.clear();
        qWarning("The orchestrator gave no public key: account name and password go unencrypted inside TLS");
        return;
    }
    const std::string k = key.toStdString();
    m_encryptedUserName = QString::fromStdString(
        Util::QNRSAEncrypt(ui->username->text().trimmed().toUtf8().toStdString(), k, m_supportAEPSha));
    m_encryptedPassword = QString::fromStdString(
        Util::QNRSAEncrypt(ui->password->text().trimmed().toUtf8().toStdString(), k, m_supportAEPSha));
    if (m_encryptedUserName.isEmpty() || m_encryptedPassword.isEmpty())
        qWarning("The orchestrator's public key is not usable: fields go unencrypted inside TLS");
}

// Gathers the fields, settings and results of the key request into one login request. An empty
// password ends it without a request, which matters when authUser arrives here with nothing
// remembered.
void DlgLogin::verifyUser()
{
    const QString pass = ui->password->text().trimmed();
    if (pass.isEmpty())
        return;
    ipc::LoginParams p;
    p.customerId = m_CustomerID;
    p.username = ui->username->text().trimmed();
    p.encryptedUsername = m_encryptedUserName;
    p.password = pass;
    p.encryptedPassword = m_encryptedPassword;
    p.token = ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString();
    p.requestIdForPoll = m_RequestIdForPoll;
    p.privacyVersion = ConfigUtil::getvalue(ConfigUtil::PRIVACY_VERSION, "").toString();
    p.deviceId = Util::getDeviceId();
    p.rsaType = m_supportAEPSha ? OAEP_SHA : PKCS1v15;
    // The property works as a one-time flag: it is read, then set back at once, so it applies to
    // this request and not to the next. A property that was not set reads as false.
    p.asynAuth = property("DlgAsynAuth").toBool();
    setProperty("DlgAsynAuth", false);
    p.isOtpLogin = ConfigUtil::getvalue(ConfigUtil::OTPLOGIN, false).toBool();
    p.agreePolicy = m_AgreePolicyNow;
    p.autoLogin = ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, -1).toInt() == 2;
    sendLoginParams(p);
    // The ID belongs to the request just prepared. Cleared here, it cannot slip into a later
    // sign-in; a reply that asks for polling sets it again.
    m_RequestIdForPoll.clear();
}

// Keeps the recovery codes when the reply brings some. A reply without codes sets OTPLOGIN
// instead, which verifyUser passes on as isOtpLogin in later requests.
void DlgLogin::storeRecoveryCodes(const QByteArray &raw)
{
    const QStringList codes = JsonUtil::getArrayToStringList(raw, "otpRecoverCode");
    if (!codes.isEmpty())
        ConfigUtil::writeValue(ConfigUtil::OTP_RECOVER_CODE, codes);
    else
        ConfigUtil::writeValue(ConfigUtil::OTPLOGIN, true);
}

// A successful HTTP reply need not mean that the user is signed in. The reply is tested in a fixed
// order: token, token with a forced password reset, SMS code, confirmation by polling, one-time
// code. The first match decides and returns; a reply that fits none is reported as invalid. The
// order matters because one reply may carry several of these members.
void DlgLogin::_requestLoginSuccHandler(const QByteArray &raw)
{
    qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Verification successful")));
    // Tokens, one-time keys and recovery codes stay out of the log.
    qDebug("%s", Util::maskSecrets(raw).constData());
    const QString token = JsonUtil::getQString(raw, "X-QN-AUTH-HEADER", "");
    const QString phone = JsonUtil::getQString(raw, "phoneNumber", "");
    const QString middle = JsonUtil::getQString(raw, "middleToken", "");
    m_RequestIdForPoll = JsonUtil::getQString(raw, "requestIdForPoll", "");
    m_AuthResultCheckUrl = JsonUtil::getQString(raw, "authResultCheckUrl", "");
    m_AuthResultCheckInterval = JsonUtil::getInt(raw, "authResultCheckInterval", 0);
    m_AuthResultCheckTimes = JsonUtil::getInt(raw, "authResultCheckTimes", 0);
    m_otpKey = JsonUtil::getQString(raw, "otpKey", "");
    const bool needReset = JsonUtil::getBool(raw, "needResetPassword", false);
    // During a code sign-in the token from the previous reply is kept, since a reply that lacks it
    // would otherwise blank the value needed to try the code again.
    if (m_verifyNum.isEmpty())
        m_otpMiddleToken = JsonUtil::getQString(raw, "otpMiddleToken", "");
    const bool otpLogin = JsonUtil::getBool(raw, "otpLogin", false);
    // Set on the application object so that code outside this dialog can read it. A reply that
    // says nothing counts as allowed.
    QCoreApplication::instance()->setProperty("allowChangePass", JsonUtil::getBool(raw, "allowChangePass", true));

    if (!token.isEmpty() && !needReset) {
        qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Get token successfully")));
        m_RequestIdForPoll.clear();
        // The codes, the session and the check boxes have to be stored before accept(), because
        // the caller goes on with the stored session as soon as the dialog has closed.
        storeRecoveryCodes(raw);
        userInfoStorage(token);
        qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Authorization succeeded")));
        m_ConnectSlowWarningTimer->stop();
        storeCheckBoxes();
        accept();
        return;
    }
    if (!token.isEmpty()) {
        const QString cn = JsonUtil::getQString(raw, "needResetPasswordReasonCn", "");
        const QString en = JsonUtil::getQString(raw, "needResetPasswordReasonEn", "");
        m_ConnectSlowWarningTimer->stop();
        storeRecoveryCodes(raw);
        // Cleared before userInfoStorage, which builds the stored placeholder from the length of
        // this field. The old password thus leaves an empty placeholder, and the new one has to be
        // typed at the next sign-in.
        ui->password->clear();
        userInfoStorage(token);
        onBtnLoginEnableChanged();
        forceResetPassword(cn, en);
        return;
    }
    if (!middle.isEmpty() && !phone.isEmpty()) {
        m_ConnectSlowWarningTimer->stop();
        smsSecondFactor(phone, middle);
        return;
    }
    if (!m_RequestIdForPoll.isEmpty() && !m_AuthResultCheckUrl.isEmpty()) {
        // The count comes from the reply. 0, which also stands for a missing value, gives up
        // without polling; 3 becomes 2 and one more poll is started.
        if (m_AuthResultCheckTimes < 1) {
            _asyncAuthGiveUp();
            return;
        }
        --m_AuthResultCheckTimes;
        _asyncAuthPoll();
        return;
    }
    if (!m_otpMiddleToken.isEmpty()) {
        handleOtpLogin(otpLogin);
        return;
    }
    m_ConnectSlowWarningTimer->stop();
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                            tr("6014 The Orchestrator server returned an invalid or unrecognized response. If there is "
                               "any proxy server, please close it and try again."),
                            true);
}

// Runs the SMS step as a nested dialog and acts on how it ended: signed in, signed in with a
// forced password reset, or not signed in, where the server may have asked for this device to be
// bound. The last case comes back to the login page with its buttons usable.
void DlgLogin::smsSecondFactor(const QString &phone, const QString &middle)
{
    DlgPhoneAuth dlg(phone, ui->username->text(), ui->password->text(), m_CustomerID, middle, promptWidge, this);
    // Errors inside the SMS dialog go through the same method as the others, so they get the same
    // texts and the same handling of expired sessions.
    connect(&dlg, &DlgPhoneAuth::reportHttpErr, this, &DlgLogin::reportHttpErr);
    if (dlg.exec() == QDialog::Accepted) {
        qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Authorization successded")));
        if (!dlg.m_ResetPassword) {
            storeCheckBoxes();
            accept();
            return;
        }
        ui->password->clear();
        onBtnLoginEnableChanged();
        forceResetPassword(dlg.m_DesCn, dlg.m_DesEn);
        return;
    }
    if (dlg.m_DeviceBind) {
        DlgDeviceBind bind(dlg.m_DeviceBindUser, Util::getDeviceId(), dlg.m_DeviceBindToken, this);
        if (bind.exec() == QDialog::Accepted) {
            // Accepted just says that the binding dialog was completed. Whether the request was
            // granted is in m_ApplyResult; an empty m_ErrInfo means there is nothing to show.
            if (bind.m_ApplyResult)
                DlgBindResult(this, DlgBindResult::APPLY_SUCCESS).exec();
            else if (!bind.m_ErrInfo.isEmpty())
                promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, bind.m_ErrInfo, true);
        }
    }
    if (OtpVerifyPage *page = otpVerifyPage()) {
        page->setVerifyBtnEnabled(true);
        page->clearVerifyNumber();
    }
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
}

// ---- Sign-in failures --------------------------------------------------------------------------

void DlgLogin::reportHttpErr(const QByteArray &responseText, QNetworkReply *r)
{
    // A code sign-in that ended in a failure (its poll, its key request) leaves Verify usable.
    if (OtpVerifyPage *page = otpVerifyPage())
        page->setVerifyBtnEnabled(true);
    // Turns a failed reply into what the user sees and, for some codes, into further action. The
    // sources are tried from the most to the least specific: text sent by the server, text chosen
    // by its error code, then the network error. A null reply is accepted and counts as status 0
    // without a network error.
    const int status = httpStatus(r);
    const QNetworkReply::NetworkError error = r != nullptr ? r->error() : QNetworkReply::NoError;
    const QString errorString = r != nullptr ? r->errorString() : QString();
    qDebug("%s%s%d%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Error code: ")), static_cast<int>(error),
           qPrintable(tr("Error Info: ")), qPrintable(errorString), qPrintable(tr(" statuscode ")), status,
           qPrintable(tr(" orch return text ")), Util::maskSecrets(responseText).constData());
    const int code = JsonUtil::getInt(responseText, "code", 0);
    const QString message = JsonUtil::getQString(responseText, "message", "");
    const QJsonObject params = JsonUtil::getObject(responseText, "parameters");
    const QByteArray paramsRaw = QJsonDocument(params).toJson();
    const QString messageCn = JsonUtil::getQString(paramsRaw, "message_cn", "");
    const auto show = [this](const QString &text) { promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true); };
    // Rule A: the orchestrator's own text in both languages.
    if (!message.isEmpty() && !messageCn.isEmpty()) {
        show(QString("%1 %2").arg(code).arg(QLocale().language() == QLocale::Chinese ? messageCn : message));
        return;
    }
    // Rule B: an orchestrator error reply.
    if (!responseText.isEmpty() && responseText.contains("message")) {
        QString text;
        // Code 0 means that the reply carried no usable code. The text then stays empty and the
        // general message with the HTTP status is shown.
        if (code != 0) {
            switch (code) {
            case 422:
                text = tr("6023 SMS verification code sent too frequently, please try again 24 hours.");
                break;
            case 423:
                text = tr("6024 Phone number blocked. Contact network administrator to update account info.");
                break;
            case 424:
                text = tr("6025 Invalid phone number, please contact your network administrator to change the phone "
                          "number on your account.");
                break;
            case 425:
            case 426:
            case 495:
                text = tr("6026 Failed to send SMS authentication code, please try again.(%1).").arg(code);
                break;
            case 427:
                text = tr("6045 Query timeout: Unable to retrieve the result of the SMS sending. Please try again "
                          "later or contact the administrator.");
                break;
            default:
                // Codes without a text of their own here are looked up in the resources that
                // loadRes was asked to fetch earlier in the sequence.
                text = m_OrchErrRes->getOrchErrContent(responseText);
                break;
            }
        }
        if (text.isEmpty()) {
            show(tr("6009 System error(%1). Please contact your network administrator").arg(status));
            return;
        }
        if (code == 401 || code == 1025) {
            if (code == 401) {
                // The reason must be the JSON number 1. A string "1" or a missing member gives the
                // ordinary expiry message.
                const bool reset = params.contains("invalidReasonCode") &&
                                   params.value("invalidReasonCode").isDouble() &&
                                   params.value("invalidReasonCode").toInt() == 1;
                text = reset ? tr("6047 Password reset successful. Please login again with your new password.")
                             : tr("6027 Authentication information has expired. Please log in again.");
            }
            // Both codes end the stored session. The placeholder in the field goes together with
            // the token it stood for, so that its asterisks are not sent as a password.
            ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
            ConfigUtil::writeValue(ConfigUtil::PASSWORD, "");
            ui->password->clear();
        } else if (code == 1127) {
            DlgBindResult(this, DlgBindResult::APPLY_PROCESS).exec();
        } else if (code == 1128) {
            DlgBindResult(this, DlgBindResult::DEVICE_DISABLED).exec();
        }
        // _showUpgradeDialog shows this text itself, so the banner is skipped. Codes 1127 and 1128
        // have already been shown in a dialog of their own and skip it as well.
        if (m_OrchErrRes->isVersionLow(code)) {
            _showUpgradeDialog(text);
            return;
        }
        if (code == 1127 || code == 1128)
            return;
        show(text);
        return;
    }
    // Rule C: no orchestrator reply.
    if (error == QNetworkReply::HostNotFoundError)
        show(tr("6003 Domain name of Orchestrator server resolution fails. Please check your network connections."));
    else if (error == QNetworkReply::OperationCanceledError)
        show(tr("6002 The connection to Orchestrator server has timed out, please check your network connections."));
    else if (status == 502 && error == QNetworkReply::UnknownServerError)
        show(tr("6038 Failed to connect Orchestrator server (Error Code 502). If you did not use proxy server, "
                "Orchestrator server may be upgrading and please try again later."));
    else if (error != QNetworkReply::NoError)
        show(errorString);
    else
        show(tr("6009 System error(%1). Please contact your network administrator").arg(status));
}

bool DlgLogin::isDeviceBing(QByteArray raw, QString &accountName, QString &middleToken)
{
    return deviceBindAsked(raw, accountName, middleToken);
}

// Handles a refused sign-in in three stages: tell the user, or offer to bind the device if the
// refusal asks for that; take the extra steps certain codes require; then make the login and code
// pages usable again. The last stage has to be reached in each case, as on_btnLogin_clicked left
// the buttons disabled.
void DlgLogin::_requestLoginFailedHandler(const QByteArray &raw, QNetworkReply *reply)
{
    m_ConnectSlowWarningTimer->stop();
    qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Verification failed")));
    QString account;
    QString middle;
    const bool bind = isDeviceBing(raw, account, middle);
    const int code = JsonUtil::getInt(raw, "code", 0);
    const QJsonObject params = JsonUtil::getObject(raw, "parameters");
    if (!bind) {
        reportHttpErr(raw, reply);
    } else {
        DlgDeviceBind dlg(account, Util::getDeviceId(), middle, this);
        if (dlg.exec() == QDialog::Accepted) {
            if (dlg.m_ApplyResult)
                DlgBindResult(this, DlgBindResult::APPLY_SUCCESS).exec();
            else if (!dlg.m_ErrInfo.isEmpty())
                promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, dlg.m_ErrInfo, true);
        }
    }
    if (code == 401) {
        QStringList codes;
        // Going through QVariant accepts codes sent as numbers as well as strings: 123456 and
        // "123456" give the same text, where a plain toString() on a JSON number would give an
        // empty one.
        for (const QJsonValue &v : params.value("otpRecoverCode").toArray())
            codes.append(v.toVariant().toString());
        if (!params.isEmpty() && !codes.isEmpty())
            ConfigUtil::writeValue(ConfigUtil::OTP_RECOVER_CODE, codes);
    } else if (code == 1108 || code == 1112) {
        // These two codes lead to the password reset. The code and its token belong to the
        // abandoned attempt and are dropped first, so that the next key request starts a password
        // sign-in.
        m_otpMiddleToken.clear();
        m_verifyNum.clear();
        onResetPassword(true);
    }
    // The page pointer may be null, hence the test. The typed code is removed because it has been
    // used for the refused attempt.
    if (OtpVerifyPage *page = otpVerifyPage()) {
        page->setVerifyBtnEnabled(true);
        page->clearVerifyNumber();
    }
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
}

// ---- Upgrade gate --------------------------------------------------------------------------

void DlgLogin::checkUpgrade()
{
    // Runs after the customer lookup, called by name through invokeStep. On success _handleUpgrade
    // takes over and decides whether the login page opens.
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->upgradeCheck(
        m_CustomerID,
        [self](const QByteArray &raw) {
            if (self)
                self->_handleUpgrade(raw);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            // This request wraps its error in an errorInfo object. It is unwrapped and written out
            // as JSON again because reportHttpErr looks for code and message at the top level.
            const QByteArray info = QJsonDocument(JsonUtil::getObject(raw, "errorInfo")).toJson();
            self->reportHttpErr(info, reply);
            self->ui->btnContinue->setEnabled(true);
            self->ui->btnContinue->setText(tr("Continue"));
        });
}

// Decides between three outcomes: no offer, an optional upgrade, and a forced one. The first two
// go on to the notice query and the login page; a forced upgrade ends here, so the sign-in does
// not proceed with a client below the minimum version.
void DlgLogin::_handleUpgrade(const QByteArray &raw)
{
    const bool chinese = QLocale().language() == QLocale::Chinese;
    m_releaseNote = JsonUtil::getQString(raw, chinese ? "releaseNote" : "releaseNoteEn", "");
    qDebug("%s%s%s", "<DISPLAY> ", "orch return:", raw.constData());
    qDebug("%s%s%s", "<DISPLAY> ", "current version: ", QN_CLIENT_VERSION);
    const QString minVersion = JsonUtil::getQString(raw, "minVersion", "");
    m_newVersion = JsonUtil::getQString(raw, "version", "");
    const bool ignore = JsonUtil::getBool(raw, "ignore", false);
    const QString url = JsonUtil::getQString(raw, "url", "");
    // compareVersion gives -1 when its first version is the older one. With client 3.1, minimum
    // 3.0 and newest 3.2, the upgrade is offered but not forced; with a minimum of 3.2 it is both.
    const bool forced = Util::compareVersion(QN_CLIENT_VERSION, minVersion) == -1;
    const bool hasNew = Util::compareVersion(QN_CLIENT_VERSION, m_newVersion) == -1;
    if (hasNew) {
        m_DlgUpgrade->setSettings(m_releaseNote, m_newVersion, false);
        m_DlgUpgrade->setFixedSize(252, 284);
    }
    m_showUpgradeDialog = isShowUpgradeDialog(m_newVersion, hasNew, forced, ignore);
    if (m_showUpgradeDialog) {
        // The dialogs below block, and the forced one returns from this method, so Continue has to
        // be usable before they open.
        ui->btnContinue->setEnabled(true);
        ui->btnContinue->setText(tr("Continue"));
        if (!forced) {
            new GreyMaskForUkui(this, m_DlgUpgrade);
            m_DlgUpgrade->setUrl(url);
            m_DlgUpgrade->exec();
        } else {
            DlgForceUpgrade dlg(this);
            dlg.setNoteText(m_releaseNote);
            dlg.setNewVersion(m_newVersion);
            dlg.setLogoutAfterClose(false);
            dlg.setUrl(url);
            dlg.exec();
            // If the flag stayed set, the next Continue would take the short way to the login page
            // and pass by this check.
            m_showUpgradeDialog = false;
            onBtnLoginEnableChanged();
            return;
        }
    }
    QPointer<DlgLogin> self(this);
    // The page opens just after the server has been asked about its own upgrade. m_loginBreak then
    // separates the two roads: after Continue the user still has to type the credentials,
    // otherwise the sign-in goes on through authUser.
    _queryOrchUpgrade([self]() {
        if (!self)
            return;
        self->changeCurPage(DLG_LOGIN_PAGE);
        if (!self->m_loginBreak)
            self->authUser();
        else
            self->onBtnLoginEnableChanged();
    });
}

// Weighs the server's offer against the user's earlier choices. No newer version, an offer marked
// to be ignored, or a version the user chose to skip gives false before the other tests. A
// postponed version is held back for a time, unless hasMinVersion says that the client is below
// the minimum.
bool DlgLogin::isShowUpgradeDialog(const QString &newVersion, bool hasNewVersion, bool hasMinVersion, bool isIgnore)
{
    const QString laterDate = ConfigUtil::getvalue(ConfigUtil::UPGRADE_LATER_DATE, "0").toString();
    const QString laterVersion = ConfigUtil::getvalue(ConfigUtil::UPGRADE_LATER_VERSION, "").toString();
    const QString skipVersion = ConfigUtil::getvalue(ConfigUtil::SKIP_VERSION, "").toString();
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    bool result = hasNewVersion && !isIgnore;
    if (!result || (!skipVersion.isEmpty() && skipVersion == newVersion))
        return false;
    if (hasMinVersion)
        qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Force upgrade")));
    if (m_lastCheckVersion.isEmpty()) {
        qDebug("First check, last version is %s, new version is %s, last date is %s, now is %s",
               qPrintable(laterVersion), qPrintable(newVersion), qPrintable(laterDate), qPrintable(today));
        // The dates are compared as text, which works because yyyy-MM-dd sorts in calendar order;
        // the default "0" sorts before a real date. A version postponed today gives false unless
        // it is forced, and from the next day on it is offered again.
        if (laterVersion == newVersion && !(today > laterDate))
            result = hasMinVersion;
        // A filled m_lastCheckVersion marks the first check of this dialog as done. Later checks
        // take the other branch, where just a postponement made today holds the offer back.
        m_lastCheckVersion = m_newVersion;
    } else {
        qDebug("check again, last version is %s, new version is %s, last date is %s, now is %s",
               qPrintable(laterVersion), qPrintable(newVersion), qPrintable(laterDate), qPrintable(today));
        if (laterDate == today && laterVersion == newVersion)
            result = hasMinVersion;
    }
    return result;
}

// Used when a request is refused because the client is too old. The reason is shown first; then
// the forced upgrade dialog follows if _handleUpgrade has already learned of a new version, whose
// notes and number are reused here. Without that knowledge a banner has to do.
void DlgLogin::_showUpgradeDialog(const QString &errorInfo)
{
    auto *tips = new CommonTipsDialog(this);
    tips->setContentText(errorInfo);
    tips->exec();
    if (m_showUpgradeDialog) {
        DlgForceUpgrade dlg(this);
        dlg.setNoteText(m_releaseNote);
        dlg.setNewVersion(m_newVersion);
        dlg.setLogoutAfterClose(false);
        dlg.exec();
    } else {
        promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                                tr("Your client is outdated, please update it to the latest version."), true);
    }
    tips->deleteLater();
}

// Asks whether the server has announced an upgrade and calls succProcessFunc when the sign-in may
// go on. On the paths that do not call it the sequence ends, so they must stop the timer and give
// the buttons back themselves.
void DlgLogin::_queryOrchUpgrade(std::function<void()> succProcessFunc)
{
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->queryOrchUpgrade(
        m_CustomerID,
        [self, succProcessFunc](const QByteArray &raw) {
            if (!self)
                return;
            const OrchUpgradeReply r = parseOrchUpgradeReply(raw);
            const QStringList ids = orchnotice::handledIds();
            QCoreApplication::instance()->setProperty("OrchUpgradeNoticeTime", r.noticeTime);
            recordOrchUpgradeNotice(r);
            // An announcement stops the sign-in while it is unhandled, not yet running and not
            // over by the times in the reply. With an end time of 200, a current time of 199 still
            // shows it, while 200 lets the sign-in go on. An ID the user has already dealt with
            // does not stop it again.
            if (r.type == "upgrade" && !ids.contains(r.id) && r.currentTime < r.endTime && r.state != "run") {
                self->m_ConnectSlowWarningTimer->stop();
                self->_resetAllBtnStyle();
                self->onShowOrchUpgradeDialog(r, NoticeType::OrchPreparing);
                return;
            }
            succProcessFunc();
        },
        [self, succProcessFunc](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s", "<DISPLAY> ", "Failed to query ORCH upgrade status");
            const int status = httpStatus(reply);
            // An orchestrator without the notice service, or no answer in time: the sign-in goes
            // on with the caller's own next step.
            if (status == 404) {
                qDebug("%s%s", "<DISPLAY> ",
                       "http code(404). This is an older version of orch that does not support upgradeNotice, "
                       "continue the login process");
                succProcessFunc();
                return;
            }
            // No answer in time is not taken as a refusal. The slow-network warning appears at
            // once, which also stops its timer, and the sign-in continues.
            if (reply->error() == QNetworkReply::OperationCanceledError) {
                qDebug("%s%s", "<DISPLAY> ", "http code request `upgradeNotice' timeout.");
                self->showConnectionSlowWarning();
                succProcessFunc();
                return;
            }
            self->m_ConnectSlowWarningTimer->stop();
            self->_resetAllBtnStyle();
            self->reportHttpErr(raw, reply);
        });
}

// Ends a sign-in that met a 502 and finds out what to tell the user: a running server upgrade, a
// banner text or the plain error. There is no way on to the next step from here; done restores the
// buttons, and the user starts again.
void DlgLogin::_queryOrchUpgradeWhen502()
{
    OrchNoticeAfter502 cb;
    cb.upgrading = [this](const OrchUpgradeReply &r) { onShowOrchUpgradeDialog(r, NoticeType::OrchUpgrading); };
    cb.banner = [this](const QString &text) { promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true); };
    cb.failed = [this](const QByteArray &raw, QNetworkReply *reply) { reportHttpErr(raw, reply); };
    cb.done = [this]() {
        m_ConnectSlowWarningTimer->stop();
        _resetAllBtnStyle();
    };
    queryOrchUpgradeAfter502(this, m_CustomerID, cb);
}

void DlgLogin::onShowOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType)
{
    orchnotice::showDialog(this, reply, noticeType);
}

// ---- Stored credentials and sign-out notice -------------------------------------------------

// A re-login signs in by itself while the user may still be typing: keystrokes that reach the
// accepted dialog as it closes must leave the session it stored to the main window.
bool DlgLogin::signedIn() const
{
    // accept() sets this result before the dialog is gone, while the initial value differs from
    // Accepted, so it separates a finished sign-in from one still in progress.
    return result() == QDialog::Accepted;
}

// Stores the session that the next start reads back. The fields must still hold the values used
// for the sign-in, since the user name and the length of the placeholder are taken from them.
void DlgLogin::userInfoStorage(const QString &token)
{
    ConfigUtil::writeValue(ConfigUtil::TOKEN, token);
    ConfigUtil::writeValue(ConfigUtil::USERNAME, ui->username->text().trimmed());
    // The setting holds as many asterisks as the password has characters, not the password: eight
    // characters give eight asterisks. The constructor puts them into the field to stand for the
    // stored token, and on_password_textEdited compares against them to notice a change.
    ConfigUtil::writeValue(ConfigUtil::PASSWORD, QString(ui->password->text().trimmed().size(), '*'));
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERIDSTR, ui->customerId->text().trimmed());
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, m_CustomerID);
}

// Writes the same 2 and 0 that setupCheckBoxStyleSheet compares with when it restores the boxes.
void DlgLogin::storeCheckBoxes()
{
    ConfigUtil::writeValue(ConfigUtil::REMEMBER_PASSWORD, ui->remePwCheckBox->isChecked() ? 2 : 0);
    ConfigUtil::writeValue(ConfigUtil::AUTO_LOGIN, ui->autoLoginCheckBox->isChecked() ? 2 : 0);
}

// Auto Login depends on Remember me, so clearing this box clears the other. The two slots do not
// call each other in a circle: this one reacts just to clearing, the other just to ticking.
void DlgLogin::on_remePwCheckBox_stateChanged(int state)
{
    if (state == Qt::Unchecked)
        ui->autoLoginCheckBox->setChecked(false);
}

void DlgLogin::on_autoLoginCheckBox_stateChanged(int state)
{
    if (state == Qt::Checked)
        ui->remePwCheckBox->setChecked(true);
}

// Once the text differs from the stored placeholder, it is a password being typed and the stored
// token no longer belongs to it. Dropping the token makes the next sign-in depend on the typed
// password.
void DlgLogin::on_password_textEdited(const QString &text)
{
    Q_UNUSED(text);
    if (signedIn())
        return;
    if (ui->password->text() != ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString())
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    // Notes that the user has emptied the field, so clearTokenAndPass will leave whatever is typed
    // next alone.
    if (ui->password->text().isEmpty())
        m_EmptyPass = true;
}

// Drops the remembered session once the customer or user name no longer matches it. Nothing
// happens while Login is disabled, after the sign-in has been accepted, when no placeholder is
// stored, or while both names still equal the stored ones.
void DlgLogin::clearTokenAndPass()
{
    if (!ui->btnLogin->isEnabled() || signedIn())
        return;
    const QString pass = ConfigUtil::getvalue(ConfigUtil::PASSWORD, "").toString();
    const QString cus = ConfigUtil::getvalue(ConfigUtil::CUSTOMERIDSTR, "").toString();
    const QString user = ConfigUtil::getvalue(ConfigUtil::USERNAME, "").toString();
    if (pass.isEmpty())
        return;
    if (ui->customerId->text() == cus && ui->username->text() == user)
        return;
    // Clears the field once per session. Without this flag, each further keystroke in the user
    // name would erase the password already typed for the new account.
    if (!m_EmptyPass) {
        ui->password->clear();
        m_EmptyPass = true;
        ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    }
}

// Takes the token out of the settings and reports the sign-out with it. The token has to be read
// before it is blanked, as the request needs it. The reply is just logged, and the callbacks
// capture nothing, so it may arrive after the dialog has gone.
void DlgLogin::signoutNotifyOrch(ipc::DisconnectTypeReason reason)
{
    const QString token = ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString();
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "");
    // The placeholder in the password field stood for that token: it goes with it, so that the
    // sign-in after the restart never sends the asterisks as a password.
    ui->password->clear();
    m_EmptyPass = true;
    const QString customerId = ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString();
    ipc::SignoutParams p;
    p.token = token;
    p.customerId = customerId;
    p.reason = reason;
    ipc::OrchIpc::instance()->signoutNotifyOrch(
        p, [](const QByteArray &) { qDebug("signoutNotifyOrch success."); },
        [](const QByteArray &raw, QNetworkReply *) {
            qDebug("signoutNotifyOrch failed with reply: %s", Util::maskSecrets(raw).constData());
        });
}
