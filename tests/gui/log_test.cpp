// The GUI log: line format, log-page entries, freshness, trimming and the history load.
#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QStandardItemModel>
#include <QTest>
#include <QThread>

#include "QN-LinuxUI/log.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Runs messages through Log::messageOut and compares the two places they end up: the log file,
// read back by lines(), and the page model, read by row(). Log keeps its entry list, title set and
// model pointer in static members, so SetUp empties them and attaches a new model before the
// handler is installed. The clearing and history tests go the other way: they write a file first,
// call Log, then look at what is left or shown. The freshness rule is tested without the fixture,
// since it depends on its two arguments and today's date.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(Log::logPath());
        Log::m_LogList.clear();
        Log::m_LogTitleSet.clear();
        Log::setLogModel(&model);
        qInstallMessageHandler(Log::messageOut);
    }
    void TearDown() override
    {
        // The handler goes before the model, so no message can reach Log while it is being
        // detached. The model dies with the fixture, and a pointer left in Log would dangle.
        qInstallMessageHandler(nullptr);
        Log::setLogModel(nullptr);
    }
    QStringList lines() const { return guitest::readFile(Log::logPath()).split('\n', Qt::SkipEmptyParts); }
    // item(i) is null for a row that does not exist, so check rowCount() or wait for the row
    // before calling this.
    LogContent row(int i) const { return model.item(i)->data(Qt::UserRole + 1).value<LogContent>(); }

    QStandardItemModel model;
};

QString daysAgo(int n)
{
    return QDate::currentDate().addDays(-n).toString("yyyy-MM-dd");
}

} // namespace

TEST_F(LogTest, LinesTagsAndPageEntries)
{
    // Seven messages follow but five reach the file: the bare "<DISPLAY> " tag and the empty
    // warning leave no line.
    qInfo("%s%s", "<DISPLAY> ", "NOTICE Connected");
    qCritical("%s%s", "<DISPLAY> ", "x");
    qDebug("%s%s", "<DISPLAY> ", "debug text");
    qInfo("NOTICE plain");
    qInfo("%s%s", "<DISPLAY> ", "in the NOTICE middle");
    qInfo("<DISPLAY> ");
    qWarning("%s", "");

    const QStringList l = lines();
    ASSERT_EQ(l.size(), 5);
    // The leading word NOTICE becomes the tag and the space after it stays with the text, hence
    // two spaces here and " Connected" on the page.
    EXPECT_TRUE(l[0].endsWith("[NOTICE]  Connected")) << l[0].toStdString();
    EXPECT_TRUE(l[0].startsWith(QDate::currentDate().toString("yyyy-MM-dd") + " "));
    EXPECT_TRUE(l[1].endsWith("[ERROR] x"));
    EXPECT_TRUE(l[2].endsWith("[DEBUG] debug text"));
    EXPECT_TRUE(l[3].endsWith("[NOTICE]  plain"));
    // NOTICE counts as a tag only at the start of the text; in the middle the line stays [INFO],
    // though the page still shows it as a notice entry.
    EXPECT_TRUE(l[4].endsWith("[INFO] in the NOTICE middle"));

    // Page: title, then newest message above its time.
    ASSERT_EQ(model.rowCount(), 7);
    // Seven rows are one date title plus a message and a time for each of three messages. The
    // debug text, the untagged "plain" and the two empty ones get no rows.
    EXPECT_EQ(row(0).type, ITEM_TITLE);
    EXPECT_EQ(row(1).type, ITEM_NOTICE_WITH_DOT);
    EXPECT_EQ(row(1).text, "in the NOTICE middle");
    EXPECT_EQ(row(2).type, ITEM_TIME);
    EXPECT_EQ(row(3).type, ITEM_ERROR_WITH_DOT);
    EXPECT_EQ(row(3).text, "x");
    EXPECT_EQ(row(5).type, ITEM_NOTICE_WITH_DOT);
    EXPECT_EQ(row(5).text, " Connected");
    EXPECT_EQ(Log::m_LogList.size(), 7);
}

TEST_F(LogTest, OtherThreadsReachTheModelOnTheGuiThread)
{
    QThread *t = QThread::create([]() {
        for (int i = 0; i < 20; ++i)
            qWarning("%s%d", "<DISPLAY> ", i);
    });
    t->start();
    // The worker must have ended before the delete, because destroying a running QThread aborts
    // the program.
    t->wait();
    delete t;
    EXPECT_TRUE(guitest::waitFor([this]() { return model.rowCount() == 41; }));
    // Twenty messages make 1 + 20 * 2 = 41 rows, and the last one sent, 19, stands right under the
    // title.
    EXPECT_EQ(row(1).text, "19");
    EXPECT_EQ(lines().size(), 20);
}

