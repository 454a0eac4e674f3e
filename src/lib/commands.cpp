// The command table: decodes the pages' JSON arguments, runs each command's worker inline,
// as a task, or as a task that awaits a blocking-pool job, and answers the call exactly once.
#include "src/lib/commands.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "media/transcode.h"
#include "src/gallery/gallery.h"
#include "src/lib/tray.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

// Raised before an import goes to the blocking pool and lowered by that job's continuation,
// whatever the outcome.
std::atomic<bool> import_running{false};

namespace {

using Json = nlohmann::json;
using Answer = Result<std::string>;  // JSON text of the reply, or the error text

// ---- argument decoding ----

const Json* find_arg(const shell::Invocation& call, const char* key) {
    // Arguments that are not an object (array, null or scalar) make every key read as missing.
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    // Points into call.args, so it lives as long as the call does.
    return it == call.args.end() ? nullptr : &*it;
}

std::string missing_arg(const shell::Invocation& call, const char* key) {
    return fmt::format("命令 {} 缺少参数 {}", call.command, key);
}

std::string invalid_arg(const shell::Invocation& call, const char* key, std::string_view expected) {
    return fmt::format("命令 {} 的参数 {} 无效: 需要{}", call.command, key, expected);
}

// Both error texts name the command and the key, so the reply says which argument was wrong.
Result<std::string> text_arg(const shell::Invocation& call, const char* key) {
    const Json* value = find_arg(call, key);
    if (!value) return fail(missing_arg(call, key));
    if (!value->is_string()) return fail(invalid_arg(call, key, "文本"));
    return value->get<std::string>();
}

// Strict typing: 0, 1 or "true" are refused.
Result<bool> bool_arg(const shell::Invocation& call, const char* key) {
    const Json* value = find_arg(call, key);
    if (!value) return fail(missing_arg(call, key));
    if (!value->is_boolean()) return fail(invalid_arg(call, key, "布尔值"));
    return value->get<bool>();
}

// Only a JSON integer: a number written with a fraction or an exponent is refused even when
// its value is whole.
Result<std::uint32_t> u32_arg(const shell::Invocation& call, const char* key) {
    const Json* value = find_arg(call, key);
    if (!value) return fail(missing_arg(call, key));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::string_view expected = "0 到 4294967295 之间的整数";
    // A non-negative parsed integer is held as unsigned, so 4294967295 passes here and 4294967296
    // is refused.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > kMax) return fail(invalid_arg(call, key, expected));
        return static_cast<std::uint32_t>(n);
    }
    // Integers held as signed land here. A negative one such as -1 is refused rather than wrapped
    // to 4294967295.
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return fail(invalid_arg(call, key, expected));
        return static_cast<std::uint32_t>(n);
    }
    // Floats, strings, booleans and null all end here.
    return fail(invalid_arg(call, key, expected));
}

// Missing and null both mean none.
Result<std::optional<std::string>> text_or_null_arg(const shell::Invocation& call, const char* key) {
    const Json* value = find_arg(call, key);
    // Callers hand the empty optional straight on, as the "no label" case.
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return fail(invalid_arg(call, key, "文本或 null"));
    return std::optional<std::string>{value->get<std::string>()};
}

// ---- answers ----

void answer(const shell::Invocation& call, const Answer& reply) {
    // resolve receives the reply's JSON text, and reject receives the error text unchanged.
    if (reply)
        call.responder->resolve(*reply);
    else
        call.responder->reject(reply.error());
}

// Commands that return no data answer with the JSON literal null on success.
Answer null_or_error(const Status& status) {
    if (!status) return fail(status.error());
    return std::string("null");
}

