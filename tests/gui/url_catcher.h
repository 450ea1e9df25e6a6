// Catches the addresses of a scheme that the GUI hands to the desktop (QDesktopServices::openUrl)
// instead of letting them reach the desktop's browser.
#ifndef QN_TEST_GUI_URL_CATCHER_H
#define QN_TEST_GUI_URL_CATCHER_H

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace guitest {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(const QString &scheme = "https") : scheme_(scheme)
    {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }

private:
    QString scheme_;
};

} // namespace guitest

#endif
