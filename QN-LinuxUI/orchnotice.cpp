/*
 * Filters orchestrator announcements against the handled ids in the configuration and shows a
 * notice in a modal dialog.
 */
#include "QN-LinuxUI/orchnotice.h"

#include <QWidget>

#include "QN-LinuxUI/configutil.h"

namespace orchnotice {

bool isNewAnnouncement(const OrchUpgradeReply &r, const QStringList &handled)
{
    // Both times come from the reply, so the local clock plays no part; equal times still count as
    // not over.
    return r.type == "upgrade" && !handled.contains(r.id) && r.currentTime <= r.endTime && r.state != "run";
}

QStringList handledIds()
{
    return ConfigUtil::getvalue(ConfigUtil::ORCH_UPGRADE_TASK_ID, QStringList()).toStringList();
}

void showDialog(QWidget *over, const OrchUpgradeReply &r, NoticeType type)
{
    OrchUpgradeDialog dlg(type, over);
    dlg.setStartEndTime(r.startTime, r.endTime);
    dlg.setFixedSize(448, 280);
    if (over != nullptr)
        dlg.move(over->x() + (over->width() - 448) / 2, over->y() + (over->height() - 280) / 2);
    if (r.templates.isEmpty()) {
        dlg.setTitle(r.title);
        dlg.setContent(r.message);
    }
    dlg.exec();
}

} // namespace orchnotice
