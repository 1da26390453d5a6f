#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class QGSettings;

namespace vexa::manager {

// Carries the desktop's proxy settings (GSettings "org.gnome.system.proxy"
// and its per-protocol children) into the container: after every change,
// and on request, it asks the backend to set or clear the container's proxy
// of each protocol through the hub's requestUpdateNetworkProxy. Nothing is
// asked before the container has booted. Lives on the main thread.
class NetworkProxy : public QObject
{
    Q_OBJECT

public:
    struct ProxyInfo
    {
        QGSettings *settings = nullptr;
        QString protocal;
        QString host;
        int port = 0;
    };

    // One request to the backend.
    struct Request
    {
        bool enable;
        QString protocal;
        QString host;
        int port;
    };

    explicit NetworkProxy(QObject *parent = nullptr);
    ~NetworkProxy() override;

    NetworkProxy(const NetworkProxy &) = delete;
    NetworkProxy &operator=(const NetworkProxy &) = delete;

    // Sends the state of that protocol, of every protocol for "".
    void updateNetworkProxy(QString protocal);

    // The requests for a state: one that disables every proxy unless the
    // mode is "manual", else one per protocol that matches.
    static QVector<Request> requestsFor(const QString &mode, const QStringList &ignoreHosts,
                                        const QVector<ProxyInfo> &proxies, const QString &protocal);

private slots:
    void onProxyConfigChanged(const QString &key);

private:
    void onMainConfigChanged(const QString &key);
    void loadIgnoreHosts();

    QGSettings *m_settings = nullptr;
    QString mode;
    QStringList ignoreHosts;
    QVector<ProxyInfo> m_proxies;
};

} // namespace vexa::manager
