#include "HostSettings.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {

// Closes its descriptor on every way out.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

QByteArray local(const QString &text)
{
    return text.toUtf8();
}

// Opens the folder `names` below the folder `dir` one component at a time,
// never through a symbolic link: the container owns everything below its own
// folder and in the shared data folder, and could have put a link there
// leading anywhere the user may write.
Fd openBelow(int dir, const QStringList &names)
{
    Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (const QString &name : names) {
        if (!current.valid())
            break;
        current = Fd(::openat(current.get(), QFile::encodeName(name).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Copies source to `name` in the folder `dir`. The copy is written to a new
// file of its own and renamed over the old one: a link the container left
// under that name is replaced rather than followed, and a copy that fails
// half-way leaves the old file as it was.
bool copyInto(const QString &source, int dir, const QString &name)
{
    Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in.valid() || ::fstat(in.get(), &status) != 0)
        return false;

    QByteArray temporary;
    Fd out;
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
        temporary = QFile::encodeName(QStringLiteral(".%1.%2.%3").arg(name).arg(::getpid()).arg(attempt));
        out = Fd(::openat(dir, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() && errno != EEXIST)
            return false;
    }
    if (!out.valid())
        return false;

    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!writeAll(out.get(), buffer, got)) {
            ok = false;
            break;
        }
    }
    // The container reads it under its own user ids; nobody else writes it.
    ok = ok && ::fchmod(out.get(), status.st_mode & 0755) == 0;
    ok = ok && ::renameat(dir, temporary.constData(), dir, QFile::encodeName(name).constData()) == 0;
    if (!ok)
        ::unlinkat(dir, temporary.constData(), 0);
    return ok;
}

} // namespace

const char HostSettings::kFallbackDns[] = "114.114.114.114";

int HostSettings::languageFlag(const QString &localeName)
{
    return localeName == QLatin1String("zh_CN") ? 0 : 1;
}

int HostSettings::themeFlag(const QString &styleName)
{
    return styleName == QLatin1String("wiva-dark") || styleName == QLatin1String("wiva-black") ? 1 : 0;
}

HostSettings::Dns HostSettings::dnsServers(const QString &resolvConfText)
{
    QString text = resolvConfText;
    QTextStream stream(&text, QIODevice::ReadOnly);
    QStringList servers;
    QString line;
    while (stream.readLineInto(&line)) {
        // The resolver ignores commented lines; so do we, or "# nameserver
        // 1.2.3.4" would hand the container the word "nameserver" as a server.
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';')))
            continue;
        // A loopback resolver is unreachable from inside the container.
        if (!line.contains(QLatin1String("nameserver")) || line.contains(QLatin1String("127")))
            continue;
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() < 2)
            continue;
        servers << parts.at(1);
    }

    Dns dns;
    if (servers.size() == 1) {
        dns.dns1 = servers.at(0);
        dns.dns2 = QLatin1String(kFallbackDns);
    } else if (servers.size() == 2) {
        dns.dns1 = servers.at(0);
        dns.dns2 = servers.at(1);
    }
    if (dns.dns1.isEmpty() || dns.dns2.isEmpty())
        return Dns();
    return dns;
}

void HostSettings::copyConfigFiles(const QString &sourceDir, const QString &containerDir)
{
    const char step[] = "initAndroidConfigFile";
    const QString target = containerDir + QStringLiteral("/data/local/config/");
    Fd container(::open(QFile::encodeName(containerDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd folder = container.valid()
        ? openBelow(container.get(), {QStringLiteral("data"), QStringLiteral("local"), QStringLiteral("config")})
        : Fd();
    if (!folder.valid()) {
        syslog(LOG_ERR, "[VexaManager][%s] target path:'%s' isn't exists!", step, local(target).constData());
        return;
    }

    for (const char *name : {"WechatConfig.conf", "dynamic_size_app_list.xml"}) {
        const QString source = sourceDir + QLatin1String(name);
        if (!QFile::exists(source)) {
            syslog(LOG_ERR, "[VexaManager][%s] file '%s' isn't exists!", step, local(source).constData());
            continue;
        }
        if (!copyInto(source, folder.get(), QLatin1String(name)))
            syslog(LOG_ERR, "[VexaManager][%s] copy file failed, src file '%s', target file '%s'.", step,
                   local(source).constData(), local(target + QLatin1String(name)).constData());
    }
}

void HostSettings::linkDataFolders(const QString &dataDir)
{
    const QString linkFolder = dataDir + QStringLiteral("/.移动数据/");
    const QByteArray folderName = QStringLiteral(".移动数据").toUtf8();

    QDir().mkpath(dataDir);
    Fd data(::open(QFile::encodeName(dataDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data.valid()) {
        syslog(LOG_ERR, "[VexaManager] link folder '%s' can't be made!", local(linkFolder).constData());
        return;
    }
    if (::mkdirat(data.get(), folderName.constData(), 0755) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "[VexaManager] link folder '%s' can't be made!", local(linkFolder).constData());
        return;
    }
    Fd folder(::openat(data.get(), folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // Not a folder of its own (a link, a file): the links would land
        // wherever it leads.
        syslog(LOG_ERR, "[VexaManager] link folder '%s' can't be made!", local(linkFolder).constData());
        return;
    }

    const std::pair<const char *, const char *> links[] = {
        {"/Download", "下载"}, {"/Pictures", "图片"}, {"/Movies", "视频"},
        {"/Music", "音乐"},    {"/Documents", "文档"}, {"", "内部存储"},
    };
    for (const auto &link : links) {
        const QString target = link.first[0] ? dataDir + QLatin1String(link.first) : dataDir;
        const QByteArray name = QByteArray(link.second);
        struct stat status;
        // A folder or a link already there is the user's or ours from an
        // earlier start; a link whose folder the container has not made yet
        // is left too.
        if (::fstatat(folder.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)))
            continue;
        if (::symlinkat(QFile::encodeName(target).constData(), folder.get(), name.constData()) != 0)
            syslog(LOG_ERR, "[VexaManager] link path '%s' failed!", local(target).constData());
    }
}
