// What the GUI tests share: a private folder per test process (settings, ui.log, UI_SOCKET),
// the stand-in orchestrator run as a child process, and waiting with a deadline.
#ifndef QN_TEST_GUI_TEST_ENV_H
#define QN_TEST_GUI_TEST_ENV_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace guitest {

// The process's private folder (made by main, removed at exit).
QString tmpDir();
QString readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &data);
// Runs a program with arguments and returns its standard output; exit code in *code.
QByteArray run(const QString &program, const QStringList &args, int *code = nullptr,
               const QByteArray &input = QByteArray());
bool waitFor(const std::function<bool()> &cond, int timeoutMs = 15000);

// The stand-in lookup service and orchestrator (tests/gui/orch_standin.py).
class OrchStandin {
public:
    explicit OrchStandin(const QString &names = "localhost", const QString &prefix = "");
    ~OrchStandin();
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    QString base() const { return QString("https://localhost:%1").arg(port_); }
    QString caFile() const;
    // Trusts this stand-in's CA in the process's default TLS configuration.
    void trustCa() const;
    void script(const QJsonObject &routes) const;
    QList<QJsonObject> requests() const;

private:
    QString dir_;
    QString prefix_;
    QProcess proc_;
    int port_ = 0;
};

} // namespace guitest

#endif
