#include "QN-LinuxUI/widgesetting.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/diagnosisthread.h"
#include "QN-LinuxUI/dlgchangepassprompt.h"
#include "QN-LinuxUI/foldablewidget.h"
#include "QN-LinuxUI/orcherrres.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/qlabelanim.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace {

const char kFocusColour[] = "rgb(2, 144, 255)";
const char kGradFrom[] = "rgb(3,224,191)";
const char kGradTo[] = "rgb(2, 114, 252)";
const char kLabelCss[] = "color: #7f8fa4";
constexpr int kNetTimeoutMs = 40000;
constexpr int kMaxPasswordLength = 64;

QString setting(const QString &key)
{
    return ConfigUtil::getvalue(key, "").toString();
}

int httpStatus(QNetworkReply *r)
{
    return r != nullptr ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QVBoxLayout *bodyLayout(FoldableWidget *section, int left, int top, int right, int bottom, int spacing)
{
    auto *box = new QVBoxLayout(section->bottomWidget());
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(spacing);
    return box;
}

QLabel *greyLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setStyleSheet(kLabelCss);
    return l;
}

} // namespace

WidgetSetting::WidgetSetting(QWidget *parent, WidgetTopPrompt *prompt, QDialog *host)
    : QWidget(parent), m_accountWidget(nullptr), m_changePassWidget(nullptr), m_diagnoseWidget(nullptr),
      m_oldEdit(nullptr), m_newEdit(nullptr), m_confirmEdit(nullptr), m_TopPrompt(prompt), m_startBtn(nullptr),
      m_anim(nullptr), m_foldOnce(true), m_NetMgr(nullptr), m_Parent(parent), m_Host(host), m_Connected(false),
      m_OrchErrRes(nullptr), m_Diagnosising(false), m_Disable401(false),
      m_diagnosThread(nullptr), m_accountValues{nullptr, nullptr, nullptr}
{
    m_NetMgr = new QNetworkAccessManager(this);
    m_OrchErrRes = OrchErrRes::getInstance();
    initUI();
    m_OrchErrRes->setCustomerId(setting(ConfigUtil::CUSTOMERID));
    m_NetMgr->setTransferTimeout(kNetTimeoutMs);
    connect(m_NetMgr, &QNetworkAccessManager::finished, this, &WidgetSetting::netReply);
    // The page's own run: started by the client (no trigger type), its notices and its end
    // shown by the host, which wires them.
    m_diagnosThread = new DiagnosisThread(true, host);
}

WidgetSetting::~WidgetSetting()
{
    releaseDiagnosis();
}

void WidgetSetting::releaseDiagnosis()
{
    DiagnosisThread::dispose(m_diagnosThread);
    m_diagnosThread = nullptr;
}

void WidgetSetting::initUI()
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(71, 0, 0, 0);
    page->setSpacing(24);

    m_accountWidget = new FoldableWidget(this);
    m_accountWidget->setFixedWidth(280);
    m_accountWidget->topBtn()->setText(tr("Account Information"));
    QWidget *body = m_accountWidget->bottomWidget();
    QVBoxLayout *box = bodyLayout(m_accountWidget, 13, 12, 13, 21, 3);
    const QString id = setting(ConfigUtil::CUSTOMERID);
    const QString idStr = setting(ConfigUtil::CUSTOMERIDSTR);
    const QString customer = idStr == id ? idStr : Util::GetStringWithLength(idStr, 20) + "(" + id + ")";
    const QString values[3] = {customer, setting(ConfigUtil::USERNAME), Util::leftWhole(Util::getSerial(), 12)};
    const QString names[3] = {tr("Customer ID"), tr("Username"), tr("Serial Number")};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            box->addSpacing(8);
        box->addWidget(greyLabel(names[i], body));
        m_accountValues[i] = new QLabel(values[i], body);
        box->addWidget(m_accountValues[i]);
    }
    page->addWidget(m_accountWidget);

    m_changePassWidget = new FoldableWidget(this);
    m_changePassWidget->setFixedWidth(280);
    m_changePassWidget->topBtn()->setText(tr("Change Password"));
    body = m_changePassWidget->bottomWidget();
    box = bodyLayout(m_changePassWidget, 13, 12, 13, 16, 3);
    const QString editCss = QString("QLineEdit {border-radius:3px;border: 1px solid #d4dfeb;background-color: "
                                    "#f5faff;padding-left: 12px;}QLineEdit:focus{border: 1px solid %1;}")
                                .arg(kFocusColour);
    auto addEdit = [&](const QString &label) {
        box->addWidget(new QLabel(label, body));
        auto *e = new QLineEdit(body);
        e->setEchoMode(QLineEdit::Password);
        e->setFixedHeight(33);
        e->setStyleSheet(editCss);
        e->setAccessibleName(label);
        box->addWidget(e);
        box->addSpacing(8);
        return e;
    };
    m_oldEdit = addEdit(tr("Old Password"));
    m_newEdit = addEdit(tr("New Password"));
    m_confirmEdit = addEdit(tr("Confirm Password"));
    auto *save = new QPushButton(tr("Save Changes"), body);
    save->setFixedHeight(33);
    save->setCursor(Qt::PointingHandCursor);
    save->setStyleSheet(QString("QPushButton {border-radius:3px;border:0px;color: rgb(255,255,255);background-color: "
                                "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}")
                            .arg(kGradFrom, kGradTo));
    connect(save, &QPushButton::pressed, this, &WidgetSetting::onSubmit);
    box->addWidget(save);
    page->addWidget(m_changePassWidget);

    m_diagnoseWidget = new FoldableWidget(this);
    m_diagnoseWidget->setFixedWidth(280);
    m_diagnoseWidget->topBtn()->setText(tr("Network Diagnosis"));
    body = m_diagnoseWidget->bottomWidget();
    box = bodyLayout(m_diagnoseWidget, 13, 13, 0, 15, 0);
    m_startBtn = new QPushButton(tr("Start"), body);
    m_startBtn->setFixedSize(61, 21);
    m_startBtn->setCursor(Qt::PointingHandCursor);
    m_startBtn->setStyleSheet(QString("background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 "
                                      "%2);border: 0px;color: #ffffff;border-radius: 4px;")
                                  .arg(kGradFrom, kGradTo));
    connect(m_startBtn, &QPushButton::pressed, this, &WidgetSetting::onStartDiagnosis);
    box->addWidget(m_startBtn);
    m_anim = new QLabelAnim(body);
    m_anim->setFixedSize(12, 12);
    m_anim->init(QPixmap(":/AeroSpan/res/loading.png"));
    m_anim->setStyleSheet("background-color: transparent;");
    m_anim->hide();
    page->addWidget(m_diagnoseWidget);
    page->addStretch();
}

