// DRM authentication through a Wayland compositor's wl_drm, against a small
// compositor of the test's own: only its "authenticated" event counts.
#include "DrmDevice.h"

#include <gtest/gtest.h>

#include <wayland-server-core.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

// wl_drm as the compositor sees it: the authenticate request, and the four
// events of which "authenticated" is the third.
const wl_message kRequests[] = {{"authenticate", "u", nullptr}};
// The event order must match the interface as the client knows it, since an event travels as its
// index into this table.
const wl_message kEvents[] = {
    {"device", "s", nullptr},
    {"format", "u", nullptr},
    {"authenticated", "", nullptr},
    {"capabilities", "u", nullptr},
};
// Named wl_drm, version 1, with one request and four events; the client finds it by the name the
// registry advertises.
const wl_interface kWlDrm = {"wl_drm", 1, 1, kRequests, 4, kEvents};
// Index of "authenticated" in kEvents, the opcode wl_resource_post_event sends.
constexpr uint32_t kAuthenticatedEvent = 2;

// How the compositor reacts to authenticate; NoWlDrm advertises no wl_drm global at all.
enum class Answer { Authenticated, Nothing, ProtocolError, Stall, NoWlDrm };

// A compositor on its own thread and socket, answering authenticate as told.
class Compositor
{
public:
    // The socket is made under XDG_RUNTIME_DIR, so that must be set first, and WAYLAND_DISPLAY
    // then points the client under test at it; the loop thread dispatches with a 20 ms timeout so
    // it notices m_stop soon after it is set.
    Compositor(const std::string &runtimeDir, Answer answer)
        : m_answer(answer)
    {
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        m_display = wl_display_create();
        m_socket = wl_display_add_socket_auto(m_display);
        if (answer != Answer::NoWlDrm)
            wl_global_create(m_display, &kWlDrm, 1, this, bind);
        setenv("WAYLAND_DISPLAY", m_socket, 1);
        m_thread = std::thread([this] {
            wl_event_loop *loop = wl_display_get_event_loop(m_display);
            while (!m_stop) {
                wl_event_loop_dispatch(loop, 20);
                wl_display_flush_clients(m_display);
            }
        });
    }
    // The thread must stop before the display it dispatches is destroyed; WAYLAND_DISPLAY is
    // cleared so a later case cannot reach a dead socket.
    ~Compositor()
    {
        m_stop = true;
        m_thread.join();
        wl_display_destroy_clients(m_display);
        wl_display_destroy(m_display);
        unsetenv("WAYLAND_DISPLAY");
    }
    // Copies the received magics under the mutex, since authenticate appends them on the
    // compositor thread.
    std::vector<uint32_t> magics()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_magics;
    }

private:
    // Request handlers in the order of kRequests, which libwayland calls by opcode.
    struct Implementation
    {
        void (*authenticate)(wl_client *, wl_resource *, uint32_t);
    };

    // data is the Compositor given to wl_global_create; it becomes the resource's user data, from
    // which authenticate finds its answer.
    static void bind(wl_client *client, void *data, uint32_t version, uint32_t id)
    {
        wl_resource *resource = wl_resource_create(client, &kWlDrm, static_cast<int>(version), id);
        // Static, so the table outlives every resource pointing at it.
        static const Implementation implementation = {authenticate};
        wl_resource_set_implementation(resource, &implementation, data, nullptr);
    }

    // Records each magic before answering, so a case without an authenticated event can still
    // check that the request arrived.
    static void authenticate(wl_client *, wl_resource *resource, uint32_t magic)
    {
        auto *self = static_cast<Compositor *>(wl_resource_get_user_data(resource));
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_magics.push_back(magic);
        }
        switch (self->m_answer) {
        case Answer::Authenticated:
            wl_resource_post_event(resource, kAuthenticatedEvent);
            break;
        case Answer::ProtocolError:
            wl_resource_post_error(resource, 0, "authenticate failed");
            break;
        // The sleep blocks the compositor thread, holding up its dispatch and the destructor's
        // join as well.
        case Answer::Stall:
            // A compositor that stops answering altogether.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            break;
        default:
            break;
        }
    }

    Answer m_answer;
    wl_display *m_display = nullptr;
    const char *m_socket = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<uint32_t> m_magics;
};

// Each case runs its own compositor; authenticateDrmMagic must return 0 only after the
// authenticated event and -1 otherwise, within 2 seconds even while the compositor stalls for 2.5.
TEST(DrmAuthentication, OnlyTheCompositorsAuthenticatedEventCounts)
{
    // No X server: without wl_drm the DRI2 road fails too.
    unsetenv("DISPLAY");
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    struct Case
    {
        const char *name;
        Answer answer;
        int result;
        bool asked;
    };
    const Case cases[] = {
        {"authenticated", Answer::Authenticated, 0, true},
        {"no answer", Answer::Nothing, -1, true},
        {"a protocol error", Answer::ProtocolError, -1, true},
        {"no wl_drm: the X server's DRI2, which is not there", Answer::NoWlDrm, -1, false},
        {"a compositor that stalls", Answer::Stall, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Compositor compositor(runtime.path().toStdString(), c.answer);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(authenticateDrmMagic(0x1234), c.result);
        // The stalling case sleeps 2500 ms, so staying under 2000 ms shows authenticateDrmMagic
        // gives up on its own rather than waiting for a reply.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        // Whether the magic reached the compositor: without wl_drm it is never asked.
        EXPECT_EQ(compositor.magics(), c.asked ? std::vector<uint32_t>{0x1234} : std::vector<uint32_t>{});
    }
}

} // namespace
