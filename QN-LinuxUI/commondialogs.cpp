/*
 * Builds a family of frameless dialogs on one base that draws the white card, the close button and
 * the dragging, while each subclass fills m_contentWidget with its own layout. The recovery-code
 * dialog shows and copies a list of codes. The reset dialog posts a recovery code to the server
 * and handles the answer in onFinish, sharing the one-time token with the rest of the program
 * through the application property "otpMiddleToken". The notice dialog composes its text only when
 * shown, so its times must be set before that.
 */
#include "QN-LinuxUI/commondialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/greymaskforukui.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

// The six arguments are filled in one pass: %1 and %2 are the normal gradient, %3 and %4 the same
// colours at low opacity for the disabled state. %5 repeats the start colour for hover and %6 the
// end colour for pressed. The pressed rule must stay after the hover rule, because a pressed
// button is normally hovered too and the later of two equally specific rules wins.
const QString g_commonOkBtnStyle =
    QString("QPushButton {color: #ffffff;border: none;border-radius: 4px;background: qlineargradient(x1:0, y1:0, "
            "x2:1, y2:0, stop:0 %1, stop:1 %2);}QPushButton:disabled {background: qlineargradient(x1:0, y1:0, x2:1, "
            "y2:0, stop:0 %3, stop:1 %4);}QPushButton:hover {background: %5;}QPushButton:pressed {background: %6;}")
        .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)", "rgb(3,224,191)",
             "rgb(2, 114, 252)");
// The pressed rule sets no text colour, so a button pressed under the pointer keeps the lighter
// text of the hover rule.
const QString g_cancelBtnStyle =
    "QPushButton {border: 1px solid rgba(212, 233, 235, 1);border-radius: 4px;background: #ffffff;color: "
    "#354052;}QPushButton:hover {border: 1px solid rgba(212, 233, 235, 0.7);color: #727a86;}QPushButton:pressed "
    "{border: 1px solid rgba(212, 233, 235, 1);background: #f5f5f6;}";

namespace {

// A zero height for add-line and sub-line removes the arrow buttons, leaving just the handle.
const char *const kThinScrollBar =
    "QScrollBar {width: 4px;border: none;background: #ffffff;}QScrollBar::handle {border: none;border-radius: "
    "2px;background: #d4dfeb;}QScrollBar::add-line, QScrollBar::sub-line {broder: none;background: none;height: "
    "0px;}";

QPushButton *makeButton(const QString &text, int w, int h, const QString &style, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFixedSize(w, h);
    b->setStyleSheet(style);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The dynamic property is what the selector *[titleLabel="true"] in the OtpBaseDlg style sheet
// matches. It is set before the label is first shown; changing it later would need a re-polish
// before the look follows.
QLabel *titleLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setProperty("titleLabel", true);
    return l;
}

} // namespace

// The base takes the dialog's own layout for the close-button row and the card, so a subclass must
// put its layout on m_contentWidget and not on the dialog. The row takes 20 pixels, a 4 pixel
// margin plus the 16 pixel button: a dialog fixed at 184 high leaves 164 for its content.
OtpBaseDlg::OtpBaseDlg(QWidget *parent)
    : QDialog(parent), m_contentWidget(new QWidget(this)), m_closeBtn(new QPushButton(this)), m_isMoveable(true)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 4, 4, 0);
    row->setSpacing(0);
    row->addStretch();
    m_closeBtn->setFixedSize(16, 16);
    m_closeBtn->setCursor(Qt::PointingHandCursor);
    m_closeBtn->setAccessibleName("Close");
    m_closeBtn->installEventFilter(this);
    connect(m_closeBtn, &QPushButton::clicked, this, &OtpBaseDlg::onCloseBtnClicked);
    row->addWidget(m_closeBtn);
    layout->addLayout(row);
    layout->addWidget(m_contentWidget);
    // The sheet cascades to the widgets inside the card. An attribute selector is more specific
    // than a plain type selector, so title labels stay bold although the QLabel rule comes later.
    m_contentWidget->setStyleSheet(QString("*[titleLabel=\"true\"] {color: %1;font: bold 11px;}QLabel {color: "
                                           "%1;font: 11px;}QWidget { background: white; border-radius: 4px; }")
                                       .arg("#354052"));
    // Without a parent there is nothing to grey, so no mask is made.
    if (parent != nullptr)
        new GreyMaskForUkui(parent, this);
}

