// What the three password pages of the sign-in dialog share: the reset channels of an account,
// the orchestrator's password rules and their check, the tip bubble beside a field's warning
// mark, the public-key step, the pieces every page is built of, and the banner the login dialog
// hands them as their message line.
#ifndef AEROSPAN_FORGETPASSWORDCOMMON_H
#define AEROSPAN_FORGETPASSWORDCOMMON_H

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/widgettopprompt.h"

class QFontMetrics;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QPaintEvent;
class QRect;

// The reset channels of an account ("resetPwdMethod" uses 0 to 3 in the same sense).
enum SUPPORT_RESET_TYPE {
    RESET_INVALID = -1,
    RESET_BOTH = 0,
    RESET_PHONE = 1,
    RESET_EMAIL = 2,
    RESET_UNSUP = 3,
};

namespace QN {

namespace style {
extern const QString g_LineEditStyle;
extern const QString g_LineEditErrStyle;
} // namespace style

// One password rule: a QRegExp the whole password must match, and the tip shown when it does not.
struct PwdRegExp {
    QString regExp;
    QString errTips;
};

// The bubble above a warning mark: a frameless tool-tip window with a red text.
class TipsPopupWidget : public QWidget {
    Q_OBJECT
public:
    explicit TipsPopupWidget(QWidget *parent);
    ~TipsPopupWidget() override;
    void setContentText(const QString &text);
    QString contentText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void initUI();
    void drawShadow();
    void drawBubble();
    void drawSimpleRect();

    QLabel *m_content = nullptr;
};

// Text rows a bubble of the rectangle's width needs for the text.
int calcNeedRows(const QFontMetrics &fm, const QString &text, const QRect &rect);

// ---- shared steps of the pages ----

// The rules reply: the list in reply order; the "confirmPwdSame" text is returned.
QString parsePasswdRules(const QByteArray &raw, QList<PwdRegExp> *rules);

// The check of one edit. True when no rule failed; otherwise *tip is the first failing rule's
// tip, or `emptyTip` for a field emptied after text was tested. *checkInputEmpty is set once a
// non-empty text met a rule.
bool checkPasswdRules(const QList<PwdRegExp> &rules, const QString &text, bool *checkInputEmpty,
                      const QString &emptyTip, QString *tip);

// The public-key reply: the key text; *supportAEPSha is true when "rsaType" offers 1.
QString readPubKey(const QByteArray &raw, bool *supportAEPSha);

// RSA encryption of a text with the orchestrator's key; empty when the key is not usable.
QString rsaEncryptText(const QString &plain, const QString &key, bool supportAEPSha);

// Places a bubble against a mark's top-left corner (global coordinates): the rule bubble is
// 256 px wide and as high as its rows need; the others 184 px wide and `height` high.
void placeRuleBubble(TipsPopupWidget *bubble, const QFont &font, QLabel *mark, const QString &text);
void placeSmallBubble(TipsPopupWidget *bubble, QLabel *mark, int height);
// Whether a global point lies on a visible mark.
bool pointerOnMark(QLabel *mark, const QPoint &global);

// A message on the page's banner; nothing when the page has none.
void showPagePrompt(WidgetTopPrompt *prompt, int type, const QString &text);

// The wide gradient button of the pages ("min-width" only where the Part asks it).
QString pageButtonStyle(bool fixedWidth);

bool localeIsChinese();

// The 16 x 16 warning mark beside a field, hidden at first, following the pointer.
QLabel *makeWarningMark(QWidget *parent);

// The pieces of a page: a row of the page's column, the back arrow (its press is the caller's
// to wire), the bold title, and a password field.
QHBoxLayout *addPageRow(QVBoxLayout *column);
QPushButton *makeBackButton(QWidget *page);
QLabel *makePageTitle(const QString &text, QWidget *page);
QLineEdit *makePasswordEdit(const QString &placeholder, QWidget *page);

// A field's warning mark and frame, shown as failing or not.
void markField(QLabel *mark, QLineEdit *edit, bool failing);
// The repeated new password against the new one: marked when typed and different; true then.
bool markRepeatField(QLabel *mark, QLineEdit *repeat, const QString &password);
// The checks of a confirm press that the rules do not make: the two entries the same, and at
// most 64 characters when the orchestrator gave no rules. False (with a banner warning) when one
// fails.
bool confirmablePassword(WidgetTopPrompt *prompt, const QString &password, const QString &repeat, bool haveRules);

// A page's rules request: on success the list and the same-password bubble's text are
// replaced; a 404 (no rules interface) leaves the page, other failures are reported.
template <class Page>
void requestPasswdRules(Page *page, const QString &customerId, QList<PwdRegExp> *rules, TipsPopupWidget *same)
{
    ipc::PasswdRulesParams p;
    p.customerId = customerId;
    p.clientType = "linux";
    QPointer<Page> self(page);
    ipc::OrchIpc::instance()->getRulesOfPasswd(
        p,
        [self, rules, same](const QByteArray &raw) {
            if (self)
                same->setContentText(parsePasswdRules(raw, rules));
        },
        [self](const QByteArray &raw, QNetworkReply *reply) {
            if (!self)
                return;
            if (reply->error() == QNetworkReply::ContentNotFoundError)
                emit self->backBtnClicked();
            else
                emit self->reportNetworkErr(raw, reply);
        });
}

// A page's maintenance query after a 502: the notice through the page's signal, the banner on
// the page's banner, a failure through the page's report.
template <class Page>
void pageQueryOrchUpgradeWhen502(Page *page, WidgetTopPrompt *prompt, const QString &customerId)
{
    OrchNoticeAfter502 cb;
    cb.upgrading = [page](const OrchUpgradeReply &r) {
        emit page->showOrchUpgradeDialog(r, NoticeType::OrchUpgrading);
    };
    cb.banner = [prompt](const QString &text) { showPagePrompt(prompt, WidgetTopPrompt::SHOW_ERROR, text); };
    cb.failed = [page](const QByteArray &raw, QNetworkReply *reply) { emit page->reportNetworkErr(raw, reply); };
    queryOrchUpgradeAfter502(page, customerId, cb);
}

} // namespace QN

#endif
