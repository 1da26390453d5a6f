#pragma once

#include <QByteArray>
#include <QString>

namespace vexa::manager {

// The desktop entry that lists an Android application in the desktop's
// menu and starts it through the outside launcher.
//
// The names and the version come from the container's applications, so
// every value is written the way the Desktop Entry format escapes it: a
// name can hold any character, but never starts a line of its own, and a
// version is one argument of the launcher, never a second one or a field
// code.
class DesktopEntry
{
public:
    DesktopEntry() = delete;

    // An entry's text larger than this is none the manager wrote: its
    // entries hold a few names and two paths.
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

    // Whether a package may have an entry: dot-separated segments of
    // letters, digits and '_', at least two of them. Every Android package
    // has a dot, and a name of one segment ("firefox") is the desktop's own.
    static bool isPackageName(const QString &pkgName);

    // Who holds a package's entry in the applications folder. The desktop's
    // folders are the user's too: an entry is the manager's only when it can
    // tell it wrote it, and only then is it replaced or removed, with its
    // icon.
    enum class Holder {
        Nobody,  // no file of that name
        Us,      // a regular file whose Exec line is the launcher with this package
        Someone, // anything else: the user's own entry, a link, a pipe, a file not read
    };
    // Looks at the entry of pkgName in the folder open at `folder`, never
    // following a link and never waiting on a pipe.
    static Holder holder(int folder, const QString &pkgName);
    // Whether an entry's text is one the manager wrote for pkgName: in its
    // [Desktop Entry] group, the Exec line is the launcher with that
    // package, alone or followed by a version.
    static bool isOurs(const QByteArray &text, const QString &pkgName);

    // "<home>/.local/share/applications"
    static QString folder(const QString &home);
    // "<package>.desktop"
    static QString fileName(const QString &pkgName);
    // "<home>/.local/share/applications/<package>.desktop"
    static QString path(const QString &home, const QString &pkgName);

    // The whole entry, every line ended by a line feed. The icon is the
    // badged one in "<home>/.local/share/icons".
    static QString text(const QString &home, const QString &pkgName, const QString &application,
                        const QString &applicationZh, const QString &version);

    // A value as a string of the format: backslash, line feed, carriage
    // return and tab as their escapes, other control characters dropped.
    static QString escapeValue(const QString &value);
    // One argument of the Exec key: as it stands when it is plain, else
    // quoted, with the characters the quoting reserves escaped. Percent
    // signs are left to the caller, which doubles them over the whole key.
    static QString execArgument(const QString &argument);
};

} // namespace vexa::manager
