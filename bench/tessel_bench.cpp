// Costs of the base runtime's guarded allocation and of file logging, each measured beside the
// plain form in the same run: the "ratio" counters are guarded / plain.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "tessel/common/crypto_shim.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

int MemModule()
{
    static int mod = QN_MemModRegister("bench", 5);
    return mod;
}

constexpr int kBatch = 64;

// A batch of allocations then their releases, tagged and plain in turn. The tagged side hands
// released blocks out again from its thread's ring (qn_mem_quarantine.h) without asking malloc;
// main keeps malloc's heap from being trimmed, so the plain side reuses its memory the same way.
void BM_TaggedAllocVsMalloc(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const int mod = MemModule();
    void *blocks[kBatch];
    double tagged = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (auto &b : blocks)
            b = QN_MemAlloc_NoTrace(mod, size, 0);
        benchmark::DoNotOptimize(blocks);
        for (auto &b : blocks)
            QN_MemFree_NoTrace(mod, b);
        auto t1 = Clock::now();
        for (auto &b : blocks)
            b = malloc(size);
        benchmark::DoNotOptimize(blocks);
        for (auto &b : blocks)
            free(b);
        auto t2 = Clock::now();
        tagged += Seconds(t0, t1);
        plain += Seconds(t1, t2);
    }
    const double pairs = static_cast<double>(state.iterations()) * kBatch;
    state.counters["tagged_ns"] = tagged / pairs * 1e9;
    state.counters["malloc_ns"] = plain / pairs * 1e9;
    state.counters["ratio"] = plain > 0 ? tagged / plain : 0;
}
BENCHMARK(BM_TaggedAllocVsMalloc)->Arg(32)->Arg(256)->Arg(4096);

