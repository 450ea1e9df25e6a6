// The settings page: account values, the password change against the orchestrator, and the
// start of a network diagnosis, in three foldable sections.
#ifndef AEROSPAN_WIDGESETTING_H
#define AEROSPAN_WIDGESETTING_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/orchipc.h"

class DiagnosisThread;
class FoldableWidget;
class OrchErrRes;
class QLabelAnim;
class QDialog;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class WidgetTopPrompt;

class WidgetSetting : public QWidget {
    Q_OBJECT
public:
    // `host`: the window that shows the page's diagnosis notices and parents its sign-out
    // dialogs; without one the page runs its diagnosis alone and asks nothing of a window.
    WidgetSetting(QWidget *parent, WidgetTopPrompt *prompt, QDialog *host = nullptr);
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
    // The page's own diagnosis run, for the host to wire its notices.
    DiagnosisThread *diagnosis() const { return m_diagnosThread; }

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
    // What the page asks of the window that hosts it.
    void logoutRequested(bool notifyOrch, bool invalidToken, bool isByUser, bool showTipInLoginUI);
    void disconnectRequested(bool notifyOrch, ipc::DisconnectTypeReason reason);
    // A diagnosis run is about to start: the result of the last one goes.
    void diagnosisRequested();

public slots:
    void onSubmit();
    void netReply(QNetworkReply *r);
    void onStartDiagnosis();
    // Whether the overlay is connected: a diagnosis run then also captures the datapath.
    void setConnected(bool connected) { m_Connected = connected; }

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
    QDialog *m_Host;
    bool m_Connected;
    OrchErrRes *m_OrchErrRes;
    bool m_Diagnosising;
    bool m_Disable401;
    DiagnosisThread *m_diagnosThread;
    QLabel *m_accountValues[3];
};

#endif
