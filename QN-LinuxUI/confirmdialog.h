// The main window's small confirmation dialogs share one frame: frameless, rounded, centred on
// the main window and greying it while open.
#ifndef AEROSPAN_CONFIRMDIALOG_H
#define AEROSPAN_CONFIRMDIALOG_H

#include <QDialog>

// Frameless flags, the painted panel with corners of the given radius, the grey mask over the
// parent and a pointing-hand cursor on every button of the dialog.
void setupConfirmDialogFrame(QDialog *dlg, QWidget *parent, int radius, bool closeHint);
// Moves dlg so that it is centred on parent's rectangle on the screen.
void centreConfirmDialog(QDialog *dlg, QWidget *parent);
extern const char *const g_confirmYesStyle;
extern const char *const g_confirmYesStyleFlat;
extern const char *const g_confirmCloseStyle;

// A question with Yes, No and a close button (named btnYes, btnNo and btnClose by the form):
// Yes accepts, No and close reject; the dialog opens centred on the window that asked.
class ConfirmDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConfirmDialog(QWidget *parent);

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnYes_clicked();
    void on_btnNo_clicked();
    void on_btnClose_clicked();

private:
    QWidget *m_Parent;
};

#endif
