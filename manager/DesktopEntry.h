#pragma once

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

    // "<home>/.local/share/applications"
    static QString folder(const QString &home);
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
