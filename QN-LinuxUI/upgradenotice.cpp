#include "QN-LinuxUI/upgradenotice.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QStringList>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/orchipc.h"

void recordOrchUpgradeNotice(const OrchUpgradeReply &r)
{
    QStringList ids = ConfigUtil::getvalue(ConfigUtil::ORCH_UPGRADE_TASK_ID, QStringList()).toStringList();
    if (!ids.contains(r.id)) {
        ids.append(r.id);
        ConfigUtil::writeValue(ConfigUtil::ORCH_UPGRADE_TASK_ID, ids);
    }
}

void queryOrchUpgradeAfter502(QObject *context, const QString &customerId, const OrchNoticeAfter502 &cb)
{
    QPointer<QObject> self(context);
    ipc::OrchIpc::instance()->queryOrchUpgrade(
        customerId,
        [self, cb](const QByteArray &raw) {
            if (!self)
                return;
            const OrchUpgradeReply r = parseOrchUpgradeReply(raw);
            QCoreApplication::instance()->setProperty("OrchUpgradeNoticeTime", r.noticeTime);
            if (r.type == "upgrade" && r.startTime < r.currentTime && r.currentTime < r.endTime && r.state == "run")
                cb.upgrading(r);
            else
                cb.banner(QObject::tr("6046 The system is under maintenance, please try again later."));
            recordOrchUpgradeNotice(r);
            if (cb.done)
                cb.done();
        },
        [self, cb](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s", "<DISPLAY> ", "Failed to query ORCH upgrade status");
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
                qDebug("%s%s", "<DISPLAY> ",
                       "http code(404). This is an older version of orch that does not support upgradeNotice, "
                       "continue the login process");
                cb.banner(
                    QObject::tr("6038 Failed to connect Orchestrator server (Error Code 502). If you did not use "
                                "proxy server, Orchestrator server may be upgrading and please try again later."));
            } else {
                cb.failed(raw, reply);
            }
            if (cb.done)
                cb.done();
        });
}
