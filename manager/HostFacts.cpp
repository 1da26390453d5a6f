// The facts of the host handed to the container, once at start or as they
// change: configuration files, folder links, language and theme, platform,
// DNS, density and battery.

#include "HostFacts.h"

#include "HostSettings.h"
#include "PlainInterface.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "Utils.h"
#include "display/DisplaySizeManager.h"
#include "display/DisplayTypeManager.h"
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
#include <utility>

namespace vexa::manager {

namespace {

// The UPower names used on the system bus: the service and manager object for finding the battery,
// the device interface whose State and Percentage are read, and the Properties interface they are
// read through.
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
    // Properties.Get wraps its value in a D-Bus variant; unwrap it so callers convert the inner
    // value, otherwise pass the argument through as it is.
    if (answer.userType() == qMetaTypeId<QDBusVariant>())
        return qvariant_cast<QDBusVariant>(answer).variant();
    return answer;
}

} // namespace

// The user name and uid are taken once; each of the three callbacks forwards them with the call to
// the DBusClient singleton.
HostFacts::Container HostFacts::Container::daemon()
{
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    return Container{
        [user, uid](const QString &name, const QString &value) {
            vexa::manager::DBusClient::getInstance()->SetDefaultPropOfContainer(user, uid, name, value);
        },
        [user, uid](const QString &name, const QString &value) {
            vexa::manager::DBusClient::getInstance()->SetPropOfContainer(user, uid, name, value);
        },
        [user, uid](const QString &name) {
            return vexa::manager::DBusClient::getInstance()->GetPropOfContainer(user, uid, name);
        }};
}

// The callbacks are moved in and kept const; no method replaces them.
HostFacts::HostFacts(Container container, QObject *parent)
    : QObject(parent)
    , m_container(std::move(container))
{
}

HostFacts::~HostFacts() = default;

// The object is also a child of this, so deleting it here removes it from the children and it is
// not deleted twice; the null keeps the check in onStyleSettingsChanged meaningful.
void HostFacts::releaseStyleSettings()
{
    delete m_styleSettings;
    m_styleSettings = nullptr;
}

bool HostFacts::isHostSupportDDS()
{
    // The tarno platform is ruled out before the GPU is queried; any other vendor gives false.
    if (Utils::isTarnoHWPlatform())
        return false;
    const DisplayTypeManager::GpuVendor gpuVendor = DisplayTypeManager::getGpuVendor();
    return gpuVendor == DisplayTypeManager::NVIDIA || gpuVendor == DisplayTypeManager::AMD
        || gpuVendor == DisplayTypeManager::INTEL;
}

void HostFacts::setAppropriateQemuDensity()
{
    DisplaySizeManager::getWindowDisplaySize();
    for (const auto &property : DisplaySizeManager::qemuDensityProperties(DisplaySizeManager::getQemuDensity())) {
        // Each density property is written both as the container's default and as its current
        // value.
        m_container.setDefault(property.first, property.second);
        m_container.set(property.first, property.second);
    }
}

void HostFacts::initAndroidConfigFile()
{
    // The source folder ends in '/' because copyConfigFiles appends the file names to it directly.
    HostSettings::copyConfigFiles(QStringLiteral("/usr/share/vexa/config/"), Utils::containerPath());
}

void HostFacts::initLanguageAndTheme()
{
    const QString locale = QLocale::system().name();
    // Only "zh_CN" gives 0; "zh_TW" or "en_US" give 1.
    m_languageFlag = HostSettings::languageFlag(locale);
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] initLanguageAndTheme, locale: %s, language: %s",
                      locale.toUtf8().constData(), m_languageFlag == 1 ? "English" : "中文");

    // Reset to light so that a missing schema or key still hands the container 0.
    m_themeFlag = 0;
    // Made only for an installed schema: QGSettings aborts the process for
    // one that is not.
    if (QGSettings::isSchemaInstalled(QByteArrayLiteral("org.wiva.style"))) {
        m_styleSettings = new QGSettings(QByteArrayLiteral("org.wiva.style"), QByteArray(), this);
        // keys() lists the camel-case name "styleName" while get takes the schema's dashed
        // "style-name"; both name the same key.
        if (m_styleSettings->keys().contains(QLatin1String("styleName"))) {
            const QString style = m_styleSettings->get(QStringLiteral("style-name")).toString();
            m_themeFlag = HostSettings::themeFlag(style);
            vexa::SysLog::log(LOG_DEBUG, "[VexaManager] initLanguageAndTheme, styleName: %s, theme: %s",
                              style.toUtf8().constData(), m_themeFlag == 1 ? "Dark" : "Light");
        }
        // Connected even when the key is missing; onStyleSettingsChanged filters by key.
        connect(m_styleSettings, &QGSettings::changed, this, &HostFacts::onStyleSettingsChanged);
    }

    // Written once the flags are settled; an "en_US" locale with the "wiva-dark" style gives "1"
    // and "1".
    m_container.setDefault(QStringLiteral("persist.vexa.language"), QString::number(m_languageFlag));
    m_container.setDefault(QStringLiteral("persist.vexa.theme"), QString::number(m_themeFlag));
}

