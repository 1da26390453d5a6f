// Pins the bytes of the container's event messages. The container is built
// from its own copy of the schema, so a changed number, label or type here
// would still compile and round-trip in our own tests; only bytes worked out
// by hand (tests/data/vexacore_wire.txt) catch it.

#include "VexaCore.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pb = cn::olvexos::vexa::vexacore;
using google::protobuf::util::MessageDifferencer;

namespace {

// One table case: its kind, its name, the bytes its lines spell out, and the line it began on,
// which is used in failure traces.
struct WireCase {
    bool ok = true;  // "ok" line; false for "bad"
    std::string name;
    std::string bytes;
    int line = 0;
};

// Lowercase two-digit hex with single blanks between bytes, so "\x08\x96" gives "08 96", and
// gtest's diff of two strings shows the first differing byte.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Gives -1 for any character that is not a hex digit; both letter cases are accepted.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the bytes written on one line to `out`; false with `error` set on a
// token that is neither a hex byte nor a closed quoted text.
bool appendBytes(const std::string &text, std::string &out, std::string &error)
{
    // A quoted text is copied as it stands, with no escapes, so it can never contain a quote. Any
    // other token must be exactly two hex digits followed by a blank or the end of the line.
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (text[i] == '"') {
            const size_t end = text.find('"', i + 1);
            if (end == std::string::npos) {
                error = "unclosed quote";
                return false;
            }
            out.append(text, i + 1, end - i - 1);
            i = end + 1;
        } else {
            const int hi = hexDigit(text[i]);
            // At the last character there is no second digit, so lo is -1 and a lone digit is
            // refused.
            const int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            // A third character right after two digits fails the token, so "123" is refused rather
            // than read as 0x12 followed by a stray "3".
            const bool ends = i + 2 >= text.size()
                || std::isspace(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0 || !ends) {
                // substr stops at the end of the line, so quoting up to 8 characters never reads
                // past it.
                error = "bad byte near \"" + text.substr(i, 8) + "\"";
                return false;
            }
            // For "a5": hi is 10 and lo is 5, so 10 << 4 | 5 gives the byte 0xa5.
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        }
    }
    return true;
}

// Blank lines and # lines are skipped. A line starting in column one opens a case with "ok NAME"
// or "bad NAME" and may carry bytes after the name. An indented line adds bytes to the last case.
// The first error ends the load with an empty list and a path:line message.
std::vector<WireCase> loadTable(const std::string &path, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return {};
    }
    std::vector<WireCase> cases;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::string rest;
        if (first > 0) {
            // An indented line before any header has no case to belong to.
            if (cases.empty()) {
                error = path + ":" + std::to_string(number) + ": bytes before any case";
                return {};
            }
            rest = line;
        } else {
            std::istringstream words(line);
            std::string kind;
            WireCase c;
            // A header with no name leaves c.name empty, which the check below refuses.
            words >> kind >> c.name;
            if ((kind != "ok" && kind != "bad") || c.name.empty()) {
                error = path + ":" + std::to_string(number) + ": expected 'ok NAME' or 'bad NAME'";
                return {};
            }
            c.ok = kind == "ok";
            c.line = number;
            cases.push_back(c);
            // Whatever follows the name on the header line is read as bytes too.
            std::getline(words, rest);
        }
        std::string why;
        // cases.back() is the case just opened, or the one an indented line continues.
        if (!appendBytes(rest, cases.back().bytes, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return {};
        }
    }
    return cases;
}

using Builder = std::function<void(pb::EventSequence &)>;

