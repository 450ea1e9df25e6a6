// The orchestrator's maintenance announcements as the windows read them: which answer is an
// announcement still to show, the ids already handled, and the notice dialog.
#ifndef AEROSPAN_ORCHNOTICE_H
#define AEROSPAN_ORCHNOTICE_H

#include <QStringList>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"

class QWidget;

namespace orchnotice {

// An "upgrade" announcement not yet handled, not over and not yet running.
bool isNewAnnouncement(const OrchUpgradeReply &r, const QStringList &handled);
// The ids of the notices already handled ("ORCH_UPGRADE_TASK_ID").
QStringList handledIds();
// Shows one notice modally, 448 x 280, centred on `over`.
void showDialog(QWidget *over, const OrchUpgradeReply &r, NoticeType type);

} // namespace orchnotice

#endif
