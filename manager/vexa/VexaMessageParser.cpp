#include "VexaMessageParser.h"

#include "AndroidMeta.h"
#include "FileWriter.h"
#include "SignalManager.h"
#include "SysLog.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QUrlQuery>

#include <utility>

namespace vexa::manager {

using namespace cn::olvexos::vexa::vexacore;

namespace {

constexpr int kAbsent = -1;
// A scheme is only named in a log line; this keeps a silly one short.
constexpr int kMaxLoggedScheme = 32;

QString text(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

// The items of a listing mostly share their MIME type and owner: a text
// equal to the one before is the same QString again (implicitly shared), so
// a large listing costs one allocation for those instead of one per item.
class RepeatedText
{
public:
    const QString &operator()(const std::string &utf8)
    {
        if (!m_last || *m_last != utf8) {
            m_value = text(utf8);
            m_last = &utf8;
        }
        return m_value;
    }

private:
    const std::string *m_last = nullptr;
    QString m_value;
};

QByteArray indented(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool isOpenableScheme(const QString &scheme)
{
    // QUrl keeps schemes in lower case.
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

// A mail link as handed to the desktop: its addresses and only the fields
// that fill in the message. Mail programs also honour fields that attach a
// local file ("attach", "attachment") or add recipients and headers, which
// would let the container send the user's files away in the user's name.
QUrl mailLink(const QUrl &link)
{
    static const char *const kKept[] = {"subject", "body", "cc", "bcc"};
    QUrlQuery kept;
    for (const auto &item : QUrlQuery(link).queryItems(QUrl::FullyEncoded)) {
        for (const char *field : kKept) {
            if (item.first.compare(QLatin1String(field), Qt::CaseInsensitive) == 0)
                kept.addQueryItem(item.first, item.second);
        }
    }
    QUrl out;
    out.setScheme(link.scheme());
    out.setPath(link.path(QUrl::FullyEncoded), QUrl::StrictMode);
    if (!kept.isEmpty())
        out.setQuery(kept.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return out;
}

// The payloads in the order in which the first present one is chosen. Note
// get_info_list (16) before response_info (11); system_prop (15) is never
// acted on.
struct Dispatch
{
    const char *field;
    bool (EventSequence::*present)() const;
    void (*handle)(VexaMessageParser &, const EventSequence &);
};

const Dispatch kDispatch[] = {
    {"notification", &EventSequence::has_notification,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_notification_event(s.notification()); }},
    {"event_info", &EventSequence::has_event_info,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_event_info_event(s.event_info()); }},
    {"launch_result", &EventSequence::has_launch_result,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_launch_result_event(s.launch_result()); }},
    {"close_result", &EventSequence::has_close_result,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_close_result_event(s.close_result()); }},
    {"set_clipboard", &EventSequence::has_set_clipboard,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_set_clipboard_event(s.set_clipboard()); }},
    {"focus_result", &EventSequence::has_focus_result,
     [](VexaMessageParser &p, const EventSequence &s) {
         p.handle_virtual_screen_focus_result_event(s.focus_result());
     }},
    {"inputmethod_request", &EventSequence::has_inputmethod_request,
     [](VexaMessageParser &p, const EventSequence &s) {
         p.handle_inputmethod_request_event(s.inputmethod_request());
     }},
    {"files_list", &EventSequence::has_files_list,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_files_list_event(s.files_list()); }},
    {"mediaplay_status", &EventSequence::has_mediaplay_status,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_mediaplay_status_event(s.mediaplay_status()); }},
    {"app_multipliers", &EventSequence::has_app_multipliers,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_app_multipliers_event(s.app_multipliers()); }},
    {"get_info_list", &EventSequence::has_get_info_list,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_get_info_list_event(s.get_info_list()); }},
    {"response_info", &EventSequence::has_response_info,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_response_info_event(s.response_info()); }},
    {"multiplier_switch", &EventSequence::has_multiplier_switch,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_multiplier_switch_event(s.multiplier_switch()); }},
    {"link_open", &EventSequence::has_link_open,
     [](VexaMessageParser &p, const EventSequence &s) { p.handle_link_open_event(s.link_open()); }},
    {"update_package_status", &EventSequence::has_update_package_status,
     [](VexaMessageParser &p, const EventSequence &s) {
         p.handle_update_package_status_event(s.update_package_status());
     }},
    {"container_env_boot_status", &EventSequence::has_container_env_boot_status,
     [](VexaMessageParser &p, const EventSequence &s) {
         p.handle_container_env_boot_status_event(s.container_env_boot_status());
     }},
};

} // namespace