// The same messages as the table's cases, built through the generated API the
// event parser uses. A "bad" case is built partially, missing what it lacks.
const std::map<std::string, Builder> &builders()
{
    // Built on the first call, then shared and never changed, so every test sees the same
    // builders.
    static const std::map<std::string, Builder> all = [] {
        std::map<std::string, Builder> b;
        b["empty"] = [](pb::EventSequence &) {};
        b["notification"] = [](pb::EventSequence &s) {
            pb::Notification *n = s.mutable_notification();
            n->set_package_name("com.example.chat");
            n->set_app_name("Chat");
            // Raw UTF-8 bytes, so the text's encoding is exactly what the table spells out.
            n->set_text("\xe4\xbd\xa0\xe5\xa5\xbd");
            n->set_display_id(2);
            n->set_hide(true);
        };
        b["event_info"] = [](pb::EventSequence &s) {
            s.mutable_event_info()->set_event_id(3);
            s.mutable_event_info()->set_package_name("com.example.chat");
        };
        b["launch_result"] = [](pb::EventSequence &s) {
            pb::LaunchResult *r = s.mutable_launch_result();
            r->set_app_name("Chat");
            r->set_package_name("com.example.chat");
            r->set_result(true);
            r->set_display_id(1);
            r->set_width(1080);
            r->set_height(1920);
            r->set_density(320);
            r->set_fullscreen(false);
            r->set_exists(true);
            r->set_app_resumed(false);
        };
        // Captures b by value as it is at this point, so it can call only builders added above it,
        // here launch_result. Whether the result is complete is decided by the table's ok or bad,
        // checked against IsInitialized.
        b["launch_result_without_density"] = [b](pb::EventSequence &s) {
            b.at("launch_result")(s);
            s.mutable_launch_result()->clear_density();
        };
        b["close_result"] = [](pb::EventSequence &s) {
            s.mutable_close_result()->set_package_name("com.example.chat");
            s.mutable_close_result()->set_result(true);
        };
        b["set_clipboard"] = [](pb::EventSequence &s) {
            s.mutable_set_clipboard()->set_content("two\nlines");
        };
        b["focus_result"] = [](pb::EventSequence &s) {
            s.mutable_focus_result()->set_display_id(5);
            s.mutable_focus_result()->set_result(true);
        };
        b["inputmethod_request"] = [](pb::EventSequence &s) {
            pb::InputMethodRequest *r = s.mutable_inputmethod_request();
            r->set_display_id(1);
            r->set_package_name("com.example.chat");
            r->set_ret(true);
            r->set_x_pos(300);
            r->set_y_pos(0);
        };
        b["files_list"] = [](pb::EventSequence &s) {
            pb::FilesList *l = s.mutable_files_list();
            l->set_type(1);
            pb::SingleFile *picture = l->add_item();
            picture->set_data("/sdcard/Pictures/a.jpg");
            picture->set_mime_type("image/jpeg");
            picture->set_package_name("com.example.gallery");
            pb::SingleFile *movie = l->add_item();
            movie->set_data("/sdcard/Movies/b.mp4");
            movie->set_mime_type("video/mp4");
            l->set_size(2);
        };
        // Same pattern: it copies files_list from the captured map, then clears mime_type on the
        // second item.
        b["files_list_item_without_mime_type"] = [b](pb::EventSequence &s) {
            b.at("files_list")(s);
            s.mutable_files_list()->mutable_item(1)->clear_mime_type();
        };
        b["mediaplay_status"] = [](pb::EventSequence &s) {
            s.mutable_mediaplay_status()->set_result(true);
        };
        b["app_multipliers"] = [](pb::EventSequence &s) {
            pb::AppMultiplierList *l = s.mutable_app_multipliers();
            pb::AppMultiplier *game = l->add_item();
            game->set_package_name("com.example.game");
            game->set_multiplier(2);
            pb::AppMultiplier *chat = l->add_item();
            chat->set_package_name("com.example.chat");
            chat->set_multiplier(1);
            chat->set_info("default");
            l->set_size(2);
        };
        b["response_info"] = [](pb::EventSequence &s) {
            pb::ResponseInfo *r = s.mutable_response_info();
            r->set_event_id(7);
            r->set_package_name("com.example.game");
            r->set_category("multiplier");
            // A negative ret makes the table fix how this field encodes negative numbers.
            r->set_ret(-1);
            r->set_info("unsupported");
        };
        b["multiplier_switch"] = [](pb::EventSequence &s) {
            pb::MultiplierSwitch *m = s.mutable_multiplier_switch();
            m->set_event_id(1);
            m->set_package_name("com.example.game");
            m->set_enable(true);
        };
        b["link_open"] = [](pb::EventSequence &s) {
            s.mutable_link_open()->set_url("https://example.org/help?a=1&b=2");
        };
        b["update_package_status"] = [](pb::EventSequence &s) {
            pb::UpdatePackageStatus *u = s.mutable_update_package_status();
            u->set_package_name("com.example.chat");
            u->set_status(1);
            u->set_type(0);
        };
        b["system_prop"] = [](pb::EventSequence &s) {
            pb::SendSystemProp *p = s.mutable_system_prop();
            p->set_event_type(2);
            p->set_value_field("persist.sys.locale");
            p->set_value("zh-CN");
        };
        b["get_info_list"] = [](pb::EventSequence &s) {
            pb::GetInfoList *l = s.mutable_get_info_list();
            pb::Info *info = l->add_item();
            info->set_package_name("com.example.game");
            info->set_value1(1);
            info->set_value2(60);
            info->set_value3("dds");
            // Set to an empty string rather than left unset, so the case covers a field that is
            // present but empty.
            info->set_value4("");
            l->set_type("dds_support");
            l->set_size(1);
        };
        b["container_env_boot_status"] = [](pb::EventSequence &s) {
            s.mutable_container_env_boot_status()->set_status(false);
            s.mutable_container_env_boot_status()->set_err_info("image missing");
        };
        return b;
    }();
    return all;
}

