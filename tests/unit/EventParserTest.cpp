/*
 * Tests for VexaMessageParser, which takes raw chunks from a socket, parses each one as a protobuf
 * EventSequence and acts on one event per chunk. Acting on an event means emitting a hub signal,
 * opening a link through the callback it was built with, or writing the app multiplier JSON under
 * the home folder. The fixture records hub emissions, log lines and opened URLs, and gives the
 * LogThrottle a clock that moves only when a test moves it. A table of dispatch cases covers each
 * event kind with and without its optional fields, plus several kinds of broken input. Separate
 * tests cover what carries over between chunks, the thinning of repeated log lines, link
 * filtering, and how the multiplier file is written, updated and replaced.
 */
#include "vexa/VexaMessageParser.h"

#include "EventTestSupport.h"
#include "HubRecorder.h"
#include "QtPrinters.h"

#include "LogThrottle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vexa::manager;

namespace {

using namespace cn::olvexos::vexa::vexacore;
using vexa::manager::VexaMessageParser;

// Builds the message through the callback and returns its wire bytes, the form the parser reads
// from the socket.
std::string sequence(const std::function<void(EventSequence &)> &fill)
{
    EventSequence s;
    fill(s);
    // Partial: some cases leave out a required field on purpose.
    return s.SerializePartialAsString();
}

// Copies the bytes one by one, embedded NUL bytes included, into the unsigned form
// process_socket_data takes.
std::vector<unsigned char> bytes(const std::string &raw)
{
    return std::vector<unsigned char>(raw.begin(), raw.end());
}

// Sets every field a launch result is sent with; the case that clears density shows that a missing
// required field makes the whole chunk fail to parse.
void fillLaunch(LaunchResult *l)
{
    l->set_app_name("Maps");
    l->set_package_name("com.maps");
    l->set_result(true);
    l->set_display_id(2);
    l->set_width(1280);
    l->set_height(720);
    l->set_density(240);
    l->set_fullscreen(false);
}

// Only name and package are set, so the defaults of the optional fields ("", -1, false) show up in
// the emission.
void fillNotification(Notification *n)
{
    n->set_app_name("Maps");
    n->set_package_name("com.maps");
}

// A null package leaves the field unset, and the emission then shows an empty string.
void addFile(FilesList *list, const char *path, const char *mime, const char *package)
{
    SingleFile *f = list->add_item();
    f->set_data(path);
    f->set_mime_type(mime);
    if (package)
        f->set_package_name(package);
}

// Always adds two items, so a size other than 2 exercises the check of size against the item
// count.
void fillDds(GetInfoList *list, const char *type, int size)
{
    list->set_type(type);
    list->set_size(size);
    list->add_item()->set_package_name("com.a");
    list->add_item()->set_package_name("com.b");
}

// Event id 9 and ret 1 appear in every requestResponseInfo emission built from this helper unless
// ret is overwritten later.
void fillResponse(ResponseInfo *r, const char *package, const char *category)
{
    r->set_event_id(9);
    r->set_package_name(package);
    r->set_category(category);
    r->set_ret(1);
}

// A field number the schema does not know, as a later container might send.
const std::string kUnknownFieldOnly("\xa0\x06\x01", 3);

class EventParser : public testing::Test
{
protected:
    // The parser is declared last among the members, so home, opened and now are already
    // constructed when it takes them; the opener records each URL and reports success.
    EventParser()
        : parser(
              home.path(),
              [this](const QUrl &url) {
                  opened.push_back(url.toString().toStdString());
                  return true;
              },
              std::make_shared<vexa::LogThrottle>([this] { return now; }))
    {
    }

    // Lets the throttle of the parser's lines about bad input write again.
    void aSecondLater() { now += vexa::LogThrottle::kInterval; }

    // Every test expects true, even for input that fails to parse, because a bad chunk must not
    // end the connection.
    bool feed(const std::string &raw) { return parser.process_socket_data(bytes(raw)); }

    // The file path is derived from the temporary home folder, so no test touches the real home
    // directory.
    QString multiplierFile() const { return VexaMessageParser::multiplierFilePath(home.path()); }

