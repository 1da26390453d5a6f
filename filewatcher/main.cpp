#include "FileWatcherDaemon.h"

int main(int argc, char *argv[])
{
    return vexa::filewatcher::runFileWatcher(argc, argv);
}
