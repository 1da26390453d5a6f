#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vexa::filewatcher {

// The clock a rescan looks back by. A rescan finds the files changed since a
// moment by their change times, which the kernel stamps with the wall clock;
// but the wall clock may be stepped back (by hand, or by a time service), and
// a file changed after such a step has a change time before the moment. So
// moments are kept on a line that does not go back: the wall clock's time
// plus every backward step seen so far, a step being a fall of the wall
// clock against the steady one. Turned back into a change time, a moment
// loses those steps again.
//
// Steps are seen at each reading. Falls of under kStepNs are added up until
// together they make one: the two clocks are not read at one instant, and a
// time service slows the wall clock a little at a time. A step back and
// forward again between two readings is not seen; the service reads the
// clock at least once a second.
class RescanClock
{
public:
    struct Reading
    {
        int64_t wallNs;
        int64_t steadyNs;
    };
    using Read = std::function<Reading()>;

    // The FolderWalk marks that mean "every file" and "none" are not times
    // and pass through unchanged.
    static constexpr int64_t kAll = INT64_MIN;
    static constexpr int64_t kNone = INT64_MAX;
    static constexpr int64_t kStepNs = 1000000;

    explicit RescanClock(Read read = system);

    // The moment it is now.
    int64_t now();
    // The moment of a change time read now.
    int64_t momentOf(int64_t changeNs);
    // The earliest change time a file changed at or after `moment` can have.
    int64_t changedSince(int64_t moment);

    // CLOCK_REALTIME and CLOCK_MONOTONIC.
    static Reading system();

private:
    // Reads the clocks: the steps back seen up to now, and the wall clock's
    // time in `wallNs`.
    int64_t observe(int64_t *wallNs = nullptr);

    std::mutex m_mutex;
    Read m_read;
    int64_t m_offset;
    int64_t m_stepsBack = 0;
};

} // namespace vexa::filewatcher