// The page keeps the newest messages of the run under its limit, whole (a message with its time)
// and under their date; the file keeps every line.
TEST_F(LogTest, PageKeepsTheNewestEntriesUnderItsLimit)
{
    const int saved = Log::maxEntries;
    // With a limit of 10 the title and four pairs fit, 1 + 4 * 2 = 9; a fifth pair would make 11,
    // so the page stops at 9 rather than split a pair.
    Log::maxEntries = 10;
    for (int i = 0; i < 12; ++i)
        qInfo("%s%d", "<DISPLAY> ", i);
    QThread *t = QThread::create([]() { qWarning("%s%s", "<DISPLAY> ", "from another thread"); });
    t->start();
    t->wait();
    delete t;
    ASSERT_TRUE(guitest::waitFor([this]() { return row(1).text == "from another thread"; }));
    Log::maxEntries = saved;

    const QStringList expected = {QDate::currentDate().toString("yyyy-MM-dd"), "from another thread", "11", "10", "9"};
    ASSERT_EQ(Log::m_LogList.size(), 9);
    ASSERT_EQ(model.rowCount(), 9);
    for (int i = 0; i < 9; ++i) {
        const LogContent fromList = Log::m_LogList.at(i);
        EXPECT_EQ(row(i).text, fromList.text) << i;
        EXPECT_EQ(row(i).type, i == 0 ? ITEM_TITLE : (i % 2 == 0 ? ITEM_TIME : fromList.type)) << i;
        // Odd rows are messages and even rows above 0 are times. Row 0 maps to expected[0], the
        // date, and row 7 to expected[4], "9"; times are not compared with a fixed text.
        if (i == 0 || i % 2 == 1) {
            EXPECT_EQ(fromList.text, expected.at((i + 1) / 2)) << i;
        }
    }
    EXPECT_EQ(lines().size(), 13);
}

TEST(LogFresh, NeedSaveLog)
{
    // The limit is exclusive: 59 days old passes a limit of 60, 60 days old does not, and a future
    // date passes. 100000 days reach back centuries, so the 2020 line is refused for something
    // other than its age, and 2024-02-30 because no such day exists.
    const struct {
        QString line;
        int days;
        bool fresh;
    } cases[] = {
        {daysAgo(59) + " 10:00:00 [INFO] a", 60, true},
        {daysAgo(60) + " 10:00:00 [INFO] a", 60, false},
        {daysAgo(-3) + " 10:00:00 [INFO] a", 60, true},
        {"2020-12-31 10:00:00 [INFO] a", 100000, false},
        {"2024-02-30 10:00:00 [INFO] a", 100000, false},
        {"", 60, false},
        {"nodate", 60, false},
        {"2024-1 x", 100000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Log::needSaveLog(c.line, c.days), c.fresh) << c.line.toStdString();
}

TEST_F(LogTest, ClearLogKeepsFromFirstFreshLine)
{
    const QString stale = daysAgo(90) + " 01:00:00 [INFO] old";
    const QString fresh = daysAgo(1) + " 01:00:00 [INFO] new";
    guitest::writeFile(Log::logPath(), (fresh + "\n" + stale + "\n").toUtf8());
    Log::clearLog();
    EXPECT_EQ(lines(), (QStringList{fresh, stale})) << "a fresh first line leaves the file unchanged";

    // Everything before the first fresh line goes, including the undated continuation; the stale
    // line after it stays, because lines are not judged one by one once a fresh one is found.
    guitest::writeFile(Log::logPath(), (stale + "\ncontinuation\n" + fresh + "\n" + stale + "\n").toUtf8());
    Log::clearLog();
    EXPECT_EQ(lines(), (QStringList{fresh, stale}));

    // With no fresh line at all the file is emptied but not deleted.
    guitest::writeFile(Log::logPath(), (stale + "\n" + stale + "\n").toUtf8());
    Log::clearLog();
    EXPECT_TRUE(QFile::exists(Log::logPath()));
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(LogTest, HistoryShowsFifteenDaysNewestFirst)
{
    // The 20-day-old line and the DEBUG line are left out. The two others fall on different dates,
    // so each brings a title, a text and a time: six rows.
    const QString text = daysAgo(20) + " 01:00:00 [INFO] too old\n" + daysAgo(2) + " 08:00:00 [INFO] first\n" +
                         daysAgo(2) + " 09:00:00 [DEBUG] hidden\n" + daysAgo(1) + " 10:00:00 [ERROR] second\n";
    guitest::writeFile(Log::logPath(), text.toUtf8());
    Log::getHisLog();
    ASSERT_EQ(model.rowCount(), 6);
    EXPECT_EQ(row(0).text, daysAgo(1));
    EXPECT_EQ(row(1).text, "second");
    EXPECT_EQ(row(1).type, ITEM_ERROR_WITH_DOT);
    EXPECT_EQ(row(2).text, "10:00:00");
    EXPECT_EQ(row(3).text, daysAgo(2));
    EXPECT_EQ(row(4).text, "first");

    // Loading again replaces the rows of the previous load, and getLogContent() then puts this
    // run's own entries back in the model.
    guitest::writeFile(Log::logPath(), (daysAgo(30) + " 01:00:00 [INFO] x\n").toUtf8());
    Log::getHisLog();
    EXPECT_EQ(model.rowCount(), 0);
    Log::getLogContent();
    EXPECT_EQ(model.rowCount(), Log::m_LogList.size());
}
