/*
 * Faults of the kernel that a test cannot cause from outside, brought in with
 * LD_PRELOAD. Nothing changes unless the environment asks for it.
 *
 * VEXA_TESTBED_ACCEPT_FAILURES=N
 *     The first N calls of accept() and accept4() fail with EMFILE, as when
 *     the process has no descriptor left.
 *
 * VEXA_TESTBED_INOTIFY_CONTROL=FILE
 *     The inotify descriptor of the process follows the word in FILE, read at
 *     each poll() of it:
 *       "hold"      events wait in the kernel's queue: poll() does not see
 *                   the descriptor;
 *       anything else, or no file: events pass as they are.
 *     Only the first inotify descriptor the process makes is followed. (A
 *     lost event is made for real: stop the process and make more events than
 *     the kernel's queue holds.)
 *
 * VEXA_TESTBED_CLOCK_CONTROL=FILE
 *     The wall clock of the process (clock_gettime of CLOCK_REALTIME and
 *     CLOCK_REALTIME_COARSE) runs ahead of the host's by the nanoseconds
 *     written in FILE, read at each call; a smaller number later is a step
 *     back, as when the clock is set. No file, or no number, is 0. The times
 *     the kernel gives files stay the host's.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static atomic_int g_accept_failures = -1;
static atomic_int g_inotify_fd = -1;

enum mode { PASS, HOLD };

static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

static int take_accept_failure(void)
{
    int left = atomic_load(&g_accept_failures);
    if (left < 0) {
        const char *text = getenv("VEXA_TESTBED_ACCEPT_FAILURES");
        int wanted = text ? atoi(text) : 0;
        int unset = -1;
        atomic_compare_exchange_strong(&g_accept_failures, &unset, wanted > 0 ? wanted : 0);
    }
    for (left = atomic_load(&g_accept_failures); left > 0;) {
        if (atomic_compare_exchange_weak(&g_accept_failures, &left, left - 1))
            return 1;
    }
    return 0;
}

EXPORT int accept(int fd, struct sockaddr *address, socklen_t *length)
{
    if (take_accept_failure()) {
        errno = EMFILE;
        return -1;
    }
    int (*real)(int, struct sockaddr *, socklen_t *) = next("accept");
    return real(fd, address, length);
}

EXPORT int accept4(int fd, struct sockaddr *address, socklen_t *length, int flags)
{
    if (take_accept_failure()) {
        errno = EMFILE;
        return -1;
    }
    int (*real)(int, struct sockaddr *, socklen_t *, int) = next("accept4");
    return real(fd, address, length, flags);
}

static int follow(int fd)
{
    int none = -1;
    if (fd >= 0 && getenv("VEXA_TESTBED_INOTIFY_CONTROL"))
        atomic_compare_exchange_strong(&g_inotify_fd, &none, fd);
    return fd;
}

EXPORT int inotify_init1(int flags)
{
    int (*real)(int) = next("inotify_init1");
    return follow(real(flags));
}

EXPORT int inotify_init(void)
{
    int (*real)(void) = next("inotify_init");
    return follow(real());
}

static enum mode inotify_mode(void)
{
    const char *path = getenv("VEXA_TESTBED_INOTIFY_CONTROL");
    if (!path)
        return PASS;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return PASS;
    char word[16] = {0};
    ssize_t n = pread(fd, word, sizeof word - 1, 0);
    close(fd);
    if (n <= 0)
        return PASS;
    return strncmp(word, "hold", 4) == 0 ? HOLD : PASS;
}

static nfds_t find(const struct pollfd *fds, nfds_t count, int fd)
{
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == fd && (fds[i].events & POLLIN))
            return i;
    }
    return count;
}

EXPORT int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    int (*real)(struct pollfd *, nfds_t, int) = next("poll");
    int watched = atomic_load(&g_inotify_fd);
    nfds_t which = watched >= 0 ? find(fds, count, watched) : count;
    if (which == count)
        return real(fds, count, timeout);
    if (inotify_mode() != HOLD)
        return real(fds, count, timeout);
    /* A negative descriptor is left out by poll(). */
    fds[which].fd = -1;
    int ready = real(fds, count, timeout);
    fds[which].fd = watched;
    fds[which].revents = 0;
    return ready;
}

static long long clock_ahead(void)
{
    const char *path = getenv("VEXA_TESTBED_CLOCK_CONTROL");
    if (!path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {0};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    return n > 0 ? strtoll(text, NULL, 10) : 0;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
static _Atomic(clock_gettime_fn) g_clock_gettime;

EXPORT int clock_gettime(clockid_t clock, struct timespec *now)
{
    /* Called often (every timer of an event loop): looked up once. */
    clock_gettime_fn real = atomic_load(&g_clock_gettime);
    if (!real) {
        real = (clock_gettime_fn)next("clock_gettime");
        atomic_store(&g_clock_gettime, real);
    }
    int result = real(clock, now);
    if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE))
        return result;
    long long ns = (long long)now->tv_sec * 1000000000LL + now->tv_nsec + clock_ahead();
    now->tv_sec = ns / 1000000000LL;
    now->tv_nsec = ns % 1000000000LL;
    return 0;
}
