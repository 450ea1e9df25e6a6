// The main window's small confirmation dialogs share one frame: frameless, rounded, centred on
// the main window and greying it while open. DlgQuit asks before the program quits.
#ifndef AEROSPAN_DLGQUIT_H
#define AEROSPAN_DLGQUIT_H

#include <QDialog>

class QLabel;
class QPushButton;

// Frameless flags, the rounded mask of the given radius, the grey mask over the parent and a
// pointing-hand cursor on every button of the dialog.
void setupConfirmDialogFrame(QDialog *dlg, QWidget *parent, int radius, bool closeHint);
// Moves dlg so that it is centred on parent's rectangle on the screen.
void centreConfirmDialog(QDialog *dlg, QWidget *parent);
extern const char *const g_confirmYesStyle;
extern const char *const g_confirmYesStyleFlat;
extern const char *const g_confirmCloseStyle;

class Ui_DlgQuit {
public:
    QPushButton *btnClose = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnNo = nullptr;
    QLabel *label = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgQuit : public QDialog {
    Q_OBJECT
public:
    explicit DlgQuit(QWidget *parent = nullptr);
    ~DlgQuit() override;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnYes_clicked();
    void on_btnNo_clicked();
    void on_btnClose_clicked();

private:
    Ui_DlgQuit *ui;
    QWidget *m_Parent;
};

#endif
