#include "GrabberHelper.h"

#include "SysLog.h"
#include "X11Grabber.h"

#include "wire/GrabShmRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

// The shared-memory mode: the record segment the renderer reads, its two
// semaphores, and the loop that captures into the record while the renderer
// asks for grabs.
namespace vexa::appstream {

using vexa::wire::GrabShmRecord;
using vexa::wire::encodeGrabShmRecord;

namespace {

// Takes sem within GrabberHelper::kSemaphoreWaitMs; false when it stayed
// taken that long. A renderer that holds on to a semaphore for ever must not
// hold the grab thread, and with it the bridge's shutdown, for ever too.
bool semWaitWithin(sem_t* sem)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += GrabberHelper::kSemaphoreWaitMs / 1000;
    deadline.tv_nsec += (GrabberHelper::kSemaphoreWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The record segment under its fixed key (the renderer finds it by that
// key): made afresh, or one left by an earlier run of ours. One that another
// uid made or owns, or that others may write, could be read or rewritten by
// them, sending the renderer anywhere: it is refused. -1 when there is none
// to use (logged).
int openRecordSegment()
{
    const int key = GrabberHelper::kRecordKey;
    int id = shmget(key, GrabShmRecord::kSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0)
        return id;
    if (errno == EEXIST)
        id = shmget(key, GrabShmRecord::kSize, 0);
    if (id < 0) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't create share memory (%X)!", key);
        return -1;
    }
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't create share memory (%X)!", key);
        return -1;
    }
    const uid_t self = geteuid();
    if (info.shm_perm.uid != self || info.shm_perm.cuid != self || (info.shm_perm.mode & 022) != 0) {
        vexa::SysLog::log(LOG_ERR,
                          "[GrabberHelper] Error: Share memory (%X) of uid %u with mode %03o is not ours alone! "
                          "Will not grab screen.",
                          key, static_cast<unsigned>(info.shm_perm.cuid == self ? info.shm_perm.uid : info.shm_perm.cuid),
                          static_cast<unsigned>(info.shm_perm.mode & 0777));
        return -1;
    }
    return id;
}

// A named semaphore made afresh: one left behind by a worker that was killed
// while it held it would stay at 0 and hold the grab and the renderer for
// ever. A name we cannot remove belongs to someone else: refused.
sem_t* freshSemaphore(const char* name, unsigned value)
{
    sem_unlink(name);
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, value);
    if (sem == SEM_FAILED && errno == EEXIST)
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Semaphore %s is not ours! Will not grab screen.", name);
    return sem;
}

} // namespace

void GrabberHelper::initShm()
{
    m_recordId = openRecordSegment();
    if (m_recordId >= 0) {
        m_record = shmat(m_recordId, nullptr, 0);
        if (m_record == reinterpret_cast<void*>(-1)) {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't attach share memory (%X)!",
                              kRecordKey);
        } else {
            std::memset(m_record, 0, GrabShmRecord::kSize);
            grabIntoRecord();
        }
    }
    m_semShm = freshSemaphore("sem_shm", 1);
    if (m_semShm == SEM_FAILED)
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't get semaphore for shm! ");
    m_semGrab = freshSemaphore("sem_grab", 0);
    if (m_semGrab == SEM_FAILED)
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't get semaphore for grab! ");
}

void GrabberHelper::releaseShm()
{
    if (m_record != reinterpret_cast<void*>(-1))
        shmdt(m_record);
    if (m_recordId >= 0)
        shmctl(m_recordId, IPC_RMID, nullptr);
    if (m_semShm != SEM_FAILED) {
        sem_close(m_semShm);
        sem_unlink("sem_shm");
    }
    if (m_semGrab != SEM_FAILED) {
        sem_close(m_semGrab);
        sem_unlink("sem_grab");
    }
}

void GrabberHelper::grabIntoRecord()
{
    if (ensureGrabber() && m_grabber->screenChanged()) {
        releaseGrabberInstance();
        m_grabber = grabberInstance(0, 0, 0, 0, true);
    }
    GrabShmRecord record;
    if (!m_reconnecting && m_grabber && m_grabber->capture() && m_grabber->imageData()) {
        record.width = static_cast<uint32_t>(m_grabber->width());
        record.height = static_cast<uint32_t>(m_grabber->height());
        record.format = static_cast<uint32_t>(m_grabber->pixelFormat());
        record.address = reinterpret_cast<uintptr_t>(m_grabber->imageData());
    }
    encodeGrabShmRecord(record, static_cast<uint8_t*>(m_record));
}

void GrabberHelper::runShmLoop()
{
    if (m_record == reinterpret_cast<void*>(-1) || m_semShm == SEM_FAILED
        || m_semGrab == SEM_FAILED)
        return;
    for (;;) {
        if (m_counter < 1) {
            // Nothing asked for: wait for the renderer, looking at the exit
            // flag now and then.
            if (semWaitWithin(m_semGrab))
                m_counter = kFreshRequest;
            else if (!m_exit)
                continue;
        }
        if (m_exit) {
            vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Exit grab thread.");
            return;
        }
        if (sem_trywait(m_semGrab) == 0)
            m_counter = kFreshRequest;
        if (m_counter == kFreshRequest && m_lastCode != 10)
            sendCode(10);
        if (semWaitWithin(m_semShm)) {
            grabIntoRecord();
            sem_post(m_semShm);
        } else {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Semaphore for shm held for %d ms, grab skipped!",
                              kSemaphoreWaitMs);
        }
        if (--m_counter < 1 && m_lastCode != 11)
            sendCode(11);
        sleepOneRound();
    }
}

} // namespace vexa::appstream