VexaMessageParser::VexaMessageParser()
    : VexaMessageParser(
          QDir::homePath(), [](const QUrl &url) { return QDesktopServices::openUrl(url); },
          [] {
              static const auto shared = std::make_shared<vexa::LogThrottle>();
              return shared;
          }())
{
}

VexaMessageParser::VexaMessageParser(const QString &homePath, const LinkOpener &openLink,
                                     std::shared_ptr<vexa::LogThrottle> throttle)
    : m_homePath(homePath)
    , m_openLink(openLink)
    , m_throttle(throttle ? std::move(throttle) : std::make_shared<vexa::LogThrottle>())
{
}

QString VexaMessageParser::multiplierFilePath(const QString &homePath)
{
    return homePath + QStringLiteral("/.config/vexa/AppMultiplier.json");
}

bool VexaMessageParser::process_socket_data(const std::vector<unsigned char> &chunk)
{
    m_data.insert(m_data.end(), chunk.begin(), chunk.end());
    while (!m_data.empty()) {
        // The copy keeps its capacity from chunk to chunk: a fresh 8 KB
        // string per chunk costs more in the allocator than the copy. It is
        // copied from the bytes as such: assigning from the vector's
        // iterators would build a temporary string first.
        m_raw.assign(reinterpret_cast<const char *>(m_data.data()), m_data.size());
        parse_event_data_sequence(m_raw);
        m_data.clear();
    }
    return true;
}

void VexaMessageParser::parse_event_data_sequence(const std::string &raw)
{
    if (raw.empty()) {
        m_throttle->log(LOG_ERR, "empty", "VexaMessageParser::parse_event_data_sequence: raw_events is empty.");
        return;
    }
    // One sequence per parser, parsed into again and again: parsing clears
    // it first, but its repeated items and strings keep their memory, so an
    // 8 KB file list (some hundred messages and strings) takes nothing from
    // the allocator once the first has been read.
    EventSequence &sequence = m_sequence;
    if (!sequence.ParseFromString(raw)) {
        m_throttle->log(LOG_ERR, "unparsable",
                        "VexaMessageParser::parse_event_data_sequence: Failed to parse events from raw string:");
        return;
    }

    const Dispatch *chosen = nullptr;
    std::string ignored;
    for (const Dispatch &entry : kDispatch) {
        if (!(sequence.*entry.present)())
            continue;
        if (!chosen) {
            chosen = &entry;
            continue;
        }
        ignored += ignored.empty() ? "" : ", ";
        ignored += entry.field;
    }
    if (!chosen)
        return;
    // Only the first event counts; say what else came, so its loss shows.
    if (!ignored.empty())
        SysLog::log(LOG_DEBUG, "VexaMessageParser::parse_event_data_sequence: handled %s, ignored %s.", chosen->field,
                    ignored.c_str());
    chosen->handle(*this, sequence);
}

void VexaMessageParser::handle_notification_event(const Notification &event)
{
    emit SignalManager::Instance()->sendNotification(text(event.app_name()), text(event.package_name()),
                                                     text(event.text()),
                                                     event.has_display_id() ? event.display_id() : kAbsent,
                                                     event.has_hide() && event.hide());
}

void VexaMessageParser::handle_event_info_event(const EventInfo &event)
{
    emit SignalManager::Instance()->sendEventInfo(event.event_id(), text(event.package_name()));
}