    QTemporaryDir home;
    LogRecorder log;
    HubRecorder hub;
    std::vector<std::string> opened;
    // aSecondLater is the only thing that moves this clock, so the throttle sees time pass only
    // when a test asks for it.
    vexa::LogThrottle::Clock::time_point now{};
    VexaMessageParser parser;
};

// ------------------------------------------------------------ dispatch table

struct DispatchCase
{
    const char *name;
    std::string input;
    // Each hub signal as HubRecorder formats it, in order; an empty list means nothing may be
    // emitted.
    std::vector<std::string> emissions;
    // Exact log lines including their level, as built by LogRecorder::line.
    std::vector<std::string> logs;
};

// Lets gtest print a failing case by its name instead of dumping its raw bytes.
std::ostream &operator<<(std::ostream &os, const DispatchCase &c)
{
    return os << c.name;
}

// Logged for every chunk the protobuf parse rejects: garbage, a missing required field or a
// truncated message.
const std::string kParseFailed =
    LogRecorder::line(LOG_ERR, "VexaMessageParser::parse_event_data_sequence: Failed to parse events from raw string:");
const std::string kRawEventsEmpty =
    LogRecorder::line(LOG_ERR, "VexaMessageParser::parse_event_data_sequence: raw_events is empty.");

// Built when the tests are registered, after static initialisation.
std::vector<DispatchCase> dispatchCases()
{
    return {
        {"notification",
         sequence([](EventSequence &s) {
             // Every optional field is set, so the values replace the defaults seen in the next
             // case.
             Notification *n = s.mutable_notification();
             fillNotification(n);
             n->set_text("Turn left");
             n->set_display_id(3);
             n->set_hide(true);
         }),
         {R"(sendNotification("Maps", "com.maps", "Turn left", 3, true))"},
         {}},
        {"notification_without_optional_fields",
         sequence([](EventSequence &s) { fillNotification(s.mutable_notification()); }),
         {R"(sendNotification("Maps", "com.maps", "", -1, false))"},
         {}},
        {"event_info",
         sequence([](EventSequence &s) {
             s.mutable_event_info()->set_event_id(4);
             s.mutable_event_info()->set_package_name("com.maps");
         }),
         {R"(sendEventInfo(4, "com.maps"))"},
         {}},
        {"event_info_without_package",
         sequence([](EventSequence &s) { s.mutable_event_info()->set_event_id(4); }),
         {R"(sendEventInfo(4, ""))"},
         {}},
        {"launch_result_without_optional_fields",
         sequence([](EventSequence &s) { fillLaunch(s.mutable_launch_result()); }),
         {R"(sendLaunchInfo("Maps", "com.maps", true, 2, 1280, 720, 240, false, false, -1))"},
         {}},
        {"launch_result_resumed",
         sequence([](EventSequence &s) {
             // The last launch argument is three-valued: -1 when app_resumed is unset, 0 when it
             // is false and 1 when it is true.
             fillLaunch(s.mutable_launch_result());
             s.mutable_launch_result()->set_exists(true);
             s.mutable_launch_result()->set_app_resumed(true);
             s.mutable_launch_result()->set_fullscreen(true);
         }),
         {R"(sendLaunchInfo("Maps", "com.maps", true, 2, 1280, 720, 240, true, true, 1))"},
         {}},
        {"launch_result_not_resumed",
         sequence([](EventSequence &s) {
             // Setting app_resumed to false gives 0, not -1, so the parser tells an absent field
             // apart from false.
             fillLaunch(s.mutable_launch_result());
             s.mutable_launch_result()->set_app_resumed(false);
         }),
         {R"(sendLaunchInfo("Maps", "com.maps", true, 2, 1280, 720, 240, false, false, 0))"},
         {}},
        {"launch_failed",
         sequence([](EventSequence &s) {
             fillLaunch(s.mutable_launch_result());
             // A failed launch emits nothing and is only logged, with its app name and package
             // name.
             s.mutable_launch_result()->set_result(false);
         }),
         {},
         {LogRecorder::line(LOG_ERR, "VexaMessageParser::handle_launch_result_event: Failed, app name is Maps, "
                                     "package name is com.maps.")}},
        {"close_result",
         sequence([](EventSequence &s) {
             s.mutable_close_result()->set_package_name("com.maps");
             s.mutable_close_result()->set_result(true);
         }),
         {R"(sendCloseInfo("com.maps"))"},
         {}},
        {"close_failed",
         sequence([](EventSequence &s) {
             s.mutable_close_result()->set_package_name("com.maps");
             s.mutable_close_result()->set_result(false);
         }),
         {},
         {LogRecorder::line(LOG_ERR,
                            "VexaMessageParser::handle_close_result_event: Failed, package name is com.maps.")}},
        {"clipboard_utf8",
         sequence([](EventSequence &s) { s.mutable_set_clipboard()->set_content("Grüße, 你好"); }),
         {R"(sendClipboardInfo("Grüße, 你好"))"},
         {}},
        {"focus_result",
         sequence([](EventSequence &s) {
             // A successful focus result passes on only the display id.
             s.mutable_focus_result()->set_display_id(5);
             s.mutable_focus_result()->set_result(true);
         }),
         {"sendFocusWinId(5)"},
         {}},
        {"focus_failed",
         sequence([](EventSequence &s) {
             s.mutable_focus_result()->set_display_id(5);
             s.mutable_focus_result()->set_result(false);
         }),
         {},
         {LogRecorder::line(LOG_ERR, "VexaMessageParser::handle_virtual_screen_focus_result_event: Failed, "
                                     "event.display_id() is 5.")}},
        {"input_method_with_position",
         sequence([](EventSequence &s) {
             // Position fields that are set are passed through; the next case shows that unset
             // positions become 0 and 0.
             InputMethodRequest *r = s.mutable_inputmethod_request();
             r->set_display_id(7);
             r->set_package_name("com.chat");
             r->set_ret(true);
             r->set_x_pos(10);
             r->set_y_pos(-20);
         }),
         {R"(sendInputMethodRequest(7, "com.chat", true, 10, -20))"},
         {}},
        {"input_method_without_position",
         sequence([](EventSequence &s) {
             InputMethodRequest *r = s.mutable_inputmethod_request();
             r->set_display_id(7);
             r->set_package_name("com.chat");
             r->set_ret(false);
         }),
         {R"(sendInputMethodRequest(7, "com.chat", false, 0, 0))"},
         {}},
        {"files_list_passes_its_size_as_total",
         sequence([](EventSequence &s) {
             // Size 3 with only two items is still sent: size is passed on as the total and is not
             // checked against the items here.
             FilesList *l = s.mutable_files_list();
             l->set_type(0);
             l->set_size(3);
             addFile(l, "/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com.camera");
             addFile(l, "/storage/emulated/0/b.txt", "text/plain", nullptr);
         }),
         {R"(sendFilesList(0, [("/storage/emulated/0/DCIM/a.jpg" "image/jpeg" "com.camera"), )"
          R"(("/storage/emulated/0/b.txt" "text/plain" "")], 3))"},
         {}},
        {"files_list_of_size_zero",
         sequence([](EventSequence &s) {
             // Size 0 emits nothing, even though the list holds an item.
             FilesList *l = s.mutable_files_list();
             l->set_type(1);
             l->set_size(0);
             addFile(l, "/storage/emulated/0/b.txt", "text/plain", nullptr);
         }),
         {},
         {}},
        {"files_list_without_items",
         sequence([](EventSequence &s) {
             // A list with a size but no items emits nothing either.
             s.mutable_files_list()->set_type(1);
             s.mutable_files_list()->set_size(5);
         }),
         {},
         {}},
        {"media_play_status",
         sequence([](EventSequence &s) { s.mutable_mediaplay_status()->set_result(true); }),
         {"sendMediaPlayStatus(true)"},
         {}},
        {"dds_support_list",
         sequence([](EventSequence &s) { fillDds(s.mutable_get_info_list(), "support_dds", 2); }),
         {R"(sendUpdateDDSSupportList(["com.a", "com.b"]))"},
         {}},
        {"dds_support_list_type_is_case_sensitive",
         sequence([](EventSequence &s) { fillDds(s.mutable_get_info_list(), "Support_DDS", 2); }),
         {},
         {}},
        {"dds_support_list_size_not_matching_items",
         sequence([](EventSequence &s) { fillDds(s.mutable_get_info_list(), "support_dds", 3); }),
         {},
         {}},
        {"response_info",
         sequence([](EventSequence &s) {
             // The category is not app_multiplier, so only the signal is emitted and the
             // multiplier file is left alone; the next two cases show that an empty category or an
             // empty package emits nothing.
             fillResponse(s.mutable_response_info(), "com.a", "permission");
             s.mutable_response_info()->set_info("granted");
         }),
         {R"(requestResponseInfo(9, "com.a", "permission", 1, "granted"))"},
         {}},
        {"response_info_without_category",
         sequence([](EventSequence &s) { fillResponse(s.mutable_response_info(), "com.a", ""); }),
         {},
         {}},
        {"response_info_without_package",
         sequence([](EventSequence &s) { fillResponse(s.mutable_response_info(), "", "permission"); }),
         {},
         {}},
        {"multiplier_switch_passes_event_id_as_display",
         sequence([](EventSequence &s) {
             // event_id is passed in the display position of sendMultiplierSwitchInfo, and success
             // is also logged at debug level.
             s.mutable_multiplier_switch()->set_event_id(6);
             s.mutable_multiplier_switch()->set_package_name("com.a");
             s.mutable_multiplier_switch()->set_enable(true);
         }),
         {R"(sendMultiplierSwitchInfo("com.a", 6, true))"},
         {LogRecorder::line(LOG_DEBUG, "VexaMessageParser::handle_multiplier_switch_event: Success, package name is "
                                       "com.a, display id = 6, enable = 1")}},
        {"package_status_without_type",
         sequence([](EventSequence &s) {
             // A type that is left unset is passed on as -1.
             s.mutable_update_package_status()->set_package_name("com.a");
             s.mutable_update_package_status()->set_status(1);
         }),
         {R"(requestUpdatePackageStatus("com.a", 1, -1))"},
         {}},
        {"package_status_with_type",
         sequence([](EventSequence &s) {
             s.mutable_update_package_status()->set_package_name("com.a");
             s.mutable_update_package_status()->set_status(0);
             s.mutable_update_package_status()->set_type(2);
         }),
         {R"(requestUpdatePackageStatus("com.a", 0, 2))"},
         {}},
        {"package_status_without_package",
         sequence([](EventSequence &s) {
             // An empty package name emits nothing, even with a status set.
             s.mutable_update_package_status()->set_package_name("");
             s.mutable_update_package_status()->set_status(0);
         }),
         {},
         {}},
        {"container_booted",
         sequence([](EventSequence &s) { s.mutable_container_env_boot_status()->set_status(true); }),
         {R"(containerEnvBooted(true, ""))"},
         {}},
        {"container_boot_failed",
         sequence([](EventSequence &s) {
             // err_info reaches the signal; when it is unset, an empty string is passed.
             s.mutable_container_env_boot_status()->set_status(false);
             s.mutable_container_env_boot_status()->set_err_info("no binder");
         }),
         {R"(containerEnvBooted(false, "no binder"))"},
         {}},
        {"system_prop_is_never_acted_on",
         sequence([](EventSequence &s) {
             // system_prop is parsed but produces no signal and no log line, and next to another
             // event it is not listed among the ignored ones.
             s.mutable_system_prop()->set_event_type(1);
             s.mutable_system_prop()->set_value_field("k");
             s.mutable_system_prop()->set_value("v");
         }),
         {},
         {}},
        {"unknown_field_only", kUnknownFieldOnly, {}, {}},
        {"first_field_wins_and_the_rest_is_named",
         sequence([](EventSequence &s) {
             // Three events in one chunk: the notification is handled, and the other two are named
             // in a single debug line, in the parser's own order.
             fillNotification(s.mutable_notification());
             fillLaunch(s.mutable_launch_result());
             s.mutable_container_env_boot_status()->set_status(true);
         }),
         {R"(sendNotification("Maps", "com.maps", "", -1, false))"},
         {LogRecorder::line(LOG_DEBUG, "VexaMessageParser::parse_event_data_sequence: handled notification, ignored "
                                       "launch_result, container_env_boot_status.")}},
        {"info_list_goes_before_response_info",
         sequence([](EventSequence &s) {
             // The parser's order of checks puts get_info_list ahead of response_info, so the list
             // is handled and the response is only named as ignored.
             fillResponse(s.mutable_response_info(), "com.a", "permission");
             fillDds(s.mutable_get_info_list(), "support_dds", 2);
         }),
         {R"(sendUpdateDDSSupportList(["com.a", "com.b"]))"},
         {LogRecorder::line(LOG_DEBUG, "VexaMessageParser::parse_event_data_sequence: handled get_info_list, ignored "
                                       "response_info.")}},
        {"system_prop_beside_an_event_is_not_named",
         sequence([](EventSequence &s) {
             s.mutable_mediaplay_status()->set_result(false);
             s.mutable_system_prop()->set_event_type(1);
             s.mutable_system_prop()->set_value_field("k");
             s.mutable_system_prop()->set_value("v");
         }),
         {"sendMediaPlayStatus(false)"},
         {}},
        {"garbage", std::string("\xff\xff\xff\xff", 4), {}, {kParseFailed}},
        {"missing_required_field_fails_the_whole_sequence",
         sequence([](EventSequence &s) {
             // Without density a required field is missing, and the whole chunk is rejected, not
             // just this one event.
             fillLaunch(s.mutable_launch_result());
             s.mutable_launch_result()->clear_density();
         }),
         {},
         {kParseFailed}},
        {"truncated_sequence",
         [] {
             // Dropping the last byte cuts the message short, so parsing fails.
             std::string raw = sequence([](EventSequence &s) { fillNotification(s.mutable_notification()); });
             raw.pop_back();
             return raw;
         }(),
         {},
         {kParseFailed}},
    };
}

class Dispatch : public EventParser, public testing::WithParamInterface<DispatchCase>
{
};

TEST_P(Dispatch, EmitsTheHubSignalOrLogs)
{
    const DispatchCase &c = GetParam();
    // A chunk that fails to parse must not end the connection either.
    EXPECT_TRUE(feed(c.input));
    // Beyond the case's own expectations, no case opens a link or creates the multiplier file.
    EXPECT_EQ(hub.emissions(), c.emissions);
    EXPECT_EQ(log.lines(), c.logs);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(QFile::exists(multiplierFile()));
}

// Each case name becomes a test name, so names must be unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(EventParser, Dispatch, testing::ValuesIn(dispatchCases()),
                         [](const testing::TestParamInfo<DispatchCase> &info) { return info.param.name; });

