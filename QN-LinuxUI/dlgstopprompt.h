// Asks before a running or starting connection is stopped.
#ifndef AEROSPAN_DLGSTOPPROMPT_H
#define AEROSPAN_DLGSTOPPROMPT_H

#include <QDialog>

class QLabel;
class QPushButton;

class Ui_dlgStopPrompt {
public:
    QLabel *label = nullptr;
    QPushButton *btnNo = nullptr;
    QPushButton *btnYes = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QDialog *dlg);
};

class dlgStopPrompt : public QDialog {
    Q_OBJECT
public:
    dlgStopPrompt(const QString &text, QWidget *parent = nullptr);
    ~dlgStopPrompt() override;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnYes_clicked();
    void on_btnNo_clicked();
    void on_btnClose_clicked();

private:
    Ui_dlgStopPrompt *ui;
    QWidget *m_Parent;
};

#endif
