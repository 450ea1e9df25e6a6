// The maintenance-notice query that follows an HTTP 502 from the orchestrator, shared by the
// login dialog and its password pages: a running upgrade is shown as a notice, anything else as
// the maintenance banner; every notice id is recorded once.
#ifndef AEROSPAN_UPGRADENOTICE_H
#define AEROSPAN_UPGRADENOTICE_H

#include <functional>

#include <QByteArray>
#include <QString>

#include "QN-LinuxUI/jsonutil.h"

class QNetworkReply;
class QObject;

// Adds the notice's id to ORCH_UPGRADE_TASK_ID unless it is there already.
void recordOrchUpgradeNotice(const OrchUpgradeReply &r);

struct OrchNoticeAfter502 {
    // A maintenance under way: show its notice.
    std::function<void(const OrchUpgradeReply &)> upgrading;
    // The banner text (6046, or 6038 when the orchestrator has no notice service).
    std::function<void(const QString &)> banner;
    // Any other failure of the query: report it.
    std::function<void(const QByteArray &, QNetworkReply *)> failed;
    // Runs after every outcome (the login dialog resets its buttons here).
    std::function<void()> done;
};

// Sends the notice query for the customer; the callbacks run only while `context` exists.
void queryOrchUpgradeAfter502(QObject *context, const QString &customerId, const OrchNoticeAfter502 &cb);

#endif
