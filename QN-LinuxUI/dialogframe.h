// The frameless dialogs' panel: white, a one-pixel border, corners rounded by `radius`, painted
// by the dialog itself on a window that may be translucent. Neither an X shape mask nor the
// window's system background is used: an X server without a compositing manager shows a
// frameless 24-bit window that way as a black rectangle, while a window that paints its own
// panel draws the same with and without a compositor (square without one: the transparent
// corners of a translucent window would show black).
#ifndef AEROSPAN_DIALOGFRAME_H
#define AEROSPAN_DIALOGFRAME_H

#include <QColor>
#include <QObject>

class QWidget;

class DialogFramePainter : public QObject {
    Q_OBJECT
public:
    DialogFramePainter(QWidget *dialog, int radius, const QColor &border);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_dialog;
    int m_radius;
    QColor m_border;
};

// Gives `dialog` the painted panel (call before it is first shown). The border colour is the
// dialogs' own rgb(212, 223, 235) unless given.
void setupDialogFrame(QWidget *dialog, int radius, const QColor &border = QColor(212, 223, 235));

#endif
