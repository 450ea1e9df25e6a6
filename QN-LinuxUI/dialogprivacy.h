// The consent dialog of the user agreement and privacy policy.
#ifndef AEROSPAN_DIALOGPRIVACY_H
#define AEROSPAN_DIALOGPRIVACY_H

#include <QDialog>

class QLabel;
class QPushButton;
class QTextBrowser;

class Ui_DialogPrivacy {
public:
    QLabel *labelTitle = nullptr;
    QLabel *updateLabel = nullptr;
    QTextBrowser *labelText = nullptr;
    QPushButton *btnRefuse = nullptr;
    QPushButton *btnAgree = nullptr;
    QPushButton *btnclose = nullptr;
    void setupUi(QDialog *dlg);
};

class DialogPrivacy : public QDialog {
    Q_OBJECT
public:
    explicit DialogPrivacy(QWidget *parent);
    ~DialogPrivacy() override;
    void setPrivacyVersion(QString version);
    static QString getPrivacyUpdateDate(QString version);
    Ui_DialogPrivacy *form() const { return ui; }

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void on_btnAgree_clicked();
    void on_btnclose_clicked();
    void on_btnRefuse_clicked();

private:
    Ui_DialogPrivacy *ui;
    QWidget *m_Parent;
};

#endif
