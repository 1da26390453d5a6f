#pragma once

#include <QObject>

namespace vexa::appstream {

// One desktop window as the input platform and the composer know it.
class VexaWindow : public QObject
{
    Q_OBJECT

public:
    VexaWindow(int id, int second, QObject *parent = nullptr);

    int id() const;
    int second() const;

private:
    int m_id;
    int m_second;
};

} // namespace vexa::appstream
