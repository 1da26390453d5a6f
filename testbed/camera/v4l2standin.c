/* A V4L2 capture device for a world that has none. Preloaded into a program
 * (LD_PRELOAD), it answers VIDIOC_QUERYCAP on a descriptor opened on a path
 * under /dev/video as a capture device with streaming i/o answers it; every
 * other call goes to the kernel unchanged. The "device" itself is whatever
 * file the world put at that path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The files at /dev/video0 to /dev/video63 when first asked, known by device
 * and inode: one fstat per query then tells whether a descriptor is one of
 * them, about what the kernel's own answer costs. */
#define MAX_DEVICES 64
static struct { dev_t dev; ino_t ino; } devices[MAX_DEVICES];
static int device_count;
static pthread_once_t devices_once = PTHREAD_ONCE_INIT;

static void find_devices(void)
{
    for (int i = 0; i < MAX_DEVICES; ++i) {
        char path[32];
        struct stat status;
        snprintf(path, sizeof(path), "/dev/video%d", i);
        if (stat(path, &status) == 0) {
            devices[device_count].dev = status.st_dev;
            devices[device_count].ino = status.st_ino;
            ++device_count;
        }
    }
}

static int is_video_device(int fd)
{
    struct stat status;
    pthread_once(&devices_once, find_devices);
    if (fstat(fd, &status) != 0)
        return 0;
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].dev == status.st_dev && devices[i].ino == status.st_ino)
            return 1;
    }
    return 0;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    if (request == VIDIOC_QUERYCAP && argument && is_video_device(fd)) {
        struct v4l2_capability *capability = argument;
        memset(capability, 0, sizeof(*capability));
        snprintf((char *)capability->driver, sizeof(capability->driver), "%s", "vexa-standin");
        snprintf((char *)capability->card, sizeof(capability->card), "%s", "Stand-in camera");
        snprintf((char *)capability->bus_info, sizeof(capability->bus_info), "%s", "platform:vexa-standin");
        capability->version = 0x060100;
        capability->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, argument);
}
