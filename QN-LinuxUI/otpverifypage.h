// The authenticator code page of the sign-in dialog: a six-box digit entry, Verify and the
// lost-phone path.
#ifndef AEROSPAN_OTPVERIFYPAGE_H
#define AEROSPAN_OTPVERIFYPAGE_H

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;

extern const char *const ACTIVATE_STYLE;
extern const char *const DEACTIVATE_STYLE;

// The labels themselves hold the digits; there is no second copy of the code to keep in step.
class VerifyNumInputWidget : public QWidget {
    Q_OBJECT
public:
    explicit VerifyNumInputWidget(QWidget *parent = nullptr);
    QString text() const;
    void clearNumber();
    int activeIndex() const { return m_curActivateIdx; }

signals:
    void enterPressed();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refreshStyles();
    // Restyles just the active box as the focus comes and goes, while refreshStyles() redoes every
    // box after the index moves.
    void styleCurrent(bool active);

    QList<QLabel *> m_numLabels;
    // Stays within 0 to 6: a digit raises it only below 6 and Backspace stops at 0. The key
    // handler indexes the labels relying on this.
    int m_curActivateIdx;
};

class OtpVerifyPage : public QWidget {
    Q_OBJECT
public:
    explicit OtpVerifyPage(QWidget *parent);
    void setLostPhoneBtnVisible(bool visible);
    // For a caller that keeps the page open after a failed check, because the page enables Verify
    // by itself only when shown.
    void setVerifyBtnEnabled(bool enabled);
    void clearVerifyNumber();
    VerifyNumInputWidget *numberWidget() const { return m_verifyNumber; }

signals:
    // Sent when the mouse button goes down, not on its release.
    void backBtnClicked();
    void verifyBtnClicked(const QString &verifyNum);
    void lostPhoneBtnPressed();
    // A code too short to send: the reason goes to the dialog's banner.
    void codeRejected(const QString &reason);

public slots:
    void onVerifyBtnClicked();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    VerifyNumInputWidget *m_verifyNumber;
    QPushButton *m_verifyBtn;
    QPushButton *m_lostPhoneBtn;
};

#endif