// Closing by the button ends the dialog as rejected, the same result that Cancel gives in the
// reset dialog. It is virtual so that a subclass can do otherwise.
void OtpBaseDlg::onCloseBtnClicked()
{
    reject();
}

// Paints the close button in place of the style. Returning true for the paint event stops the
// button's own painting from covering the icon, while its other events go on to the base class, so
// clicking still works.
bool OtpBaseDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_closeBtn && event->type() == QEvent::Paint) {
        QPainter p(m_closeBtn);
        p.setBrush(Qt::white);
        p.setPen(Qt::white);
        p.drawRect(m_closeBtn->rect());
        // The inset of 3 on each side turns the 16 by 16 button into a 10 by 10 icon.
        p.drawPixmap(m_closeBtn->rect().adjusted(3, 3, -3, -3), QPixmap(":/AeroSpan/res/close.png"));
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Remembers where inside the window the left button went down, and only when it is the sole button
// held. With the window at (100, 50) and a press at (130, 60) the offset is (30, 10); moving the
// cursor to (200, 90) then puts the window at (170, 80).
void OtpBaseDlg::mousePressEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::LeftButton) {
        m_dragPos = event->globalPos() - frameGeometry().topLeft();
        event->accept();
    }
}

// On release of the left button, buttons() no longer contains it, so the forwarded call moves
// nothing. Releasing another button while the left one is held still updates the position.
void OtpBaseDlg::mouseReleaseEvent(QMouseEvent *event)
{
    mouseMoveEvent(event);
}

void OtpBaseDlg::mouseMoveEvent(QMouseEvent *event)
{
    if ((event->buttons() & Qt::LeftButton) && m_isMoveable)
        move(event->globalPos() - m_dragPos);
}

// The translucent-background attribute leaves the window unpainted, so this rounded rectangle is
// what gives the card its shape and the corners outside it stay transparent. The inner block ends
// the painter before the base class paints, as a widget may have only one active painter.
void OtpBaseDlg::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(rect(), 4, 4, Qt::AbsoluteSize);
    }
    QWidget::paintEvent(event);
}

OtpInstructionDlg::OtpInstructionDlg(QWidget *parent) : OtpBaseDlg(parent)
{
    setFixedSize(400, 184);
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 12, 24, 32);
    layout->setSpacing(0);
    layout->addWidget(titleLabel(tr("Binding Instructions"), m_contentWidget));
    layout->addSpacing(8);
    auto *steps = new QLabel(
        tr("1. Open the authenticator.\n2. Click the plus sign.\n3. Choose a way to bind the authenticator.\n4. Scan "
           "the QR code, or fill in the username and the key.\n5. Complete binding, then you can see the 6-digit "
           "number as one time password, which will be used later verification process."),
        m_contentWidget);
    steps->setWordWrap(true);
    layout->addWidget(steps);
}

