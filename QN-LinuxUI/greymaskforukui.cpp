#include "QN-LinuxUI/greymaskforukui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include "QN-LinuxUI/configutil.h"

GreyMaskForUkui::GreyMaskForUkui(QWidget *parent, QWidget *dialog) : QWidget(parent), m_dialog(dialog)
{
    if (m_dialog != nullptr)
        m_dialog->installEventFilter(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    if (parent != nullptr)
        setGeometry(0, 0, parent->width(), parent->height());
    connect(DeepinShadowEffectListener::instance(), &DeepinShadowEffectListener::effectChanged, this,
            &GreyMaskForUkui::onEffectChanged);
    hide();
}

bool GreyMaskForUkui::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_dialog) {
        if (event->type() == QEvent::Show) {
            if (!QCoreApplication::instance()->property("DeepinShadowEnabled").toBool())
                show();
        } else if (event->type() == QEvent::Hide) {
            hide();
            deleteLater();
        }
    }
    return false;
}

void GreyMaskForUkui::onEffectChanged(bool isEnabled)
{
    setVisible(!isEnabled);
}

void GreyMaskForUkui::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(this);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 50));
        p.drawRect(event->rect());
    }
    QWidget::paintEvent(event);
}
