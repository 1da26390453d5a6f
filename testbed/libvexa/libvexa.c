/*
 * libvexa stand-in: the client library's twenty entry points, each forwarded
 * to the simulated container over one short Unix-socket connection.
 *
 * The container listens on "<container dir>/sockets/libvexa.sock"; the line
 * protocol is described in testbed/container/wire.py. The library keeps no
 * state between calls and starts no thread, because its user loads it for one
 * call and unloads it right after.
 *
 * Returned texts live in one static buffer: valid until the next call into
 * the library or its unloading, whichever comes first. The caller copies
 * them before it unloads the library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define VEXA_EXPORT __attribute__((visibility("default")))

/* Long enough for a reply that lists every installed package. */
#define REPLY_MAX (1 << 20)
/* A container that has not answered by then is taken as absent. */
#define CALL_TIMEOUT_MS 5000

static char reply_text[REPLY_MAX];

/* The password-database name of the real uid, else USER, USERNAME or the
 * uid itself: the same name the container daemon derived the folder from. */
static void user_name(char *out, size_t size)
{
    char buf[16384];
    struct passwd pw, *found = NULL;
    const char *name = NULL;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found)
        name = found->pw_name;
    if (!name || !*name)
        name = getenv("USER");
    if (!name || !*name)
        name = getenv("USERNAME");
    if (name && *name)
        snprintf(out, size, "%s", name);
    else
        snprintf(out, size, "%u", (unsigned)getuid());
}

/* A growable request line; on allocation failure it is marked broken. */
struct line {
    char *data;
    size_t len, cap;
    bool broken;
};

static void put(struct line *l, const char *s, size_t n)
{
    if (l->broken)
        return;
    if (l->len + n + 1 > l->cap) {
        size_t cap = (l->cap ? l->cap : 256);
        while (cap < l->len + n + 1)
            cap *= 2;
        char *grown = realloc(l->data, cap);
        if (!grown) {
            l->broken = true;
            return;
        }
        l->data = grown;
        l->cap = cap;
    }
    memcpy(l->data + l->len, s, n);
    l->len += n;
}

static void put_text(struct line *l, const char *s)
{
    put(l, "\t", 1);
    if (!s)
        return;
    for (; *s; ++s) {
        switch (*s) {
        case '\\': put(l, "\\\\", 2); break;
        case '\t': put(l, "\\t", 2); break;
        case '\n': put(l, "\\n", 2); break;
        case '\r': put(l, "\\r", 2); break;
        default: put(l, s, 1);
        }
    }
}

static void put_int(struct line *l, int v)
{
    char num[16];
    int n = snprintf(num, sizeof num, "\t%d", v);
    put(l, num, (size_t)n);
}

static void put_bool(struct line *l, bool v)
{
    put(l, v ? "\t1" : "\t0", 2);
}

