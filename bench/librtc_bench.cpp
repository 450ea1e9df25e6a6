// Access-unit rows per second through the store (encrypted, bound statements, one connection)
// and, in the same run, the same statements on an unkeyed SQLite file through the plain
// library calls. The summary gives each encrypted rate as a share of the unkeyed one.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include <sqlite3.h>

#include "librtc/rtc_client.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

const int kRows = 200;
std::map<std::string, double> g_Rates;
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

void Rate(benchmark::State &State, const char *Name)
{
    State.SetItemsProcessed(State.iterations() * kRows);
    State.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(State.iterations()) * kRows, benchmark::Counter::kIsRate);
    g_Rates[Name] = State.counters["rows_per_s"];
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
    Rate(State, "write encrypted");
}

void BM_EncryptedRead(benchmark::State &State)
{
    for (auto _ : State) {
        QN_PersistentConfList *list = QN_SqliteGetAcsUnitConf();
        if (list == nullptr || list->Count != kRows)
            State.SkipWithError("read failed");
        QN_SqliteConfListRelease(list);
    }
    Rate(State, "read encrypted");
}

struct Plain {
    sqlite3 *Db = nullptr;
    Plain()
    {
        std::string path = g_Dir + "/plain.db";
        sqlite3_open_v2(path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_exec(Db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(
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
    Rate(State, "write unkeyed");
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
    Rate(State, "read unkeyed");
}

BENCHMARK(BM_EncryptedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/librtc_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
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
    int rc = QN_SqliteSetDbPath((g_Dir + "/PersistentConf.db").c_str(), nullptr);
    Plain plain;
    g_Plain = &plain;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (rc == 0)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\naccess-unit rows per second (%d rows a round):\n", kRows);
    for (const char *op : {"write", "read"}) {
        double enc = g_Rates[std::string(op) + " encrypted"], plainRate = g_Rates[std::string(op) + " unkeyed"];
        if (plainRate > 0)
            printf("  %-5s encrypted %10.0f  unkeyed %10.0f  ratio %5.2f\n", op, enc, plainRate, enc / plainRate);
    }
    g_Plain = nullptr;
    QN_SqliteCloseDbHandle();
    QN_AgentLogDtor();
    QN_LibrtcMemModuleUnregister();
    for (const char *f : {"/PersistentConf.db", "/PersistentConf.db.key", "/plain.db", "/qn_agent.log"})
        unlink((g_Dir + f).c_str());
    rmdir(g_Dir.c_str());
    QN_FileLogRelease();
    return 0;
}
