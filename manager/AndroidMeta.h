#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>

// One file of the container's media database.
struct AndroidMeta
{
    QString path; // the Android path, e.g. under /storage/emulated/0
    QString mime_type;
    QString package_name; // the owning application; may be empty
};

using AndroidMetaList = QList<AndroidMeta>;

Q_DECLARE_METATYPE(AndroidMeta)

// On D-Bus a record is (sss) in field order, a list a(sss).
QDBusArgument &operator<<(QDBusArgument &argument, const AndroidMeta &meta);
const QDBusArgument &operator>>(const QDBusArgument &argument, AndroidMeta &meta);

// Registers "AndroidMeta" and "AndroidMetaList" with the meta-type system
// (the list with its converter to QSequentialIterable) and with D-Bus. It
// must run before a queued connection or a D-Bus call carries either type.
// Safe to call again.
void registerAndroidMetaTypes();
