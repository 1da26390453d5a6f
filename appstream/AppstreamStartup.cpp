/*
 * Decides the start-up inputs before any worker runs. loadEnvFile opens the hand-over file through
 * HandOverFile::openForReading, reads a capped amount of it, and passes the text to parseEnvText,
 * which keeps only the keys isHandedOverKey accepts before qputenv sets them. startPaths picks the
 * lock folder and the no-fork flag from HOME or, without it, from /tmp and the container's name.
 * lockSettings turns those paths into InstanceLock settings. isTrustedFlagFile and
 * ensureDirectories are separate checks and set-up steps that the caller uses on its own.
 */
#include "AppstreamStartup.h"

#include "HandOverFile.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <QList>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vexa::appstream {

bool isHandedOverKey(const QByteArray &key)
{
    // The comparison is exact and case-sensitive, so a key with a trailing blank, such as
    // "QT_QPA_PLATFORMTHEME ", is refused.
    return key == "QT_QPA_PLATFORMTHEME" || key == "MESA_LOADER_DRIVER_OVERRIDE" || key == "VEXA_ENV_DRI_DRIVER";
}

std::vector<EnvVariable> parseEnvText(const QByteArray &text)
{
    std::vector<EnvVariable> variables;
    // A trailing newline leaves an empty last element, which the size check then skips.
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        QList<QByteArray> parts = raw.split('=');
        // With empty parts dropped, "KEY=" has one part and is skipped instead of setting an empty
        // value, and "A=B=C" has three parts and is skipped too.
        parts.removeAll(QByteArray());
        if (parts.size() != 2)
            continue;
        if (!isHandedOverKey(parts[0])) {
            // Only the first 64 bytes of a refused key reach the log, which bounds the line a
            // large file can produce.
            vexa::SysLog::log(LOG_ERR, "Env '%s' is not handed over, skipped.", parts[0].left(64).constData());
            continue;
        }
        variables.emplace_back(parts[0], parts[1]);
    }
    return variables;
}

void loadEnvFile(const char *path)
{
    // Only the manager's own file counts: not a link or a FIFO someone
    // planted in /tmp, not a file another user wrote or could still write.
    vexa::UniqueFd fd(vexa::HandOverFile::openForReading(path, geteuid()));
    if (!fd.valid()) {
        vexa::SysLog::log(LOG_ERR, "Can't open env file!");
        return;
    }
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is retried. Any other error or end of file ends the loop, and
        // whatever was read so far is still parsed.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The cap is checked after each append, so up to 65536 + 4096 bytes can be kept and
        // parsed.
        text.append(buffer, static_cast<int>(n));
        // The manager writes three short lines; anything far larger is not
        // its file.
        if (text.size() > 65536)
            break;
    }
    // The descriptor is closed before the environment changes, because the text is already in
    // memory.
    fd.reset();
    for (const EnvVariable &variable : parseEnvText(text)) {
        // A failed set is logged, and the remaining variables are still tried.
        if (!qputenv(variable.first.constData(), variable.second))
            vexa::SysLog::log(LOG_ERR, "Set env '%s' failed!", variable.first.constData());
    }
}

void loadEnvFile()
{
    loadEnvFile(vexa::HandOverFile::path().constData());
}

// Without HOME the lock folder is per container under /tmp: container "c1" gives /tmp/.vexa-c1.
// The flag is then the single /tmp/appstream_no_fork.
StartPaths startPaths(const char *home, const QByteArray &container)
{
    char directory[512];
    char flag[256];
    if (home) {
        snprintf(directory, sizeof directory, "%s/.vexa", home);
        snprintf(flag, sizeof flag, "%s/.config/vexa/appstream_no_fork", home);
    } else {
        snprintf(directory, sizeof directory, "/tmp/.vexa-%s", container.constData());
        snprintf(flag, sizeof flag, "/tmp/appstream_no_fork");
    }
    char file[1024];
    // snprintf truncates a path that is too long for its buffer instead of writing past it.
    snprintf(file, sizeof file, "/%s/olvex-vexa-appstream.lock", directory);
    return {QByteArray(directory), QByteArray(file), QByteArray(flag)};
}

vexa::InstanceLock::Settings lockSettings(const StartPaths &paths)
{
    vexa::InstanceLock::Settings settings;
    settings.directory = paths.lockDirectory;
    settings.fileName = "olvex-vexa-appstream.lock";
    settings.mode = 0644;
    settings.folder = vexa::InstanceLock::Folder::MakeOursAndPrivate;
    settings.tries = 5;
    settings.retryWhileHeld = true;
    settings.afterFailedTry = [] { fputs(kLockFailedLine, stderr); };
    return settings;
}

bool isTrustedFlagFile(const struct stat &status, uid_t self)
{
    // Only the owner from the lstat result is checked: the caller's file or root's. The mode bits
    // are not looked at here.
    return status.st_uid == self || status.st_uid == 0;
}

void ensureDirectories(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        // A path that does not exist reads as not a directory and is created with all its missing
        // parents. A non-directory already at the path makes create_directories throw.
        if (!boost::filesystem::is_directory(boost::filesystem::status(path)))
            boost::filesystem::create_directories(path);
    }
}

} // namespace vexa::appstream
