/* A clock hook for the new-file road, preloaded into the file watcher by
 * bench/newfile_road.py only: it stamps (CLOCK_MONOTONIC, thread) the calls
 * that mark the steps of a picture's way through the watcher -- the read of
 * the inotify descriptor, the looks at the picture's size, the wake of the
 * thread that looks, its timed waits, the opening of the picture for its
 * content's type, the wake of Qt's D-Bus thread, the message leaving on the
 * bus and the reply coming back -- and changes nothing of what they do.
 *
 * The records go to a file the driver names in VEXA_TRACE_FILE, mapped
 * shared, so a record costs no system call. Layout: a 64-byte header whose
 * first 8 bytes count the records, then records of 64 bytes (see struct
 * Record); the driver reads them after its rounds.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum Kind {
    kInotifyRead = 1, /* arg: bytes read */
    kStat = 2,        /* a look at a picture's size; text: the name */
    kLstat = 3,
    kOpen = 4,        /* the picture opened; text: the name */
    kCondWake = 5,    /* pthread_cond_broadcast or _signal */
    kWaitEnter = 6,   /* arg: the deadline in ns, 0 for none */
    kWaitLeave = 7,
    kWake8 = 8,       /* an 8-byte write: an eventfd wake; arg: fd */
    kSend = 9,        /* sendmsg, writev or send on a socket; arg: bytes */
    kRecv = 10,       /* recvmsg that got bytes; arg: bytes */
    kSleepEnter = 11, /* nanosleep; arg: the pause in ns */
    kSleepLeave = 12,
};

struct Record
{
    int64_t ns;
    int32_t tid;
    int32_t kind;
    int64_t arg;
    char text[40];
};

enum { kRecords = 1 << 18 };

static struct Record *g_records;
static _Atomic uint64_t *g_count;
/* Inotify descriptors (the watcher's own and Qt's file-system watchers'). */
static _Atomic unsigned char g_inotify[1024];
static __thread int t_tid;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void put(int kind, int64_t arg, const char *text, int64_t ns)
{
    if (!g_records)
        return;
    uint64_t i = atomic_fetch_add(g_count, 1);
    if (i >= kRecords)
        return;
    if (!t_tid)
        t_tid = (int)syscall(SYS_gettid);
    struct Record *r = &g_records[i];
    r->ns = ns ? ns : now_ns();
    r->tid = t_tid;
    r->kind = kind;
    r->arg = arg;
    if (text) {
        const char *slash = strrchr(text, '/');
        strncpy(r->text, slash ? slash + 1 : text, sizeof r->text - 1);
    }
}

/* Only the bench's pictures are of interest. */
static int picture(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    return n > 4 && strcmp(path + n - 4, ".jpg") == 0;
}

#define REAL(name) static __typeof__(name) *real_##name
REAL(read);
REAL(write);
REAL(inotify_init1);
REAL(close);
REAL(stat);
REAL(lstat);
REAL(stat64);
REAL(lstat64);
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(pthread_cond_broadcast);
REAL(pthread_cond_signal);
REAL(pthread_cond_clockwait);
REAL(pthread_cond_timedwait);
REAL(sendmsg);
REAL(writev);
REAL(send);
REAL(recvmsg);
REAL(nanosleep);
REAL(clock_nanosleep);

#define RESOLVE(name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

__attribute__((constructor)) static void start(void)
{
    RESOLVE(read);
    RESOLVE(write);
    RESOLVE(inotify_init1);
    RESOLVE(close);
    RESOLVE(stat);
    RESOLVE(lstat);
    RESOLVE(stat64);
    RESOLVE(lstat64);
    RESOLVE(open);
    RESOLVE(open64);
    RESOLVE(openat);
    RESOLVE(openat64);
    RESOLVE(pthread_cond_broadcast);
    RESOLVE(pthread_cond_signal);
    RESOLVE(pthread_cond_timedwait);
    RESOLVE(sendmsg);
    RESOLVE(writev);
    RESOLVE(send);
    RESOLVE(recvmsg);
    RESOLVE(nanosleep);
    RESOLVE(clock_nanosleep);
    real_pthread_cond_clockwait =
        (__typeof__(pthread_cond_clockwait) *)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    const char *path = getenv("VEXA_TRACE_FILE");
    if (!path)
        return;
    int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t size = 64 + (size_t)kRecords * sizeof(struct Record);
    if (ftruncate(fd, (off_t)size) == 0) {
        void *map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            g_count = (_Atomic uint64_t *)map;
            g_records = (struct Record *)((char *)map + 64);
        }
    }
    close(fd);
}

int inotify_init1(int flags)
{
    int fd = real_inotify_init1(flags);
    if (fd >= 0 && fd < (int)sizeof g_inotify)
        g_inotify[fd] = 1;
    return fd;
}

