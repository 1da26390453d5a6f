#pragma once

// The audio bridge's fixed log texts that its tests pin. The code logs them
// from here and the tests read them from here, so the two cannot drift apart.
// A text with conversions is the printf format of the line.
namespace vexa::audio::logtext {

// Then the bus's reason, on standard error.
inline constexpr char kBusRefused[] = "Failed to register dbus service: ";

inline constexpr char kPlaybackNoDevice[] = "PlaybackWorker: Open default PCM device failed!";
inline constexpr char kPlaybackNoClientType[] = "PlaybackWorker: Error reading client type info.";
inline constexpr char kPlaybackWrongClientType[] = "PlaybackWorker: client type info is not PLAYBACK.";
// Frames written, frames given.
inline constexpr char kPlaybackShortWrite[] = "PlaybackWorker: short write! writed %d frames. frames = %d";
// ALSA's error code.
inline constexpr char kPlaybackWriteError[] = "PlaybackWorker: snd_pcm_writei error(%d) occured!";
inline constexpr char kPlaybackReadFailed[] = "PlaybackWorker: Failed to read data from playback socket.";
// What ALSA says.
inline constexpr char kPlaybackWriteFailed[] = "PlaybackWorker: snd_pcm_writei failed: %s";
inline constexpr char kPlaybackNoSocketPath[] = "PlaybackWorker: Get socketPath is empty.";
inline constexpr char kRecordingNoDevice[] = "RecordingWorker: Open default PCM device failed!";
inline constexpr char kRecordingNoClientType[] = "RecordingWorker: Error reading client type info.";
inline constexpr char kRecordingNoSampleRate[] = "RecordingWorker: Error reading client samplerate.";
inline constexpr char kRecordingWriteFailed[] = "RecordingWorker: Failed to write data to recording stream.";
inline constexpr char kRecordingOverrun[] = "RecordingWorker: An overrun has occurred, some samples were lost!";
inline constexpr char kRecordingNoSocketPath[] = "RecordingWorker: Get socketPath is empty.";

} // namespace vexa::audio::logtext
