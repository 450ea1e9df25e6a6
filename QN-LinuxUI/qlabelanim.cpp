/*
 * Turns a pixmap by a timer-driven angle, repainting at each tick.
 */
#include "QN-LinuxUI/qlabelanim.h"

#include <QPainter>
#include <QTimer>

QLabelAnim::QLabelAnim(QWidget *parent) : QLabel(parent), m_AnimTimer(new QTimer(this)), angle(0)
{
    m_AnimTimer->setInterval(200);
    connect(m_AnimTimer, &QTimer::timeout, this, &QLabelAnim::onAnimTick);
}

void QLabelAnim::init(QPixmap map)
{
    m_Pixmap = map;
}

void QLabelAnim::start()
{
    m_AnimTimer->start();
}

void QLabelAnim::stop()
{
    m_AnimTimer->stop();
}

void QLabelAnim::onAnimTick()
{
    // Ten degrees every 200 ms is a full turn in 36 ticks, 7.2 seconds; 350 wraps to 0.
    angle = (angle + 10) % 360;
    repaint();
}

void QLabelAnim::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    const int w = m_Pixmap.width();
    const int h = m_Pixmap.height();
    QPainter p(this);
    // Moves the origin to the picture's centre; otherwise it would turn around its top left
    // corner.
    p.translate(w / 2, h / 2);
    p.rotate(angle);
    p.translate(-(w / 2), -(h / 2));
    p.drawPixmap(QRect(0, 0, w, h), m_Pixmap);
}
