#include "QN-LinuxUI/dlgphoneauth.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dialogframe.h"
#include "QN-LinuxUI/dlgdevicebind.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace {

const char *const kCloseStyle = "QPushButton#btnClose{\n\tborder-image: url(:/AeroSpan/res/cbtn-close.ico);\n}\n"
                                "QPushButton#btnClose:hover{\n\tborder-image: url(:/AeroSpan/res/cbtn-close-hl.ico);\n}"
                                "\nQPushButton#btnClose:pressed{\n\tborder-image: "
                                "url(:/AeroSpan/res/cbtn-close-pushed.ico);\n}";
const char *const kDisabledStyle = "QPushButton:disabled{\n\tbackground-color: rgb(235,243, 249);\n    color: rgb(178, "
                                   "184, 187);\n    border:0px ;\n}";
const char *const kButtonStyle = "QPushButton{color: rgb(255, 255, 255);border: 0px;background-color: "
                                 "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}";
const int kPhoneShown = 15;
const int kMaxStatusQueries = 4;

QString shownPhone(const QString &phone)
{
    return phone.size() > kPhoneShown ? Util::rightWhole(phone, kPhoneShown) : phone;
}

} // namespace

void Ui_DlgPhoneAuth::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgPhoneAuth");
    dlg->resize(410, 211);
    dlg->setStyleSheet("background-color: rgb(255, 255, 255);\nborder: 1px solid rgb(212,223,235);;");
    title = new QLabel(QCoreApplication::translate("DlgPhoneAuth", "Verification"), dlg);
    title->setObjectName("title");
    title->setGeometry(20, 20, 370, 24);
    title->setAlignment(Qt::AlignCenter);
    QFont f = title->font();
    f.setPointSize(11);
    title->setFont(f);
    title->setStyleSheet("border-color: rgb(255, 255, 255);");
    labelPhoneNum = new QLabel(dlg);
    labelPhoneNum->setObjectName("labelPhoneNum");
    labelPhoneNum->setGeometry(20, 56, 370, 20);
    labelPhoneNum->setAlignment(Qt::AlignCenter);
    labelPhoneNum->setStyleSheet("border-color: rgb(255, 255, 255);");
    lineEditCode = new QLineEdit(dlg);
    lineEditCode->setObjectName("lineEditCode");
    lineEditCode->setGeometry(40, 92, 220, 32);
    lineEditCode->setPlaceholderText(QCoreApplication::translate("DlgPhoneAuth", "Verification Code"));
    btnSend = new QPushButton(QCoreApplication::translate("DlgPhoneAuth", "Send"), dlg);
    btnSend->setObjectName("btnSend");
    btnSend->setGeometry(270, 92, 100, 32);
    btnOk = new QPushButton(QCoreApplication::translate("DlgPhoneAuth", "OK"), dlg);
    btnOk->setObjectName("btnOk");
    btnOk->setGeometry(40, 150, 330, 34);
    btnOk->setDefault(true);
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(384, 10, 16, 16);
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet(kCloseStyle);
    QMetaObject::connectSlotsByName(dlg);
}

DlgPhoneAuth::DlgPhoneAuth(QString phoneNumber, QString username, QString password, QString customerId,
                           QString middleToken, WidgetTopPrompt *prompt, QWidget *parent)
    : QDialog(parent), m_DeviceBind(false), m_ResetPassword(false), ui(new Ui_DlgPhoneAuth), m_Prompt(prompt),
      m_NetMgr(nullptr), m_SendBtnTimer(nullptr), m_Count(0), m_Step(REQUEST_SMS), m_QueryTimes(0), iconSms(nullptr),
      m_AuthResultCheckTimes(0), m_AuthResultCheckInterval(0)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setupDialogFrame(this, 1);
    const QString buttons = QString(kDisabledStyle) + QString(kButtonStyle).arg("rgb(3,224,191)", "rgb(2, 114, 252)");
    ui->btnSend->setStyleSheet(buttons);
    ui->btnOk->setStyleSheet(buttons);
    for (QPushButton *b : {ui->btnClose, ui->btnOk, ui->btnSend})
        b->setCursor(Qt::PointingHandCursor);
    ui->btnClose->setShortcut(Qt::Key_Escape);
    iconSms = ui->lineEditCode->addAction(QIcon(":/AeroSpan/res/phone-number.ico"), QLineEdit::LeadingPosition);
    m_CustomerId = customerId;
    m_Password = password;
    m_Username = username;
    m_MiddleToken = middleToken;
    ui->labelPhoneNum->setText(shownPhone(phoneNumber));
    m_NetMgr = new QNetworkAccessManager(this);
    m_NetMgr->setTransferTimeout(40000);
    connect(m_NetMgr, &QNetworkAccessManager::finished, this, &DlgPhoneAuth::netReply);
    m_SendBtnTimer = new QTimer(this);
    m_SendBtnTimer->setInterval(1000);
    connect(m_SendBtnTimer, &QTimer::timeout, this, &DlgPhoneAuth::onTick);
    on_btnSend_clicked();
}

DlgPhoneAuth::~DlgPhoneAuth()
{
    delete ui;
}

