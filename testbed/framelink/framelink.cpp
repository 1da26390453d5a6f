// Stand-in for the display-control library. It serves the bind path it is
// given and lets the peer there (a test, acting as the container's encoder)
// make it call each of the fourteen callbacks the bridge filled in. One
// request per line, one answer per line:
//
//   post B W H S P                          -> onPostLayer, answers its result
//   layer NAME B W H S P CL CT CR CB SL ST SR SB -> onAddLayer, answers "ok"
//   commit | width | height | rate | parama | paramb | commitwindows
//   window NAME ID G1 G2 G3 G4 G5 G6         -> onAddWindow, answers "ok"
//   grabbuffer A B C D E F | register A | magic M | grabimage A B C D E F
//
// NAME "(null)" passes a null name. A callback the bridge left empty answers
// "error no callback"; anything else "error bad request". Every start, stop
// and call is journalled in framelink.journal.
// The table accessor is the one C++ symbol the bridge looks up.
#pragma GCC visibility push(default)
#include "FrameLinkDecoder.h"
#pragma GCC visibility pop

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define FRAMELINK_EXPORT __attribute__((visibility("default")))

namespace {

FrameLinkCallbacks g_table{};

struct Server
{
    std::mutex mutex;
    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string path;
    std::thread thread;
};

Server g_server;

void journal(const std::string& line)
{
    const char* dir = std::getenv("VEXA_TESTBED_JOURNAL");
    std::string file = std::string(dir && *dir ? dir : "/tmp/vexa-testbed") + "/framelink.journal";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

bool sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool readInts(std::istringstream& in, int* values, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!(in >> values[i]))
            return false;
    }
    std::string rest;
    return !(in >> rest);
}

const char* nameArg(const std::string& name)
{
    return name == "(null)" ? nullptr : name.c_str();
}

std::string number(int value)
{
    return std::to_string(value);
}

// The answer to one request line.
std::string handle(const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    int v[14] = {};
    const FrameLinkCallbacks& t = g_table;
    const std::string noCallback = "error no callback";
    const std::string bad = "error bad request";

    if (command == "post") {
        if (!readInts(in, v, 5))
            return bad;
        return t.onPostLayer ? number(t.onPostLayer(v[0], v[1], v[2], v[3], v[4])) : noCallback;
    }
    if (command == "layer") {
        std::string name;
        if (!(in >> name) || !readInts(in, v, 13))
            return bad;
        if (!t.onAddLayer)
            return noCallback;
        t.onAddLayer(nameArg(name), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
        return "ok";
    }
    if (command == "window") {
        std::string name;
        if (!(in >> name) || !readInts(in, v, 7))
            return bad;
        if (!t.onAddWindow)
            return noCallback;
        t.onAddWindow(nameArg(name), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        return "ok";
    }
    if (command == "grabbuffer" || command == "grabimage") {
        if (!readInts(in, v, 6))
            return bad;
        if (command == "grabbuffer")
            return t.onUpdateGrabBuffer ? number(t.onUpdateGrabBuffer(v[0], v[1], v[2], v[3], v[4], v[5])) : noCallback;
        return t.onUpdateGrabImage
            ? number(t.onUpdateGrabImage(v[0], v[1], v[2], v[3], static_cast<unsigned>(v[4]), v[5]))
            : noCallback;
    }
    if (command == "register") {
        if (!readInts(in, v, 1))
            return bad;
        if (!t.onRegisterGrabBuffer)
            return noCallback;
        t.onRegisterGrabBuffer(v[0]);
        return "ok";
    }
    if (command == "magic") {
        unsigned long magic = 0;
        std::string rest;
        if (!(in >> magic) || (in >> rest) || magic > 0xffffffffUL)
            return bad;
        return t.onAuthenticateMagic ? number(t.onAuthenticateMagic(static_cast<uint32_t>(magic))) : noCallback;
    }

    std::string rest;
    if (in >> rest)
        return bad;
    struct Plain
    {
        const char* command;
        int (*FrameLinkCallbacks::*entry)();
    };
    static const Plain plain[] = {
        {"commit", &FrameLinkCallbacks::onCommitLayers},     {"width", &FrameLinkCallbacks::onGetWindowWidth},
        {"height", &FrameLinkCallbacks::onGetWindowHeight},  {"rate", &FrameLinkCallbacks::onGetRefreshRate},
        {"parama", &FrameLinkCallbacks::onGetParamA},        {"paramb", &FrameLinkCallbacks::onGetParamB},
        {"commitwindows", &FrameLinkCallbacks::onCommitWindows},
    };
    for (const Plain& p : plain) {
        if (command == p.command) {
            auto fn = t.*(p.entry);
            return fn ? number(fn()) : noCallback;
        }
    }
    return bad;
}

// Serves one peer until it leaves or the server stops.
void serveClient(int fd, int wakeRead)
{
    std::string pending;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::string answer = handle(line);
            journal("call " + line + " -> " + answer);
            if (!sendAll(fd, answer + "\n"))
                return;
        }
        if (pending.size() > 4096)
            return;
    }
}

void serve(int listenFd, int wakeRead)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        serveClient(fd, wakeRead);
        ::close(fd);
    }
}

} // namespace

FrameLinkCallbacks* FrameLinkDecoder::getInstance()
{
    return &g_table;
}

extern "C" FRAMELINK_EXPORT int initFrameLink(const char* bindPath)
{
    std::lock_guard<std::mutex> lock(g_server.mutex);
    const std::string path = bindPath ? bindPath : "";
    journal("init " + path);
    if (g_server.listenFd >= 0)
        return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ::unlink(path.c_str());
    int wake[2];
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || ::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return 0;
    }
    g_server.listenFd = fd;
    g_server.wakeRead = wake[0];
    g_server.wakeWrite = wake[1];
    g_server.path = path;
    g_server.thread = std::thread(serve, fd, wake[0]);
    return 1;
}

extern "C" FRAMELINK_EXPORT void stopFrameLink()
{
    std::lock_guard<std::mutex> lock(g_server.mutex);
    journal("stop");
    if (g_server.listenFd < 0)
        return;
    char byte = 1;
    ssize_t ignored = ::write(g_server.wakeWrite, &byte, 1);
    (void)ignored;
    if (g_server.thread.joinable())
        g_server.thread.join();
    ::close(g_server.listenFd);
    ::close(g_server.wakeRead);
    ::close(g_server.wakeWrite);
    ::unlink(g_server.path.c_str());
    g_server.listenFd = g_server.wakeRead = g_server.wakeWrite = -1;
}
