// Draws the log page's rows as a time line: a rule on the left, a coloured dot per message,
// the text in its kind's colour, small grey times and date headings.
#ifndef AEROSPAN_CUSTOMDELEGATE_H
#define AEROSPAN_CUSTOMDELEGATE_H

#include <QBrush>
#include <QPen>
#include <QStyledItemDelegate>

class CustomDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CustomDelegate(QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QPen m_Green;
    QPen m_Red;
    QPen m_Grey;
    QPen m_Yellow;
    QBrush m_GreenBrush;
    QBrush m_RedBrush;
    QBrush m_GreyBrush;
    QBrush m_YellowBrush;
};

#endif
