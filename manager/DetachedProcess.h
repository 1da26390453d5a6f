#pragma once

#include "UniqueFd.h"

#include <QString>
#include <QStringList>

namespace vexa::manager {

// Starts a program detached, as Qt's detached start does: found through PATH
// when the name has no slash (the path found is its argv[0]), with the
// caller's environment and working folder, in a session of its own, SIGPIPE
// back at its default and no signal blocked, and not the caller's child (an
// intermediate process starts it and ends at once), so nothing of it is left
// to the caller to collect. True when the program was executed; then, when
// pidfd is given, it holds the program's process descriptor (pidfd_open's
// kind, close-on-exec), which becomes readable once the program has ended.
//
// The two processes are clones that share the caller's memory until the
// program is executed, where a fork and a second fork copied the page tables
// of a large multi-threaded process twice, most of the cost of every window
// started.
bool startDetachedProcess(const QString &program, const QStringList &arguments, vexa::UniqueFd *pidfd = nullptr);

} // namespace vexa::manager
