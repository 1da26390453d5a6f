#pragma once

// The GPS bridge's fixed log texts that its tests pin. The code logs them
// from here and the tests read them from here, so the two cannot drift apart.
// A text with conversions is the printf format of the line.
namespace vexa::gps::logtext {

inline constexpr char kWaiting[] = "GpsdataGet: Waiting for accept";
inline constexpr char kWriteFailed[] = "GpsdataGet: Failed to write data to gps socket.";
// Why: one of the two reasons below.
inline constexpr char kPositionRefused[] = "GpsdataGet: Position refused: %s.";
inline constexpr char kChangesTheSentence[] = "it holds CR, LF, '$' or '*'";
inline constexpr char kDoesNotFit[] = "it does not fit the sentence record";

} // namespace vexa::gps::logtext
