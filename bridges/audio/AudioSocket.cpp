#include "AudioSocket.h"

#include "AudioTimeouts.h"
#include "LogThrottle.h"
#include "SysLog.h"
#include "full/UnixStream.h"

#include "wire/AudioClientHeader.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vexa::audio {

bridge::full::UnixStream *acceptNextClient(bridge::full::UnixStream &listener, const char *failureText)
{
    // A failed accept is told by the listener's gate, at most once a
    // second, and paused for there.
    listener.setAcceptReport([failureText](int, unsigned leftOut) {
        vexa::LogThrottle::write(LOG_ERR, leftOut, "%s", failureText);
        fprintf(stderr, "Error accepting connection, ignoring.\n");
    });
    for (;;) {
        if (bridge::full::UnixStream *client = listener.acceptClient()) {
            client->setRecordTimeout(static_cast<int>(kClientRecordTimeout.count()));
            return client;
        }
    }
}

bool readHeaderWord(bridge::full::UnixStream &client, int32_t *value, std::chrono::steady_clock::time_point accepted)
{
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(accepted + kClientRecordTimeout - steady_clock::now());
    client.setRecordTimeout(static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    unsigned char word[wire::AudioClientHeader::kWordSize];
    const bool whole = client.receiveExactly(word, sizeof(word)) != nullptr;
    client.setRecordTimeout(static_cast<int>(kClientRecordTimeout.count()));
    return whole && wire::AudioClientHeader::decodeWord(word, sizeof(word), value);
}

void reportBadClient(LogThrottle &throttle, int priority, const char *line, const char *stderrText)
{
    throttle.log(priority, line, "%s", line);
    unsigned leftOut = 0;
    if (stderrText && throttle.admit(stderrText, &leftOut))
        fputs(stderrText, stderr);
}

void endClient(bridge::full::UnixStream *&client)
{
    client->shutdownBoth();
    delete client;
    client = nullptr;
}

} // namespace vexa::audio
