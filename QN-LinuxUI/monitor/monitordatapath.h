// Watches the process table for the service program's datapath and agent processes while a
// connection is up, and says when neither is left.
#ifndef AEROSPAN_MONITOR_MONITORDATAPATH_H
#define AEROSPAN_MONITOR_MONITORDATAPATH_H

#include <QList>
#include <QMutex>
#include <QObject>

#include "QN-LinuxUI/util.h"

class QTimer;

namespace monitor {

class MonitorDatapath : public QObject {
    Q_OBJECT
public:
    static MonitorDatapath *instance();
    void start();
    void stop();
    bool isRunning();
    // The check itself: true when a datapath or agent process is among the given processes.
    static bool datapathAlive(const QList<Util::ProcessInfo> &procs);

signals:
    void datapathVanished();

public slots:
    void onTimerOut();

private:
    MonitorDatapath();

    bool m_running;
    QTimer *m_checkTimer;
    QMutex m_mutex;
};

} // namespace monitor

#endif