// A text that is not valid UTF-8 still answers, with U+FFFD in place of the bad bytes.
std::string json_text(const std::string& text) {
    // An indent of -1 makes the output compact, and ensure_ascii false keeps non-ASCII as UTF-8.
    // The result is a quoted JSON string, so C:\a becomes "C:\\a".
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs a task on the async runtime; a task that throws still answers its call.
void spawn_task(App app, const shell::Invocation& call, std::function<void(App, const shell::Invocation&)> body) {
    // The app, the call and the body are captured by value because the task runs after the
    // dispatcher has returned. A body that finishes without throwing must answer the call itself.
    app.sh().runtime().spawn([app, call, body = std::move(body)] {
        try {
            body(app, call);
        } catch (const std::exception& e) {
            call.responder->reject(fmt::format("命令 {} 执行异常: {}", call.command, e.what()));
        }
    });
}

// Awaits a blocking-pool job; `join_error` is the message template for a failed join.
template <class T>
void await_pool(App app, const shell::Invocation& call, std::function<Result<T>()> job,
                std::function<std::string(const T&)> to_json, std::string_view join_error,
                std::function<void()> after = nullptr) {
    // Copied into an owning string because the continuation runs later, when the caller's view may
    // no longer be valid.
    std::string join_template(join_error);
    // The outer Result fails when the job could not be run or joined; the inner one is the job's
    // own result.
    app.sh().runtime().spawn_blocking<Result<T>>(
        std::move(job), [call, to_json = std::move(to_json), join_template, after = std::move(after)](
                            Result<Result<T>> joined) {
            // Runs first on every path, so a flag such as import_running is cleared even when the
            // job failed.
            if (after) after();
            if (!joined) {
                // fmt::runtime is needed because the template is only known at run time; its {}
                // takes the join error.
                call.responder->reject(fmt::format(fmt::runtime(join_template), joined.error()));
                return;
            }
            // The job's own error is passed to the page unchanged.
            if (!*joined) {
                call.responder->reject(joined->error());
                return;
            }
            // The runtime swallows what a continuation throws; the call must still be answered.
            std::string reply;
            try {
                reply = to_json(**joined);
            } catch (const std::exception& e) {
                call.responder->reject(fmt::format("命令 {} 执行异常: {}", call.command, e.what()));
                return;
            }
            call.responder->resolve(std::move(reply));
        });
}

// ---- the commands ----

using Handler = void (*)(App, const shell::Invocation&);

void cmd_get_screens(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        // The call is answered only from the pool continuation, never by the task itself.
        await_pool<std::vector<ScreenInfo>>(
            app, call, [app] { return get_screens_task(app); },
            [](const std::vector<ScreenInfo>& screens) { return serialize_screen_list(screens); }, "任务调度失败: {}");
    });
}

// Runs inline on the calling thread, as do all handlers that are not wrapped in spawn_task.
void cmd_get_settings(App app, const shell::Invocation& call) {
    auto view = get_settings(app);
    if (!view) return answer(call, fail(view.error()));
    answer(call, serialize_settings_view(*view));
}

void cmd_list_gallery(App app, const shell::Invocation& call) {
    auto items = list_gallery(app);
    if (!items) return answer(call, fail(items.error()));
    answer(call, serialize_gallery_list(*items));
}

void cmd_add_wallpaper(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        auto source = text_arg(call, "source");
        if (!source) return answer(call, fail(source.error()));
        // A missing source answers before this point, so the flag is only raised when the job is
        // actually submitted.
        import_running.store(true);
        await_pool<GalleryItem>(
            app, call, [app, source = *source] { return gallery_import_task(app, source); },
            [](const GalleryItem& item) { return serialize_gallery_item(item); }, "导入任务调度失败: {}",
            [] { import_running.store(false); });
    });
}

// The arguments are decoded in order, and the first failure answers the call without reading the
// rest. Zero is accepted for each number here.
void cmd_optimize_start(App app, const shell::Invocation& call) {
    auto path = text_arg(call, "path");
    if (!path) return answer(call, fail(path.error()));
    auto width = u32_arg(call, "targetWidth");
    if (!width) return answer(call, fail(width.error()));
    auto height = u32_arg(call, "targetHeight");
    if (!height) return answer(call, fail(height.error()));
    auto fps_num = u32_arg(call, "fpsNum");
    if (!fps_num) return answer(call, fail(fps_num.error()));
    auto fps_den = u32_arg(call, "fpsDen");
    if (!fps_den) return answer(call, fail(fps_den.error()));
    // The probe can take long on a large file: it runs off the event loop, which answers later.
    optimize_start_async(app, *path, *width, *height, *fps_num, *fps_den,
                         [call](Status started) { answer(call, null_or_error(started)); });
}