void VexaMessageParser::handle_launch_result_event(const LaunchResult &event)
{
    if (!event.result()) {
        SysLog::log(LOG_ERR,
                    "VexaMessageParser::handle_launch_result_event: Failed, app name is %s, package name is %s.",
                    event.app_name().c_str(), event.package_name().c_str());
        return;
    }
    const int appResumed = event.has_app_resumed() ? (event.app_resumed() ? 1 : 0) : kAbsent;
    emit SignalManager::Instance()->sendLaunchInfo(text(event.app_name()), text(event.package_name()), event.result(),
                                                   event.display_id(), event.width(), event.height(), event.density(),
                                                   event.fullscreen(), event.has_exists() && event.exists(),
                                                   appResumed);
}

void VexaMessageParser::handle_close_result_event(const CloseResult &event)
{
    if (!event.result()) {
        SysLog::log(LOG_ERR, "VexaMessageParser::handle_close_result_event: Failed, package name is %s.",
                    event.package_name().c_str());
        return;
    }
    emit SignalManager::Instance()->sendCloseInfo(text(event.package_name()));
}

void VexaMessageParser::handle_set_clipboard_event(const SetClipboard &event)
{
    emit SignalManager::Instance()->sendClipboardInfo(text(event.content()));
}

void VexaMessageParser::handle_virtual_screen_focus_result_event(const VirtualScreenFocusResult &event)
{
    if (!event.result()) {
        SysLog::log(LOG_ERR,
                    "VexaMessageParser::handle_virtual_screen_focus_result_event: Failed, event.display_id() is %d.",
                    event.display_id());
        return;
    }
    emit SignalManager::Instance()->sendFocusWinId(event.display_id());
}

void VexaMessageParser::handle_inputmethod_request_event(const InputMethodRequest &event)
{
    emit SignalManager::Instance()->sendInputMethodRequest(event.display_id(), text(event.package_name()), event.ret(),
                                                           event.x_pos(), event.y_pos());
}

void VexaMessageParser::handle_files_list_event(const FilesList &event)
{
    if (event.size() <= 0)
        return;
    // The items are walked by their own count; the size field is the
    // container's word for the whole listing and only passed on.
    AndroidMetaList metas;
    metas.reserve(event.item_size());
    RepeatedText mimeType;
    RepeatedText packageName;
    for (const SingleFile &item : event.item())
        metas.append(AndroidMeta{text(item.data()), mimeType(item.mime_type()), packageName(item.package_name())});
    if (metas.isEmpty())
        return;
    emit SignalManager::Instance()->sendFilesList(event.type(), metas, event.size());
    // The receivers share the list and are mostly done with it before the
    // next one comes; holding it until then makes this thread the one that
    // frees it (after the next emit), so its memory goes back to this
    // thread's allocator for the next list. Freed by the main thread, it
    // would reach this thread's arena through the arena's lock and come
    // back slowly: a list then took half as long again to build.
    m_lastFilesList = std::move(metas);
}

void VexaMessageParser::handle_mediaplay_status_event(const MediaPlayStatus &event)
{
    emit SignalManager::Instance()->sendMediaPlayStatus(event.result());
}

void VexaMessageParser::handle_app_multipliers_event(const AppMultiplierList &event)
{
    if (event.size() <= 0 || event.size() != event.item_size())
        return;
    QJsonArray items;
    for (const AppMultiplier &item : event.item()) {
        QJsonObject entry;
        entry.insert(QStringLiteral("packageName"), text(item.package_name()));
        entry.insert(QStringLiteral("multiplier"), item.multiplier());
        items.append(entry);
    }
    QJsonObject root;
    if (!items.isEmpty())
        root.insert(QStringLiteral("AppMultiplier"), items);
    const QByteArray document = indented(root);
    emit SignalManager::Instance()->sendAppMultipliersList(QString::fromUtf8(document), true);
    writeMultiplierFile(document);
}

void VexaMessageParser::handle_get_info_list_event(const GetInfoList &event)
{
    if (event.size() <= 0 || event.size() != event.item_size() || event.type() != "support_dds")
        return;
    QStringList appList;
    for (const Info &item : event.item())
        appList.append(text(item.package_name()));
    emit SignalManager::Instance()->sendUpdateDDSSupportList(appList);
}

