#include "HostSettings.h"

#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

namespace {

QByteArray local(const QString &text)
{
    return text.toUtf8();
}

// Copies source to `name` in the folder `dir`, which the container writes
// too. The copy is written to a new file of its own and renamed over the old
// one: a link the container left under that name is replaced rather than
// followed, and a copy that fails half-way leaves the old file as it was.
bool copyInto(const QString &source, int dir, const QString &name)
{
    UniqueFd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in.valid() || ::fstat(in.get(), &status) != 0)
        return false;
    // The container reads it under its own user ids; nobody else writes it.
    return nofollow::copyFile(in.get(), dir, QFile::encodeName(name).toStdString(), status.st_mode & 0755) == 0;
}

// 127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool isLoopbackAddress(const QString &address)
{
    const QByteArray text = address.toLatin1();
    in_addr v4;
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (::inet_pton(AF_INET6, text.constData(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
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
    // Read as the resolver reads it: a server line is the keyword as its first
    // word and the address as the second, separated by any blanks or tabs;
    // anything else (comments included) names no server.
    static const QRegularExpression blanks(QStringLiteral("[ \t]+"));
    while (stream.readLineInto(&line)) {
        const QStringList words = line.split(blanks, Qt::SkipEmptyParts);
        if (words.size() < 2 || words.at(0) != QLatin1String("nameserver"))
            continue;
        // A loopback resolver is the host's own and unreachable from inside
        // the container.
        if (isLoopbackAddress(words.at(1)))
            continue;
        servers << words.at(1);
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
    // The container's own folder is made for us; below it the container
    // writes, so no link there is followed.
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    UniqueFd folder(container.valid() ? nofollow::openFolder(container.get(), "data/local/config") : -1);
    if (!folder.valid()) {
        vexa::SysLog::log(LOG_ERR, "[VexaManager][%s] target path:'%s' isn't exists!", step, local(target).constData());
        return;
    }

    for (const char *name : {"WechatConfig.conf", "dynamic_size_app_list.xml"}) {
        const QString source = sourceDir + QLatin1String(name);
        if (!QFile::exists(source)) {
            vexa::SysLog::log(LOG_ERR, "[VexaManager][%s] file '%s' isn't exists!", step, local(source).constData());
            continue;
        }
        if (!copyInto(source, folder.get(), QLatin1String(name)))
            vexa::SysLog::log(LOG_ERR, "[VexaManager][%s] copy file failed, src file '%s', target file '%s'.", step,
                              local(source).constData(), local(target + QLatin1String(name)).constData());
    }
}

void HostSettings::linkDataFolders(const QString &dataDir)
{
    const QString linkFolder = dataDir + QStringLiteral("/.移动数据/");
    const QByteArray folderName = QStringLiteral(".移动数据").toUtf8();

    const auto unmakeable = [&linkFolder] {
        vexa::SysLog::log(LOG_ERR, "[VexaManager] link folder '%s' can't be made!", local(linkFolder).constData());
    };

    QDir().mkpath(dataDir);
    UniqueFd data(nofollow::openTrustedFolder(QFile::encodeName(dataDir).toStdString()));
    if (!data.valid())
        return unmakeable();
    if (::mkdirat(data.get(), folderName.constData(), 0755) != 0 && errno != EEXIST)
        return unmakeable();
    UniqueFd folder(nofollow::openFolder(data.get(), folderName.toStdString()));
    // Not a folder of its own (a link, a file): the links would land
    // wherever it leads.
    if (!folder.valid())
        return unmakeable();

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
            vexa::SysLog::log(LOG_ERR, "[VexaManager] link path '%s' failed!", local(target).constData());
    }
}

} // namespace vexa::manager
