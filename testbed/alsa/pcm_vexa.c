/*
 * The testbed's sound card: an ALSA external PCM plugin (ioplug) that plays
 * into a file and captures from another, and fails on command the way a real
 * card does: an underrun or overrun (-EPIPE), a suspend (-ESTRPIPE, the card
 * staying suspended through a given number of resumes), a card that vanishes
 * (-ENODEV), a short count, or a card that cannot be opened.
 *
 *   pcm_type.vexa { lib "<path>/libasound_module_pcm_vexa.so" }
 *   pcm.!default {
 *       type vexa
 *       playback "/tmp/alsa/played.raw"     # appended to, raw
 *       capture "/tmp/alsa/microphone.raw"  # read in order; silence past its end
 *       faults "/tmp/alsa/faults"           # folder of commands, see below
 *       journal "/tmp/alsa/card.journal"    # one line per open, close, fault, recovery
 *                                           # (a refused open with its time, in us)
 *       pace 0                              # 1: transfers take real time
 *       rate 0                              # a rate in Hz: the only one offered
 *   }
 *
 * Commands: a file in the faults folder named "<order>.<stream>" (stream
 * "playback" or "capture"), holding one word: "epipe", "estrpipe [N]",
 * "enodev", "short" or "refuse-open". The lowest order for the stream is
 * taken (and removed) at the next transfer, or at the next open for
 * "refuse-open". Write the file aside and rename it in.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

enum fault { NONE, EPIPE_FAULT, ESTRPIPE_FAULT, ENODEV_FAULT, SHORT_FAULT, REFUSE_OPEN };

struct card {
    snd_pcm_ioplug_t io;
    int data;
    int wake;
    char *faults;
    char *journal;
    int pace;
    snd_pcm_uframes_t boundary;
    snd_pcm_uframes_t hw;
    int resume_refusals;
    int cut_next;
    struct timespec started;
    unsigned long long frames;
};

static const char *stream_name(snd_pcm_stream_t stream)
{
    return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

static void journal(const char *path, const char *stream, const char *what, long value)
{
    if (!path)
        return;
    char line[128];
    int n = snprintf(line, sizeof line, "%s %s %ld\n", what, stream, value);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) < 0) {
        /* The journal is a convenience; playing goes on without it. */
    }
    close(fd);
}

/* Takes the next command for `stream`; `wanted_open` takes only "refuse-open". */
static enum fault take_fault(const char *folder, const char *stream, int wanted_open, int *argument)
{
    if (!folder)
        return NONE;
    for (;;) {
        DIR *dir = opendir(folder);
        if (!dir)
            return NONE;
        char best[256] = "";
        struct dirent *entry;
        while ((entry = readdir(dir))) {
            /* A name starting with a dot is a command still being written
             * aside: it is not one until it is renamed in. */
            const char *dot = strrchr(entry->d_name, '.');
            if (entry->d_name[0] == '.' || !dot || strcmp(dot + 1, stream) != 0
                || strlen(entry->d_name) >= sizeof best)
                continue;
            if (!best[0] || strcmp(entry->d_name, best) < 0)
                strcpy(best, entry->d_name);
        }
        closedir(dir);
        if (!best[0])
            return NONE;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, best);
        char word[64] = "";
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, word, sizeof word - 1);
            word[n > 0 ? n : 0] = '\0';
            close(fd);
        }
        int is_open = strncmp(word, "refuse-open", 11) == 0;
        if (is_open != wanted_open)
            return NONE;
        /* Whoever removes the file owns the command. */
        if (unlink(path) != 0)
            continue;
        *argument = 0;
        if (is_open)
            return REFUSE_OPEN;
        if (strncmp(word, "epipe", 5) == 0)
            return EPIPE_FAULT;
        if (strncmp(word, "estrpipe", 8) == 0) {
            *argument = atoi(word + 8);
            return ESTRPIPE_FAULT;
        }
        if (strncmp(word, "enodev", 6) == 0)
            return ENODEV_FAULT;
        if (strncmp(word, "short", 5) == 0)
            return SHORT_FAULT;
        return NONE;
    }
}

static void pace(struct card *card, snd_pcm_uframes_t frames)
{
    card->frames += frames;
    if (!card->pace || !card->io.rate)
        return;
    if (card->frames == frames)
        clock_gettime(CLOCK_MONOTONIC, &card->started);
    unsigned long long due_ns = card->frames * 1000000000ULL / card->io.rate;
    struct timespec until = card->started;
    until.tv_sec += (time_t)(due_ns / 1000000000ULL);
    until.tv_nsec += (long)(due_ns % 1000000000ULL);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR)
        ;
}

