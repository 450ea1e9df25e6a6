// A translucent dark overlay over a window while one of its dialogs is open, shown only while
// the desktop's window-shadow effect is off.
#ifndef AEROSPAN_GREYMASKFORUKUI_H
#define AEROSPAN_GREYMASKFORUKUI_H

#include <QWidget>

class GreyMaskForUkui : public QWidget {
    Q_OBJECT
public:
    GreyMaskForUkui(QWidget *parent, QWidget *dialog);

public slots:
    void onEffectChanged(bool isEnabled);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_dialog;
};

#endif
