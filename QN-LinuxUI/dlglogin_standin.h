// The least sign-in dialog until the real one lands: a window titled "VT-Anchor" that trims the
// GUI log as the real dialog does and ends Rejected when it is closed.
#ifndef AEROSPAN_DLGLOGIN_STANDIN_H
#define AEROSPAN_DLGLOGIN_STANDIN_H

#include <QDialog>

class DlgLogin : public QDialog {
    Q_OBJECT
public:
    explicit DlgLogin(QWidget *parent = nullptr);
};

#endif
