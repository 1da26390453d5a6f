// Several series of one benchmark timed round by round: every iteration
// takes one sample of each series, and the order of the series turns by one
// from one iteration to the next. A road and its floors thus meet the
// machine alike (cores woken from idle, caches, the load of the moment), and
// none of them is always the one that comes first after a pause.
#pragma once

#include "Samples.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class Rounds
{
public:
    // A series timed from just before `once` until it returns; `once` is
    // false when the round failed, and the run then ends with `failure`.
    void add(Samples &samples, std::function<bool()> once, std::string failure)
    {
        addMeasured(
            samples,
            [once = std::move(once)] {
                const Clock::time_point start = Clock::now();
                return once() ? secondsBetween(start, Clock::now()) : -1.0;
            },
            std::move(failure));
    }

    // A series whose round times itself (its end is seen elsewhere, e.g. on
    // another thread): `once` gives the seconds, or a negative number when
    // the round failed.
    void addMeasured(Samples &samples, std::function<double()> once, std::string failure)
    {
        m_series.push_back({&samples, std::move(once), std::move(failure)});
    }

    // Runs the state's iterations. False, with the state's error set, when a
    // round failed.
    bool run(benchmark::State &state)
    {
        size_t first = 0;
        for (auto _ : state) {
            for (size_t i = 0; i < m_series.size(); ++i) {
                Series &series = m_series[(first + i) % m_series.size()];
                const double seconds = series.once();
                if (seconds < 0) {
                    state.SkipWithError(series.failure.c_str());
                    return false;
                }
                series.samples->add(seconds);
            }
            first = (first + 1) % m_series.size();
        }
        return true;
    }

private:
    struct Series
    {
        Samples *samples;
        std::function<double()> once;
        std::string failure;
    };
    std::vector<Series> m_series;
};

} // namespace bench
