#include "QN-LinuxUI/forgetpassword/forgetpasswordcommon.h"

#include <cmath>

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QPushButton>
#include <QRegExp>
#include <QVBoxLayout>

#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgettopprompt.h"

namespace QN {

namespace {

// The longest password the pages send when the orchestrator gives no rules.
const int kMaxPassword = 64;

} // namespace

bool localeIsChinese()
{
    return QLocale().language() == QLocale::Chinese;
}

TipsPopupWidget::TipsPopupWidget(QWidget *parent) : QWidget(parent)
{
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    initUI();
}

TipsPopupWidget::~TipsPopupWidget() = default;

void TipsPopupWidget::initUI()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 8);
    layout->setSpacing(0);
    m_content = new QLabel(this);
    m_content->setWordWrap(true);
    m_content->setStyleSheet("color: #ff5555; font-size: 11px;");
    m_content->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_content);
}

void TipsPopupWidget::setContentText(const QString &text)
{
    if (m_content != nullptr)
        m_content->setText(text);
}

QString TipsPopupWidget::contentText() const
{
    return m_content != nullptr ? m_content->text() : QString();
}

void TipsPopupWidget::paintEvent(QPaintEvent *event)
{
    const bool deepin = qgetenv("XDG_CURRENT_DESKTOP").compare("Deepin", Qt::CaseInsensitive) == 0;
    if (!deepin || qApp->property("DeepinShadowEnabled").toBool()) {
        drawShadow();
        drawBubble();
    } else {
        drawSimpleRect();
    }
    QWidget::paintEvent(event);
}

void TipsPopupWidget::drawShadow()
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const int w = width();
    const int h = height();
    for (int i = 0; i < 10; ++i) {
        const int alpha = std::max(0, static_cast<int>(200 - 100 * std::sqrt(static_cast<double>(i))));
        p.setPen(QColor(0, 0, 0, alpha));
        QPainterPath path;
        path.addRoundedRect(i, i, w - 5, h - 8, 4, 4);
        p.drawPath(path);
        const int m = i + (w - 5) / 2;
        p.drawPolygon(QPolygon({QPoint(m - 8, h - 9 + i), QPoint(m + 8, h - 9 + i), QPoint(m, h - 1 + i)}));
    }
}

void TipsPopupWidget::drawBubble()
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor("#ffffff"));
    p.setPen(QPen(QColor("#ffffff"), 1));
    const int w = width();
    const int h = height();
    p.drawRoundedRect(1, 1, w - 6, h - 9, 4, 4);
    const int c = (w - 6) / 2;
    p.drawPolygon(QPolygon({QPoint(c - 7, h - 9), QPoint(c + 9, h - 9), QPoint(c + 1, h - 1)}));
}

void TipsPopupWidget::drawSimpleRect()
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor("#ffffff"));
    p.setPen(QPen(QColor("#ffffff"), 1));
    p.drawRect(QRect(QPoint(1, 1), QPoint(width() - 2, height() - 2)));
}

int calcNeedRows(const QFontMetrics &fm, const QString &text, const QRect &rect)
{
    const int w = rect.width();
    const int t = fm.horizontalAdvance(text);
    if (t < w)
        return 1;
    if (localeIsChinese())
        return w > 0 ? t / w : 1;
    int rows = 1;
    int remaining = w;
    int start = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char(' '))
            continue;
        const int s = fm.horizontalAdvance(text.mid(start, i - start));
        remaining -= s;
        if (remaining < 0) {
            ++rows;
            remaining = w - s;
        }
        start = i;
    }
    if (remaining - fm.horizontalAdvance(text.mid(start)) < 0)
        ++rows;
    return rows;
}

QString parsePasswdRules(const QByteArray &raw, QList<PwdRegExp> *rules)
{
    const QString same = JsonUtil::getQString(raw, "confirmPwdSame", "");
    rules->clear();
    for (const QJsonValue &v : JsonUtil::getArray(raw, "firstPwdRule")) {
        const QJsonObject o = v.toObject();
        rules->append(PwdRegExp{o.value("pwdRegularStr").toString(), o.value("clientName").toString()});
    }
    return same;
}

bool checkPasswdRules(const QList<PwdRegExp> &rules, const QString &text, bool *checkInputEmpty,
                      const QString &emptyTip, QString *tip)
{
    for (const PwdRegExp &rule : rules) {
        if (!text.isEmpty()) {
            *checkInputEmpty = true;
            // An empty or invalid expression matches no password: its tip shows for every one.
            QRegExp re(rule.regExp, Qt::CaseSensitive, QRegExp::RegExp);
            if (rule.regExp.isEmpty() || !re.isValid() || !re.exactMatch(text)) {
                *tip = rule.errTips;
                return false;
            }
        } else if (*checkInputEmpty) {
            *tip = emptyTip;
            return false;
        }
    }
    return true;
}

