#include "AppIcon.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::manager {

using vexa::UniqueFd;

namespace {

// Largest side of the picture embedded in an icon.
const int kIconSide = 96;

// Reads the whole of the regular file `relative` below `base`, at most limit
// bytes of it.
AppIcon::Copy readRegularFile(int base, const QString &relative, qint64 limit, QByteArray *data)
{
    UniqueFd fd(vexa::nofollow::openFile(base, QFile::encodeName(relative).toStdString()));
    switch (fd.get()) {
    case -ENOENT:
        return AppIcon::Copy::Missing;
    case -ELOOP:
    case -ENOTDIR:
    case -EISDIR:
    case -ENXIO:
        return AppIcon::Copy::NotAFile;
    default:
        if (!fd.valid())
            return AppIcon::Copy::Failed;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return AppIcon::Copy::Failed;
    if (info.st_size > limit)
        return AppIcon::Copy::TooLarge;

    data->clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return AppIcon::Copy::Failed;
        }
        // The file may grow while it is read.
        if (data->size() + got > limit)
            return AppIcon::Copy::TooLarge;
        data->append(buffer, int(got));
    }
    return AppIcon::Copy::Done;
}

} // namespace

QByteArray AppIcon::svgOf(const QByteArray &png)
{
    QByteArray data = png;
    QBuffer source(&data);
    // The container's icons are PNG, and nothing else is decoded: a format
    // guessed from the data could be an SVG that draws any file it names,
    // one of the user's pictures or a pipe that never ends.
    QImageReader reader(&source, "png");
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (size.width() > kMaxSide || size.height() > kMaxSide)
        return QByteArray();
    const QImage image = reader.read();
    // An icon that is no picture is a failed conversion, not an empty icon.
    if (image.isNull() || image.width() > kMaxSide || image.height() > kMaxSide)
        return QByteArray();
    const QImage scaled = image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);

    QByteArray out;
    QBuffer target(&out);
    QSvgGenerator generator;
    generator.setOutputDevice(&target);
    generator.setSize(scaled.size());
    generator.setViewBox(QRect(0, 0, scaled.width(), scaled.height()));
    generator.setTitle(QStringLiteral("SVG"));
    generator.setDescription(QStringLiteral("Vexa SVG File"));
    QPainter painter;
    if (!painter.begin(&generator))
        return QByteArray();
    painter.drawImage(0, 0, scaled);
    painter.end();
    return out;
}

QString AppIcon::folder(const QString &home)
{
    return QStringLiteral("%1/.local/share/icons").arg(home);
}

AppIcon::Copy AppIcon::readContainerIcon(int containerFolder, const QString &relative, QByteArray *data)
{
    return readRegularFile(containerFolder, relative, kMaxBytes, data);
}

QByteArray AppIcon::badge()
{
    const QByteArray gap(32, ' ');
    QByteArray out = QByteArrayLiteral("<g id=\"移动数据角标_复制\">");
    const struct
    {
        const char *opacity;
        const char *radius;
    } rings[] = {{"0.05", "15"}, {"0.08", "15.33"}, {"0.08", "15.67"}, {"0.08", "16"}};
    for (const auto &ring : rings) {
        out += gap;
        out += QByteArray("<g opacity=\"") + ring.opacity + "\"><circle cx=\"80\" cy=\"80\" r=\"" + ring.radius +
               "\"/></g>";
    }
    out += gap;
    out += QByteArrayLiteral("<circle cx=\"80\" cy=\"80\" r=\"15\" fill=\"#fff\"/>");
    out += gap;
    out += QByteArrayLiteral(
        "<path d=\"M83.94,72A1.05,1.05,0,0,1,85,73.06V86.94A1.05,1.05,0,0,1,83.94,88H76.06A1.05,1.05,0,0,1,75,86."
        "94V73.06A1.05,1.05,0,0,1,76.06,72h7.88m0-1H76.06A2.06,2.06,0,0,0,74,73.06V86.94A2.06,2.06,0,0,0,76.06,"
        "89h7.88A2.06,2.06,0,0,0,86,86.94V73.06A2.06,2.06,0,0,0,83.94,71Z\" fill=\"#575757\"/>");
    out += gap;
    out += QByteArrayLiteral("<circle cx=\"80\" cy=\"85\" r=\"1\" fill=\"#575757\"/></g>");
    return out;
}

QByteArray AppIcon::addBadge(const QByteArray &svg)
{
    // The last line starts after the last line feed that is not the file's
    // final character.
    int lastLine = 0;
    if (svg.size() > 1) {
        const int feed = svg.lastIndexOf('\n', svg.endsWith('\n') ? svg.size() - 2 : svg.size() - 1);
        lastLine = feed + 1;
    }
    QByteArray out = svg.left(lastLine) + badge() + '\n' + svg.mid(lastLine);
    out.replace("\"96\"", "\"83\"");
    out.replace("\"128\"", "\"83\"");
    out.replace("\"256\"", "\"83\"");
    out.replace("viewBox=\"0 0 128 128\"", "viewBox=\"0 0 96 96\"");
    out.replace("viewBox=\"0 0 256 256\"", "viewBox=\"0 0 96 96\"");
    return out;
}

} // namespace vexa::manager
