#include "vexa/network/socket_helper.h"

#include "AppstreamLogTexts.h"
#include "SysLog.h"

#include <boost/exception/all.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace vexa {
namespace network {

bool socket_listed_in(std::istream& listing, const std::string& path)
{
    const std::string suffix = " " + path;
    std::string line;
    while (std::getline(listing, line)) {
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

namespace {

bool socket_in_use(const std::string& path)
{
    try {
        std::ifstream listing("/proc/net/unix");
        if (!listing.is_open())
            return false;
        listing.exceptions(std::ifstream::badbit);
        return socket_listed_in(listing, path);
    } catch (...) {
        return true;
    }
}

} // namespace

std::string remove_socket_if_stale(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return path;

    if (socket_in_use(path)) {
        SysLog::log(LOG_ERR, appstream::logtext::kSocketInUse, path.c_str());
        return path;
    }

    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        throw boost::enable_error_info(std::runtime_error("Failed removing stale socket file"))
            << boost::errinfo_errno(error)
            << boost::throw_function("std::string vexa::network::remove_socket_if_stale(const string&)")
            << boost::throw_file("vexa/network/socket_helper") << boost::throw_line(__LINE__);
    }
    return path;
}

} // namespace network
} // namespace vexa
