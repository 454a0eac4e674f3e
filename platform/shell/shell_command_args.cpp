/*
 * Reads the arguments of the shell's page commands out of a JSON object. Two small getters treat a
 * missing or wrongly typed member as absent. The dialog readers fill their structs from those
 * getters and fall back to the struct defaults. The opener readers return either the accepted
 * value or an error text that the shell passes back to the page as a rejection.
 */
#include "platform/shell/shell_command_args.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace ori::shell {

std::optional<std::string> text_arg(const PageArgs& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool bool_arg(const PageArgs& args, const char* key, bool fallback) {
    auto it = args.find(key);
    // A value that is not a JSON boolean, such as 1 or "true", yields the fallback and not a
    // conversion.
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

MessageDialogArgs message_dialog_args(const PageArgs& args) {
    MessageDialogArgs out;
    out.message = text_arg(args, "message").value_or("");
    out.title = text_arg(args, "title");
    // Any other kind, and also a missing or non-text kind, leaves the struct's default "info" in
    // place.
    if (auto kind = text_arg(args, "kind"); kind && (*kind == "warning" || *kind == "error")) out.kind = *kind;
    out.ok_label = text_arg(args, "okLabel");
    out.cancel_label = text_arg(args, "cancelLabel");
    return out;
}

FileDialogArgs file_dialog_args(const PageArgs& args) {
    FileDialogArgs out;
    out.title = text_arg(args, "title");
    out.multiple = bool_arg(args, "multiple", false);
    out.directory = bool_arg(args, "directory", false);
    out.default_path = text_arg(args, "defaultPath");
    out.can_create_directories = bool_arg(args, "canCreateDirectories", true);
    if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            FileFilter filter;
            filter.name = text_arg(f, "name").value_or("");
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
                for (const auto& e : *exts)
                    if (e.is_string() && !e.get<std::string>().empty()) filter.extensions.push_back(e.get<std::string>());
            // A filter is dropped when all of its extensions are missing, empty or not text, so no
            // filter with an empty extension list is ever passed on.
            if (!filter.extensions.empty()) out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

Result<std::string> opener_url_arg(const PageArgs& args) {
    auto url = text_arg(args, "url");
    if (!url) return fail("命令 opener|open_url 的参数 url 无效");
    // Any "with" member that is not null is refused, so only the system's default handler is ever
    // asked to open the URL.
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
        return fail("只能用系统默认程序打开链接");
    static constexpr std::array<std::string_view, 4> kAllowed{"mailto:", "tel:", "http://", "https://"};
    for (auto prefix : kAllowed) {
        if (url->size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            char c = (*url)[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == prefix[i];
        }
        if (same) return *url;
    }
    return fail("只能打开 mailto、tel、http 或 https 链接");
}

Result<std::string> reveal_path_arg(const PageArgs& args) {
    auto path = text_arg(args, "path");
    if (!path || path->empty()) return fail("命令 opener|reveal_item_in_dir 的参数 path 无效");
    // Only the first character decides whether the path is absolute. lstat then requires the item
    // to exist, and because lstat examines a symlink itself, a link whose target is missing still
    // passes.
    if (path->front() != '/') return fail(fmt::format("要显示的项目必须是绝对路径: {}", *path));
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) return fail(fmt::format("要显示的项目不存在: {}", *path));
    return *path;
}

std::string target_window_arg(const PageArgs& args, const std::string& caller) {
    auto label = text_arg(args, "label");
    // An empty label falls back to the calling window, just as a missing one does.
    return label && !label->empty() ? *label : caller;
}

std::string not_allowed_error(const std::string& command, const std::string& label) {
    return fmt::format("命令 {} 不允许窗口 {} 调用", command, label);
}

}  // namespace ori::shell
