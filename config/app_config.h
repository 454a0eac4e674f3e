#pragma once
// The program's built-in configuration.
#include <memory>
#include <string_view>

#include "platform/shell/context.h"

namespace ori {

inline constexpr std::string_view kProductName = "Oriselle";
inline constexpr std::string_view kVersion = "0.2.6";
inline constexpr std::string_view kIdentifier = "com.morvelane.app";
// Additional browser arguments given to every web view of the program.
inline constexpr std::string_view webview_browser_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--autoplay-policy=no-user-gesture-required";

// Builds the application context from the embedded page table. Has no side effects.
std::shared_ptr<const shell::AppContext> build_app_context();

}  // namespace ori
