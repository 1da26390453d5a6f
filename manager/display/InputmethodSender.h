#pragma once

#include "InputmethodChannel.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

namespace vexa::manager {

// Carries the desktop's input-method texts to the container over an
// InputmethodChannel, in the order they were given, on a thread of its own:
// a connect may wait about ten seconds for the container to listen, and the
// thread that hands texts in serves every D-Bus client of the manager.
class InputmethodSender : public QObject
{
    Q_OBJECT

public:
    // For the user's container.
    InputmethodSender();
    // For the container whose socket folder is socketFolder.
    explicit InputmethodSender(const QString &socketFolder);
    // Stops as stop() does; the outcomes still waiting are dropped.
    ~InputmethodSender() override;

    // Ends the sending thread: the text being sent gives up its connect
    // after the current attempt (a write within the channel's time-out), and
    // the texts behind it are sent on a working channel or failed, without
    // new connects. Their outcomes are then waiting on this object's thread.
    // A send() after stop() is dropped.
    void stop();

    InputmethodSender(const InputmethodSender &) = delete;
    InputmethodSender &operator=(const InputmethodSender &) = delete;

    // Sends text after the texts given before it; then done(outcome) runs on
    // the thread this object lives on, unless the object is gone by then.
    // The outcome is what the manager reports: "0" sent, "-1" the connection
    // broke, "socket initialize fail" no connection on first use, "socket
    // reinitialize fail" no connection later.
    void send(const QString &text, std::function<void(const QString &outcome)> done);

private:
    // The writer's steps for one text, on the sending thread.
    QString deliver(const QString &text);

    InputmethodChannel m_channel;
    // Whether the channel has been set up once (sending thread only).
    bool m_used = false;
    QThread m_thread;
    // Lives on m_thread and runs the sends there.
    QObject *m_worker = nullptr;
};

} // namespace vexa::manager