void BM_PoolAllocFree(benchmark::State &state)
{
    static int pool = QN_MemPoolCreate("bench_pool", 10, 128, 1024, 0);
    void *blocks[kBatch];
    for (auto _ : state) {
        for (auto &b : blocks)
            b = QN_MemPoolZeroAlloc(pool);
        benchmark::DoNotOptimize(blocks);
        for (auto &b : blocks)
            QN_MemPoolFree(pool, b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolAllocFree);

// A private folder for the log files, removed at the end; none when it cannot be made.
class BenchDir {
public:
    BenchDir()
    {
        char tmpl[] = "/tmp/qn_bench.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p != nullptr ? p : "";
    }
    ~BenchDir()
    {
        if (path_.empty())
            return;
        nftw(
            path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return !path_.empty(); }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

constexpr uint32_t kLogLimit = 16U * 1024U * 1024U;

// Lines through a log handle (time stamp, flush per line, rotation at 16 MiB) against the same
// lines formatted with the same stamp and written with buffered fwrite.
void BM_LogLinesVsFwrite(benchmark::State &state)
{
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a private folder");
        return;
    }
    std::string logPath = dir.file("bench.log");
    std::string rawPath = dir.file("raw.txt");
    int id = QN_LogFileInit(logPath.c_str(), logPath.size());
    if (id < 0) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    QN_LogFileSetMaxFileSize(id, kLogLimit);
    QN_LogFileSetFileNum(id, 1);
    QN_LogFileSetFileRotate(id, TRUE);
    FILE *raw = fopen(rawPath.c_str(), "w");
    if (raw == nullptr) {
        state.SkipWithError("cannot open the plain file");
        QN_LogFileRelease(id);
        return;
    }
    constexpr int kLines = 256;
    double logged = 0, written = 0;
    long rawBytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kLines; i++)
            QN_Log2File(id, "<QNLog:Info:NETIO>[QN_NetIoRecv:%d] packet %d from queue %s\n", 120, i, "rx0");
        auto t1 = Clock::now();
        for (int i = 0; i < kLines; i++) {
            char line[160];
            int n = snprintf(line, sizeof(line),
                             "[2026/01/01_00:00:00.000]<QNLog:Info:NETIO>[QN_NetIoRecv:%d] packet %d from queue %s\n",
                             120, i, "rx0");
            fwrite(line, 1, static_cast<size_t>(n), raw);
            rawBytes += n;
        }
        if (rawBytes >= static_cast<long>(kLogLimit)) {
            rewind(raw);
            rawBytes = 0;
        }
        auto t2 = Clock::now();
        logged += Seconds(t0, t1);
        written += Seconds(t1, t2);
    }
    fclose(raw);
    QN_LogFileRelease(id);
    const double lines = static_cast<double>(state.iterations()) * kLines;
    state.counters["log_lines_per_s"] = logged > 0 ? lines / logged : 0;
    state.counters["fwrite_lines_per_s"] = written > 0 ? lines / written : 0;
    state.counters["ratio"] = written > 0 ? logged / written : 0;
}
BENCHMARK(BM_LogLinesVsFwrite)->Unit(benchmark::kMicrosecond);

// A statement below its module's level: the gate alone.
void BM_LogStatementFiltered(benchmark::State &state)
{
    static int registered = QN_LogModuleRegister(QN_LOG_MOD_NETIO, "NETIO", QN_LOG_LEVEL_INFO, 5, 30);
    (void)registered;
    int i = 0;
    for (auto _ : state) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "packet %d\n", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_LogStatementFiltered);

// One ESP packet's crypto as the suites 2 and 3 do it (CBC encryption of the payload, then
// the HMAC over it) through records whose thread contexts stay keyed, beside the same calls
// through copies without a key serial, which key the library's contexts on every call as all
// calls did before: "ratio" is kept / keyed per call, both in the same run.
void BM_EspCryptoKeptVsKeyedPerCall(benchmark::State &state)
{
    const bool aes256 = state.range(0) == 3;
    const uint32_t bytes = (uint32_t)state.range(1);
    std::vector<uint8_t> key(aes256 ? 32 : 16, 0x21), mkey(aes256 ? 32 : 20, 0x43), buf(bytes, 0x5a);
    QN_CRYPTO_CIPHER c;
    QN_CRYPTO_HMAC h;
    if (QN_CryptoCipherAlloc(&c, QN_CRYPTO_ALG_TYPE_AES, QN_CRYPTO_METHOD_CBC) != 0 ||
        QN_CryptoCipherSetKey(&c, key.data(), (uint32_t)key.size()) != 0 ||
        QN_CryptoHmacCreate(&h, aes256 ? QN_CRYPTO_HMAC_TYPE_SHA256_128 : QN_CRYPTO_HMAC_TYPE_SHA1_96, mkey.data(),
                            (uint8_t)mkey.size()) != 0) {
        state.SkipWithError("records not made");
        return;
    }
    QN_CRYPTO_CIPHER oldC = c;
    QN_CRYPTO_HMAC oldH = h;
    oldC.KeySerial = 0;
    oldH.KeySerial = 0;
    uint8_t iv[16] = {}, tag[32];
    double kept = 0, perCall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int r1 =
            QN_CryptoCipherEncryptCBC(&c, iv, 16, buf.data(), buf.data(), (uint16_t)bytes, nullptr, nullptr, nullptr) |
            QN_CryptoHmacDigest(&h, tag, 16, buf.data(), (uint16_t)bytes);
        auto t1 = std::chrono::steady_clock::now();
        int r2 = QN_CryptoCipherEncryptCBC(&oldC, iv, 16, buf.data(), buf.data(), (uint16_t)bytes, nullptr, nullptr,
                                           nullptr) |
                 QN_CryptoHmacDigest(&oldH, tag, 16, buf.data(), (uint16_t)bytes);
        auto t2 = std::chrono::steady_clock::now();
        if (r1 != 0 || r2 != 0) {
            state.SkipWithError("crypto call failed");
            break;
        }
        benchmark::DoNotOptimize(tag);
        kept += std::chrono::duration<double>(t1 - t0).count();
        perCall += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = (double)state.iterations();
    state.counters["kept_ns"] = kept / n * 1e9;
    state.counters["keyed_per_call_ns"] = perCall / n * 1e9;
    state.counters["ratio"] = perCall > 0 ? kept / perCall : 0;
}
BENCHMARK(BM_EspCryptoKeptVsKeyedPerCall)->ArgNames({"suite", "bytes"})->ArgsProduct({{2, 3}, {64, 1408}});

} // namespace

int main(int argc, char **argv)
{
    // The tagged allocator keeps up to 2 MiB of released blocks per thread for reuse, while glibc
    // gives the top of its heap back to the system whenever a free leaves more than 128 KiB there:
    // each batch of 4 KiB blocks was faulted in afresh. Trimming off (for the whole program),
    // malloc keeps its heap as the tagged side keeps its ring. The blocks, 4 KiB at most, stay far
    // below the mmap threshold, so that setting does not come into it.
    mallopt(M_TRIM_THRESHOLD, -1);
    // The runtime's own lines (module registrations) go to a process log, not the report.
    BenchDir dir;
    if (!dir.ok()) {
        fprintf(stderr, "bench_tessel: cannot make a private folder under /tmp\n");
        return 1;
    }
    std::string processLog = dir.file("process.log");
    QN_FileLogInit(processLog.c_str(), processLog.size(), 0, 0);
    const int status = qnbench::Main(argc, argv);
    QN_FileLogRelease();
    return status;
}
