#include "QN-LinuxUI/widgettopprompt.h"

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>
#include <QTimer>

#include "QN-LinuxUI/util.h"

void Ui_widgetTopPrompt::setupUi(QWidget *widgetTopPrompt)
{
    widgetTopPrompt->setObjectName("widgetTopPrompt");
    widgetTopPrompt->resize(650, 58);
    widgetTopPrompt->setMinimumSize(250, 58);
    widgetTopPrompt->setMaximumSize(650, 58);
    widgetTopPrompt->setStyleSheet("background-color: rgb(255, 255, 255);\nborder-radius:3px;");
    widgetTopPrompt->setWindowTitle("Form");
    labelPic = new QLabel(widgetTopPrompt);
    labelPic->setObjectName("labelPic");
    labelPic->setGeometry(30, 19, 16, 16);
    labelPic->setMinimumSize(16, 16);
    labelPic->setStyleSheet("border:0px;");
    labelPic->setPixmap(QPixmap(":/AeroSpan/res/warning.png"));
    labelPic->setScaledContents(true);
    text = new QLabel(widgetTopPrompt);
    text->setObjectName("text");
    text->setGeometry(54, 7, 180, 40);
    text->setMinimumHeight(40);
    text->setMaximumHeight(40);
    QFont f = text->font();
    f.setPointSize(9);
    text->setFont(f);
    text->setStyleSheet("color: rgb(255, 85, 85);");
    text->setText("TextLabel");
    btnClose = new QPushButton(widgetTopPrompt);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(210, 20, 9, 9);
    btnClose->setFixedSize(9, 9);
    btnClose->setFlat(true);
    btnClose->setStyleSheet("QPushButton{border-image: url(:/AeroSpan/res/close.png);}"
                            "QPushButton:hover{border-image: url(:/AeroSpan/res/close.png);}"
                            "QPushButton:pressed{border-image: url(:/AeroSpan/res/close.png);}");
    QMetaObject::connectSlotsByName(widgetTopPrompt);
}

WidgetTopPrompt::WidgetTopPrompt(QWidget *parent)
    : QWidget(parent), ui(new Ui_widgetTopPrompt), m_Parent(parent), m_WidthParent(0), effect(nullptr),
      m_Chinese(false), m_SuccessTimer(new QTimer(this))
{
    m_SuccessTimer->setObjectName("successTimer");
    m_SuccessTimer->setSingleShot(true);
    m_SuccessTimer->setInterval(4000);
    connect(m_SuccessTimer, &QTimer::timeout, this, &WidgetTopPrompt::onTimeout);
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_StyledBackground);
    ui->text->setWordWrap(true);
    m_RcBtn = ui->btnClose->frameGeometry();
    ui->btnClose->setCursor(Qt::PointingHandCursor);
    hide();
    m_WidthParent = parent != nullptr ? parent->frameGeometry().width() : 0;
    effect = new QGraphicsDropShadowEffect(this);
    m_Chinese = QLocale().language() == QLocale::Chinese;
    QFont f = ui->text->font();
    f.setPointSize(f.pointSize() - 1);
    ui->text->setFont(f);
}

WidgetTopPrompt::~WidgetTopPrompt()
{
    delete ui;
}

QString WidgetTopPrompt::promptText() const
{
    return ui->text->text();
}

void WidgetTopPrompt::showPrompt(PROMPT_TYPE type, QString str, bool needLog)
{
    ui->btnClose->setGeometry(m_RcBtn);
    // The banner shows one text at a time: a success's time-out must not hide whatever replaces it.
    m_SuccessTimer->stop();
    switch (type) {
    case SHOW_SUCCESS:
        ui->text->setStyleSheet("color:rgb(53, 64, 82);");
        ui->labelPic->setPixmap(QPixmap(":/AeroSpan/res/right1x.png"));
        m_SuccessTimer->start();
        break;
    case SHOW_WARNING:
        ui->text->setStyleSheet("color:rgb(255, 170, 0);");
        ui->labelPic->setPixmap(QPixmap(":/AeroSpan/res/warningold.png"));
        if (needLog)
            qWarning("%s%s", "<DISPLAY> ", qPrintable(str));
        break;
    case SHOW_ERROR:
        ui->text->setStyleSheet("color:rgb(255, 85, 85);");
        ui->labelPic->setPixmap(QPixmap(":/AeroSpan/res/warning.png"));
        if (needLog)
            qCritical("%s%s", "<DISPLAY> ", qPrintable(str));
        break;
    }
    const QFontMetrics fm(ui->text->font());
    int width = fm.horizontalAdvance(str);
    if (width > 460) {
        if (m_Chinese) {
            // The middle, moved before a character outside the BMP that it would split.
            const int mid = Util::leftWhole(str, str.size() / 2).size();
            str.insert(mid, '\n');
            width = fm.horizontalAdvance(Util::leftWhole(str, str.size() / 2));
        } else {
            for (int i = str.size() / 2; i < str.size(); ++i) {
                if (str[i] == ' ' || str[i] == '.' || str[i] == ',') {
                    str.insert(i, '\n');
                    width = fm.horizontalAdvance(str.left(i));
                    break;
                }
            }
        }
    }
    ui->text->setText(str);
    ui->text->setGeometry(ui->text->x(), ui->text->y(), width + 10, ui->text->height());
    setGeometry(x(), y(), width + 80, height());
    refreshPos();
    show();
    raise();
}

void WidgetTopPrompt::hidePrompt()
{
    m_SuccessTimer->stop();
    hide();
}

void WidgetTopPrompt::refreshPos()
{
    if (m_Parent == nullptr)
        return;
    const int w = frameGeometry().width();
    const int h = frameGeometry().height();
    setGeometry((m_WidthParent - w) / 2, 10, w, h);
    ui->btnClose->setGeometry(w - 14, 5, m_RcBtn.width(), m_RcBtn.height());
}

void paintPanelWithShadow(QWidget *panel, QGraphicsDropShadowEffect *effect)
{
    QStyleOption opt;
    opt.initFrom(panel);
    QPainter p(panel);
    panel->style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, panel);
    effect->setOffset(0, 0);
    effect->setColor(QColor(0, 0, 0, 90));
    effect->setBlurRadius(15);
    if (panel->graphicsEffect() != effect)
        panel->setGraphicsEffect(effect);
}

void WidgetTopPrompt::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    paintPanelWithShadow(this, effect);
}

void WidgetTopPrompt::onTimeout()
{
    hidePrompt();
}

void WidgetTopPrompt::on_btnClose_clicked()
{
    hidePrompt();
}
