/*
 * Captures hub emissions as text so tests can compare them. Construction connects one lambda to
 * each container-event signal of the SignalManager singleton. Each lambda formats its arguments
 * with the static helpers and hands them to record, which joins them into one "name(arg, ...)"
 * line and appends it under the mutex. Tests take a copy with emissions(), reset with clear(), or
 * block in waitForCount, which the condition variable notified by record wakes. Every lambda
 * captures this, so the destructor disconnects all of them and copying is deleted.
 */
#pragma once

#include "AndroidMeta.h"
#include "SignalManager.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Records every hub signal that carries a container event, in emission
// order and from any thread, as one readable line each, e.g.
//   sendNotification("Maps", "com.maps", "", -1, false)
class HubRecorder
{
public:
    HubRecorder()
    {
        // A connection made without a context object isn't removed when the recorder goes away;
        // the destructor's explicit disconnect does that instead.
        vexa::manager::SignalManager *hub = vexa::manager::SignalManager::Instance();
        // No context object: the slot runs on the emitting thread, which is
        // the event loop's in the socket tests.
        m_connections = {
            QObject::connect(hub, &vexa::manager::SignalManager::sendNotification,
                             [this](QString a, QString p, QString t, int w, bool h) {
                                 record("sendNotification", {str(a), str(p), str(t), num(w), flag(h)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendEventInfo,
                             [this](int id, QString p) { record("sendEventInfo", {num(id), str(p)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendLaunchInfo,
                             [this](QString a, QString p, bool r, int d, int w, int h, int den, bool f, bool e,
                                    int res) {
                                 record("sendLaunchInfo", {str(a), str(p), flag(r), num(d), num(w), num(h), num(den),
                                                           flag(f), flag(e), num(res)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendCloseInfo,
                             [this](QString p) { record("sendCloseInfo", {str(p)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendMultiplierSwitchInfo,
                             [this](QString p, int d, bool e) {
                                 record("sendMultiplierSwitchInfo", {str(p), num(d), flag(e)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendClipboardInfo,
                             [this](QString c) { record("sendClipboardInfo", {str(c)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendFocusWinId,
                             [this](int w) { record("sendFocusWinId", {num(w)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendInputMethodRequest,
                             [this](int w, QString p, bool r, int x, int y) {
                                 record("sendInputMethodRequest", {num(w), str(p), flag(r), num(x), num(y)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendFilesList,
                             [this](int type, AndroidMetaList metas, int total) {
                                 record("sendFilesList", {num(type), files(metas), num(total)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendMediaPlayStatus,
                             [this](bool b) { record("sendMediaPlayStatus", {flag(b)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendAppMultipliersList,
                             [this](QString text, bool ui) {
                                 record("sendAppMultipliersList", {str(text), flag(ui)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::requestResponseInfo,
                             [this](int id, QString p, QString c, int ret, QString info) {
                                 record("requestResponseInfo", {num(id), str(p), str(c), num(ret), str(info)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::requestUpdatePackageStatus,
                             [this](QString p, int s, int t) {
                                 record("requestUpdatePackageStatus", {str(p), num(s), num(t)});
                             }),
            QObject::connect(hub, &vexa::manager::SignalManager::sendUpdateDDSSupportList,
                             [this](QStringList list) { record("sendUpdateDDSSupportList", {strings(list)}); }),
            QObject::connect(hub, &vexa::manager::SignalManager::containerEnvBooted,
                             [this](bool s, QString e) { record("containerEnvBooted", {flag(s), str(e)}); }),
        };
    }

    ~HubRecorder()
    {
        for (const QMetaObject::Connection &c : m_connections)
            QObject::disconnect(c);
    }

    HubRecorder(const HubRecorder &) = delete;
    HubRecorder &operator=(const HubRecorder &) = delete;

    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // recording.
    std::vector<std::string> emissions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_emissions;
    }

    // Later waitForCount calls count from this point, because the count is the stored size.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_emissions.clear();
    }

    // The count covers all lines since construction or the last clear, not just new ones. The
    // predicate is checked before any waiting, so a count already reached returns true at once.
    // False means the timeout passed first.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_emissions.size() >= count; });
    }

    static std::string str(const QString &text) { return '"' + text.toStdString() + '"'; }
    static std::string num(int value) { return std::to_string(value); }
    static std::string flag(bool value) { return value ? "true" : "false"; }
    // Quotes each element and separates them with ", ". A list holding a and b becomes ["a", "b"];
    // an empty list becomes "[]".
    static std::string strings(const QStringList &list)
    {
        std::string out = "[";
        for (int i = 0; i < list.size(); ++i)
            out += (i ? ", " : "") + str(list[i]);
        return out + "]";
    }
    // Each element becomes a parenthesised, space-separated triple of the quoted path, MIME type
    // and package name, for example [("/a" "image/png" "p")].
    static std::string files(const AndroidMetaList &metas)
    {
        std::string out = "[";
        for (int i = 0; i < metas.size(); ++i)
            out += (i ? ", " : "") + ("(" + str(metas[i].path) + " " + str(metas[i].mime_type) + " "
                                      + str(metas[i].package_name) + ")");
        return out + "]";
    }

private:
    // The line is built before locking, so the mutex guards only the append and the wake-up of
    // waiters.
    void record(const char *name, const std::vector<std::string> &args)
    {
        std::string line = std::string(name) + "(";
        for (size_t i = 0; i < args.size(); ++i)
            line += (i ? ", " : "") + args[i];
        line += ")";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_emissions.push_back(line);
        m_changed.notify_all();
    }

    std::vector<QMetaObject::Connection> m_connections;
    // Mutable so that the const emissions() and waitForCount() can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_emissions;
};
