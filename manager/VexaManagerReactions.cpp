// Reactions to the container's events: notifications, clipboard, focus,
// language and theme, and media inhibition.

#include "VexaManager.h"

#include "SignalManager.h"
#include "SysLog.h"

#include <QDBusAbstractInterface>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>


namespace vexa::manager {

namespace {

// The cookie an Inhibit reply hands out; 0 when it carries none, as an error
// reply, whose first value is its message, does not.
quint32 inhibitCookie(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    const QVariant answer = reply.arguments().constFirst();
    switch (answer.userType()) {
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return answer.toUInt();
    default:
        return 0;
    }
}

// The texts come from the container's applications. Escaped, none of them
// can end its JSON string early, so a desktop client always gets a document
// it can parse; a text without quotes, backslashes or control characters
// keeps its bytes.
QString jsonStringContent(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

} // namespace

void VexaManager::onNotification(QString appName, QString pkgName, QString text, int winId, bool hide)
{
    if (appName == QLatin1String("linux") && pkgName == QLatin1String("local")) {
        emit alertMessage(QStringLiteral("open_file"), text);
        return;
    }
    // One arg() call: a "%1" inside a text must stay as it is.
    const QString notification =
        QStringLiteral(R"({"notification": {"appName" : "%1","pkgName" : "%2","text" : "%3","winId" : %4 ,"hide" : %5 }})")
            .arg(jsonStringContent(appName), jsonStringContent(pkgName), jsonStringContent(text),
                 QString::number(winId), hide ? QStringLiteral("1") : QStringLiteral("0"));
    emit alertMessage(QStringLiteral("notification"), notification);
}

void VexaManager::onProcessEventInfo(const int &eventId, QString pkgName)
{
    // The container's first events ask for the desktop's language and theme.
    if (pkgName.isEmpty() || eventId != 0)
        return;
    const int language = m_hostFacts.languageFlag();
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] onProcessEventInfo, set language: %s",
                      language != 0 ? "English" : "中文");
    controlApp(0, QStringLiteral("android"), 18, language);
    const int theme = m_hostFacts.themeFlag();
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] onProcessEventInfo, set theme: %s", theme != 0 ? "Dark" : "Light");
    controlApp(0, QStringLiteral("android"), 19, theme);
}

void VexaManager::getClipboardFromAndroid(QString content)
{
    emit alertMessage(QStringLiteral("clipboard"), content);
}

void VexaManager::onFocusWinIdReceived(int winId)
{
    QJsonObject focus;
    focus.insert(QStringLiteral("winId"), winId);
    emit alertMessage(QStringLiteral("focus_window"),
                      QString::fromUtf8(QJsonDocument(focus).toJson(QJsonDocument::Indented)));
}

void VexaManager::onMediaPlayStatus(bool playing)
{
    if (!m_sessionManager || !m_sessionManager->isValid())
        return;
    if (!playing) {
        m_sessionManager->call(QStringLiteral("Uninhibit"), m_inhibitCookie);
        m_inhibitHeld = false;
        return;
    }

    const bool earlierHeld = m_inhibitHeld;
    const quint32 earlier = m_inhibitCookie;
    const QDBusMessage reply = m_sessionManager->call(QStringLiteral("Inhibit"), QStringLiteral("vexa"), quint32(0),
                                                      QStringLiteral("vexa media is playing"), quint32(8));
    const quint32 cookie = inhibitCookie(reply);
    // A refused inhibition changes nothing: the one held still stands for
    // the media that still plays, until the container says it stopped.
    if (cookie == 0 && earlierHeld)
        return;
    m_inhibitCookie = cookie;
    m_inhibitHeld = m_inhibitCookie != 0;
    // Only one cookie is kept: an inhibition it no longer names could never
    // be lifted, and the session would not go idle until we end. The new one
    // is in place first, so the session is never left uninhibited between.
    if (earlierHeld && earlier != m_inhibitCookie)
        m_sessionManager->call(QStringLiteral("Uninhibit"), earlier);
}

} // namespace vexa::manager
