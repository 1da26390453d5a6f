#pragma once

#include "UserIdentity.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace vexa::manager {

// Static helpers of the manager: small file operations, the multi-window
// setting of a package, the packages that may change their window size, the
// running window front ends and the platform of the host.
class Utils : public vexa::UserIdentity
{
public:
    Utils() = delete;

    // The two platform texts checkPlatform() decides.
    struct PlatformTexts
    {
        QString hardware;
        QString os;
    };

    static QString readFileContent(const QString &path);

    static bool isMultiplierEnabled(QString packageName);
    // The decision behind isMultiplierEnabled(), given the container's
    // persist.vexa.multiwindow value and the multiplier file's path.
    static bool multiplierEnabled(const QString &multiwindowProp, const QString &multiplierFile,
                                  const QString &packageName);

    static QStringList getDyanmicSizeAppList();
    static QStringList getDyanmicSizeAppList(const QString &listPath);

    static QStringList getRunningWindowList();
    // The package names of the window front ends that run under the given
    // uid, found by walking procRoot (a /proc tree).
    static QStringList runningWindowList(const QString &procRoot, uid_t uid);
    static bool checkWindowRunningByName(QString packageName);

    static QString getHWPlatformString();
    static bool isTarnoHWPlatform();
    static bool isTarnoTablet();
    // The platform decision over the texts of /etc/os-release and
    // /proc/cpuinfo.
    static PlatformTexts decidePlatform(const QString &osReleaseText, const QString &cpuinfoText);
};

} // namespace vexa::manager
