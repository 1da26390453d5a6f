#pragma once

#include <QList>
#include <QString>

namespace vexa::manager {

// How the container draws its display, and the host's GPU and CPU as the
// container and the desktop side need to know them. Every fact is probed
// once and kept for the life of the process; the class has no instances.
class DisplayTypeManager
{
public:
    DisplayTypeManager() = delete;

    // The numbers are compared by other parts of the system.
    enum DisplayType { DISPLAY_TYPE_UNKNOWN = -1, DRM = 0, SW = 1, EMUGL = 2 };
    enum GpuVendor {
        GPU_VENDOR_UNKNOWN = -1,
        NVIDIA = 0,
        AMD = 1,
        MALI = 2,
        INTEL = 3,
        GP101 = 4,
        ZC716 = 5,
        JJM = 6,
        VIRTUAL = 7,
        ZHAOXIN = 8,
        PHYTIUM = 9,
        XINDONG = 10,
        SMI = 11,
        RXVIEW = 12,
        MooreThreads = 13,
    };
    // OTHER_MODEL: a known vendor whose model is not told apart.
    enum GpuModel { GPU_MODEL_UNKNOWN = -1, JJM_7200 = 0, GP101_0001 = 1, PHYTIUM_X100 = 2, XINDONG_1eb8 = 3,
                    OTHER_MODEL = 4 };
    enum CpuType {
        CPU_TYPE_UNKNOWN = -1,
        FT1500A = 0,
        FT2000PLUS_4CORE = 1,
        FT_D2000 = 2,
        HUAWEI_KUNPENG920 = 3,
        HUAWEI_KIRIN990 = 4,
        KIRIN9006C = 5,
        CORTEX_A53 = 6,
        CORTEX_A55 = 7,
        CORTEX_A76 = 8,
        PANGU_M900 = 9,
        CPU_INTEL = 10,
        CPU_AMD = 11,
        HYGON = 12,
        CPU_ZHAOXIN = 13,
    };

    // Decided once; every call also hands the container the properties of
    // the type, the first time it is known.
    static DisplayType getDisplayType();
    static QList<DisplayType> getAccessableDisplayType();
    static void updateDisplayType();
    static GpuVendor getGpuVendor();
    static GpuModel getGpuModel();
    static CpuType getCpuType();

    static QString getDisplayTypeName(DisplayType type);
    static QString getGpuVendorName(GpuVendor vendor);
    static QString getGpuModelName(GpuModel model);
    static QString getCpuTypeName(CpuType type);
};

// The display type the container reports through its gralloc property.
DisplayTypeManager::DisplayType getDisplayTypeFromDBus();
// The display type the user chose in ~/.config/vexa/vexa.ini.
DisplayTypeManager::DisplayType getDisplayTypeFromSettings();

} // namespace vexa::manager
