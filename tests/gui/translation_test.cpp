// The Chinese catalogue: every text the GUI's sources mark for translation has its entry in the
// compiled catalogue, and the orchestrator's notices show in Chinese with it.
#include <functional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QTranslator>
#include <QXmlStreamReader>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/util.h"
#include "tests/gui/gui_test_env.h"
#include "test_gui_paths.h"

namespace {

// One marked text. The context, source and comment together form the key that QTranslator looks
// up, so they are kept exactly as extracted; the place of use serves only the failure report.
struct Marked {
    QString context;
    QString source;
    QString comment;
    QString where; // file:line of the first use
};

// What lupdate extracts from the GUI's sources: the texts as Qt looks them up at run time.
QList<Marked> extractMarkedTexts(QString *error)
{
    const QString ts = guitest::tmpDir() + "/extracted.ts";
    // lupdate updates an existing .ts file in place, and the open below would succeed on a stale
    // one, so a file left by an earlier run goes first.
    QFile::remove(ts);
    const QString sources = QStringLiteral(QN_GUI_SOURCE_DIR);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Absolute locations give each use its full line number. Relative ones would give offsets,
    // which the report could not print as they are.
    p.start(QStringLiteral(QN_LUPDATE), {"-I", QDir(sources).absoluteFilePath(".."), "-recursive", sources,
                                         "-extensions", "cpp,h", "-no-obsolete", "-locations", "absolute", "-ts", ts});
    // waitForFinished() is false on a timeout (two minutes) and also when the program could not
    // start, so a missing lupdate ends here too.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = "lupdate failed: " + QString::fromUtf8(p.readAll());
        return {};
    }
    QFile f(ts);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = "lupdate wrote no " + ts;
        return {};
    }
    QList<Marked> out;
    QXmlStreamReader xml(&f);
    QString context;
    // The context and the message are carried from element to element: a context's name comes
    // before its messages, and a message's source and comment come before its translation.
    Marked m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QStringRef name = xml.name();
        if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starting from empty fields keeps a message without a comment from inheriting the
            // comment or place of the one before it.
            m = Marked{context, QString(), QString(), QString()};
        } else if (name == QLatin1String("location") && m.where.isEmpty()) {
            const QString file = xml.attributes().value("filename").toString();
            m.where = QFileInfo(QFileInfo(ts).dir(), file).fileName() + ":" + xml.attributes().value("line").toString();
        } else if (name == QLatin1String("source")) {
            m.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            m.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            // The translation element closes the record even when its text is empty, because a
            // fresh extraction holds no translations yet.
            out.append(m);
        }
    }
    // A parse error also ends the loop, so the list may then be partial; the caller has to look at
    // the error before it uses the list.
    if (xml.hasError())
        *error = "unreadable lupdate output: " + xml.errorString();
    return out;
}

// Shows a notice under the Chinese catalogue and locale and returns the texts of its labels.
QStringList noticeTexts(const std::function<void()> &show)
{
    QStringList texts;
    QTimer closer;
    closer.setInterval(50);
    // The notice is expected to block inside show() in its own event loop. This timer ticks in
    // that loop, reads the labels once the tips dialog is the active modal widget, and rejects it
    // so that show() returns.
    QObject::connect(&closer, &QTimer::timeout, [&]() {
        if (auto *d = qobject_cast<CommonTipsDialog *>(QApplication::activeModalWidget())) {
            closer.stop();
            for (const QLabel *l : d->findChildren<QLabel *>())
                texts << l->text();
            d->reject();
        }
    });
    closer.start();
    show();
    return texts;
}

} // namespace

TEST(GuiTranslations, EveryMarkedTextHasAChineseEntry)
{
    QString error;
    const QList<Marked> marked = extractMarkedTexts(&error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // With an empty or nearly empty list the loop below would find nothing missing and pass, so a
    // minimum count is required first.
    ASSERT_GT(marked.size(), 200) << "lupdate found too few texts under " << QN_GUI_SOURCE_DIR;

    QTranslator translator;
    ASSERT_TRUE(translator.load(":/AeroSpan/zh_CN.qm"));
    QStringList missing;
    for (const Marked &m : marked) {
        const QByteArray comment = m.comment.toUtf8();
        // The translator is asked directly, without being installed, so a text with no entry comes
        // back empty instead of falling back to the English source.
        const QString zh = translator.translate(m.context.toUtf8().constData(), m.source.toUtf8().constData(),
                                                comment.isEmpty() ? nullptr : comment.constData());
        if (zh.isEmpty())
            missing << QString("%1 [%2] \"%3\"").arg(m.where, m.context, m.source);
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " texts without a Chinese entry in zh_CN.ts:\n"
                                   << missing.join('\n').toStdString();
}

TEST(GuiTranslations, OrchestratorNoticesShowInChinese)
{
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/AeroSpan/zh_CN.qm"));
    // The translator has to be installed before the notices are built, and removed before this
    // local object goes out of scope.
    QCoreApplication::installTranslator(&translator);
    const QStringList kickOff = noticeTexts([] { Util::showOrchKickOff(nullptr, "alice"); });
    const QStringList ldap = noticeTexts([] { Util::showLdapChange(nullptr); });
    QCoreApplication::removeTranslator(&translator);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // contains() on a string list compares whole elements, so one label has to hold exactly this
    // sentence, with the user name filled in.
    EXPECT_TRUE(kickOff.contains(QString::fromUtf8("登录您设备的账号 alice 已在 Orchestrator 上被强制退出登录。"
                                                   "详情请联系网络管理员。")))
        << kickOff.join(" | ").toStdString();
    EXPECT_TRUE(ldap.contains(QString::fromUtf8("您账号的扩展属性已变更，请重新登录。如有疑问，请联系管理员。")))
        << ldap.join(" | ").toStdString();
}
