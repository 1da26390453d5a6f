// Facts of the host handed to the container: configuration files, language
// and theme, platform, DNS, shared-folder links, and the battery.

#include "VexaManager.h"

#include "HostSettings.h"
#include "ManagerLogTexts.h"
#include "PlainInterface.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "Utils.h"
#include "vexa/DBusClient.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QGSettings>
#include <QLocale>

#include <unistd.h>

namespace vexa::manager {

namespace {

// UPower names on the system bus; device properties are read through the standard Properties
// interface.
const char kUPowerService[] = "org.freedesktop.UPower";
const char kUPowerPath[] = "/org/freedesktop/UPower";
const char kUPowerInterface[] = "org.freedesktop.UPower";
const char kUPowerDeviceInterface[] = "org.freedesktop.UPower.Device";
const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The value a Properties.Get reply carries; invalid for an error reply.
QVariant propertyValue(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    const QVariant answer = reply.arguments().constFirst();
    // Properties.Get wraps its value in a D-Bus variant; the wrapper is removed so that callers
    // convert the plain value.
    if (answer.userType() == qMetaTypeId<QDBusVariant>())
        return qvariant_cast<QDBusVariant>(answer).variant();
    return answer;
}

} // namespace

void VexaManager::initAndroidConfigFile()
{
    // Copies the shipped configuration files into the container's path.
    HostSettings::copyConfigFiles(QStringLiteral("/usr/share/vexa/config/"), Utils::containerPath());
}

void VexaManager::initLanguageAndTheme()
{
    const QString locale = QLocale::system().name();
    // The log treats flag 1 as English and any other value as Chinese.
    languageFlag = HostSettings::languageFlag(locale);
    vexa::SysLog::log(LOG_DEBUG, manager::logtext::kInitLanguage, locale.toUtf8().constData(),
                      languageFlag == 1 ? "English" : "中文");

    // Set first so that, without the style schema or without its styleName key, the container is
    // told theme 0, which the log calls Light.
    themeFlag = 0;
    // Made only for an installed schema: QGSettings aborts the process for
    // one that is not.
    if (QGSettings::isSchemaInstalled(QByteArrayLiteral("org.wiva.style"))) {
        // Parented to this object, so it lives as long as the manager.
        m_styleSettings = new QGSettings(QByteArrayLiteral("org.wiva.style"), QByteArray(), this);
        if (m_styleSettings->keys().contains(QLatin1String("styleName"))) {
            const QString style = m_styleSettings->get(QStringLiteral("style-name")).toString();
            themeFlag = HostSettings::themeFlag(style);
            vexa::SysLog::log(LOG_DEBUG, manager::logtext::kInitTheme,
                              style.toUtf8().constData(), themeFlag == 1 ? "Dark" : "Light");
        }
        // Connected even when the key is absent, so every later change is still checked against
        // the key name.
        connect(m_styleSettings, &QGSettings::changed, this, &VexaManager::onStyleSettingsChanged);
    }

    vexa::manager::DBusClient *client = vexa::manager::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    // Both properties are sent on every start, whether or not the style was read; each value is
    // the numeric flag as text, such as "1".
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("persist.vexa.language"), QString::number(languageFlag));
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("persist.vexa.theme"), QString::number(themeFlag));
}

void VexaManager::onStyleSettingsChanged(const QString &key)
{
    vexa::SysLog::log(LOG_DEBUG, manager::logtext::kSettingsChanged, key.toUtf8().constData());
    if (key != QLatin1String("styleName") || !m_styleSettings)
        return;
    themeFlag = HostSettings::themeFlag(m_styleSettings->get(QStringLiteral("style-name")).toString());
    vexa::SysLog::log(LOG_DEBUG, manager::logtext::kThemeChanged, themeFlag == 1 ? "Dark" : "Light");
    // Event 19 carries the theme flag as its event value, sent with id 0.
    enum { ThemeEvent = 19 };
    controlApp(0, QStringLiteral("android"), ThemeEvent, themeFlag);
}

void VexaManager::initHostPlatformProp()
{
    vexa::manager::DBusClient *client = vexa::manager::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    const QString platform = Utils::getHWPlatformString();
    // An empty platform string leaves that property unset, while support_dds is always sent, as
    // "true" or "false".
    if (!platform.isEmpty())
        client->SetDefaultPropOfContainer(user, uid, QStringLiteral("ro.vexa.host.platform"), platform);
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("ro.vexa.host.support_dds"),
                                      isHostSupportDDS() ? QStringLiteral("true") : QStringLiteral("false"));
    initDockerDns();
}

