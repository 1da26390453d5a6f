#pragma once

#include "SysLog.h"

#include <string>

namespace vexa::manager {

// The container's client library. It is loaded for exactly one call and
// unloaded right after, so a library replaced on disk is picked up by the
// next call.
inline constexpr char kLibraryPath[] = "/usr/lib/libvexa.so";

// How far getting one entry point went.
enum class Lookup {
    Missing,     // no file at the library path
    LoadFailed,  // the loader refused the file
    LoaderError, // the loader reported an error for the name
    NullSymbol,  // the name resolved to a null address
    Found,
};

// Loads the library for one call and unloads it on every way out of the
// caller's scope, after whatever the caller emitted with the library's texts.
class GetFunction
{
public:
    explicit GetFunction(const char *functionName, const char *libraryPath = kLibraryPath)
        : functionName(functionName), libraryPath(libraryPath)
    {
    }

    ~GetFunction() { unload(); }

    GetFunction(const GetFunction &) = delete;
    GetFunction &operator=(const GetFunction &) = delete;

    Lookup load();

    template <typename F> F function() const { return reinterpret_cast<F>(symbol); }
    const char *name() const { return functionName; }
    const char *error() const { return loaderError.c_str(); }

    void unload();

private:
    const char *functionName;
    void *handle = nullptr;
    const char *libraryPath;
    void *symbol = nullptr;
    std::string loaderError;
};

// What a plain slot logs when it cannot get its entry point. The first two
// take the library path and then the slot's subject, the third the subject
// and then the loader's error.
struct PlainMessages
{
    const char *missing;
    const char *loadFailed;
    const char *lookupFailed;
};

// The entry point of a plain slot, or null after the slot's line.
template <typename F, typename... Subject>
F resolvePlain(GetFunction &library, const PlainMessages &messages, Subject... subject)
{
    switch (library.load()) {
    case Lookup::Found:
        return library.function<F>();
    case Lookup::Missing:
        vexa::SysLog::log(LOG_ERR, messages.missing, kLibraryPath, subject...);
        break;
    case Lookup::LoadFailed:
        vexa::SysLog::log(LOG_ERR, messages.loadFailed, kLibraryPath, subject...);
        break;
    case Lookup::LoaderError:
        vexa::SysLog::log(LOG_ERR, messages.lookupFailed, subject..., library.error());
        break;
    case Lookup::NullSymbol:
        // Calling through a null address would crash the manager; such a
        // lookup is reported like one the loader refused.
        vexa::SysLog::log(LOG_ERR, messages.lookupFailed, subject..., "symbol is null");
        break;
    }
    return nullptr;
}

// The lookup of the slots that check their arguments first.
template <typename F>
F resolveGuarded(GetFunction &library, const char *slot, const char *failure)
{
    const Lookup found = library.load();
    if (found == Lookup::Found)
        return library.function<F>();
    if (found != Lookup::NullSymbol)
        vexa::SysLog::log(LOG_ERR, "Get function '%s' failed from library!", library.name());
    vexa::SysLog::log(LOG_ERR, failure, slot);
    return nullptr;
}

} // namespace vexa::manager
