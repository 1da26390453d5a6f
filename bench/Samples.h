// The time of each iteration of a benchmark, kept whole: the run reports its
// p50 and p99 as counters, and appends every sample to the file named by
// VEXA_BENCH_SAMPLES as "<series> <seconds>" lines, from which the road's
// driver (bench/*_road.py) computes its figures beside the baselines of the
// same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

class Samples
{
public:
    explicit Samples(std::string series)
        : m_series(std::move(series))
    {
    }

    void add(double seconds) { m_seconds.push_back(seconds); }
    void add(Clock::time_point start, Clock::time_point end) { add(secondsBetween(start, end)); }
    bool empty() const { return m_seconds.empty(); }

    // Counters in microseconds, and the samples to the driver's file.
    void report(benchmark::State &state)
    {
        if (m_seconds.empty())
            return;
        std::vector<double> sorted = m_seconds;
        std::sort(sorted.begin(), sorted.end());
        state.counters["p50_us"] = sorted[sorted.size() / 2] * 1e6;
        state.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)] * 1e6;
        const char *path = std::getenv("VEXA_BENCH_SAMPLES");
        if (!path || !*path)
            return;
        if (FILE *f = std::fopen(path, "a")) {
            for (double s : m_seconds)
                std::fprintf(f, "%s %.9g\n", m_series.c_str(), s);
            std::fclose(f);
        }
    }

private:
    std::string m_series;
    std::vector<double> m_seconds;
};

} // namespace bench
