#pragma once

#include "AndroidMeta.h"
#include "LogThrottle.h"
#include "VexaCore.pb.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::manager {

// Turns what one connection of the event socket delivers into hub signals.
// Each chunk is one whole EventSequence; only its first event (in the
// container's order of precedence) is acted on. Everything in a chunk comes
// from the container and is treated as untrusted: it reaches no shell, and a
// link is opened only for http, https and mailto.
class VexaMessageParser
{
public:
    using EventSequence = cn::olvexos::vexa::vexacore::EventSequence;
    // Opens a link on the desktop; true when it was handed on.
    using LinkOpener = std::function<bool(const QUrl &)>;

    // Writes the multiplier file under the desktop's home folder and opens
    // links with the desktop's default handler.
    VexaMessageParser();
    // The same with another home folder and link opener, for a run that
    // must not reach the user's files or desktop, and the parser's lines
    // about bad input thinned out by `throttle` (by one of its own when
    // null). Every parser the manager makes shares one throttle, so a
    // peer gains nothing by opening more connections.
    VexaMessageParser(const QString &homePath, const LinkOpener &openLink,
                      std::shared_ptr<vexa::LogThrottle> throttle = nullptr);

    // Parses everything collected so far as one sequence and forgets it.
    // Always true: a chunk that does not parse ends nothing but itself.
    bool process_socket_data(const std::vector<unsigned char> &chunk);
    void parse_event_data_sequence(const std::string &raw);

    void handle_notification_event(const cn::olvexos::vexa::vexacore::Notification &event);
    void handle_event_info_event(const cn::olvexos::vexa::vexacore::EventInfo &event);
    void handle_launch_result_event(const cn::olvexos::vexa::vexacore::LaunchResult &event);
    void handle_close_result_event(const cn::olvexos::vexa::vexacore::CloseResult &event);
    void handle_set_clipboard_event(const cn::olvexos::vexa::vexacore::SetClipboard &event);
    void handle_virtual_screen_focus_result_event(const cn::olvexos::vexa::vexacore::VirtualScreenFocusResult &event);
    void handle_inputmethod_request_event(const cn::olvexos::vexa::vexacore::InputMethodRequest &event);
    void handle_files_list_event(const cn::olvexos::vexa::vexacore::FilesList &event);
    void handle_mediaplay_status_event(const cn::olvexos::vexa::vexacore::MediaPlayStatus &event);
    void handle_app_multipliers_event(const cn::olvexos::vexa::vexacore::AppMultiplierList &event);
    void handle_get_info_list_event(const cn::olvexos::vexa::vexacore::GetInfoList &event);
    void handle_response_info_event(const cn::olvexos::vexa::vexacore::ResponseInfo &event);
    void handle_multiplier_switch_event(const cn::olvexos::vexa::vexacore::MultiplierSwitch &event);
    void handle_link_open_event(const cn::olvexos::vexa::vexacore::LinkOpen &event);
    void handle_update_package_status_event(const cn::olvexos::vexa::vexacore::UpdatePackageStatus &event);
    void handle_container_env_boot_status_event(const cn::olvexos::vexa::vexacore::ContainerEnvBootStatus &event);

    // "<home>/.config/vexa/AppMultiplier.json"
    static QString multiplierFilePath(const QString &homePath);

private:
    // Replaces the multiplier file as a whole (FileWriter), so a reader
    // never sees half of it and a full disk leaves the old one. False (and
    // the writer's log line) when it could not.
    bool writeMultiplierFile(const QByteArray &document) const;

    std::vector<unsigned char> m_data;
    std::string m_raw;
    EventSequence m_sequence;
    // The last file list sent, held until the next one is (see
    // handle_files_list_event).
    AndroidMetaList m_lastFilesList;
    QString m_homePath;
    LinkOpener m_openLink;
    std::shared_ptr<vexa::LogThrottle> m_throttle;
};

} // namespace vexa::manager
