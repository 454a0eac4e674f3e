// Whether an MP4's last keyframe lies so far before the end that an endless loop would freeze on
// it. Reads only box headers and the small tables of the first moov; media data is never touched.
#include "src/kfcheck/kfcheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/utf.h"

namespace ori {
namespace fs = std::filesystem;

namespace {

// Bounds the nesting levels walk_boxes keeps. Its fixed array of levels is sized from this, so
// nesting costs neither recursion nor heap memory.
constexpr unsigned kMaxDepth = 16;
// Cap on any table that read_byte_range loads whole. A larger range reads as empty, and the
// callers treat that like a missing or malformed table.
constexpr std::uint64_t kMaxPayload = 0x1000000;  // 16 MiB
// The value every saturating helper returns on overflow, so an absurd product or sum stays huge
// instead of becoming small.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Box sizes and table fields are big-endian: the bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The high four bytes come first, so a 64-bit largesize of 00 00 00 01 00 00 00 00 yields 2^32.
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Absurd durations and deltas saturate instead of wrapping around.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// Only these five types are ever descended into. Any other box is passed over as a whole, even one
// that holds child boxes.
bool is_container(const char* type) {
    for (const char* c : {"moov", "trak", "mdia", "minf", "stbl"})
        if (std::memcmp(type, c, 4) == 0) return true;
    return false;
}

// The path for the log line, with sequences that are not UTF-8 replaced by U+FFFD.
std::string lossy_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Entries start after the 4-byte version/flags and the 4-byte count. The caller has already
// checked that the payload holds count entries; for example, a count of 3 needs at least 20 bytes.
std::vector<std::uint64_t> parse_sync_sample_entries(const std::vector<std::uint8_t>& payload, std::uint32_t count) {
    std::vector<std::uint64_t> samples;
    samples.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) samples.push_back(be32(payload.data() + 8 + 4 * i));
    return samples;
}

}  // namespace

