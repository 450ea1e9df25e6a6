// The settings page: account values, the password change against the orchestrator, and the
// start of a network diagnosis, in three foldable sections.
#ifndef AEROSPAN_WIDGESETTING_H
#define AEROSPAN_WIDGESETTING_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"

class DiagnosisThread;
class FoldableWidget;
class OrchErrRes;
class QLabelAnim;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class WidgetTopPrompt;

class WidgetSetting : public QWidget {
    Q_OBJECT
public:
    WidgetSetting(QWidget *parent, WidgetTopPrompt *prompt);
    ~WidgetSetting() override;
    // Stops the page's diagnosis run and waits for it (bounded); the main window calls it while
    // it is still whole, before its children go.
    void releaseDiagnosis();
    void clearPassword();
    void resetDiagnosis();
    bool isDisable401() const { return m_Disable401; }
    void setDisable401(bool disable) { m_Disable401 = disable; }
    void setChangePassWidgetVisible(bool visible);
    void queryOrchUpgrade();

    // Read by the tests.
    FoldableWidget *accountWidget() const { return m_accountWidget; }
    FoldableWidget *changePassWidget() const { return m_changePassWidget; }
    FoldableWidget *diagnoseWidget() const { return m_diagnoseWidget; }
    QLineEdit *oldEdit() const { return m_oldEdit; }
    QLineEdit *newEdit() const { return m_newEdit; }
    QLineEdit *confirmEdit() const { return m_confirmEdit; }
    QPushButton *startBtn() const { return m_startBtn; }
    bool isDiagnosising() const { return m_Diagnosising; }
    QString accountText(int row) const;

signals:
    void reportHttpErr(QByteArray responseText, QNetworkReply *r);
    void showOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);

public slots:
    void onSubmit();
    void netReply(QNetworkReply *r);
    void onStartDiagnosis();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initUI();
    void keyReplied(const QByteArray &body, const QString &customerId);
    void showError(const QString &text);

    FoldableWidget *m_accountWidget;
    FoldableWidget *m_changePassWidget;
    FoldableWidget *m_diagnoseWidget;
    QString m_oldPass;
    QString m_newPass;
    QLineEdit *m_oldEdit;
    QLineEdit *m_newEdit;
    QLineEdit *m_confirmEdit;
    WidgetTopPrompt *m_TopPrompt;
    QPushButton *m_startBtn;
    QLabelAnim *m_anim;
    bool m_foldOnce;
    QNetworkAccessManager *m_NetMgr;
    QWidget *m_Parent;
    OrchErrRes *m_OrchErrRes;
    bool m_Diagnosising;
    bool m_Disable401;
    DiagnosisThread *m_diagnosThread;
    QLabel *m_accountValues[3];
};

#endif
