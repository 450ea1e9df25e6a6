// The GUI log's readers on a 200,000-line ui.log beside a plain QFile read of the same file
// (the baseline of the ratio): trimming (nothing stale, so the file is only read) and the
// history load into a model.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTextStream>

#include "QN-LinuxUI/log.h"

namespace {

QString g_path;

void makeLog()
{
    char tmpl[] = "/tmp/qn-gui-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    g_path = QString(tmpl) + "/ui.log";
    QFile f(g_path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
        abort();
    QTextStream out(&f);
    const char *tags[] = {"[INFO]", "[DEBUG]", "[WARN]", "[ERROR]", "[NOTICE]"};
    for (int i = 0; i < 200000; ++i) {
        const QString date = QDate::currentDate().addDays(-(10 - i / 20000)).toString("yyyy-MM-dd");
        out << date << " 12:00:" << QString::number(i % 60).rightJustified(2, '0') << " " << tags[i % 5]
            << " connection step " << i << " of the benchmark log\n";
    }
    Log::setLogPath(g_path);
}

void BM_QFileRead(benchmark::State &state)
{
    for (auto _ : state) {
        QFile f(g_path);
        f.open(QIODevice::ReadOnly | QIODevice::Text);
        qint64 lines = 0;
        while (!f.atEnd()) {
            f.readLine();
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_QFileRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogClearLog(benchmark::State &state)
{
    for (auto _ : state)
        Log::clearLog();
}
BENCHMARK(BM_LogClearLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogGetHisLog(benchmark::State &state)
{
    QStandardItemModel model;
    Log::setLogModel(&model);
    for (auto _ : state) {
        Log::getHisLog();
        benchmark::DoNotOptimize(model.rowCount());
    }
    Log::setLogModel(nullptr);
}
BENCHMARK(BM_LogGetHisLog)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    makeLog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    QDir(QFileInfo(g_path).absolutePath()).removeRecursively();
    return 0;
}