void VexaManager::initDockerDns()
{
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    // An unreadable resolv.conf sets no DNS property.
    if (!resolvConf.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const HostSettings::Dns dns = HostSettings::dnsServers(QString::fromUtf8(resolvConf.readAll()));
    // Both servers must be found; if only one is, neither property is sent.
    if (dns.dns1.isEmpty() || dns.dns2.isEmpty())
        return;
    vexa::manager::DBusClient *client = vexa::manager::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("sys.custom.dns1"), dns.dns1);
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("sys.custom.dns2"), dns.dns2);
}

void VexaManager::initAndroidDataPath()
{
    HostSettings::linkDataFolders(Utils::sharedDataPath());
}

QString VexaManager::getBatteryPath()
{
    // A proxy without a parent that is destroyed on return.
    PlainInterface upower(QLatin1String(kUPowerService), QLatin1String(kUPowerPath), kUPowerInterface,
                          QDBusConnection::systemBus(), nullptr);
    if (!upower.isValid())
        return QString();
    // EnumerateDevices answers with a list of object paths; an error reply or an answer without
    // arguments gives no path.
    const QDBusMessage reply = upower.call(QStringLiteral("EnumerateDevices"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    const QList<QDBusObjectPath> devices = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    for (const QDBusObjectPath &device : devices) {
        // The first device whose path contains battery_ wins. For example, of paths ending
        // line_power_AC and battery_BAT0, the second is returned.
        if (device.path().contains(QLatin1String("battery_")))
            return device.path();
    }
    return QString();
}

void VexaManager::initPowerManager()
{
    // Empty when no battery was found.
    m_batteryPath = getBatteryPath();
    m_batteryDevice = new PlainInterface(QLatin1String(kUPowerService), m_batteryPath, kPropertiesInterface,
                                         QDBusConnection::systemBus(), this);
    // Read once at start, so the container gets values before any change signal, provided it has
    // already booted.
    onUpdateBatteryState();
    // An empty path would match the changes of every UPower object; without
    // a battery there is nothing to follow.
    if (!m_batteryPath.isEmpty())
        QDBusConnection::systemBus().connect(QLatin1String(kUPowerService), m_batteryPath,
                                             QLatin1String(kPropertiesInterface), QStringLiteral("PropertiesChanged"),
                                             this, SLOT(onUpdateBatteryState()));
}

void VexaManager::onUpdateBatteryState()
{
    // Asked of the container on every call, so updates that come before boot completes are
    // dropped, not deferred; a later PropertiesChanged reads both values again.
    const QString booted = vexa::manager::DBusClient::getInstance()->GetPropOfContainer(
        Utils::getUserName(), static_cast<int>(::getuid()), QStringLiteral("sys.vexa.boot_completed"));
    // Only the exact value "1" counts as booted.
    if (booted != QLatin1String("1") || !m_batteryDevice)
        return;

    // Failed reads are not reported; their stand-in values take part in the
    // change test like real ones.
    bool ok = false;
    int state = propertyValue(m_batteryDevice->call(QStringLiteral("Get"), QLatin1String(kUPowerDeviceInterface),
                                                    QStringLiteral("State")))
                    .toInt(&ok);
    // -2 marks a failed read.
    if (!ok)
        state = -2;
    // The property is sent only when the state differs from the last one sent.
    if (state != m_lastBatteryState) {
        m_lastBatteryState = state;
        // In UPower, State 2 is Discharging. Every other state, including unknown and the
        // failed-read value -2, is reported as charging, "1". For example, state 1 gives "1" and
        // state 2 gives "0".
        enum { Discharging = 2 };
        emit SignalManager::Instance()->requestSetSystemProp(
            1, QStringLiteral("battery_charging"), state == Discharging ? QStringLiteral("0") : QStringLiteral("1"));
    }

    double percentage = propertyValue(m_batteryDevice->call(QStringLiteral("Get"),
                                                            QLatin1String(kUPowerDeviceInterface),
                                                            QStringLiteral("Percentage")))
                            .toDouble(&ok);
    // A failed read counts as a full battery.
    if (!ok)
        percentage = 100;
    if (percentage != m_lastBatteryPercentage) {
        m_lastBatteryPercentage = percentage;
        // Formatted with up to six significant digits: 87.5 becomes "87.5" and 100 becomes "100".
        // The comparison above is exact, so any change of the double is sent.
        emit SignalManager::Instance()->requestSetSystemProp(1, QStringLiteral("battery_percent"),
                                                             QString::number(percentage, 'g', 6));
    }
}

} // namespace vexa::manager