class VexaCoreWire : public ::testing::Test {
protected:
    // Reads the table once for the whole suite. A failure is kept in loadError_, and each test's
    // SetUp then fails with that message.
    static void SetUpTestSuite()
    {
        // ctest sets VEXA_SOURCE_DIR; without it the binary has no path to the table.
        const char *source = std::getenv("VEXA_SOURCE_DIR");
        if (!source) {
            loadError_ = "VEXA_SOURCE_DIR is not set; run this test through ctest";
            return;
        }
        cases_ = loadTable(std::string(source) + "/tests/data/vexacore_wire.txt", loadError_);
    }

    void SetUp() override { ASSERT_TRUE(loadError_.empty()) << loadError_; }

    // A linear search. Names are unique, as TableCoversEveryEventAndEveryBuilder checks, so the
    // first match is the only one; gives nullptr if there is none.
    static const WireCase *find(const std::string &name)
    {
        for (const WireCase &c : cases_)
            if (c.name == name)
                return &c;
        return nullptr;
    }

    static std::vector<WireCase> cases_;
    static std::string loadError_;
};

// Static members of the fixture need one definition outside the class.
std::vector<WireCase> VexaCoreWire::cases_;
std::string VexaCoreWire::loadError_;

TEST_F(VexaCoreWire, EachCaseHasItsBytes)
{
    for (const WireCase &c : cases_) {
        SCOPED_TRACE("case " + c.name + " (line " + std::to_string(c.line) + ")");
        // Every case needs a builder, and the next test needs a case for every builder, so cases
        // and builders stay one to one.
        const auto builder = builders().find(c.name);
        ASSERT_NE(builder, builders().end()) << "no message built for this case";

        pb::EventSequence built;
        builder->second(built);
        // An ok case must be complete. A bad case must be missing a required field, as
        // IsInitialized reports.
        EXPECT_EQ(built.IsInitialized(), c.ok);
        // SerializePartialAsString writes even an incomplete message, so bad cases are compared
        // byte for byte as well.
        EXPECT_EQ(hex(built.SerializePartialAsString()), hex(c.bytes));

        // Parsing the bytes leniently must give the built message back, so a
        // "bad" case fails below for the missing field and nothing else.
        pb::EventSequence partial;
        ASSERT_TRUE(partial.ParsePartialFromString(c.bytes)) << "bytes are not well-formed";
        EXPECT_TRUE(MessageDifferencer::Equals(partial, built))
            << "parsed: " << partial.ShortDebugString() << "\nbuilt:  " << built.ShortDebugString();

        pb::EventSequence parsed;
        // Strict parsing must accept exactly the ok cases, because a bad case's bytes lack a
        // required field.
        EXPECT_EQ(parsed.ParseFromString(c.bytes), c.ok);
    }
}

