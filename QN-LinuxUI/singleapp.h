// The single-instance guard. Its local server at "<program folder>/UI_SOCKET" is at the same
// time the GUI socket on which quiltnet reports: only root (the service daemon) and the GUI's
// own user are let in, and the socket file is owner-only.
#ifndef AEROSPAN_SINGLEAPP_H
#define AEROSPAN_SINGLEAPP_H

#include <QLocalServer>
#include <QString>

// A local server that checks each peer's credentials before Qt sees the connection: a peer of
// another uid is closed unread and logged (at most once a minute, with a count).
class CheckedLocalServer : public QLocalServer {
    Q_OBJECT
public:
    explicit CheckedLocalServer(QObject *parent = nullptr) : QLocalServer(parent) {}
    static bool peerAllowed(int fd, uid_t *peerUid);

protected:
    void incomingConnection(quintptr socketDescriptor) override;
};

class SingleApp {
public:
    static SingleApp *instance();
    bool isAreadyRun();
    // isAreadyRun with its connect-or-listen step made atomic between the user's own GUIs by an
    // exclusive lock on `lockPath`, a file in the user's private settings folder.
    bool isAreadyRunLocked(const QString &lockPath);
    void startInstance();
    QLocalServer *getLocalServer() const { return m_LocalServer; }
    static void release();
    // After release(): a fresh object again, for the tests that run after a check of release().
    static void renewForTest();

    static QString socketPath();
    static void setSocketPath(const QString &path);

private:
    SingleApp() : m_LocalServer(nullptr) {}
    ~SingleApp();

    QLocalServer *m_LocalServer;
    static SingleApp *m_pInstance;
};

#endif
