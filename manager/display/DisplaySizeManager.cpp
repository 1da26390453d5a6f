// GIO before any Qt header: its structs have a member named "signals".
#include <gio/gio.h>

#include "DisplaySizeManager.h"
#include "SysLog.h"

#include "Utils.h"
#include "vexa/DBusClient.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <QGSettings>

#include <cmath>
#include <limits>
#include <unistd.h>

namespace vexa::manager {

namespace {

const char kDisplayFile[] = "/usr/share/vexa/vexa-display.ini";
const char kXsettingsSchema[] = "org.wiva.SettingsDaemon.plugins.xsettings";
const char kXsettingsPath[] = "/org/wiva/settings-daemon/plugins/xsettings/";
const int kDefaultDensity = 320;

// These are file-scope values shared by every DisplaySizeManager call. They hold the last measured
// physical size, the densities cached once computed (0 means not yet), and the size last written
// to the container, so an equal size is not written twice.
QSize mPhysicalDisplaySize;
int mPhysicalDensity = 0;
int mVirtualDensity = 0;
int mQemuDensity = 0;
QSize gWrittenPhysicalSize;

int rounded(double value)
{
    return static_cast<int>(std::round(value));
}

bool isUnset(const QSize &size)
{
    return size.width() <= 0 || size.height() <= 0;
}

// A scaling factor that scales nothing sensible counts as none.
double usableScaling(double factor)
{
    // NaN, infinity, zero and negative factors all count as 1.
    return std::isfinite(factor) && factor > 0 ? factor : 1;
}

// The path the schema is installed at; empty for a relocatable one. Asked
// of GIO itself: the settings library aborts the process when a schema is
// opened at another path than its own.
QByteArray installedSchemaPath(const char *schemaId)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return QByteArray();
    // The lookup is recursive over parent sources. The schema reference is dropped once its path
    // has been copied into the QByteArray.
    GSettingsSchema *schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema)
        return QByteArray();
    const QByteArray path(g_settings_schema_get_path(schema));
    g_settings_schema_unref(schema);
    return path;
}

double scalingFactor()
{
    if (!QGSettings::isSchemaInstalled(kXsettingsSchema))
        return 1;
    const QByteArray installedAt = installedSchemaPath(kXsettingsSchema);
    if (!installedAt.isEmpty() && installedAt != kXsettingsPath) {
        // The mismatch is logged once per process, however many times the size is measured.
        static bool told = false;
        if (!told) {
            told = true;
            vexa::SysLog::log(LOG_ERR, "[%s] %s is installed at %s, not at %s; the scaling factor is taken as 1.",
                              "getPhysicalDisplaySize", kXsettingsSchema, installedAt.constData(), kXsettingsPath);
        }
        return 1;
    }
    QGSettings settings(kXsettingsSchema, kXsettingsPath);
    // Without the key the factor is 1. A value that cannot be used as a factor also becomes 1
    // through usableScaling.
    if (!settings.keys().contains(QStringLiteral("scalingFactor")))
        return 1;
    return usableScaling(settings.get(QStringLiteral("scaling-factor")).toDouble());
}

// The value of key in group "window" of the system display file, when the
// file exists.
bool displayFileValue(const char *key, int *value)
{
    if (!QFile::exists(QLatin1String(kDisplayFile)))
        return false;
    QSettings settings(QLatin1String(kDisplayFile), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QStringLiteral("window"));
    *value = settings.value(QLatin1String(key), kDefaultDensity).toInt();
    return true;
}

void setProperties(const char *prefix, const QSize &size, int density)
{
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    const QString base = QLatin1String(prefix);
    const QString keys[] = {base + QStringLiteral(".width"), base + QStringLiteral(".height"),
                            base + QStringLiteral(".density")};
    const QString values[] = {QString::number(size.width()), QString::number(size.height()),
                              QString::number(density)};
    vexa::manager::DBusClient *client = vexa::manager::DBusClient::getInstance();
    // Each of width, height and density is set as a default first and then as the current value.
    // For prefix "ro.vexa.physical_display" the keys are ".width", ".height" and ".density"
    // appended to it.
    for (int i = 0; i < 3; ++i)
        client->SetDefaultPropOfContainer(user, uid, keys[i], values[i]);
    for (int i = 0; i < 3; ++i)
        client->SetPropOfContainer(user, uid, keys[i], values[i]);
}

} // namespace