TEST_F(VexaCoreWire, TableCoversEveryEventAndEveryBuilder)
{
    std::set<std::string> names;
    std::set<int> events;
    for (const WireCase &c : cases_) {
        EXPECT_TRUE(names.insert(c.name).second) << "case " << c.name << " twice";
        pb::EventSequence parsed;
        // Bad cases, and bytes that do not parse, add no event numbers.
        if (!c.ok || !parsed.ParseFromString(c.bytes))
            continue;
        std::vector<const google::protobuf::FieldDescriptor *> present;
        // ListFields gives the fields set on EventSequence, which here are the events an ok case
        // carries.
        parsed.GetReflection()->ListFields(parsed, &present);
        for (const auto *field : present)
            events.insert(field->number());
    }
    for (const auto &[name, build] : builders())
        EXPECT_TRUE(names.count(name)) << "no table case for " << name;

    const auto *sequence = pb::EventSequence::descriptor();
    // Fixes EventSequence at 17 fields. An event added to the schema fails this check until the
    // count, and the table, are brought up to date.
    EXPECT_EQ(sequence->field_count(), 17);
    for (int i = 0; i < sequence->field_count(); ++i)
        EXPECT_TRUE(events.count(sequence->field(i)->number()))
            << "no ok case carries " << sequence->field(i)->name();
}

TEST_F(VexaCoreWire, EmptySequenceCarriesNoEvent)
{
    pb::EventSequence parsed;
    // Zero bytes parse as a valid sequence, so EventSequence has no required field of its own.
    ASSERT_TRUE(parsed.ParseFromString(std::string()));
    std::vector<const google::protobuf::FieldDescriptor *> present;
    parsed.GetReflection()->ListFields(parsed, &present);
    EXPECT_TRUE(present.empty());
}

TEST_F(VexaCoreWire, FileWithoutPackageNameReadsEmpty)
{
    const WireCase *c = find("files_list");
    ASSERT_NE(c, nullptr);
    pb::EventSequence parsed;
    ASSERT_TRUE(parsed.ParseFromString(c->bytes));
    ASSERT_EQ(parsed.files_list().item_size(), 2);
    EXPECT_EQ(parsed.files_list().item(0).package_name(), "com.example.gallery");
    // The second item is built without package_name. After parsing, has_ is false and the getter
    // gives the empty default.
    EXPECT_FALSE(parsed.files_list().item(1).has_package_name());
    EXPECT_EQ(parsed.files_list().item(1).package_name(), "");
}

// Other schemas and tools find these messages by the file name and package
// they are registered under, which follow from how protoc is invoked.
TEST(VexaCoreSchema, RegisteredAsTheContainerNamesIt)
{
    const google::protobuf::FileDescriptor *file = pb::EventSequence::descriptor()->file();
    EXPECT_EQ(file->name(), "VexaCore.proto");
    EXPECT_EQ(file->package(), "cn.olvexos.vexa.vexacore");
    // 44 message types in the file, so adding or removing a message fails here.
    EXPECT_EQ(file->message_type_count(), 44);
    // The generated pool must find the file under that exact name, and it must be the same
    // descriptor the messages use.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("VexaCore.proto"), file);
}

} // namespace
