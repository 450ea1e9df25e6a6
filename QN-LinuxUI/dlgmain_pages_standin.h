// The main window's settings and About pages until they are built: empty panels with the few
// calls the window makes on them.
#ifndef AEROSPAN_DLGMAIN_PAGES_STANDIN_H
#define AEROSPAN_DLGMAIN_PAGES_STANDIN_H

#include <QWidget>

class WidgetSetting : public QWidget {
    Q_OBJECT
public:
    explicit WidgetSetting(QWidget *parent = nullptr);
    // True while the page changes the password: a 401 without a reason is then its own.
    static bool isDisable401();
    static bool m_Disable401;
    void clearPassword();
    void setChangePassVisible(bool visible);
    // Gives the diagnosis start control its idle look again.
    void resetDiagnosis();
};

class WidgeAbout : public QWidget {
    Q_OBJECT
public:
    explicit WidgeAbout(QWidget *parent = nullptr);
    void startCheck();
};

#endif
