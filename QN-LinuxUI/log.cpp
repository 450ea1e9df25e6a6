#include "QN-LinuxUI/log.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QStandardItemModel>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <deque>

QMutex Log::mutex;
QStandardItemModel *Log::m_LogModel = nullptr;
QList<LogContent> Log::m_LogList;
QSet<QString> Log::m_LogTitleSet;
QSet<QString> Log::m_HisLogTitleSet;
QString Log::m_LogPath;
int Log::maxEntries = 20000;

namespace {

const QString kMarker = "<DISPLAY> ";

// Trimming reads and rewrites the file; appends of other threads wait for it on this lock,
// which is separate from Log::mutex so that trimming may log its own failure afterwards.
QMutex g_fileMutex;

QStandardItem *itemFor(const LogContent &c)
{
    auto *item = new QStandardItem();
    item->setData(QVariant::fromValue(c), Qt::UserRole + 1);
    return item;
}

LOG_TYPE typeOfRow(QStandardItemModel *model, int row)
{
    return model->item(row)->data(Qt::UserRole + 1).value<LogContent>().type;
}

// Entries kept of `size` under the limit: the oldest go from the end, and with them a message
// or a date title left without the time row that ends every message.
template <typename TypeAt>
int keptEntries(int size, TypeAt typeAt)
{
    int kept = qMin(size, qMax(Log::maxEntries, 0));
    if (kept == size)
        return size;
    while (kept > 0 && typeAt(kept - 1) != ITEM_TIME)
        --kept;
    return kept;
}

void trimModel(QStandardItemModel *model)
{
    const int kept = keptEntries(model->rowCount(), [model](int row) { return typeOfRow(model, row); });
    if (kept < model->rowCount())
        model->removeRows(kept, model->rowCount() - kept);
}

void insertRow(QStandardItemModel *model, int row, const LogContent &c)
{
    // A model left with fewer rows than the position (after an empty history load) stays as
    // it is until the page is refilled from the list.
    if (row > model->rowCount())
        return;
    model->insertRow(row, itemFor(c));
}

// The model is a GUI object: rows change on its thread only. A message of another thread
// reaches it through the event queue, which keeps the order of logging.
void addRowsToModel(const QList<QPair<int, LogContent>> &rows)
{
    QStandardItemModel *model = Log::m_LogModel;
    if (model == nullptr || rows.isEmpty())
        return;
    if (QThread::currentThread() == model->thread()) {
        for (const auto &r : rows)
            insertRow(model, r.first, r.second);
        trimModel(model);
        return;
    }
    QMetaObject::invokeMethod(
        model,
        [model, rows]() {
            if (Log::m_LogModel != model)
                return;
            for (const auto &r : rows)
                insertRow(model, r.first, r.second);
            trimModel(model);
        },
        Qt::QueuedConnection);
}

// While the history loads, rows are staged here and reach the model in one step: inserting
// each row at the top of the model one by one costs seconds for a long file.
std::deque<LogContent> *g_staging = nullptr;

void insertHistoryRow(int row, const LogContent &c)
{
    if (g_staging != nullptr) {
        if (row <= static_cast<int>(g_staging->size()))
            g_staging->insert(g_staging->begin() + row, c);
        return;
    }
    insertRow(Log::m_LogModel, row, c);
}

QString readLine(QFile &f)
{
    QByteArray raw = f.readLine();
    int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    return QString::fromUtf8(raw).trimmed();
}

} // namespace

QString Log::logPath()
{
    if (m_LogPath.isEmpty())
        m_LogPath = QCoreApplication::applicationDirPath() + "/ui.log";
    return m_LogPath;
}

void Log::setLogPath(const QString &path)
{
    m_LogPath = path;
}

