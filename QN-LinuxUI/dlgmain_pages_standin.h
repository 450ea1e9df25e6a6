// The main window's settings, About and diagnosis panels until they are built: empty panels
// with the few calls the window makes on them. A diagnosis request is only logged.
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
};

class WidgeAbout : public QWidget {
    Q_OBJECT
public:
    explicit WidgeAbout(QWidget *parent = nullptr);
    void startCheck();
};

class WidgeDiagnoseResult : public QWidget {
    Q_OBJECT
public:
    explicit WidgeDiagnoseResult(QWidget *parent = nullptr);
};

// Records that a diagnosis was asked for; the collection and upload come later.
void startDiagnosisStandin(int triggerType, bool connected);

#endif
