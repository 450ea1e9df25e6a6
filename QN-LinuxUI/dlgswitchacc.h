// Asks before the user is signed out to switch account.
#ifndef AEROSPAN_DLGSWITCHACC_H
#define AEROSPAN_DLGSWITCHACC_H

#include "QN-LinuxUI/confirmdialog.h"

class QLabel;
class QPushButton;

// The pointers are null until setupUi runs, so the DlgSwitchAcc constructor calls it before it
// touches a button.
class Ui_DlgSwitchAcc {
public:
    QLabel *label = nullptr;
    QLabel *label_2 = nullptr;
    QPushButton *btnNo = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgSwitchAcc : public ConfirmDialog {
    Q_OBJECT
public:
    explicit DlgSwitchAcc(QWidget *parent = nullptr);
    ~DlgSwitchAcc() override;

private:
    // Deleted by hand in the destructor, as the holder is no QObject and has no Qt parent.
    Ui_DlgSwitchAcc *ui;
};

#endif
