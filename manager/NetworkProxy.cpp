/*
 * Mirrors the desktop's proxy settings into the container. The constructor reads the main proxy
 * schema and each installed per-protocol child schema and connects their change signals. Every
 * change, and the initial read, goes through updateNetworkProxy. That method does nothing until
 * the container reports boot completion; otherwise it turns the current state into requests with
 * requestsFor and emits each one on the SignalManager hub.
 */
#include "NetworkProxy.h"

#include "SignalManager.h"
#include "SysLog.h"
#include "Utils.h"
#include "vexa/DBusClient.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QVariant>

#include <QGSettings>

#include <unistd.h>

namespace vexa::manager {

namespace {

const char kProxySchema[] = "org.gnome.system.proxy";
const char *const kProtocols[] = {"http", "https", "ftp", "socks"};

// True only when the container property equals exactly "1"; any other reply, empty included,
// counts as not booted.
bool containerBooted()
{
    return vexa::manager::DBusClient::getInstance()->GetPropOfContainer(Utils::getUserName(), static_cast<int>(::getuid()),
                                                               QStringLiteral("sys.vexa.boot_completed")) ==
           QLatin1String("1");
}

} // namespace

NetworkProxy::NetworkProxy(QObject *parent)
    : QObject(parent)
{
    mode.clear();
    ignoreHosts.clear();
    m_proxies.clear();

    // Constructing settings for a schema that is not installed aborts the
    // process, hence every check first.
    if (QGSettings::isSchemaInstalled(kProxySchema)) {
        m_settings = new QGSettings(kProxySchema);
        const QStringList keys = m_settings->keys();
        if (keys.contains(QLatin1String("mode")))
            mode = m_settings->get(QStringLiteral("mode")).toString();
        if (keys.contains(QLatin1String("ignoreHosts")))
            loadIgnoreHosts();
        // Connected only when the main schema exists; without it mode stays empty, which
        // requestsFor treats as disabled.
        connect(m_settings, &QGSettings::changed, this, &NetworkProxy::onMainConfigChanged);
    }

    for (const char *protocol : kProtocols) {
        const QByteArray schema = QByteArray(kProxySchema) + '.' + protocol;
        if (!QGSettings::isSchemaInstalled(schema))
            continue;
        ProxyInfo info;
        info.settings = new QGSettings(schema);
        info.protocal = QLatin1String(protocol);
        const QStringList keys = info.settings->keys();
        if (keys.contains(QLatin1String("host")) && keys.contains(QLatin1String("port"))) {
            info.host = info.settings->get(QStringLiteral("host")).toString();
            info.port = info.settings->get(QStringLiteral("port")).toInt();
        }
        // Connected whether or not the host and port keys exist; without them the entry keeps an
        // empty host and port 0 and is sent disabled.
        connect(info.settings, &QGSettings::changed, this, &NetworkProxy::onProxyConfigChanged);
        m_proxies.append(info);
    }

    // An empty protocol sends the state of every protocol; this does nothing if the container has
    // not yet booted.
    updateNetworkProxy(QStringLiteral(""));
}

NetworkProxy::~NetworkProxy()
{
    // m_settings stays null when the main schema is missing, and deleting null is harmless.
    delete m_settings;
    for (const ProxyInfo &info : qAsConst(m_proxies))
        delete info.settings;
}

void NetworkProxy::loadIgnoreHosts()
{
    ignoreHosts.clear();
    // A value that does not convert to a JSON array yields no hosts.
    const QJsonArray hosts = QJsonValue::fromVariant(m_settings->get(QStringLiteral("ignoreHosts"))).toArray();
    for (const QJsonValue &host : hosts)
        ignoreHosts.append(host.toVariant().toString());
}

QVector<NetworkProxy::Request> NetworkProxy::requestsFor(const QString &mode, const QStringList &ignoreHosts,
                                                         const QVector<ProxyInfo> &proxies,
                                                         const QString &protocal)
{
    // Whatever protocol is asked for, a non-manual mode yields a single request with an empty
    // protocol, host and port 0, sent disabled.
    if (mode != QLatin1String("manual"))
        return {{false, QStringLiteral(""), QStringLiteral(""), 0}};
    QVector<Request> requests;
    for (const ProxyInfo &info : proxies) {
        if (!protocal.isEmpty() && info.protocal != protocal)
            continue;
        // The host is compared with each ignored entry exactly and case-sensitively: an http proxy
        // "proxy.lan:3128" with "proxy.lan" in the list is sent disabled, while "Proxy.lan" would
        // not match.
        const bool enable = !ignoreHosts.contains(info.host, Qt::CaseSensitive) && !info.host.isEmpty() && info.port > 0;
        requests.append({enable, info.protocal, info.host, info.port});
    }
    return requests;
}

void NetworkProxy::updateNetworkProxy(QString protocal)
{
    static const char function[] = "updateNetworkProxy";
    // Requests made before boot are dropped, not queued.
    if (!containerBooted())
        return;

    SignalManager *hub = SignalManager::Instance();
    if (mode != QLatin1String("manual"))
        vexa::SysLog::log(LOG_DEBUG, "[NetworkProxy][%s] Disable network proxy.", function);
    for (const Request &request : requestsFor(mode, ignoreHosts, m_proxies, protocal)) {
        // The disabling request has an empty protocol, so it gets only the log line above.
        if (!request.protocal.isEmpty())
            vexa::SysLog::log(LOG_DEBUG, "[NetworkProxy][%s] Update %s proxy: enable = %d, host = '%s', port = '%d'",
                              function, request.protocal.toUtf8().constData(), request.enable ? 1 : 0,
                              request.host.toUtf8().constData(), request.port);
        emit hub->requestUpdateNetworkProxy(request.enable, request.protocal, request.host, request.port);
    }
}

void NetworkProxy::onProxyConfigChanged(const QString &key)
{
    for (ProxyInfo &info : m_proxies) {
        // sender() picks out which child schema changed; a signal from anything else matches no
        // entry and does nothing.
        if (info.settings != sender())
            continue;
        // Keys other than host and port still resend that protocol's unchanged state.
        if (key == QLatin1String("host"))
            info.host = info.settings->get(QStringLiteral("host")).toString();
        else if (key == QLatin1String("port"))
            info.port = info.settings->get(QStringLiteral("port")).toInt();
        updateNetworkProxy(info.protocal);
        return;
    }
}

void NetworkProxy::onMainConfigChanged(const QString &key)
{
    if (key == QLatin1String("mode"))
        mode = m_settings->get(QStringLiteral("mode")).toString();
    else if (key == QLatin1String("ignoreHosts"))
        loadIgnoreHosts();
    // Mode and ignored hosts affect every protocol, so all are resent.
    updateNetworkProxy(QStringLiteral(""));
}

} // namespace vexa::manager
