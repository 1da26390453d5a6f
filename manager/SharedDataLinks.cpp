#include "SharedDataLinks.h"

#include "NoFollow.h"
#include "LogThrottle.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UserIdentity.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

namespace {

const char kAndroidRoot[] = "/storage/emulated/0";
const char kLinkInFolderPath[] = "a symbolic link stands in its link folder's path";

QStringList parts(const QString &text)
{
    return text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// One path component that stays where it is put.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

void reject(vexa::LogThrottle &log, const AndroidMeta &meta, const char *why)
{
    log.log(LOG_ERR, "record rejected", "[vexamanager] file record rejected: %s (%s)", meta.path.toUtf8().constData(),
            why);
}

enum class Walk { Ok, SymbolicLink, Error };

// Opens the folder `names` below `dir` on the way of the record `meta`, one
// component at a time, refusing any component that is a symbolic link; with
// `create` it makes the folders that are missing. The folders are ours to
// read, so they are not world-writable. A symbolic link rejects the record,
// and the log says `linkWhy`; what any other failure means is the caller's.
Walk openFolder(vexa::LogThrottle &log, const AndroidMeta &meta, int dir, const QStringList &names, bool create,
                const char *linkWhy, UniqueFd *out)
{
    const int fd = nofollow::openFolder(dir, QFile::encodeName(names.join(QLatin1Char('/'))).toStdString(),
                                        create ? nofollow::Make::MissingFolders : nofollow::Make::Nothing, 0755);
    if (fd == -ELOOP) {
        reject(log, meta, linkWhy);
        return Walk::SymbolicLink;
    }
    if (fd < 0)
        return Walk::Error;
    out->reset(fd);
    return Walk::Ok;
}

// The parts of a record that name its link: checked before any of them
// becomes part of a path.
struct LinkNames
{
    QStringList folder; // below the shared folder
    QString fileName;
    QStringList source; // the file itself, below the shared folder
};

bool linkNames(vexa::LogThrottle &log, const AndroidMeta &meta, LinkNames *names)
{
    if (!SharedDataLinks::isPackageName(meta.package_name)) {
        reject(log, meta, "not a package name");
        return false;
    }
    const QString category = SharedDataLinks::categoryFolder(meta.mime_type);
    if (!isPlainName(category)) {
        reject(log, meta, "no usable category in its MIME type");
        return false;
    }
    const QStringList pathParts = parts(meta.path);
    if (pathParts.isEmpty() || !isPlainName(pathParts.last())) {
        reject(log, meta, "no usable file name");
        return false;
    }
    // The container's paths start at its own root, which is our base.
    QString inside = meta.path;
    inside.remove(QLatin1String(kAndroidRoot), Qt::CaseInsensitive);
    const QStringList source = parts(inside);
    if (source.isEmpty()) {
        reject(log, meta, "its path names no file");
        return false;
    }
    for (const QString &name : source) {
        if (!isPlainName(name)) {
            reject(log, meta, "its path leaves the shared data folder");
            return false;
        }
    }
    names->folder = QStringList{QString::fromUtf8(".移动数据"), meta.package_name, category};
    names->fileName = pathParts.last();
    names->source = source;
    return true;
}

} // namespace

SharedDataLinks::SharedDataLinks(QString base, vexa::LogThrottle::Now now)
    : m_base(std::move(base))
    , m_throttle(std::make_shared<vexa::LogThrottle>(std::move(now)))
{
}

SharedDataLinks::SharedDataLinks()
    : SharedDataLinks(vexa::UserIdentity::sharedDataPath())
{
}

QString SharedDataLinks::categoryFolder(const QString &mimeType)
{
    const QStringList typeParts = parts(mimeType);
    if (typeParts.isEmpty())
        return QString();
    const QString &first = typeParts.first();
    if (first == QLatin1String("audio"))
        return QString::fromUtf8("音乐");
    if (first == QLatin1String("video"))
        return QString::fromUtf8("视频");
    if (first == QLatin1String("image"))
        return QString::fromUtf8("图片");
    if (first == QLatin1String("application"))
        return QString::fromUtf8("文档");
    return first;
}

bool SharedDataLinks::isPackageName(const QString &name)
{
    // Anchored as a whole: a bare "$" would also match before a final line
    // feed, and let it into file names and desktop entries.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+(\\.[A-Za-z0-9_]+)*")));
    return pattern.match(name).hasMatch();
}

SharedDataLinks::Outcome SharedDataLinks::link(const AndroidMeta &meta) const
{
    if (meta.package_name.isEmpty() || meta.mime_type.isEmpty())
        return Outcome::Skipped;
    LinkNames names;
    if (!linkNames(*m_throttle, meta, &names))
        return Outcome::Rejected;

    const QStringList &source = names.source;
    const auto failed = [this] {
        m_throttle->log(LOG_ERR, "link failed", "[vexamanager] link file failed!");
        return Outcome::Failed;
    };
    UniqueFd base(nofollow::openTrustedFolder(QFile::encodeName(m_base).toStdString()));
    if (!base.valid())
        return failed();

    UniqueFd folder;
    UniqueFd sourceFolder;
    Walk walk = openFolder(*m_throttle, meta, base.get(), names.folder, true, kLinkInFolderPath, &folder);
    if (walk == Walk::Ok)
        walk = openFolder(*m_throttle, meta, base.get(), source.mid(0, source.size() - 1), false,
                          "a symbolic link stands in its path", &sourceFolder);
    if (walk != Walk::Ok)
        return walk == Walk::SymbolicLink ? Outcome::Rejected : failed();
    const QByteArray sourceName = QFile::encodeName(source.last());
    struct stat status;
    if (::fstatat(sourceFolder.get(), sourceName.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
        reject(*m_throttle, meta, "its file is a symbolic link");
        return Outcome::Rejected;
    }

    // Without AT_SYMLINK_FOLLOW: should the file have turned into a link
    // since, the new name links that link, never what it points to.
    if (::linkat(sourceFolder.get(), sourceName.constData(), folder.get(),
                 QFile::encodeName(names.fileName).constData(), 0) != 0)
        return failed();
    return Outcome::Done;
}

SharedDataLinks::Outcome SharedDataLinks::unlink(const AndroidMeta &meta) const
{
    if (meta.package_name.isEmpty() || meta.mime_type.isEmpty())
        return Outcome::Skipped;
    LinkNames names;
    if (!linkNames(*m_throttle, meta, &names))
        return Outcome::Rejected;

    UniqueFd base(nofollow::openTrustedFolder(QFile::encodeName(m_base).toStdString()));
    if (!base.valid())
        return Outcome::Skipped;
    UniqueFd folder;
    switch (openFolder(*m_throttle, meta, base.get(), names.folder, false, kLinkInFolderPath, &folder)) {
    case Walk::Ok:
        break;
    case Walk::SymbolicLink:
        return Outcome::Rejected;
    case Walk::Error:
        return Outcome::Skipped; // no folder, no link in it
    }

    const QByteArray fileName = QFile::encodeName(names.fileName);
    struct stat status;
    if (::fstatat(folder.get(), fileName.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Outcome::Skipped;
    if (::unlinkat(folder.get(), fileName.constData(), 0) != 0) {
        m_throttle->log(LOG_ERR, "remove failed", "[vexamanager] remove file failed!");
        return Outcome::Failed;
    }
    return Outcome::Done;
}

} // namespace vexa::manager
