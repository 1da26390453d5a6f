#pragma once

#include "ContainerBridge.h"

namespace vexa::audio {

class AudioServer;

// The audio bridge's D-Bus object: owns the audio server and ends the
// process when the user's container stops.
class VexaAudio : public bridge::ContainerBridge
{
    Q_OBJECT
public:
    explicit VexaAudio(QObject *parent = nullptr);
    ~VexaAudio() override;

    void startServer();

public slots:
    void start();
    void stop();

private:
    AudioServer *m_server = nullptr;
};

} // namespace vexa::audio
