// The banner at the top of a window: a success, warning or error text with an icon and a
// close button; success hides itself after 4 s, warnings and errors can go to the log page.
#ifndef AEROSPAN_WIDGETTOPPROMPT_H
#define AEROSPAN_WIDGETTOPPROMPT_H

#include <QRect>
#include <QWidget>

class QGraphicsDropShadowEffect;
class QLabel;
class QPushButton;
class QTimer;

class Ui_widgetTopPrompt {
public:
    QLabel *labelPic = nullptr;
    QLabel *text = nullptr;
    QPushButton *btnClose = nullptr;
    void setupUi(QWidget *widgetTopPrompt);
};

class WidgetTopPrompt : public QWidget {
    Q_OBJECT
public:
    enum PROMPT_TYPE {
        SHOW_SUCCESS = 0,
        SHOW_WARNING = 1,
        SHOW_ERROR = 2,
    };

    explicit WidgetTopPrompt(QWidget *parent);
    ~WidgetTopPrompt() override;
    void showPrompt(PROMPT_TYPE type, QString str, bool needLog);
    void hidePrompt();
    void refreshPos();
    QString promptText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void onTimeout();
    void on_btnClose_clicked();

private:
    Ui_widgetTopPrompt *ui;
    QWidget *m_Parent;
    QRect m_RcBtn;
    int m_WidthParent;
    QGraphicsDropShadowEffect *effect;
    bool m_Chinese;
    QTimer *m_SuccessTimer; // hides a success text; restarted or stopped by every later banner
};

// Paints a panel's style-sheet background and gives it the pop-ups' soft black shadow.
void paintPanelWithShadow(QWidget *panel, QGraphicsDropShadowEffect *effect);

#endif
