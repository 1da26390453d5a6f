#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa::manager {

// The live connections of one listener, by id. The box holds the only
// lasting reference to each connection: erasing an entry ends that
// connection. Inserts come from the accept handler and erasures from read
// handlers, which may run on different loop threads, hence the mutex.
template<typename T>
class ConnectionBox
{
public:
    // Adds the connection unless the id is taken; true when added.
    bool insert(int id, const std::shared_ptr<T> &connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.emplace(id, connection).second;
    }

    void erase(int id)
    {
        std::shared_ptr<T> leaving;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_connections.find(id);
            if (it == m_connections.end())
                return;
            leaving = std::move(it->second);
            m_connections.erase(it);
        }
        // The connection may end here, outside the lock.
    }

    void clear()
    {
        std::map<int, std::shared_ptr<T>> leaving;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            leaving.swap(m_connections);
        }
    }

    bool contains(int id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.count(id) != 0;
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
    std::map<int, std::shared_ptr<T>> m_connections;
};

} // namespace vexa::manager
