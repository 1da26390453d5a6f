/*
 * Stand-in for the OpenGL ES renderer libraries. It draws nothing: each entry
 * point journals its arguments and answers as a working renderer would, so a
 * test can see which library was loaded and what the bridge asked of it.
 *
 * Journal: $VEXA_TESTBED_JOURNAL/renderer.journal (default
 * /tmp/vexa-testbed), one line per call, "<variant> <entry point> <args>",
 * written with one write() on an O_APPEND descriptor.
 *
 * VEXA_TESTBED_RENDERER_FAIL names entry points (comma-separated, e.g.
 * "android_initOpenglesEmulation") that answer with failure;
 * VEXA_TESTBED_RENDERER_SLOW names entry points that take 500 ms, after their
 * journal line, before they answer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef RENDERER_VARIANT
#define RENDERER_VARIANT "default"
#endif

#define EXPORT __attribute__((visibility("default")))

static void journal(const char *format, ...)
{
    const char *dir = getenv("VEXA_TESTBED_JOURNAL");
    char path[4096];
    char line[1024];
    int used;
    int fd;
    va_list args;

    if (!dir || !*dir)
        dir = "/tmp/vexa-testbed";
    mkdir(dir, 0755);
    snprintf(path, sizeof(path), "%s/renderer.journal", dir);
    used = snprintf(line, sizeof(line), "%s ", RENDERER_VARIANT);
    va_start(args, format);
    used += vsnprintf(line + used, sizeof(line) - (size_t)used - 1, format, args);
    va_end(args);
    if (used > (int)sizeof(line) - 2)
        used = (int)sizeof(line) - 2;
    line[used++] = '\n';
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)used) < 0) {
        /* a journal that cannot be written only loses the line */
    }
    close(fd);
}

static int listed(const char *variable, const char *entry)
{
    const char *list = getenv(variable);
    size_t length = strlen(entry);
    const char *at;

    if (!list)
        return 0;
    for (at = strstr(list, entry); at; at = strstr(at + 1, entry)) {
        int starts = at == list || at[-1] == ',';
        int ends = at[length] == '\0' || at[length] == ',';
        if (starts && ends)
            return 1;
    }
    return 0;
}

static int failing(const char *entry)
{
    return listed("VEXA_TESTBED_RENDERER_FAIL", entry);
}

static void pace(const char *entry)
{
    if (listed("VEXA_TESTBED_RENDERER_SLOW", entry)) {
        struct timespec left = {0, 500 * 1000 * 1000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

static int started;

/* One shared-memory area per display, kept until the display's attributes
 * are deleted; a second request for the same display replaces it. */
#define MAX_SHM 64
static struct {
    int id;
    int fd;
} shm[MAX_SHM];
static int shm_count;

EXPORT int android_initOpenglesEmulation(void)
{
    journal("android_initOpenglesEmulation");
    return failing("android_initOpenglesEmulation") ? -1 : 0;
}

EXPORT int android_startOpenglesRenderer(int width, int height, int *major, int *minor)
{
    journal("android_startOpenglesRenderer %d %d %d %d", width, height, major ? *major : -1, minor ? *minor : -1);
    if (failing("android_startOpenglesRenderer") || width <= 0 || height <= 0)
        return -1;
    if (major)
        *major = 2;
    if (minor)
        *minor = 0;
    started = 1;
    return 0;
}

EXPORT int android_showOpenglesWindow(int x, int y, int width, int height, int fbWidth, int fbHeight, int rotation,
                                      float dpr, float zRotation)
{
    journal("android_showOpenglesWindow %d %d %d %d %d %d %d %.1f %.1f", x, y, width, height, fbWidth, fbHeight,
            rotation, (double)dpr, (double)zRotation);
    return started ? 0 : -1;
}

EXPORT int android_hideOpenglesWindow(void)
{
    journal("android_hideOpenglesWindow");
    return started ? 0 : -1;
}

EXPORT int android_redrawOpenglesWindow(void)
{
    journal("android_redrawOpenglesWindow");
    return started ? 0 : -1;
}

EXPORT void android_stopOpenglesRenderer(void)
{
    journal("android_stopOpenglesRenderer");
    started = 0;
}

EXPORT int android_updateWindowAttri(int id, int64_t value, uint32_t a, int32_t b, int32_t c, int32_t d, int flag)
{
    journal("android_updateWindowAttri %d %lld %u %d %d %d %d", id, (long long)value, a, b, c, d, flag);
    pace("android_updateWindowAttri");
    return 0;
}

EXPORT int android_deleteWindowAttri(int id)
{
    int i;
    journal("android_deleteWindowAttri %d", id);
    for (i = 0; i < shm_count; ++i) {
        if (shm[i].id == id) {
            close(shm[i].fd);
            shm[i] = shm[--shm_count];
            break;
        }
    }
    return 0;
}

EXPORT int android_prepareShmData(int id, uint32_t size, int flag)
{
    int fd;
    int i;
    journal("android_prepareShmData %d %u %d", id, size, flag);
    if (failing("android_prepareShmData") || size == 0 || size > (64u << 20))
        return -EINVAL;
    fd = memfd_create("vexa-renderer-shm", MFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    if (ftruncate(fd, (off_t)size) < 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    for (i = 0; i < shm_count; ++i) {
        if (shm[i].id == id) {
            close(shm[i].fd);
            shm[i].fd = fd;
            return fd;
        }
    }
    if (shm_count == MAX_SHM) {
        close(fd);
        return -ENOSPC;
    }
    shm[shm_count].id = id;
    shm[shm_count].fd = fd;
    ++shm_count;
    return fd;
}

EXPORT int android_setSupportDynamicSize(int id, uint32_t a, uint32_t b, uint32_t c, uint32_t flag)
{
    journal("android_setSupportDynamicSize %d %u %u %u %u", id, a, b, c, flag);
    return 0;
}
