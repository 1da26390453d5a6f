#pragma once

#include "AndroidMeta.h"
#include "LogThrottle.h"

#include <QString>

#include <memory>

namespace vexa::manager {

// The per-application links in the user's shared data folder, the host side
// of the container's "/storage/emulated/0": every file the container lists
// for a package is hard-linked into "<shared>/.移动数据/<package>/<category>/",
// so a desktop file manager can show an application's files together.
//
// Everything in a record comes from the container, and the container also
// writes the shared folder itself. So every name is checked before a path is
// built from it, and the folders are walked one component at a time from the
// shared folder's own descriptor without following a symbolic link: a link
// is made or removed only inside the shared folder, never through a link an
// application planted there.
class SharedDataLinks
{
public:
    enum class Outcome {
        Done, // linked, or the link removed
        Skipped, // nothing to do: no package or type, or no link to remove
        Rejected, // the record names something outside its folder (logged)
        Failed, // the file system said no (logged)
    };

    // base: the shared data folder; now: the clock of the log throttle.
    explicit SharedDataLinks(QString base, vexa::LogThrottle::Now now = {});
    // The user's own shared data folder, "/var/lib/vexa/data/vexa-<uid>-<user>/".
    SharedDataLinks();

    // A file listed or added: links it into its package's category folder,
    // making the folders that are missing.
    Outcome link(const AndroidMeta &meta) const;
    // A file removed: deletes its link, if there is one.
    Outcome unlink(const AndroidMeta &meta) const;

    // The category folder of a MIME type: "音乐", "视频", "图片", "文档" for
    // audio, video, image and application, else the type's first part as it
    // stands; "" when the type has no part.
    static QString categoryFolder(const QString &mimeType);
    // Dot-separated segments of letters, digits and '_'.
    static bool isPackageName(const QString &name);

private:
    const QString m_base;
    // A listing of thousands of records that cannot be linked costs a line
    // a second per kind of failure, not a line a record.
    std::shared_ptr<vexa::LogThrottle> m_throttle;
};

} // namespace vexa::manager
