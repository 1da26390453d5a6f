#pragma once

// The manager's fixed log texts that its tests pin. The code logs them from
// here and the tests build the lines they expect from here, so the two cannot
// drift apart. A text with conversions is the printf format of the line; its
// arguments are given beside it.
namespace vexa::manager::logtext {

// -- start-up and lifecycle --------------------------------------------------------------

// The step, the target path.
inline constexpr char kNoTargetPath[] = "[VexaManager][%s] target path:'%s' isn't exists!";

// -- host settings ------------------------------------------------------------------------

// The step, the source file.
inline constexpr char kNoSourceFile[] = "[VexaManager][%s] file '%s' isn't exists!";
// The link folder.
inline constexpr char kLinkFolderUnmakeable[] = "[VexaManager] link folder '%s' can't be made!";
// The folder a link was to lead to.
inline constexpr char kLinkPathFailed[] = "[VexaManager] link path '%s' failed!";
// The function.
inline constexpr char kProxyDisabled[] = "[NetworkProxy][%s] Disable network proxy.";
// The function, the scheme, enable (0 or 1), host, port.
inline constexpr char kProxyUpdated[] = "[NetworkProxy][%s] Update %s proxy: enable = %d, host = '%s', port = '%d'";

// -- applications and windows -----------------------------------------------------------

// Package name.
inline constexpr char kCloseAppFailed[] = "BackendWorker: close_app %s failed.";

// -- the event channel --------------------------------------------------------

inline constexpr char kEventsEmpty[] = "VexaMessageParser::parse_event_data_sequence: raw_events is empty.";
inline constexpr char kEventsUnparsable[] =
    "VexaMessageParser::parse_event_data_sequence: Failed to parse events from raw string:";
// The event handled, the other events of the sequence.
inline constexpr char kEventsIgnored[] = "VexaMessageParser::parse_event_data_sequence: handled %s, ignored %s.";
// App name, package name.
inline constexpr char kLaunchFailed[] =
    "VexaMessageParser::handle_launch_result_event: Failed, app name is %s, package name is %s.";
// Package name.
inline constexpr char kCloseFailed[] = "VexaMessageParser::handle_close_result_event: Failed, package name is %s.";
// Display id.
inline constexpr char kFocusFailed[] =
    "VexaMessageParser::handle_virtual_screen_focus_result_event: Failed, event.display_id() is %d.";
// Handler, package name, display id, enable (0 or 1).
inline constexpr char kHandlerSucceeded[] =
    "VexaMessageParser::%s: Success, package name is %s, display id = %d, enable = %d";
// Scheme.
inline constexpr char kLinkRefused[] =
    "VexaMessageParser::handle_link_open_event: refused to open a link with the scheme \"%s\".";
// On standard error (through qWarning), a QString::arg text: the multiplier file.
inline constexpr char kMultiplierFileUnopenable[] = "Failed to open %1";
// Handler, path, reason.
inline constexpr char kMultiplierFileUnwritable[] = "VexaMessageParser::%s: can't write %s (%s).";

// Reason.
inline constexpr char kConnectionSetupFailed[] =
    "socket_connector: on_response_client_connection: setting up the connection failed (%s).";

// -- the camera service --------------------------------------------------------

inline constexpr char kCameraNoDevice[] = "open vexa camera error\n";
inline constexpr char kCameraQueryFailed[] = "Camera: Error opening device: unable to query device.";
inline constexpr char kCameraBindFailed[] = "Camera: cannot bind server socket";
inline constexpr char kCameraAcceptFailed[] = "Camera: Cannot accept client connect request";
inline constexpr char kCameraNoCapture[] = "Camera: Error opening device: video capture not supported.";
inline constexpr char kCameraNoStreaming[] = "Camera: Capture device does not support streaming i/o";
// Peer uid, peer pid.
inline constexpr char kCameraClient[] = "Camera: client uid %u pid %d connected.";

// -- the backend ----------------------------------------------------------------

// What was asked (one of the three below), package name.
inline constexpr char kInvalidPackageName[] = "[BackendWorker] %s failed! package name(%s) isn't valid!";
inline constexpr char kGeneratingDesktop[] = "generate desktop";
inline constexpr char kGeneratingIcon[] = "generate app icon";
inline constexpr char kRemovingDesktopAndIcon[] = "remove desktop and icon";
// The function, package name, app name, version.
inline constexpr char kUpdateEntry[] = "[%s] pkgName:'%s', appName:'%s', version:'%s'";
// The icon's path in the container.
inline constexpr char kIconMissing[] = "[BackendWorker] generate app icon failed! icon file(%s) isn't exist!";
inline constexpr char kIconNotAFile[] = "[BackendWorker] generate app icon failed! icon file(%s) isn't a regular file!";
inline constexpr char kIconTooLarge[] = "[BackendWorker] generate app icon failed! icon file(%s) is too large!";
inline constexpr char kIconUnusable[] = "[BackendWorker] generate app icon failed! icon file(%s) isn't a usable picture!";
// The slot.
inline constexpr char kInvalidParameter[] = "[%s] invalid parameter!";
// The entry point's name.
inline constexpr char kNoEntryPoint[] = "Get function '%s' failed from library!";
// The slot, in each of the four below.
inline constexpr char kDragFileFailed[] = "[%s] request_drag_file failed!";
inline constexpr char kAppWindowSizeFailed[] = "[%s] update_app_window_size failed!";
inline constexpr char kNetworkProxyFailed[] = "[%s] update_network_proxy failed!";
inline constexpr char kDisplaySizeFailed[] = "[%s] update_display_size failed!";
// The slot, width, height.
inline constexpr char kUpdateDisplaySize[] = "[%s] Update display size to %d x %d";
// Package name.
inline constexpr char kLaunchAppFailed[] = "BackendWorker: launch_app %s failed.";
inline constexpr char kClosingApp[] = "BackendWorker: close app...";
// Display id.
inline constexpr char kFocusWindowFailed[] = "BackendWorker: focus_win_id %d failed.";
inline constexpr char kPauseAllAppsFailed[] = "BackendWorker: pause_all_apps failed.";
inline constexpr char kSendClipboardFailed[] = "BackendWorker: send_clipboard failed.";
// The id.
inline constexpr char kControlAppFailed[] = "BackendWorker: control_app %d failed.";
inline constexpr char kInsertFileFailed[] = "BackendWorker: insert_file failed.";
inline constexpr char kRemoveFileFailed[] = "BackendWorker: remove_file failed.";
inline constexpr char kRequestMediaFilesFailed[] = "BackendWorker: request_media_files failed.";
// The display id.
inline constexpr char kRotationChangedFailed[] = "BackendWorker: rotation_changed %d failed.";
// The property's name.
inline constexpr char kSetSystemPropFailed[] = "BackendWorker: setSystemProp '%s' failed!";
inline constexpr char kGetSystemPropFailed[] = "BackendWorker: getSystemProp '%s' failed!";
// The slot, the package file's path; in each of the three below.
inline constexpr char kPackageMissing[] = "[BackendWorker][%s] file(%s) isn't exist!";
inline constexpr char kPackageNameUnusable[] = "[BackendWorker][%s] file(%s) has no usable file name!";
inline constexpr char kPackageCopyFailed[] = "[BackendWorker][%s] copy file(%s) failed!";
inline constexpr char kInstalled[] = "BackendWorker::installApp success";
inline constexpr char kInstallFailed[] = "BackendWorker::installApp failed";
inline constexpr char kUninstalled[] = "BackendWorker::uninstallApp success";
inline constexpr char kUninstallFailed[] = "BackendWorker::uninstallApp failed";

// -- the backend's library lookups --------------------------------------------------

// The loader's error given for an entry point that resolved to a null address.
inline constexpr char kNullSymbol[] = "symbol is null";
// A plain slot's three lines when it cannot get its entry point: "Missing" and
// "LoadFailed" take the library's path and then the slot's subject (if any),
// "LookupFailed" the subject and then the loader's error.
inline constexpr char kGetInstalledAppListMissing[] = "BackendWorker: %s is not exists when getInstalledAppList.";
inline constexpr char kGetInstalledAppListLoadFailed[] = "BackendWorker: dlopen %s failed when getInstalledAppList.";
inline constexpr char kGetInstalledAppListLookupFailed[] = "BackendWorker: dlsym get_installed_applist failed (%s).";
inline constexpr char kGetRunningAppListMissing[] = "BackendWorker: dlopen %s failed when getRunningAppList.";
inline constexpr char kGetRunningAppListLoadFailed[] = "BackendWorker: dlopen %s failed when getRunningAppList.";
inline constexpr char kGetRunningAppListLookupFailed[] = "BackendWorker: dlsym get_running_applist failed (%s).";
inline constexpr char kLaunchAppMissing[] = "BackendWorker: %s is not exists when launch %s.";
inline constexpr char kLaunchAppLoadFailed[] = "BackendWorker: dlopen %s failed when launch %s.";
inline constexpr char kLaunchAppLookupFailed[] = "BackendWorker: dlsym launch %s failed (%s).";
inline constexpr char kCloseAppMissing[] = "BackendWorker: %s is not exists when close %s.";
inline constexpr char kCloseAppLoadFailed[] = "BackendWorker: dlopen %s failed when close %s.";
inline constexpr char kCloseAppLookupFailed[] = "BackendWorker: dlsym close %s failed (%s).";
inline constexpr char kFocusWindowMissing[] = "BackendWorker: %s is not exists when focus window %d.";
inline constexpr char kFocusWindowLoadFailed[] = "BackendWorker: dlopen %s failed when focus window %d.";
inline constexpr char kFocusWindowLookupFailed[] = "BackendWorker: dlsym focus_win_id %d failed (%s).";
inline constexpr char kPasueAllAppsMissing[] = "BackendWorker: %s is not exists when pasueAllApps.";
inline constexpr char kPasueAllAppsLoadFailed[] = "BackendWorker: dlopen %s failed when pasueAllApps.";
inline constexpr char kPasueAllAppsLookupFailed[] = "BackendWorker: dlsym pause_all_apps failed (%s).";
inline constexpr char kSetClipboardToAndroidMissing[] = "BackendWorker: %s is not exists when setClipboardToAndroid.";
inline constexpr char kSetClipboardToAndroidLoadFailed[] =
    "BackendWorker: dlopen %s failed when setClipboardToAndroid.";
inline constexpr char kSetClipboardToAndroidLookupFailed[] = "BackendWorker: dlsym send_clipboard failed (%s).";
inline constexpr char kControlAppMissing[] = "BackendWorker: %s is not exists when back %d.";
inline constexpr char kControlAppLoadFailed[] = "BackendWorker: dlopen %s failed when back %d.";
inline constexpr char kControlAppLookupFailed[] = "BackendWorker: dlsym control_app %d failed (%s).";
inline constexpr char kInsertOneRecordToAndroidDBMissing[] =
    "BackendWorker: %s is not exists when insertOneRecordToAndroidDB.";
inline constexpr char kInsertOneRecordToAndroidDBLoadFailed[] =
    "BackendWorker: dlopen %s failed when insertOneRecordToAndroidDB.";
inline constexpr char kInsertOneRecordToAndroidDBLookupFailed[] = "BackendWorker: dlsym insert_file failed (%s).";
inline constexpr char kRemoveOneRecordFromAndroidDBMissing[] =
    "BackendWorker: %s is not exists when removeOneRecordFromAndroidDB.";
inline constexpr char kRemoveOneRecordFromAndroidDBLoadFailed[] =
    "BackendWorker: dlopen %s failed when removeOneRecordFromAndroidDB.";
inline constexpr char kRemoveOneRecordFromAndroidDBLookupFailed[] = "BackendWorker: dlsym remove_file failed (%s).";
inline constexpr char kRequestAllFilesFromAndroidDBMissing[] =
    "BackendWorker: %s is not exists when requestAllFilesFromAndroidDB.";
inline constexpr char kRequestAllFilesFromAndroidDBLoadFailed[] =
    "BackendWorker: dlopen %s failed when requestAllFilesFromAndroidDB.";
inline constexpr char kRequestAllFilesFromAndroidDBLookupFailed[] =
    "BackendWorker: dlsym request_media_files failed (%s).";
inline constexpr char kRotationChangedMissing[] = "BackendWorker: %s is not exists when rotationChanged %d.";
inline constexpr char kRotationChangedLoadFailed[] = "BackendWorker: dlopen %s failed when rotationChanged %d.";
inline constexpr char kRotationChangedLookupFailed[] = "BackendWorker: dlsym rotation_changed %d failed (%s).";

// -- the environment files ----------------------------------------------------------

// Driver path.
inline constexpr char kDriverMissing[] = "lib dri no found :%s!";
inline constexpr char kEnvFileUnusable[] = "Can't open env file!";
// The key as read, the file.
inline constexpr char kEnvKeyUnusable[] = "main: key '%s' of %s can't name a variable, skipped.";
// The file.
inline constexpr char kGlobalEnvUntrusted[] =
    "main: %s is not a root-owned file closed to group and others, not imported.";

// -- platform and display probes ---------------------------------------------------

// The function, the scaling schema, the path it is installed at, the path it
// is read at.
inline constexpr char kScalingSchemaElsewhere[] =
    "[%s] %s is installed at %s, not at %s; the scaling factor is taken as 1.";
// Function, CPU model name.
inline constexpr char kCpuModel[] = "[%s] Cpu model name:'%s'";
// Function, hardware platform, OS platform.
inline constexpr char kPlatforms[] = "[%s] HW Platform:'%s', OS Platform:'%s'";
// Path.
inline constexpr char kUnreadableFile[] = "Failed to read filePath %s.";

// -- the shared data folder -----------------------------------------------------------

// Path, why.
inline constexpr char kRecordRejected[] = "[vexamanager] file record rejected: %s (%s)";
inline constexpr char kLinkFailed[] = "[vexamanager] link file failed!";

// -- network settings -------------------------------------------------------------------

// The function, the config file.
inline constexpr char kProxyHostUnusable[] =
    "[NetworkSettings][%s] http_proxy_host in %s is no host name or address; proxy not set.";
// The function, the port, the config file.
inline constexpr char kProxyPortOutOfRange[] =
    "[NetworkSettings][%s] http_proxy_port %u in %s is out of range; proxy not set.";

// -- the input-method channel ----------------------------------------------------------

// Path, why.
inline constexpr char kNotTheContainersSocket[] = "InputmethodChannel: %s is not the container's socket: %s.";

} // namespace vexa::manager::logtext
