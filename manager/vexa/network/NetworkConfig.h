#pragma once

#include <QString>
#include <QStringList>

namespace vexa::manager {
namespace network {

// The group "network" of the user's configuration file: the DNS servers and
// the HTTP proxy the container is to use. The file is written from outside;
// a missing file, group or key reads as empty.
class NetworkConfig
{
public:
    explicit NetworkConfig(const QString &path);

    // Null when the file or the group is missing, "" when only the key is.
    QString getValueFromConfig(const QString &group, const QString &key);
    // The addresses of "dns_list" that are IPv4 addresses, in file order.
    QStringList getDnsList();
    QString getHttpProxyHost();
    // 0 when the key is missing, negative or not a number.
    unsigned getHttpProxyPort();

    // Four dotted decimal fields of 0 to 255, each of one to three digits.
    static bool isValidIpAddress(const QString &address);

private:
    QString m_path;
};

} // namespace network
} // namespace vexa::manager
