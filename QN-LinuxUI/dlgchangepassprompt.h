// Tells the user that the password was changed and a new sign-in is needed; only OK closes it.
#ifndef AEROSPAN_DLGCHANGEPASSPROMPT_H
#define AEROSPAN_DLGCHANGEPASSPROMPT_H

#include <QDialog>

class QLabel;
class QPushButton;

class Ui_DlgChangePassPrompt {
public:
    QPushButton *btnOK = nullptr;
    QLabel *labelText = nullptr;
    void setupUi(QDialog *dlg);
};

class DlgChangePassPrompt : public QDialog {
    Q_OBJECT
public:
    explicit DlgChangePassPrompt(QWidget *parent = nullptr);
    ~DlgChangePassPrompt() override;
    void setDlgContent(const QString &text);
    QString dlgContent() const;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void on_btnOK_clicked();

private:
    Ui_DlgChangePassPrompt *ui;
    QWidget *m_Parent;
};

#endif
