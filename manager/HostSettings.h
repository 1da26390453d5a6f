#pragma once

#include <QString>

namespace vexa::manager {

// The facts of the host that the manager hands to the container while it
// starts: the desktop's language and theme as flags, the DNS servers of the
// resolver file, the configuration files copied into the container and the
// links that give the container's shared folders familiar names.
class HostSettings
{
public:
    HostSettings() = delete;

    // 0 for Chinese ("zh_CN"), 1 (English) for every other locale name.
    static int languageFlag(const QString &localeName);
    // 1 for the dark styles "wiva-dark" and "wiva-black", else 0 (light).
    static int themeFlag(const QString &styleName);

    struct Dns
    {
        QString dns1;
        QString dns2;
    };
    // The resolver used as second server when the host names only one.
    static const char kFallbackDns[];
    // The two DNS servers of a resolver file's text; both empty when the
    // container is to keep its own.
    static Dns dnsServers(const QString &resolvConfText);

    // Copies the configuration files of sourceDir ("/usr/share/vexa/config/")
    // into the container folder's "data/local/config/".
    static void copyConfigFiles(const QString &sourceDir, const QString &containerDir);
    // Makes the link folder ".移动数据" in the shared data folder with links to
    // the folders the container shares; links already there are kept.
    static void linkDataFolders(const QString &dataDir);
};

} // namespace vexa::manager
