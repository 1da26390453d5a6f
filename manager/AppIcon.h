#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace vexa::manager {

// The icon of an Android application on the desktop: the container's PNG
// icon, copied out of the container and turned into an SVG icon with the
// badge that marks it as an Android application.
class AppIcon
{
public:
    AppIcon() = delete;

    // The container writes its icons itself, so an icon larger than this is
    // not read (nor a picture larger than kMaxSide on a side decoded): an
    // icon never costs the manager more than a few megabytes.
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kMaxSide = 4096;

    enum class Copy {
        Done,
        Missing,  // no file of that name
        NotAFile, // a symbolic link on the way, a folder, a pipe or a device: not read
        TooLarge, // over kMaxBytes: not read
        Failed,   // the file system said no
    };

    // The mode of the icons written: the user's, read by the desktop.
    static constexpr mode_t kMode = 0644;

    // "<home>/.local/share/icons"
    static QString folder(const QString &home);

    // Reads the container's icon at `relative` below the container's folder
    // (open at containerFolder) into data. The container writes the folders
    // below its own, so the icon is reached without following a link
    // anywhere on the way, and read only when it is a regular file: a name
    // the container points elsewhere neither reads some other file of the
    // user's nor blocks the manager (a pipe).
    static Copy readContainerIcon(int containerFolder, const QString &relative, QByteArray *data);

    // The SVG icon of a PNG picture: the picture scaled to fit 96 by 96 and
    // embedded, without the badge. Empty when the data is no PNG picture
    // (whatever else it may be) or one larger than kMaxSide on a side.
    static QByteArray svgOf(const QByteArray &png);

    // The badge: one line of SVG that draws a white disc with a phone
    // outline over the lower right corner of a 96 by 96 view box.
    static QByteArray badge();
    // An SVG document with the badge as a new line before its last line (the
    // closing tag of the document), every quoted 96, 128 or 256 made 83 (the
    // picture's size) and a view box of 128 or 256 units made one of 96.
    static QByteArray addBadge(const QByteArray &svg);
};

} // namespace vexa::manager
