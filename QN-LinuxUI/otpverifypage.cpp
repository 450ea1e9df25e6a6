/*
 * Builds the six-digit code entry and the page around it. The entry shows the digits in six labels
 * and keeps one index for the box that the next digit fills, with 6 meaning past the last box. The
 * Verify button and the entry's Enter signal lead to the same slot, which joins the labels' texts
 * and either rejects a short code or disables Verify and emits the code. Showing the page enables
 * Verify again; hiding it hides the entry too, which clears the digits.
 */
#include "QN-LinuxUI/otpverifypage.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "QN-LinuxUI/backbtnproxystyle.h"
#include "QN-LinuxUI/widgettopprompt.h"

// The %1 is the border colour, so this text has to go through arg() before use; DEACTIVATE_STYLE
// is complete as it stands.
const char *const ACTIVATE_STYLE = "border: 1px solid %1; border-radius: 4px; background: #f5faff; font-size: 16px; "
                                   "color: #354052; padding-left: 5px; font-weight: 500;";
const char *const DEACTIVATE_STYLE = "border: 1px solid #d4dfeb; border-radius: 4px; background: #f5faff; font-size: "
                                     "16px; color: #354052; padding-left: 5px; font-weight: 500;";

namespace {

QString activeStyle()
{
    return QString(ACTIVATE_STYLE).arg("rgb(2, 144, 255)");
}

} // namespace

VerifyNumInputWidget::VerifyNumInputWidget(QWidget *parent) : QWidget(parent), m_curActivateIdx(0)
{
    setObjectName("VerifyNumInputWidget");
    // A plain QWidget takes no keyboard focus by default; without this policy the key and focus
    // handlers below would not run.
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(30);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    for (int i = 0; i < 6; ++i) {
        auto *box = new QLabel(this);
        box->setFixedSize(30, 30);
        box->setStyleSheet(i == 0 ? activeStyle() : QString(DEACTIVATE_STYLE));
        layout->addWidget(box);
        m_numLabels << box;
    }
}

QString VerifyNumInputWidget::text() const
{
    // An empty box adds nothing, so a gap shortens the result: boxes 1, 2, empty, 4, 5, 6 give
    // "12456", five characters.
    QString out;
    for (const QLabel *l : m_numLabels)
        out += l->text();
    return out;
}

void VerifyNumInputWidget::clearNumber()
{
    m_curActivateIdx = 0;
    for (QLabel *l : m_numLabels)
        l->clear();
    refreshStyles();
}

void VerifyNumInputWidget::refreshStyles()
{
    // After the sixth digit the index is 6, and the highlight stays on the last box, number 5.
    const int active = qMin(m_curActivateIdx, 5);
    for (int i = 0; i < m_numLabels.size(); ++i)
        m_numLabels[i]->setStyleSheet(i == active ? activeStyle() : QString(DEACTIVATE_STYLE));
}

void VerifyNumInputWidget::styleCurrent(bool active)
{
    if (m_curActivateIdx < 0 || m_curActivateIdx > 6)
        return;
    m_numLabels[qMin(m_curActivateIdx, 5)]->setStyleSheet(active ? activeStyle() : QString(DEACTIVATE_STYLE));
}

void VerifyNumInputWidget::mousePressEvent(QMouseEvent *event)
{
    // The labels are direct children, so their geometry and the event position share one
    // coordinate system. A press in the 4-pixel gap between boxes matches none and leaves the
    // index alone; a press on a filled box makes the next digit replace that one.
    const QPoint pos = event->pos();
    for (int i = 0; i < m_numLabels.size(); ++i) {
        if (m_numLabels[i]->geometry().contains(pos)) {
            m_curActivateIdx = i;
            refreshStyles();
            break;
        }
    }
    QWidget::mousePressEvent(event);
}

void VerifyNumInputWidget::keyReleaseEvent(QKeyEvent *event)
{
    bool digit = false;
    // The conversion only tells digits from other keys; letters and keys without text fail it.
    // With the index at 6 a further digit is dropped.
    event->text().toInt(&digit);
    if (digit && m_curActivateIdx < 6) {
        m_numLabels[m_curActivateIdx]->setText(event->text());
        ++m_curActivateIdx;
        refreshStyles();
    } else if (event->key() == Qt::Key_Backspace) {
        // Backspace clears a filled box in place and steps back first from an empty one. After
        // typing 1 and 2 the index is 2 and that box is empty, so the index goes to 1 and the 2 is
        // erased. From 6 it goes to the last box, because there is no label 6 to look at.
        if (m_curActivateIdx == 6)
            m_curActivateIdx = 5;
        else if (m_numLabels[m_curActivateIdx]->text().isEmpty())
            m_curActivateIdx = qMax(0, m_curActivateIdx - 1);
        m_numLabels[m_curActivateIdx]->clear();
        // Enter counts only once the index has passed the last box.
        refreshStyles();
    } else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_curActivateIdx == 6) {
        emit enterPressed();
    }
    QWidget::keyReleaseEvent(event);
}

void VerifyNumInputWidget::focusInEvent(QFocusEvent *event)
{
    styleCurrent(true);
    QWidget::focusInEvent(event);
}