TEST_F(EventParser, NothingCarriesOverFromAChunkThatFailed)
{
    const std::string event = sequence([](EventSequence &s) { s.mutable_mediaplay_status()->set_result(true); });
    // A chunk cut one byte short is not held back to be completed later: the full event that
    // follows is handled on its own and emitted exactly once.
    EXPECT_TRUE(feed(event.substr(0, event.size() - 1)));
    EXPECT_TRUE(feed(event));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{"sendMediaPlayStatus(true)"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{kParseFailed});
}

// One parser reads chunk after chunk of a connection: nothing of an earlier
// event shows in a later one, an absent field included.
TEST_F(EventParser, NothingCarriesOverFromAnEarlierChunk)
{
    // The first list has three items from two packages; the second has one item without a package,
    // which must show as empty and not as a package left over from the first list.
    EXPECT_TRUE(feed(sequence([](EventSequence &s) {
        FilesList *l = s.mutable_files_list();
        l->set_type(1);
        l->set_size(3);
        addFile(l, "/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com.camera");
        addFile(l, "/storage/emulated/0/DCIM/b.mp4", "video/mp4", "com.camera");
        addFile(l, "/storage/emulated/0/DCIM/c.jpg", "image/jpeg", "com.gallery");
    })));
    EXPECT_TRUE(feed(sequence([](EventSequence &s) {
        FilesList *l = s.mutable_files_list();
        l->set_type(2);
        l->set_size(1);
        addFile(l, "/storage/emulated/0/d.txt", "text/plain", nullptr);
    })));
    // A notification after the lists still shows its defaults, so no field of an earlier event
    // leaks into it.
    EXPECT_TRUE(feed(sequence([](EventSequence &s) { fillNotification(s.mutable_notification()); })));
    EXPECT_EQ(hub.emissions(),
              (std::vector<std::string>{
                  R"(sendFilesList(1, [("/storage/emulated/0/DCIM/a.jpg" "image/jpeg" "com.camera"), )"
                  R"(("/storage/emulated/0/DCIM/b.mp4" "video/mp4" "com.camera"), )"
                  R"(("/storage/emulated/0/DCIM/c.jpg" "image/jpeg" "com.gallery")], 3))",
                  R"(sendFilesList(2, [("/storage/emulated/0/d.txt" "text/plain" "")], 1))",
                  R"(sendNotification("Maps", "com.maps", "", -1, false))"}));
    EXPECT_TRUE(log.lines().empty());
}

