// The GUI log: one Qt message handler writes every message to "ui.log" beside the program and
// puts the messages marked "<DISPLAY> " on the log page's model; readers trim the file to 60
// days and load the last 15 days onto the page.
#ifndef AEROSPAN_LOG_H
#define AEROSPAN_LOG_H

#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtGlobal>

class QStandardItemModel;

enum LOG_TYPE {
    ITEM_INFO_WITH_DOT = 0,
    ITEM_NOTICE_WITH_DOT = 1,
    ITEM_ERROR_WITH_DOT = 2,
    ITEM_WARN_WITH_DOT = 3,
    ITEM_TIME = 4,
    ITEM_TITLE = 5,
};

struct LogContent {
    QString text;
    LOG_TYPE type = ITEM_INFO_WITH_DOT;
};
Q_DECLARE_METATYPE(LogContent)

class Log : public QObject {
    Q_OBJECT
public:
    static void messageOut(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    static void setLogModel(QStandardItemModel *model);
    static void writeLog(const QString &line);
    static bool needSaveLog(const QString &line, int days);
    static void clearLog();
    static void getLogContent();
    static void getHisLog();
    static void tranLineToObj(const QString &line);

    // The file's path: the program folder's "ui.log"; tests point it elsewhere.
    static QString logPath();
    static void setLogPath(const QString &path);

    // The most entries the page keeps of this run (the list and the model): the oldest messages
    // go first, the file keeps them all. Without a limit a GUI left running grows by every
    // message it ever shows.
    static int maxEntries;

    static QMutex mutex;
    static QStandardItemModel *m_LogModel;
    static QList<LogContent> m_LogList;
    static QSet<QString> m_LogTitleSet;
    static QSet<QString> m_HisLogTitleSet;

private:
    static QString m_LogPath;
};

#endif