static snd_pcm_sframes_t card_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    struct card *card = io->private_data;
    const char *stream = stream_name(io->stream);
    if (card->cut_next) {
        /* The second half of a short count: the call ends with what went. */
        card->cut_next = 0;
        return -EINTR;
    }
    int argument = 0;
    switch (take_fault(card->faults, stream, 0, &argument)) {
    case EPIPE_FAULT:
        journal(card->journal, stream, "fault-epipe", 0);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    case ESTRPIPE_FAULT:
        journal(card->journal, stream, "fault-estrpipe", argument);
        card->resume_refusals = argument;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return -ESTRPIPE;
    case ENODEV_FAULT:
        journal(card->journal, stream, "fault-enodev", 0);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return -ENODEV;
    case SHORT_FAULT:
        if (size > 1) {
            journal(card->journal, stream, "fault-short", (long)(size / 2));
            size /= 2;
            card->cut_next = 1;
        }
        break;
    default:
        break;
    }

    const size_t frame_bytes = (size_t)snd_pcm_frames_to_bytes(io->pcm, 1);
    char *base = (char *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    size_t bytes = size * frame_bytes;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        for (size_t done = 0; done < bytes;) {
            ssize_t n = write(card->data, base + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -EIO;
            done += (size_t)n;
        }
    } else {
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = read(card->data, base + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        memset(base + done, 0, bytes - done);
    }
    card->hw = (card->hw + size) % card->boundary;
    pace(card, size);
    return (snd_pcm_sframes_t)size;
}

static snd_pcm_sframes_t card_pointer(snd_pcm_ioplug_t *io)
{
    struct card *card = io->private_data;
    if (io->stream == SND_PCM_STREAM_PLAYBACK)
        return (snd_pcm_sframes_t)card->hw;
    /* Capture: a full buffer is always there to read. */
    return (snd_pcm_sframes_t)((card->hw + io->buffer_size) % card->boundary);
}

static int card_start(snd_pcm_ioplug_t *io)
{
    (void)io;
    return 0;
}

static int card_stop(snd_pcm_ioplug_t *io)
{
    (void)io;
    return 0;
}

static int card_prepare(snd_pcm_ioplug_t *io)
{
    struct card *card = io->private_data;
    card->hw = 0;
    card->cut_next = 0;
    journal(card->journal, stream_name(io->stream), "prepare", 0);
    return 0;
}

/* alsa-lib's ioplug answers snd_pcm_resume() with 0 whatever this returns:
 * a refused resume shows as a card still suspended at the next transfer. */
static int card_resume(snd_pcm_ioplug_t *io)
{
    struct card *card = io->private_data;
    if (card->resume_refusals > 0) {
        --card->resume_refusals;
        journal(card->journal, stream_name(io->stream), "resume", -EAGAIN);
        return -EAGAIN;
    }
    journal(card->journal, stream_name(io->stream), "resume", 0);
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
    return 0;
}

static int card_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    struct card *card = io->private_data;
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary)
        card->boundary = boundary;
    return 0;
}

static int card_close(snd_pcm_ioplug_t *io)
{
    struct card *card = io->private_data;
    journal(card->journal, stream_name(io->stream), "close", 0);
    close(card->data);
    close(card->wake);
    free(card->faults);
    free(card->journal);
    free(card);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = card_start,
    .stop = card_stop,
    .pointer = card_pointer,
    .transfer = card_transfer,
    .close = card_close,
    .prepare = card_prepare,
    .resume = card_resume,
    .sw_params = card_sw_params,
};

static int constrain(snd_pcm_ioplug_t *io, unsigned int rate)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0
        || (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate ? rate : 8000, rate ? rate : 48000)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 18)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22)) < 0)
        return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(vexa)
{
    (void)root;
    const char *playback = NULL, *capture = NULL, *faults = NULL, *journal_path = NULL;
    long paced = 0, rate = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        if (!strcmp(id, "playback") && snd_config_get_string(node, &playback) == 0)
            continue;
        if (!strcmp(id, "capture") && snd_config_get_string(node, &capture) == 0)
            continue;
        if (!strcmp(id, "faults") && snd_config_get_string(node, &faults) == 0)
            continue;
        if (!strcmp(id, "journal") && snd_config_get_string(node, &journal_path) == 0)
            continue;
        if (!strcmp(id, "pace") && snd_config_get_integer(node, &paced) == 0)
            continue;
        if (!strcmp(id, "rate") && snd_config_get_integer(node, &rate) == 0 && rate >= 0)
            continue;
        SNDERR("vexa: unknown field %s", id);
        return -EINVAL;
    }
    const char *stream_text = stream_name(stream);
    int argument = 0;
    if (take_fault(faults, stream_text, 1, &argument) == REFUSE_OPEN) {
        /* With the time it happened, in microseconds of CLOCK_MONOTONIC: a
         * test measures the caller's pause between tries at the source, not
         * when it got to see the refusal. */
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        journal(journal_path, stream_text, "refuse-open", (long)now.tv_sec * 1000000L + now.tv_nsec / 1000);
        return -ENODEV;
    }
    const char *file = stream == SND_PCM_STREAM_PLAYBACK ? playback : capture;
    if (!file) {
        SNDERR("vexa: no %s file", stream_text);
        return -EINVAL;
    }
    struct card *card = calloc(1, sizeof *card);
    if (!card)
        return -ENOMEM;
    card->data = stream == SND_PCM_STREAM_PLAYBACK
                     ? open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                     : open(file, O_RDONLY | O_CLOEXEC);
    card->wake = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    card->faults = faults ? strdup(faults) : NULL;
    card->journal = journal_path ? strdup(journal_path) : NULL;
    card->pace = paced != 0;
    card->boundary = 1UL << 30;
    if (card->data < 0 || card->wake < 0) {
        int err = -errno;
        if (card->data >= 0)
            close(card->data);
        if (card->wake >= 0)
            close(card->wake);
        free(card->faults);
        free(card->journal);
        free(card);
        return err;
    }

    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "vexa testbed card";
    card->io.callback = &callbacks;
    card->io.private_data = card;
    card->io.poll_fd = card->wake;
    card->io.poll_events = POLLIN;
    card->io.mmap_rw = 0;
    card->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (err < 0) {
        close(card->data);
        close(card->wake);
        free(card->faults);
        free(card->journal);
        free(card);
        return err;
    }
    if ((err = constrain(&card->io, (unsigned int)rate)) < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    journal(card->journal, stream_text, "open", 0);
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vexa);