// A peer that sends nothing but garbage costs one line a second per kind of
// line, and the next line says how many were left out.
TEST_F(EventParser, LinesAboutBadInputAreThinnedOut)
{
    const std::string garbage("\xff\xff\xff\xff", 4);
    const std::string link = sequence([](EventSequence &s) { s.mutable_link_open()->set_url("file:///etc/passwd"); });
    const std::string refused =
        "VexaMessageParser::handle_link_open_event: refused to open a link with the scheme \"file\".";
    // Three rounds of three kinds of bad input within one throttle interval: each kind is logged
    // only the first time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(feed(garbage));
        EXPECT_TRUE(feed(link));
        parser.parse_event_data_sequence("");
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{kParseFailed, LogRecorder::line(LOG_ERR, refused), kRawEventsEmpty}));
    log.clear();
    // After one interval, the next line of each kind says that two were left out; the empty-text
    // kind is not fed again, so its count is never seen.
    aSecondLater();
    EXPECT_TRUE(feed(garbage));
    EXPECT_TRUE(feed(link));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  kParseFailed + " (2 similar lines left out)",
                  LogRecorder::line(LOG_ERR, refused + " (2 similar lines left out)")}));
    EXPECT_TRUE(hub.emissions().empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(EventParser, EmptyTextIsRejected)
{
    // Empty text is rejected with its own error line and no emission.
    parser.parse_event_data_sequence("");
    EXPECT_TRUE(hub.emissions().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{kRawEventsEmpty});
}

// ---------------------------------------------------------------- links

struct LinkCase
{
    const char *url;
    const char *opened; // nullptr: not opened
    const char *refusedScheme; // nullptr: no line
};

TEST_F(EventParser, OpensOnlyWebAndMailLinks)
{
    // In these cases the scheme is matched regardless of case and is lower-cased in the opened
    // URL. The kept mail fields are matched regardless of case, and a to field, an unknown field
    // and the fragment are dropped. A path without a scheme is refused with an empty scheme name,
    // and an empty URL is dropped without any log line.
    const LinkCase cases[] = {
        {"https://example.org/page?q=1", "https://example.org/page?q=1", nullptr},
        {"http://example.org", "http://example.org", nullptr},
        {"mailto:someone@example.org", "mailto:someone@example.org", nullptr},
        // A mail link keeps its addresses and the four fields that only
        // fill in the message; a mail program also honours fields that
        // attach a local file or add recipients behind the user's back.
        {"mailto:a@example.org,b@example.org?subject=Hi%20there&body=1%262&cc=c@example.org&bcc=d@example.org",
         "mailto:a@example.org,b@example.org?subject=Hi there&body=1%262&cc=c@example.org&bcc=d@example.org", nullptr},
        {"mailto:a@example.org?subject=Hi&attach=/home/user/.ssh/id_rsa&body=x", "mailto:a@example.org?subject=Hi&body=x",
         nullptr},
        {"mailto:a@example.org?ATTACH=%2Fetc%2Fshadow&Attachment=/x&Subject=x", "mailto:a@example.org?Subject=x",
         nullptr},
        {"mailto:a@example.org?to=e@example.org&x-header=1#fragment", "mailto:a@example.org", nullptr},
        {"HTTPS://example.org/x", "https://example.org/x", nullptr},
        {"file:///etc/passwd", nullptr, "file"},
        {"javascript:alert(1)", nullptr, "javascript"},
        {"smb://host/share", nullptr, "smb"},
        {"/home/user/.bashrc", nullptr, ""},
        {"", nullptr, nullptr},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        log.clear();
        // Each case moves the clock on, so the throttle never holds back a refused line because of
        // an earlier case.
        aSecondLater();
        EXPECT_TRUE(feed(sequence([&](EventSequence &s) { s.mutable_link_open()->set_url(c.url); })));
        EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
        EXPECT_EQ(log.lines(),
                  c.refusedScheme
                      ? std::vector<std::string>{LogRecorder::line(
                            LOG_ERR, std::string("VexaMessageParser::handle_link_open_event: refused to open a link "
                                                 "with the scheme \"") +
                                         c.refusedScheme + "\".")}
                      : std::vector<std::string>{});
    }
    EXPECT_TRUE(hub.emissions().empty());
}

// ---------------------------------------------------------- multiplier file

std::string multiplierList(const std::vector<std::pair<const char *, int>> &items, int size)
{
    // Every item also gets an info text, which the expected JSON shows is not written to the file.
    return sequence([&](EventSequence &s) {
        AppMultiplierList *list = s.mutable_app_multipliers();
        // The size is set separately, so a test can make it disagree with the number of items.
        list->set_size(size);
        for (const auto &item : items) {
            AppMultiplier *m = list->add_item();
            m->set_package_name(item.first);
            m->set_multiplier(item.second);
            m->set_info("not written");
        }
    });
}

// The app_multiplier category makes the response update the file as well: ret becomes the new
// multiplier of the package.
std::string multiplierResponse(const char *package, int ret)
{
    return sequence([&](EventSequence &s) {
        fillResponse(s.mutable_response_info(), package, "app_multiplier");
        s.mutable_response_info()->set_ret(ret);
    });
}

// The exact text the parser writes: keys sorted within each object, four-space indentation and a
// trailing newline.
const char kTwoMultipliers[] = R"({
    "AppMultiplier": [
        {
            "multiplier": 2,
            "packageName": "com.a"
        },
        {
            "multiplier": 3,
            "packageName": "com.b"
        }
    ]
}
)";

