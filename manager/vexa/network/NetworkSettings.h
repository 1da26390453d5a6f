#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <sys/types.h>

class QDBusServiceWatcher;

namespace vexa::manager {
namespace network {

class NetworkConfig;

// Hands the container its DNS servers, its HTTP proxy and the numbers of the
// host's tun device as container properties, each first as the property's
// default and then as its current value. It remembers what it pushed, so an
// update sends only what changed; a value counts as pushed only once both of
// its calls reached the container, so one that failed (daemon missing, slow
// or refusing) is sent again by the next update, by pushPending(), and, for
// the user's own settings, whenever the container daemon's name gets a new
// owner.
class NetworkSettings
{
public:
    // Sets one container property (default, then current value); true when
    // both calls succeeded.
    using PropertySetter = std::function<bool(const QString &key, const QString &value)>;
    using Properties = QVector<QPair<QString, QString>>;

    // The user's ~/.config/vexa/vexa.ini, "/dev/net/tun" and the container
    // daemon.
    NetworkSettings();
    // The same over another file, device node and property sink.
    NetworkSettings(const QString &configPath, const QString &tunPath, PropertySetter setProperty);
    ~NetworkSettings();

    NetworkSettings(const NetworkSettings &) = delete;
    NetworkSettings &operator=(const NetworkSettings &) = delete;

    // The file's proxy and DNS list, what changed of them; true once the
    // container holds them.
    bool updateNetworkSettings();
    // The tun device's numbers not pushed yet; true once the container holds
    // them.
    bool updateTunMetaData();
    // Sends what the container does not hold yet (what was refused, and
    // what the file gained since), in the order of a first push: the proxy,
    // the DNS list, then the tun numbers.
    void pushPending();
    // Clears every DNS property pushed so far and forgets the list; false
    // when a clear failed, and the list stays to be cleared again then.
    bool resetDnsProperties();

    // The tun properties for a stat() result: none unless it is a character
    // device with a major and a minor number above 0.
    static Properties tunDeviceProperties(mode_t mode, dev_t rdev);
    // A host name (letters, digits, '-' and '_' in dot-separated labels) or
    // an IPv4 or IPv6 address: the only texts that make sense as a proxy
    // host inside the container.
    static bool isValidProxyHost(const QString &host);
    static const unsigned kMaxPort = 65535;

private:
    bool setProperty(const QString &key, const QString &value);
    bool pushDnsList(const QStringList &dnsList);

    std::unique_ptr<NetworkConfig> m_config;
    // The DNS list the container holds, when m_dnsPushed; after a failed
    // push the numbered properties up to m_dnsSlots may hold anything.
    QStringList m_dnsList;
    bool m_dnsPushed = true;
    int m_dnsSlots = 0;
    QString m_httpProxyHost;
    unsigned m_httpProxyPort = 0;
    // The tun properties the container holds.
    Properties m_tunPushed;
    QString m_configPath;
    QString m_tunPath;
    PropertySetter m_setProperty;
    // The container daemon's name, for a daemon that comes (back).
    std::unique_ptr<QDBusServiceWatcher> m_daemonWatcher;
};

} // namespace network
} // namespace vexa::manager
