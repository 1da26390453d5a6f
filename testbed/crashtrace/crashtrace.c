/* libvexa-crashtrace.so: a crash leaves a backtrace and a core.
 *
 * A test world preloads this into every program it runs (LD_PRELOAD) and
 * names a folder in TESTBED_CRASH_DIR. When a program crashes (SIGSEGV,
 * SIGBUS, SIGILL, SIGFPE or SIGABRT raised by the program itself), the
 * handler runs gdb against it, which writes the backtrace of every thread to
 * <dir>/<pid>.bt and a core to <dir>/<pid>.core; then the signal takes its
 * default course, so the process ends exactly as it would have. The same
 * signals sent by another process (a test that kills a worker with SIGSEGV)
 * are no crash: they end the process at once.
 *
 * The system's core pattern is a setting of the whole machine and cannot be
 * changed for one world; this needs nothing from the host but gdb.
 *
 * Only async-signal-safe calls run in the handler: what it needs is prepared
 * when the library is loaded. A program that installs handlers of its own for
 * these signals replaces this one.
 *
 * A program built with AddressSanitizer gets the backtrace without a core:
 * its shadow memory would make the core gigabytes on disk (terabytes as
 * written), one per crash.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

static char g_dir[PATH_MAX - 32];
static char g_alt_stack[64 * 1024];
static volatile pid_t g_reporting_tid;
static int g_sanitized;

/* Appends text to buf (size cap) at *len. */
static void put(char *buf, size_t cap, size_t *len, const char *text)
{
    while (*text && *len + 1 < cap)
        buf[(*len)++] = *text++;
    buf[*len] = '\0';
}

static void put_long(char *buf, size_t cap, size_t *len, long value)
{
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? -(unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; i++)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    put(buf, cap, len, text);
}

static void put_hex(char *buf, size_t cap, size_t *len, unsigned long value)
{
    char text[19] = "0x";
    int n = 0;
    char digits[16];
    do {
        digits[n++] = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value);
    for (int i = 0; i < n; i++)
        text[2 + i] = digits[n - 1 - i];
    text[2 + n] = '\0';
    put(buf, cap, len, text);
}

static void write_all(int fd, const char *text)
{
    size_t left = strlen(text);
    while (left) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= (size_t)n;
    }
}

static void die_by(int sig)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, NULL);
    /* Blocked while the handler runs: delivered, with its default action,
     * the moment the handler returns. */
    raise(sig);
}

/* Runs gdb on this process, its output into `out`; waits for it. */
static int run_gdb(int out, pid_t pid)
{
    char pid_text[24], core_arg[PATH_MAX + 32];
    size_t len = 0;
    put_long(pid_text, sizeof pid_text, &len, pid);
    len = 0;
    put(core_arg, sizeof core_arg, &len, "generate-core-file ");
    put(core_arg, sizeof core_arg, &len, g_dir);
    put(core_arg, sizeof core_arg, &len, "/");
    put(core_arg, sizeof core_arg, &len, pid_text);
    put(core_arg, sizeof core_arg, &len, ".core");

    char *const argv[] = {
        "timeout", "--kill-after=10", "120",
        "gdb", "-nx", "-batch", "-p", pid_text,
        "-iex", "set debuginfod enabled off",
        "-ex", "set pagination off",
        "-ex", "thread apply all bt",
        g_sanitized ? NULL : "-ex", core_arg,
        NULL};
    char *const envp[] = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/", NULL};

    /* Let gdb attach where the kernel asks for consent. */
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    /* AddressSanitizer's vfork stands in front of the C library's and, on
     * the signal stack, clears shadow memory far past that stack: there a
     * plain copy of the process serves, made without the fork handlers. */
    pid_t child = g_sanitized ? (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) : vfork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        syscall(SYS_close_range, 3, ~0U, 0);
        execve("/usr/bin/timeout", argv, envp);
        _exit(127);
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void on_crash(int sig, siginfo_t *info, void *context)
{
    (void)context;
    const pid_t pid = getpid();
    const pid_t tid = (pid_t)syscall(SYS_gettid);

    if (info->si_code <= 0 && info->si_pid != pid) {
        /* kill() from another process: not a crash of ours. */
        die_by(sig);
        return;
    }
    pid_t none = 0;
    if (!__atomic_compare_exchange_n(&g_reporting_tid, &none, tid, 0, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        if (none == tid) {
            /* A crash inside the report itself. */
            die_by(sig);
            return;
        }
        /* Another thread is reporting; it ends the process. */
        for (;;)
            pause();
    }

    char path[PATH_MAX];
    size_t len = 0;
    put(path, sizeof path, &len, g_dir);
    put(path, sizeof path, &len, "/");
    put_long(path, sizeof path, &len, pid);
    put(path, sizeof path, &len, ".bt");
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out >= 0) {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        char head[PATH_MAX + 256];
        len = 0;
        put(head, sizeof head, &len, "crash: ");
        put(head, sizeof head, &len, exe);
        put(head, sizeof head, &len, " pid ");
        put_long(head, sizeof head, &len, pid);
        put(head, sizeof head, &len, " thread ");
        put_long(head, sizeof head, &len, tid);
        put(head, sizeof head, &len, " signal ");
        put_long(head, sizeof head, &len, sig);
        put(head, sizeof head, &len, " (");
        put(head, sizeof head, &len, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        put(head, sizeof head, &len, ") code ");
        put_long(head, sizeof head, &len, info->si_code);
        put(head, sizeof head, &len, " address ");
        put_hex(head, sizeof head, &len, (unsigned long)info->si_addr);
        put(head, sizeof head, &len, "\n");
        write_all(out, head);
        int code = run_gdb(out, pid);
        len = 0;
        put(head, sizeof head, &len, "crash: report complete (gdb exit ");
        put_long(head, sizeof head, &len, code);
        put(head, sizeof head, &len, ")\n");
        write_all(out, head);
        close(out);
    }
    die_by(sig);
}

__attribute__((constructor)) static void crashtrace_init(void)
{
    const char *dir = getenv("TESTBED_CRASH_DIR");
    if (!dir || !*dir || strlen(dir) >= sizeof g_dir)
        return;
    strcpy(g_dir, dir);
    g_sanitized = dlsym(RTLD_DEFAULT, "__asan_init") != NULL;

    /* A stack of its own, so an overflow of the main thread's is reported too. */
    stack_t alt;
    memset(&alt, 0, sizeof alt);
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, NULL);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &action, NULL);
}
