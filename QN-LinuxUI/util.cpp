// Text, address and version utilities of Util, the orchestrator notices and the log masking.
#include "QN-LinuxUI/util.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegExp>
#include <QUrlQuery>

#include "QN-LinuxUI/commondialogs.h"

namespace {

// Units of the character that starts at `i`: 2 for a surrogate pair, else 1 (a lone surrogate
// counts as the one unit it is).
int charUnits(const QString &text, int i)
{
    return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
}

// The budget weighs code units, but a character outside the BMP fits whole or not at all: half
// of a surrogate pair shows as "?" wherever the text goes (a label, a percent-encoded URI).
QString cutToBudget(const QString &source, int length, int (*weight)(ushort))
{
    int sum = 0;
    for (int i = 0; i < source.size();) {
        const int units = charUnits(source, i);
        for (int k = 0; k < units; ++k)
            sum += weight(source[i + k].unicode());
        if (sum > length)
            return source.left(i) + "...";
        i += units;
    }
    return source;
}

int displayWeight(ushort u)
{
    return (u >= 1 && u <= 254) ? 1 : 2;
}

int urlWeight(ushort u)
{
    const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    return alnum ? 1 : 9;
}

void showNotice(QWidget *parentWidget, const QString &text)
{
    CommonTipsDialog dlg(parentWidget);
    dlg.setContentText(text);
    if (QLocale().language() == QLocale::Chinese)
        dlg.setFixedWidth(248);
    else
        dlg.setFixedSize(248, 150);
    dlg.exec();
}

bool isSecretKey(const QString &key)
{
    const QString k = key.toLower();
    return k.contains("token") || k.contains("password") || k.contains("auth-header") || k == "otpkey" ||
           k.contains("recovercode") || k == "encryptaccountname";
}

QJsonValue maskValue(const QJsonValue &v);

QJsonObject maskObject(const QJsonObject &o)
{
    QJsonObject out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), isSecretKey(it.key()) ? QJsonValue("***") : maskValue(it.value()));
    return out;
}

QJsonValue maskValue(const QJsonValue &v)
{
    if (v.isObject())
        return maskObject(v.toObject());
    if (v.isArray()) {
        QJsonArray a;
        for (const QJsonValue &e : v.toArray())
            a.append(maskValue(e));
        return a;
    }
    return v;
}

} // namespace