// Creates missing parent folders first, so a file can be placed under a .config that does not
// exist yet.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// A missing file yields a marker, so tests can tell it apart from an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST_F(EventParser, MultiplierListIsAnnouncedWrittenAndUpdatedByAResponse)
{
    // No ~/.config yet: the folders are made with their parents.
    EXPECT_TRUE(feed(multiplierList({{"com.a", 2}, {"com.b", 3}}, 2)));
    // The last argument is true for a list that came from the container, and false once a response
    // has changed the file.
    EXPECT_EQ(hub.emissions(),
              std::vector<std::string>{"sendAppMultipliersList(\"" + std::string(kTwoMultipliers) + "\", true)"});
    EXPECT_EQ(readFile(multiplierFile()), QByteArray(kTwoMultipliers));

    hub.clear();
    EXPECT_TRUE(feed(multiplierResponse("com.b", 1)));
    std::string updated = kTwoMultipliers;
    // Only the multiplier of com.b changes, from 3 to 1; 15 is the length of the text
    // "multiplier": 3.
    updated.replace(updated.find("\"multiplier\": 3"), 15, "\"multiplier\": 1");
    // The response is passed on first, then the updated file content is announced.
    EXPECT_EQ(hub.emissions(), (std::vector<std::string>{
                                   R"(requestResponseInfo(9, "com.b", "app_multiplier", 1, ""))",
                                   "sendAppMultipliersList(\"" + updated + "\", false)",
                               }));
    EXPECT_EQ(readFile(multiplierFile()).toStdString(), updated);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventParser, MultiplierListWhoseSizeDoesNotMatchItsItemsChangesNothing)
{
    writeFile(multiplierFile(), "as it was");
    // Size 3 with two items, and then an empty list of size 0, both leave the file and the hub
    // untouched.
    EXPECT_TRUE(feed(multiplierList({{"com.a", 2}, {"com.b", 3}}, 3)));
    EXPECT_TRUE(feed(multiplierList({}, 0)));
    EXPECT_TRUE(hub.emissions().empty());
    EXPECT_EQ(readFile(multiplierFile()), QByteArray("as it was"));
}

