#pragma once

// The fixed log texts of the base layer that tests pin, whichever program
// logs them. The code logs them from here and the tests read them from here,
// so the two cannot drift apart. A text with conversions is the printf
// format of the line.
namespace vexa::logtext {

// The lock path.
inline constexpr char kLockPathTooLong[] = "Lock file path is too long: %s";
// The function asking.
inline constexpr char kPasswdLookupFailed[] = "[%s] getpwuid_r error!";

} // namespace vexa::logtext
