/* V4L2 devices for a world that has none. Preloaded into a program
 * (LD_PRELOAD), it answers VIDIOC_QUERYCAP on a descriptor opened on a path
 * /dev/videoN as that device's description says; every other call goes to the
 * kernel unchanged. The "device" itself is whatever file the world put at
 * that path, and a number without a file is a device that is absent.
 *
 * VEXA_TESTBED_V4L2 describes devices by number: "N=words" items separated by
 * ';', the words joined by '+' from "capture" (V4L2_CAP_VIDEO_CAPTURE),
 * "streaming" (V4L2_CAP_STREAMING) and "output" (V4L2_CAP_VIDEO_OUTPUT), or
 * the single word "none": the query then fails with ENOTTY, as on a file that
 * is no V4L2 device. A device the variable does not name is a capture device
 * with streaming i/o. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_NUMBER 63
#define UNQUERYABLE 0xffffffffu
#define CAPTURE_STREAMING (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING)

static unsigned capabilities[MAX_NUMBER + 1];
static pthread_once_t described_once = PTHREAD_ONCE_INIT;

static unsigned parse_words(const char *words, size_t length)
{
    if (length == 4 && strncmp(words, "none", 4) == 0)
        return UNQUERYABLE;
    unsigned caps = 0;
    while (length > 0) {
        const char *end = memchr(words, '+', length);
        const size_t word = end ? (size_t)(end - words) : length;
        if (word == 7 && strncmp(words, "capture", 7) == 0)
            caps |= V4L2_CAP_VIDEO_CAPTURE;
        else if (word == 9 && strncmp(words, "streaming", 9) == 0)
            caps |= V4L2_CAP_STREAMING;
        else if (word == 6 && strncmp(words, "output", 6) == 0)
            caps |= V4L2_CAP_VIDEO_OUTPUT;
        else
            fprintf(stderr, "v4l2standin: unknown capability '%.*s'\n", (int)word, words);
        if (!end)
            break;
        length -= word + 1;
        words = end + 1;
    }
    return caps;
}

static void describe(void)
{
    for (int i = 0; i <= MAX_NUMBER; ++i)
        capabilities[i] = CAPTURE_STREAMING;
    const char *text = getenv("VEXA_TESTBED_V4L2");
    while (text && *text) {
        const char *end = strchr(text, ';');
        const size_t length = end ? (size_t)(end - text) : strlen(text);
        char *after;
        const long number = strtol(text, &after, 10);
        if (after > text && after < text + length && *after == '=' && number >= 0 && number <= MAX_NUMBER)
            capabilities[number] = parse_words(after + 1, length - (size_t)(after + 1 - text));
        else
            fprintf(stderr, "v4l2standin: cannot read '%.*s'\n", (int)length, text);
        text = end ? end + 1 : NULL;
    }
}

/* The N of /dev/videoN the descriptor was opened on; -1 for anything else. */
static int video_number(int fd)
{
    char link[32], target[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 10)
        return -1;
    target[length] = '\0';
    if (strncmp(target, "/dev/video", 10) != 0)
        return -1;
    char *end;
    const long number = strtol(target + 10, &end, 10);
    if (end == target + 10 || *end != '\0' || number < 0 || number > MAX_NUMBER)
        return -1;
    return (int)number;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    if (request == VIDIOC_QUERYCAP && argument) {
        const int number = video_number(fd);
        if (number >= 0) {
            pthread_once(&described_once, describe);
            if (capabilities[number] == UNQUERYABLE) {
                errno = ENOTTY;
                return -1;
            }
            struct v4l2_capability *capability = argument;
            memset(capability, 0, sizeof(*capability));
            snprintf((char *)capability->driver, sizeof(capability->driver), "%s", "vexa-standin");
            snprintf((char *)capability->card, sizeof(capability->card), "Stand-in camera %d", number);
            snprintf((char *)capability->bus_info, sizeof(capability->bus_info), "platform:vexa-standin-%d", number);
            capability->version = 0x060100;
            capability->device_caps = capabilities[number];
            capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
    }
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, argument);
}
