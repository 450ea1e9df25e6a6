/*
 * Lays out a header button above a body widget and folds the body away on a click. The owner fills
 * bottomWidget(); its layout gives the size hint from which onHandleFold works out the open
 * height. m_isFold holds the state between clicks, and the fixed height is first set by the first
 * click.
 */
#include "QN-LinuxUI/foldablewidget.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

FoldableWidget::FoldableWidget(QWidget *parent)
    : QWidget(parent), m_topBtn(nullptr), m_bottomWidget(nullptr), m_isFold(false), m_splitterLine(nullptr)
{
    initUI();
}

void FoldableWidget::initUI()
{
    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    auto *top = new QVBoxLayout();
    top->setContentsMargins(2, 2, 2, 0);
    top->setSpacing(0);
    m_topBtn = new QPushButton(this);
    m_topBtn->setLayoutDirection(Qt::RightToLeft);
    m_topBtn->setIconSize(QSize(10, 6));
    m_topBtn->setFocusPolicy(Qt::NoFocus);
    m_topBtn->setIcon(QIcon(":/AeroSpan/res/btndown.ico"));
    m_topBtn->setStyleSheet("border: none;background: #f1f7fc;text-align: left;padding-left: 13px;padding-right: "
                            "15px;color: #354052;");
    m_topBtn->setFixedHeight(38);
    m_topBtn->setCursor(Qt::PointingHandCursor);
    connect(m_topBtn, &QPushButton::clicked, this, &FoldableWidget::onHandleFold);
    top->addWidget(m_topBtn);
    main->addLayout(top);

    m_splitterLine = new QLabel(this);
    m_splitterLine->setFixedHeight(1);
    m_splitterLine->setStyleSheet("background: #d4dfeb;");
    main->addWidget(m_splitterLine);

    auto *bottom = new QVBoxLayout();
    bottom->setContentsMargins(2, 0, 2, 2);
    bottom->setSpacing(0);
    m_bottomWidget = new QWidget(this);
    bottom->addWidget(m_bottomWidget);
    main->addLayout(bottom);
}

void FoldableWidget::onHandleFold()
{
    // m_isFold still holds the state before the click: a folded panel is to be shown. It is
    // flipped at the very end.
    const bool show = m_isFold;
    m_bottomWidget->setVisible(show);
    m_splitterLine->setVisible(show);
    m_topBtn->setIcon(QIcon(show ? ":/AeroSpan/res/btnup.ico" : ":/AeroSpan/res/btndown.ico"));
    // Folded, the panel is 38 + 3 = 41 high; with a body whose size hint is 120 it is 161.
    int height = m_topBtn->height() + 3;
    if (show)
        height += m_bottomWidget->sizeHint().height();
    setFixedHeight(height);
    m_isFold = !m_isFold;
}

void FoldableWidget::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(rect(), QColor("#f1f7fc"));
    p.setPen(QPen(QColor("#d4dfeb"), 1));
    p.setBrush(Qt::NoBrush);
    // One less than the size, so that the right and bottom edges of the outline fall inside the
    // widget.
    p.drawRoundedRect(0, 0, width() - 1, height() - 1, 3, 3);
    p.end();
    QWidget::paintEvent(event);
}
