#pragma once

#include "SysLog.h"

#include <exception>

namespace vexa::appstream {

// Runs body and keeps any exception from leaving it. Thread entries, slots
// and the display-control library's callbacks use it: an exception that
// unwinds into a thread's start, Qt's event loop or a C library ends the
// process, and the supervisor would then stop and prepare the container
// again. What failed is logged at LOG_ERR, prefixed with `where`; the caller
// drops it and goes on. Returns whether body ran to its end.
template <typename Body>
bool guardedCall(const char *where, Body &&body) noexcept
{
    try {
        body();
        return true;
    } catch (const std::exception &e) {
        vexa::SysLog::log(LOG_ERR, "%s failed: %s", where, e.what());
    } catch (...) {
        vexa::SysLog::log(LOG_ERR, "%s failed: unknown exception", where);
    }
    return false;
}

} // namespace vexa::appstream
