#pragma once

// The fixed log texts of the code the device bridges share that their tests
// pin. The code logs them from here and the tests read them from here, so the
// two cannot drift apart. A text with conversions is the printf format of the
// line.
namespace vexa::bridge::logtext {

// The user's uid in the password database, our real uid, the user's name; in
// the log and on standard error.
inline constexpr char kUidMismatch[] = "User name doesn't match uid, pwd->pw_uid = %d, getuid = %d,myUserName = %s";

} // namespace vexa::bridge::logtext