TEST_F(EventParser, MultiplierResponseUpdatesTheFirstMatchAndLeavesNoOldBytes)
{
    // Foreign members survive, the second com.a stays, and what followed the
    // first NUL byte is not part of the document.
    writeFile(multiplierFile(), QByteArray(R"({"AppMultiplier": [
        {"packageName": "com.x"},
        7,
        {"packageName": "com.a", "multiplier": 2, "note": "kept"},
        {"packageName": "com.a", "multiplier": 5}
    ], "other": true})") + QByteArray(1, '\0') + QByteArray(" and bytes after it, which must go too"));
    // ret 4 updates only the first com.a; other members, entries that are not objects and
    // top-level keys all survive, written again with sorted keys.
    EXPECT_TRUE(feed(multiplierResponse("com.a", 4)));
    const char expected[] = R"({
    "AppMultiplier": [
        {
            "packageName": "com.x"
        },
        7,
        {
            "multiplier": 4,
            "note": "kept",
            "packageName": "com.a"
        },
        {
            "multiplier": 5,
            "packageName": "com.a"
        }
    ],
    "other": true
}
)";
    // The bytes after the NUL are gone too, so the file is written anew and not patched in place.
    EXPECT_EQ(readFile(multiplierFile()).toStdString(), expected);
    EXPECT_EQ(hub.emissions(), (std::vector<std::string>{
                                   R"(requestResponseInfo(9, "com.a", "app_multiplier", 4, ""))",
                                   "sendAppMultipliersList(\"" + std::string(expected) + "\", false)",
                               }));
}