// The directory is plain text, so it goes through json_text to reach the page as a quoted JSON
// string.
void cmd_get_backup_dir(App app, const shell::Invocation& call) {
    auto dir = get_backup_dir(app);
    if (!dir) return answer(call, fail(dir.error()));
    answer(call, json_text(*dir));
}

void cmd_unset_wallpaper(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        // Passes no label.
        answer(call, null_or_error(clear_wallpaper(app, std::nullopt)));
    });
}

// Reads the shared pause flag directly and replies with a bare JSON boolean.
void cmd_get_user_paused(App, const shell::Invocation& call) {
    answer(call, std::string(user_paused.load() ? "true" : "false"));
}

void cmd_set_user_paused(App app, const shell::Invocation& call) {
    auto paused = bool_arg(call, "paused");
    if (!paused) return answer(call, fail(paused.error()));
    answer(call, null_or_error(apply_user_pause(app, *paused)));
}

void cmd_get_tray_hosted(App app, const shell::Invocation& call) {
    answer(call, std::string(app.sh().tray_hosted() ? "true" : "false"));
}

// The main page's quit, for desktops where no tray shows the icon.
void cmd_quit_app(App app, const shell::Invocation& call) {
    // Answered before quit_program is called, so the call has its reply whatever the shutdown does
    // next.
    answer(call, std::string("null"));
    quit_program(app);
}

void cmd_optimize_cancel(App, const shell::Invocation& call) {
    // Only raises the shared cancel flag; the answer does not wait for any transcode to stop.
    transcode_cancel.store(true);
    answer(call, std::string("null"));
}

void cmd_migrate_storage(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        auto new_root = text_arg(call, "newRoot");
        if (!new_root) return answer(call, fail(new_root.error()));
        // Unlike an import, a migration raises no flag from this handler.
        await_pool<MigrateResult>(
            app, call, [app, root = *new_root] { return storage_migration_task(app, root); },
            [](const MigrateResult& result) { return serialize_migrate_result(result); }, "迁移任务调度失败: {}");
    });
}

void cmd_set_wallpaper_on(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        auto path = text_arg(call, "path");
        if (!path) return answer(call, fail(path.error()));
        // Missing and null both pass on as no label.
        auto label = text_or_null_arg(call, "label");
        if (!label) return answer(call, fail(label.error()));
        answer(call, null_or_error(apply_wallpaper(app, *path, *label)));
    });
}

// Runs inline, unlike setting or clearing a wallpaper.
void cmd_remove_wallpaper(App app, const shell::Invocation& call) {
    auto path = text_arg(call, "path");
    if (!path) return answer(call, fail(path.error()));
    answer(call, null_or_error(remove_wallpaper(app, *path)));
}

void cmd_unset_wallpaper_on(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        auto label = text_or_null_arg(call, "label");
        if (!label) return answer(call, fail(label.error()));
        answer(call, null_or_error(clear_wallpaper(app, *label)));
    });
}

void cmd_generate_thumbnail(App app, const shell::Invocation& call) {
    spawn_task(app, call, [](App app, const shell::Invocation& call) {
        auto path = text_arg(call, "path");
        if (!path) return answer(call, fail(path.error()));
        // Checked before any job is submitted, so no thumbnail job starts while migration_running
        // is set.
        if (migration_running.load()) return answer(call, fail("正在迁移存储位置，请稍候"));
        await_pool<std::string>(
            app, call, [app, path = *path] { return create_gallery_thumbnail(app, path); },
            [](const std::string& thumb) { return json_text(thumb); }, "封面任务调度失败: {}");
    });
}

void cmd_get_wallpaper_media(App app, const shell::Invocation& call) {
    auto label = text_arg(call, "label");
    if (!label) return answer(call, fail(label.error()));
    // Here the result goes straight to serialization, with no failure branch.
    answer(call, serialize_wallpaper_media(get_wallpaper_media(app, *label)));
}

void cmd_open_url_in_browser(App app, const shell::Invocation& call) {
    auto url = text_arg(call, "url");
    if (!url) return answer(call, fail(url.error()));
    // The scheme check happens inside open_url_in_browser below.
    answer(call, null_or_error(open_url_in_browser(app, *url)));
}

