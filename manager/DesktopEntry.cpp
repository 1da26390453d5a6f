/*
 * Builds and recognises the desktop entries that list Android packages. text writes a whole entry:
 * it escapes the names through escapeValue and builds the Exec line through launcherCommand, which
 * quotes each argument with execArgument, doubles percent signs and escapes the result. holder
 * opens an existing entry without following links and reads it in bounded chunks. isOurs then
 * compares its Exec line with the same launcherCommand output built without a version, so the
 * writer and the recogniser must stay in step. The path helpers only join strings.
 */
#include "DesktopEntry.h"

#include "NoFollow.h"
#include "SharedDataLinks.h"
#include "UniqueFd.h"

#include <QFile>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace vexa::manager {

namespace {

// isOurs expects this path at the head of the Exec value, so changing it leaves entries written
// with the earlier path unrecognised.
const char kLauncher[] = "/usr/bin/droidlaunch";

// Characters an Exec argument may hold without quotes: none of them is
// reserved by the format or means anything to the launcher's argument
// splitting.
bool isPlainArgumentChar(QChar c)
{
    // Only ASCII counts as plain, so any argument with a non-ASCII character is quoted.
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' ||
           u == '-' || u == '+' || u == ',' || u == ':' || u == '@' || u == '=' || u == '/';
}

// The value of the Exec key: the launcher with the package and, when there
// is one, the version, as the desktop splits it into arguments.
QString launcherCommand(const QString &pkgName, const QString &version)
{
    // Example: package com.example.app with version "1.2 beta" gives /usr/bin/droidlaunch
    // com.example.app "1.2 beta"; the space forces the quotes.
    QString exec = QLatin1String(kLauncher) + QLatin1Char(' ') + DesktopEntry::execArgument(pkgName);
    if (!version.isEmpty())
        exec += QLatin1Char(' ') + DesktopEntry::execArgument(version);
    // A literal percent sign, not a field code the desktop would expand.
    exec.replace(QLatin1Char('%'), QLatin1String("%%"));
    // Escaping comes after the quoting, so a backslash that execArgument added is written to the
    // file as two.
    return DesktopEntry::escapeValue(exec);
}

} // namespace

bool DesktopEntry::isPackageName(const QString &pkgName)
{
    // The dot is required here on top of the shared package check.
    return SharedDataLinks::isPackageName(pkgName) && pkgName.contains(QLatin1Char('.'));
}

DesktopEntry::Holder DesktopEntry::holder(int folder, const QString &pkgName)
{
    // A failed open comes back as a negative errno in the descriptor, which lets a missing name be
    // told apart from every other failure.
    vexa::UniqueFd fd(vexa::nofollow::openFile(folder, QFile::encodeName(fileName(pkgName)).toStdString()));
    if (fd.get() == -ENOENT)
        return Holder::Nobody;
    // Any other failure to open counts as someone else's entry, so it is neither replaced nor
    // removed.
    if (!fd.valid())
        return Holder::Someone;
    QByteArray text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        // An interrupted read is retried, not taken as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        // A read error, or text that would pass kMaxBytes, makes the entry Someone's, so a huge
        // file is never held whole.
        if (got < 0 || text.size() + got > kMaxBytes)
            return Holder::Someone;
        if (got == 0)
            break;
        text.append(buffer, int(got));
    }
    return isOurs(text, pkgName) ? Holder::Us : Holder::Someone;
}

bool DesktopEntry::isOurs(const QByteArray &text, const QString &pkgName)
{
    // Built without a version, so "Exec=" with the launcher and package is a prefix of every Exec
    // line text writes, versioned or not.
    const QByteArray exec = "Exec=" + launcherCommand(pkgName, QString()).toUtf8();
    bool inEntry = false;
    // Only the first Exec line inside [Desktop Entry] decides; any other group header leaves the
    // entry, and Exec lines there are skipped.
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Exec="))
            return line == exec || line.startsWith(exec + ' ');
    }
    return false;
}

QString DesktopEntry::folder(const QString &home)
{
    return QStringLiteral("%1/.local/share/applications").arg(home);
}

QString DesktopEntry::fileName(const QString &pkgName)
{
    return pkgName + QStringLiteral(".desktop");
}

QString DesktopEntry::path(const QString &home, const QString &pkgName)
{
    return folder(home) + QLatin1Char('/') + fileName(pkgName);
}

QString DesktopEntry::escapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            // A stray NUL or escape sequence would cut or garble the line in
            // whatever reads the file next.
            if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
                out += c;
            break;
        }
    }
    return out;
}

QString DesktopEntry::execArgument(const QString &argument)
{
    // An empty argument is quoted as "", so it still stands as one argument.
    if (!argument.isEmpty() && std::all_of(argument.cbegin(), argument.cend(), isPlainArgumentChar))
        return argument;
    QString out(QLatin1Char('"'));
    for (const QChar c : argument) {
        // Inside the quotes only these four characters are escaped: a"b becomes "a\"b".
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

QString DesktopEntry::text(const QString &home, const QString &pkgName, const QString &application,
                           const QString &applicationZh, const QString &version)
{
    const QString name = escapeValue(application);
    const QString nameZh = escapeValue(applicationZh);
    // An empty applicationZh still writes Name[zh_CN]= and Comment[zh_CN]= with no value.
    const QStringList lines{
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Terminal=false"),
        QStringLiteral("Type=Application"),
        QStringLiteral("StartupNotify=false"),
        QStringLiteral("Keywords=Android;App;Apk"),
        QStringLiteral("Categories=Android;App;Apk"),
        QStringLiteral("Name=") + name,
        QStringLiteral("Name[zh_CN]=") + nameZh,
        QStringLiteral("Comment=") + name,
        QStringLiteral("Comment[zh_CN]=") + nameZh,
        QStringLiteral("Exec=") + launcherCommand(pkgName, version),
        QStringLiteral("Icon=") + escapeValue(home + QStringLiteral("/.local/share/icons/") + pkgName +
                                              QStringLiteral(".svg")),
    };
    // join leaves the last line without a line feed, so one is added.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace vexa::manager