QString WidgetSetting::accountText(int row) const
{
    return row >= 0 && row < 3 ? m_accountValues[row]->text() : QString();
}

void WidgetSetting::showEvent(QShowEvent *event)
{
    if (m_foldOnce) {
        m_diagnoseWidget->onHandleFold();
        m_changePassWidget->onHandleFold();
        m_accountWidget->onHandleFold();
        m_foldOnce = false;
    }
    QWidget::showEvent(event);
}

void WidgetSetting::clearPassword()
{
    m_oldEdit->clear();
    m_newEdit->clear();
    m_confirmEdit->clear();
}

void WidgetSetting::resetDiagnosis()
{
    m_startBtn->setText(tr("Start"));
    m_anim->stop();
    m_anim->hide();
    m_Diagnosising = false;
}

void WidgetSetting::setChangePassWidgetVisible(bool visible)
{
    if (m_changePassWidget != nullptr)
        m_changePassWidget->setVisible(visible);
}

void WidgetSetting::showError(const QString &text)
{
    if (m_TopPrompt != nullptr)
        m_TopPrompt->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true);
}

void WidgetSetting::onSubmit()
{
    if (m_TopPrompt != nullptr)
        m_TopPrompt->hidePrompt();
    m_oldPass = m_oldEdit->text().trimmed();
    m_newPass = m_newEdit->text().trimmed();
    const QString confirm = m_confirmEdit->text().trimmed();
    const QString customerId = setting(ConfigUtil::CUSTOMERID);
    QString failure;
    if (m_oldPass.isEmpty())
        failure = tr("Old password is a required field");
    else if (m_newPass.isEmpty())
        failure = tr("New password is a required field");
    else if (confirm.isEmpty())
        failure = tr("Confirm password is a required field");
    else if (m_newPass.size() > kMaxPasswordLength)
        failure = tr("Password too long. Please enter again.");
    else if (m_newPass != confirm)
        failure = tr("Confirm password and new password are inconsistent");
    if (!failure.isEmpty()) {
        showError(failure);
        return;
    }
    QPointer<WidgetSetting> self(this);
    ipc::OrchIpc::instance()->obtainPubKey(
        customerId,
        [self, customerId](const QByteArray &body) {
            if (self)
                self->keyReplied(body, customerId);
        },
        [self](const QByteArray &body, QNetworkReply *r) {
            if (!self)
                return;
            const int status = httpStatus(r);
            qDebug("<DISPLAY> %s%d%s%s%s%d", qPrintable(tr("Error code: ")), static_cast<int>(r->error()),
                   qPrintable(tr("Error Info: ")), qPrintable(r->errorString()), qPrintable(tr(" statuscode ")),
                   status);
            if (status == 502)
                self->queryOrchUpgrade();
            emit self->reportHttpErr(body, r);
        });
    m_Disable401 = true;
}

