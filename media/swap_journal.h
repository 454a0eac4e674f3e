#pragma once
// The re-encode job's journal: a small file that says which files a job has in flight, written
// (and flushed to disk) before the temporary output is made and again before the file swap, and
// removed once the files are where they belong. After a kill, the next start reads it and
// finishes or undoes the swap, so the video is in the gallery under its own name.
#include <filesystem>
#include <optional>
#include <string>

#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

struct TranscodeJournal {
    enum class Phase { encoding, swapping };
    Phase phase = Phase::encoding;
    std::filesystem::path source;  // the gallery video, as the job names it
    std::filesystem::path backup;  // where the source goes; swapping only
};

// "transcode-journal.json" in the per-user local data folder.
Result<std::filesystem::path> transcode_journal_path(App app);
Status write_transcode_journal(App app, const TranscodeJournal& journal);
void remove_transcode_journal(App app);

std::string serialize_transcode_journal(const TranscodeJournal& journal);
std::optional<TranscodeJournal> parse_transcode_journal(const std::string& text);

// Start-up: when a journal is left, puts the files of the interrupted job in order and removes
// the journal. The journal is outside input: it must be a small regular file, and its paths
// must lie in the gallery and backup folders, or nothing is touched.
void recover_interrupted_transcode(App app);

// Flushes a file's data, or a folder's entries, to the disk; errors are ignored.
void sync_path(const std::filesystem::path& path);

}  // namespace ori
