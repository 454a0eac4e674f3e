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

constexpr unsigned kMaxDepth = 16;
constexpr std::uint64_t kMaxPayload = 0x1000000;  // 16 MiB
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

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

bool is_container(const char* type) {
    for (const char* c : {"moov", "trak", "mdia", "minf", "stbl"})
        if (std::memcmp(type, c, 4) == 0) return true;
    return false;
}

// The path for the log line, with sequences that are not UTF-8 replaced by U+FFFD.
std::string lossy_text(const fs::path& path) { return utf8_lossy(path.native()); }

struct NotedBox {
    std::uint64_t payload;
    std::uint64_t end;
    char type[4];
};

std::vector<std::uint64_t> parse_sync_sample_entries(const std::vector<std::uint8_t>& payload, std::uint32_t count) {
    std::vector<std::uint64_t> samples;
    samples.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) samples.push_back(be32(payload.data() + 8 + 4 * i));
    return samples;
}

}  // namespace

BoxFile::BoxFile(const fs::path& path) { fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

BoxFile::~BoxFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool BoxFile::read_exact(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (fd_ < 0) return false;
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<BoxRange> find_boxes(const BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view wanted,
                                 unsigned depth) {
    std::vector<BoxRange> found;
    if (depth > kMaxDepth || wanted.size() != 4) return found;

    // Each valid box is dealt with as soon as the walk has noted it: the answer is the same as
    // after a full walk, and a file of millions of tiny boxes costs no memory.
    std::uint64_t pos = start;
    while (pos <= end && end - pos >= 8) {
        std::uint8_t header[8];
        if (!file.read_exact(pos, header, sizeof header)) break;
        std::uint64_t size = be32(header);
        std::uint64_t header_end = pos + 8;
        if (size == 1) {
            std::uint8_t large[8];
            if (!file.read_exact(pos + 8, large, sizeof large)) break;
            size = be64(large);
            header_end = pos + 16;
        } else if (size == 0) {
            size = end - pos;
        }
        std::uint64_t box_end;
        if (__builtin_add_overflow(pos, size, &box_end)) break;
        if (box_end < header_end || size < 8 || box_end > end) break;
        NotedBox box{header_end, box_end, {}};
        std::memcpy(box.type, header + 4, 4);
        if (std::memcmp(box.type, wanted.data(), 4) == 0) {
            found.push_back(BoxRange{box.payload, box.end});
        } else if (is_container(box.type)) {
            auto inner = find_boxes(file, box.payload, box.end, wanted, depth + 1);
            found.insert(found.end(), inner.begin(), inner.end());
        }
        pos = box_end;
    }
    return found;
}

std::vector<std::uint8_t> read_byte_range(const BoxFile& file, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t length = end < start ? 0 : end - start;
    if (length > kMaxPayload) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (length > 0 && !file.read_exact(start, bytes.data(), bytes.size())) return {};
    return bytes;
}

std::vector<std::uint64_t> read_sync_samples(const BoxFile& file, std::uint64_t start, std::uint64_t end) {
    const auto payload = read_byte_range(file, start, end);
    if (payload.size() < 8) return {};
    const std::uint32_t count = be32(payload.data() + 4);
    if (payload.size() < 8 + 4 * std::uint64_t{count}) return {};
    return parse_sync_sample_entries(payload, count);
}

std::optional<std::string> check_keyframe_risk(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const BoxFile file(path);
    if (!file.is_open()) return std::nullopt;

    const auto moovs = find_boxes(file, 0, size, "moov", 0);
    if (moovs.empty()) return std::nullopt;
    const auto traks = find_boxes(file, moovs.front().payload, moovs.front().end, "trak", 0);

    for (const BoxRange& trak : traks) {
        auto first_box = [&](std::string_view type) -> std::optional<BoxRange> {
            auto boxes = find_boxes(file, trak.payload, trak.end, type, 0);
            if (boxes.empty()) return std::nullopt;
            return boxes.front();
        };

        const auto hdlr = first_box("hdlr");
        if (!hdlr) continue;
        const auto handler = read_byte_range(file, hdlr->payload, hdlr->end);
        if (handler.size() < 12 || std::memcmp(handler.data() + 8, "vide", 4) != 0) continue;

        const auto mdhd = first_box("mdhd");
        if (!mdhd) continue;
        const auto media_header = read_byte_range(file, mdhd->payload, mdhd->end);
        if (media_header.size() < 20) continue;
        std::uint64_t timescale, duration;
        if (media_header[0] == 1 && media_header.size() >= 32) {
            timescale = be32(media_header.data() + 20);
            duration = be64(media_header.data() + 24);
        } else {
            timescale = be32(media_header.data() + 12);
            duration = be32(media_header.data() + 16);
        }
        if (timescale == 0) continue;

        const auto stts = first_box("stts");
        if (!stts) continue;
        const auto times = read_byte_range(file, stts->payload, stts->end);
        if (times.size() < 8) continue;
        const std::uint32_t entries = be32(times.data() + 4);
        if (times.size() < 8 + 8 * std::uint64_t{entries} || entries == 0) continue;
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < entries; ++i) total = sat_add(total, be32(times.data() + 8 + 8 * i));
        if (total == 0) continue;

        const auto stss = first_box("stss");
        if (!stss) continue;  // without a sync-sample table every sample is a keyframe
        const auto sync = read_sync_samples(file, stss->payload, stss->end);
        if (sync.empty()) return "编码结构异常：整条视频没有关键帧";

        const std::uint64_t last = sync.back();
        if (last - 1 >= total) continue;  // also catches sample number 0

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

        const std::uint64_t duration_ms = sat_mul(duration, 1000) / timescale;
        const std::uint64_t last_ms = sat_mul(decode_time, 1000) / timescale;
        const std::uint64_t tail = last_ms > duration_ms ? 0 : duration_ms - last_ms;
        const std::uint64_t threshold = std::max<std::uint64_t>(3000, duration_ms / 4);
        if (tail <= threshold) return std::nullopt;

        log_line(fmt::format("[kfcheck] {}：样本 {}，关键帧 {}（最后 @{}ms），片尾 {}ms 无关键帧 → 判定异常",
                             lossy_text(path), total, sync.size(), last_ms, tail));
        const auto seconds = static_cast<std::uint64_t>(std::round(static_cast<double>(tail) / 1000.0));
        return fmt::format("编码结构异常：片尾约 {} 秒没有关键帧", seconds);
    }
    return std::nullopt;
}

}  // namespace ori
