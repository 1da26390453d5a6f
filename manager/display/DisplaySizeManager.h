#pragma once

#include <QPair>
#include <QSize>
#include <QString>
#include <QVector>

namespace vexa::manager {

// The host's physical display and the Android window display laid out for
// it, with their densities. Sizes follow the screen on every call; the
// densities are read once. The class has no instances.
class DisplaySizeManager
{
public:
    DisplaySizeManager() = delete;

    // Writes the physical properties, the density among them, when the size
    // changed.
    static QSize getPhysicalDisplaySize();
    static QSize getPreferedWindowDisplaySize();
    static QSize getWindowDisplaySize();
    static int getWindowDensity();
    static int getPhysicalDensity();
    static int getQemuDensity();
    static void updatePhysicalDisplaySize();

    // The decisions behind them, over the facts they read.

    // The primary screen in device pixels, corrected for the desktop's
    // scaling factor, portrait (width <= height).
    static QSize physicalSize(const QSize &screen, double devicePixelRatio, double scalingFactor);

    struct Window
    {
        QSize size;
        int density;
    };
    static Window windowFor(const QSize &physical, bool tarnoTablet);
    // configured is the file's value; hasFile tells whether the system
    // display file exists.
    static int windowDensity(bool hasFile, int configured);
    static int physicalDensity(bool hasFile, int configured, int physicalHeight, bool tarnoTablet);
    // The container property that hands over an LCD density: none for a
    // density of 0 or less.
    static QVector<QPair<QString, QString>> qemuDensityProperties(int density);

private:
    // The physical density, worked out once from the physical size given.
    static int physicalDensityFor(const QSize &physical);
};

} // namespace vexa::manager
