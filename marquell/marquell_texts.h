#pragma once

// Texts of the shared protocol pieces that phones and people see, each typed once.
namespace marquell::texts {

// The error message of a turn Codex reports as failed.
inline constexpr const char* failedTurnMessage = "任务执行失败";
// The preview of a message of images only.
inline constexpr const char* imageMessage = "图片消息";
// The preview of a message of attachments only, or of a file list.
inline constexpr const char* attachmentMessage = "附件消息";
// The name of the default service tier.
inline constexpr const char* defaultTierName = "标准";

} // namespace marquell::texts
