/*
 * Replaces the whole painting of a push button with an arrow pixmap and left-aligned text, so the
 * normal bevel and focus frame are not drawn.
 */
#include "QN-LinuxUI/backbtnproxystyle.h"

#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyleOption>

void BackBtnProxyStyle::drawControl(QStyle::ControlElement element, const QStyleOption *option, QPainter *painter,
                                    const QWidget *widget) const
{
    if (element == QStyle::CE_PushButton)
        drawPushButtonControl(option, painter, widget);
}

void BackBtnProxyStyle::drawPushButtonControl(const QStyleOption *option, QPainter *painter,
                                              const QWidget *widget) const
{
    painter->save();
    const QRect r = option->rect;
    const int x = r.left();
    const int y = r.top();
    const int y2 = r.bottom();
    // QRect::bottom() is the last row inside, hence the +1: for rows 0 to 23 the arrow starts at 3
    // and is 18 high.
    painter->drawPixmap(QRect(x, y + 3, 6, (y2 - 3) - (y + 3) + 1), QPixmap(":/AeroSpan/res/btnleft.ico"));
    if (const auto *btn = qobject_cast<const QPushButton *>(widget)) {
        QRect textRect = r;
        // The arrow is 6 wide, so starting at 13 leaves a 7 pixel gap.
        textRect.setLeft(r.left() + 13);
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, btn->text());
    }
    painter->restore();
}
