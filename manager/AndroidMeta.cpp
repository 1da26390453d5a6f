#include "AndroidMeta.h"

#include <QDBusMetaType>

QDBusArgument &operator<<(QDBusArgument &argument, const AndroidMeta &meta)
{
    argument.beginStructure();
    argument << meta.path << meta.mime_type << meta.package_name;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, AndroidMeta &meta)
{
    argument.beginStructure();
    argument >> meta.path >> meta.mime_type >> meta.package_name;
    argument.endStructure();
    return argument;
}

void registerAndroidMetaTypes()
{
    qRegisterMetaType<AndroidMeta>("AndroidMeta");
    qDBusRegisterMetaType<AndroidMeta>();
    // qRegisterMetaType also registers the list's converter to
    // QSequentialIterable; registering it by hand a second time would only
    // earn a warning.
    qRegisterMetaType<AndroidMetaList>("AndroidMetaList");
    qDBusRegisterMetaType<AndroidMetaList>();
}
