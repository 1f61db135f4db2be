// The application context: the program's identity, its one popover window, what the page may call
// among the framework's commands, the updater's endpoint and key, the bundle's contents, the page's
// embedded files and the default window icon. Every value is a constant of the build; start-up
// builds the context once, on its own thread, and hands it to the framework. Pure: any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/version.h"
#include "framework/core/context.h"

namespace ordovane::app_context {

inline constexpr std::string_view kProductName = "Ordovane AI";
inline constexpr std::string_view kIdentifier = "cloud.kestova.ordovane-ai.desktop";
// The keychain service of the device token. The same text as the identifier, kept apart so that
// renaming one never moves the user's stored token.
inline constexpr std::string_view kKeychainService = "cloud.kestova.ordovane-ai.desktop";
inline constexpr std::string_view kPackageName = "ordovane-ai-desktop";
inline constexpr std::string_view kAuthors = "KESTOVA";
inline constexpr std::string_view kDescription = "Ordovane AI desktop tool";
// The configuration sets no version of its own: the package's, which is the build's one version.
inline constexpr std::string_view kVersion = ordovane::kVersion;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr double kMainWindowWidth = 400;
inline constexpr double kMainWindowHeight = 520;

inline constexpr uint32_t kIconSize = 512;

framework::WindowConfig main_window();
// One capability for window "main", the embedded page only: the core defaults, the defaults of the
// autostart, process and updater plug-ins, and the window's set-size.
framework::Capability capability();
// 512 × 512 RGBA, transparent corners.
framework::Icon default_window_icon();

// The page's files (generated from ui/ by the build).
framework::AssetTable ui_assets();

framework::Context build();

}  // namespace ordovane::app_context
