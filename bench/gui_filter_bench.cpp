// The main window's IP-filter steps on a document of 100,000 entries per list (cleaning, adding
// the comm servers, MD5, writing filterConfig.conf) beside a plain QJsonDocument parse and
// compact write of the same document (the baseline of the ratio).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/util.h"

namespace {

QString g_dir;
QByteArray g_doc;
DlgMain *g_win = nullptr;

void makeDocument()
{
    QJsonArray white;
    QJsonArray black;
    for (int i = 0; i < 100000; ++i) {
        // One entry in ten repeats an earlier one, as a server's list may.
        const int n = i % 10 == 9 ? i - 1 : i;
        white.append(QString("10.%1.%2.0/24").arg((n >> 8) & 255).arg(n & 255));
        black.append(QString("172.%1.%2.%3").arg(16 + (n >> 16)).arg((n >> 8) & 255).arg(n & 255));
    }
    QJsonObject obj{{"ipSetMode", 0}, {"whiteIpSet", white}, {"blackIpSet", black}, {"code", 0}};
    g_doc = QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

void BM_PlainJsonParseWrite(benchmark::State &state)
{
    for (auto _ : state) {
        const QJsonDocument doc = QJsonDocument::fromJson(g_doc);
        const QByteArray out = doc.toJson(QJsonDocument::Compact);
        QFile f(g_dir + "/plain.json");
        if (!f.open(QIODevice::WriteOnly))
            abort();
        f.write(out + "\n");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_PlainJsonParseWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilterSteps(benchmark::State &state)
{
    g_win->setCommServIp({"198.51.100.7", "198.51.100.8", "172.16.0.1"});
    for (auto _ : state) {
        g_win->setFilterJsonRaw(g_doc);
        g_win->_removeDuplicatesJson();
        g_win->_rebuildFilterJson();
        const QByteArray md5 = QCryptographicHash::hash(g_win->filterJsonRaw(), QCryptographicHash::Md5).toHex();
        if (!g_win->saveFilter(g_win->filterJsonRaw()))
            abort();
        benchmark::DoNotOptimize(md5.size());
    }
}
BENCHMARK(BM_FilterSteps)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/qn-gui-filter-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    QApplication app(argc, argv);
    Util::setProgramDirForTest(g_dir);
    makeDocument();
    // The window's own first connect attempt fails at once: no orchestrator is configured.
    g_win = new DlgMain();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete g_win;
    QDir(g_dir).removeRecursively();
    return 0;
}
