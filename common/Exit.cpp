#include "Exit.h"

#include <cstddef>

namespace vexa {

namespace {

// Not exit statuses: the loop's own code is passed on; the program never
// ends this way.
constexpr int kLoop = -1000;
constexpr int kNever = -1001;

constexpr size_t kPrograms = 6;

struct Row
{
    Ending ending;
    int status[kPrograms];
};

// Each program's exit status for each way it ends. 255 is the status an
// exit(-1) leaves with.
constexpr Row kStatuses[] = {
    //                              manager appstream filewatcher audio  sensor gps
    {Ending::LoopLeft,            {kLoop,  0,        kLoop,      kLoop, kLoop, kLoop}},
    {Ending::ContainerStopped,    {0,      0,        kNever,     0,     0,     0}},
    {Ending::StopRequested,       {kNever, 0,        kNever,     kNever, 0,    0}},
    {Ending::SessionCommitted,    {0,      kNever,   kNever,     kNever, kNever, kNever}},
    {Ending::NoContainerFolder,   {0,      kNever,   kNever,     kNever, kNever, kNever}},
    {Ending::UnusableSession,     {1,      kNever,   kNever,     kNever, kNever, kNever}},
    {Ending::NoSessionBus,        {1,      kNever,   kNever,     kNever, kNever, kNever}},
    {Ending::UnknownUser,         {kNever, 1,        kNever,     kNever, kNever, kNever}},
    {Ending::AnotherInstance,     {1,      255,      0,          255,   255,   255}},
    {Ending::NoLock,              {kNever, 255,      0,          255,   255,   255}},
    {Ending::BusRefused,          {1,      0,        1,          1,     kNever, kNever}},
    {Ending::NoEventSocket,       {1,      kNever,   kNever,     kNever, kNever, kNever}},
    {Ending::Signalled,           {kNever, 0,        kNever,     kNever, kNever, kNever}},
    {Ending::WorkerEnded,         {kNever, 0,        kNever,     kNever, kNever, kNever}},
    {Ending::WorkerInterrupted,   {kNever, 1,        kNever,     kNever, kNever, kNever}},
};

} // namespace

std::optional<int> exitStatus(Program program, const Exit &exit)
{
    for (const Row &row : kStatuses) {
        if (row.ending != exit.ending)
            continue;
        const int status = row.status[static_cast<size_t>(program)];
        if (status == kNever)
            return std::nullopt;
        return status == kLoop ? exit.loopCode : status;
    }
    return std::nullopt;
}

bool leavesThroughEndProcess(Program program)
{
    // The manager and the file watcher have stopped their threads by the
    // time run() returns.
    return program != Program::Manager && program != Program::FileWatcher;
}

} // namespace vexa
