#include "QN-LinuxUI/widgechronometer.h"

#include <chrono>

#include <QLabel>
#include <QTimer>

namespace {

qint64 steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void Ui_widgeChronometer::setupUi(QWidget *w)
{
    w->setObjectName("widgeChronometer");
    w->resize(151, 32);
    w->setWindowTitle("Form");
    labelClock = new QLabel(w);
    labelClock->setObjectName("labelClock");
    labelClock->setGeometry(1, 7, 21, 18);
    labelClock->setStyleSheet("border:0px;\nbackground-color: transparent;");
    labelClock->setPixmap(QPixmap(":/AeroSpan/res/time.png"));
    labelClock->setScaledContents(true);
    labelTime = new QLabel(w);
    labelTime->setObjectName("labelTime");
    labelTime->setGeometry(20, 7, 131, 18);
    labelTime->setStyleSheet("color: #b6b6b6");
    labelTime->setText("1 day 00:00:00");
}

widgeChronometer::widgeChronometer(QWidget *parent)
    : QWidget(parent), ui(new Ui_widgeChronometer), m_Timer(new QTimer(this)), m_Second(0)
{
    ui->setupUi(this);
    m_Timer->setInterval(1000);
    connect(m_Timer, &QTimer::timeout, this, &widgeChronometer::onChangeTimeTick);
}

widgeChronometer::~widgeChronometer()
{
    delete ui;
}

QString widgeChronometer::timeText() const
{
    return ui->labelTime->text();
}

void widgeChronometer::start()
{
    ui->labelTime->setText("00:00:00");
    m_Second = steadySeconds();
    show();
    m_Timer->start();
}

void widgeChronometer::stop()
{
    hide();
    m_Timer->stop();
}

QString widgeChronometer::formatElapsed(qint64 d)
{
    const qint64 days = d / 86400;
    const qint64 r = d - days * 86400;
    const qint64 hours = r / 3600;
    const qint64 minutes = (r - hours * 3600) / 60;
    const qint64 seconds = r - hours * 3600 - minutes * 60;
    auto two = [](qint64 v) { return QString("%1").arg(v, 2, 10, QChar('0')); };
    if (days == 1)
        return tr("1 day %1:%2:%3").arg(two(hours), two(minutes), two(seconds));
    if (days > 1)
        return tr("%1 days %2:%3:%4").arg(two(days), two(hours), two(minutes), two(seconds));
    return QString("%1:%2:%3").arg(two(hours), two(minutes), two(seconds));
}

void widgeChronometer::onChangeTimeTick()
{
    ui->labelTime->setText(formatElapsed(steadySeconds() - m_Second));
}
