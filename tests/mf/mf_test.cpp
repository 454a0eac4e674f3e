/*
 * Exercises the Media Foundation shaped layer under ori::mf: per-thread COM apartment counting,
 * per-thread error information, attribute stores, property variants, message text, and the
 * ffmpeg-backed source reader and sink writer. The pure rules run on plain threads. The
 * FfmpegBackend tests first create real files with the ffmpeg tool in a per-test TempDir, then
 * read them back through decode_all from test_support, so writer output is checked with the same
 * reader. Apartment and error-information state belong to one thread, which is why several checks
 * run inside on_fresh_thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/mf/mf.h"
#include "tests/mf/test_support.h"

namespace ori::mf {
namespace {

using testing::TempDir;

// Runs f on a new thread and waits for it, so the body starts with no apartment and no pending
// error information, whatever the calling thread has set up.
template <class F>
void on_fresh_thread(F f) {
    std::thread t(f);
    t.join();
}

TEST(ComApartment, FollowsTheInitialisationRules) {
    on_fresh_thread([] {
        // The first call enters the multithreaded apartment. A repeat in the same mode succeeds
        // with S_FALSE and is counted. Asking for the other mode fails and is not counted.
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_MULTITHREADED), win32::S_OK);
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_MULTITHREADED), win32::S_FALSE);
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_APARTMENTTHREADED), win32::RPC_E_CHANGED_MODE);
        // Two uninitialise calls match the two successful calls above. After the first, one count
        // remains, so the thread is still multithreaded and the apartment-threaded request still
        // fails.
        co_uninitialize();
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_APARTMENTTHREADED), win32::RPC_E_CHANGED_MODE);
        co_uninitialize();
        // Left completely: the thread may choose again.
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_APARTMENTTHREADED), win32::S_OK);
        // The same rule applies the other way round: once the thread is apartment-threaded, a
        // multithreaded request is refused.
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_MULTITHREADED), win32::RPC_E_CHANGED_MODE);
        co_uninitialize();
    });
    on_fresh_thread([] {
        // Each thread has its own apartment.
        EXPECT_EQ(co_initialize_ex(nullptr, COINIT_MULTITHREADED), win32::S_OK);
        co_uninitialize();
    });
}

TEST(ComApartment, ReaderNeedsAnApartment) {
    // ensure_mf_started starts the platform process-wide but joins only the test thread, so the
    // fresh thread below has no apartment. Opening fails with CO_E_NOTINITIALIZED rather than a
    // missing-file code, and the reader stays null.
    testing::ensure_mf_started();
    on_fresh_thread([] {
        std::shared_ptr<SourceReader> reader;
        EXPECT_EQ(mf_create_source_reader_from_url(u"/nonexistent.mp4", nullptr, &reader), CO_E_NOTINITIALIZED);
        EXPECT_FALSE(reader);
    });
}

TEST(ErrorInformation, IsHandedOverOncePerThread) {
    // Error information stored on the test thread is invisible to another thread, which gets
    // S_FALSE.
    set_error_info(0, std::make_shared<ErrorInfo>("描述"));
    on_fresh_thread([] {
        std::shared_ptr<ErrorInfo> info;
        EXPECT_EQ(get_error_info(0, &info), win32::S_FALSE);
    });
    std::shared_ptr<ErrorInfo> info;
    // Reading the error information returns the object and clears the slot: the second read gets
    // S_FALSE and resets the out pointer to null.
    ASSERT_EQ(get_error_info(0, &info), win32::S_OK);
    EXPECT_EQ(info->description(), "描述");
    EXPECT_EQ(get_error_info(0, &info), win32::S_FALSE);
    EXPECT_FALSE(info);
}

TEST(Attributes, AnswerLikeAnAttributeStore) {
    std::shared_ptr<MediaType> type;
    ASSERT_EQ(mf_create_media_type(&type), win32::S_OK);
    std::uint64_t v64 = 0;
    std::uint32_t v32 = 0;
    Guid g;
    // A missing key answers MF_E_ATTRIBUTENOTFOUND. The next check pins its numeric value, which
    // is the one error texts print in hex.
    EXPECT_EQ(type->get_uint64(MF_MT_FRAME_SIZE, &v64), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(static_cast<std::uint32_t>(MF_E_ATTRIBUTENOTFOUND), 0xC00D36E6u);
    // pack_2_uint32 puts the first value in the high 32 bits: 1920 comes back from high_half and
    // 1080 from low_half.
    type->set_uint64(MF_MT_FRAME_SIZE, pack_2_uint32(1920, 1080));
    ASSERT_EQ(type->get_uint64(MF_MT_FRAME_SIZE, &v64), win32::S_OK);
    EXPECT_EQ(high_half(v64), 1920u);
    EXPECT_EQ(low_half(v64), 1080u);
    // Values are typed: a key stored as 64-bit cannot be read as 32-bit, so the call gives
    // MF_E_INVALIDTYPE rather than a truncated value.
    EXPECT_EQ(type->get_uint32(MF_MT_FRAME_SIZE, &v32), MF_E_INVALIDTYPE);
    type->set_guid(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    ASSERT_EQ(type->get_guid(MF_MT_SUBTYPE, &g), win32::S_OK);
    EXPECT_EQ(g, MFVideoFormat_NV12);
    // Keeps the GUID comparison meaningful: distinct subtypes must compare unequal.
    EXPECT_NE(MFVideoFormat_NV12, MFVideoFormat_H264);
}

TEST(PropVariants, ConvertAndClear) {
    PropVariant pv;
    std::uint64_t out = 0;
    // A default variant holds no value, so conversion fails.
    EXPECT_TRUE(win32::failed(prop_variant_to_uint64(pv, &out)));
    pv.value = std::uint64_t{12'345'678};
    EXPECT_EQ(prop_variant_to_uint64(pv, &out), win32::S_OK);
    EXPECT_EQ(out, 12'345'678u);
    // A signed value is refused, even -1, rather than reinterpreted as a large unsigned number.
    pv.value = std::int64_t{-1};
    EXPECT_TRUE(win32::failed(prop_variant_to_uint64(pv, &out)));
    // Clearing returns the variant to std::monostate.
    prop_variant_clear(&pv);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pv.value));
}

TEST(Messages, SystemTextForKnownCodesOnly) {
    // Known codes give the system text with its trailing "\r\n" kept.
    EXPECT_EQ(format_message(MF_E_ATTRIBUTENOTFOUND), "The requested attribute was not found.\r\n");
    EXPECT_EQ(format_message(win32::hresult_from_win32(win32::ERROR_FILE_NOT_FOUND)),
              "The system cannot find the file specified.\r\n");
    // A code with no system text gives an empty string, not a generic message.
    EXPECT_EQ(format_message(static_cast<Hresult>(0x8123ABCDu)), "");
    EXPECT_EQ(format_message(static_cast<Hresult>(0xD0000005u)), "");  // NT-status bit: not in our table
}

// Fixture for tests that need the ffmpeg tool and the platform reader or writer. SetUp starts the
// platform and joins this test thread to the multithreaded apartment. dir is removed, with
// everything in it, when the test ends.
class FfmpegBackend : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_mf_started(); }
    TempDir dir;
};

TEST_F(FfmpegBackend, ReaderReportsTheStreamAndDeliversNv12) {
    const auto video = dir / "white.mp4";
    // A white 66x48 picture at 30 fps for 1 second, which make_video encodes as H.264 in yuv420p.
    ASSERT_TRUE(testing::make_video(video, "color=c=white:s=66x48:r=30:d=1"));
    std::shared_ptr<SourceReader> reader;
    ASSERT_EQ(mf_create_source_reader_from_url(testing::wide(video).c_str(), nullptr, &reader), win32::S_OK);
    std::shared_ptr<MediaType> native;
    // The native type describes the encoded stream: H.264, a size packed as (66, 48) and a rate of
    // 30/1.
    ASSERT_EQ(reader->get_native_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &native), win32::S_OK);
    std::uint64_t v = 0;
    ASSERT_EQ(native->get_uint64(MF_MT_FRAME_SIZE, &v), win32::S_OK);
    EXPECT_EQ(v, pack_2_uint32(66, 48));
    ASSERT_EQ(native->get_uint64(MF_MT_FRAME_RATE, &v), win32::S_OK);
    EXPECT_EQ(v, pack_2_uint32(30, 1));
    Guid subtype;
    native->get_guid(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_H264);

    // decode_all asks for NV12. A stride of 66 equals the width, so rows carry no padding.
    // Duration is in 100 ns ticks: 1 s is 10,000,000, and ±200,000 is allowed.
    auto decoded = testing::decode_all(video, true);
    ASSERT_EQ(decoded.hr, win32::S_OK);
    EXPECT_EQ(decoded.width, 66u);
    EXPECT_EQ(decoded.height, 48u);
    EXPECT_EQ(decoded.stride, 66u);
    EXPECT_NEAR(static_cast<double>(decoded.duration), 10'000'000.0, 200'000.0);
    ASSERT_EQ(decoded.frames.size(), 30u);
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
        // Frame i is expected at i * 10,000,000 / 30 ticks, within 2 ticks; frame 3, for example,
        // is at 1,000,000. Each frame must hold at least one NV12 picture, 66 * 48 * 3 / 2 = 4752
        // bytes.
        EXPECT_NEAR(static_cast<double>(decoded.frames[i].time), i * 333'333.3, 2.0) << i;
        ASSERT_GE(decoded.frames[i].bytes.size(), 66u * 48u * 3 / 2);
    }
    // White in limited range: luma near 235, chroma near 128.
    EXPECT_NEAR(decoded.frames[5].bytes[10 * 66 + 10], 235, 3);
    // Offset 48 * 66 + 10 = 3178 lies past the 3168-byte luma plane, in the first row of
    // interleaved chroma.
    EXPECT_NEAR(decoded.frames[5].bytes[48 * 66 + 10], 128, 3);
}

TEST_F(FfmpegBackend, ReaderWithoutVideoStreamOrFileFails) {
    const auto audio = dir / "tone.m4a";
    // An AAC-only file: opening succeeds, but the first video stream does not exist.
    ASSERT_TRUE(testing::run_ffmpeg(fmt::format("-f lavfi -i sine=d=0.5 -c:a aac \"{}\"", audio.string())));
    std::shared_ptr<SourceReader> reader;
    ASSERT_EQ(mf_create_source_reader_from_url(testing::wide(audio).c_str(), nullptr, &reader), win32::S_OK);
    std::shared_ptr<MediaType> native;
    EXPECT_EQ(reader->get_native_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &native), MF_E_INVALIDSTREAMNUMBER);

    // A missing file fails at open with the Win32 file-not-found code wrapped as an HRESULT.
    EXPECT_EQ(mf_create_source_reader_from_url(testing::wide(dir / "missing.mp4").c_str(), nullptr, &reader),
              win32::hresult_from_win32(win32::ERROR_FILE_NOT_FOUND));
}

TEST_F(FfmpegBackend, DamagedFilesGiveErrorsOnly) {
    const auto good = dir / "good.mp4";
    ASSERT_TRUE(testing::make_video(good, "testsrc2=s=64x48:r=30:d=1"));
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A fixed seed makes the damaged bytes identical on every run.
    std::mt19937 random(7);
    // The cases are an empty file, the first half, the first 100 bytes, 4096 random bytes, and the
    // good file with every 97th byte from offset 64 replaced.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.mp4", ""},
        {"half.mp4", bytes.substr(0, bytes.size() / 2)},
        {"head.mp4", bytes.substr(0, 100)},
    };
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    cases.emplace_back("noise.mp4", noise);
    std::string flipped = bytes;
    // Bytes 0 to 63 are left intact; bytes 64, 161, 258 and so on get random values.
    for (std::size_t i = 64; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(random());
    cases.emplace_back("flipped.mp4", flipped);
    for (const auto& [name, content] : cases) {
        std::ofstream(dir / name, std::ios::binary) << content;
        auto decoded = testing::decode_all(dir / name, true);  // must come back, whatever it found
        // Failure is acceptable, but success must still give whole pictures: each frame holds at
        // least stride * height * 3 / 2 bytes, computed in 64 bits.
        if (win32::succeeded(decoded.hr)) {
            for (const auto& f : decoded.frames)
                EXPECT_GE(f.bytes.size(), std::uint64_t{decoded.stride} * decoded.height * 3 / 2) << name;
        }
    }
}

// Builds one NV12 frame: w*h luma bytes set to luma, then w*h/2 interleaved chroma bytes at 128.
// For 64x48 that is 3072 + 1536 = 4608 bytes. The current length is set to the full size so the
// writer sees a complete picture, and time is in 100 ns ticks. Return codes of the creation calls
// are not checked.
std::shared_ptr<Sample> grey_sample(std::uint32_t w, std::uint32_t h, std::uint8_t luma, std::int64_t time) {
    std::shared_ptr<MediaBuffer> buffer;
    const Dword size = w * h * 3 / 2;
    mf_create_memory_buffer(size, &buffer);
    std::uint8_t* data = nullptr;
    buffer->lock(&data, nullptr, nullptr);
    std::fill(data, data + w * h, luma);
    std::fill(data + w * h, data + size, 128);
    buffer->unlock();
    buffer->set_current_length(size);
    std::shared_ptr<Sample> sample;
    mf_create_sample(&sample);
    sample->add_buffer(buffer);
    sample->set_sample_time(time);
    return sample;
}

// Uncompressed input type: NV12 at w x h, 30/1.
std::shared_ptr<MediaType> nv12_type(std::uint32_t w, std::uint32_t h) {
    std::shared_ptr<MediaType> t;
    mf_create_media_type(&t);
    t->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->set_guid(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    t->set_uint64(MF_MT_FRAME_SIZE, pack_2_uint32(w, h));
    t->set_uint64(MF_MT_FRAME_RATE, pack_2_uint32(30, 1));
    return t;
}

// Encoded output type: H.264 at w x h, 30/1, with an average bit rate of 1,500,000.
std::shared_ptr<MediaType> h264_type(std::uint32_t w, std::uint32_t h) {
    std::shared_ptr<MediaType> t;
    mf_create_media_type(&t);
    t->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->set_guid(MF_MT_SUBTYPE, MFVideoFormat_H264);
    t->set_uint64(MF_MT_FRAME_SIZE, pack_2_uint32(w, h));
    t->set_uint64(MF_MT_FRAME_RATE, pack_2_uint32(30, 1));
    t->set_uint32(MF_MT_AVG_BITRATE, 1'500'000);
    return t;
}

TEST_F(FfmpegBackend, WriterEncodesScalesAndFlushesEveryFrame) {
    const auto out = dir / "out.mp4";
    std::shared_ptr<SinkWriter> writer;
    ASSERT_EQ(mf_create_sink_writer_from_url(testing::wide(out).c_str(), nullptr, nullptr, &writer), win32::S_OK);
    Dword stream = 9;
    // The output is 32x24 while the input is 64x48, so the writer halves each dimension before
    // encoding.
    ASSERT_EQ(writer->add_stream(*h264_type(32, 24), &stream), win32::S_OK);
    ASSERT_EQ(writer->set_input_media_type(stream, *nv12_type(64, 48), nullptr), win32::S_OK);
    ASSERT_EQ(writer->begin_writing(), win32::S_OK);
    // 40 frames spaced 333,333 ticks apart, with luma 100 + i, so frame 30 carries luma 130.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(writer->write_sample(stream, *grey_sample(64, 48, static_cast<std::uint8_t>(100 + i), i * 333'333)),
                  win32::S_OK);
    ASSERT_EQ(writer->finalize(), win32::S_OK);

    // Reading the result back checks the size, the frame count, strictly rising times, and that
    // frame 30's luma survived scaling and encoding within 6.
    auto decoded = testing::decode_all(out, true);
    ASSERT_EQ(decoded.hr, win32::S_OK);
    EXPECT_EQ(decoded.width, 32u);
    EXPECT_EQ(decoded.height, 24u);
    ASSERT_EQ(decoded.frames.size(), 40u);
    for (std::size_t i = 1; i < decoded.frames.size(); ++i)
        EXPECT_GT(decoded.frames[i].time, decoded.frames[i - 1].time);
    EXPECT_NEAR(decoded.frames[30].bytes[5 * 32 + 5], 130, 6);
}

TEST_F(FfmpegBackend, WriterRefusesAPairTheEncoderCannotServe) {
    std::shared_ptr<SinkWriter> writer;
    ASSERT_EQ(mf_create_sink_writer_from_url(testing::wide(dir / "odd.mp4").c_str(), nullptr, nullptr, &writer),
              win32::S_OK);
    Dword stream = 0;
    // An odd 33x25 output with a 64x48 input is refused when the input type is set. Error
    // information with a non-empty description is left on this thread.
    ASSERT_EQ(writer->add_stream(*h264_type(33, 25), &stream), win32::S_OK);
    EXPECT_EQ(writer->set_input_media_type(stream, *nv12_type(64, 48), nullptr), MF_E_INVALIDMEDIATYPE);
    std::shared_ptr<ErrorInfo> info;
    EXPECT_EQ(get_error_info(0, &info), win32::S_OK);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->description().empty());
    // With no accepted input type, the writer cannot start and returns MF_E_INVALIDREQUEST.
    EXPECT_EQ(writer->begin_writing(), MF_E_INVALIDREQUEST);

    std::shared_ptr<MediaType> rgb = nv12_type(64, 48);
    // An input subtype built from the RGB3 fourcc is refused even when the sizes match.
    rgb->set_guid(MF_MT_SUBTYPE, guid_from_fourcc(make_fourcc('R', 'G', 'B', '3')));
    std::shared_ptr<SinkWriter> second;
    ASSERT_EQ(mf_create_sink_writer_from_url(testing::wide(dir / "rgb.mp4").c_str(), nullptr, nullptr, &second),
              win32::S_OK);
    ASSERT_EQ(second->add_stream(*h264_type(64, 48), &stream), win32::S_OK);
    EXPECT_EQ(second->set_input_media_type(stream, *rgb, nullptr), MF_E_INVALIDMEDIATYPE);
}

TEST_F(FfmpegBackend, WriterRejectsShortSamplesAndUnknownContainers) {
    std::shared_ptr<SinkWriter> writer;
    // The container is chosen by the extension, and .avi is refused at creation.
    EXPECT_EQ(mf_create_sink_writer_from_url(testing::wide(dir / "x.avi").c_str(), nullptr, nullptr, &writer),
              MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
    ASSERT_EQ(mf_create_sink_writer_from_url(testing::wide(dir / "short.mp4").c_str(), nullptr, nullptr, &writer),
              win32::S_OK);
    Dword stream = 0;
    writer->add_stream(*h264_type(64, 48), &stream);
    ASSERT_EQ(writer->set_input_media_type(stream, *nv12_type(64, 48), nullptr), win32::S_OK);
    ASSERT_EQ(writer->begin_writing(), win32::S_OK);
    auto sample = grey_sample(64, 48, 50, 0);
    std::shared_ptr<MediaBuffer> buffer;
    // Cutting the buffer's length to 64 * 48 = 3072 leaves only the luma plane, short of the 4608
    // bytes a 64x48 NV12 frame needs.
    sample->convert_to_contiguous_buffer(&buffer);
    buffer->set_current_length(64 * 48);
    EXPECT_EQ(writer->write_sample(stream, *sample), MF_E_BUFFERTOOSMALL);
}

TEST_F(FfmpegBackend, WriterWithoutAnyFrameFailsToFinalize) {
    std::shared_ptr<SinkWriter> writer;
    ASSERT_EQ(mf_create_sink_writer_from_url(testing::wide(dir / "none.mp4").c_str(), nullptr, nullptr, &writer),
              win32::S_OK);
    Dword stream = 0;
    ASSERT_EQ(writer->add_stream(*h264_type(64, 48), &stream), win32::S_OK);
    ASSERT_EQ(writer->set_input_media_type(stream, *nv12_type(64, 48), nullptr), win32::S_OK);
    ASSERT_EQ(writer->begin_writing(), win32::S_OK);
    // finalize after begin_writing with no write_sample fails with MF_E_SINK_NO_SAMPLES_PROCESSED,
    // a code format_message has text for.
    EXPECT_EQ(writer->finalize(), MF_E_SINK_NO_SAMPLES_PROCESSED);
    EXPECT_EQ(format_message(MF_E_SINK_NO_SAMPLES_PROCESSED), "No samples were processed by the sink.\r\n");
}

}  // namespace
}  // namespace ori::mf
