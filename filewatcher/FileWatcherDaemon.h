#pragma once

namespace vexa {

// The file watcher daemon from start to end: the program's main.
int runFileWatcher(int argc, char *argv[]);

} // namespace vexa
