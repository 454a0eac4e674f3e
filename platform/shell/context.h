#pragma once
// The application context the shell is started with: identity, the configured windows, the
// security settings of the pages, the permission grant, the icon and the embedded page files.
// `config/build_app_context` fills it; the shell only reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ori::shell {

struct WindowSpec;

// An RGBA image, rows top to bottom, 4 bytes a pixel (red, green, blue, alpha).
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One embedded page file, stored Brotli-compressed.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/…"
    std::string_view mime_type;
    const std::uint8_t* data = nullptr;  // Brotli stream
    std::size_t size = 0;
};

struct PackageInfo {
    std::string name;         // "Oriselle"
    std::string version;      // "0.2.6"
    std::string authors;
    std::string description;
    std::string program_name;  // "morvelane"
};

struct ConfiguredWindow {
    std::string label;
    std::string page;
    std::string title;
    double width = 800, height = 600;
    std::optional<std::pair<double, double>> min_size;
    bool centered = false;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    bool skip_taskbar = false;
    std::string browser_args;
};

// A permission set: the names of the shell commands it lets a page call ("core:event|listen").
struct PermissionSet {
    std::string name;
    std::vector<std::string> commands;
};

struct Capability {
    std::vector<std::string> window_patterns;  // whole-label patterns, '*' = any run of characters
    bool local_pages_only = true;
    std::vector<PermissionSet> permissions;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<ConfiguredWindow> windows;
    std::string content_security_policy;
    // Scope patterns, e.g. "$APPLOCALDATA/wallpapers/**/*".
    std::vector<std::string> asset_scope;
    std::vector<Capability> capabilities;
    std::optional<Icon> default_window_icon;
    std::vector<EmbeddedAsset> assets;
    // 'sha256-…' sources of the embedded script files.
    std::vector<std::string> script_hashes;
    std::string dev_url;  // used only by development builds
};

}  // namespace ori::shell
