// Util: the free helper functions that both GUI subsystems share. None throws (except the QR
// code renderer's border checks) and each failure gives a fallback value.
#ifndef AEROSPAN_UTIL_H
#define AEROSPAN_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QList>
#include <QString>

class QWidget;

namespace qrcodegen {
class QrCode;
}

// The RSA paddings that the orchestrator offers in its public-key reply.
enum RSAPaddingType {
    PKCS1v15 = 0,
    OAEP_SHA = 1,
};

namespace Util {

struct ProcessInfo {
    pid_t pid = 0;
    QString cmdline;
};

// Device identity and host information.
QString getSerial();
QString getDeviceId();
QString getDistributionId();
QString getCpuArchitecture();
uint32_t getGateway(bool *ok);
QString getNICIp();
QList<ProcessInfo> getProcessInfo();

// Text, address and version utilities.
bool checkIp(const QString &ip);
QString transToReadableBps(qint64 bps, QString &outUnit);
QString trimmedHost(const QString &host);
// The orchestrator's base address: `url` cut just before the first (or last) "/api" of its path,
// unchanged when its path has none. The search starts where the path starts, so a host name
// that begins with "api." is never cut.
int apiPathIndex(const QString &url, bool last);
QString cutBeforeApi(const QString &url, bool last);
// At most `units` UTF-16 units from the start (end) of `text`, one fewer where the cut would
// split a character outside the BMP.
QString leftWhole(const QString &text, int units);
QString rightWhole(const QString &text, int units);
// At most `bytes` bytes of the UTF-8 `text`, fewer where the cut would split a character.
QByteArray utf8LeftWhole(const QByteArray &text, int bytes);
QString GetStringWithLength(const QString &source, int length);
QString GetUrlEncodeStringOfLength(const QString &source, int length);
QString removeUnvisibleUnicode(const QString &src);
bool isTokenValid(const QString &token);
int compareVersion(const QString &ver1, const QString &ver2);
QString readFileContent(const QString &path);
void showOrchKickOff(QWidget *parentWidget, const QString &username);
void showLdapChange(QWidget *parentWidget);

// The SVG document of a QR code symbol: white background, one black path of unit squares,
// a light margin of `border` modules. Throws std::domain_error or std::overflow_error on a
// negative or too large border.
std::string qrCode2SvgString(const qrcodegen::QrCode &qr, int border);

// Credential encryption with the orchestrator's RSA public key.
std::string QNRSAEncrypt(const std::string &src, const std::string &pubKey, bool supportAEPSHA);

// The one masking step for every text the GUI logs that may carry secrets: tokens, one-time
// keys, recovery codes and passwords (encrypted ones too, they can be replayed) become "***",
// in a JSON body at any depth and in form text.
QByteArray maskSecrets(const QByteArray &body);

// The application's text font: the compiled-in family when the build carries it, else the
// system's own family, 9 pt either way (the size the windows' fixed geometry is laid out for).
void setupAppFont();

// Files the GUI reads: tests point these elsewhere.
void setHostFilesForTest(const QString &fstab, const QString &lsbRelease);

// The program folder: the GUI's own, where quiltnet and the agent's files live; tests move it.
QString programDir();
void setProgramDirForTest(const QString &dir);

} // namespace Util

#endif
