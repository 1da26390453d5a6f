#include "PrefService.h"

#include "Journal.h"

#include <unistd.h>

void PrefService::quilt()
{
    appendJournalLine("quilt " + QByteArray::number(getpid()));
    // The reply goes out when this slot returns; leaving has to wait for it.
    Q_EMIT quitRequested();
}
