#pragma once

#include <QByteArray>

// Appends one line to pref.journal in $VEXA_TESTBED_JOURNAL (default
// /tmp/vexa-testbed). Returns false, with the reason on stderr, when the line
// could not be written whole.
bool appendJournalLine(const QByteArray& line);
