#include "UserIdentity.h"

#include "SysLog.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vexa {

namespace {

// No real entry comes near this; it only stops a lookup that keeps asking
// for more from growing without end.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

} // namespace

QString UserIdentity::getUid()
{
    return QString::number(getuid());
}

QString UserIdentity::getUserName()
{
    const uid_t uid = getuid();
    return userNameFrom(lookupPasswd(uid), uid, [](const char *name) { return qgetenv(name); });
}

QString UserIdentity::getShellProgram()
{
    const PasswdEntry entry = lookupPasswd(getuid());
    return entry.found ? QString::fromUtf8(entry.shell) : QString();
}

QString UserIdentity::containerName()
{
    return containerName(getUid(), getUserName());
}

QString UserIdentity::containerName(const QString &uid, const QString &userName)
{
    return QStringLiteral("vexa-%1-%2").arg(uid, userName);
}

QString UserIdentity::containerPath()
{
    return containerPath(getUid(), getUserName());
}

QString UserIdentity::containerPath(const QString &uid, const QString &userName)
{
    return QStringLiteral("/var/lib/vexa/") + containerName(uid, userName);
}

QString UserIdentity::containerSocketsPath()
{
    return containerSocketsPath(getUid(), getUserName());
}

QString UserIdentity::containerSocketsPath(const QString &uid, const QString &userName)
{
    return containerPath(uid, userName) + QStringLiteral("/sockets");
}

QString UserIdentity::sharedDataPath()
{
    return sharedDataPath(getUid(), getUserName());
}

QString UserIdentity::sharedDataPath(const QString &uid, const QString &userName)
{
    return QStringLiteral("/var/lib/vexa/data/") + containerName(uid, userName) + QLatin1Char('/');
}

size_t UserIdentity::passwdBufferSize()
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

namespace {

// Runs `lookup` (getpwuid_r or getpwnam_r with its key bound) until the
// entry fits. sysconf's figure is only a hint: an entry with long fields (a
// network directory, a long GECOS) needs more, and then the lookup says
// ERANGE.
template <class Lookup>
UserIdentity::PasswdEntry lookupGrowing(size_t initialBufferSize, Lookup lookup)
{
    UserIdentity::PasswdEntry result;
    std::vector<char> buffer(initialBufferSize > 0 ? initialBufferSize : 1);
    for (;;) {
        struct passwd pwd;
        struct passwd *found = nullptr;
        const int rc = lookup(&pwd, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found) {
            result.found = true;
            result.name = QByteArray(found->pw_name ? found->pw_name : "");
            result.shell = QByteArray(found->pw_shell ? found->pw_shell : "");
            result.uid = found->pw_uid;
        } else if (rc != 0 && rc != ENOENT && rc != ESRCH) {
            // glibc says "not found" with 0 and no entry; ENOENT and ESRCH
            // are how some modules say the same. Anything else means the
            // database could not be asked, which proves nothing either way.
            result.error = rc;
        }
        return result;
    }
}

} // namespace

UserIdentity::PasswdEntry UserIdentity::lookupPasswd(uid_t uid, size_t initialBufferSize)
{
    return lookupGrowing(initialBufferSize, [uid](passwd *pwd, char *buffer, size_t size, passwd **found) {
        return getpwuid_r(uid, pwd, buffer, size, found);
    });
}

UserIdentity::PasswdEntry UserIdentity::lookupPasswd(const QByteArray &name, size_t initialBufferSize)
{
    return lookupGrowing(initialBufferSize, [&name](passwd *pwd, char *buffer, size_t size, passwd **found) {
        return getpwnam_r(name.constData(), pwd, buffer, size, found);
    });
}

QString UserIdentity::userNameFrom(const PasswdEntry &entry, uid_t uid, const EnvGetter &env)
{
    if (entry.found && !entry.name.isEmpty())
        return QString::fromUtf8(entry.name);

    vexa::SysLog::log(LOG_ERR, "[%s] getpwuid_r error!", "getUserName");
    QByteArray name = env("USER");
    if (name.isEmpty())
        name = env("USERNAME");
    if (name.isEmpty())
        name = QByteArray::number(static_cast<unsigned>(uid));
    return QString::fromUtf8(name);
}

} // namespace vexa
