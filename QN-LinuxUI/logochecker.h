// The customer's logos: kept per customer under "logores" beside the program, checked against
// the MD5 sums the orchestrator publishes, downloaded when missing or outdated.
#ifndef AEROSPAN_LOGOCHECKER_H
#define AEROSPAN_LOGOCHECKER_H

#include <QMap>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;

struct LogoInfo {
    QString keyName;
    QString clientName;
    QString url;
    QString md5;
    bool isSucc = false;
    QPixmap pixmap;
    int retryCount = 0;
};

class LogoChecker : public QObject {
    Q_OBJECT
public:
    static LogoChecker *instance();
    void setCustomerId(const QString &customerId);
    void setNextStep(const QString &nextStep);
    void clearLogoInfo();
    void parseFromJson(const QByteArray &json);
    void checkLogo();
    void usingCacheLogo();
    QPixmap logoPixmap(const QString &name) const;
    static const QStringList ClientName;
    // Where the cache lies: beside the program; tests point it elsewhere.
    void setLogoResPath(const QString &path) { m_logoResPath = path; }

signals:
    void downloadFinished(const QString &nextStep);

private slots:
    void onFinished();

private:
    LogoChecker();
    ~LogoChecker() override {}
    LogoChecker(const LogoChecker &);
    LogoChecker &operator=(const LogoChecker &);
    void downloadLogo(const QString &url, const QString &name);
    void setPixmapByName(const QString &name, const QPixmap &pixmap);
    void checkLogoStatus();
    QString customerFolder() const;

    QMap<QString, LogoInfo> m_logoInfos;
    QNetworkAccessManager *m_manager;
    QString m_logoResPath;
    QString m_customerId;
    QString m_nextStep;
    // Bumped whenever the table is replaced: a download of an older table is dropped.
    int m_generation = 0;
};

#endif
