#include "DesktopEntry.h"

#include <QStringList>

#include <algorithm>

namespace vexa::manager {

namespace {

const char kLauncher[] = "/usr/bin/droidlaunch";

// Characters an Exec argument may hold without quotes: none of them is
// reserved by the format or means anything to the launcher's argument
// splitting.
bool isPlainArgumentChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' ||
           u == '-' || u == '+' || u == ',' || u == ':' || u == '@' || u == '=' || u == '/';
}

} // namespace

QString DesktopEntry::folder(const QString &home)
{
    return QStringLiteral("%1/.local/share/applications").arg(home);
}

QString DesktopEntry::path(const QString &home, const QString &pkgName)
{
    return QStringLiteral("%1/.local/share/applications/%2.desktop").arg(home, pkgName);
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
    if (!argument.isEmpty() && std::all_of(argument.cbegin(), argument.cend(), isPlainArgumentChar))
        return argument;
    QString out(QLatin1Char('"'));
    for (const QChar c : argument) {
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
    QString exec = QLatin1String(kLauncher) + QLatin1Char(' ') + execArgument(pkgName);
    if (!version.isEmpty())
        exec += QLatin1Char(' ') + execArgument(version);
    // A literal percent sign, not a field code the desktop would expand.
    exec.replace(QLatin1Char('%'), QLatin1String("%%"));

    const QString name = escapeValue(application);
    const QString nameZh = escapeValue(applicationZh);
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
        QStringLiteral("Exec=") + escapeValue(exec),
        QStringLiteral("Icon=") + escapeValue(home + QStringLiteral("/.local/share/icons/") + pkgName +
                                              QStringLiteral(".svg")),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace vexa::manager