QSize DisplaySizeManager::physicalSize(const QSize &screen, double devicePixelRatio, double scaling)
{
    // For example, a 1280x800 screen at device pixel ratio 1.5 with factor 2 gives 1920x1200
    // device pixels, then 960x600, which is swapped to 600x960.
    const int deviceWidth = rounded(screen.width() * devicePixelRatio);
    const int deviceHeight = rounded(screen.height() * devicePixelRatio);
    // A factor counts only when it leaves a size: each side at least one
    // pixel and within an int. A tiny one (1e-12 passes "> 0") would make a
    // side no int can hold, and a huge one a screen of no pixels.
    scaling = usableScaling(scaling);
    const auto fits = [scaling](int side) {
        const double scaled = std::round(side / scaling);
        return scaled >= 1 && scaled <= double(std::numeric_limits<int>::max());
    };
    if (!fits(deviceWidth) || !fits(deviceHeight))
        scaling = 1;
    int width = rounded(deviceWidth / scaling);
    int height = rounded(deviceHeight / scaling);
    // The result is always portrait, with width at most height. windowFor's table relies on that
    // order.
    if (height < width)
        std::swap(width, height);
    return QSize(width, height);
}

DisplaySizeManager::Window DisplaySizeManager::windowFor(const QSize &physical, bool tarnoTablet)
{
    const int w = physical.width();
    const int h = physical.height();
    // An unmeasured size gets the default window, and the tablet check is skipped.
    if (w <= 0 || h <= 0)
        return {QSize(720, 1280), 320};
    if (tarnoTablet)
        return {QSize(960, 1440), 240};

    static const struct
    {
        int w, h;
        Window window;
    } known[] = {
        {768, 1024, {QSize(540, 720), 240}},  {864, 1152, {QSize(540, 720), 240}},
        {1050, 1400, {QSize(540, 720), 240}}, {1024, 1280, {QSize(720, 900), 240}},
        {720, 1280, {QSize(540, 960), 240}},  {800, 1280, {QSize(540, 960), 240}},
        {960, 1280, {QSize(540, 960), 240}},  {768, 1360, {QSize(540, 960), 240}},
        {768, 1366, {QSize(540, 960), 240}},  {768, 1368, {QSize(540, 960), 240}},
        {810, 1440, {QSize(540, 960), 240}},  {900, 1400, {QSize(540, 960), 240}},
        {900, 1440, {QSize(720, 1280), 320}}, {900, 1600, {QSize(720, 1280), 320}},
        {1024, 1600, {QSize(720, 1280), 320}}, {1050, 1680, {QSize(720, 1280), 320}},
        {1080, 1920, {QSize(720, 1280), 320}},
    };
    // Only exact portrait sizes match. For example, 768x1366 gives a 540x960 window at density
    // 240.
    for (const auto &entry : known) {
        if (entry.w == w && entry.h == h)
            return entry.window;
    }
    // For sizes not in the table: 1200x1920 passes both limits and gets 720x1280 at 320, while
    // 700x1000 gets 540x960 at 240.
    if (h >= 1024 && w >= 720)
        return {QSize(720, 1280), 320};
    return {QSize(540, 960), 240};
}

int DisplaySizeManager::windowDensity(bool hasFile, int configured)
{
    // The configured value can raise the density but never lower it below 320. 240 becomes 320,
    // while 480 stays 480.
    return hasFile ? qMax(configured, kDefaultDensity) : kDefaultDensity;
}

