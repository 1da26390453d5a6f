#pragma once

// The sensor bridge's fixed log texts that its tests pin. The code logs them
// from here and the tests read them from here, so the two cannot drift apart.
namespace vexa::sensor::logtext {

// Why: the bus's error, or kNameTaken when it gives none.
inline constexpr char kBusRefused[] = "Failed to register dbus service com.olvex.Vexa.sensor: %s";
inline constexpr char kNameTaken[] = "the name has another owner";
inline constexpr char kWaiting[] = "SensordataGet: Waiting for accept";
inline constexpr char kConnected[] = "SensordataGet: Socket connect successfully.";
inline constexpr char kWriteFailed[] = "SensordataGet: Failed to write data to sensor socket.";
inline constexpr char kReconnected[] = "updateSocket: Socket connect successfully.";

} // namespace vexa::sensor::logtext
