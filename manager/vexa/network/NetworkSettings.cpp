#include "vexa/network/NetworkSettings.h"

#include "ContainerDaemonClient.h"
#include "SysLog.h"
#include "Utils.h"
#include "vexa/DBusClient.h"
#include "vexa/network/NetworkConfig.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vexa::manager {
namespace network {

namespace {

const char kDnsPrefix[] = "sys.custom.dns";
const char kHttpProxyHost[] = "sys.httpproxy.host";
const char kHttpProxyPort[] = "sys.httpproxy.port";
const char kTunMajor[] = "sys.tun.device.major";
const char kTunMinor[] = "sys.tun.device.minor";

bool setContainerProperty(const QString &key, const QString &value)
{
    DBusClient *client = DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    // A default the daemon did not take leaves the value unpushed; the
    // current value is then not tried either.
    return client->SetDefaultPropOfContainer(user, uid, key, value)
        && client->SetPropOfContainer(user, uid, key, value);
}

// Order does not count, but every address does: a list that merely repeats
// one of the old addresses in place of another has changed.
bool sameAddresses(QStringList a, QStringList b)
{
    if (a.size() != b.size())
        return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

} // namespace

NetworkSettings::NetworkSettings()
    : NetworkSettings(QDir::homePath() + QStringLiteral("/.config/vexa/vexa.ini"), QStringLiteral("/dev/net/tun"),
                      setContainerProperty)
{
    // A daemon that was starting, busy or gone refused what it was sent; a
    // daemon that takes the name (again) gets what is still pending.
    m_daemonWatcher = std::make_unique<QDBusServiceWatcher>(
        QLatin1String(ContainerDaemonClient::kService), QDBusConnection::systemBus(),
        QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(m_daemonWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, m_daemonWatcher.get(),
                     [this](const QString &, const QString &, const QString &owner) {
                         if (!owner.isEmpty())
                             pushPending();
                     });
}

NetworkSettings::NetworkSettings(const QString &configPath, const QString &tunPath, PropertySetter setProperty)
    : m_config(new NetworkConfig(configPath))
    , m_configPath(configPath)
    , m_tunPath(tunPath)
    , m_setProperty(std::move(setProperty))
{
    updateNetworkSettings();
    updateTunMetaData();
}

NetworkSettings::~NetworkSettings() = default;

bool NetworkSettings::setProperty(const QString &key, const QString &value)
{
    return m_setProperty(key, value);
}

void NetworkSettings::pushPending()
{
    // The tun numbers only after the rest, as at the first push.
    if (updateNetworkSettings())
        updateTunMetaData();
}

bool NetworkSettings::updateNetworkSettings()
{
    static const char function[] = "updateNetworkSettings";
    const QString host = m_config->getHttpProxyHost();
    const unsigned port = m_config->getHttpProxyPort();
    const QStringList dnsList = m_config->getDnsList();

    if (!host.isEmpty() && port != 0) {
        // The file is written from outside; a host or port the container
        // could not use is refused as a pair, so no half-set proxy results.
        if (!isValidProxyHost(host)) {
            vexa::SysLog::log(LOG_ERR,
                              "[NetworkSettings][%s] http_proxy_host in %s is no host name or address; proxy not set.",
                              function, m_configPath.toUtf8().constData());
        } else if (port > kMaxPort) {
            vexa::SysLog::log(LOG_ERR, "[NetworkSettings][%s] http_proxy_port %u in %s is out of range; proxy not set.",
                              function, port, m_configPath.toUtf8().constData());
        } else {
            // Remembered only once the container has it. The update ends at
            // the first failure: the daemon is missing or slow, and each
            // further call would wait for it again; the next update tries
            // what is left.
            if (host != m_httpProxyHost) {
                if (!setProperty(QLatin1String(kHttpProxyHost), host))
                    return false;
                m_httpProxyHost = host;
            }
            if (port != m_httpProxyPort) {
                if (!setProperty(QLatin1String(kHttpProxyPort), QString::number(port)))
                    return false;
                m_httpProxyPort = port;
            }
        }
    }

    if (m_dnsPushed && sameAddresses(dnsList, m_dnsList))
        return true;
    return pushDnsList(dnsList);
}

bool NetworkSettings::pushDnsList(const QStringList &dnsList)
{
    if (!resetDnsProperties())
        return false;
    m_dnsPushed = false;
    for (int i = 0; i < dnsList.size(); ++i) {
        // A call that failed may still have set the default.
        m_dnsSlots = i + 1;
        if (!setProperty(QLatin1String(kDnsPrefix) + QString::number(i + 1), dnsList.at(i)))
            return false;
    }
    m_dnsList = dnsList;
    m_dnsPushed = true;
    return true;
}

bool NetworkSettings::resetDnsProperties()
{
    const int held = qMax(m_dnsSlots, m_dnsList.size());
    for (int i = 0; i < held; ++i) {
        if (!setProperty(QLatin1String(kDnsPrefix) + QString::number(i + 1), QStringLiteral(""))) {
            m_dnsPushed = false;
            m_dnsSlots = held;
            return false;
        }
    }
    m_dnsList.clear();
    m_dnsSlots = 0;
    m_dnsPushed = true;
    return true;
}

bool NetworkSettings::updateTunMetaData()
{
    struct stat status;
    if (::stat(QFile::encodeName(m_tunPath).constData(), &status) != 0)
        return true;
    for (const auto &property : tunDeviceProperties(status.st_mode, status.st_rdev)) {
        if (m_tunPushed.contains(property))
            continue;
        // In order: the minor number waits for the major one.
        if (!setProperty(property.first, property.second))
            return false;
        m_tunPushed.append(property);
    }
    return true;
}

NetworkSettings::Properties NetworkSettings::tunDeviceProperties(mode_t mode, dev_t rdev)
{
    if (!S_ISCHR(mode))
        return {};
    const unsigned int devMajor = major(rdev);
    const unsigned int devMinor = minor(rdev);
    if (devMajor == 0 || devMinor == 0)
        return {};
    return {{QLatin1String(kTunMajor), QString::number(devMajor)},
            {QLatin1String(kTunMinor), QString::number(devMinor)}};
}

bool NetworkSettings::isValidProxyHost(const QString &host)
{
    if (host.isEmpty())
        return false;
    const QByteArray bytes = host.toLatin1();
    if (host.contains(QLatin1Char(':'))) {
        unsigned char address[sizeof(struct in6_addr)];
        return QString::fromLatin1(bytes) == host && ::inet_pton(AF_INET6, bytes.constData(), address) == 1;
    }
    // RFC 1123 names, with '_' as internal names have it; a trailing dot
    // names the root.
    static const QRegularExpression name(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?"
                       "(?:\\.[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?")));
    if (host.size() > 253 || !name.match(host).hasMatch())
        return false;
    // A name whose last label is all digits is meant as an IPv4 address.
    static const QRegularExpression numeric(QStringLiteral("(?:^|\\.)[0-9]+\\.?$"));
    return !numeric.match(host).hasMatch() || NetworkConfig::isValidIpAddress(host);
}

} // namespace network
} // namespace vexa::manager