int DisplaySizeManager::physicalDensity(bool hasFile, int configured, int physicalHeight, bool tarnoTablet)
{
    if (hasFile)
        return qMax(configured, kDefaultDensity);
    if (tarnoTablet)
        return 240;
    // Without the file, only heights 2560 and 3840 get 360. Every other height, including 0, gets
    // the default.
    return physicalHeight == 2560 || physicalHeight == 3840 ? 360 : kDefaultDensity;
}

QVector<QPair<QString, QString>> DisplaySizeManager::qemuDensityProperties(int density)
{
    // A density of zero or less sets nothing, so no "0" value reaches the container.
    if (density <= 0)
        return {};
    return {{QStringLiteral("qemu.sf.lcd_density"), QString::number(density)}};
}

QSize DisplaySizeManager::getPhysicalDisplaySize()
{
    // Without a primary screen, 1080x1920 is assumed, and it is written to the container like a
    // measured size.
    QSize size(1080, 1920);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        size = physicalSize(screen->size(), screen->devicePixelRatio(), scalingFactor());
    mPhysicalDisplaySize = size;
    // Each measurement writes the properties again, but only when the size differs from the last
    // one written.
    updatePhysicalDisplaySize();
    vexa::SysLog::log(LOG_DEBUG, "[%s] Physical display size: width = %d, height = %d", "getPhysicalDisplaySize", size.width(),
                      size.height());
    return size;
}

QSize DisplaySizeManager::getPreferedWindowDisplaySize()
{
    const QSize physical = getPhysicalDisplaySize();
    // The tablet check runs only for a measured size.
    const Window window = windowFor(physical, !isUnset(physical) && Utils::isTarnoTablet());
    if (!isUnset(physical))
        vexa::SysLog::log(LOG_DEBUG, "[%s] Window display width = %d, height = %d", "calculateWindowDisplaySize",
                          window.size.width(), window.size.height());
    // This is the only place that sets mQemuDensity, so getQemuDensity returns 0 until a window
    // size has been asked for once.
    mQemuDensity = window.density;
    return window.size;
}

QSize DisplaySizeManager::getWindowDisplaySize()
{
    return getPreferedWindowDisplaySize();
}

int DisplaySizeManager::getWindowDensity()
{
    // The first computed value is kept for the process, so a later change to the display file is
    // not seen.
    if (mVirtualDensity >= 1)
        return mVirtualDensity;
    int configured = kDefaultDensity;
    const bool hasFile = displayFileValue("window_density", &configured);
    mVirtualDensity = windowDensity(hasFile, configured);
    return mVirtualDensity;
}

int DisplaySizeManager::getPhysicalDensity()
{
    if (mPhysicalDensity >= 1)
        return mPhysicalDensity;
    // Measuring the size may already compute and cache the density through
    // updatePhysicalDisplaySize. physicalDensityFor then returns that cached value.
    return physicalDensityFor(getPhysicalDisplaySize());
}

int DisplaySizeManager::physicalDensityFor(const QSize &physical)
{
    if (mPhysicalDensity >= 1)
        return mPhysicalDensity;
    int configured = kDefaultDensity;
    const bool hasFile = displayFileValue("physical_density", &configured);
    // The height matters only without the file. The first density computed is cached and reused
    // for every later size.
    mPhysicalDensity = physicalDensity(hasFile, configured, hasFile ? 0 : physical.height(),
                                       !hasFile && Utils::isTarnoTablet());
    return mPhysicalDensity;
}

int DisplaySizeManager::getQemuDensity()
{
    return mQemuDensity;
}

void DisplaySizeManager::updatePhysicalDisplaySize()
{
    if (isUnset(mPhysicalDisplaySize) || mPhysicalDisplaySize == gWrittenPhysicalSize)
        return;
    // The size is recorded as written before the calls are made, so a failed call is not retried
    // for the same size.
    gWrittenPhysicalSize = mPhysicalDisplaySize;
    // The density goes with the size in hand, never as a "0" not yet known.
    setProperties("ro.vexa.physical_display", mPhysicalDisplaySize, physicalDensityFor(mPhysicalDisplaySize));
}

} // namespace vexa::manager
