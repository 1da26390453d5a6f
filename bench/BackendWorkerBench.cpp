// What loading the client library around every command costs: one command
// through BackendWorker (load, resolve, call, unload) against the same
// command through a function pointer resolved once, and the loader's share
// alone. The command goes to the simulated container, which this program
// starts and ends itself.
//
// The library path is fixed, so this runs inside a test world only;
// bench/backend_road.py runs it there.

#include "BackendWorker.h"
#include "Samples.h"
#include "Utils.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vexa::manager;

// Passed to posix_spawnp so that the simulated container inherits this process's environment.
extern char **environ;

namespace {

// A fixed path, so main refuses to run when no library exists there.
const char kLibraryPath[] = "/usr/lib/libvexa.so";
// The display id passed with every command in all three timings.
const int kDisplay = 1;

using FocusWinId = bool (*)(int display_id);

void throughWorker(benchmark::State &state)
{
    // The worker is built once for the current user and uid, outside the loop, so each sample
    // holds only the focusWindow call.
    BackendWorker worker(Utils::getUserName(), Utils::getUid());
    bench::Samples samples("backend.worker");
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        worker.focusWindow(kDisplay);
        samples.add(start, bench::Clock::now());
    }
    samples.report(state);
}

void cachedPointer(benchmark::State &state)
{
    // The symbol is resolved once before timing. A missing library or symbol skips the benchmark
    // instead of calling a null pointer.
    void *handle = dlopen(kLibraryPath, RTLD_LAZY);
    const auto focus = handle ? reinterpret_cast<FocusWinId>(dlsym(handle, "focus_win_id")) : nullptr;
    if (!focus) {
        state.SkipWithError("cannot resolve focus_win_id");
        return;
    }
    bench::Samples samples("backend.cached");
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        // A false return ends the run with an error, and that call's time is not sampled.
        if (!focus(kDisplay)) {
            state.SkipWithError("focus_win_id failed");
            break;
        }
        samples.add(start, bench::Clock::now());
    }
    samples.report(state);
    // The handle stays open through the loop and the report, so focus remains valid while it is
    // called.
    dlclose(handle);
}

void loaderOnly(benchmark::State &state)
{
    bench::Samples samples("backend.loader");
    for (auto _ : state) {
        const auto start = bench::Clock::now();
        void *handle = dlopen(kLibraryPath, RTLD_LAZY);
        // DoNotOptimize keeps the lookup from being dropped, so the sample covers open, resolve
        // and close with no call.
        benchmark::DoNotOptimize(handle ? dlsym(handle, "focus_win_id") : nullptr);
        if (handle)
            dlclose(handle);
        samples.add(start, bench::Clock::now());
    }
    samples.report(state);
}

bool containerAnswers(const QByteArray &socketPath)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path that cannot fit sun_path with its terminating NUL counts as no answer rather than
    // being cut short. On Linux a 108-byte path gives 108 >= 108, which fails.
    if (size_t(socketPath.size()) >= sizeof(address.sun_path))
        return false;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.constData());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    // Only whether connect was accepted matters, so the socket is closed at once.
    close(fd);
    return connected;
}

// The simulated container, on the world's PATH; its output stays off
// standard output, which carries the benchmark's report.
pid_t startContainer()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout are redirected, but stderr is inherited, so the container's error output
    // still appears.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "olvex-vexa-simcontainer";
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error code directly instead of setting errno,
    // which is why strerror is given error.
    const int error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", program, std::strerror(error));
        return -1;
    }
    return pid;
}

void stopContainer(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid is retried only after EINTR, so the child is normally reaped before return.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    struct stat info;
    // Both the library at its fixed path and a system bus address must exist. Otherwise the
    // program exits with 2 before starting anything.
    if (stat(kLibraryPath, &info) != 0 || !std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        std::fprintf(stderr, "bench: %s needs a test world (scripts/bench runs it in one)\n", argv[0]);
        return 2;
    }
    const pid_t container = startContainer();
    if (container < 0)
        return 1;
    const QByteArray socketPath = (Utils::containerSocketsPath() + QStringLiteral("/libvexa.sock")).toUtf8();
    // The socket is polled every 20 ms for at most 10 s. On timeout the spawned container is
    // stopped before exiting with 1, so no child is left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!containerAnswers(socketPath)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "bench: the simulated container did not listen on %s\n", socketPath.constData());
            stopContainer(container);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    benchmark::RegisterBenchmark("base/backend/focus_win_id_cached", cachedPointer)->Iterations(1000);
    benchmark::RegisterBenchmark("fig/backend/focusWindow_load_call_unload", throughWorker)->Iterations(1000);
    benchmark::RegisterBenchmark("fig/backend/load_resolve_unload_only", loaderOnly)->Iterations(1000);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The container is stopped only after every benchmark has finished, because throughWorker and
    // cachedPointer send their commands to it.
    stopContainer(container);
    return 0;
}
