#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QDBusAbstractInterface;
class QGSettings;

namespace vexa::manager {

// The facts of the host that the manager hands to the container: the
// configuration files and shared-folder links made at start, the desktop's
// language and theme (the theme followed while the manager runs), the
// host's platform and dynamic-display support, its DNS servers, the LCD
// density that goes with the window size, and the battery's state and
// charge once the container has booted.
class HostFacts : public QObject
{
    Q_OBJECT

public:
    // The container's properties as its daemon keeps them; a test hands in
    // its own.
    struct Container
    {
        std::function<void(const QString &name, const QString &value)> setDefault;
        std::function<void(const QString &name, const QString &value)> set;
        std::function<QString(const QString &name)> get;

        // The user's own container, through the container daemon.
        static Container daemon();
    };

    explicit HostFacts(Container container = Container::daemon(), QObject *parent = nullptr);
    ~HostFacts() override;

    // Each of these is done once while the manager starts.
    void initAndroidConfigFile();
    void initLanguageAndTheme();
    void initHostPlatformProp();
    void initDockerDns();
    void initAndroidDataPath();
    // Follows the battery from now on.
    void initPowerManager();
    // The UPower object path of the battery, "" when there is none.
    QString getBatteryPath();
    // Hands the container the LCD density that goes with the window size.
    void setAppropriateQemuDensity();

    // Whether the host offers the container dynamic display sizes: not on
    // the tarno platform, else on NVIDIA, AMD and Intel graphics.
    static bool isHostSupportDDS();

    // 1 English, 0 Chinese; 1 dark, 0 light. Until the desktop's language
    // and theme are read, the container hears English and light.
    int languageFlag() const { return m_languageFlag; }
    int themeFlag() const { return m_themeFlag; }

    // Stops following the desktop's theme.
    void releaseStyleSettings();

public slots:
    // Pushes the battery's state and charge to the container once it has
    // booted; the battery's property changes call it again.
    void onUpdateBatteryState();

private:
    // Follows the desktop's style and tells the container of a new theme.
    void onStyleSettingsChanged(const QString &key);

    const Container m_container;
    int m_languageFlag = 1;
    int m_themeFlag = 0;
    // The desktop's "org.wiva.style"; null when the schema is missing.
    QGSettings *m_styleSettings = nullptr;
    QDBusAbstractInterface *m_batteryDevice = nullptr;
    QString m_batteryPath;
    int m_lastBatteryState = -1;
    double m_lastBatteryPercentage = 0;
};

} // namespace vexa::manager
