// The look of the login pages' "back" buttons: a small arrow at the left and the text beside it.
#ifndef AEROSPAN_BACKBTNPROXYSTYLE_H
#define AEROSPAN_BACKBTNPROXYSTYLE_H

#include <QProxyStyle>

class BackBtnProxyStyle : public QProxyStyle {
    Q_OBJECT
public:
    void drawControl(QStyle::ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawPushButtonControl(const QStyleOption *option, QPainter *painter, const QWidget *widget) const;
};

#endif
