/*
 * Gives confirmation dialogs a shared frame, position and button styles, and a base class that
 * turns their buttons into accepted or rejected results. The free functions take any QDialog, so
 * dialogs outside this class can use them too.
 */
#include "QN-LinuxUI/confirmdialog.h"

#include <QPushButton>

#include "QN-LinuxUI/dialogframe.h"
#include "QN-LinuxUI/greymaskforukui.h"

// Both Yes styles are templates: %1 and %2 must be filled with the gradient's colours before use.
const char *const g_confirmYesStyle =
    "QPushButton#btnYes {border-radius:3px; border: 0px; color: rgb(255,255,255);background-color: "
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}";
const char *const g_confirmYesStyleFlat =
    "border-radius:3px; background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 "
    "%2);border:0px;color:#ffffff";
const char *const g_confirmCloseStyle =
    "QPushButton#btnClose{\n\tbackground-color: rgb(255, 255, 255);\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close.ico);\n}\nQPushButton#btnClose:hover{\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close-hl.ico);\n}\nQPushButton#btnClose:pressed{\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close-pushed.ico);\n}";

// Call this after the buttons exist, because findChildren sees only the children present at that
// moment.
void setupConfirmDialogFrame(QDialog *dlg, QWidget *parent, int radius, bool closeHint)
{
    Qt::WindowFlags flags = Qt::Dialog | Qt::FramelessWindowHint;
    if (closeHint)
        flags |= Qt::WindowCloseButtonHint;
    dlg->setWindowFlags(flags);
    setupDialogFrame(dlg, radius);
    new GreyMaskForUkui(parent, dlg);
    for (QPushButton *b : dlg->findChildren<QPushButton *>())
        b->setCursor(Qt::PointingHandCursor);
}

void centreConfirmDialog(QDialog *dlg, QWidget *parent)
{
    if (parent == nullptr)
        return;
    const QRect pr(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    dlg->move(pr.center() - QPoint(dlg->width() / 2, dlg->height() / 2));
}

ConfirmDialog::ConfirmDialog(QWidget *parent) : QDialog(parent), m_Parent(parent) {}

void ConfirmDialog::showEvent(QShowEvent *event)
{
    // Moving first matters: QDialog::showEvent places only a dialog that has not been moved
    // explicitly, so without a parent Qt chooses the position.
    centreConfirmDialog(this, m_Parent);
    QDialog::showEvent(event);
}

// The name fits Qt's connectSlotsByName pattern, object name then signal, so renaming the slot or
// the button would break such a connection.
void ConfirmDialog::on_btnYes_clicked()
{
    accept();
}

void ConfirmDialog::on_btnNo_clicked()
{
    reject();
}

void ConfirmDialog::on_btnClose_clicked()
{
    reject();
}
