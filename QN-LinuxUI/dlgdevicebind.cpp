#include "QN-LinuxUI/dlgdevicebind.h"

#include <QApplication>
#include <QCoreApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dialogframe.h"
#include "QN-LinuxUI/greymaskforukui.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/util.h"

namespace {

const char *const kCloseStyle = "QPushButton{border-image: url(:/AeroSpan/res/close.png);}";
const QString kYesStyle = "QPushButton {border-radius:3px;background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 %1, stop:1 %2);border:0px;color:#ffffff;}QPushButton:hover {background: "
                          "%3;}QPushButton:pressed {background: %4;}";

} // namespace

void centreOnParent(QWidget *dlg, QWidget *parent)
{
    if (parent == nullptr)
        return;
    const QRect r(parent->mapToGlobal(QPoint(0, 0)), parent->frameGeometry().size());
    dlg->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, dlg->size(), r));
}

void Ui_DlgDeviceBind::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgDeviceBind");
    dlg->resize(396, 190);
    dlg->setWindowTitle("Dialog");
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}");
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(370, 8, 16, 16);
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet(kCloseStyle);
    labelBindTitle =
        new QLabel(QCoreApplication::translate(
                       "DlgDeviceBind",
                       "The software can only be used normally after the current account is successfully bound to the "
                       "device. Please copy the following information and send it to the network administrator. It "
                       "will take some time for the network administrator to process, please be patient."),
                   dlg);
    labelBindTitle->setObjectName("labelBindTitle");
    labelBindTitle->setGeometry(24, 28, 348, 70);
    labelBindTitle->setWordWrap(true);
    labelUser = new QLabel(QCoreApplication::translate("DlgDeviceBind", "Username:"), dlg);
    labelUser->setObjectName("labelUser");
    labelUser->setGeometry(24, 102, 348, 18);
    labelDevice = new QLabel(QCoreApplication::translate("DlgDeviceBind", "Device ID:"), dlg);
    labelDevice->setObjectName("labelDevice");
    labelDevice->setGeometry(24, 122, 348, 18);
    btnNo = new QPushButton(QCoreApplication::translate("DlgDeviceBind", "Cancel"), dlg);
    btnNo->setObjectName("btnNo");
    btnNo->setGeometry(90, 150, 96, 26);
    btnYes = new QPushButton(QCoreApplication::translate("DlgDeviceBind", "Confirm && Copy"), dlg);
    btnYes->setObjectName("btnYes");
    btnYes->setGeometry(206, 150, 130, 26);
    QMetaObject::connectSlotsByName(dlg);
}

DlgDeviceBind::DlgDeviceBind(QString username, QString deviceId, QString token, QWidget *parent)
    : QDialog(parent), m_ApplyResult(false), ui(new Ui_DlgDeviceBind), m_Parent(parent), m_NetMgr(nullptr),
      m_SupportApply(false), m_OrchErrRes(nullptr)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    m_OrchErrRes = OrchErrRes::getInstance();
    m_OrchErrRes->setCustomerId(ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString());
    setupDialogFrame(this, 1);
    m_Username = username;
    m_DeviceId = deviceId;
    m_Token = token;
    m_CustomerId = ConfigUtil::getvalue(ConfigUtil::CUSTOMERID, "").toString();
    m_SupportApply = !m_Token.isEmpty();
    m_NetMgr = new QNetworkAccessManager(this);
    m_NetMgr->setTransferTimeout(40000);
    connect(m_NetMgr, &QNetworkAccessManager::finished, this, &DlgDeviceBind::netReply);
    ui->btnClose->setShortcut(Qt::Key_Escape);
    ui->btnYes->setDefault(true);
    ui->btnYes->setStyleSheet(
        kYesStyle.arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgb(3,224,191)", "rgb(2, 114, 252)"));
    for (QPushButton *b : {ui->btnClose, ui->btnNo, ui->btnYes})
        b->setCursor(Qt::PointingHandCursor);
    ui->labelUser->setText(ui->labelUser->text() + m_Username);
    ui->labelDevice->setText(ui->labelDevice->text() + m_DeviceId);
    if (m_SupportApply) {
        ui->btnYes->setText(tr("Request Association"));
        ui->labelBindTitle->setText(
            tr("You can get access to VT-Anchor once you associate your device with your VT-Anchor account. To "
               "initiate the binding process, simply click the Request Association button. Please be aware that it "
               "may take our network administrator some time to review your request. We appreciate your patience and "
               "understanding during this period."));
    }
}

DlgDeviceBind::~DlgDeviceBind()
{
    delete ui;
}

void DlgDeviceBind::showEvent(QShowEvent *event)
{
    centreOnParent(this, m_Parent);
    QDialog::showEvent(event);
}