void Log::messageOut(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    Q_UNUSED(context);
    // A message raised while this thread is inside the handler (Qt warning about the file, a
    // model signal) would wait for the lock it holds: it goes to standard error instead.
    static thread_local bool inside = false;
    if (inside) {
        fprintf(stderr, "%s\n", qPrintable(msg));
        return;
    }
    struct Guard {
        Guard() { inside = true; }
        ~Guard() { inside = false; }
    } guard;
    const bool marked = msg.contains(kMarker);
    QString text = marked ? msg.mid(kMarker.size()) : msg;
    if (text.isEmpty())
        return;

    QString tag;
    switch (type) {
    case QtWarningMsg:
        tag = "[WARN]";
        break;
    case QtCriticalMsg:
        tag = "[ERROR]";
        break;
    case QtInfoMsg:
        if (text.startsWith("NOTICE")) {
            tag = "[NOTICE]";
            text = text.mid(6);
        } else {
            tag = "[INFO]";
        }
        break;
    default:
        tag = "[DEBUG]";
        break;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString date = now.toString("yyyy-MM-dd");
    const QString time = now.toString("hh:mm:ss");
    const QString line = QString("%1 %2 %3 %4").arg(date, time, tag, text);

    QList<QPair<int, LogContent>> rows;
    QMutexLocker lock(&mutex);
    if (marked && (type == QtWarningMsg || type == QtCriticalMsg || type == QtInfoMsg)) {
        LogContent entry;
        entry.text = text;
        if (type == QtCriticalMsg)
            entry.type = ITEM_ERROR_WITH_DOT;
        else if (type == QtWarningMsg)
            entry.type = ITEM_WARN_WITH_DOT;
        else
            entry.type = msg.contains("NOTICE") ? ITEM_NOTICE_WITH_DOT : ITEM_INFO_WITH_DOT;
        if (!m_LogTitleSet.contains(date)) {
            m_LogTitleSet.insert(date);
            LogContent title{date, ITEM_TITLE};
            m_LogList.insert(0, title);
            rows.append({0, title});
        }
        LogContent timeEntry{time, ITEM_TIME};
        m_LogList.insert(qMin(1, m_LogList.size()), entry);
        m_LogList.insert(qMin(2, m_LogList.size()), timeEntry);
        rows.append({1, entry});
        rows.append({2, timeEntry});
        const int kept = keptEntries(m_LogList.size(), [](int i) { return m_LogList.at(i).type; });
        m_LogList.erase(m_LogList.begin() + kept, m_LogList.end());
        addRowsToModel(rows);
    }
    writeLog(line);
}

void Log::setLogModel(QStandardItemModel *model)
{
    m_LogModel = model;
}

void Log::writeLog(const QString &line)
{
    QMutexLocker fileLock(&g_fileMutex);
    QFile f(logPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&f);
    out.setCodec("UTF-8");
    out << line << "\n";
    out.flush();
    f.close();
}

bool Log::needSaveLog(const QString &line, int days)
{
    const int blank = line.indexOf(' ');
    if (blank < 0)
        return false;
    const QString datePart = line.left(blank).trimmed();
    if (datePart.isEmpty())
        return false;
    const QStringList parts = datePart.split('-');
    if (parts.size() != 3)
        return false;
    const int year = parts[0].toInt();
    const int month = parts[1].toInt();
    const int day = parts[2].toInt();
    if (year < 2021 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    const QDate date(year, month, day);
    if (!date.isValid())
        return false;
    return date.addDays(days) > QDate::currentDate();
}

void Log::clearLog()
{
    bool removeFailed = false;
    {
        QMutexLocker fileLock(&g_fileMutex);
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return;
        QStringList kept;
        bool dropped = false;
        bool fresh = false;
        while (!f.atEnd()) {
            const QString line = readLine(f);
            if (!fresh && !needSaveLog(line, 60)) {
                dropped = true;
                continue;
            }
            fresh = true;
            kept.append(line);
        }
        f.close();
        if (!dropped)
            return;
        if (!QFile::remove(logPath())) {
            removeFailed = true;
        } else {
            QFile out(logPath());
            if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
                return;
            QTextStream ts(&out);
            ts.setCodec("UTF-8");
            for (const QString &l : kept)
                ts << l << "\n";
            ts.flush();
            out.close();
        }
    }
    // Logged only once the file is closed and no lock of the log is held.
    if (removeFailed)
        qCritical("%s%s", "<DISPLAY> ", qPrintable(QObject::tr("Failed to remove old log file")));
}

void Log::getLogContent()
{
    if (m_LogModel == nullptr)
        return;
    QMutexLocker lock(&mutex);
    m_LogModel->clear();
    for (const LogContent &c : m_LogList)
        m_LogModel->appendRow(itemFor(c));
}

void Log::getHisLog()
{
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text) || m_LogModel == nullptr)
        return;
    QMutexLocker lock(&mutex);
    m_LogModel->clear();
    m_HisLogTitleSet.clear();
    std::deque<LogContent> staged;
    g_staging = &staged;
    bool fresh = false;
    while (!f.atEnd()) {
        const QString line = readLine(f);
        if (!fresh) {
            if (!needSaveLog(line, 15))
                continue;
            fresh = true;
        }
        if (line.contains("[NOTICE]") || line.contains("[INFO]") || line.contains("[ERROR]") || line.contains("[WARN]"))
            tranLineToObj(line);
    }
    g_staging = nullptr;
    QList<QStandardItem *> items;
    items.reserve(static_cast<int>(staged.size()));
    for (const LogContent &c : staged)
        items.append(itemFor(c));
    if (!items.isEmpty())
        m_LogModel->appendColumn(items);
    lock.unlock();
    f.close();
}

void Log::tranLineToObj(const QString &line)
{
    int blank = line.indexOf(' ');
    if (blank < 0)
        return;
    const QString date = line.left(blank).trimmed();
    QString rest = line.mid(blank + 1).trimmed();
    if (!m_HisLogTitleSet.contains(date)) {
        m_HisLogTitleSet.insert(date);
        insertHistoryRow(0, LogContent{date, ITEM_TITLE});
    }
    blank = rest.indexOf(' ');
    if (blank < 0)
        return;
    const QString time = rest.left(blank).trimmed();
    rest = rest.mid(blank + 1).trimmed();
    blank = rest.indexOf(' ');
    if (blank < 0)
        return;
    const QString tag = rest.left(blank).trimmed();
    const QString text = rest.mid(blank + 1).trimmed();
    bool known = true;
    LogContent entry{text, ITEM_INFO_WITH_DOT};
    if (tag.contains("[INFO]"))
        entry.type = ITEM_INFO_WITH_DOT;
    else if (tag.contains("[NOTICE]"))
        entry.type = ITEM_NOTICE_WITH_DOT;
    else if (tag.contains("[WARN]"))
        entry.type = ITEM_WARN_WITH_DOT;
    else if (tag.contains("[ERROR]"))
        entry.type = ITEM_ERROR_WITH_DOT;
    else
        known = false;
    if (known)
        insertHistoryRow(1, entry);
    insertHistoryRow(2, LogContent{time, ITEM_TIME});
}
