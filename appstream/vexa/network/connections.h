#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace vexa::appstream {
namespace network {

// Connections by id. An entry may be the last owner of its connection, so
// erasing it can close a socket.
template <typename Connection>
class Connections {
public:
    void add(int id, std::shared_ptr<Connection> connection)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[id] = std::move(connection);
    }

    void erase(int id)
    {
        std::shared_ptr<Connection> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(id);
        if (it == connections_.end())
            return;
        // Released after the lock: its destructor must not run under it.
        dropped = std::move(it->second);
        connections_.erase(it);
    }

    void clear()
    {
        std::map<int, std::shared_ptr<Connection>> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(connections_);
    }

    std::shared_ptr<Connection> get(int id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(id);
        return it == connections_.end() ? nullptr : it->second;
    }

    bool contains(int id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.count(id) != 0;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Connection>> connections_;
};

} // namespace network
} // namespace vexa::appstream