namespace Util {

bool checkIp(const QString &ip)
{
    static const QRegExp re("^(\\d{1,2}|1\\d\\d|2[0-4]\\d|25[0-5])\\.(\\d{1,2}|1\\d\\d|2[0-4]\\d|25[0-5])\\."
                            "(\\d{1,2}|1\\d\\d|2[0-4]\\d|25[0-5])\\.(\\d{1,2}|1\\d\\d|2[0-4]\\d|25[0-5])$");
    return re.exactMatch(ip);
}

QString transToReadableBps(qint64 bps, QString &outUnit)
{
    static const char *const units[] = {"Kbps", "Mbps", "Gbps"};
    double v = bps / 1000.0;
    outUnit = units[0];
    for (int i = 2; i >= 0; --i) {
        const double scale = i == 2 ? 1e6 : (i == 1 ? 1e3 : 1.0);
        if (v / scale > 1.0) {
            outUnit = units[i];
            v /= scale;
            break;
        }
    }
    return QString::number(v, 'f', 1);
}

QString trimmedHost(const QString &host)
{
    // An IPv6 literal stands in brackets before its port: its own colons are no port separator.
    if (host.startsWith('[')) {
        const int close = host.indexOf(']');
        if (close > 0)
            return host.mid(1, close - 1);
    }
    const int pos = host.indexOf(':');
    return pos < 0 ? host : host.left(pos);
}

int apiPathIndex(const QString &url, bool last)
{
    const int scheme = url.indexOf("://");
    const int path = url.indexOf('/', scheme < 0 ? 0 : scheme + 3);
    if (path < 0)
        return -1;
    const int first = url.indexOf("/api", path);
    if (!last || first < 0)
        return first;
    return url.lastIndexOf("/api");
}

QString cutBeforeApi(const QString &url, bool last)
{
    const int api = apiPathIndex(url, last);
    return api < 0 ? url : url.left(api);
}

QString leftWhole(const QString &text, int units)
{
    if (units >= text.size())
        return text;
    if (units <= 0)
        return QString();
    return text.left(text[units].isLowSurrogate() && text[units - 1].isHighSurrogate() ? units - 1 : units);
}

QString rightWhole(const QString &text, int units)
{
    if (units >= text.size())
        return text;
    if (units <= 0)
        return QString();
    const int from = text.size() - units;
    return text.right(text[from].isLowSurrogate() && text[from - 1].isHighSurrogate() ? units - 1 : units);
}

QByteArray utf8LeftWhole(const QByteArray &text, int bytes)
{
    if (bytes >= text.size())
        return text;
    if (bytes <= 0)
        return QByteArray();
    int cut = bytes;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that the
    // cut splits; bytes that are not UTF-8 are cut where they fall.
    while (cut > 0 && bytes - cut < 3 && (static_cast<uchar>(text[cut]) & 0xC0) == 0x80)
        --cut;
    if (cut == bytes || (static_cast<uchar>(text[cut]) & 0xC0) != 0xC0)
        return text.left(bytes);
    return text.left(cut);
}

QString GetStringWithLength(const QString &source, int length)
{
    return cutToBudget(source, length, displayWeight);
}

QString GetUrlEncodeStringOfLength(const QString &source, int length)
{
    return cutToBudget(source, length, urlWeight);
}

QString removeUnvisibleUnicode(const QString &src)
{
    QString out;
    out.reserve(src.size());
    for (const QChar c : src) {
        const ushort u = c.unicode();
        if (u <= 0x1F || (u >= 0x7F && u <= 0x9F))
            continue;
        out.append(c);
    }
    return out.trimmed();
}

bool isTokenValid(const QString &token)
{
    for (const QChar c : token) {
        if (!c.isLetterOrNumber())
            return false;
    }
    return true;
}

int compareVersion(const QString &ver1, const QString &ver2)
{
    if (ver1 == ver2)
        return 0;
    const QStringList a = ver1.split('.');
    const QStringList b = ver2.split('.');
    if (a.size() != b.size())
        return a.size() > b.size() ? 1 : -1;
    for (int i = 0; i < a.size(); ++i) {
        const qint32 x = static_cast<qint32>(a[i].toUInt());
        const qint32 y = static_cast<qint32>(b[i].toUInt());
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

QString readFileContent(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QByteArray raw = f.readAll();
    f.close();
    const int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    return QString::fromUtf8(raw).trimmed();
}

void showOrchKickOff(QWidget *parentWidget, const QString &username)
{
    showNotice(parentWidget, QObject::tr("The account %1 logged into your device has been forcibly logged out on "
                                         "Orchestrator. For more details, please contact the network administrator.")
                                 .arg(username));
}

void showLdapChange(QWidget *parentWidget)
{
    showNotice(parentWidget, QObject::tr("The extension property of your account has changed. Please log in again. "
                                         "If you have any queries, please contact the administrator."));
}

QByteArray maskSecrets(const QByteArray &body)
{
    if (body.isEmpty())
        return body;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject())
        return QJsonDocument(maskObject(doc.object())).toJson(QJsonDocument::Compact);
    if (err.error == QJsonParseError::NoError && doc.isArray())
        return QJsonDocument(maskValue(doc.array()).toArray()).toJson(QJsonDocument::Compact);
    // Form text: key=value pairs joined by "&".
    if (!body.contains('=') || body.contains('{'))
        return body;
    QList<QByteArray> pairs = body.split('&');
    for (QByteArray &p : pairs) {
        const int eq = p.indexOf('=');
        if (eq > 0 && isSecretKey(QString::fromUtf8(p.left(eq))))
            p = p.left(eq + 1) + "***";
    }
    return pairs.join('&');
}

void setupAppFont()
{
    // The font is optional: a build without it keeps the system's family (adding a missing
    // resource fails quietly, -1).
    QFont font = QApplication::font();
    const int id = QFontDatabase::addApplicationFont(":/AeroSpan/res/font/NotoSansSC-Regular.otf");
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (!families.isEmpty())
        font.setFamily(families.first());
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    QApplication::setFont(font);
}

} // namespace Util