void VexaMessageParser::handle_response_info_event(const ResponseInfo &event)
{
    if (event.package_name().empty() || event.category().empty())
        return;
    const QString packageName = text(event.package_name());
    emit SignalManager::Instance()->requestResponseInfo(event.event_id(), packageName, text(event.category()),
                                                        event.ret(), text(event.info()));
    if (event.category() != "app_multiplier")
        return;

    const QString path = multiplierFilePath(m_homePath);
    if (!QFileInfo::exists(path))
        return;
    // Opened for writing too, though the new text replaces the file through
    // a temporary one: a file we may not change is found here, before any
    // change is announced.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        qWarning().noquote() << QString::fromLatin1("Failed to open %1").arg(path);
        return;
    }
    QByteArray content = file.readAll();
    file.close();
    const int end = content.indexOf('\0');
    if (end >= 0)
        content.truncate(end);
    if (content.isEmpty())
        return;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError || document.isNull() || document.isEmpty() || !document.isObject())
        return;
    QJsonObject root = document.object();
    const QString key = QStringLiteral("AppMultiplier");
    if (!root.contains(key) || !root.value(key).isArray())
        return;
    QJsonArray items = root.value(key).toArray();
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).isObject())
            continue;
        QJsonObject entry = items.at(i).toObject();
        if (!entry.contains(QStringLiteral("packageName")) || !entry.contains(QStringLiteral("multiplier")))
            continue;
        if (entry.value(QStringLiteral("packageName")).toString() != packageName)
            continue;
        entry.insert(QStringLiteral("multiplier"), event.ret());
        items.replace(i, entry);
        root.insert(key, items);
        const QByteArray updated = indented(root);
        writeMultiplierFile(updated);
        // The manager's copy follows the container even when the file could
        // not be replaced; the failure is in the log.
        emit SignalManager::Instance()->sendAppMultipliersList(QString::fromUtf8(updated), false);
        return;
    }
}

void VexaMessageParser::handle_multiplier_switch_event(const MultiplierSwitch &event)
{
    SysLog::log(LOG_DEBUG, "VexaMessageParser::%s: Success, package name is %s, display id = %d, enable = %d",
                "handle_multiplier_switch_event", event.package_name().c_str(), event.event_id(),
                event.enable() ? 1 : 0);
    emit SignalManager::Instance()->sendMultiplierSwitchInfo(text(event.package_name()), event.event_id(),
                                                             event.enable());
}

void VexaMessageParser::handle_link_open_event(const LinkOpen &event)
{
    if (event.url().empty())
        return;
    const QUrl url(text(event.url()), QUrl::TolerantMode);
    // Any other scheme would let the container open local files or start
    // programs on the desktop.
    if (!url.isValid() || !isOpenableScheme(url.scheme())) {
        m_throttle->log(LOG_ERR, "link refused",
                        "VexaMessageParser::handle_link_open_event: refused to open a link with the scheme \"%s\".",
                        url.scheme().left(kMaxLoggedScheme).toUtf8().constData());
        return;
    }
    if (m_openLink)
        m_openLink(url.scheme() == QLatin1String("mailto") ? mailLink(url) : url);
}

void VexaMessageParser::handle_update_package_status_event(const UpdatePackageStatus &event)
{
    if (event.package_name().empty())
        return;
    emit SignalManager::Instance()->requestUpdatePackageStatus(text(event.package_name()), event.status(),
                                                               event.has_type() ? event.type() : kAbsent);
}

void VexaMessageParser::handle_container_env_boot_status_event(const ContainerEnvBootStatus &event)
{
    emit SignalManager::Instance()->containerEnvBooted(event.status(), text(event.err_info()));
}

bool VexaMessageParser::writeMultiplierFile(const QByteArray &document) const
{
    const QString path = multiplierFilePath(m_homePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return vexa::FileWriter::write(path, document, 0644);
}

} // namespace vexa::manager
