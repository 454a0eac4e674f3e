#include "media/swap_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/transcode_internal.h"
#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"
#include "src/common/utf.h"
#include "src/gallery/gallery.h"
#include "src/settings/settings.h"

namespace ori {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "transcode-journal.json";
constexpr std::size_t kMaxJournalBytes = 64 * 1024;

std::string lossy(const fs::path& path) { return utf8_lossy(path.native()); }

// The journal's text, or none when it is missing. A FIFO, a device, a link or an oversized
// file is never read: it gives an error.
Result<std::optional<std::string>> read_journal(const fs::path& path) {
    auto text = read_small_file(path, kMaxJournalBytes, AT_FDCWD, Links::refuse);
    if (text) return std::optional<std::string>(std::move(*text));
    switch (text.error().kind) {
        case SmallFileError::missing: return std::optional<std::string>();
        case SmallFileError::not_regular: return fail("不是普通文件");
        case SmallFileError::too_large: return fail("文件过大");
        case SmallFileError::unreadable: break;
    }
    return fail(os_error_text(text.error().error));
}

// An absolute path that ends in an ordinary file name (not "." or "..").
bool absolute_file_path(const fs::path& path) {
    const fs::path name = path.filename();
    return !name.empty() && name != "." && name != ".." && path.is_absolute();
}

// Whether the folder holding `path` is `folder` or lies inside it, both made canonical.
bool parent_within(const fs::path& path, const fs::path& folder, bool exactly) {
    std::error_code ec;
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) return false;
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return false;
    auto p = parent.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p)
        if (p == parent.end() || *p != *b) return false;
    return !exactly || p == parent.end();
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Puts the files of the journal in order; false when a step failed and the journal must stay.
bool recover(const TranscodeJournal& journal) {
    const fs::path& source = journal.source;
    const fs::path temp = temp_output_path(source);
    std::error_code ec;
    if (journal.phase == TranscodeJournal::Phase::encoding) {
        // Killed while encoding: the output is incomplete and the source was never touched.
        if (regular(temp)) {
            fs::remove(temp, ec);
            if (ec) {
                log_line(fmt::format("[transcode] 删除中断的优化留下的临时文件失败: {}", os_error_text(ec)));
                return false;
            }
            log_line(fmt::format("[transcode] 已删除中断的优化留下的临时文件：{}", lossy(temp)));
        }
        return true;
    }

    const std::string name = source.filename().string();
    const bool has_source = present(source), has_temp = regular(temp), has_backup = present(journal.backup);
    if (has_temp && has_source) {
        // The swap had not begun: the source is untouched, the finished output is dropped.
        fs::remove(temp, ec);
        if (ec) {
            log_line(fmt::format("[transcode] 删除中断的优化留下的临时文件失败: {}", os_error_text(ec)));
            return false;
        }
        log_line(fmt::format("[transcode] 已撤销中断的替换：{}", lossy(source)));
    } else if (has_temp) {
        // The source is in the backup folder already: the new file takes its place.
        fs::rename(temp, source, ec);
        if (ec) {
            log_line(fmt::format("[transcode] 完成中断的替换失败: {}", os_error_text(ec)));
            return false;
        }
        remove_side_files(source.parent_path(), name);
        log_line(fmt::format("[transcode] 已完成中断的替换：{}，原件在 {}", lossy(source), lossy(journal.backup)));
    } else if (has_source) {
        // Both renames were done; the side files described the old file.
        if (has_backup) remove_side_files(source.parent_path(), name);
    } else if (has_backup) {
        // The new file is lost: the source comes back from the backup folder.
        fs::rename(journal.backup, source, ec);
        if (ec) {
            log_line(fmt::format("[transcode] 撤销中断的替换失败: {}", os_error_text(ec)));
            return false;
        }
        log_line(fmt::format("[transcode] 已撤销中断的替换：{}", lossy(source)));
    }
    sync_path(source.parent_path());
    sync_path(journal.backup.parent_path());
    return true;
}

}  // namespace

void sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Result<fs::path> transcode_journal_path(App app) {
    auto root = app.sh().app_local_data_dir();
    if (!root) return fail(root.error());
    return *root / kJournalName;
}

std::string serialize_transcode_journal(const TranscodeJournal& journal) {
    nlohmann::ordered_json j;
    j["phase"] = journal.phase == TranscodeJournal::Phase::encoding ? "encoding" : "swapping";
    j["source"] = journal.source.string();
    if (journal.phase == TranscodeJournal::Phase::swapping) j["backup"] = journal.backup.string();
    return j.dump();  // throws on a path that is not UTF-8
}

std::optional<TranscodeJournal> parse_transcode_journal(const std::string& text) {
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) return std::nullopt;
        TranscodeJournal journal;
        const auto phase = j.at("phase").get<std::string>();
        if (phase == "encoding")
            journal.phase = TranscodeJournal::Phase::encoding;
        else if (phase == "swapping")
            journal.phase = TranscodeJournal::Phase::swapping;
        else
            return std::nullopt;
        journal.source = j.at("source").get<std::string>();
        if (journal.phase == TranscodeJournal::Phase::swapping) journal.backup = j.at("backup").get<std::string>();
        return journal;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Status write_transcode_journal(App app, const TranscodeJournal& journal) {
    auto path = transcode_journal_path(app);
    if (!path) return fail(path.error());
    std::string text;
    try {
        text = serialize_transcode_journal(journal);
    } catch (const nlohmann::json::exception&) {
        return fail("路径不是有效的 UTF-8");
    }
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // Written whole beside the journal, flushed, then renamed over it: a kill leaves either
    // the old record or the new one.
    if (auto replaced = replace_file(*path, text, 0600); !replaced) return fail(os_error_text(replaced.error().error));
    return {};
}

void remove_transcode_journal(App app) {
    auto path = transcode_journal_path(app);
    if (!path) return;
    std::error_code ec;
    if (fs::remove(*path, ec)) sync_path(path->parent_path());
}

void recover_interrupted_transcode(App app) {
    auto path = transcode_journal_path(app);
    if (!path) return;
    auto text = read_journal(*path);
    if (!text) {
        log_line(fmt::format("[transcode] 无法读取优化恢复记录 {}: {}", lossy(*path), text.error()));
        return;
    }
    if (!*text) return;
    const auto journal = parse_transcode_journal(**text);
    if (!journal || !absolute_file_path(journal->source) ||
        (journal->phase == TranscodeJournal::Phase::swapping && !absolute_file_path(journal->backup))) {
        log_line(fmt::format("[transcode] 优化恢复记录无效，已删除: {}", lossy(*path)));
        remove_transcode_journal(app);
        return;
    }
    auto gallery = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    auto backup = resolve_storage_dir(app, "backup", "备份目录");
    const bool inside =
        gallery && backup && parent_within(journal->source, *gallery, false) &&
        (journal->phase == TranscodeJournal::Phase::encoding || parent_within(journal->backup, *backup, true));
    if (!inside) {
        // Perhaps the storage folder is not there right now; the record waits for a later start.
        log_line(fmt::format("[transcode] 优化恢复记录中的文件不在壁纸或备份目录内，未处理: {}", lossy(*path)));
        return;
    }
    auto guard = lock_media_files();
    if (!guard || guard->poisoned()) return;
    if (recover(*journal)) remove_transcode_journal(app);
}

}  // namespace ori
