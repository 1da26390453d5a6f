#pragma once

// The display bridge's fixed texts that its tests pin, on its terminal and
// in its log. The code writes them from here and the tests build the lines
// they expect from here, so the two cannot drift apart. A text with
// conversions is the printf format of the line; its arguments are given
// beside it. Where the terminal and the log say a thing differently, both
// are kept as they are.
namespace vexa::appstream::logtext {

// -- the supervisor --------------------------------------------------------------

inline constexpr char kWorkerStarted[] = "appstream child process";
// The worker's pid.
inline constexpr char kSupervising[] = "appstream parent process PID:%d\n";
inline constexpr char kMonitoring[] = "start to monitor child process.....";
// The wait status.
inline constexpr char kWorkerEnded[] = "child process exited, status = %d";
// Exit code; on standard error and in the log.
inline constexpr char kWorkerExited[] = "child process is exit(%d)\n";
inline constexpr char kWorkerTerminatedShown[] = "child process is termimate by SIGINT or SIGTERM.";
inline constexpr char kWorkerTerminatedLogged[] = "hild process is termimate by SIGINT or SIGTERM.";
inline constexpr char kWorkerKilled[] = "child process is termimate by SIGKILL.";
// Signal number.
inline constexpr char kWorkerSignalled[] = "child process is terminate by SIG: %d\n";
inline constexpr char kWorkerEndedShown[] = "child process is terminate unknow reason fork again";
inline constexpr char kWorkerEndedLogged[] = "child process is terminate unknow reason";
inline constexpr char kForkFailed[] = "fork failed.\n";

// -- start-up ----------------------------------------------------------------------------

// On standard error, when the user's name cannot be found.
inline constexpr char kUnknownUserShown[] = "User name doesn't match uid\n";
// The same in the log, from the start and from the interaction hub.
inline constexpr char kUnknownUserAtStart[] = "main: User name doesn't match uid, exit now.";
inline constexpr char kUnknownUserInHub[] = "InteractCommunicator: User name doesn't match uid.";
// Then the bus's reason; on standard error (through qDebug) and in the log.
inline constexpr char kBusRefused[] = "Failed to register dbus service: ";

// -- the environment hand-over ----------------------------------------------------------

inline constexpr char kEnvFileUnusable[] = "Can't open env file!";

// -- the single-instance lock -----------------------------------------------------

// On standard error after each failed try, and once more when none took it.
inline constexpr char kLockFailed[] = "Failed to lock file\n";
// On standard error: the lock file's path.
inline constexpr char kLockFileUnopenable[] = "Failed to open file: %s\n";

// -- sockets and input devices ----------------------------------------------------------

// Path.
inline constexpr char kSocketInUse[] = "SocketHelper: Socket address has already been used: %s.";
// Path, why.
inline constexpr char kInputDeviceFailed[] = "Input device %s could not be set up: %s.";
// Device name.
inline constexpr char kInputDeviceOff[] = "VexaPlatform: Input device %s stays off.";

// -- the interaction hub ------------------------------------------------------------------

// The slot: "stop" or "onShutDown".
inline constexpr char kHubSlot[] = "[InteractCommunicator][%s]";
inline constexpr char kCreatingControlServer[] = "InteractCommunicator: Create control server socket.";

// -- the container and its sockets --------------------------------------------------------

// The container's name.
inline constexpr char kStopContainerFirst[] = "StopContainer %s, Maybe an exception was sent previous time";
// The socket folder.
inline constexpr char kNoSocketFolder[] = "InteractCommunicator: Socket directory of container doesn't exist: %s.";

// -- the frame-buffer server ----------------------------------------------------------------

// The path named, why: one of the reasons below.
inline constexpr char kFrameBufferRefused[] = "SocketManager: Refused frame-buffer server %s: %s.";
// The socket folder.
inline constexpr char kNotInSocketFolder[] = "not a socket in %s";
inline constexpr char kASymbolicLink[] = "a symbolic link";
inline constexpr char kNotASocket[] = "not a socket";
inline constexpr char kFrameBufferConnectFailed[] = "SocketManager: Failed to connect to vexa_display_control's server.";
inline constexpr char kFrameBufferConnected[] = "SocketManager: Connection to vexa_display_control's server succeeded.";
inline constexpr char kFrameBufferServerGone[] =
    "SocketManager try_read_fully: read_fully failed, stream-server may have disconnected.";
inline constexpr char kNoFrameBufferConnection[] =
    "LayerComposer post_bo_buffer: Failed to post display data, because there is no valid socket fd.";
inline constexpr char kFrameBufferClosed[] = "LayerComposer post_bo_buffer: Frame-buffer connection closed.";

// -- the renderer --------------------------------------------------------------------

// On standard error.
inline constexpr char kEmulationInitFailed[] = "Failed to initialize Opengles Emulation\n";
inline constexpr char kRendererStartFailed[] = "Failed to start Opengles Renderer\n";

// -- screen grabbing ------------------------------------------------------------------

inline constexpr char kUnsupportedPixelFormat[] = "[X11Grabber] Error: Unsupported X11 image pixel format!";
inline constexpr char kInvalidGrabber[] = "[GrabberHelper] Invalid grabber!";
inline constexpr char kUnknownDisplayType[] = "[GrabberHelper] Unknow display type! Will not grab screen.";

// -- virtual displays --------------------------------------------------------------------

inline constexpr char kWindowControlClient[] = "VirtualDisplaySocketManager: Accept new client socket.";
inline constexpr char kVirtualDisplaysRunning[] = "VirtualDisplaySocketManager: Run.";
inline constexpr char kWindowControlClientTrouble[] =
    "VirtualDisplaySocketManager: Something wrong with client control socket.";
inline constexpr char kWindowControlReadFailed[] =
    "VrtualDisplaySocketManager: controlDataHandle failed to read data from client.";
// The display id.
inline constexpr char kDisplaySocketDeleted[] = "VirtualDisplaySocketManager: display delete socket, found for id %d";
// The limit.
inline constexpr char kTooManyWindowControlClients[] =
    "VirtualDisplaySocketManager: Already %d window-control clients, a new one is refused.";
// The socket folder, the socket's name, the display id, why: kASymbolicLink or kNotASocket.
inline constexpr char kDisplaySocketRefused[] =
    "VirtualDisplaySocketManager: Refused socket %s/%s for virtual display client with id %u: %s.";
// The display id, in both.
inline constexpr char kDisplaySocketConnectFailed[] =
    "VirtualDisplaySocketManager: Failed to connect to virtual display client with id %u.";
inline constexpr char kDisplaySocketFailed[] =
    "VirtualDisplaySocketManager: Failed to create socket for virtual display client with id %u.";

// -- the event runtime's logger (a boost::format, behind the logger's own prefix) ----------

// The descriptor, the time waited in ms, the bytes left, the bytes of the record.
inline constexpr char kPeerStalled[] = "socket %d: peer read nothing for %d ms, %d of %d bytes unsent; closing";

} // namespace vexa::appstream::logtext