void VerifyNumInputWidget::focusOutEvent(QFocusEvent *event)
{
    styleCurrent(false);
    QWidget::focusOutEvent(event);
}

void VerifyNumInputWidget::showEvent(QShowEvent *event)
{
    // Taking the focus here lets the user type the code without clicking a box first.
    setFocus();
    QWidget::showEvent(event);
}

void VerifyNumInputWidget::hideEvent(QHideEvent *event)
{
    // A code never outlives the showing of the entry; the next visit starts at box 0.
    clearNumber();
    QWidget::hideEvent(event);
}

OtpVerifyPage::OtpVerifyPage(QWidget *parent) : QWidget(parent)
{
    setObjectName("OtpVerifyPage");
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(188, 32, 188, 46);
    layout->setSpacing(0);
    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *back = new QPushButton(tr("Back"), this);
    back->setObjectName("otpVerifyBackBtn");
    back->setStyle(new BackBtnProxyStyle());
    back->setCursor(Qt::PointingHandCursor);
    back->setFixedHeight(16);
    // Without a focus policy, a click on Back does not pull the keyboard focus out of the digit
    // entry.
    back->setFocusPolicy(Qt::NoFocus);
    connect(back, &QPushButton::pressed, this, &OtpVerifyPage::backBtnClicked);
    row->addWidget(back);
    row->addStretch();
    layout->addLayout(row);
    layout->addSpacing(12);
    auto *tip = new QLabel(tr("Please enter the 6-digit authentication numbers shown in authenticator."), this);
    tip->setWordWrap(true);
    tip->setStyleSheet("color: #354052;font-size: 11px;");
    layout->addWidget(tip);
    layout->addSpacing(16);
    m_verifyNumber = new VerifyNumInputWidget(this);
    layout->addWidget(m_verifyNumber);
    layout->addSpacing(12);
    m_lostPhoneBtn = new QPushButton(tr("Lost Your Phone?"), this);
    m_lostPhoneBtn->setObjectName("lostPhoneBtn");
    m_lostPhoneBtn->setFixedHeight(16);
    m_lostPhoneBtn->setStyleSheet(" border: none; font-size: 11px; color: #999999;");
    m_lostPhoneBtn->setCursor(Qt::PointingHandCursor);
    connect(m_lostPhoneBtn, &QPushButton::pressed, this, &OtpVerifyPage::lostPhoneBtnPressed);
    layout->addWidget(m_lostPhoneBtn, 0, Qt::AlignHCenter);
    layout->addSpacing(23);
    m_verifyBtn = new QPushButton(tr("Verify"), this);
    m_verifyBtn->setObjectName("verifyBtn");
    m_verifyBtn->setCursor(Qt::PointingHandCursor);
    // The arguments fill the gradient ends for the normal state (%1, %2) and the disabled state
    // (%3, %4), then the hover (%5) and pressed (%6) colours.
    m_verifyBtn->setStyleSheet(
        QString("QPushButton {min-height: 30px;color: #ffffff;border: none;border-radius: 4px;background: "
                "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}QPushButton:disabled {background: "
                "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %3, stop:1 %4);}QPushButton:hover {background: "
                "%5;}QPushButton:pressed {background: %6;}")
            .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgba(3, 224, 191, 50)", "rgba(2, 114, 252, 50)",
                 "rgb(3,224,191)", "rgb(2, 114, 252)"));
    layout->addWidget(m_verifyBtn);
    connect(m_verifyBtn, &QPushButton::pressed, this, &OtpVerifyPage::onVerifyBtnClicked);
    connect(m_verifyNumber, &VerifyNumInputWidget::enterPressed, this, &OtpVerifyPage::onVerifyBtnClicked);
}

void OtpVerifyPage::setLostPhoneBtnVisible(bool visible)
{
    if (m_lostPhoneBtn != nullptr)
        m_lostPhoneBtn->setVisible(visible);
}

void OtpVerifyPage::setVerifyBtnEnabled(bool enabled)
{
    if (m_verifyBtn != nullptr)
        m_verifyBtn->setEnabled(enabled);
}

void OtpVerifyPage::clearVerifyNumber()
{
    if (m_verifyNumber != nullptr)
        m_verifyNumber->clearNumber();
}

void OtpVerifyPage::onVerifyBtnClicked()
{
    const QString code = m_verifyNumber->text();
    // The length is tested rather than the index, since a box can be emptied in the middle of the
    // code.
    if (code.size() < 6) {
        emit codeRejected(tr("6031 Please enter the 6-digit code from your authenticator."));
        return;
    }
    // Disabled before the signal, so that a directly connected slot which enables the button again
    // has the last word.
    m_verifyBtn->setEnabled(false);
    emit verifyBtnClicked(code);
}

void OtpVerifyPage::showEvent(QShowEvent *event)
{
    m_verifyBtn->setEnabled(true);
    QWidget::showEvent(event);
}

void OtpVerifyPage::hideEvent(QHideEvent *event)
{
    // Hiding the link lasts for one showing of the page; a caller that wants it hidden next time
    // must ask again.
    m_lostPhoneBtn->setVisible(true);
    QWidget::hideEvent(event);
}