void HostFacts::onStyleSettingsChanged(const QString &key)
{
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] Settings changed, key: %s", key.toUtf8().constData());
    // Only the style key counts, and only while the settings object exists.
    if (key != QLatin1String("styleName") || !m_styleSettings)
        return;
    m_themeFlag = HostSettings::themeFlag(m_styleSettings->get(QStringLiteral("style-name")).toString());
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] System theme changed, set theme: %s",
                      m_themeFlag == 1 ? "Dark" : "Light");
    enum { ThemeEvent = 19 };
    // The new flag travels as the event's argument to the app named "android".
    emit SignalManager::Instance()->requestControlApp(0, QStringLiteral("android"), ThemeEvent, m_themeFlag);
}

void HostFacts::initHostPlatformProp()
{
    const QString platform = Utils::getHWPlatformString();
    // An empty platform string leaves the property unset rather than set to "".
    if (!platform.isEmpty())
        m_container.setDefault(QStringLiteral("ro.vexa.host.platform"), platform);
    m_container.setDefault(QStringLiteral("ro.vexa.host.support_dds"),
                                      isHostSupportDDS() ? QStringLiteral("true") : QStringLiteral("false"));
    // The DNS defaults come with the platform step; a separate call of initDockerDns writes them
    // again.
    initDockerDns();
}

void HostFacts::initDockerDns()
{
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    // An unreadable resolver file leaves the container's DNS untouched.
    if (!resolvConf.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const HostSettings::Dns dns = HostSettings::dnsServers(QString::fromUtf8(resolvConf.readAll()));
    // dnsServers returns both empty unless it found one or two usable servers; a file with three
    // non-loopback nameservers changes nothing here.
    if (dns.dns1.isEmpty() || dns.dns2.isEmpty())
        return;
    m_container.setDefault(QStringLiteral("sys.custom.dns1"), dns.dns1);
    m_container.setDefault(QStringLiteral("sys.custom.dns2"), dns.dns2);
}

void HostFacts::initAndroidDataPath()
{
    HostSettings::linkDataFolders(Utils::sharedDataPath());
}

QString HostFacts::getBatteryPath()
{
    // A null parent: the interface lives on the stack and is gone at return.
    PlainInterface upower(QLatin1String(kUPowerService), QLatin1String(kUPowerPath), kUPowerInterface,
                          QDBusConnection::systemBus(), nullptr);
    if (!upower.isValid())
        return QString();
    const QDBusMessage reply = upower.call(QStringLiteral("EnumerateDevices"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    // EnumerateDevices answers with an array of object paths; the first one containing "battery_"
    // wins.
    const QList<QDBusObjectPath> devices = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    for (const QDBusObjectPath &device : devices) {
        if (device.path().contains(QLatin1String("battery_")))
            return device.path();
    }
    return QString();
}

void HostFacts::initPowerManager()
{
    m_batteryPath = getBatteryPath();
    m_batteryDevice = new PlainInterface(QLatin1String(kUPowerService), m_batteryPath, kPropertiesInterface,
                                         QDBusConnection::systemBus(), this);
    // The first push happens at once but only takes effect if the container has already booted;
    // otherwise nothing is sent until a PropertiesChanged signal calls this again.
    onUpdateBatteryState();
    // An empty path would match the changes of every UPower object; without
    // a battery there is nothing to follow.
    if (!m_batteryPath.isEmpty())
        QDBusConnection::systemBus().connect(QLatin1String(kUPowerService), m_batteryPath,
                                             QLatin1String(kPropertiesInterface), QStringLiteral("PropertiesChanged"),
                                             this, SLOT(onUpdateBatteryState()));
}

void HostFacts::onUpdateBatteryState()
{
    // Before boot nothing is read and the last-sent values stay as they were, so the first call
    // after boot still compares against the initial ones.
    const QString booted = m_container.get(QStringLiteral("sys.vexa.boot_completed"));
    if (booted != QLatin1String("1") || !m_batteryDevice)
        return;

    // Failed reads are not reported; their stand-in values take part in the
    // change test like real ones.
    bool ok = false;
    int state = propertyValue(m_batteryDevice->call(QStringLiteral("Get"), QLatin1String(kUPowerDeviceInterface),
                                                    QStringLiteral("State")))
                    .toInt(&ok);
    // -2 marks a failed read; it differs from the initial -1, so a first failed read still sends a
    // value.
    if (!ok)
        state = -2;
    if (state != m_lastBatteryState) {
        m_lastBatteryState = state;
        enum { Discharging = 2 };
        // Only state 2 sends "0"; every other state, a failed read's -2 included, sends "1".
        emit SignalManager::Instance()->requestSetSystemProp(
            1, QStringLiteral("battery_charging"), state == Discharging ? QStringLiteral("0") : QStringLiteral("1"));
    }

    double percentage = propertyValue(m_batteryDevice->call(QStringLiteral("Get"),
                                                            QLatin1String(kUPowerDeviceInterface),
                                                            QStringLiteral("Percentage")))
                            .toDouble(&ok);
    if (!ok)
        percentage = 100;
    // The initial value is 0, so a first reading of exactly 0 sends nothing.
    if (percentage != m_lastBatteryPercentage) {
        m_lastBatteryPercentage = percentage;
        // Up to six significant digits: 87.5 gives "87.5" and 100 gives "100".
        emit SignalManager::Instance()->requestSetSystemProp(1, QStringLiteral("battery_percent"),
                                                             QString::number(percentage, 'g', 6));
    }
}

} // namespace vexa::manager
