// Feeds arbitrary bytes to the event parser the way the event socket does:
// in reads of at most 8192 bytes, each parsed as one sequence.
#include "SysLog.h"
#include "vexa/VexaMessageParser.h"

#include <QTemporaryDir>

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace vexa::manager;

namespace {

vexa::manager::VexaMessageParser &parser()
{
    // The multiplier file lands in a folder of our own, links go nowhere,
    // and the log is not flooded.
    static QTemporaryDir home;
    static vexa::manager::VexaMessageParser instance(home.path(), [](const QUrl &) { return true; });
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexa::SysLog::setSink([](int, const std::string &) {});
    google::protobuf::SetLogHandler(nullptr);
    parser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kRead = 8192;
    for (size_t at = 0; at < size; at += kRead) {
        const size_t n = std::min(kRead, size - at);
        parser().process_socket_data(std::vector<unsigned char>(data + at, data + at + n));
    }
    return 0;
}