void WidgetSetting::keyReplied(const QByteArray &body, const QString &customerId)
{
    const QString key = JsonUtil::getQString(body, "key", "");
    bool oaep = false;
    for (const QJsonValue &v : JsonUtil::getArray(body, "rsaType")) {
        if (v.toInt(-1) == OAEP_SHA)
            oaep = true;
    }
    // Cut in the path only: an orchestrator named api.<domain> keeps its host.
    const QString url = Util::cutBeforeApi(setting(ConfigUtil::AUTHURL), false) + "/api/mobile/v2/resetpassword";
    QJsonObject req;
    if (!key.isEmpty()) {
        const std::string pub = key.toStdString();
        req.insert("oldEncryptPassword",
                   QString::fromStdString(Util::QNRSAEncrypt(m_oldPass.toUtf8().toStdString(), pub, oaep)));
        req.insert("newEncryptPassword",
                   QString::fromStdString(Util::QNRSAEncrypt(m_newPass.toUtf8().toStdString(), pub, oaep)));
        req.insert("rsaType", oaep ? OAEP_SHA : PKCS1v15);
    } else {
        req.insert("oldPassword", m_oldPass);
        req.insert("newPassword", m_newPass);
    }
    QNetworkRequest r{QUrl(url)};
    r.setTransferTimeout(kNetTimeoutMs);
    r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    r.setRawHeader("X-QN-AUTH-HEADER", setting(ConfigUtil::TOKEN).toUtf8());
    r.setRawHeader("sn", Util::getSerial().toUtf8());
    r.setRawHeader("customerId", customerId.toUtf8());
    r.setRawHeader("type", "linux");
    m_NetMgr->post(r, QJsonDocument(req).toJson(QJsonDocument::Compact));
}

void WidgetSetting::netReply(QNetworkReply *r)
{
    r->deleteLater();
    const int status = httpStatus(r);
    QPointer<WidgetSetting> self(this);
    QDialog *const host = m_Host;
    if (status == 200 && r->error() == QNetworkReply::NoError) {
        clearPassword();
        DlgChangePassPrompt dlg(m_Parent);
        dlg.setDlgContent(tr("Password has been changed,please log in again."));
        dlg.exec();
        if (self)
            emit logoutRequested(false, false, false, true);
        return;
    }
    m_Disable401 = false;
    const QByteArray body = r->isOpen() ? r->readAll() : QByteArray();
    qDebug("<DISPLAY> %s%s%s%d%s%s", qPrintable(tr("Error Info: ")), qPrintable(r->errorString()),
           qPrintable(tr(" statuscode ")), status, qPrintable(tr(" orch return text ")),
           Util::maskSecrets(body).constData());
    const QString systemError =
        QString("6009 System error (%1). Please contact your network administrator.").arg(status);
    if (body.isEmpty() || !body.contains("i18nKey")) {
        showError(r->error() != QNetworkReply::NoError ? r->errorString() : systemError);
        return;
    }
    const int code = JsonUtil::getInt(body, "code", 0);
    QString text;
    if (code == 406) {
        text = JsonUtil::getQString(body, "i18nKey", "");
    } else if (code == 401) {
        emit disconnectRequested(false, ipc::DisConnNormalReason);
        text = m_OrchErrRes->getOrchErrContent(body);
        const QJsonObject params = JsonUtil::getObject(body, "parameters");
        if (params.contains("invalidReasonCode") && host != nullptr) {
            const QString user = setting(ConfigUtil::USERNAME);
            switch (params.value("invalidReasonCode").toInt()) {
            case 3:
                Util::showOrchKickOff(host, user);
                if (self)
                    emit logoutRequested(false, true, false, false);
                return;
            case 5:
                Util::showLdapChange(host);
                if (self)
                    emit logoutRequested(false, true, false, false);
                return;
            case 1: {
                DlgChangePassPrompt dlg(host);
                dlg.setDlgContent(tr("Password has been changed,please log in again."));
                dlg.exec();
                if (self)
                    emit logoutRequested(false, false, false, false);
                return;
            }
            default:
                emit logoutRequested(false, true, false, true);
                break;
            }
        }
    } else {
        text = m_OrchErrRes->getOrchErrContent(body);
    }
    if (self)
        showError(text.isEmpty() ? systemError : text);
}

void WidgetSetting::queryOrchUpgrade()
{
    OrchNoticeAfter502 cb;
    cb.upgrading = [this](const OrchUpgradeReply &r) { emit showOrchUpgradeDialog(r, NoticeType::OrchUpgrading); };
    cb.banner = [this](const QString &text) { showError(text); };
    cb.failed = [this](const QByteArray &body, QNetworkReply *r) { emit reportHttpErr(body, r); };
    queryOrchUpgradeAfter502(this, setting(ConfigUtil::CUSTOMERID), cb);
}

void WidgetSetting::onStartDiagnosis()
{
    if (m_Diagnosising)
        return;
    m_Diagnosising = true;
    emit diagnosisRequested();
    m_startBtn->setText("");
    m_anim->setGeometry(m_startBtn->x() + 25, m_startBtn->y() + 5, 12, 12);
    m_anim->show();
    m_anim->start();
    // Another run going in the process refuses this start: the button is idle again at once.
    if (m_diagnosThread == nullptr || !m_diagnosThread->startRun(m_Connected))
        resetDiagnosis();
}
