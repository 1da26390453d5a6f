#pragma once

#include <QObject>

#include <string>

namespace vexa::appstream {

class VexaPlatform;
class VexaWindow;

// The bridge shows every container display through one window; this keeps it.
class SingleWindowManager : public QObject
{
    Q_OBJECT

public:
    explicit SingleWindowManager(VexaPlatform *platform, QObject *parent = nullptr);

    // Asks the platform for the window; the platform owns it.
    void initWindow();
    VexaWindow *window() const;

    // The hub's wake-up and property requests end here: one window has
    // nothing to wake and no property to apply.
    void wakeupWindow();
    void setProp(const std::string &key, const std::string &value);

private:
    VexaPlatform *m_platform;
    VexaWindow *m_window = nullptr;
};

} // namespace vexa::appstream
