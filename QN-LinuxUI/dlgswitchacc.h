// Asks before the user is signed out to switch account.
#ifndef AEROSPAN_DLGSWITCHACC_H
#define AEROSPAN_DLGSWITCHACC_H

#include <QDialog>

class QLabel;
class QPushButton;

class Ui_DlgSwitchAcc {
public:
    QLabel *label = nullptr;
    QLabel *label_2 = nullptr;
    QPushButton *btnNo = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgSwitchAcc : public QDialog {
    Q_OBJECT
public:
    explicit DlgSwitchAcc(QWidget *parent = nullptr);
    ~DlgSwitchAcc() override;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnYes_clicked();
    void on_btnNo_clicked();
    void on_btnClose_clicked();

private:
    Ui_DlgSwitchAcc *ui;
    QWidget *m_Parent;
};

#endif