int close(int fd)
{
    /* Cleared before the number is free again, so that an inotify descriptor
       another thread opens under it keeps its mark. */
    if (fd >= 0 && fd < (int)sizeof g_inotify)
        g_inotify[fd] = 0;
    /* Another library's constructor may close before ours has run. */
    if (!real_close)
        RESOLVE(close);
    return real_close(fd);
}

ssize_t read(int fd, void *buf, size_t count)
{
    ssize_t n = real_read(fd, buf, count);
    if (n > 0 && fd >= 0 && fd < (int)sizeof g_inotify && g_inotify[fd]) {
        /* Named after the first event of the read that carries a name. */
        const char *name = NULL;
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event *event = (const struct inotify_event *)((const char *)buf + at);
            if (event->len) {
                name = event->name;
                break;
            }
            at += (ssize_t)(sizeof(struct inotify_event) + event->len);
        }
        put(kInotifyRead, n, name, 0);
    }
    return n;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (count == 8)
        put(kWake8, fd, NULL, 0);
    return real_write(fd, buf, count);
}

#define STAT_HOOK(name, kind)                                                                                \
    int name(const char *path, struct stat *st)                                                              \
    {                                                                                                        \
        int r = real_##name(path, st);                                                                       \
        if (picture(path))                                                                                   \
            put(kind, r == 0 ? (int64_t)st->st_size : -1, path, 0);                                          \
        return r;                                                                                            \
    }
STAT_HOOK(stat, kStat)
STAT_HOOK(lstat, kLstat)

int stat64(const char *path, struct stat64 *st)
{
    int r = real_stat64(path, st);
    if (picture(path))
        put(kStat, r == 0 ? (int64_t)st->st_size : -1, path, 0);
    return r;
}

int lstat64(const char *path, struct stat64 *st)
{
    int r = real_lstat64(path, st);
    if (picture(path))
        put(kLstat, r == 0 ? (int64_t)st->st_size : -1, path, 0);
    return r;
}

// The mode an open form was given, there only when its flags ask for one.
// O_TMPFILE holds O_DIRECTORY's bit, so it is tested whole, as glibc does.
#define MODE_OF(flags, mode)                                                \
    mode_t mode = 0;                                                        \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) {        \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode = (mode_t)va_arg(ap, int);                                     \
        va_end(ap);                                                         \
    }

static void stamp_open(const char *path)
{
    if (picture(path))
        put(kOpen, 0, path, 0);
}

int open(const char *path, int flags, ...)
{
    MODE_OF(flags, mode);
    stamp_open(path);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_OF(flags, mode);
    stamp_open(path);
    return real_open64(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    MODE_OF(flags, mode);
    stamp_open(path);
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    MODE_OF(flags, mode);
    stamp_open(path);
    return real_openat64(dir, path, flags, mode);
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    put(kCondWake, 0, NULL, 0);
    return real_pthread_cond_broadcast(cond);
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    put(kCondWake, 1, NULL, 0);
    return real_pthread_cond_signal(cond);
}

static int64_t deadline_ns(const struct timespec *t)
{
    return t ? (int64_t)t->tv_sec * 1000000000 + t->tv_nsec : 0;
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *abstime)
{
    put(kWaitEnter, clock == CLOCK_MONOTONIC ? deadline_ns(abstime) : 0, NULL, 0);
    int r = real_pthread_cond_clockwait(cond, mutex, clock, abstime);
    put(kWaitLeave, r, NULL, 0);
    return r;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime)
{
    /* The deadline is on the condition's own clock, which the hook does not
     * know: recorded as none. */
    put(kWaitEnter, 0, NULL, 0);
    int r = real_pthread_cond_timedwait(cond, mutex, abstime);
    put(kWaitLeave, r, NULL, 0);
    return r;
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    int64_t before = now_ns();
    ssize_t n = real_sendmsg(fd, msg, flags);
    put(kSend, n, NULL, before);
    return n;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    int64_t before = now_ns();
    ssize_t n = real_writev(fd, iov, count);
    put(kSend, n, NULL, before);
    return n;
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    int64_t before = now_ns();
    ssize_t n = real_send(fd, buf, len, flags);
    put(kSend, n, NULL, before);
    return n;
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    ssize_t n = real_recvmsg(fd, msg, flags);
    if (n > 0)
        put(kRecv, n, NULL, 0);
    return n;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    put(kSleepEnter, deadline_ns(req), NULL, 0);
    int r = real_nanosleep(req, rem);
    put(kSleepLeave, r, NULL, 0);
    return r;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    put(kSleepEnter, deadline_ns(req), NULL, 0);
    int r = real_clock_nanosleep(clock, flags, req, rem);
    put(kSleepLeave, r, NULL, 0);
    return r;
}
