// The keyframe-risk check on small box structures written by the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/kfcheck/kfcheck.h"

namespace ori {
namespace {
namespace fs = std::filesystem;

// Writes the low 32 bits of v as four big-endian bytes, the way box headers store their numbers;
// higher bits are dropped, so 0x1'2345'6789 gives the bytes 23 45 67 89.
std::string u32(std::uint64_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return out;
}

// Big-endian 64-bit value as the high half followed by the low half, as in the large-size header
// and the version-1 mdhd fields.
std::string u64(std::uint64_t v) { return u32(v >> 32) + u32(v & 0xFFFFFFFFu); }

// The 32-bit size counts the 8-byte header plus the payload, so box("free", "") is exactly 8
// bytes; payloads of 4 GiB or more would not fit this form.
std::string box(std::string_view type, const std::string& payload) {
    return u32(8 + payload.size()) + std::string(type) + payload;
}

// A size field of 1 says the real size follows the type as 64 bits, so the header is 16 bytes and
// the 64-bit size counts all of it.
std::string box64(std::string_view type, const std::string& payload) {
    return u32(1) + std::string(type) + u64(16 + payload.size()) + payload;
}

// Recipe for one trak. stts lists (sample count, ticks per sample) runs; stss holds 1-based sync
// sample numbers and no stss box is written when it is empty; stss_raw is appended as given, after
// any stss built from the list.
struct Track {
    std::string handler = "vide";
    std::uint32_t timescale = 1000;
    std::uint64_t duration = 10'000;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // (count, delta)
    std::optional<std::vector<std::uint32_t>> stss;
    int mdhd_version = 0;
    std::optional<std::string> stss_raw;  // a whole stss box, as bytes
};

// Version 1 gives a 36-byte payload with 64-bit times and duration. Version 0 gives 24 bytes with
// 32-bit fields, so a duration above 32 bits is cut here.
std::string mdhd(const Track& t) {
    if (t.mdhd_version == 1)  // creation and modification times are garbage on purpose
        return box("mdhd", u32(0x01000000) + u64(0xDEADBEEFCAFEF00Dull) + u64(0x0123456789ABCDEFull) +
                               u32(t.timescale) + u64(t.duration) + u32(0));
    return box("mdhd", u32(0) + u32(0xAAAAAAAA) + u32(0xBBBBBBBB) + u32(t.timescale) +
                           u32(static_cast<std::uint32_t>(t.duration)) + u32(0));
}

// Payload: version and flags 0, the entry count, then one 32-bit sample number per entry.
std::string stss_box(const std::vector<std::uint32_t>& samples) {
    std::string payload = u32(0) + u32(samples.size());
    for (auto s : samples) payload += u32(s);
    return box("stss", payload);
}

// Builds trak > mdia > (mdhd, hdlr, minf > stbl) with zero-filled tkhd and vmhd and an stsd that
// has no entries, so the track is described only by its handler, timescale, duration and the time
// and sync tables.
std::string trak(const Track& t) {
    std::string stts = u32(0) + u32(t.stts.size());
    for (auto [count, delta] : t.stts) stts += u32(count) + u32(delta);
    std::string stbl = box("stsd", u32(0) + u32(0)) + box("stts", stts);
    if (t.stss) stbl += stss_box(*t.stss);
    if (t.stss_raw) stbl += *t.stss_raw;
    // hdlr payload: version and flags, a zero field, the four-byte handler type, 12 reserved bytes
    // and an empty name ending in its NUL.
    const std::string hdlr = box("hdlr", u32(0) + u32(0) + t.handler + std::string(12, '\0') + '\0');
    return box("trak", box("tkhd", std::string(84, '\0')) +
                           box("mdia", mdhd(t) + hdlr + box("minf", box("vmhd", std::string(12, '\0')) +
                                                                       box("stbl", stbl))));
}

// A zero-filled mvhd comes first, then the traks in the order given; an empty list yields a moov
// with no tracks.
std::string moov(const std::vector<Track>& tracks) {
    std::string payload = box("mvhd", std::string(100, '\0'));
    for (const auto& t : tracks) payload += trak(t);
    return box("moov", payload);
}

// A file type box that opens most test files; the check's answers depend on the moov.
const std::string kFtyp = box("ftyp", "isom" + u32(0x200) + "isomiso2avc1mp41");

// One sample per millisecond, so sample k decodes at k - 1 ms.
Track per_ms(std::uint64_t duration_ms, std::uint32_t last_sync_ms) {
    // With last_sync_ms 5000, stss holds {1, 5001}; at timescale 1000 with one tick per sample,
    // sample 5001 decodes at 5000 ms.
    Track t;
    t.duration = duration_ms;
    t.stts = {{static_cast<std::uint32_t>(duration_ms), 1}};
    t.stss = std::vector<std::uint32_t>{1, last_sync_ms + 1};
    return t;
}

// 100 samples of 100 ms: 10 s in all.
Track ten_seconds(std::vector<std::uint32_t> sync) {
    // Uses the default timescale 1000 and duration 10000: sample k decodes at (k - 1) × 100 ms, so
    // sync sample 51 sits at 5000 ms and leaves a 5000 ms tail.
    Track t;
    t.stts = {{100, 100}};
    t.stss = std::move(sync);
    return t;
}

// Each test gets its own fresh temporary directory, removed again after the test.
class KfcheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ori-kfcheck-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the string's own buffer and returns null on failure,
        // so the pattern becomes the directory's path.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writing truncates first, so a later write under the same name replaces the earlier bytes;
    // check() relies on this by always using "clip.mp4".
    fs::path write(const std::string& bytes, const std::string& name = "clip.mp4") {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    std::optional<std::string> check(const std::string& bytes) { return check_keyframe_risk(write(bytes)); }

    fs::path dir;
};

const std::string kNoKeyframes = "编码结构异常：整条视频没有关键帧";
std::string tail_text(int seconds) { return fmt::format("编码结构异常：片尾约 {} 秒没有关键帧", seconds); }

// The cases expect a risk when the tail exceeds max(3000, duration / 4) in whole milliseconds:
// 12003 / 4 gives 3000, 12004 / 4 gives 3001. The reported seconds are rounded half away from
// zero.
TEST_F(KfcheckTest, TailAgainstThreshold) {
    struct Case {
        std::uint64_t duration_ms;
        std::uint32_t last_sync_ms;
        std::optional<int> seconds;
    } cases[] = {
        {10'000, 5'000, 5},       // tail 5000 > 3000
        {10'000, 7'000, {}},      // tail 3000: not strictly greater
        {10'000, 6'500, 4},       // 3.5 s rounds away from zero
        {10'000, 6'999, 3},       // 3001 ms
        {60'000, 45'000, {}},     // threshold a quarter: 15000
        {60'000, 44'999, 15},     // 15001 ms
        {12'003, 9'003, {}},      // threshold still 3000
        {12'003, 9'002, 3},       // 3001 ms
        {12'004, 9'003, {}},      // threshold 3001
        {12'004, 9'002, 3},       // 3002 ms
        {10'000, 0, 10},          // only the first frame is a keyframe
    };
    // An mdat after the moov is appended so the moov is not the last box in the file.
    for (const auto& c : cases) {
        const auto answer = check(kFtyp + moov({per_ms(c.duration_ms, c.last_sync_ms)}) + box("mdat", "xxxx"));
        if (c.seconds)
            EXPECT_EQ(answer, tail_text(*c.seconds)) << c.duration_ms << " / " << c.last_sync_ms;
        else
            EXPECT_EQ(answer, std::nullopt) << c.duration_ms << " / " << c.last_sync_ms;
    }
    // Sync at sample 51 means 5000 ms and a 5000 ms tail; sample 71 means 7000 ms and a 3000 ms
    // tail, which is not above 3000; sample 66 means 6500 ms, a 3500 ms tail rounded to 4.
    EXPECT_EQ(check(kFtyp + moov({ten_seconds({1, 51})})), tail_text(5));
    EXPECT_EQ(check(kFtyp + moov({ten_seconds({1, 71})})), std::nullopt);
    EXPECT_EQ(check(kFtyp + moov({ten_seconds({1, 66})})), tail_text(4));
}

// A risky file prints one line naming the path, sample count, keyframe count, last keyframe time
// and tail; a file without risk prints nothing.
TEST_F(KfcheckTest, RiskIsLoggedOnce) {
    const fs::path path = write(kFtyp + moov({ten_seconds({1, 51})}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_keyframe_risk(path), tail_text(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              fmt::format("[kfcheck] {}：样本 100，关键帧 2（最后 @5000ms），片尾 5000ms 无关键帧 → 判定异常\n",
                          path.string()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(kFtyp + moov({ten_seconds({1, 71})})), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With 500 ms then 100 ms runs, sample 10 decodes at 9 × 500 = 4500 ms, and its 5500 ms tail
// rounds to 6.
TEST_F(KfcheckTest, DecodeTimeWalksTheTimeTable) {
    // 10 samples of 500 ms, then 50 of 100 ms: 10 s. Sample 31 decodes at 5000 + 20 * 100.
    Track t;
    t.stts = {{10, 500}, {50, 100}};
    t.stss = std::vector<std::uint32_t>{1, 31};
    EXPECT_EQ(check(kFtyp + moov({t})), std::nullopt);  // tail 3000
    t.stss = std::vector<std::uint32_t>{1, 10};         // 4500 ms: tail 5500
    EXPECT_EQ(check(kFtyp + moov({t})), tail_text(6));
}

// Version 1 at 90 kHz: 900000 ticks make 10 s and 9000 ticks make 100 ms, so sync 51 at 450000
// ticks is again 5000 ms.
TEST_F(KfcheckTest, MdhdLayouts) {
    Track v1 = ten_seconds({1, 51});
    v1.mdhd_version = 1;
    v1.timescale = 90'000;
    v1.duration = 900'000;
    v1.stts = {{100, 9'000}};
    EXPECT_EQ(check(kFtyp + moov({v1})), tail_text(5));

    // A version byte of 1 with only 24 bytes: the short layout.
    Track t = ten_seconds({1, 51});
    // Version byte 1 but the 24-byte version-0 field sizes; the two 7s fill the time fields.
    std::string payload = u32(0x01000000) + u32(7) + u32(7) + u32(1000) + u32(10'000) + u32(0);
    std::string file = kFtyp + moov({t});
    const std::string old = mdhd(t);
    // The handmade payload is as long as the generated one, 24 bytes, so every enclosing box size
    // stays correct after the splice.
    file.replace(file.find(old), old.size(), box("mdhd", payload));
    EXPECT_EQ(check(file), tail_text(5));

    // Timescale 0 or a payload under 20 bytes: the track is skipped.
    t.timescale = 0;
    // With timescale 0 the only track is skipped, and a file without a usable track carries no
    // risk.
    EXPECT_EQ(check(kFtyp + moov({t})), std::nullopt);
}

// Each case wraps the same moov, with a sync at 5000 ms or 7000 ms, in different surrounding
// boxes.
TEST_F(KfcheckTest, BoxWalkHandlesPlacementAndSizes) {
    const std::string risky = moov({ten_seconds({1, 51})});
    const std::string fine = moov({ten_seconds({1, 71})});
    // moov after the media data; only the first moov counts.
    EXPECT_EQ(check(kFtyp + box("mdat", std::string(5000, 'm')) + risky), tail_text(5));
    // The moov without risk comes first, so the risky second moov is never consulted.
    EXPECT_EQ(check(kFtyp + fine + risky), std::nullopt);
    // A 64-bit size before the moov is stepped over.
    EXPECT_EQ(check(kFtyp + box64("mdat", std::string(3000, 'm')) + risky), tail_text(5));
    // Size 0: the box runs to the end of the file.
    EXPECT_EQ(check(kFtyp + u32(0) + risky.substr(4)), tail_text(5));
    // Sizes 1..7 or past the end stop the walk: what lies behind is not seen.
    for (std::uint32_t bad : {2u, 7u, 0x7FFFFFFFu})
        EXPECT_EQ(check(kFtyp + u32(bad) + "free" + risky), std::nullopt) << bad;
    // Boxes before the bad one are still used.
    EXPECT_EQ(check(kFtyp + risky + u32(3) + "junk"), tail_text(5));
    // A box whose 64-bit size is too small for its own header.
    EXPECT_EQ(check(kFtyp + u32(1) + "free" + u64(12) + risky), std::nullopt);
    // Truncated file.
    EXPECT_EQ(check(kFtyp + risky.substr(0, risky.size() - 10)), std::nullopt);
}

// The first video track with a usable sync table decides. Sound tracks and tracks whose table is
// missing, names sample 0 or names a sample past the last are passed over. An empty table counts
// as "no keyframes".
TEST_F(KfcheckTest, TrackChoice) {
    Track audio = ten_seconds({1, 2});
    audio.handler = "soun";
    Track no_stss = ten_seconds({});
    no_stss.stss.reset();
    Track sync_zero = ten_seconds({1, 0});
    Track sync_beyond = ten_seconds({1, 101});
    const Track risky = ten_seconds({1, 51});
    const Track fine = ten_seconds({1, 71});
    struct Case {
        const char* what;
        std::vector<Track> tracks;
        std::optional<std::string> expected;
    } cases[] = {
        {"audio first, video decides", {audio, risky}, tail_text(5)},
        {"audio ignored", {audio, fine}, std::nullopt},
        {"video without stss: next one looked at", {no_stss, risky}, tail_text(5)},
        {"without stss alone", {no_stss}, std::nullopt},
        {"sync 0 skips the track", {sync_zero, risky}, tail_text(5)},
        {"sync beyond the samples skips", {sync_beyond, risky}, tail_text(5)},
        {"sync at the last sample is fine", {ten_seconds({1, 100})}, std::nullopt},
        {"first video decides", {fine, risky}, std::nullopt},
        {"unsorted: the last entry counts", {ten_seconds({1, 71, 51})}, tail_text(5)},
        {"empty stss", {ten_seconds({}), fine}, kNoKeyframes},
        {"no tracks", {}, std::nullopt},
    };
    // Every file gets the same ftyp and no mdat.
    for (const auto& c : cases) EXPECT_EQ(check(kFtyp + moov(c.tracks)), c.expected) << c.what;
}

// An stss box that is present but malformed gets the same answer as an empty one, rather than the
// track being passed over.
TEST_F(KfcheckTest, DamagedSyncTableMeansNoKeyframes) {
    const std::string variants[] = {
        box("stss", u32(0) + u32(3) + u32(1) + u32(51)),  // count larger than the entries
        box("stss", u32(0)),                              // shorter than 8 bytes
        box("stss", ""),
    };
    for (const auto& variant : variants) {
        Track t = ten_seconds({});
        // Clearing the list leaves only the raw box, so each track has exactly one stss.
        t.stss.reset();
        t.stss_raw = variant;
        EXPECT_EQ(check(kFtyp + moov({t})), kNoKeyframes) << variant.size();
    }
}

// A missing file, an empty file, a file without a moov and a track with an empty or zero-count
// time table all answer "no risk".
TEST_F(KfcheckTest, MissingPiecesGiveNoRisk) {
    EXPECT_EQ(check_keyframe_risk(dir / "missing.mp4"), std::nullopt);
    EXPECT_EQ(check(""), std::nullopt);
    EXPECT_EQ(check(kFtyp + box("mdat", "x")), std::nullopt);
    Track t = ten_seconds({1, 51});
    t.stts = {};
    EXPECT_EQ(check(kFtyp + moov({t})), std::nullopt);  // no entries
    t.stts = {{0, 100}};
    EXPECT_EQ(check(kFtyp + moov({t})), std::nullopt);  // no samples
}

TEST_F(KfcheckTest, AbsurdValuesSaturate) {
    Track t = ten_seconds({1, 2});
    t.mdhd_version = 1;
    t.timescale = 1;
    // duration × 1000 wraps around to 384 in 64 bits; saturated, the tail stays enormous.
    t.duration = 18'446'744'073'709'552ull;
    // Three samples of one tick, with sync at sample 2 at 1 s, against a duration near 2^64 / 1000
    // seconds; only the message prefix is checked because the saturated second count is not fixed
    // by the test.
    t.stts = {{3, 1}};
    const auto answer = check(kFtyp + moov({t}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, ::testing::StartsWith("编码结构异常：片尾约 "));
}

// Wrappers alternate moov and trak, both searched containers; stss boxes 15 or 16 levels down are
// found, 17 levels down are not.
TEST_F(KfcheckTest, FindBoxesSearchesContainersDepthFirstToSixteenLevels) {
    auto nest = [](int levels, std::string inner) {
        for (int i = 0; i < levels; ++i) inner = box(i % 2 ? "trak" : "moov", inner);
        return inner;
    };
    const std::string hit = box("stss", u32(0) + u32(0));
    for (auto [levels, found] : {std::pair{15, 1u}, {16, 1u}, {17, 0u}}) {
        const std::string bytes = nest(levels, hit);
        const fs::path path = write(bytes);
        const BoxFile file(path);
        ASSERT_TRUE(file.is_open());
        // The search covers the whole file from offset 0 with a final argument of 0.
        EXPECT_EQ(find_boxes(file, 0, bytes.size(), "stss", 0).size(), found) << levels;
    }
    // Wanted boxes are not entered; other containers are, in file order; "udta" is not a container.
    const std::string bytes = box("moov", box("trak", box("trak", "")) + box("udta", box("trak", ""))) +
                              box("trak", "");
    const fs::path path = write(bytes);
    const BoxFile file(path);
    const auto traks = find_boxes(file, 0, bytes.size(), "trak", 0);
    ASSERT_EQ(traks.size(), 2u);
    // The trak at offset 8 matches and is not entered, so the trak inside it is not reported; the
    // range 16..24 is its payload, after the 8-byte header.
    EXPECT_EQ(traks[0], (BoxRange{16, 24}));
    // The trak inside udta, at offset 32, is skipped; the top-level trak at 40 has an empty
    // payload, 48..48.
    EXPECT_EQ(traks[1], (BoxRange{48, 48}));
    EXPECT_EQ(bytes.size(), 48u);
}

TEST_F(KfcheckTest, MillionsOfTinyBoxesNeedNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work with the address sanitizer";
#else
    // 4,000,000 empty "free" boxes before the moov: keeping them all would take about 100 MB.
    std::string filler;
    // 4,000,000 boxes of 8 bytes make 32 MB of filler.
    filler.reserve(4'000'000 * 8);
    const std::string empty_box = box("free", "");
    for (int i = 0; i < 4'000'000; ++i) filler += empty_box;
    const fs::path path = write(kFtyp + filler + moov({ten_seconds({1, 51})}));
    // The 32 MB buffer is released before the death test starts its child process.
    filler.clear();
    filler.shrink_to_fit();
    auto walk_under_a_memory_cap = [&path] {
        long pages = 0;
        // The first field of statm is the process's total virtual size, in pages.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit cap{};
        // The cap is the current size plus 48 MiB, which is less than the roughly 100 MB that
        // keeping every box would need.
        cap.rlim_cur = cap.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (48u << 20);
        ::setrlimit(RLIMIT_AS, &cap);
        const auto answer = check_keyframe_risk(path);
        // _Exit skips destructors and atexit handlers in the child; the exit code is 0 only when
        // the risk is found under the cap.
        std::_Exit(answer == tail_text(5) ? 0 : 1);
    };
    EXPECT_EXIT(walk_under_a_memory_cap(), ::testing::ExitedWithCode(0), "");
#endif
}

// Read calls and bytes this process made so far (/proc/self/io).
std::pair<std::uint64_t, std::uint64_t> reads_so_far() {
    // /proc/self/io has one "key: value" pair per line; rchar counts bytes read and syscr counts
    // read calls, including this reader's own.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0, calls = 0, bytes = 0;
    while (io >> key >> value) {
        if (key == "rchar:") bytes = value;
        if (key == "syscr:") calls = value;
    }
    return {calls, bytes};
}

TEST_F(KfcheckTest, TinyBoxesAreReadInWindowsAndTheWalkEndsAtTheFirstMatch) {
    std::string filler;
    const std::string empty_box = box("free", "");
    // 500,000 empty boxes of 8 bytes each make 4,000,000 bytes.
    for (int i = 0; i < 500'000; ++i) filler += empty_box;  // 4 MB of headers
    const std::string risky = moov({ten_seconds({1, 51})});

    // Before the moov: every header is walked, but not with one read call each.
    const fs::path before = write(kFtyp + filler + risky, "before.mp4");
    auto [calls0, bytes0] = reads_so_far();
    EXPECT_EQ(check_keyframe_risk(before), tail_text(5));
    auto [calls1, bytes1] = reads_so_far();
    // Under 1000 read calls for 500,000 headers means headers are read many at a time, not one
    // call per box.
    EXPECT_LT(calls1 - calls0, 1000u);

    // After the moov: the walk never gets there.
    const fs::path after = write(kFtyp + risky + filler, "after.mp4");
    EXPECT_EQ(check_keyframe_risk(after), tail_text(5));
    auto [calls2, bytes2] = reads_so_far();
    // The file is over 4 MB, but with the moov found first, well under 512 KiB may be read.
    EXPECT_LT(bytes2 - bytes1, 512u * 1024) << "of " << fs::file_size(after);
    (void)bytes0;
}

// A sparse file of 16 MiB plus one byte; the calls read the range from start to end, at most 16
// MiB of it.
TEST_F(KfcheckTest, ReadByteRangeIsBoundedBySixteenMiB) {
    const fs::path path = dir / "big";
    { std::ofstream touch(path); }
    // truncate extends the empty file without writing its bytes.
    ASSERT_EQ(::truncate(path.c_str(), 0x1000001), 0);
    const BoxFile file(path);
    EXPECT_EQ(read_byte_range(file, 0, 0x1000000).size(), 0x1000000u);
    EXPECT_TRUE(read_byte_range(file, 0, 0x1000001).empty());
    // Two bytes are asked for, but only one lies before the end of the file, so a short read gives
    // an empty result.
    EXPECT_TRUE(read_byte_range(file, 0x1000000, 0x1000002).empty());  // short read
    EXPECT_TRUE(read_byte_range(file, 10, 5).empty());
}

}  // namespace
}  // namespace ori
