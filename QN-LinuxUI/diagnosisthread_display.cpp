// The display report that opens every diagnosis run in ui.log: session, Qt's high-DPI settings,
// the scaling variables, every screen, the application font and the desktop's scaling settings.
#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QSysInfo>

#include "QN-LinuxUI/diagnosisthread.h"

namespace {

constexpr int kDisplayCommandMs = 3000;

const char *const kScalingVariables[] = {
    "QT_AUTO_SCREEN_SCALE_FACTOR",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_FONT_DPI",
    "QT_SCALE_FACTOR_ROUNDING_POLICY",
    "QT_ENABLE_HIGHDPI_SCALING",
    "GDK_SCALE",
    "GDK_DPI_SCALE",
    "XCURSOR_SIZE",
};

const char *const kGnomeLabels[] = {
    "  GNOME scaling-factor:",
    "  GNOME text-scaling-factor:",
    "  GNOME mutter experimental-features:",
};

const QStringList kGnomeArgs[] = {
    {"get", "org.gnome.desktop.interface", "scaling-factor"},
    {"get", "org.gnome.desktop.interface", "text-scaling-factor"},
    {"get", "org.gnome.mutter", "experimental-features"},
};

// Collects one line the way a Qt debug stream forms a message (items joined by one space, the
// trailing space dropped).
class Line {
public:
    explicit Line(QStringList &out) : out_(out), d_(&text_) {}
    ~Line()
    {
        if (text_.endsWith(' '))
            text_.chop(1);
        out_.append(text_);
    }
    QDebug &d() { return d_; }

private:
    QStringList &out_;
    QString text_;
    QDebug d_;
};

} // namespace

DisplayFacts DisplayFacts::gather()
{
    DisplayFacts f;
    f.enableHighDpiScaling = QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling);
    f.useHighDpiPixmaps = QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps);
    f.roundingPolicy = static_cast<int>(QGuiApplication::highDpiScaleFactorRoundingPolicy());
    f.platformName = QGuiApplication::platformName();
    if (QScreen *primary = QGuiApplication::primaryScreen())
        f.primaryScreen = primary->name();
    for (QScreen *s : QGuiApplication::screens()) {
        DisplayScreenFacts sf;
        sf.name = s->name();
        sf.physicalSize = s->physicalSize();
        sf.geometry = s->geometry();
        sf.availableGeometry = s->availableGeometry();
        sf.virtualGeometry = s->virtualGeometry();
        sf.physicalDpiX = s->physicalDotsPerInchX();
        sf.physicalDpiY = s->physicalDotsPerInchY();
        sf.physicalDpi = s->physicalDotsPerInch();
        sf.logicalDpiX = s->logicalDotsPerInchX();
        sf.logicalDpiY = s->logicalDotsPerInchY();
        sf.logicalDpi = s->logicalDotsPerInch();
        sf.devicePixelRatio = s->devicePixelRatio();
        sf.refreshRate = s->refreshRate();
        f.screens.append(sf);
    }
    f.appDevicePixelRatio = qApp->devicePixelRatio();
    const QFont font = QApplication::font();
    f.fontString = font.toString();
    f.fontFamily = font.family();
    f.fontPointSize = font.pointSize();
    f.fontPixelSize = font.pixelSize();
    if (QDesktopWidget *desk = QApplication::desktop()) {
        f.desktopWidth = desk->width();
        f.desktopHeight = desk->height();
    }
    return f;
}