void DlgPhoneAuth::showEvent(QShowEvent *event)
{
    centreOnParent(this, parentWidget());
    QDialog::showEvent(event);
}

void DlgPhoneAuth::showError(const QString &text)
{
    if (m_Prompt != nullptr)
        m_Prompt->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
}

void DlgPhoneAuth::stopCountdown()
{
    m_SendBtnTimer->stop();
    ui->btnSend->setEnabled(true);
    ui->btnSend->setText("Send");
}

void DlgPhoneAuth::on_btnSend_clicked()
{
    if (m_Prompt != nullptr)
        m_Prompt->hidePrompt();
    ui->btnSend->setEnabled(false);
    m_Count = 60;
    m_SendBtnTimer->start();
    m_Step = REQUEST_SMS;
    // A verification or approval still outstanding is dropped from here on; its answer will not
    // re-enable OK, so OK is usable again now for the code of the new SMS.
    ui->btnOk->setEnabled(true);
    requestSMS();
}

void DlgPhoneAuth::on_btnClose_clicked()
{
    reject();
}

void DlgPhoneAuth::onTick()
{
    if (m_Count > 0) {
        --m_Count;
        ui->btnSend->setText(QString("%1s").arg(m_Count));
        return;
    }
    m_SendBtnTimer->stop();
    ui->btnSend->setEnabled(true);
    ui->btnSend->setText(tr("Send"));
}

void DlgPhoneAuth::requestSMS()
{
    ipc::VerifySmsParams p;
    p.customerId = m_CustomerId;
    p.username = m_Username;
    p.phoneNumber = ui->labelPhoneNum->text();
    p.middleToken = m_MiddleToken;
    p.rsaType = 0;
    // The orchestrator client outlives the dialog: a late answer must not reach a closed one.
    QPointer<DlgPhoneAuth> self(this);
    ipc::OrchIpc::instance()->sendForgetPassowordSms(
        p,
        [self](const QByteArray &raw) {
            if (!self)
                return;
            const QJsonObject data = JsonUtil::getObject(raw, "data");
            if (data.contains("id"))
                self->m_SmsId = data.value("id").toVariant().toString();
            self->m_QueryTimes = 0;
            self->querySMSResult();
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            emit self->reportHttpErr(raw, reply);
            self->stopCountdown();
        });
}

void DlgPhoneAuth::querySMSResult()
{
    ++m_QueryTimes;
    ipc::QuerySmsParams p;
    p.customerId = m_CustomerId;
    p.id = m_SmsId;
    p.type = "sms";
    QPointer<DlgPhoneAuth> self(this);
    ipc::OrchIpc::instance()->querySmsStatus(
        p,
        [self](const QByteArray &) {
            if (self && self->m_Prompt != nullptr)
                self->m_Prompt->showPrompt(WidgetTopPrompt::SHOW_SUCCESS,
                                           QCoreApplication::translate("DlgPhoneAuth", "SMS sent successfully"), false);
        },
        [self](const QByteArray &raw, QNetworkReply *) {
            if (!self)
                return;
            const int code = JsonUtil::getInt(raw, "code", 100);
            QString text;
            switch (code) {
            case QuerySmsStatusFrequently:
                text = QObject::tr("6023 SMS verification code sent too frequently, please try again 24 hours.");
                break;
            case QuerySmsPhoneNumberBlocked:
                text = QObject::tr("6024 Phone number blocked. Contact network administrator to update account info.");
                break;
            case QuerySmsPhoneNumberInvalid:
                text = QObject::tr("6025 Invalid phone number, please contact your network administrator to change the "
                                   "phone number on your account.");
                break;
            case QuerySmsStatusInSending:
                if (self->m_QueryTimes <= kMaxStatusQueries) {
                    QTimer::singleShot(3000, self.data(), &DlgPhoneAuth::querySmsAgain);
                    return;
                }
                self->m_QueryTimes = 0;
                text = QObject::tr("6045 Query timeout: Unable to retrieve the result of the SMS sending. Please try "
                                   "again later or contact the administrator.");
                break;
            default:
                text = QObject::tr("6026 Failed to send SMS authentication code, please try again.(%1).").arg(code);
                break;
            }
            self->stopCountdown();
            self->showError(text);
        });
}

void DlgPhoneAuth::querySmsAgain()
{
    querySMSResult();
}

void DlgPhoneAuth::on_btnOk_clicked()
{
    if (m_Prompt != nullptr)
        m_Prompt->hidePrompt();
    if (ui->lineEditCode->text().isEmpty()) {
        showError(tr("Please input verification code"));
        return;
    }
    m_userAuthUrl = ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString();
    if (m_userAuthUrl.isEmpty()) {
        showError(tr("The length of URL is 0, Please contact the network administrator"));
        return;
    }
    ui->btnOk->setEnabled(false);
    m_Step = VERIFY_USER;
    verifyUser(false);
}

