#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa {

// The live connections of one listener, by id. An entry may be the last
// owner of its connection, so erasing it can end that connection (and close
// its socket). Inserts come from accept handlers and erasures from read
// handlers, which may run on different threads: every access holds the
// mutex, and a connection that leaves is released after it, so its
// destructor never runs under the lock.
template<typename Connection>
class ConnectionMap
{
public:
    // Adds the connection unless the id is taken; true when added.
    bool insert(int id, std::shared_ptr<Connection> connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.emplace(id, std::move(connection)).second;
    }

    void erase(int id)
    {
        std::shared_ptr<Connection> leaving;
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connections.find(id);
        if (found == m_connections.end())
            return;
        leaving = std::move(found->second);
        m_connections.erase(found);
    }

    void clear()
    {
        std::map<int, std::shared_ptr<Connection>> leaving;
        std::lock_guard<std::mutex> lock(m_mutex);
        leaving.swap(m_connections);
    }

    std::shared_ptr<Connection> get(int id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connections.find(id);
        return found == m_connections.end() ? nullptr : found->second;
    }

    std::vector<int> ids() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> result;
        for (const auto &entry : m_connections)
            result.push_back(entry.first);
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::map<int, std::shared_ptr<Connection>> m_connections;
};

} // namespace vexa
