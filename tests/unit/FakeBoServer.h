#pragma once

// A frame-buffer server that records what the composer posts and answers as
// a case scripts it, and a temporary folder for its socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

class FakeBoServer
{
public:
    // After each record it sends the next answer; when answers run out, or an
    // answer is shorter than a reply, it hangs up after sending it, or, with
    // holdOpen, stays silent and keeps taking records until the peer closes.
    explicit FakeBoServer(const std::string& path, std::vector<Bytes> answers, bool holdOpen = false)
        : answers_(std::move(answers))
        , holdOpen_(holdOpen)
    {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listenFd_, 1) != 0)
            ADD_FAILURE() << "fake bo server cannot listen on " << path;
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeBoServer()
    {
        ::shutdown(listenFd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connectionFd_ >= 0)
                ::shutdown(connectionFd_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listenFd_);
    }

    std::vector<Bytes> records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // Whether the peer closed the connection (waits up to `ms` for it).
    bool peerClosed(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return closed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return peerClosed_; });
    }

private:
    void serve()
    {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connectionFd_ = fd;
        }
        bool silent = false;
        for (size_t i = 0;; ++i) {
            Bytes record(20);
            if (::recv(fd, record.data(), record.size(), MSG_WAITALL) != 20) {
                std::lock_guard<std::mutex> lock(mutex_);
                peerClosed_ = true;
                closed_.notify_all();
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back(record);
            }
            if (silent)
                continue;
            if (i >= answers_.size()) {
                if (!holdOpen_)
                    break;
                silent = true;
                continue;
            }
            ::send(fd, answers_[i].data(), answers_[i].size(), MSG_NOSIGNAL);
            if (answers_[i].size() < 4) {
                if (!holdOpen_)
                    break;
                silent = true;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        connectionFd_ = -1;
        ::close(fd);
    }

    std::vector<Bytes> answers_;
    bool holdOpen_ = false;
    int connectionFd_ = -1;
    bool peerClosed_ = false;
    std::condition_variable closed_;
    int listenFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> records_;
};

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/composer-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};
