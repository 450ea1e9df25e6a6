// The upgrade offer (Upgrade, Later, Skip This Version), the forced upgrade notice, and the
// hand-over of the upgrade to the desktop's software centre or browser.
#ifndef AEROSPAN_DLGUPGRADE_H
#define AEROSPAN_DLGUPGRADE_H

#include <QDialog>
#include <QString>
#include <QStringList>

#include "QN-LinuxUI/commondialogs.h"

class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QTextEdit;

class Ui_DlgUpgrade {
public:
    QLabel *labelPic = nullptr;
    QLabel *labelTitle = nullptr;
    QLabel *labelContent = nullptr;
    QPushButton *btnLater = nullptr;
    QPushButton *btnUpgrade = nullptr;
    QPushButton *btnSkip = nullptr;
    QPushButton *btnClose = nullptr;
    QLabel *newIconLabel = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgUpgrade : public QDialog {
    Q_OBJECT
public:
    DlgUpgrade(QWidget *parent, bool isHandleNetReply);
    ~DlgUpgrade() override;
    void setSettings(QString des, QString newVersion, bool forceUpgrade);
    void setUrl(QString url);
    void insertLFInText(QString *text);
    // Posts the client-upgrade check; every reply goes to the parent's upgradeNotify.
    void checkUpgrade(bool isManualCheck);
    // The check's address: the sign-in address cut before its last "/api", then the upgrade path.
    static QString upgradeCheckUrl(const QString &authUrl);
    Ui_DlgUpgrade *form() const { return ui; }

    static const int SkipResult = 774;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnLater_clicked();
    void on_btnUpgrade_clicked();
    void on_btnSkip_clicked();
    void on_btnClose_clicked();

private:
    Ui_DlgUpgrade *ui;
    QNetworkAccessManager *m_NetMgr;
    QWidget *m_Parent;
    QString m_NewVersion;
    QString m_Url;
};

class DlgForceUpgrade : public OtpBaseDlg {
    Q_OBJECT
public:
    explicit DlgForceUpgrade(QDialog *parent);
    void setNoteText(const QString &text);
    void setNewVersion(const QString &version);
    void setLogoutAfterClose(bool isLogout);
    void setUrl(QString url);

protected:
    void showEvent(QShowEvent *event) override;

protected slots:
    void onCloseBtnClicked() override;

public slots:
    void onUpgradePressed();

private:
    QTextEdit *m_noteEdit;
    QLabel *m_newVersionLabel;
    QLabel *m_titleLabel;
    bool m_logoutAfterClose;
    QString m_Url;
};

namespace inner {
// Where the desktop's entry files lie.
extern const char *const kApplicationsDir;
// The command of a desktop entry file's text: the value of the key "Exec" of its
// "[Desktop Entry]" group, to the end of its line, split into the program and its arguments as
// desktop entries quote them, with the field codes (%f, %U, ...) left out. Empty when the entry
// names no program.
QStringList desktopEntryCommand(const QString &entryText);
// Starts the desktop's software centre from its entry file in appsDir. When nothing can start,
// the user is told so in a notice over parent; false then.
bool openNewInstaller(QWidget *parent = nullptr, const QString &appsDir = kApplicationsDir);
// The upgrade button's choice: the browser for a download address on Ubuntu, else the software
// centre. An address that is not https is never opened: the user is told so.
void startUpgrade(const QString &url, QWidget *parent);
void startUpgrade(const QString &url, QWidget *parent, const QString &distribution, const QString &appsDir);
} // namespace inner

#endif
