#pragma once

#include "InstanceLock.h"

#include <QString>

namespace vexa::filewatcher {

// The program's single-instance lock: "<home>/.vexa/olvex-vexa-filewatcher.lock",
// mode 0644, the folder made with its parents, one try.
InstanceLock::Settings fileWatcherLock(const QString &home);

} // namespace vexa::filewatcher
