/*
 * For each accepted socket, builds a receiver, a parser from the factory and a VexaSocketManager
 * under a fresh id, stores that manager in the shared box and starts its first read.
 */
#include "VexaConnectionWorker.h"

#include "VexaLoop.h"
#include "VexaMessageParser.h"
#include "VexaMessageReceiver.h"
#include "VexaSocketManager.h"

#include <stdexcept>

namespace vexa::manager {

VexaConnectionWorker::VexaConnectionWorker(const std::shared_ptr<VexaLoop> &loop, const ParserFactory &factory)
    : m_loop(loop)
    , m_box(std::make_shared<ConnectionBox<VexaSocketManager>>())
    , m_factory(factory)
{
}

VexaConnectionWorker::~VexaConnectionWorker()
{
    m_box->clear();
}

int VexaConnectionWorker::next_id()
{
    return m_nextId.fetch_add(1);
}

void VexaConnectionWorker::add_connection_and_read_data(const std::shared_ptr<Socket> &socket)
{
    auto receiver = std::make_shared<VexaMessageReceiver>(socket);
    std::shared_ptr<VexaMessageParser> parser = m_factory(receiver);
    // Checked before an id is taken or anything is stored, so a failing factory leaves the box
    // unchanged.
    if (!parser)
        throw std::runtime_error("the parser factory gave no parser");
    const int id = next_id();
    auto manager = std::make_shared<VexaSocketManager>(receiver, static_cast<unsigned>(id), m_box, parser);
    // Stored before the read starts, so the box already holds the manager while that read is
    // pending.
    m_box->insert(id, manager);
    manager->read_message();
}

} // namespace vexa::manager
