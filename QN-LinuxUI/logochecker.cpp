#include "QN-LinuxUI/logochecker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

#include "QN-LinuxUI/util.h"

const QStringList LogoChecker::ClientName = {"orvex-round.png", "logo.png"};

namespace {

QPointer<LogoChecker> g_logoChecker;

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

LogoChecker *LogoChecker::instance()
{
    if (g_logoChecker.isNull())
        g_logoChecker = new LogoChecker();
    return g_logoChecker;
}

LogoChecker::LogoChecker() : QObject(QCoreApplication::instance()), m_manager(new QNetworkAccessManager(this))
{
    m_logoResPath = QCoreApplication::applicationDirPath() + QDir::separator() + "logores";
}

void LogoChecker::setCustomerId(const QString &customerId)
{
    m_customerId = customerId;
}

void LogoChecker::setNextStep(const QString &nextStep)
{
    m_nextStep = nextStep;
}

void LogoChecker::clearLogoInfo()
{
    m_logoInfos.clear();
    ++m_generation;
}

// The customer folder is named by the numeric id only: no other text reaches the path.
QString LogoChecker::customerFolder() const
{
    static const QRegularExpression digits("^[0-9]+$");
    if (!digits.match(m_customerId).hasMatch())
        return QString();
    return m_logoResPath + QDir::separator() + m_customerId;
}

void LogoChecker::parseFromJson(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        return;
    if (!doc.isArray()) {
        qDebug("%s%s%s", "<DISPLAY> ", "The content received from getCustomerLogoUrl is invalid json array. ",
               json.constData());
        return;
    }
    m_logoInfos.clear();
    ++m_generation;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        LogoInfo info;
        info.keyName = o.value("keyName").toString();
        info.clientName = o.value("clientName").toString();
        info.isSucc = o.value("success").toBool(true);
        info.url = o.value("url").toString();
        info.md5 = o.value("md5").toString();
        // The name becomes a file name: only the two logos this client asks for are taken.
        if (!ClientName.contains(info.clientName)) {
            qWarning("%s%s", "<DISPLAY> ", "A logo with an unexpected file name was skipped.");
            continue;
        }
        m_logoInfos.insert(info.clientName, info);
    }
}

void LogoChecker::checkLogo()
{
    qInfo("%s%s", "<DISPLAY> ", qPrintable(tr("Check for custom Logo.")));
    const QString folder = customerFolder();
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    bool current = true;
    for (auto it = m_logoInfos.begin(); it != m_logoInfos.end(); ++it) {
        LogoInfo &info = it.value();
        if (!info.isSucc) {
            qWarning("%s%s", "<DISPLAY> ",
                     qPrintable(tr("Orchestrator cannot generate a customized logo resource download URL.")));
            continue;
        }
        QByteArray bytes;
        if (!folder.isEmpty()) {
            QFile f(folder + QDir::separator() + info.clientName);
            if (f.open(QIODevice::ReadOnly))
                bytes = f.readAll();
        }
        info.pixmap = QPixmap();
        // A cached file that matches but does not load is fetched again like an outdated one.
        if (md5Hex(bytes) == info.md5 && info.pixmap.loadFromData(bytes))
            continue;
        info.pixmap = QPixmap();
        if (!info.url.isEmpty()) {
            downloadLogo(info.url, info.clientName);
            current = false;
        }
    }
    if (current) {
        qInfo("%s%s", "<DISPLAY> ", qPrintable(tr("Custom Logo is up to date.")));
        emit downloadFinished(m_nextStep);
    }
}

void LogoChecker::downloadLogo(const QString &url, const QString &name)
{
    QNetworkRequest req{QUrl(url)};
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", m_customerId.toUtf8());
    req.setTransferTimeout(20000);
    QNetworkReply *reply = m_manager->get(req);
    reply->setProperty("clientName", name);
    reply->setProperty("generation", m_generation);
    connect(reply, &QNetworkReply::finished, this, &LogoChecker::onFinished);
}

void LogoChecker::onFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply == nullptr)
        return;
    reply->deleteLater();
    // A download of a table that has since been cleared or replaced is dropped.
    if (reply->property("generation").toInt() != m_generation)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString name = reply->property("clientName").toString();
    if (!m_logoInfos.contains(name))
        return;
    LogoInfo &info = m_logoInfos[name];
    bool failed = true;
    if (status == 200) {
        const QByteArray bytes = reply->readAll();
        if (md5Hex(bytes) == info.md5) {
            qInfo("%s%s", "<DISPLAY> ", qPrintable(tr("File %1 download successfully.").arg(name)));
            const QString folder = customerFolder();
            if (!folder.isEmpty()) {
                QFile f(folder + QDir::separator() + name);
                if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    f.write(bytes);
            }
            QPixmap pm;
            if (pm.loadFromData(bytes)) {
                setPixmapByName(name, pm);
                failed = false;
            }
        } else {
            qWarning("%s%s", "<DISPLAY> ", qPrintable(tr("MD5 checksum failed on the file %1.").arg(name)));
        }
        if (failed) {
            if (info.retryCount <= 0)
                downloadLogo(info.url, name);
            ++info.retryCount;
        }
    } else {
        if (info.retryCount <= 0)
            downloadLogo(info.url, name);
        ++info.retryCount;
        qWarning("%s%s", "<DISPLAY> ",
                 qPrintable(tr("Failed to download file %1. Error code %2").arg(name).arg(status)));
    }
    checkLogoStatus();
}

void LogoChecker::setPixmapByName(const QString &name, const QPixmap &pixmap)
{
    auto it = m_logoInfos.find(name);
    if (it != m_logoInfos.end())
        it->pixmap = pixmap;
}

void LogoChecker::checkLogoStatus()
{
    for (const LogoInfo &info : m_logoInfos) {
        const bool settled = !info.pixmap.isNull() || info.retryCount > 1 || info.url.isEmpty() || !info.isSucc;
        if (!settled)
            return;
    }
    emit downloadFinished(m_nextStep);
    for (LogoInfo &info : m_logoInfos)
        info.retryCount = 0;
}

void LogoChecker::usingCacheLogo()
{
    m_logoInfos.clear();
    ++m_generation;
    const QString folder = customerFolder();
    for (const QString &name : ClientName) {
        LogoInfo info;
        info.isSucc = true;
        if (!folder.isEmpty())
            info.pixmap.load(folder + QDir::separator() + name);
        m_logoInfos.insert(name, info);
    }
}

QPixmap LogoChecker::logoPixmap(const QString &name) const
{
    const auto it = m_logoInfos.constFind(name);
    if (it == m_logoInfos.constEnd() || !it->isSucc)
        return QPixmap();
    return it->pixmap;
}