// A failed open leaves fd_ negative, which is_open and both read methods check before touching the
// descriptor.
BoxFile::BoxFile(const fs::path& path) { fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

BoxFile::~BoxFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t BoxFile::read_some(std::uint64_t offset, void* buffer, std::size_t length) const {
    // An offset beyond what off_t can hold reads as nothing, so it is never cast to a negative
    // position.
    if (fd_ < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        // An interrupted read is retried, so a signal is not mistaken for the end of the file.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

bool BoxFile::read_exact(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (fd_ < 0) return false;
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // Checked on every pass because offset + done grows with each partial read.
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero from pread means the file ended before length bytes arrived, so a short file fails
        // the whole read.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const std::uint8_t* BoxReader::bytes_at(std::uint64_t offset, std::size_t length) {
    // Served from the current window when the whole range lies inside it. Otherwise the window is
    // refilled starting exactly at offset, so the headers that follow are likely to be in it too.
    if (offset >= window_start_ && offset - window_start_ + length <= window_length_)
        return window_.data() + (offset - window_start_);
    // kWindow is far larger than the at most 16 bytes asked for, so one refill covers many later
    // lookups.
    window_.resize(kWindow);
    window_start_ = offset;
    window_length_ = 0;
    // A short read near the end of the file still fills what the file holds.
    while (window_length_ < length) {
        const std::size_t got =
            file_.read_some(offset + window_length_, window_.data() + window_length_, kWindow - window_length_);
        // End of file or a failed read before length bytes: null. window_length_ still records
        // only what was read, so later hits are checked against that.
        if (got == 0) return nullptr;
        window_length_ += got;
    }
    return window_.data();
}

// Iterative rather than recursive. Each level keeps only its resume position and end, and the
// visitor decides per box whether to enter it, pass it or end the walk.
void walk_boxes(BoxReader& reader, std::uint64_t start, std::uint64_t end, unsigned depth,
                const std::function<BoxStep(std::string_view type, const BoxRange& box)>& visit) {
    // A depth already past the limit leaves nothing to search.
    if (depth > kMaxDepth) return;
    // One open range per nesting level: where the walk of that level goes on, and its end.
    struct Level {
        std::uint64_t pos;
        std::uint64_t end;
    };
    Level levels[kMaxDepth + 1];
    std::size_t top = 0;
    levels[0] = {start, end};
    // With depth 0 the stack can reach index 16, the last slot of levels. A larger depth leaves
    // that many fewer levels to enter.
    const std::size_t deepest = kMaxDepth - depth;
    for (;;) {
        Level& level = levels[top];
        const std::uint64_t pos = level.pos;
        // At least 8 bytes must remain for a header. Testing pos <= end first keeps the
        // subtraction from wrapping.
        bool valid = pos <= level.end && level.end - pos >= 8;
        std::uint64_t header_end = pos + 8, box_end = 0;
        char type[4] = {};
        if (valid) {
            const std::uint8_t* header = reader.bytes_at(pos, 8);
            valid = header != nullptr;
            if (valid) {
                std::uint64_t size = be32(header);
                std::memcpy(type, header + 4, 4);
                // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
                if (size == 1) {
                    const std::uint8_t* large = reader.bytes_at(pos + 8, 8);
                    valid = large != nullptr;
                    size = valid ? be64(large) : 0;
                    header_end = pos + 16;
                } else if (size == 0) {
                    // A size of 0 means the box runs to the end of the enclosing range.
                    size = level.end - pos;
                }
                // Rejects an overflowing end, a box smaller than its own header (for example
                // largesize 12 with a 16-byte header) and a box spilling past its parent. Any of
                // these ends this level.
                valid = valid && !__builtin_add_overflow(pos, size, &box_end) && box_end >= header_end && size >= 8 &&
                        box_end <= level.end;
            }
        }
        if (!valid) {
            // This level is done; its container's level goes on after the container.
            if (top == 0) return;
            --top;
            continue;
        }
        // Advanced before the visit, so that once an entered child level runs out, this level
        // resumes right after the box.
        level.pos = box_end;
        const BoxStep step = visit(std::string_view(type, 4), BoxRange{header_end, box_end});
        if (step == BoxStep::stop) return;
        // Entering pushes the box payload as a new level. For a non-container, or when the stack
        // is full, enter acts like skip.
        if (step == BoxStep::enter && is_container(type) && top < deepest) levels[++top] = {header_end, box_end};
    }
}

std::vector<BoxRange> find_boxes(const BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view wanted,
                                 unsigned depth) {
    std::vector<BoxRange> found;
    // A name that is not four bytes long can never equal a box type, so the result is empty
    // without reading anything.
    if (wanted.size() != 4) return found;
    // A reader of its own, so this search shares no window with any other reader.
    BoxReader reader(file);
    walk_boxes(reader, start, end, depth, [&](std::string_view type, const BoxRange& box) {
        if (type != wanted) return BoxStep::enter;
        found.push_back(box);  // a wanted box is not entered, even when it is a container
        return BoxStep::skip;
    });
    return found;
}

std::optional<BoxRange> find_first_box(BoxReader& reader, std::uint64_t start, std::uint64_t end,
                                       std::string_view wanted) {
    std::optional<BoxRange> found;
    if (wanted.size() != 4) return found;
    // Depth 0 gives the search the full 16 levels.
    walk_boxes(reader, start, end, 0, [&](std::string_view type, const BoxRange& box) {
        if (type != wanted) return BoxStep::enter;
        found = box;
        return BoxStep::stop;
    });
    return found;
}

std::vector<std::uint8_t> read_byte_range(const BoxFile& file, std::uint64_t start, std::uint64_t end) {
    // A reversed range counts as empty. A zero-length range returns an empty vector without
    // reading, the same result as a failure.
    const std::uint64_t length = end < start ? 0 : end - start;
    if (length > kMaxPayload) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (length > 0 && !file.read_exact(start, bytes.data(), bytes.size())) return {};
    return bytes;
}

std::vector<std::uint64_t> read_sync_samples(const BoxFile& file, std::uint64_t start, std::uint64_t end) {
    const auto payload = read_byte_range(file, start, end);
    // Needs at least the 4-byte version/flags and the 4-byte entry count.
    if (payload.size() < 8) return {};
    const std::uint32_t count = be32(payload.data() + 4);
    // Widened to 64 bits so that 4 * count cannot wrap; a count of 0xFFFFFFFF would need about 16
    // GiB, which the size cap already rules out.
    if (payload.size() < 8 + 4 * std::uint64_t{count}) return {};
    return parse_sync_sample_entries(payload, count);
}

namespace {

// The first hdlr, mdhd, stts and stss of a trak, found in one walk.
struct TrackTables {
    // Each slot stays empty when its box is absent from the trak.
    std::optional<BoxRange> hdlr, mdhd, stts, stss;
};

// Walks from the trak payload, entering mdia, minf and stbl, and stops early once all four tables
// are found.
TrackTables find_track_tables(BoxReader& reader, const BoxRange& trak) {
    TrackTables t;
    walk_boxes(reader, trak.payload, trak.end, 0, [&](std::string_view type, const BoxRange& box) {
        std::optional<BoxRange>* slot = type == "hdlr"   ? &t.hdlr
                                        : type == "mdhd" ? &t.mdhd
                                        : type == "stts" ? &t.stts
                                        : type == "stss" ? &t.stss
                                                         : nullptr;
        if (!slot) return BoxStep::enter;
        // Only the first box of a type is kept; later duplicates are ignored.
        if (!*slot) *slot = box;
        // A found table is passed over rather than entered.
        return t.hdlr && t.mdhd && t.stts && t.stss ? BoxStep::stop : BoxStep::skip;
    });
    return t;
}

// The verdict of one trak: none when the trak does not decide and the next one is looked at.
std::optional<std::optional<std::string>> check_track(const BoxFile& file, BoxReader& reader, const BoxRange& trak,
                                                      const fs::path& path) {
    // Each table is checked in turn below. Any that is missing or too short makes this trak
    // undecided, and the walk moves on to the next trak.
    const TrackTables tables = find_track_tables(reader, trak);

    if (!tables.hdlr) return std::nullopt;
    const auto handler = read_byte_range(file, tables.hdlr->payload, tables.hdlr->end);
    // The handler type sits at payload offset 8, after version/flags and pre_defined. A trak that
    // is not video never decides.
    if (handler.size() < 12 || std::memcmp(handler.data() + 8, "vide", 4) != 0) return std::nullopt;

    if (!tables.mdhd) return std::nullopt;
    const auto media_header = read_byte_range(file, tables.mdhd->payload, tables.mdhd->end);
    if (media_header.size() < 20) return std::nullopt;
    std::uint64_t timescale, duration;
    // Version 1 uses 64-bit creation and modification times, which puts timescale at 20 and a
    // 64-bit duration at 24. Otherwise the version 0 offsets 12 and 16 apply, including for a
    // version 1 payload shorter than 32 bytes.
    if (media_header[0] == 1 && media_header.size() >= 32) {
        timescale = be32(media_header.data() + 20);
        duration = be64(media_header.data() + 24);
    } else {
        timescale = be32(media_header.data() + 12);
        duration = be32(media_header.data() + 16);
    }
    // A timescale of zero would divide by zero in the millisecond conversions below.
    if (timescale == 0) return std::nullopt;

    if (!tables.stts) return std::nullopt;
    const auto times = read_byte_range(file, tables.stts->payload, tables.stts->end);
    if (times.size() < 8) return std::nullopt;
    const std::uint32_t entries = be32(times.data() + 4);
    // Each stts entry is 8 bytes: a sample count, then a delta. An empty table does not decide.
    if (times.size() < 8 + 8 * std::uint64_t{entries} || entries == 0) return std::nullopt;
    std::uint64_t total = 0;
    // total is the number of samples. For example, the entries (100, 512) and (1, 1024) give 101.
    for (std::uint64_t i = 0; i < entries; ++i) total = sat_add(total, be32(times.data() + 8 + 8 * i));
    if (total == 0) return std::nullopt;

    if (!tables.stss) return std::nullopt;  // without a sync-sample table every sample is a keyframe
    const auto sync = read_sync_samples(file, tables.stss->payload, tables.stss->end);
    // An stss that is empty, unreadable or shorter than its count also yields an empty list, and
    // each of these gets this verdict.
    if (sync.empty()) return std::optional<std::string>("编码结构异常：整条视频没有关键帧");

    // Sample numbers start at 1, and the last entry of the table is taken as the last keyframe.
    const std::uint64_t last = sync.back();
    if (last - 1 >= total) return std::nullopt;  // also catches sample number 0

    // For each run, before counts the samples of the earlier runs and units sums their durations.
    // Sample n then decodes at units + (n-1-before)*delta. With runs (100, 512) and (50, 1024) and
    // last = 120, the second run gives 51200 + 19*1024 = 70656.
    std::uint64_t before = 0, units = 0, decode_time = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t count = be32(times.data() + 8 + 8 * i);
        const std::uint64_t delta = be32(times.data() + 12 + 8 * i);
        if (before + count >= last) {
            decode_time = sat_add(units, sat_mul(last - 1 - before, delta));
            break;
        }
        before += count;
        units = sat_add(units, sat_mul(count, delta));
    }

    // Truncating integer milliseconds: a duration of 600000 at timescale 30000 gives 20000 ms.
    const std::uint64_t duration_ms = sat_mul(duration, 1000) / timescale;
    const std::uint64_t last_ms = sat_mul(decode_time, 1000) / timescale;
    // A keyframe at or after the stated duration counts as no tail at all.
    const std::uint64_t tail = last_ms > duration_ms ? 0 : duration_ms - last_ms;
    // For example, a 20000 ms clip gets a threshold of 5000. A last keyframe at 12000 leaves a
    // tail of 8000, which is flagged. A tail exactly at the threshold passes.
    const std::uint64_t threshold = std::max<std::uint64_t>(3000, duration_ms / 4);
    // An engaged but empty verdict: this trak decides that the file is fine.
    if (tail <= threshold) return std::optional<std::string>();

    log_line(fmt::format("[kfcheck] {}：样本 {}，关键帧 {}（最后 @{}ms），片尾 {}ms 无关键帧 → 判定异常",
                         lossy_text(path), total, sync.size(), last_ms, tail));
    // Rounded to the nearest second: 8000 ms gives 8, and 2500 ms gives 3.
    const auto seconds = static_cast<std::uint64_t>(std::round(static_cast<double>(tail) / 1000.0));
    return std::optional<std::string>(fmt::format("编码结构异常：片尾约 {} 秒没有关键帧", seconds));
}

}  // namespace

std::optional<std::string> check_keyframe_risk(const fs::path& path) {
    std::error_code ec;
    // The file size bounds the top-level walk. Any error from the size query means no verdict.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const BoxFile file(path);
    if (!file.is_open()) return std::nullopt;
    BoxReader reader(file);

    // Only the first moov is examined; find_first_box stops the walk there.
    const auto moov = find_first_box(reader, 0, size, "moov");
    if (!moov) return std::nullopt;

    // The traks are taken one by one as the walk of the moov meets them; the first that decides ends it.
    std::optional<std::string> answer;
    walk_boxes(reader, moov->payload, moov->end, 0, [&](std::string_view type, const BoxRange& box) {
        if (type != "trak") return BoxStep::enter;
        auto verdict = check_track(file, reader, box, path);
        // A trak that does not decide is passed over, not entered, so the walk goes on with its
        // next sibling.
        if (!verdict) return BoxStep::skip;
        answer = std::move(*verdict);
        return BoxStep::stop;
    });
    // Empty when no trak decided, or when the moov holds no trak.
    return answer;
}

}  // namespace ori
