// A label that turns a picture around its centre (busy icons).
#ifndef AEROSPAN_QLABELANIM_H
#define AEROSPAN_QLABELANIM_H

#include <QLabel>
#include <QPixmap>

class QTimer;

class QLabelAnim : public QLabel {
    Q_OBJECT
public:
    explicit QLabelAnim(QWidget *parent = nullptr);
    void init(QPixmap map);
    void start();
    void stop();
    int currentAngle() const { return angle; }

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void onAnimTick();

private:
    QPixmap m_Pixmap;
    QTimer *m_AnimTimer;
    int angle;
};

#endif
