#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

private:
    int fd_ = -1;
};

// One box: the offset of its payload (after the 8- or 16-byte header) and one past its end.
struct BoxRange {
    std::uint64_t payload = 0;
    std::uint64_t end = 0;
    bool operator==(const BoxRange&) const = default;
};

// Every box of type `wanted` (four bytes) in [start, end), reached through the containers moov,
// trak, mdia, minf and stbl, in file order; nesting deeper than 16 levels is not searched.
std::vector<BoxRange> find_boxes(const BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view wanted,
                                 unsigned depth);
// The bytes of [start, end); empty when the range is over 16 MiB or cannot be read whole.
std::vector<std::uint8_t> read_byte_range(const BoxFile& file, std::uint64_t start, std::uint64_t end);
// The sample numbers of an stss payload; empty when the payload is too short for its count.
std::vector<std::uint64_t> read_sync_samples(const BoxFile& file, std::uint64_t start, std::uint64_t end);

}  // namespace ori