// The code list is copied into a member first, because both the text shown here and the later copy
// to the clipboard are built from it.
OtpRecoverCodeDlg::OtpRecoverCodeDlg(const QStringList &codeList, QWidget *parent)
    : OtpBaseDlg(parent), m_codeList(codeList), m_codeEdit(nullptr), m_topPrompt(nullptr)
{
    setFixedSize(448, 268);
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 4, 24, 16);
    layout->setSpacing(0);
    auto *row = new QHBoxLayout();
    auto *icon = new QLabel(m_contentWidget);
    icon->setFixedSize(16, 16);
    icon->setStyleSheet("border: none;border-image: url(:/AeroSpan/res/warningi@2.5x.png);");
    row->addWidget(icon);
    row->addSpacing(8);
    row->addWidget(new QLabel(tr("Please copy your recovery codes and save them properly."), m_contentWidget));
    layout->addLayout(row);
    layout->addSpacing(8);
    auto *info = new QLabel(tr("If you lose your phone or have difficulty receiving the one time password, these "
                               "recovery codes help regain access to your account and each of them is available "
                               "for one time only, otherwise you will have no access to your account."),
                            m_contentWidget);
    info->setWordWrap(true);
    layout->addWidget(info);
    layout->addSpacing(16);
    m_codeEdit = new QTextEdit(m_contentWidget);
    m_codeEdit->setReadOnly(true);
    m_codeEdit->setStyleSheet("QTextEdit {border: 1px solid rgba(212, 223, 235, 1);border-radius: 4px;padding:3px "
                              "4px 3px 2px;font-size: 11px;}");
    m_codeEdit->verticalScrollBar()->setStyleSheet(kThinScrollBar);
    // U+00B7 is a middle dot, used as a bullet in front of each code on display.
    m_codeEdit->setPlainText(concatenateTextWith(QString(QChar(0x00B7))));
    layout->addWidget(m_codeEdit);
    layout->addSpacing(37);
    // This sheet has no state rules, so the button keeps the same gradient when hovered or
    // pressed.
    auto *copy = makeButton(tr("Copy"), 144, 24,
                            QString("color: #ffffff;border: none;border-radius: 4px;background: qlineargradient(x1:0, "
                                    "y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);")
                                .arg("rgb(3,224,191)", "rgb(2, 114, 252)"),
                            m_contentWidget);
    connect(copy, &QPushButton::pressed, this, &OtpRecoverCodeDlg::onCopyBtnPressed);
    layout->addWidget(copy, 0, Qt::AlignHCenter);
    m_topPrompt = new WidgetTopPrompt(this);
}

// Puts conj before each code and a line break after it: for the codes A and B with a dot, the loop
// adds "A", a break and the next dot, and the last step adds "B" and a break. The last code is
// handled apart so that no dot trails at the end. An empty list gives conj alone.
QString OtpRecoverCodeDlg::concatenateTextWith(const QString &conj) const
{
    QString text = conj;
    for (int i = 0; i + 1 < m_codeList.size(); ++i)
        text += m_codeList[i] + "\n" + conj;
    if (!m_codeList.isEmpty())
        text += m_codeList.last() + "\n";
    return text;
}

void OtpRecoverCodeDlg::onCopyBtnPressed()
{
    // The clipboard gets the plain codes joined by line breaks, built from the list and not from
    // the text box, so the bullets are not pasted along with them.
    QApplication::clipboard()->setText(m_codeList.join("\n"));
    m_topPrompt->showPrompt(WidgetTopPrompt::SHOW_SUCCESS, tr("Copied to clipboard"), true);
    accept();
}

