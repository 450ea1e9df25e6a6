// Device binding: the request to bind this device to the account (or the values to copy for
// the administrator), and the small dialog that tells how a binding stands.
#ifndef AEROSPAN_DLGDEVICEBIND_H
#define AEROSPAN_DLGDEVICEBIND_H

#include <QByteArray>
#include <QDialog>
#include <QString>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class OrchErrRes;

class Ui_DlgDeviceBind {
public:
    QPushButton *btnClose = nullptr;
    QLabel *labelBindTitle = nullptr;
    QLabel *labelUser = nullptr;
    QLabel *labelDevice = nullptr;
    QPushButton *btnNo = nullptr;
    QPushButton *btnYes = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgDeviceBind : public QDialog {
    Q_OBJECT
public:
    DlgDeviceBind(QString username, QString deviceId, QString token, QWidget *parent);
    ~DlgDeviceBind() override;
    Ui_DlgDeviceBind *form() const { return ui; }

    bool m_ApplyResult;
    QString m_ErrInfo;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnYes_clicked();
    void on_btnNo_clicked();
    void on_btnClose_clicked();
    void netReply(QNetworkReply *reply);

private:
    Ui_DlgDeviceBind *ui;
    QWidget *m_Parent;
    QString m_Username;
    QString m_DeviceId;
    QString m_Token;
    QString m_CustomerId;
    QNetworkAccessManager *m_NetMgr;
    bool m_SupportApply;
    OrchErrRes *m_OrchErrRes;
};

class Ui_DlgBindResult {
public:
    QPushButton *btnConfirm = nullptr;
    QLabel *label = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgBindResult : public QDialog {
    Q_OBJECT
public:
    enum BIND_RESULT {
        APPLY_SUCCESS = 0,
        APPLY_FAILED = 1,
        APPLY_PROCESS = 2,
        DEVICE_DISABLED = 3,
    };
    DlgBindResult(QWidget *parent, BIND_RESULT type);
    ~DlgBindResult() override;
    QString text() const;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnConfirm_clicked();
    void on_btnClose_clicked();

private:
    Ui_DlgBindResult *ui;
    BIND_RESULT m_Type;
    QWidget *m_Parent;
};

// Centres a dialog on its parent's frame.
void centreOnParent(QWidget *dlg, QWidget *parent);
// Whether a refused sign-in asks to bind this device; the account name and the binding's middle
// token are taken from it where it carries them.
bool deviceBindAsked(const QByteArray &raw, QString &accountName, QString &middleToken);

#endif
