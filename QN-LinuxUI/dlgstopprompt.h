// Asks before a running or starting connection is stopped.
#ifndef AEROSPAN_DLGSTOPPROMPT_H
#define AEROSPAN_DLGSTOPPROMPT_H

#include "QN-LinuxUI/confirmdialog.h"

class QLabel;
class QPushButton;

// Plain holder of pointers: the widgets belong to the dialog given to setupUi, so deleting the
// holder leaves them alive.
class Ui_dlgStopPrompt {
public:
    QLabel *label = nullptr;
    QPushButton *btnNo = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class dlgStopPrompt : public ConfirmDialog {
    Q_OBJECT
public:
    dlgStopPrompt(const QString &text, QWidget *parent = nullptr);
    ~dlgStopPrompt() override;

private:
    // Owned: made in the constructor, deleted in the destructor.
    Ui_dlgStopPrompt *ui;
};

#endif
