#include "vexa/network/NetworkConfig.h"

#include "FileWriter.h"
#include "SysLog.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

namespace vexa::manager {
namespace network {

namespace {

const char kGroup[] = "network";
const char kDnsList[] = "dns_list";
const char kHttpProxyHost[] = "http_proxy_host";
const char kHttpProxyPort[] = "http_proxy_port";

// Every key of the INI file at path with its value, as QSettings reads it.
QMap<QString, QVariant> contents(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    QMap<QString, QVariant> map;
    for (const QString &key : settings.allKeys())
        map.insert(key, settings.value(key));
    return map;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    const int value = text.toInt(&isNumber);
    if (isNumber && value < 0)
        return 0;
    // A number past the range of int is no port either; toUInt gives 0 for it.
    return text.toUInt();
}

void NetworkConfig::setValueToConfig(const QString &group, const QString &key, const QString &value)
{
    // QSettings lays the file out (its quoting and escapes), but it writes
    // through QSaveFile, which reported success after a flush that failed:
    // it writes a copy in a private scratch folder, read back and checked
    // through a second copy (it keeps what it wrote in memory), and the file
    // others read is replaced through FileWriter.
    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("vexa.ini"));
    const QString check = scratch.filePath(QStringLiteral("check.ini"));
    if (!scratch.isValid() || !vexa::FileWriter::write(copy, readAll(m_path), 0600))
        return;
    QMap<QString, QVariant> expected;
    {
        QSettings settings(copy, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        settings.setValue(group + QLatin1Char('/') + key, value);
        settings.sync();
        if (settings.status() == QSettings::NoError)
            expected = contents(copy);
    }
    const QByteArray text = readAll(copy);
    if (expected.isEmpty() || !vexa::FileWriter::write(check, text, 0600) || contents(check) != expected) {
        vexa::SysLog::log(LOG_ERR, "Failed to write %s: its new text could not be made.",
                          QFile::encodeName(m_path).constData());
        return;
    }
    vexa::FileWriter::write(m_path, text, 0644);
}

void NetworkConfig::setDnsList(const QStringList &dnsList)
{
    QStringList valid;
    for (const QString &address : dnsList) {
        if (isValidIpAddress(address))
            valid.append(address);
    }
    const QString text = valid.join(QLatin1Char(' '));
    if (!text.isEmpty())
        setValueToConfig(QLatin1String(kGroup), QLatin1String(kDnsList), text);
}

void NetworkConfig::setHttpProxyHost(const QString &host)
{
    if (!host.isEmpty())
        setValueToConfig(QLatin1String(kGroup), QLatin1String(kHttpProxyHost), host);
}

void NetworkConfig::setHttpProxyPort(unsigned port)
{
    setValueToConfig(QLatin1String(kGroup), QLatin1String(kHttpProxyPort), QString::number(port));
}

bool NetworkConfig::isValidIpAddress(const QString &address)
{
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(QStringLiteral(
        "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b")));
    return ipv4.match(address).hasMatch();
}

} // namespace network
} // namespace vexa::manager
