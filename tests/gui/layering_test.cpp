// The GUI's inner layering: pages and child dialogs get what they need when they are made and
// ask their dialog through signals; none reaches up by casting a parent to a dialog class.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include "test_gui_paths.h"

TEST(GuiLayers, NoWidgetCastsUpToADialog)
{
    const QString root = QStringLiteral(QN_GUI_SOURCE_DIR);
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    QStringList casts;
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains("qobject_cast<Dlg"))
                casts << QString("%1:%2").arg(path.mid(root.size() + 1)).arg(i + 1);
        }
    }
    EXPECT_GT(files, 50) << "the GUI's sources were not found under " << root.toStdString();
    EXPECT_TRUE(casts.isEmpty()) << casts.join("\n").toStdString();
}
