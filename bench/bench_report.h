// The console table as usual, and each benchmark's finished run kept for the summary that a
// program prints after it. Figures come from the runs the library reports: by then it has
// finalised their counters (a kIsRate counter divided by the time), and a run it repeated to
// find its iteration count has left only its last pass. Inside the benchmark function a rate
// counter still holds its total, and a figure copied from there may belong to an earlier pass.
// A run that ended with SkipWithError gives no figures; it is noted as failed, and the program
// says so and ends non-zero.
#ifndef QN_BENCH_REPORT_H
#define QN_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qnbench {

class Reporter : public benchmark::ConsoleReporter {
public:
    // Adds figures to a finished run (not to the statistics of repetitions) before it is printed
    // and kept: a ratio to a baseline run that Kept holds already.
    using Amend = std::function<void(const Reporter &Kept, Run &Next)>;

    // Colour on a terminal and counters inline, as the library's own console output.
    explicit Reporter(Amend A = nullptr)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), amend_(std::move(A))
    {}

    void ReportRuns(const std::vector<Run> &Runs) override
    {
        std::vector<Run> shown(Runs);
        for (Run &r : shown) {
            const std::string name = r.benchmark_name();
            if (r.error_occurred) {
                runs_.erase(name);
                failed_[name] = r.error_message;
                continue;
            }
            if (amend_ && r.run_type == Run::RT_Iteration)
                amend_(*this, r);
            runs_[name] = r;
        }
        ConsoleReporter::ReportRuns(shown);
    }

    // The finished run of Name (as the table names it), or null when it failed or did not run.
    const Run *Find(const std::string &Name) const
    {
        auto it = runs_.find(Name);
        return it != runs_.end() ? &it->second : nullptr;
    }

    // Whether Name ran (the filter chose it), finished or failed.
    bool Ran(const std::string &Name) const { return Find(Name) != nullptr || Failure(Name) != nullptr; }

    // A counter of a finished run as the table shows it; 0 when it has none.
    static double Value(const Run &R, const std::string &Key)
    {
        auto c = R.counters.find(Key);
        return c != R.counters.end() ? c->second.value : 0;
    }

    // A counter of Name's finished run; 0 when there is none.
    double Counter(const std::string &Name, const std::string &Key) const
    {
        const Run *r = Find(Name);
        return r != nullptr ? Value(*r, Key) : 0;
    }

    // Seconds of real time (manual time where the benchmark gives it) per iteration of Name's
    // finished run; 0 when there is none.
    double Seconds(const std::string &Name) const
    {
        const Run *r = Find(Name);
        return r != nullptr && r->iterations > 0 ? r->real_accumulated_time / static_cast<double>(r->iterations) : 0;
    }

    // Name's time per iteration over Base's, as "%.2f"; "failed" when either failed and "-" when
    // either did not run.
    std::string TimeRatio(const std::string &Name, const std::string &Base) const
    {
        if (Failure(Name) != nullptr || Failure(Base) != nullptr)
            return "failed";
        const double a = Seconds(Name), b = Seconds(Base);
        if (a <= 0 || b <= 0)
            return "-";
        char text[32];
        snprintf(text, sizeof(text), "%.2f", a / b);
        return text;
    }

    // Why Name failed, or null when it did not.
    const char *Failure(const std::string &Name) const
    {
        auto it = failed_.find(Name);
        return it != failed_.end() ? it->second.c_str() : nullptr;
    }

    // Names each failed run and why on standard error; the program's exit status.
    int ExitCode(const char *Program) const
    {
        const char *slash = strrchr(Program, '/');
        fflush(stdout); // after the summary, also when both go to one file
        for (const auto &f : failed_)
            fprintf(stderr, "%s: %s failed: %s\n", slash != nullptr ? slash + 1 : Program, f.first.c_str(),
                    f.second.c_str());
        return failed_.empty() ? 0 : 1;
    }

private:
    Amend amend_;
    std::map<std::string, Run> runs_;
    std::map<std::string, std::string> failed_;
};

// The whole of a main: the table, then (after a blank line) what Summary prints from the kept
// runs, such as ratios to a baseline.
inline int Main(int argc, char **argv, const std::function<void(const Reporter &)> &Summary = nullptr)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (Summary) {
        printf("\n");
        Summary(reporter);
    }
    benchmark::Shutdown();
    return reporter.ExitCode(argv[0]);
}

} // namespace qnbench

#endif
