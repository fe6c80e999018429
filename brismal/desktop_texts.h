#pragma once

#include <string_view>

// What the desktop user reads, typed once.
namespace brismal::desktop_texts {

// The runtime's own failures (DesktopRuntimeException).
inline constexpr std::string_view runtimeClosed = "桌面服务已关闭";
inline constexpr std::string_view identityUnreadable = "无法读取本机连接身份，请检查系统安全存储";
inline constexpr std::string_view devicesUnreadable =
    "无法读取或保存已配对设备，请检查系统安全存储";
inline constexpr std::string_view noAppDataFolder = "无法确定本机应用数据目录";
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
inline constexpr std::string_view copiedPartOfCode = "匹配码未完整复制，请重新点击复制";
inline constexpr std::string_view clipboardFailed = "无法复制匹配码，请重试或扫描二维码";
inline constexpr std::string_view settingsAction = "设置";
inline constexpr std::string_view devicesAction = "设备";

} // namespace brismal::desktop_texts
