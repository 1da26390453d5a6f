/*
 * Makes a socket path ready for binding. Only a socket file that no live socket is bound to is
 * unlinked; a path in use is logged and kept.
 */
#include "vexa/network/socket_helper.h"

#include "AppstreamLogTexts.h"
#include "SysLog.h"
#include "UnixSocket.h"

#include <boost/exception/all.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vexa::appstream {
namespace network {

std::string remove_socket_if_stale(const std::string& path)
{
    struct stat info {};
    // A failed stat, such as for a missing path, or any file that is not a socket leaves nothing
    // to clear.
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return path;

    if (unixsocket::isBoundByLiveSocket(path)) {
        SysLog::log(LOG_ERR, appstream::logtext::kSocketInUse, path.c_str());
        return path;
    }

    if (::unlink(path.c_str()) != 0) {
        // errno is copied at once, before building the exception can overwrite it.
        const int error = errno;
        throw boost::enable_error_info(std::runtime_error("Failed removing stale socket file"))
            << boost::errinfo_errno(error)
            << boost::throw_function("std::string vexa::appstream::network::remove_socket_if_stale(const string&)")
            << boost::throw_file("vexa/network/socket_helper") << boost::throw_line(__LINE__);
    }
    return path;
}

} // namespace network
} // namespace vexa::appstream