static long remaining_ms(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

static bool wait_for(int fd, short events, const struct timespec *deadline)
{
    for (;;) {
        long left = remaining_ms(deadline);
        if (left <= 0)
            return false;
        struct pollfd p = { .fd = fd, .events = events };
        int r = poll(&p, 1, (int)left);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

/* Undoes the escapes of one field in place; false on a malformed escape. */
static bool unescape(char *s)
{
    char *out = s;
    for (; *s; ++s) {
        if (*s != '\\') {
            *out++ = *s;
            continue;
        }
        switch (*++s) {
        case '\\': *out++ = '\\'; break;
        case 't': *out++ = '\t'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        default: return false;
        }
    }
    *out = '\0';
    return true;
}

/* Connects to the container's command socket; -1 when nobody listens. */
static int connect_container(void)
{
    char user[256];
    user_name(user, sizeof user);
    struct sockaddr_un addr = { .sun_family = AF_UNIX };
    int n = snprintf(addr.sun_path, sizeof addr.sun_path,
                     "/var/lib/vexa/vexa-%u-%s/sockets/libvexa.sock", (unsigned)getuid(), user);
    if (n < 0 || (size_t)n >= sizeof addr.sun_path)
        return -1;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* Bounds a connect that waits on a full backlog and every send. */
    struct timeval tv = { .tv_sec = CALL_TIMEOUT_MS / 1000 };
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0 ||
        connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool send_all(int fd, const char *data, size_t len, const struct timespec *deadline)
{
    while (len > 0) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        ssize_t w = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += w;
        len -= (size_t)w;
    }
    return true;
}

/* Reads one reply line into reply_text and returns it without its "\n". */
static char *receive_line(int fd, const struct timespec *deadline)
{
    size_t got = 0;
    for (;;) {
        if (got == sizeof reply_text - 1 || !wait_for(fd, POLLIN, deadline))
            return NULL;
        ssize_t r = recv(fd, reply_text + got, sizeof reply_text - 1 - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return NULL;
        char *end = memchr(reply_text + got, '\n', (size_t)r);
        got += (size_t)r;
        if (end) {
            *end = '\0';
            return reply_text;
        }
    }
}

/* Sends the request and returns the container's answer, or NULL when there
 * is none for any reason (no container, time-out, "!" reply). */
static const char *call(struct line *l)
{
    const char *answer = NULL;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += CALL_TIMEOUT_MS / 1000;

    put(l, "\n", 1);
    int fd = l->broken ? -1 : connect_container();
    if (fd >= 0) {
        char *reply = NULL;
        if (send_all(fd, l->data, l->len, &deadline))
            reply = receive_line(fd, &deadline);
        if (reply && reply[0] == '=' && unescape(reply + 1))
            answer = reply + 1;
        close(fd);
    }
    free(l->data);
    return answer;
}

static struct line request(const char *name)
{
    struct line l = { 0 };
    put(&l, name, strlen(name));
    return l;
}

static bool answer_bool(struct line *l)
{
    const char *a = call(l);
    return a && strcmp(a, "1") == 0;
}

static int answer_int(struct line *l)
{
    const char *a = call(l);
    if (!a || !*a)
        return -1;
    char *end;
    errno = 0;
    long v = strtol(a, &end, 10);
    return (*end || errno) ? -1 : (int)v;
}

VEXA_EXPORT const char *get_installed_applist(void)
{
    struct line l = request("get_installed_applist");
    return call(&l);
}

VEXA_EXPORT const char *get_running_applist(void)
{
    struct line l = request("get_running_applist");
    return call(&l);
}

VEXA_EXPORT bool request_drag_file(const char *filePath, const char *pkgName, int displayId,
                                   bool hasDoubleDisplay)
{
    struct line l = request("request_drag_file");
    put_text(&l, filePath);
    put_text(&l, pkgName);
    put_int(&l, displayId);
    put_bool(&l, hasDoubleDisplay);
    return answer_bool(&l);
}

VEXA_EXPORT int update_display_size(int displayId, int width, int height)
{
    struct line l = request("update_display_size");
    put_int(&l, displayId);
    put_int(&l, width);
    put_int(&l, height);
    return answer_int(&l);
}

VEXA_EXPORT int update_network_proxy(bool enable, const char *protocal, const char *host, int port)
{
    struct line l = request("update_network_proxy");
    put_bool(&l, enable);
    put_text(&l, protocal);
    put_text(&l, host);
    put_int(&l, port);
    return answer_int(&l);
}

VEXA_EXPORT bool pause_all_apps(void)
{
    struct line l = request("pause_all_apps");
    return answer_bool(&l);
}

VEXA_EXPORT bool request_media_files(int type)
{
    struct line l = request("request_media_files");
    put_int(&l, type);
    return answer_bool(&l);
}

VEXA_EXPORT bool focus_win_id(int display_id)
{
    struct line l = request("focus_win_id");
    put_int(&l, display_id);
    return answer_bool(&l);
}

VEXA_EXPORT bool send_clipboard(const char *content)
{
    struct line l = request("send_clipboard");
    put_text(&l, content);
    return answer_bool(&l);
}

VEXA_EXPORT bool control_app(int id, const char *pkgName, int event_type, int event_value)
{
    struct line l = request("control_app");
    put_int(&l, id);
    put_text(&l, pkgName);
    put_int(&l, event_type);
    put_int(&l, event_value);
    return answer_bool(&l);
}

VEXA_EXPORT bool rotation_changed(int display_id, const char *pkgName, int width, int height,
                                  int rotation)
{
    struct line l = request("rotation_changed");
    put_int(&l, display_id);
    put_text(&l, pkgName);
    put_int(&l, width);
    put_int(&l, height);
    put_int(&l, rotation);
    return answer_bool(&l);
}

VEXA_EXPORT bool remove_file(const char *path, const char *mime_type)
{
    struct line l = request("remove_file");
    put_text(&l, path);
    put_text(&l, mime_type);
    return answer_bool(&l);
}

VEXA_EXPORT bool insert_file(const char *path, const char *mime_type)
{
    struct line l = request("insert_file");
    put_text(&l, path);
    put_text(&l, mime_type);
    return answer_bool(&l);
}

VEXA_EXPORT int update_app_window_size(const char *pkgName, int display_id, int width, int height)
{
    struct line l = request("update_app_window_size");
    put_text(&l, pkgName);
    put_int(&l, display_id);
    put_int(&l, width);
    put_int(&l, height);
    return answer_int(&l);
}

VEXA_EXPORT bool close_app(const char *appName, const char *pkgName)
{
    struct line l = request("close_app");
    put_text(&l, appName);
    put_text(&l, pkgName);
    return answer_bool(&l);
}

VEXA_EXPORT const char *get_system_prop(int type, const char *propName)
{
    struct line l = request("get_system_prop");
    put_int(&l, type);
    put_text(&l, propName);
    return call(&l);
}

VEXA_EXPORT bool launch_app(const char *pkgName, bool fullscreen, int width, int height,
                            int density)
{
    struct line l = request("launch_app");
    put_text(&l, pkgName);
    put_bool(&l, fullscreen);
    put_int(&l, width);
    put_int(&l, height);
    put_int(&l, density);
    return answer_bool(&l);
}

VEXA_EXPORT bool set_system_prop(int type, const char *propName, const char *propValue)
{
    struct line l = request("set_system_prop");
    put_int(&l, type);
    put_text(&l, propName);
    put_text(&l, propValue);
    return answer_bool(&l);
}

VEXA_EXPORT bool uninstall_app(const char *pkgName)
{
    struct line l = request("uninstall_app");
    put_text(&l, pkgName);
    return answer_bool(&l);
}

VEXA_EXPORT bool install_app(const char *fileName, const char *appName, const char *pkgName)
{
    struct line l = request("install_app");
    put_text(&l, fileName);
    put_text(&l, appName);
    put_text(&l, pkgName);
    return answer_bool(&l);
}
