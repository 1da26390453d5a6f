#include "GetFunction.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace vexa::manager {

Lookup GetFunction::load()
{
    struct stat info;
    if (stat(libraryPath, &info) != 0)
        return Lookup::Missing;
    handle = dlopen(libraryPath, RTLD_LAZY);
    if (!handle) {
        dlerror(); // not left behind for a later lookup on this thread
        return Lookup::LoadFailed;
    }
    // A symbol may legitimately be null, so only the loader's error state
    // tells a failed lookup; clear what an earlier failure left there.
    dlerror();
    symbol = dlsym(handle, functionName);
    if (const char *error = dlerror()) {
        loaderError = error;
        return Lookup::LoaderError;
    }
    return symbol ? Lookup::Found : Lookup::NullSymbol;
}

void GetFunction::unload()
{
    if (handle) {
        dlclose(handle);
        handle = nullptr;
    }
    symbol = nullptr;
}

} // namespace vexa::manager