QStringList DiagnosisThread::displayReportLines(const DisplayFacts &f, const DisplayCommandOutputs &out)
{
    QStringList lines;
    const char *const rule = "============================================";
    Line(lines).d() << rule;
    Line(lines).d() << "       DPI / Display Diagnostics";
    Line(lines).d() << rule;
    Line(lines).d() << "\n[System Info]";
    Line(lines).d() << "  OS:" << QSysInfo::prettyProductName();
    Line(lines).d() << "  Kernel:" << QSysInfo::kernelVersion();
    Line(lines).d() << "  Desktop Environment:" << qgetenv("XDG_CURRENT_DESKTOP");
    Line(lines).d() << "  Session Type:" << qgetenv("XDG_SESSION_TYPE");
    Line(lines).d() << "  WAYLAND_DISPLAY:" << qgetenv("WAYLAND_DISPLAY");
    Line(lines).d() << "  DISPLAY:" << qgetenv("DISPLAY");
    Line(lines).d() << "\n[Qt Configuration]";
    Line(lines).d() << "  Qt Version:" << qVersion();
    Line(lines).d() << "  AA_EnableHighDpiScaling:" << f.enableHighDpiScaling;
    Line(lines).d() << "  AA_UseHighDpiPixmaps:" << f.useHighDpiPixmaps;
    Line(lines).d() << "  HighDpiScaleFactorRoundingPolicy:" << f.roundingPolicy;
    Line(lines).d() << "  Platform Plugin:" << f.platformName;
    Line(lines).d() << "\n[DPI Environment Variables]";
    for (const char *name : kScalingVariables)
        Line(lines).d().noquote()
            << QString("  %1: \"%2\"").arg(QString::fromLatin1(name)).arg(QString::fromUtf8(qgetenv(name)));
    Line(lines).d() << "\n[Screen Info]";
    Line(lines).d() << "  Screen Count:" << f.screens.size();
    Line(lines).d() << "  Primary Screen:" << f.primaryScreen;
    for (int i = 0; i < f.screens.size(); ++i) {
        const DisplayScreenFacts &s = f.screens.at(i);
        Line(lines).d() << "\n  --- Screen" << i << ":" << s.name << "---";
        Line(lines).d() << "    Physical Size (mm):" << s.physicalSize;
        Line(lines).d() << "    Geometry (px):" << s.geometry;
        Line(lines).d() << "    Available Geometry (px):" << s.availableGeometry;
        Line(lines).d() << "    Virtual Geometry:" << s.virtualGeometry;
        Line(lines).d() << "    Physical DPI X:" << s.physicalDpiX;
        Line(lines).d() << "    Physical DPI Y:" << s.physicalDpiY;
        Line(lines).d() << "    Physical DPI:" << s.physicalDpi;
        Line(lines).d() << "    Logical DPI X:" << s.logicalDpiX;
        Line(lines).d() << "    Logical DPI Y:" << s.logicalDpiY;
        Line(lines).d() << "    Logical DPI:" << s.logicalDpi;
        Line(lines).d() << "    Device Pixel Ratio:" << s.devicePixelRatio;
        Line(lines).d() << "    Refresh Rate:" << s.refreshRate << "Hz";
        Line(lines).d() << "    Scale Factor Estimate (logicalDPI/96):" << s.logicalDpi / 96.0;
    }
    Line(lines).d() << "\n[Application Info]";
    Line(lines).d() << "  App Device Pixel Ratio:" << f.appDevicePixelRatio;
    Line(lines).d() << "  Default Font:" << f.fontString;
    Line(lines).d() << "  Default Font Family:" << f.fontFamily;
    Line(lines).d() << "  Default Font PointSize:" << f.fontPointSize;
    Line(lines).d() << "  Default Font PixelSize:" << f.fontPixelSize;
    Line(lines).d() << "  Desktop Width (logical):" << f.desktopWidth;
    Line(lines).d() << "  Desktop Height (logical):" << f.desktopHeight;

    Line(lines).d() << "\n[X11 DPI Configuration]";
    if (!out.xrdbFinished) {
        Line(lines).d() << "    (Unable to query xrdb)";
    } else {
        bool any = false;
        for (const QString &piece : QString::fromUtf8(out.xrdb).split('\n')) {
            if (piece.contains("dpi", Qt::CaseInsensitive) || piece.contains("Xft", Qt::CaseInsensitive) ||
                piece.contains("scaling", Qt::CaseInsensitive)) {
                Line(lines).d().noquote() << "   " << piece.trimmed();
                any = true;
            }
        }
        if (!any)
            Line(lines).d() << "    (No DPI/Xft related entries found)";
    }

    Line(lines).d() << "\n[Desktop Environment Scaling]";
    for (int i = 0; i < 3; ++i) {
        if (!out.gsettingsFinished[i])
            continue;
        const QString value = QString::fromUtf8(out.gsettings[i].trimmed());
        if (!value.isEmpty())
            Line(lines).d() << kGnomeLabels[i] << value;
    }
    if (out.kdeglobalsRead) {
        for (const QString &piece : QString::fromUtf8(out.kdeglobals).split('\n')) {
            if (piece.contains("ScaleFactor", Qt::CaseInsensitive) ||
                piece.contains("forceFontDPI", Qt::CaseInsensitive) || piece.contains("dpi", Qt::CaseInsensitive))
                Line(lines).d().noquote() << "  KDE:" << piece.trimmed();
        }
    }
    Line(lines).d() << "\n============================================";
    Line(lines).d() << "       Diagnostics Complete";
    Line(lines).d() << rule;
    return lines;
}

void DiagnosisThread::printDpiDiagnostics()
{
    DisplayCommandOutputs out;
    out.xrdb = runProgram("xrdb", {"-query"}, kDisplayCommandMs, nullptr, QString(), &out.xrdbFinished);
    for (int i = 0; i < 3; ++i)
        out.gsettings[i] =
            runProgram("gsettings", kGnomeArgs[i], kDisplayCommandMs, nullptr, QString(), &out.gsettingsFinished[i]);
    QFile kde(QDir::homePath() + "/.config/kdeglobals");
    if (kde.open(QIODevice::ReadOnly)) {
        out.kdeglobalsRead = true;
        out.kdeglobals = kde.readAll();
    }
    for (const QString &line : displayReportLines(m_DisplayFacts, out))
        qDebug().noquote() << line;
}
