#pragma once

#include <QString>
#include <QStringList>

class QObject;

// Starts a program the way a desktop starts one it does not track, as Qt's
// detached start does: found through PATH when the name has no slash (the
// path found is its argv[0]), with the caller's environment and working
// folder, in a session of its own, SIGPIPE back at its default and no signal
// blocked. True when the program was executed.
//
// The child is started with posix_spawn (a clone that shares the caller's
// memory until exec) rather than with a fork and a second fork: copying a
// large multi-threaded process twice was most of the cost of every window
// started. The child remains the caller's until it ends; a descriptor for it,
// watched on the thread of `reaper`, collects its exit then, so none is left
// behind as a zombie. The caller keeps no handle of it.
bool startDetachedProcess(const QString &program, const QStringList &arguments, QObject *reaper);