void DlgDeviceBind::on_btnYes_clicked()
{
    if (!m_SupportApply) {
        reject();
        QApplication::clipboard()->setText(m_Username + "\n" + m_DeviceId, QClipboard::Clipboard);
        return;
    }
    ui->btnYes->setEnabled(false);
    ui->btnYes->setStyleSheet(kYesStyle.arg("rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)", "rgba(3, 224, 191, 50)",
                                            "rgba(2, 114, 252, 50)"));
    const QString base = Util::cutBeforeApi(ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString(), false);
    QJsonObject trace;
    trace.insert("deviceId", m_DeviceId);
    QJsonObject body;
    body.insert("username", m_Username);
    body.insert("customerId", m_CustomerId.toLongLong(nullptr, 10));
    body.insert("traceExtraInfo", trace);
    QNetworkRequest req{QUrl(base + "/api/mobile/v2/binddevice")};
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("X-QN-AUTH-DEVICE-BIND", m_Token.toUtf8());
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("type", "linux");
    req.setTransferTimeout(40000);
    m_NetMgr->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void DlgDeviceBind::on_btnNo_clicked()
{
    reject();
}

void DlgDeviceBind::on_btnClose_clicked()
{
    reject();
}

void DlgDeviceBind::netReply(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200 && reply->error() == QNetworkReply::NoError) {
        m_ApplyResult = true;
        m_ErrInfo.clear();
    } else {
        m_ApplyResult = false;
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        qDebug("%s%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Error Info: ")), qPrintable(reply->errorString()),
               qPrintable(tr(" statuscode ")), status, qPrintable(tr(" orch return text ")),
               Util::maskSecrets(body).constData());
        const QString fallback =
            QString("6009 System error (%1). Please contact your network administrator.").arg(status);
        if (!body.isEmpty() && body.contains("i18nKey")) {
            m_ErrInfo = m_OrchErrRes->getOrchErrContent(body);
            if (m_ErrInfo.isEmpty())
                m_ErrInfo = fallback;
        } else if (reply->error() == QNetworkReply::NoError) {
            m_ErrInfo = fallback;
        } else {
            m_ErrInfo = reply->errorString();
        }
    }
    accept();
}

void Ui_DlgBindResult::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgBindResult");
    dlg->resize(262, 148);
    dlg->setWindowTitle("Dialog");
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}\n");
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(238, 8, 16, 16);
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet(kCloseStyle);
    label = new QLabel(dlg);
    label->setObjectName("label");
    label->setGeometry(20, 28, 222, 70);
    label->setWordWrap(true);
    btnConfirm = new QPushButton(QCoreApplication::translate("DlgBindResult", "Confirm"), dlg);
    btnConfirm->setObjectName("btnConfirm");
    btnConfirm->setGeometry(83, 108, 96, 26);
    QMetaObject::connectSlotsByName(dlg);
}

DlgBindResult::DlgBindResult(QWidget *parent, BIND_RESULT type)
    : QDialog(parent), ui(new Ui_DlgBindResult), m_Type(type), m_Parent(parent)
{
    ui->setupUi(this);
    setupDialogFrame(this, 1);
    if (parent != nullptr)
        new GreyMaskForUkui(parent, this);
    ui->btnConfirm->setDefault(true);
    ui->btnClose->setCursor(Qt::PointingHandCursor);
    ui->btnConfirm->setCursor(Qt::PointingHandCursor);
    ui->btnConfirm->setStyleSheet(
        QString("QPushButton#btnConfirm {border-radius:3px; border: 0px; color: rgb(255,255,255);background-color: "
                "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}")
            .arg("rgb(3,224,191)", "rgb(2, 114, 252)"));
    QString text;
    switch (type) {
    case APPLY_SUCCESS:
        text = tr("Your device association request has been received. Please be patient as we process your request. "
                  "Thank you.");
        break;
    case APPLY_FAILED:
        text = tr("Failed to send the device association request. Please try again.");
        break;
    case APPLY_PROCESS:
        text = tr("We are currently processing your request to associate your device. Please wait patiently. Thank "
                  "you for your understanding.");
        break;
    case DEVICE_DISABLED:
        text = tr("Your device is no longer permitted to access VT-Anchor");
        break;
    }
    ui->label->setText(text);
}

DlgBindResult::~DlgBindResult()
{
    delete ui;
}

QString DlgBindResult::text() const
{
    return ui->label->text();
}

void DlgBindResult::showEvent(QShowEvent *event)
{
    centreOnParent(this, m_Parent);
    QDialog::showEvent(event);
}

void DlgBindResult::on_btnConfirm_clicked()
{
    accept();
}

void DlgBindResult::on_btnClose_clicked()
{
    reject();
}

bool deviceBindAsked(const QByteArray &raw, QString &accountName, QString &middleToken)
{
    if (raw.isEmpty() || !raw.contains("message") || JsonUtil::getInt(raw, "code", 0) != 401 ||
        !raw.contains("mobileBindDevice"))
        return false;
    const QJsonObject params = JsonUtil::getObject(raw, "parameters");
    if (params.contains("accountName"))
        accountName = params.value("accountName").toVariant().toString();
    if (params.contains("deviceBindMiddleToken"))
        middleToken = params.value("deviceBindMiddleToken").toVariant().toString();
    return true;
}
