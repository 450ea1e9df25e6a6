#include "QN-LinuxUI/customdelegate.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextOption>

#include "QN-LinuxUI/log.h"

namespace {

LogContent contentOf(const QModelIndex &index)
{
    const QVariant v = index.data(Qt::UserRole + 1);
    return v.canConvert<LogContent>() ? v.value<LogContent>() : LogContent();
}

} // namespace

CustomDelegate::CustomDelegate(QObject *parent)
    : QStyledItemDelegate(parent), m_Green(QColor("#6ebc66"), 4), m_Red(QColor("#ff5555"), 4),
      m_Grey(QColor("#d4dfeb"), 4), m_Yellow(QColor("#ffb41f"), 4), m_GreenBrush(QColor("#6ebc66")),
      m_RedBrush(QColor("#ff5555")), m_GreyBrush(QColor("#d4dfeb")), m_YellowBrush(QColor("#ffb41f"))
{}

void CustomDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!index.isValid())
        return;
    const LogContent c = contentOf(index);
    if (c.text.isEmpty())
        return;
    const QRect r = option.rect;
    const int lineH = QFontMetrics(option.font).height();
    const int dotY = r.top() + qMin(lineH, r.height()) / 2;
    const QRect textRect(r.left() + 20, r.top(), r.width() - 20, r.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPen rulePen(QColor("#d4dfeb"), 1);
    const QPen *dotPen = nullptr;
    const QBrush *dotBrush = nullptr;
    const char *textColour = nullptr;
    switch (c.type) {
    case ITEM_INFO_WITH_DOT:
        dotPen = &m_Grey, dotBrush = &m_GreyBrush, textColour = "#354052";
        break;
    case ITEM_NOTICE_WITH_DOT:
        dotPen = &m_Green, dotBrush = &m_GreenBrush, textColour = "#6ebc66";
        break;
    case ITEM_ERROR_WITH_DOT:
        dotPen = &m_Red, dotBrush = &m_RedBrush, textColour = "#ff5555";
        break;
    case ITEM_WARN_WITH_DOT:
        dotPen = &m_Yellow, dotBrush = &m_YellowBrush, textColour = "#ffb41f";
        break;
    case ITEM_TIME: {
        QFont small = painter->font();
        small.setPointSize(small.pointSize() - 1);
        painter->setPen(rulePen);
        painter->drawLine(r.left() + 10, r.top(), r.left() + 10, r.bottom());
        painter->setPen(QColor("#b6b6b6"));
        painter->setFont(small);
        painter->drawText(textRect, c.text, QTextOption());
        break;
    }
    case ITEM_TITLE:
        painter->drawText(r, c.text, QTextOption());
        break;
    }
    if (dotPen != nullptr) {
        painter->setPen(rulePen);
        painter->drawLine(r.left() + 10, r.top(), r.left() + 10, r.bottom());
        painter->setPen(*dotPen);
        painter->setBrush(*dotBrush);
        painter->drawPoint(r.left() + 10, dotY);
        painter->setPen(QColor(textColour));
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, c.text);
    }
    painter->restore();
}

QSize CustomDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const LogContent c = contentOf(index);
    const QFontMetrics fm(option.font);
    const int h = fm.height();
    const int w = option.rect.width();
    if (c.type == ITEM_TIME)
        return QSize(w, h + 6);
    if (c.type == ITEM_TITLE)
        return QSize(w, h + 10);
    const int wrap = w - 20 > 0 ? w - 20 : 300;
    const QRect br = fm.boundingRect(QRect(0, 0, wrap, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, c.text);
    return QSize(w, qMax(br.height() + 4, h + 2));
}