TEST_F(EventParser, MultiplierResponseLeavesAFileItCannotUseAlone)
{
    // Contents the response cannot update: no file, empty, not JSON, not an object, no
    // AppMultiplier, AppMultiplier not an array, or an array whose only com.a entry has no
    // multiplier.
    const char *const contents[] = {
        nullptr, // no file: none is made
        "",
        "not json",
        R"(["com.a"])",
        R"({"Other": []})",
        R"({"AppMultiplier": {"packageName": "com.a", "multiplier": 1}})",
        R"({"AppMultiplier": [{"packageName": "com.a"}, {"multiplier": 1}, {"packageName": "com.b", "multiplier": 1}]})",
    };
    for (const char *content : contents) {
        SCOPED_TRACE(content ? content : "(no file)");
        hub.clear();
        QFile::remove(multiplierFile());
        if (content)
            writeFile(multiplierFile(), content);
        // The response signal is still emitted each time; only the file update is skipped.
        EXPECT_TRUE(feed(multiplierResponse("com.a", 4)));
        EXPECT_EQ(hub.emissions(),
                  std::vector<std::string>{R"(requestResponseInfo(9, "com.a", "app_multiplier", 4, ""))"});
        // No file is created when none existed, and a file that was there keeps its bytes.
        EXPECT_EQ(readFile(multiplierFile()), content ? QByteArray(content) : QByteArray("<missing>"));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventParser, MultiplierFileIsReplacedWholeSoAReaderNeverSeesHalfOfIt)
{
    EXPECT_TRUE(feed(multiplierList({{"com.a", 2}, {"com.b", 3}}, 2)));
    QFile reader(multiplierFile());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));

    // A new list is written while reader still holds the old file open.
    EXPECT_TRUE(feed(multiplierList({{"com.c", 1}}, 1)));
    // The reader that opened the old file still reads all of the old one.
    EXPECT_EQ(reader.readAll(), QByteArray(kTwoMultipliers));
    // The name now holds the new list, so the old file was replaced by a different file and not
    // overwritten in place.
    EXPECT_NE(readFile(multiplierFile()).indexOf("com.c"), -1);
}

TEST_F(EventParser, MultiplierFileThatCannotBeWrittenIsLogged)
{
    // A file where the folder should be: neither folder nor file can be made.
    writeFile(home.path() + "/.config/vexa", "in the way");
    // A regular file stands where a folder of the path should be, so the write fails, yet the
    // chunk is still reported as handled.
    EXPECT_TRUE(feed(multiplierList({{"com.a", 2}}, 1)));
    // The manager's copy is announced all the same.
    ASSERT_EQ(hub.emissions().size(), 1u);
    // Exactly one error line, naming the file and the system error text.
    EXPECT_EQ(log.lines(), std::vector<std::string>{LogRecorder::line(
                               LOG_ERR, "Failed to write " + multiplierFile().toStdString() + ": Not a directory.")});
}

} // namespace
