#pragma once

// The GPS bridge's fixed log texts that its tests pin. The code logs them
// from here and the tests read them from here, so the two cannot drift apart.
// A text with conversions is the printf format of the line.
namespace vexa::gps::logtext {

// Why: the bus's error, or kNameTaken when it gives none.
inline constexpr char kBusRefused[] = "Failed to register dbus service com.olvex.Vexa.gpsserver: %s";
inline constexpr char kNameTaken[] = "the name has another owner";
// On the debug output and in the log.
inline constexpr char kWaiting[] = "GpsdataGet: Waiting for accept";
// On the debug output, once for a run of failures: the first accept, a later one.
inline constexpr char kAcceptFailed[] = "GpsdataGet: Fail to accept.";
inline constexpr char kReacceptFailed[] = "updateSocket: Fail to accept.";
inline constexpr char kWriteFailed[] = "GpsdataGet: Failed to write data to gps socket.";
// Why: one of the two reasons below.
inline constexpr char kPositionRefused[] = "GpsdataGet: Position refused: %s.";
inline constexpr char kChangesTheSentence[] = "it holds CR, LF, '$' or '*'";
inline constexpr char kDoesNotFit[] = "it does not fit the sentence record";

} // namespace vexa::gps::logtext
