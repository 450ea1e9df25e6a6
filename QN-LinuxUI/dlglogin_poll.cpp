// The asynchronous authorisation of the sign-in dialog: the held sign-in is polled by its plan
// until it is approved, then the sign-in is repeated with its request id; a plan that runs out
// ends in 6039.
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/widgettopprompt.h"

void DlgLogin::_asyncAuthPoll()
{
    ipc::AsyncAuthPollParams p;
    p.customerId = m_CustomerID;
    p.pollUrl = m_AuthResultCheckUrl;
    QPointer<DlgLogin> self(this);
    ipc::OrchIpc::instance()->asynAuthPoll(
        p,
        [self](const QByteArray &raw) {
            if (self)
                self->_requestAuthPollSuccHandler(raw);
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (self)
                self->_requestAuthPollFailedHandler(raw, reply);
        });
}

void DlgLogin::_asyncAuthGiveUp()
{
    m_ConnectSlowWarningTimer->stop();
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
    promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR,
                            tr("6039 Asynchronous authentication timed out, please try again"), true);
}

void DlgLogin::_requestAuthPollSuccHandler(const QByteArray &raw)
{
    qDebug("%s", raw.constData());
    if (JsonUtil::getInt(raw, "resultCode", -1) == 0) {
        setProperty("DlgAsynAuth", true);
        obtainPubKey();
        return;
    }
    if (m_AuthResultCheckTimes < 1) {
        _asyncAuthGiveUp();
        return;
    }
    --m_AuthResultCheckTimes;
    QTimer::singleShot(ipc::pollIntervalMs(m_AuthResultCheckInterval), this, &DlgLogin::_asyncAuthPoll);
}

void DlgLogin::_requestAuthPollFailedHandler(const QByteArray &raw, QNetworkReply *reply)
{
    m_ConnectSlowWarningTimer->stop();
    qCritical("<DISPLAY> %s", qPrintable(tr("Asynchronous authenticatin failed")));
    reportHttpErr(raw, reply);
    onBtnLoginEnableChanged();
    ui->btnForgetPasswd->setEnabled(true);
}
