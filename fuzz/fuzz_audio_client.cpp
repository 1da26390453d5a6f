// What an audio client sends: the header words, then PCM chunks, read the way
// the audio bridge's workers read them from their socket.
#include "full/UnixStream.h"
#include "wire/AudioClientHeader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A socket buffer holds far more than the inputs worth trying here.
    if (size > 65536)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);

    vexa::bridge::full::UnixStream client(fds[0]);
    namespace AudioClientHeader = vexa::wire::AudioClientHeader;
    unsigned char word[AudioClientHeader::kWordSize];
    if (!client.receiveExactly(word, sizeof(word)))
        return 0;
    int32_t value = 0;
    if (!AudioClientHeader::decodeWord(word, sizeof(word), &value))
        abort();
    if (value == AudioClientHeader::kRecordingType) {
        if (client.receiveExactly(word, sizeof(word)) && AudioClientHeader::decodeWord(word, sizeof(word), &value))
            (void)AudioClientHeader::recordingRate(value);
        return 0;
    }
    std::vector<char> chunk(3840);
    while (client.receiveExactly(chunk.data(), chunk.size())) {
    }
    return 0;
}
