#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ori {

// The keyframe-risk note of an MP4/M4V/MOV file, by reading its box structure; none when fine.
std::optional<std::string> check_keyframe_risk(const std::filesystem::path& path);

// ---- the box reader behind it ----

// A file opened for plain positioned reads; closed when it goes out of scope.
class BoxFile {
public:
    explicit BoxFile(const std::filesystem::path& path);
    ~BoxFile();
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Reads exactly `length` bytes at `offset`; false on a failed or short read.
    bool read_exact(std::uint64_t offset, void* buffer, std::size_t length) const;
    // Reads up to `length` bytes at `offset`; the count read, 0 at the end or on failure.
    std::size_t read_some(std::uint64_t offset, void* buffer, std::size_t length) const;

private:
    int fd_ = -1;
};

// One box: the offset of its payload (after the 8- or 16-byte header) and one past its end.
struct BoxRange {
    std::uint64_t payload = 0;
    std::uint64_t end = 0;
    bool operator==(const BoxRange&) const = default;
};

// Box headers read through a window of the file, so that a walk over many small boxes costs one
// read per window rather than one per box.
class BoxReader {
public:
    explicit BoxReader(const BoxFile& file) : file_(file) {}
    BoxReader(const BoxReader&) = delete;
    BoxReader& operator=(const BoxReader&) = delete;
    // The `length` bytes at `offset` (at most 16); null when the file does not hold them all.
    const std::uint8_t* bytes_at(std::uint64_t offset, std::size_t length);

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    const BoxFile& file_;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

// What a walk does after a box: look inside it (when it is one of the containers), go on after
// it, or end the whole walk.
enum class BoxStep { enter, skip, stop };

// Visits the boxes of [start, end) depth first in file order, entering the containers moov,
// trak, mdia, minf and stbl when the visitor asks for it. Nesting deeper than 16 levels below
// `depth` is not searched. The first box whose header makes no sense ends the walk of its level.
// Memory stays bounded by the nesting depth, whatever the number of boxes.
void walk_boxes(BoxReader& reader, std::uint64_t start, std::uint64_t end, unsigned depth,
                const std::function<BoxStep(std::string_view type, const BoxRange& box)>& visit);

// Every box of type `wanted` (four bytes) in [start, end), reached through the containers moov,
// trak, mdia, minf and stbl, in file order; nesting deeper than 16 levels is not searched.
std::vector<BoxRange> find_boxes(const BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view wanted,
                                 unsigned depth);
// The first box that find_boxes would answer; the walk ends there.
std::optional<BoxRange> find_first_box(BoxReader& reader, std::uint64_t start, std::uint64_t end,
                                       std::string_view wanted);
// The bytes of [start, end); empty when the range is over 16 MiB or cannot be read whole.
std::vector<std::uint8_t> read_byte_range(const BoxFile& file, std::uint64_t start, std::uint64_t end);
// The sample numbers of an stss payload; empty when the payload is too short for its count.
std::vector<std::uint64_t> read_sync_samples(const BoxFile& file, std::uint64_t start, std::uint64_t end);

}  // namespace ori
