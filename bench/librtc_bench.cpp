// Access-unit rows per second through the store (encrypted, bound statements, one connection)
// and, in the same run, the same statements on an unkeyed SQLite file through the plain
// library calls. The summary gives each encrypted rate as a share of the unkeyed one. A store
// that does not open, or a failed write or read, is reported and ends the program non-zero.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <sqlite3.h>

#include "bench/bench_report.h"
#include "librtc/rtc_client.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

const int kRows = 200;
std::string g_Dir;

std::string Content(int I)
{
    return "{\"AcsName\":\"acs" + std::to_string(I) + "\",\"Version\":" + std::to_string(I) +
           ",\"IpEntries\":[\"10.0.0.0/8\",\"192.168.0.0/16\"],\"Domains\":[\"example.com\"]}";
}

int NoopStrToConf(QN_AGENT_ACSNAME_CONF *Conf, const char *Str)
{
    (void)Conf;
    (void)Str;
    return 0;
}

// Here the counter holds the rows; the library divides it by the time after the run, and the
// summary reads it from the finished run.
void Rate(benchmark::State &State)
{
    State.SetItemsProcessed(State.iterations() * kRows);
    State.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(State.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_EncryptedWrite(benchmark::State &State)
{
    for (auto _ : State) {
        for (int i = 0; i < kRows; i++) {
            QN_AGENT_ACSNAME_CONF conf;
            memset(&conf, 0, sizeof(conf));
            snprintf(conf.AcsName, sizeof(conf.AcsName), "acs%d", i);
            conf.Version = static_cast<uint64_t>(i);
            if (QN_RtcAcsNameAddPersistentConf(&conf, Content(i).c_str()) != 0)
                State.SkipWithError("write failed");
        }
    }
    Rate(State);
}

void BM_EncryptedRead(benchmark::State &State)
{
    for (auto _ : State) {
        QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
        if (list == nullptr || list->Count != kRows)
            State.SkipWithError("read failed");
        QN_SqliteConfListRelease(list);
    }
    Rate(State);
}

struct Plain {
    sqlite3 *Db = nullptr;
    int Rc = SQLITE_OK;
    Plain()
    {
        std::string path = g_Dir + "/plain.db";
        Rc = sqlite3_open_v2(path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
        if (Rc == SQLITE_OK)
            Rc = sqlite3_exec(Db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        if (Rc == SQLITE_OK)
            Rc = sqlite3_exec(
                Db,
                "CREATE TABLE if not exists accessunit (name TEXT NOT NULL, version TEXT NOT NULL, content TEXT NOT "
                "NULL, PRIMARY KEY (name));",
                nullptr, nullptr, nullptr);
    }
    ~Plain() { sqlite3_close_v2(Db); }
};

Plain *g_Plain = nullptr;

void BM_PlainWrite(benchmark::State &State)
{
    for (auto _ : State) {
        for (int i = 0; i < kRows; i++) {
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(g_Plain->Db, "insert or replace into accessunit values (?1, ?2, ?3);", -1, &stmt,
                               nullptr);
            std::string name = "acs" + std::to_string(i), version = std::to_string(i), content = Content(i);
            sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, version.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, content.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) != SQLITE_DONE)
                State.SkipWithError("write failed");
            sqlite3_finalize(stmt);
        }
    }
    Rate(State);
}

void BM_PlainRead(benchmark::State &State)
{
    for (auto _ : State) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(g_Plain->Db, "select content from accessunit;", -1, &stmt, nullptr);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
            rows++;
        }
        sqlite3_finalize(stmt);
        if (rows != kRows)
            State.SkipWithError("read failed");
    }
    Rate(State);
}

BENCHMARK(BM_EncryptedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

// The store's own log, which says why it did not open.
void PrintLog(const std::string &Path)
{
    FILE *f = fopen(Path.c_str(), "r");
    char line[512];
    bool any = false;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        fprintf(stderr, "  %s", line);
        any = true;
    }
    if (f != nullptr)
        fclose(f);
    if (!any)
        fprintf(stderr, "  (nothing logged)\n");
}

// Runs the benchmarks once both files are open and prints the summary: the exit status.
int Measure(int Rc, const std::string &Db, const std::string &Log, const Plain &Unkeyed, const char *Program)
{
    if (Rc != 0 || !QN_IsPersistentConfEnable()) {
        // A key file that cannot be made switches the store off instead of failing the call.
        fprintf(stderr, "bench_librtc: the encrypted store %s did not open (%s); its log:\n", Db.c_str(),
                Rc != 0 ? strerror(-Rc) : "switched off");
        PrintLog(Log);
        return 1;
    }
    if (Unkeyed.Rc != SQLITE_OK) {
        fprintf(stderr, "bench_librtc: the unkeyed file did not open: %s\n", sqlite3_errstr(Unkeyed.Rc));
        return 1;
    }
    qnbench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\naccess-unit rows per second (%d rows a round):\n", kRows);
    const char *const rows[][3] = {{"write", "BM_EncryptedWrite", "BM_PlainWrite"},
                                   {"read", "BM_EncryptedRead", "BM_PlainRead"}};
    for (const auto &row : rows) {
        const double enc = reporter.Counter(row[1], "rows_per_s"), plain = reporter.Counter(row[2], "rows_per_s");
        if (reporter.Failure(row[1]) != nullptr)
            printf("  %-5s encrypted failed: %s\n", row[0], reporter.Failure(row[1]));
        if (reporter.Failure(row[2]) != nullptr)
            printf("  %-5s unkeyed failed: %s\n", row[0], reporter.Failure(row[2]));
        if (enc > 0 && plain > 0)
            printf("  %-5s encrypted %10.0f  unkeyed %10.0f  ratio %5.2f\n", row[0], enc, plain, enc / plain);
    }
    return reporter.ExitCode(Program);
}

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = getenv("TMPDIR");
    const std::string parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string tmpl = parent + "/librtc_bench.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        fprintf(stderr, "bench_librtc: cannot make a private folder in %s: %s\n", parent.c_str(), strerror(errno));
        return 1;
    }
    g_Dir = tmpl;
    const std::string log = g_Dir + "/qn_agent.log";
    QN_FileLogInit("/dev/null", sizeof("/dev/null") - 1, 0, 0);
    QN_AgentFileLogCtor(log.c_str(), nullptr);
    QN_LibrtcMemModuleRegister();
    QN_DATA_CONTENT_TRANS_OP ops;
    memset(&ops, 0, sizeof(ops));
    ops.AcsNameStrToConf = NoopStrToConf;
    QN_SetDbDataTransOp(&ops);
    QN_SetPersistentConfEnable(TRUE);
    const std::string db = g_Dir + "/PersistentConf.db";
    int rc = QN_SqliteSetDbPath(db.c_str(), nullptr);
    Plain plain;
    g_Plain = &plain;

    benchmark::Initialize(&argc, argv);
    const int status = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : Measure(rc, db, log, plain, argv[0]);
    benchmark::Shutdown();
    g_Plain = nullptr;
    QN_SqliteCloseDbHandle();
    QN_AgentLogDtor();
    QN_LibrtcMemModuleUnregister();
    for (const char *f : {"/PersistentConf.db", "/PersistentConf.db.key", "/plain.db", "/qn_agent.log"})
        unlink((g_Dir + f).c_str());
    rmdir(g_Dir.c_str());
    QN_FileLogRelease();
    return status;
}
