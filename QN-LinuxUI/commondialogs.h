// The frameless dialog family of both GUI subsystems: a white card with round corners and a
// small close button, draggable, greying its parent while open.
#ifndef AEROSPAN_COMMONDIALOGS_H
#define AEROSPAN_COMMONDIALOGS_H

#include <QDialog>
#include <QPoint>
#include <QStringList>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QTextEdit;
class OrchErrRes;
class WidgetTopPrompt;

// The extern is needed for sharing: a const object at namespace scope would otherwise be private
// to its source file.
extern const QString g_commonOkBtnStyle;
extern const QString g_cancelBtnStyle;

// Passed at construction, where it picks the title, and kept to pick the body text at each show.
enum class NoticeType {
    OrchPreparing = 0,
    OrchUpgrading = 1,
};

class OtpBaseDlg : public QDialog {
    Q_OBJECT
public:
    explicit OtpBaseDlg(QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

protected slots:
    virtual void onCloseBtnClicked();

protected:
    // The white card below the close-button row, and the parent for what a subclass adds.
    QWidget *m_contentWidget;
    // Cursor offset from the window's top-left corner, renewed by each left press and read while
    // dragging.
    QPoint m_dragPos;
    QPushButton *m_closeBtn;
    // True by default; a subclass clears it in its constructor to stay put.
    bool m_isMoveable;
};

class OtpInstructionDlg : public OtpBaseDlg {
    Q_OBJECT
public:
    explicit OtpInstructionDlg(QWidget *parent = nullptr);
};

class OtpRecoverCodeDlg : public OtpBaseDlg {
    Q_OBJECT
public:
    OtpRecoverCodeDlg(const QStringList &codeList, QWidget *parent = nullptr);
    QString concatenateTextWith(const QString &conj) const;

public slots:
    void onCopyBtnPressed();

private:
    // Kept as separate codes because the displayed text and the copied text join them differently.
    QStringList m_codeList;
    QTextEdit *m_codeEdit;
    WidgetTopPrompt *m_topPrompt;
};

class OtpResetOtpTipDlg : public OtpBaseDlg {
    Q_OBJECT
public:
    explicit OtpResetOtpTipDlg(QWidget *parent = nullptr);
    WidgetTopPrompt *topPrompt() const { return m_topPrompt; }

signals:
    // Carries the new key from the server and is emitted just before the dialog accepts, so a
    // directly connected slot runs while it is still open.
    void regenQRCode(const QString &otpKey);

public slots:
    void onResetBtnClicked();
    void onFinish(QNetworkReply *reply);

protected:
    bool event(QEvent *e) override;

private:
    QLineEdit *m_recoveryLineEdit;
    QNetworkAccessManager *m_netMgr;
    WidgetTopPrompt *m_topPrompt;
    OrchErrRes *m_orchErrRes;
};

class CommonTipsDialog : public OtpBaseDlg {
    Q_OBJECT
public:
    explicit CommonTipsDialog(QWidget *parent);
    void setContentText(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_contentLabel;
    // The widget to centre on, not owned; with null the dialog is not moved.
    QWidget *m_Parent;
};

class OrchUpgradeDialog : public OtpBaseDlg {
    Q_OBJECT
public:
    OrchUpgradeDialog(NoticeType noticeType, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setContent(const QString &content);
    void setStartEndTime(qint64 startTime, qint64 endTime);
    QString contentHtml() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_titleLabel;
    QTextEdit *m_contentEdit;
    // Both times are milliseconds since the epoch and stay 0 until setStartEndTime is called.
    qint64 m_startTime;
    qint64 m_endTime;
    NoticeType m_noticeType;
};

#endif
