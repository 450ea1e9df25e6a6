// Asks before the program quits.
#ifndef AEROSPAN_DLGQUIT_H
#define AEROSPAN_DLGQUIT_H

#include "QN-LinuxUI/confirmdialog.h"

class QLabel;
class QPushButton;

// Every pointer starts as null, so a widget must be created before the dialog uses it.
class Ui_DlgQuit {
public:
    QPushButton *btnClose = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnNo = nullptr;
    QLabel *label = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgQuit : public ConfirmDialog {
    Q_OBJECT
public:
    explicit DlgQuit(QWidget *parent = nullptr);
    ~DlgQuit() override;

private:
    // Ui_DlgQuit is no QObject, so Qt's parent ownership does not free it.
    Ui_DlgQuit *ui;
};

#endif
