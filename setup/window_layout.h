// What both window backends show and the sizes they share, so that the GTK
// and the Win32 window cannot drift apart. Texts are UTF-8; sizes are pixels
// at 96 DPI.
#pragma once

namespace model_setup::window_layout {

inline constexpr int WIDTH = 680;
inline constexpr int HEIGHT = 430;
inline constexpr int PADDING = 20;
// One step of the indeterminate bar's animation.
inline constexpr int ANIMATION_STEP_MS = 12;

inline constexpr const char* HEADING = "准备本地 AI 翻译模型";
inline constexpr const char* DESCRIPTION = "模型从国内魔搭下载，支持断点续传；主程序和桌面快捷方式已经安装完成。";
inline constexpr const char* LOG_GROUP_TITLE = "模型准备日志";
inline constexpr const char* CANCEL_BUTTON = "取消";

}  // namespace model_setup::window_layout
