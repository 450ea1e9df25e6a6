#include "QN-LinuxUI/dialogframe.h"

#include <cstdlib>

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

namespace {

// A compositing manager owns the selection _NET_WM_CM_S<screen> of the X display.
bool compositorRunning()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    bool running = false;
    if (xcb_connection_has_error(c) == 0) {
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, name.size(), name.constData()), nullptr);
        if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            running = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
            free(owner);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return running;
}

} // namespace

DialogFramePainter::DialogFramePainter(QWidget *dialog, int radius, const QColor &border)
    : QObject(dialog), m_dialog(dialog), m_radius(radius), m_border(border)
{
    dialog->installEventFilter(this);
}

bool DialogFramePainter::eventFilter(QObject *watched, QEvent *event)
{
    // The panel goes down before the dialog's own painting and its children's.
    if (watched == m_dialog && event->type() == QEvent::Paint) {
        QPainter p(m_dialog);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(m_border, 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(m_dialog->rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius,
                          Qt::AbsoluteSize);
    }
    return false;
}

void setupDialogFrame(QWidget *dialog, int radius, const QColor &border)
{
    dialog->clearMask();
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    // Without a compositor the transparent corners of a translucent window show black: square.
    new DialogFramePainter(dialog, compositorRunning() ? radius : 0, border);
}
