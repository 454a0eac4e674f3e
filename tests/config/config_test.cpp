/*
 * Checks the application context the build produces: the main window's identity and settings, the
 * content security policy, the asset scope, the embedded assets, the script hashes, the icons and
 * the shell's command grants by window label, command and origin. Two helpers, a streaming Brotli
 * decoder and a whole-file reader, let each embedded asset be compared byte for byte with its file
 * in the build's dist directory. The last test builds a headless shell with one monitor and two
 * windows, then makes read-only page calls through it.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "platform/shell/permissions.h"
#include "platform/shell/testing/headless_shell.h"

namespace fs = std::filesystem;

namespace {

// Streams the whole asset through one decoder. The loop runs while the decoder reports that it
// needs more output space, and any other result ends it. A result other than success records a
// test failure tagged with the asset path, but the partial output is still returned, so the
// caller's comparison also reports the mismatch.
std::string decompress(const ori::shell::EmbeddedAsset& asset) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t available_in = asset.size;
    const std::uint8_t* next_in = asset.data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t chunk[65536];
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appends only the bytes written in this pass. If 1000 bytes were written, available_out
        // fell from 65536 to 64536, and 65536 - 64536 = 1000 bytes are appended.
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << asset.path;
    return out;
}

std::string read_all(const fs::path& p) {
    // Binary mode, so no line endings are translated. A missing file reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AppContext, IdentityAndMainWindow) {
    auto context = ori::build_app_context();
    EXPECT_EQ(context->product_name, "Oriselle");
    EXPECT_EQ(context->version, "0.2.6");
    EXPECT_EQ(context->identifier, "com.morvelane.app");
    EXPECT_EQ(context->package.name, "Oriselle");
    EXPECT_EQ(context->package.description, "Oriselle - Windows 动态壁纸工具");
    EXPECT_EQ(context->package.program_name, "morvelane");
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Oriselle");
    EXPECT_EQ(main.width, 860);
    EXPECT_EQ(main.height, 600);
    ASSERT_TRUE(main.min_size.has_value());
    EXPECT_EQ(*main.min_size, (std::pair{700.0, 500.0}));
    EXPECT_TRUE(main.centered);
    // The main window is configured to start hidden.
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.resizable && main.decorations && main.closable);
    EXPECT_EQ(main.browser_args, ori::webview_browser_args);
    // The window takes the shared argument list, and that list is pinned at 133 entries.
    EXPECT_EQ(ori::webview_browser_args.size(), 133u);
}

TEST(AppContext, ContentSecurityPolicyText) {
    EXPECT_EQ(ori::build_app_context()->content_security_policy,
              "default-src 'self'; "
              "img-src 'self' asset: http://asset.localhost https://asset.localhost; "
              "media-src 'self' asset: http://asset.localhost https://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' ipc: http://ipc.localhost");
}

TEST(AppContext, AssetScopePatterns) {
    EXPECT_EQ(ori::build_app_context()->asset_scope,
              (std::vector<std::string>{"$APPLOCALDATA/wallpapers/**/*", "$APPLOCALDATA/backup/**/*"}));
}

TEST(AppContext, EveryEmbeddedAssetDecompressesToTheBuiltFile) {
    auto context = ori::build_app_context();
    std::set<std::string> embedded;
    for (const auto& asset : context->assets) {
        embedded.insert(std::string(asset.path));
        // substr(1) drops the leading '/', so "/index.html" is compared with index.html directly
        // under the dist directory.
        EXPECT_EQ(decompress(asset), read_all(fs::path(ORISELLE_DIST_DIR) / std::string(asset.path).substr(1)))
            << asset.path;
    }
    EXPECT_TRUE(embedded.count("/index.html"));
    EXPECT_TRUE(embedded.count("/wallpaper.html"));
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ORISELLE_DIST_DIR))
        if (entry.is_regular_file()) ++files;
    // Every asset matches a built file, and the counts are equal. Together these tie the embedded
    // set to the files in the dist directory.
    EXPECT_EQ(files, context->assets.size());
}

TEST(AppContext, ScriptHashesOnePerScriptFile) {
    auto context = ori::build_app_context();
    std::size_t scripts = 0;
    for (const auto& asset : context->assets)
        if (std::string(asset.path).ends_with(".js")) ++scripts;
    // Expects exactly one hash for each asset path ending in ".js".
    EXPECT_EQ(context->script_hashes.size(), scripts);
    for (const auto& hash : context->script_hashes) {
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
        // 8 characters for the quote and "sha256-", 44 for the base64 of a 32-byte SHA-256 digest,
        // and 1 for the closing quote: 53 in all.
        EXPECT_EQ(hash.size(), 8u + 44u + 1u) << hash;
    }
}

