/*
 * Holds the user-facing texts, nearly all in Chinese, as compile-time constants grouped by the
 * part of the program that shows them. Each is a view of a string literal, which lives as long as
 * the program, so the view can be handed around without copying or freeing. Because they are
 * inline, all sources that include the header share one definition. A few are only openings,
 * ending in a space or a comma, and read as a full line once the caller has joined the rest to
 * them.
 */
#pragma once

#include <string_view>

// What the desktop user reads on the home page's status line, typed once.
namespace brismal::desktop_texts {

// The runtime's own failures (DesktopRuntimeException).
inline constexpr std::string_view runtimeClosed = "桌面服务已关闭";
inline constexpr std::string_view identityUnreadable = "无法读取本机连接身份，请检查系统安全存储";
inline constexpr std::string_view devicesUnreadable =
    "无法读取或保存已配对设备，请检查系统安全存储";
inline constexpr std::string_view noAppDataFolder = "无法确定本机应用数据目录";
// Two rules share this one text: the folder must be absolute and it must stand on its own.
inline constexpr std::string_view acceptanceHomeNotAbsolute = "联调目录必须是独立的绝对路径";
inline constexpr std::string_view acceptanceHomeIsProduction = "联调目录不能使用正式运行目录";
inline constexpr std::string_view connectionNotReady = "连接尚未就绪，请稍后重试";
inline constexpr std::string_view pairingCodeUnreadable =
    "无法读取或保存匹配码，请检查系统安全存储";

// The controller's status texts.
inline constexpr std::string_view scanToConnect = "扫码连接";
inline constexpr std::string_view disconnectedRetrying = "连接已断开，正在重试…";
inline constexpr std::string_view startFailed = "桌面服务启动失败，请重试";
inline constexpr std::string_view pairingCodeFailed = "无法获取匹配码，请重试";

// The update state's status texts.
inline constexpr std::string_view versionUnreadable = "无法读取当前版本，请重新打开应用";
inline constexpr std::string_view checkingForUpdates = "正在检查更新…";
inline constexpr std::string_view newerVersionFound = "发现新版本 "; // followed by its version
inline constexpr std::string_view upToDate = "已是最新版本";
inline constexpr std::string_view checkFailed = "检查更新失败，请稍后重试";
inline constexpr std::string_view downloadingUpdate = "正在下载更新…";
inline constexpr std::string_view downloadFinished = "下载完成，可以重启安装";
// Covers a failed download and a failed check of the file alike, so the text does not tell which
// it was.
inline constexpr std::string_view downloadFailed = "下载或校验失败，请重试";

// The install hand-off's status texts.
inline constexpr std::string_view verifyingUpdate = "正在校验更新文件…";
inline constexpr std::string_view extractingUpdate = "正在解压更新文件，请稍候…";
inline constexpr std::string_view installWaiting = "安装已准备好，即将重启…";
inline constexpr std::string_view installReady = "安装已准备好，正在退出并重启…";
inline constexpr std::string_view installTimedOut = "安装准备超时，请重试或通过官网安装程序更新";
// Unlike the timeout text above, this one offers no retry and sends the user straight to the
// installer from the website.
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
// Keep the space at the end: joined to 2.1.0 it gives 当前版本 2.1.0, with no separator to be added by
// the caller.
inline constexpr std::string_view currentVersionPrefix = "当前版本 ";
inline constexpr std::string_view readingCurrentVersion = "正在读取当前版本…";
inline constexpr std::string_view preparingInstall = "正在准备安装…";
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
// Warns that the phone connection drops during the update and asks the user to let running tasks
// end first.
inline constexpr std::string_view confirmInstallText =
    "更新会暂时断开手机连接。请先等待正在运行的任务结束，安装完成后应用会重新打开。";

} // namespace brismal::desktop_texts