OtpResetOtpTipDlg::OtpResetOtpTipDlg(QWidget *parent)
    : OtpBaseDlg(parent), m_recoveryLineEdit(nullptr), m_netMgr(nullptr), m_topPrompt(nullptr), m_orchErrRes(nullptr)
{
    setFixedSize(400, 192);
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 12, 24, 16);
    layout->setSpacing(0);
    auto *info = new QLabel(tr("When you lose your phone, you can reset the binding relationship with the "
                               "authenticator through the recovery code, or contact the network administrator to "
                               "reset it for you."),
                            m_contentWidget);
    info->setWordWrap(true);
    layout->addWidget(info);
    layout->addSpacing(11);
    m_recoveryLineEdit = new QLineEdit(m_contentWidget);
    m_recoveryLineEdit->setPlaceholderText(tr("Paste Recovery Code Here"));
    m_recoveryLineEdit->setStyleSheet(
        "border: 1px solid rgba(212, 223, 235, 1);border-radius: 4px;min-height: 30px;padding-left: 13px;");
    // Enter in the field and the Reset button share one slot, so both send the same request.
    connect(m_recoveryLineEdit, &QLineEdit::returnPressed, this, &OtpResetOtpTipDlg::onResetBtnClicked);
    layout->addWidget(m_recoveryLineEdit);
    layout->addSpacing(32);
    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch();
    auto *cancel = makeButton(tr("Cancel"), 96, 24, g_cancelBtnStyle, m_contentWidget);
    connect(cancel, &QPushButton::pressed, this, &QDialog::reject);
    row->addWidget(cancel);
    row->addSpacing(16);
    auto *reset = makeButton(tr("Reset"), 96, 24, g_commonOkBtnStyle, m_contentWidget);
    connect(reset, &QPushButton::pressed, this, &OtpResetOtpTipDlg::onResetBtnClicked);
    row->addWidget(reset);
    row->addStretch();
    layout->addLayout(row);
    m_netMgr = new QNetworkAccessManager(this);
    // The connection is on the manager and not on single replies, so it covers every request sent
    // through this manager; another kind of request posted on it would also end up in onFinish.
    connect(m_netMgr, &QNetworkAccessManager::finished, this, &OtpResetOtpTipDlg::onFinish);
    m_topPrompt = new WidgetTopPrompt(this);
    m_orchErrRes = OrchErrRes::getInstance();
}

// Swallows Enter and Return when they reach the dialog. The line edit has already emitted
// returnPressed by then, but it lets the key travel on to its parents, where QDialog would click a
// default button: push buttons in a dialog are auto-default, so Cancel or the close button could
// fire as well.
bool OtpResetOtpTipDlg::event(QEvent *e)
{
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return QWidget::event(e);
}

// Sends the typed code with the customer id and the current middle token. The host part comes from
// the stored login address, to which the API path is appended. The reply pointer is not kept,
// since the manager's finished signal hands it to onFinish.
void OtpResetOtpTipDlg::onResetBtnClicked()
{
    const QString base = Util::cutBeforeApi(ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString(), false);
    QNetworkRequest req(QUrl(base + "/api/mobile/v2/recoverOtpKey"));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    const QString customerId = ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString();
    // The customer id travels twice, as a raw header here and as a field of the JSON body below.
    req.setRawHeader("customerId", customerId.toUtf8());
    QJsonObject body;
    body.insert("customerId", customerId);
    // This token lives on the application object, not in the dialog; onFinish replaces it with the
    // one from a successful HTTP reply.
    body.insert("otpMiddleToken", QCoreApplication::instance()->property("otpMiddleToken").toString());
    body.insert("recoverCode", m_recoveryLineEdit->text());
    m_netMgr->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// A successful reply hands the new key on and closes the dialog; a failed one leaves it open with
// an error prompt, so the user can correct the code and try again.
void OtpResetOtpTipDlg::onFinish(QNetworkReply *reply)
{
    // Scheduled first so that the early return below is covered too. The reply stays valid for
    // this whole call, as the deletion waits for the event loop.
    reply->deleteLater();
    // Without any HTTP response the attribute is invalid and the status becomes 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200 && reply->error() == QNetworkReply::NoError) {
        const QByteArray body = reply->readAll();
        const int code = JsonUtil::getInt(body, "code", -1);
        const QString otpKey = JsonUtil::getQString(body, "otpKey", "");
        const QString token = JsonUtil::getQString(body, "otpMiddleToken", "");
        // The token is stored before the signal goes out, so a directly connected slot that reads
        // the property already finds the new value.
        QCoreApplication::instance()->setProperty("otpMiddleToken", token);
        // The value -1 is also the fallback passed to getInt above, so a body without a "code"
        // field takes this success branch.
        if (code == -1) {
            emit regenQRCode(otpKey);
            accept();
        }
        return;
    }
    // A failed reply may already be closed, and reading a closed device gives only a warning; an
    // empty body then selects the last branch below.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    // The body passes through Util::maskSecrets before it is logged, because answers of this call
    // can carry a key and a token.
    qDebug("%s%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Error Info: ")), qPrintable(reply->errorString()),
           " statuscode ", status, " orch return text ", Util::maskSecrets(body).constData());
    const int code = JsonUtil::getInt(body, "code", 0);
    // The HTTP status fills the gap: a 502 gives "6009 System error (502)."
    const QString fallback = QString("6009 System error (%1). Please contact your network administrator.").arg(status);
    QString text;
    // With a body, the text comes from the error table, or from the fallback if the table gives
    // nothing.
    if (!body.isEmpty()) {
        text = m_orchErrRes->getOrchErrContent(body);
        if (text.isEmpty())
            text = fallback;
        // Tested last, so the hint about the code's format replaces both the table text and the
        // fallback.
        if (code == 1110)
            text = tr("The recovery code should consist of 16 letters and numbers");
    } else {
        // With no body, a network failure such as a timeout shows Qt's own description. A reply
        // without an error but with no content, say status 204, shows the fallback.
        text = reply->error() != QNetworkReply::NoError ? reply->errorString() : fallback;
    }
    m_topPrompt->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
}

