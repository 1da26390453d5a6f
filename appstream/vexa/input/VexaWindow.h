#pragma once

#include <QObject>

namespace vexa::appstream {

// One desktop window as the input platform and the composer know it: the
// composer groups the layers it draws by window.
class VexaWindow : public QObject
{
public:
    using QObject::QObject;
};

} // namespace vexa::appstream
