#pragma once

#include <QObject>
#include <QString>

namespace vexa::filewatcher {

// Waits on its own thread until its path exists, then hands the path back
// to the watcher slot of the table it came from.
class DirectoryCheckWorker : public QObject
{
    Q_OBJECT
public:
    explicit DirectoryCheckWorker(const QString &path);

signals:
    void addPath(QString path);
    void pendingAddPath(QString path);
    void dependAddPath(QString path);
    void linkAddPath(QString path);

public slots:
    void doCheck(QString path, int checkType);

private:
    QString path;
};

} // namespace vexa::filewatcher
