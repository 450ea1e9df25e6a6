// The About page: logo, client version, the firm and its documents, and the result of the
// upgrade check that opening the page starts.
#ifndef AEROSPAN_WIDGEABOUT_H
#define AEROSPAN_WIDGEABOUT_H

#include <QPixmap>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QLabelAnim;

class Ui_WidgeAbout {
public:
    QFrame *frameSplit = nullptr;
    QLabel *labelCompany = nullptr;
    QLabel *labelCopyright = nullptr;
    QLabel *labelVersion = nullptr;
    QLabel *labellogo = nullptr;
    QLabel *labelPic = nullptr;
    QLabel *labelPicShield = nullptr;
    QLabel *labelPrivacy = nullptr;
    QLabelAnim *anim = nullptr;
    QPushButton *btnNewVersion = nullptr;
    void setupUi(QWidget *page);
};

class WidgeAbout : public QWidget {
    Q_OBJECT
public:
    explicit WidgeAbout(QWidget *parent = nullptr);
    ~WidgeAbout() override;
    void startCheck();
    void startAnim();
    void stopAnim();
    void setNewVersion(QString version, bool show);
    void showVersion(QString version, bool show, bool networkErr);
    Ui_WidgeAbout *form() const { return ui; }

signals:
    // The user asked for the upgrade offer of the version shown.
    void upgradeRequested();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnNewVersion_clicked();

private:
    Ui_WidgeAbout *ui;
    bool m_ShowNewVersion;
    QString m_NewVersion;
    QPixmap m_rotatePng;
};

#endif
