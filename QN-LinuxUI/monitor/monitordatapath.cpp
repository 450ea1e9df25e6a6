#include "QN-LinuxUI/monitor/monitordatapath.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QTimer>

namespace monitor {

MonitorDatapath *MonitorDatapath::instance()
{
    // Parented to the application, so it goes at program exit on the thread that made it.
    static MonitorDatapath *s_instance = nullptr;
    if (s_instance == nullptr) {
        s_instance = new MonitorDatapath();
        s_instance->setParent(QCoreApplication::instance());
    }
    return s_instance;
}

MonitorDatapath::MonitorDatapath() : m_running(false), m_checkTimer(new QTimer(this))
{
    m_checkTimer->setInterval(3000);
    connect(m_checkTimer, &QTimer::timeout, this, &MonitorDatapath::onTimerOut);
}

void MonitorDatapath::start()
{
    QMutexLocker lock(&m_mutex);
    if (!m_running) {
        m_running = true;
        m_checkTimer->start();
    }
}

void MonitorDatapath::stop()
{
    QMutexLocker lock(&m_mutex);
    if (m_running) {
        m_running = false;
        m_checkTimer->stop();
    }
}

bool MonitorDatapath::isRunning()
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

bool MonitorDatapath::datapathAlive(const QList<Util::ProcessInfo> &procs)
{
    for (const Util::ProcessInfo &p : procs) {
        if (p.cmdline.contains("quiltnet_d") || p.cmdline.contains("quiltnet_a"))
            return true;
    }
    return false;
}

void MonitorDatapath::onTimerOut()
{
    if (!datapathAlive(Util::getProcessInfo()))
        emit datapathVanished();
}

} // namespace monitor