void DlgPhoneAuth::verifyUser(bool withRequestId)
{
    const QString token = ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString();
    QJsonObject body;
    // This request carries the customer id as a JSON string, unlike the first sign-in.
    body.insert("customerId", m_CustomerId);
    body.insert("accountName", m_Username);
    body.insert("support2FA", true);
    body.insert("verification", ui->lineEditCode->text());
    body.insert("deviceId", Util::getDeviceId());
    body.insert("supportPollByRequestId", true);
    body.insert("mobileVersion", "6.1.20");
    if (token.isEmpty())
        body.insert("password", m_Password);
    else
        body.insert("automaticLogin", ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, 0).toInt() == 2);
    ipc::OrchIpc::appendClientInfo(&body);
    if (withRequestId && !m_RequestIdForPoll.isEmpty()) {
        body.insert("requestIdForPoll", m_RequestIdForPoll);
        m_RequestIdForPoll.clear();
    }
    QNetworkRequest req{QUrl(m_userAuthUrl)};
    req.setTransferTimeout(40000);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", m_CustomerId.toUtf8());
    req.setRawHeader("type", "linux");
    if (!token.isEmpty())
        req.setRawHeader("X-QN-AUTH-HEADER", token.toUtf8());
    m_NetMgr->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Neither the password nor the one-time code reaches the log.
    body.remove("password");
    body.remove("verification");
    qDebug("dlgphoneauth: %s", QJsonDocument(body).toJson(QJsonDocument::Compact).constData());
}

void DlgPhoneAuth::netReply(QNetworkReply *reply)
{
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (m_Step == VERIFY_USER)
        verifyUserHandler(body, reply);
    else if (m_Step == ASYN_AUTH_POLL)
        asyncAuthHandler(body, reply);
    reply->deleteLater();
}

void DlgPhoneAuth::verifyUserHandler(const QByteArray &body, QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200 && reply->error() == QNetworkReply::NoError) {
        const QString token = JsonUtil::getQString(body, "X-QN-AUTH-HEADER", "");
        m_RequestIdForPoll = JsonUtil::getQString(body, "requestIdForPoll", "");
        m_AuthResultCheckUrl = JsonUtil::getQString(body, "authResultCheckUrl", "");
        m_AuthResultCheckTimes = JsonUtil::getInt(body, "authResultCheckTimes", 0);
        m_AuthResultCheckInterval = JsonUtil::getInt(body, "authResultCheckInterval", 0);
        if (token.isEmpty()) {
            if (m_RequestIdForPoll.isEmpty() || m_AuthResultCheckUrl.isEmpty()) {
                showError(tr("6011 Failed to retrieve an authentication token, please log in again."));
            } else if (m_AuthResultCheckTimes < 1) {
                showError(tr("6039 Asynchronous authentication timed out, please try again"));
            } else {
                m_Step = ASYN_AUTH_POLL;
                --m_AuthResultCheckTimes;
                AsynAuthPoll();
                return;
            }
        } else {
            qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Obtained token successfully")));
            ConfigUtil::writeValue(ConfigUtil::TOKEN, token);
            ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, m_CustomerId);
            // Only a placeholder of fixed length is kept: the password's length stays private too.
            ConfigUtil::writeValue(ConfigUtil::PASSWORD, QString(11, '*'));
            ConfigUtil::writeValue(ConfigUtil::USERNAME, m_Username);
            m_ResetPassword = JsonUtil::getBool(body, "needResetPassword", false);
            m_DesCn = JsonUtil::getQString(body, "needResetPasswordReasonCn", "");
            m_DesEn = JsonUtil::getQString(body, "needResetPasswordReasonEn", "");
            ui->btnOk->setEnabled(true);
            accept();
            return;
        }
    } else {
        m_DeviceBind = deviceBindAsked(body, m_DeviceBindUser, m_DeviceBindToken);
        if (!m_DeviceBind) {
            emit reportHttpErr(body, reply);
        } else {
            ui->btnOk->setEnabled(true);
            reject();
            return;
        }
    }
    ui->btnOk->setEnabled(true);
}

void DlgPhoneAuth::AsynAuthPoll()
{
    qDebug("dlgphoneauth: %s", qPrintable(tr("Check asyn auth result")));
    QNetworkRequest req{QUrl(m_AuthResultCheckUrl)};
    req.setTransferTimeout(40000);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", m_CustomerId.toUtf8());
    req.setRawHeader("type", "linux");
    m_NetMgr->post(req, QByteArray());
}

void DlgPhoneAuth::asyncAuthHandler(const QByteArray &body, QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 || reply->error() != QNetworkReply::NoError) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Asynchronous authenticatin failed")));
        emit reportHttpErr(body, reply);
        ui->btnOk->setEnabled(true);
        return;
    }
    qDebug("dlgphoneauth: %s", Util::maskSecrets(body).constData());
    if (JsonUtil::getInt(body, "resultCode", -1) == 0) {
        m_Step = VERIFY_USER;
        verifyUser(true);
        return;
    }
    if (m_AuthResultCheckTimes < 1) {
        showError(tr("6039 Asynchronous authentication timed out, please try again"));
        ui->btnOk->setEnabled(true);
        return;
    }
    --m_AuthResultCheckTimes;
    QTimer::singleShot(ipc::pollIntervalMs(m_AuthResultCheckInterval), this, &DlgPhoneAuth::AsynAuthPoll);
}
