// The compiled-in pictures: every one the GUI's sources name exists and loads, so no window
// shows an empty icon area.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "QN-LinuxUI/util.h"
#include "test_gui_paths.h"

namespace {

const QString kPrefix = QStringLiteral(":/AeroSpan/res/");

// Arguments of every call to `helper` that end in a quoted name: the icon names that the helper
// joins to a resource path.
QStringList lastQuotedArguments(const QString &source, const QString &helper)
{
    QStringList names;
    QRegularExpression call(QRegularExpression::escape(helper) + R"re(\([^;]*"([^"]+)"\s*\))re");
    for (auto it = call.globalMatch(source); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

struct Named {
    QString path;  // resource path, or a pattern with %2
    QString where; // file:line
};

} // namespace

TEST(GuiResources, EveryPictureTheSourcesNameLoads)
{
    const QString root = QStringLiteral(QN_GUI_SOURCE_DIR);
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    QList<Named> named;
    QStringList buttonIcons; // the %2 of the window buttons' style sheets
    QStringList toolIcons;   // joined to the bare prefix by the menu buttons
    bool barePrefix = false;
    const QRegularExpression resource(QRegularExpression::escape(kPrefix) + R"re([^)"\s;]*)re");
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(f.readAll());
        buttonIcons << lastQuotedArguments(text, "makeIconButton");
        toolIcons << lastQuotedArguments(text, "makeToolButton");
        for (auto m = resource.globalMatch(text); m.hasNext();) {
            const QRegularExpressionMatch hit = m.next();
            const QString where =
                QString("%1:%2").arg(path.mid(root.size() + 1)).arg(text.left(hit.capturedStart()).count('\n') + 1);
            if (hit.captured() == kPrefix)
                barePrefix = true;
            else
                named.append({hit.captured(), where});
        }
    }
    ASSERT_GT(named.size(), 40) << "the GUI's sources were not found under " << root.toStdString();

    QList<Named> pictures;
    for (const Named &n : named) {
        if (n.path.endsWith(".otf"))
            continue; // the font: not shipped, see AppFontFallsBackToTheSystemFamily
        if (!n.path.contains("%2")) {
            pictures.append(n);
            continue;
        }
        EXPECT_FALSE(buttonIcons.isEmpty()) << n.where.toStdString() << ": no names found for " << n.path.toStdString();
        for (const QString &icon : buttonIcons)
            pictures.append({QString(n.path).replace("%2", icon), n.where + " (" + icon + ")"});
    }
    if (barePrefix) {
        EXPECT_FALSE(toolIcons.isEmpty())
            << "a picture name is joined to " << kPrefix.toStdString() << " but no menu button names one";
    }
    for (const QString &icon : toolIcons)
        pictures.append({kPrefix + icon, "makeToolButton " + icon});

    QStringList broken;
    QSet<QString> seen;
    for (const Named &p : pictures) {
        if (seen.contains(p.path))
            continue;
        seen.insert(p.path);
        if (!QFile::exists(p.path))
            broken << p.where + ": missing " + p.path;
        else if (QPixmap(p.path).isNull() || QIcon(p.path).pixmap(16, 16).isNull())
            broken << p.where + ": does not load " + p.path;
    }
    EXPECT_TRUE(broken.isEmpty()) << broken.join("\n").toStdString();
}

// The program's font is not shipped: asking for it keeps the system's family, at the size the
// windows are laid out for, without a word in the log.
TEST(GuiResources, AppFontFallsBackToTheSystemFamily)
{
    QFile util(QStringLiteral(QN_GUI_SOURCE_DIR "/util.cpp"));
    ASSERT_TRUE(util.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch font =
        QRegularExpression(QRegularExpression::escape(kPrefix) + R"([^"]*\.otf)").match(QString(util.readAll()));
    ASSERT_TRUE(font.hasMatch());
    EXPECT_FALSE(QFile::exists(font.captured()));

    const QFont before = QApplication::font();
    static QStringList messages;
    messages.clear();
    QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) { messages << msg; });
    Util::setupAppFont();
    qInstallMessageHandler(previous);
    const QFont after = QApplication::font();
    QApplication::setFont(before);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    EXPECT_EQ(after.family(), before.family());
    EXPECT_EQ(after.pointSize(), 9);
}
