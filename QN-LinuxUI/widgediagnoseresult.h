// The small panel near the top of the main window with the outcome of a diagnosis the user
// started: one row for the network check, one for the orchestrator; closed by its button or by
// the main window (after 5 s, or when another pop-up needs the window).
#ifndef AEROSPAN_WIDGEDIAGNOSERESULT_H
#define AEROSPAN_WIDGEDIAGNOSERESULT_H

#include <QWidget>

class QGraphicsDropShadowEffect;
class QLabel;
class QPushButton;

class Ui_WidgeDiagnoseResult {
public:
    QLabel *labelTitle = nullptr;
    QLabel *labelNetPic = nullptr;
    QLabel *labelOrchPic = nullptr;
    QLabel *labelNet = nullptr;
    QLabel *labelOrch = nullptr;
    QPushButton *pushBtnClose = nullptr;
    void setupUi(QWidget *w);
    void retranslateUi(QWidget *w);
};

class WidgeDiagnoseResult : public QWidget {
    Q_OBJECT
public:
    explicit WidgeDiagnoseResult(QWidget *parent = nullptr);
    ~WidgeDiagnoseResult() override;
    void setDiagnoseResult(bool networkOK, bool orchOK);
    Ui_WidgeDiagnoseResult *form() const { return ui; }

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void on_pushBtnClose_clicked();

private:
    QGraphicsDropShadowEffect *effect;
    Ui_WidgeDiagnoseResult *ui;
};

#endif
