// Reads one top-level member out of a reply body, with a fallback for every kind of bad input;
// and the parsed orchestrator maintenance notice.
#ifndef AEROSPAN_JSONUTIL_H
#define AEROSPAN_JSONUTIL_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class JsonUtil {
public:
    JsonUtil() {}
    static QString getQString(QByteArray raw, QString key, QString defaultValue);
    static int getInt(QByteArray raw, QString key, int defaultValue);
    // An id of 32 bits as the controller sends it: unsigned to 4294967295, or a negative number
    // the agent reads as its 32-bit pattern; 0 for anything else that is a number.
    static qint64 getId32(const QByteArray &raw, const QString &key, qint64 defaultValue);
    static bool getBool(QByteArray raw, QString key, bool defaultValue);
    static qlonglong getULongLong(const QByteArray &raw, const QString &key, qlonglong value);
    static QJsonObject getObject(QByteArray raw, QString key);
    static QJsonArray getArray(QByteArray raw, QString key);
    static QString getArrayToString(QByteArray raw, QString key);
    static QStringList getArrayToStringList(QByteArray raw, const QString &key);
    static QByteArray setQString(const QByteArray raw, QString key, QString value);
};

struct OrchUpgradeReply {
    QString type;
    QString templates;
    QString id;
    qlonglong startTime = 0;
    qlonglong endTime = 0;
    qlonglong currentTime = 0;
    qlonglong noticeTime = 60;
    QString message;
    QString title;
    QString state;
};

OrchUpgradeReply parseOrchUpgradeReply(const QByteArray &raw);

#endif
