/*
 * Stores the two integers given to the constructor and hands them back unchanged through id() and
 * second().
 */
#include "vexa/input/VexaWindow.h"

namespace vexa::appstream {

VexaWindow::VexaWindow(int id, int second, QObject *parent)
    : QObject(parent)
    , m_id(id)
    , m_second(second)
{
}

int VexaWindow::id() const
{
    return m_id;
}

int VexaWindow::second() const
{
    return m_second;
}

} // namespace vexa::appstream