void cmd_delete_default_dirs(App app, const shell::Invocation& call) {
    answer(call, null_or_error(delete_default_dirs(app)));
}

void cmd_set_fullscreen_pause(App app, const shell::Invocation& call) {
    auto enabled = bool_arg(call, "enabled");
    if (!enabled) return answer(call, fail(enabled.error()));
    answer(call, null_or_error(set_fullscreen_pause(app, *enabled)));
}

void cmd_get_last_attach_error(App, const shell::Invocation& call) {
    auto error = get_last_attach_error();
    // Replies null when no attach error is recorded, and a JSON string otherwise.
    answer(call, error ? json_text(*error) : std::string("null"));
}

void cmd_open_path_in_explorer(App app, const shell::Invocation& call) {
    auto path = text_arg(call, "path");
    if (!path) return answer(call, fail(path.error()));
    answer(call, null_or_error(open_path_in_explorer(app, *path)));
}

const std::unordered_map<std::string, Handler>& command_table() {
    // Built on first use; a function-local static is initialised once, even under concurrent first
    // calls. Lookups are exact and case-sensitive.
    static const std::unordered_map<std::string, Handler> table{
        {"get_screens", &cmd_get_screens},
        {"get_settings", &cmd_get_settings},
        {"list_gallery", &cmd_list_gallery},
        {"add_wallpaper", &cmd_add_wallpaper},
        {"optimize_start", &cmd_optimize_start},
        {"get_backup_dir", &cmd_get_backup_dir},
        {"unset_wallpaper", &cmd_unset_wallpaper},
        {"get_user_paused", &cmd_get_user_paused},
        {"set_user_paused", &cmd_set_user_paused},
        {"optimize_cancel", &cmd_optimize_cancel},
        {"get_tray_hosted", &cmd_get_tray_hosted},
        {"quit_app", &cmd_quit_app},
        {"migrate_storage", &cmd_migrate_storage},
        {"set_wallpaper_on", &cmd_set_wallpaper_on},
        {"remove_wallpaper", &cmd_remove_wallpaper},
        {"unset_wallpaper_on", &cmd_unset_wallpaper_on},
        {"generate_thumbnail", &cmd_generate_thumbnail},
        {"get_wallpaper_media", &cmd_get_wallpaper_media},
        {"open_url_in_browser", &cmd_open_url_in_browser},
        {"delete_default_dirs", &cmd_delete_default_dirs},
        {"set_fullscreen_pause", &cmd_set_fullscreen_pause},
        {"get_last_attach_error", &cmd_get_last_attach_error},
        {"open_path_in_explorer", &cmd_open_path_in_explorer},
    };
    return table;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// true means a handler ran, though its answer may come later. false means the name is unknown, and
// the call is left unanswered here.
bool dispatch_command(App app, const shell::Invocation& call) {
    const auto& table = command_table();
    auto it = table.find(call.command);
    if (it == table.end()) return false;
    // Catches only what a handler throws before returning. Exceptions inside spawned tasks are
    // turned into rejections by spawn_task instead.
    try {
        it->second(app, call);
    } catch (const std::exception& e) {
        call.responder->reject(fmt::format("命令 {} 执行异常: {}", call.command, e.what()));
    }
    return true;
}

Status open_url_in_browser(App app, const std::string& url) {
    std::string lower = url;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool http = lower.size() >= 7 && starts_with(lower, "http://");
    bool https = lower.size() >= 8 && starts_with(lower, "https://");
    // Any other scheme, or a bare host with no scheme, is refused before the shell sees it.
    if (!http && !https) return fail("仅支持 http/https 链接");
    return app.sh().open_url(url);
}

Status open_path_in_explorer(App app, const std::string& path) {
    // The error_code overload makes a failed directory check count as "not a directory" instead of
    // throwing.
    std::error_code ec;
    // A NUL inside the text would cut the name short at the system call: no folder has such a name.
    if (path.empty() || path.find('\0') != std::string::npos ||
        !std::filesystem::is_directory(std::filesystem::path(path), ec))
        return fail("路径不是有效目录");
    // Only an existing directory gets this far.
    return app.sh().open_path(path);
}

}  // namespace ori
