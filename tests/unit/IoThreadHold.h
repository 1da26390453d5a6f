// Keeps the one thread that runs an io context busy until released, so that
// whatever the context would do next (accept a peer, say) waits until a test
// has put things in place: a peer's bytes in before the listener may accept
// it. Only for a context run by a single thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class IoThreadHold
{
public:
    explicit IoThreadHold(boost::asio::io_context &context)
        : m_state(std::make_shared<State>())
    {
        // The handler keeps the state: it may still run for a moment after
        // the hold has gone.
        boost::asio::post(context, [state = m_state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }

    ~IoThreadHold() { release(); }

    IoThreadHold(const IoThreadHold &) = delete;
    IoThreadHold &operator=(const IoThreadHold &) = delete;

    // Waits until the thread runs the hold; false after the time-out.
    bool held(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->holding; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
};
