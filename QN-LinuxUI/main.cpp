// AeroSpan: prepares the application, makes sure one GUI runs per program folder, runs the
// sign-in dialog and then the main window.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QPalette>
#include <QSocketNotifier>
#include <QTranslator>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlglogin.h"
#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/singleapp.h"
#include "QN-LinuxUI/util.h"

namespace {

int g_termPipe[2] = {-1, -1};

void onTermSignal(int)
{
    const char c = 1;
    (void)!write(g_termPipe[1], &c, 1);
}

// SIGTERM and SIGINT end every event loop, modal dialogs included, so that main gives the
// socket up as on a normal exit.
void watchTermSignals(QApplication &app)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_termPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app]() {
        char buf[16];
        while (read(g_termPipe[0], buf, sizeof(buf)) > 0) {
        }
        app.exit(0);
    });
    struct sigaction sa = {};
    sa.sa_handler = onTermSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    signal(SIGPIPE, SIG_IGN);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    watchTermSignals(app);

    ConfigUtil::createConfigPath();

    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor("#354052"));
    palette.setColor(QPalette::Active, QPalette::Text, QColor("#354052"));
    palette.setColor(QPalette::Active, QPalette::ButtonText, QColor("#354052"));
    QApplication::setPalette(palette);
    app.setStyleSheet("QPushButton {border:none;outline:none;}");

    Util::setupAppFont();

    QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, true);
    qInstallMessageHandler(Log::messageOut);

    QTranslator translator;
    if (QLocale().language() == QLocale::Chinese && translator.load(":/AeroSpan/zh_CN.qm"))
        app.installTranslator(&translator);

    const bool running = SingleApp::instance()->isAreadyRunLocked(ConfigUtil::getConfigPath() + "aerospan.lock");
    if (running)
        return 0;

    if (isDeepinDesktop())
        DeepinShadowEffectListener::instance()->checkOnStart();

    int code = 0;
    {
        DlgLogin login;
        if (login.exec() != QDialog::Accepted) {
            SingleApp::release();
            return 0;
        }
    }
    // Closing the main window only hides it: the program lives on in the tray until Quit.
    app.setQuitOnLastWindowClosed(false);
    auto *mainWindow = new DlgMain();
    mainWindow->show();
    code = app.exec();
    SingleApp::release();
    delete mainWindow;
    return code;
}
