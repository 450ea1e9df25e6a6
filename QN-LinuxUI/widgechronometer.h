// The connected-time clock of the main window.
#ifndef AEROSPAN_WIDGECHRONOMETER_H
#define AEROSPAN_WIDGECHRONOMETER_H

#include <QWidget>

class QLabel;
class QTimer;

class Ui_widgeChronometer {
public:
    QLabel *labelClock = nullptr;
    QLabel *labelTime = nullptr;
    void setupUi(QWidget *widgeChronometer);
};

class widgeChronometer : public QWidget {
    Q_OBJECT
public:
    explicit widgeChronometer(QWidget *parent = nullptr);
    ~widgeChronometer() override;
    void start();
    void stop();
    QString timeText() const;
    // The clock's text for d seconds since the start.
    static QString formatElapsed(qint64 d);

private slots:
    void onChangeTimeTick();

private:
    Ui_widgeChronometer *ui;
    QTimer *m_Timer;
    // The start, in seconds of a steady clock: setting the wall clock moves no connected time.
    qint64 m_Second;
};

#endif
