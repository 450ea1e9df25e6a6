// The orchestrator's error texts: fetched from the orchestrator, kept in the settings store,
// refreshed when a reply announces another version, and turned into the user's one line.
#ifndef AEROSPAN_ORCHERRRES_H
#define AEROSPAN_ORCHERRRES_H

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

class OrchErrRes : public QObject {
    Q_OBJECT
public:
    static OrchErrRes *getInstance();
    static void release();
    void init();
    void setCustomerId(const QString &customerId);
    void loadRes(QString resUrl, QString orchUrl);
    QString getOrchErrContent(QByteArray raw);
    bool isVersionLow(int code);
    QString currentVersion() const { return version; }

private slots:
    void netReply(QNetworkReply *reply);

private:
    OrchErrRes();
    void updateResFromOrch(QString resUrl, QString orchUrl);
    void downloadAndUpdaeRes(QByteArray raw);
    void saveResToLocal(const QString &resText, const QString &version);
    void updateMemoryRes(const QByteArray &resText);

    QString version;
    QMap<int, QString> mapCn;
    QMap<int, QString> mapEn;
    QMap<int, bool> m_mapVersionLow;
    QNetworkAccessManager *m_NetMgr;
    QString downVersion;
    QString m_customerId;
    static OrchErrRes *m_pInstance;
};

#endif
