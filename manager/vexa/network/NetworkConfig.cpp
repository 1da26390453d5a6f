/*
 * Reads single values from an INI file in UTF-8 and derives the DNS list and the proxy port from
 * them. The file is opened again on every call, so edits made from outside are seen. A missing
 * file or group yields a null string and a missing key an empty one; every getter treats both as
 * unset.
 */
#include "vexa/network/NetworkConfig.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace vexa::manager {
namespace network {

namespace {

const char kGroup[] = "network";
const char kDnsList[] = "dns_list";
const char kHttpProxyHost[] = "http_proxy_host";
const char kHttpProxyPort[] = "http_proxy_port";

} // namespace

NetworkConfig::NetworkConfig(const QString &path)
    : m_path(path)
{
}

QString NetworkConfig::getValueFromConfig(const QString &group, const QString &key)
{
    if (!QFileInfo::exists(m_path))
        return QString();
    QSettings settings(m_path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    if (!settings.childGroups().contains(group, Qt::CaseSensitive))
        return QString();
    settings.beginGroup(group);
    return settings.value(key, QStringLiteral("")).toString();
}

QStringList NetworkConfig::getDnsList()
{
    const QString text = getValueFromConfig(QLatin1String(kGroup), QLatin1String(kDnsList));
    QStringList dnsList;
    if (text.isEmpty())
        return dnsList;
    const QStringList pieces = text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString &piece : pieces) {
        if (isValidIpAddress(piece))
            dnsList.append(piece);
    }
    return dnsList;
}

QString NetworkConfig::getHttpProxyHost()
{
    return getValueFromConfig(QLatin1String(kGroup), QLatin1String(kHttpProxyHost));
}

unsigned NetworkConfig::getHttpProxyPort()
{
    const QString text = getValueFromConfig(QLatin1String(kGroup), QLatin1String(kHttpProxyPort));
    if (text.isEmpty())
        return 0;
    bool isNumber = false;
    // "-1" parses as the int -1 and gives 0, while "8080" parses and goes on to toUInt, which
    // gives 8080.
    const int value = text.toInt(&isNumber);
    if (isNumber && value < 0)
        return 0;
    // A number past the range of int is no port either; toUInt gives 0 for it.
    return text.toUInt();
}

bool NetworkConfig::isValidIpAddress(const QString &address)
{
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(QStringLiteral(
        "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b")));
    return ipv4.match(address).hasMatch();
}

} // namespace network
} // namespace vexa::manager
