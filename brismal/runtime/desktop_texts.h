/*
 * Holds the wording the desktop user sees as compile-time constants, grouped by the screen or
 * component that shows it. Being inline constexpr, the constants can be included from many source
 * files without clashing definitions, and a view of a literal stays valid for the whole run. Most
 * are complete labels or sentences; a few are fragments that need a version, count or name joined
 * on, so their closing spaces, commas and brackets matter. Sizes are bytes, not characters: in
 * UTF-8, "关闭" is two characters but six bytes.
 */
#pragma once

#include <string_view>

// What the desktop user reads, typed once.
namespace brismal::desktop_texts {

// The runtime's own failures (DesktopRuntimeException).
inline constexpr std::string_view runtimeClosed = "桌面服务已关闭";
// Speaks of reading only: by the contract of `DesktopRuntime::start`, a failed write of the
// identity comes out as that step's own failure, not under this text.
inline constexpr std::string_view identityUnreadable = "无法读取本机连接身份，请检查系统安全存储";
inline constexpr std::string_view devicesUnreadable =
    "无法读取或保存已配对设备，请检查系统安全存储";
inline constexpr std::string_view noAppDataFolder = "无法确定本机应用数据目录";
inline constexpr std::string_view acceptanceHomeNotAbsolute = "联调目录必须是独立的绝对路径";
// Separate from the message above, since a path can be absolute and still be the production
// folder.
inline constexpr std::string_view acceptanceHomeIsProduction = "联调目录不能使用正式运行目录";
// What `DesktopRuntime::refreshPairingCode` reports while not online; the comment on that method
// quotes the text word for word, so change both together.
inline constexpr std::string_view connectionNotReady = "连接尚未就绪，请稍后重试";
inline constexpr std::string_view pairingCodeUnreadable =
    "无法读取或保存匹配码，请检查系统安全存储";

// The controller's status texts.
inline constexpr std::string_view scanToConnect = "扫码连接";
inline constexpr std::string_view disconnectedRetrying = "连接已断开，正在重试…";
inline constexpr std::string_view startFailed = "桌面服务启动失败，请重试";
inline constexpr std::string_view pairingCodeFailed = "无法获取匹配码，请重试";

// The shell: the tray and the launch-at-startup registration.
inline constexpr std::string_view trayToolTip = "Pelvaro";
inline constexpr std::string_view trayShow = "打开 Pelvaro";
inline constexpr std::string_view trayQuit = "退出";
inline constexpr std::string_view startupNotEffective = "开机自启动注册未生效";

// The home page and its title bar.
inline constexpr std::string_view windowTitle = "Pelvaro";
inline constexpr std::string_view preparingPairingCode = "正在准备配对码…";
inline constexpr std::string_view retryConnection = "重试连接";
inline constexpr std::string_view copyPairingCode = "复制匹配码";
inline constexpr std::string_view copiedWholeCode = "已复制完整匹配码";
// For a copy that was cut short, so it asks for another click; the next text is for no copy at all
// and offers the QR code as another way.
inline constexpr std::string_view copiedPartOfCode = "匹配码未完整复制，请重新点击复制";
inline constexpr std::string_view clipboardFailed = "无法复制匹配码，请重试或扫描二维码";
inline constexpr std::string_view settingsAction = "设置";
inline constexpr std::string_view devicesAction = "设备";

// The update state's status texts.
inline constexpr std::string_view versionUnreadable = "无法读取当前版本，请重新打开应用";
inline constexpr std::string_view checkingForUpdates = "正在检查更新…";
// Without the space at the end, the wording and the version would run together.
inline constexpr std::string_view newerVersionFound = "发现新版本 "; // followed by its version
inline constexpr std::string_view upToDate = "已是最新版本";
inline constexpr std::string_view checkFailed = "检查更新失败，请稍后重试";
inline constexpr std::string_view downloadingUpdate = "正在下载更新…";
inline constexpr std::string_view downloadFinished = "下载完成，可以重启安装";
// One text for both a broken download and a file that fails its check, so the user cannot tell
// from it which one happened.
inline constexpr std::string_view downloadFailed = "下载或校验失败，请重试";

// The install hand-off's status texts.
inline constexpr std::string_view verifyingUpdate = "正在校验更新文件…";
inline constexpr std::string_view extractingUpdate = "正在解压更新文件，请稍候…";
inline constexpr std::string_view installWaiting = "安装已准备好，即将重启…";
inline constexpr std::string_view installReady = "安装已准备好，正在退出并重启…";
// Offers two ways on, a retry or the website's installer; the next text leaves only the installer.
inline constexpr std::string_view installTimedOut = "安装准备超时，请重试或通过官网安装程序更新";
inline constexpr std::string_view installHelperFailed = "安装准备失败，请通过官网安装程序更新";
inline constexpr std::string_view installHelperNotStarted =
    "安装助手未能启动，请重试或通过官网安装程序更新";
inline constexpr std::string_view installManually = "无法自动安装，请打开下载目录手动替换应用";

// The update notice and the update dialog.
inline constexpr std::string_view noticeNewVersion = "发现新版本，";
inline constexpr std::string_view updatesTitle = "版本更新";
inline constexpr std::string_view closeAndKeepDownloading = "关闭并继续下载";
inline constexpr std::string_view close = "关闭";
inline constexpr std::string_view productPrefix = "Pelvaro "; // followed by the release's version
inline constexpr std::string_view currentVersionPrefix = "当前版本 ";
inline constexpr std::string_view readingCurrentVersion = "正在读取当前版本…";
inline constexpr std::string_view preparingInstall = "正在准备安装…";
// A shorter wording of `checkingForUpdates`; keep the terms of the two in step.
inline constexpr std::string_view checkingShort = "正在检查…";
inline constexpr std::string_view verifyingShort = "正在校验…";
inline constexpr std::string_view downloadingShort = "下载中…";
inline constexpr std::string_view checkForUpdates = "检查更新";
inline constexpr std::string_view downloadUpdate = "下载更新";
inline constexpr std::string_view restartAndInstall = "重启安装";
inline constexpr std::string_view installProgressLabel = "正在准备安装更新";
inline constexpr std::string_view verifyProgressLabel = "正在校验更新文件";
inline constexpr std::string_view downloadProgressLabel = "更新下载进度";
inline constexpr std::string_view openDownloadFolder = "打开下载目录";
inline constexpr std::string_view downloadInBackground = "后台下载";
inline constexpr std::string_view later = "稍后";
inline constexpr std::string_view confirmInstallTitle = "重启并安装更新？";
// Asks the user to let running tasks finish first; it does not promise that the program waits for
// them.
inline constexpr std::string_view confirmInstallText =
    "更新会暂时断开手机连接。请先等待正在运行的任务结束，安装完成后应用会重新打开。";

// The settings dialog.
inline constexpr std::string_view settingsTitle = "设置";
inline constexpr std::string_view done = "完成";
inline constexpr std::string_view launchAtStartupTitle = "开机自动启动";
inline constexpr std::string_view launchAtStartupSubtitle =
    "开机登录后在后台运行，Windows 下静默最小化到托盘";
inline constexpr std::string_view launchAtStartupFailed =
    "开机自动启动未生效，请检查系统权限后重试";
inline constexpr std::string_view closeToTrayTitle = "关闭窗口时最小化到托盘";
// Quotes the tray menu's entry "退出", so it has to change along with `trayQuit`, or the hint names
// an entry the menu does not have.
inline constexpr std::string_view closeToTraySubtitle =
    "关闭后继续在后台保持连接；退出请使用托盘菜单中的“退出”";
inline constexpr std::string_view closeToTrayFailed = "关闭窗口设置未能保存，请重试";
inline constexpr std::string_view readingVersion = "正在读取版本…";
inline constexpr std::string_view viewUpdate = "查看更新";

// The connection management dialog.
inline constexpr std::string_view devicesTitle = "连接管理";
// With three devices, prefix, count and suffix join to "已配对设备（3）"; both brackets are full-width.
inline constexpr std::string_view pairedDevicesPrefix = "已配对设备（"; // the count, then "）"
inline constexpr std::string_view pairedDevicesSuffix = "）";
inline constexpr std::string_view readingDevices = "正在读取设备…";
inline constexpr std::string_view noPairedDevices = "暂无已配对设备";
inline constexpr std::string_view deviceOnline = "在线";
inline constexpr std::string_view deviceOffline = "离线";
inline constexpr std::string_view revokeDevice = "撤销设备";
inline constexpr std::string_view refreshPairingLink = "刷新配对链接";
inline constexpr std::string_view confirmRevokeTitle = "撤销设备？";
// For a device named A the whole reads "撤销「A」后，需要重新扫码连接。"; the suffix closes the quotation mark
// opened here.
inline constexpr std::string_view confirmRevokePrefix = "撤销「"; // the name, then the suffix
inline constexpr std::string_view confirmRevokeSuffix = "」后，需要重新扫码连接。";
inline constexpr std::string_view cancel = "取消";
inline constexpr std::string_view revoke = "撤销";
inline constexpr std::string_view revokeFailed = "撤销失败，请重试";
inline constexpr std::string_view refreshPairingFailed = "刷新配对链接失败，请稍后重试";
inline constexpr std::string_view androidPhone = "Android 手机";
// One label for phone and tablet, so it does not tell which of the two is connected.
inline constexpr std::string_view iosDevice = "iPhone / iPad";
inline constexpr std::string_view ohosPhone = "OpenHarmony 手机";
inline constexpr std::string_view windowsClient = "Windows 客户端";
inline constexpr std::string_view macosClient = "macOS 客户端";
inline constexpr std::string_view linuxClient = "Linux 客户端";
// Says just "phone" and names no platform, unlike the labels above it.
inline constexpr std::string_view otherPhone = "手机";

} // namespace brismal::desktop_texts
