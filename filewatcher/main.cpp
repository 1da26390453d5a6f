#include "FileWatcherDaemon.h"

int main(int argc, char *argv[])
{
    return vexa::runFileWatcher(argc, argv);
}