QString readPubKey(const QByteArray &raw, bool *supportAEPSha)
{
    *supportAEPSha = false;
    for (const QJsonValue &v : JsonUtil::getArray(raw, "rsaType")) {
        if (v.toInt(-1) == OAEP_SHA)
            *supportAEPSha = true;
    }
    return JsonUtil::getQString(raw, "key", "");
}

QString rsaEncryptText(const QString &plain, const QString &key, bool supportAEPSha)
{
    return QString::fromUtf8(QByteArray::fromStdString(
        Util::QNRSAEncrypt(plain.toUtf8().toStdString(), key.toUtf8().toStdString(), supportAEPSha)));
}

void placeRuleBubble(TipsPopupWidget *bubble, const QFont &font, QLabel *mark, const QString &text)
{
    const QPoint g = mark->mapToGlobal(QPoint(0, 0));
    const int rowHeight = localeIsChinese() ? 25 : 16;
    const QRect area(g.x() - 118, 0, 256, 1);
    const int height = calcNeedRows(QFontMetrics(font), text, area) * rowHeight + 18;
    bubble->setGeometry(g.x() - 118, g.y() - height, 256, height);
    bubble->setContentText(text);
    bubble->show();
}

void placeSmallBubble(TipsPopupWidget *bubble, QLabel *mark, int height)
{
    const QPoint g = mark->mapToGlobal(QPoint(0, 0));
    bubble->setGeometry(g.x() - 82, g.y() - height, 184, height);
    bubble->show();
}

bool pointerOnMark(QLabel *mark, const QPoint &global)
{
    return mark->isVisible() && QRect(mark->mapToGlobal(QPoint(0, 0)), mark->size()).contains(global);
}

QLabel *makeWarningMark(QWidget *parent)
{
    auto *mark = new QLabel(parent);
    mark->setFixedSize(16, 16);
    mark->setStyleSheet("border-image: url(:/AeroSpan/res/error.png);");
    mark->hide();
    mark->setAttribute(Qt::WA_MouseTracking);
    return mark;
}

void showPagePrompt(WidgetTopPrompt *prompt, int type, const QString &text)
{
    if (prompt != nullptr)
        prompt->showPrompt(static_cast<WidgetTopPrompt::PROMPT_TYPE>(type), text, true);
}

QHBoxLayout *addPageRow(QVBoxLayout *column)
{
    auto *r = new QHBoxLayout();
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(0);
    column->addLayout(r);
    return r;
}

QPushButton *makeBackButton(QWidget *page)
{
    auto *back = new QPushButton(page);
    back->setAccessibleName("Back");
    back->setFixedSize(10, 18);
    back->setFocusPolicy(Qt::NoFocus);
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet("border:none; border-image: url(:/AeroSpan/res/btnleft.ico); margin: 4px 2px 4px 2px;");
    return back;
}

QLabel *makePageTitle(const QString &text, QWidget *page)
{
    auto *title = new QLabel(text, page);
    title->setStyleSheet("color: #354052; text-align: center; font-weight: 600; font-size: 12px;");
    return title;
}

QLineEdit *makePasswordEdit(const QString &placeholder, QWidget *page)
{
    auto *e = new QLineEdit(page);
    e->setEchoMode(QLineEdit::Password);
    e->setFixedWidth(256);
    e->setStyleSheet(style::g_LineEditStyle);
    e->setPlaceholderText(placeholder);
    e->setAccessibleName(placeholder);
    return e;
}

void markField(QLabel *mark, QLineEdit *edit, bool failing)
{
    mark->setVisible(failing);
    edit->setStyleSheet(failing ? style::g_LineEditErrStyle : style::g_LineEditStyle);
}

bool markRepeatField(QLabel *mark, QLineEdit *repeat, const QString &password)
{
    const QString text = repeat->text();
    const bool differs = !text.isEmpty() && text != password;
    markField(mark, repeat, differs);
    return differs;
}

bool confirmablePassword(WidgetTopPrompt *prompt, const QString &password, const QString &repeat, bool haveRules)
{
    if (password != repeat) {
        showPagePrompt(prompt, WidgetTopPrompt::SHOW_WARNING, QObject::tr("Password mismatch"));
        return false;
    }
    if (!haveRules && password.size() > kMaxPassword) {
        showPagePrompt(prompt, WidgetTopPrompt::SHOW_WARNING,
                       QObject::tr("6017 The password cannot exceed the 64 characters in length. Please try again."));
        return false;
    }
    return true;
}

QString pageButtonStyle(bool fixedWidth)
{
    return QString("QPushButton {min-height: 30px;%7color: #ffffff;border: none;border-radius: 4px;font-size: "
                   "14px;background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 "
                   "%2);}QPushButton:disabled {background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %3, stop:1 "
                   "%4);}QPushButton:hover {background: %5;}QPushButton:pressed {background: %6;}")
        .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)", "rgb(3,224,191)",
             "rgb(2, 114, 252)", fixedWidth ? "min-width: 256px;max-width: 256px;" : "");
}

} // namespace QN