// Unlike the other dialogs here that set a fixed size, this one lets the layout size it around the
// wrapped text.
CommonTipsDialog::CommonTipsDialog(QWidget *parent) : OtpBaseDlg(parent), m_contentLabel(nullptr), m_Parent(parent)
{
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 6, 24, 6);
    layout->setSpacing(0);
    m_contentLabel = new QLabel(m_contentWidget);
    m_contentLabel->setWordWrap(true);
    layout->addWidget(m_contentLabel);
    layout->addSpacing(24);
    auto *ok = makeButton(tr("Confirm"), 96, 24, g_commonOkBtnStyle, m_contentWidget);
    connect(ok, &QPushButton::pressed, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
}

void CommonTipsDialog::setContentText(const QString &text)
{
    m_contentLabel->setText(text);
}

// Centres on the parent at show time, when the text has been set and the size is known.
// mapToGlobal makes it work for a nested parent too. A parent of 800 by 600 at (100, 100) has its
// centre at (499, 399) in whole pixels, so a dialog of 400 by 200 goes to (299, 299).
void CommonTipsDialog::showEvent(QShowEvent *event)
{
    Q_UNUSED(event);
    if (m_Parent != nullptr) {
        const QRect parentRect(m_Parent->mapToGlobal(QPoint(0, 0)), m_Parent->size());
        move(parentRect.center() - QPoint(width() / 2, height() / 2));
    }
}

