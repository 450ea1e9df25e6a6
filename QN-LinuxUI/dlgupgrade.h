// The upgrade offer (Upgrade, Later, Skip This Version), the forced upgrade notice, and the
// hand-over of the upgrade to the desktop's software centre or browser.
#ifndef AEROSPAN_DLGUPGRADE_H
#define AEROSPAN_DLGUPGRADE_H

#include <QDialog>
#include <QString>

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
void openNewInstaller();
// The upgrade button's choice: the browser for an https download address on Ubuntu, else the
// software centre.
void startUpgrade(const QString &url);
} // namespace inner

#endif
