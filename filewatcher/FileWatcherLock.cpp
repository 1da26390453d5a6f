/*
 * Fills the InstanceLock settings of the watcher's single-instance lock; the home path goes
 * through QFile::encodeName, so the folder is given as the file system's own bytes.
 */
#include "FileWatcherLock.h"

#include <QFile>

namespace vexa::filewatcher {

InstanceLock::Settings fileWatcherLock(const QString &home)
{
    InstanceLock::Settings settings;
    settings.directory = QFile::encodeName(home + QStringLiteral("/.vexa"));
    settings.fileName = "olvex-vexa-filewatcher.lock";
    settings.mode = 0644;
    settings.folder = InstanceLock::Folder::MakeWithParents;
    settings.modeMustHold = true;
    settings.tries = 1;
    settings.pause = std::chrono::milliseconds(0);
    return settings;
}

} // namespace vexa::filewatcher