OrchUpgradeDialog::OrchUpgradeDialog(NoticeType noticeType, QWidget *parent)
    : OtpBaseDlg(parent), m_titleLabel(nullptr), m_contentEdit(nullptr), m_startTime(0), m_endTime(0),
      m_noticeType(noticeType)
{
    // Pins the notice in place: a press still records its offset, but mouseMoveEvent then ignores
    // it.
    m_isMoveable = false;
    auto *layout = new QVBoxLayout(m_contentWidget);
    layout->setContentsMargins(24, 0, 8, 15);
    layout->setSpacing(0);
    m_titleLabel = new QLabel(noticeType == NoticeType::OrchUpgrading
                                  ? tr("Maintenance and Upgrade Notifications for the App System")
                                  : tr("Maintenance Notifications for App Service"),
                              m_contentWidget);
    m_titleLabel->setContentsMargins(0, 0, 0, 0);
    m_titleLabel->setStyleSheet("color: #354052;font-weight: 600;font-size: 14px;");
    layout->addWidget(m_titleLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    m_contentEdit = new QTextEdit(m_contentWidget);
    m_contentEdit->setReadOnly(true);
    // Removes the text document's built-in margin, so that the text lines up with the left edge of
    // the layout.
    m_contentEdit->document()->setDocumentMargin(0);
    m_contentEdit->setStyleSheet("QTextEdit {font-size: 11px;}");
    // Of the 16 pixel bar 12 are left margin, which leaves a handle 4 pixels wide and keeps it
    // away from the text.
    m_contentEdit->verticalScrollBar()->setStyleSheet(
        "QScrollBar {width: 16px;margin-left: 12px;border: none;background: #ffffff;}QScrollBar::handle {border: "
        "none;border-radius: 2px;background: #d4dfeb;}QScrollBar::add-line, QScrollBar::sub-line {broder: "
        "none;background: none;height: 0px;}");
    layout->addWidget(m_contentEdit);
    layout->addSpacing(24);
    auto *ok = makeButton(tr("Confirm"), 120, 24, g_commonOkBtnStyle, m_contentWidget);
    connect(ok, &QPushButton::pressed, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
}

void OrchUpgradeDialog::setTitle(const QString &title)
{
    m_titleLabel->setText(title);
}

void OrchUpgradeDialog::setContent(const QString &content)
{
    Q_UNUSED(content);
}

// Takes milliseconds since the epoch and only stores them. The text is built in showEvent, so a
// call while the dialog is open changes nothing until it is shown again.
void OrchUpgradeDialog::setStartEndTime(qint64 startTime, qint64 endTime)
{
    m_startTime = startTime;
    m_endTime = endTime;
}

// Gives the editor's full HTML document as Qt writes it, not the template; before the first show
// it holds no notice text.
QString OrchUpgradeDialog::contentHtml() const
{
    return m_contentEdit->toHtml();
}

// Rebuilds the notice on each show, from the notice type, the stored times and the language found
// at that moment.
void OrchUpgradeDialog::showEvent(QShowEvent *event)
{
    // LC_TIME decides when it is set: "zh_CN.UTF-8" gives the Chinese date form, and "en_US.UTF-8"
    // the English one even on a Chinese system. Only when it is empty or unset does the default
    // locale count.
    const QString lcTime = QString::fromLocal8Bit(qgetenv("LC_TIME"));
    bool chinese;
    if (!lcTime.isEmpty())
        chinese = lcTime.contains("zh_CN");
    else
        chinese = QLocale().language() == QLocale::Chinese;
    const QString format = chinese ? QString::fromUtf8("yyyy年M月d日，hh:mm") : QString("MMM d, yyyy hh:mm");
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // fromMSecsSinceEpoch yields local time. The English form goes through a fixed US locale, so
    // that month names stay English whatever the system language is.
    auto fmt = [&](qint64 ms) {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
        return chinese ? t.toString(format) : english.toString(t, format);
    };
    const QString tmpl =
        m_noticeType == NoticeType::OrchPreparing
            ? tr("Dear customer, we will be performing a scheduled maintenance and upgrade for improved performance "
                 "on our platform. During this time, your application may have seen a brief drop in connectivity "
                 "for a while.<br><br><b>Maintenance Time</b><br><font color=\"%1\">Start time: %2<br>End time: "
                 "%3</font><br><br>We apologize for the inconvenience, and if possible request that you refrain "
                 "from using our application to avoid any disruption caused. And we sincerely appreciate your "
                 "understanding and cooperation. If you have any questions or need assistance during the time, "
                 "please do not hesitate to contact our technical support team.")
            : tr("Dear customer, we are currently performing a scheduled maintenance and upgrade for improved "
                 "performance on our platform. During this time, your application may have seen a brief drop in "
                 "connectivity for a while.<br><br><b>Maintenance Time</b><br><font color=\"%1\">Start time: "
                 "%2<br>End time: %3</font><br><br>We apologize for the inconvenience, and if possible request "
                 "that you refrain from using our application to avoid any disruption caused. And we sincerely "
                 "appreciate your understanding and cooperation. If you have any questions or need assistance "
                 "during the time, please do not hesitate to contact our technical support team.");
    // The three values replace their markers in one pass and by number, so a translation may place
    // colour, start and end in another order.
    m_contentEdit->setHtml(tmpl.arg("#0290ff", fmt(m_startTime), fmt(m_endTime)));
    QDialog::showEvent(event);
}
