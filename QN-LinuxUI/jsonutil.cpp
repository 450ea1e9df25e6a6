#include "QN-LinuxUI/jsonutil.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// The member when the body is a JSON object holding it, else an undefined value.
QJsonValue member(const QByteArray &raw, const QString &key)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
    if (doc.isNull() || err.error != QJsonParseError::NoError || !doc.isObject())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonObject o = doc.object();
    if (!o.contains(key))
        return QJsonValue(QJsonValue::Undefined);
    return o.value(key);
}

} // namespace

QString JsonUtil::getQString(QByteArray raw, QString key, QString defaultValue)
{
    if (raw.isEmpty())
        return defaultValue;
    const QJsonValue v = member(raw, key);
    return v.isString() ? v.toString() : defaultValue;
}

namespace {

// A whole number of the member within [Lo, Hi]: Fallback when the member is missing or no number,
// 0 when it is a number outside or with a fraction.
qint64 wholeIn(const QByteArray &raw, const QString &key, double Lo, double Hi, qint64 Fallback)
{
    if (raw.isEmpty())
        return Fallback;
    const QJsonValue v = member(raw, key);
    if (!v.isDouble())
        return Fallback;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < Lo || d > Hi)
        return 0;
    return static_cast<qint64>(d);
}

} // namespace

int JsonUtil::getInt(QByteArray raw, QString key, int defaultValue)
{
    return static_cast<int>(
        wholeIn(raw, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), defaultValue));
}

qint64 JsonUtil::getId32(const QByteArray &raw, const QString &key, qint64 defaultValue)
{
    return wholeIn(raw, key, std::numeric_limits<qint32>::min(), std::numeric_limits<quint32>::max(), defaultValue);
}

bool JsonUtil::getBool(QByteArray raw, QString key, bool defaultValue)
{
    if (raw.isEmpty())
        return defaultValue;
    const QJsonValue v = member(raw, key);
    return v.isBool() ? v.toBool() : defaultValue;
}

qlonglong JsonUtil::getULongLong(const QByteArray &raw, const QString &key, qlonglong value)
{
    if (raw.isEmpty())
        return value;
    const QJsonValue v = member(raw, key);
    if (!v.isDouble())
        return value;
    return static_cast<qlonglong>(v.toVariant().toULongLong());
}

QJsonObject JsonUtil::getObject(QByteArray raw, QString key)
{
    const QJsonValue v = member(raw, key);
    return v.isObject() ? v.toObject() : QJsonObject();
}

QJsonArray JsonUtil::getArray(QByteArray raw, QString key)
{
    const QJsonValue v = member(raw, key);
    return v.isArray() ? v.toArray() : QJsonArray();
}

QString JsonUtil::getArrayToString(QByteArray raw, QString key)
{
    QString out;
    for (const QJsonValue &e : getArray(raw, key))
        out += e.toString() + ",";
    if (out.endsWith(','))
        out.chop(1);
    return out;
}

QStringList JsonUtil::getArrayToStringList(QByteArray raw, const QString &key)
{
    QStringList out;
    for (const QJsonValue &e : getArray(raw, key)) {
        if (e.isObject() || e.isArray() || e.isNull())
            out.append(QString());
        else
            out.append(e.toVariant().toString());
    }
    return out;
}

QByteArray JsonUtil::setQString(const QByteArray raw, QString key, QString value)
{
    if (raw.isEmpty())
        return raw;
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
    if (doc.isNull() || err.error != QJsonParseError::NoError)
        return QByteArray();
    if (doc.isObject()) {
        QJsonObject o = doc.object();
        if (o.contains(key)) {
            o.insert(key, value);
            doc.setObject(o);
        }
    }
    return doc.toJson().trimmed();
}

OrchUpgradeReply parseOrchUpgradeReply(const QByteArray &raw)
{
    OrchUpgradeReply r;
    r.type = JsonUtil::getQString(raw, "type", "");
    r.templates = JsonUtil::getQString(raw, "template", "");
    r.id = JsonUtil::getQString(raw, "id", "");
    r.startTime = JsonUtil::getULongLong(raw, "startTime", 0);
    r.endTime = JsonUtil::getULongLong(raw, "endTime", 0);
    r.currentTime = JsonUtil::getULongLong(raw, "currentTime", 0);
    r.noticeTime = JsonUtil::getULongLong(raw, "noticeTime", 60);
    r.state = JsonUtil::getQString(raw, "state", "");
    const bool chinese = QLocale().language() == QLocale::Chinese;
    r.title = JsonUtil::getQString(raw, chinese ? "title_zh" : "title_en", "");
    r.message = JsonUtil::getQString(raw, chinese ? "message_zh" : "message_en", "");
    return r;
}