TEST(AppContext, IconsFromOneSource) {
    auto context = ori::build_app_context();
    ASSERT_TRUE(context->default_window_icon.has_value());
    EXPECT_EQ(context->default_window_icon->width, 32u);
    EXPECT_EQ(context->default_window_icon->height, 32u);
    // 32 × 32 pixels × 4 bytes of RGBA = 4096.
    EXPECT_EQ(context->default_window_icon->rgba.size(), 4096u);
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"})
        EXPECT_TRUE(fs::file_size(fs::path(ORISELLE_ICONS_DIR) / name) > 0) << name;
    // The .ico holds the six program-icon sizes in order.
    std::string ico = read_all(fs::path(ORISELLE_ICONS_DIR) / "icon.ico");
    // A 6-byte ICO header plus six 16-byte directory entries: at least 102 bytes.
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    // Byte 4 is the low byte of the header's image count.
    EXPECT_EQ(static_cast<unsigned char>(ico[4]), 6);
    // In an ICO entry, a width byte of 0 means 256.
    const int sizes[] = {32, 16, 24, 48, 64, 0};
    // Entry i starts at offset 6 + 16 × i, and its first byte is the image width.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<unsigned char>(ico[6 + 16 * i]), sizes[i]);
}

TEST(PermissionGrant, WindowsAndOrigins) {
    auto context = ori::build_app_context();
    struct Case {
        const char* label;
        const char* command;
        bool local;
        bool allowed;
    };
    // Labels "main" and "warmup" must match exactly, so "mainx", "xmain" and "warmup2" are
    // refused. Any label starting with "wallpaper-", even with nothing after it, is granted. Every
    // non-local call is refused, and the window-changing and webview commands listed are refused
    // even for main.
    const Case cases[] = {
        {"main", "app|version", true, true},
        {"main", "dialog|open", true, true},
        {"main", "autostart|enable", true, true},
        {"wallpaper-x", "event|listen", true, true},
        {"wallpaper-x", "event|emit", true, true},
        {"warmup", "event|emit", true, true},
        {"wallpaper-", "event|listen", true, true},
        {"other", "event|listen", true, false},
        {"mainx", "app|version", true, false},
        {"xmain", "app|version", true, false},
        {"warmup2", "event|emit", true, false},
        {"main", "app|version", false, false},
        {"wallpaper-x", "event|listen", false, false},
        {"main", "window|hide", true, false},
        {"main", "window|set_size", true, false},
        {"main", "window|close", true, false},
        {"main", "webview|create_webview_window", true, false},
        {"wallpaper-x", "window|set_position", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ori::shell::shell_command_allowed(*context, c.label, c.command, c.local), c.allowed)
            << c.label << " " << c.command << " local=" << c.local;
}

// The page commands of the granted sets that only read, answered by a shell with this grant
// (the headless one answers them with the code of the GTK shell) for the granted windows.
TEST(PermissionGrant, ReadOnlyQueriesAndPathHelpersOfTheDefaultSetAnswer) {
    ori::shell::testing::HeadlessShell shell;
    shell.set_context(ori::build_app_context());
    shell.register_opener();
    // One monitor and a fixed app-local-data directory make the path answers predictable.
    shell.set_monitors({{"DP-1", 1920, 1080, 0, 0, 1.0}});
    shell.set_app_local_data_dir("/home/u/.local/share/com.morvelane.app");
    for (const char* label : {"main", "wallpaper-DP-1"}) {
        ori::shell::WindowSpec spec;
        // The label doubles as the title, which the check after the loop relies on.
        spec.label = label;
        spec.title = label;
        ASSERT_TRUE(shell.build_window(spec));
    }
    // Gives reveal_item_in_dir a real file to point at. The process id keeps parallel runs from
    // sharing the name.
    const fs::path file = fs::temp_directory_path() / ("oriselle-grant-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    struct Case {
        const char* command;
        std::string args;
        // Title and the monitor list are left unpinned because their answers differ by window or
        // by shell.
        std::string answer;  // empty: any success
    };
    const Case cases[] = {
        {"path|resolve_directory", R"({"directory":"appLocalData","path":"wallpapers"})",
         R"("/home/u/.local/share/com.morvelane.app/wallpapers")"},
        {"path|join", R"({"paths":["/a","b"]})", R"("/a/b")"},
        {"window|scale_factor", "{}", "1.0"},
        {"window|title", "{}", ""},
        {"opener|reveal_item_in_dir", nlohmann::json{{"path", file.string()}}.dump(), "null"},
        {"window|available_monitors", "{}", ""},
    };
    for (const char* label : {"main", "wallpaper-DP-1"})
        for (const auto& c : cases) {
            // Every case runs once from each window, so both labels must be answered successfully.
            auto answer = shell.simulate_page_call(label, c.command, c.args);
            EXPECT_TRUE(answer.ok) << label << " " << c.command << ": " << answer.payload;
            if (!c.answer.empty()) EXPECT_EQ(answer.payload, c.answer) << label << " " << c.command;
        }
    // The title call answers with the calling window's title as a JSON string.
    EXPECT_EQ(shell.simulate_page_call("main", "window|title", "{}").payload, R"("main")");
    fs::remove(file);
}
