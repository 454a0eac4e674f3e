// Our GStreamer source element in a real playbin (its demuxer, decoder and a synchronised video
// sink), driven with the seeks the web engine sends for a looping <video>: what reaches the sink
// and when the pipeline reports a loop's end.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/asset_scope.h"
#include "platform/shell/gtk/asset_server.h"
#include "platform/shell/gtk/gst/fd_channel.h"

namespace fs = std::filesystem;
using namespace ori::shell;
using namespace std::chrono_literals;

namespace {

// The clip: 2 s at 30 fps, a keyframe every second. Its first frame is not at 0 (the encoder's
// B-frames delay it), so times are taken from the segment of a seek to 0.
constexpr int kFps = 30;
constexpr int kFrames = 60;
constexpr GstClockTime kFrame = GST_SECOND / kFps + 1;
// Frame number of `pts` in a clip whose first frame is at `first`.
guint64 frame_of(GstClockTime pts, GstClockTime first) {
    return gst_util_uint64_scale_round(pts - first, kFps, GST_SECOND);
}
// Generous: every wait ends as soon as what it waits for has happened.
constexpr auto kPatience = 90s;

struct Suite {
    fs::path dir;
    fs::path clip;  // H.264 in MP4
    fs::path webm;  // the same frames as VP8 in WebM
    fs::path sound;  // the same MP4 with a stereo AAC sound track as long as the picture
    fs::path long_sound;  // the same MP4 with a 5.1 AC-3 sound track 1 s longer than the picture
    fs::path noise;  // 2 s of noise as VP8 in WebM: larger than what the demuxer keeps read ahead
    std::unique_ptr<gtk::AssetServer> server;
};
Suite* suite = nullptr;

// What reached the video sink, in order.
struct Item {
    enum Kind { Buffer, Segment, FlushStop, SegmentDone } kind;
    guint32 seqnum = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime base = GST_CLOCK_TIME_NONE;
    GstClockTime start = GST_CLOCK_TIME_NONE;
};

class Player {
public:
    explicit Player(const fs::path& clip = suite->clip) {
        playbin_ = gst_element_factory_make("playbin", nullptr);
        sink_ = gst_element_factory_make("fakesink", "video-sink");
        GstElement* audio = gst_element_factory_make("fakesink", "audio-sink");
        if (!playbin_ || !sink_ || !audio) return;
        g_object_set(sink_, "sync", TRUE, nullptr);
        // The engine's player plays sound; the source must turn it off itself.
        g_object_set(playbin_, "uri", path_to_asset_url(clip).c_str(), "video-sink", sink_, "audio-sink", audio,
                     nullptr);
        g_signal_connect(playbin_, "deep-element-added", G_CALLBACK(&Player::on_element), this);
        GstPad* pad = gst_element_get_static_pad(sink_, "sink");
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                       GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          &Player::on_sink, this, nullptr);
        gst_object_unref(pad);
        bus_ = gst_element_get_bus(playbin_);
    }
    ~Player() {
        if (!playbin_) return;
        gst_element_set_state(playbin_, GST_STATE_NULL);
        gst_object_unref(bus_);
        gst_object_unref(playbin_);
    }
    bool ok() const { return playbin_ != nullptr; }

    // Playing, prerolled.
    ::testing::AssertionResult play() {
        if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return ::testing::AssertionFailure() << "cannot play";
        GstState state = GST_STATE_NULL;
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto error = pop_error()) return ::testing::AssertionFailure() << *error;
            if (gst_element_get_state(playbin_, &state, nullptr, 100 * GST_MSECOND) == GST_STATE_CHANGE_SUCCESS &&
                state == GST_STATE_PLAYING)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "not playing after " << kPatience.count() << " s";
    }

    ::testing::AssertionResult pause() {
        if (gst_element_set_state(playbin_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
            return ::testing::AssertionFailure() << "cannot pause";
        GstClockTime patience = std::chrono::duration_cast<std::chrono::nanoseconds>(kPatience).count();
        if (gst_element_get_state(playbin_, nullptr, nullptr, patience) != GST_STATE_CHANGE_SUCCESS)
            return ::testing::AssertionFailure() << "the pause did not complete in " << kPatience.count() << " s";
        return ::testing::AssertionSuccess();
    }

    GstClockTime position() {
        gint64 position = -1;
        return gst_element_query_position(playbin_, GST_FORMAT_TIME, &position) && position >= 0
                   ? static_cast<GstClockTime>(position)
                   : GST_CLOCK_TIME_NONE;
    }

    // Sends a seek to `position` as the engine does; answers its seqnum.
    guint32 seek(GstSeekFlags flags, GstClockTime position) {
        GstEvent* event = gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                                             static_cast<gint64>(position), GST_SEEK_TYPE_SET, GST_CLOCK_TIME_NONE);
        guint32 seqnum = gst_event_get_seqnum(event);
        EXPECT_TRUE(gst_element_send_event(playbin_, event));
        return seqnum;
    }

    // Waits until `done` holds for what reached the sink.
    bool wait(const std::function<bool(const std::vector<Item>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return done(items_); });
    }
    std::vector<Item> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Elements that decode sound, created so far.
    int audio_decoders() {
        std::lock_guard lock(mutex_);
        return audio_decoders_;
    }
    // Whether the player still has sound turned on.
    bool plays_sound() {
        guint flags = 0;
        g_object_get(playbin_, "flags", &flags, nullptr);
        return flags & 2;
    }

    // Whether the pipeline has posted a message of `type`.
    bool posted(GstMessageType type) {
        GstMessage* message = gst_bus_pop_filtered(bus_, type);
        if (message) gst_message_unref(message);
        return message != nullptr;
    }

    // The first error the pipeline posts within `patience`: its domain, code and text.
    struct Error {
        GQuark domain;
        int code;
        std::string text;
    };
    std::optional<Error> wait_error(std::chrono::seconds patience) {
        GstClockTime timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count();
        GstMessage* message = gst_bus_timed_pop_filtered(bus_, timeout, GST_MESSAGE_ERROR);
        if (!message) return std::nullopt;
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        Error result{error ? error->domain : 0, error ? error->code : 0, error ? error->message : "error"};
        if (error) g_error_free(error);
        gst_message_unref(message);
        return result;
    }

private:
    std::optional<std::string> pop_error() {
        GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
        if (!message) return std::nullopt;
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::string text = error ? error->message : "error";
        if (error) g_error_free(error);
        gst_message_unref(message);
        return text;
    }

    static void on_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
        auto* self = static_cast<Player*>(data);
        GstElementFactory* factory = gst_element_get_factory(element);
        const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
        if (klass && std::string_view(klass).find("Decoder/Audio") != std::string_view::npos) {
            std::lock_guard lock(self->mutex_);
            ++self->audio_decoders_;
        }
    }

    static GstPadProbeReturn on_sink(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Player*>(data);
        Item item{Item::Buffer};
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            item.pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        } else {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            item.seqnum = gst_event_get_seqnum(event);
            if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
                const GstSegment* segment = nullptr;
                gst_event_parse_segment(event, &segment);
                item.kind = Item::Segment;
                item.base = segment->base;
                item.start = segment->start;
            } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
                item.kind = Item::FlushStop;
            } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT_DONE) {
                item.kind = Item::SegmentDone;
            } else {
                return GST_PAD_PROBE_OK;
            }
        }
        {
            std::lock_guard lock(self->mutex_);
            self->items_.push_back(item);
        }
        self->changed_.notify_all();
        return GST_PAD_PROBE_OK;
    }

    GstElement* playbin_ = nullptr;
    GstElement* sink_ = nullptr;
    GstBus* bus_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    int audio_decoders_ = 0;
};

const Item* find(const std::vector<Item>& items, Item::Kind kind, guint32 seqnum) {
    for (const auto& item : items)
        if (item.kind == kind && item.seqnum == seqnum) return &item;
    return nullptr;
}

// Frames (buffers) that reached the sink after the segment of `seqnum`.
std::vector<GstClockTime> frames_after(const std::vector<Item>& items, guint32 seqnum) {
    std::vector<GstClockTime> frames;
    bool after = false;
    for (const auto& item : items) {
        if (item.kind == Item::Segment) after = item.seqnum == seqnum;
        else if (after && item.kind == Item::Buffer) frames.push_back(item.pts);
    }
    return frames;
}

std::size_t frames_from(const std::vector<Item>& items, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < items.size(); ++i) n += items[i].kind == Item::Buffer;
    return n;
}

class AssetSourceInPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite = new Suite;
        suite->dir = fs::temp_directory_path() / fmt::format("ori-asset-src-{}", ::getpid());
        fs::create_directories(suite->dir);
        suite->clip = suite->dir / "clip.mp4";
        std::string make = fmt::format("bash '{}' '{}' 320 200 2 {} >/dev/null 2>&1", NUMBERED_CLIP_SCRIPT,
                                       suite->clip.string(), kFps);
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        suite->webm = suite->dir / "clip.webm";
        std::string webm = fmt::format("ffmpeg -nostdin -v error -y -i '{}' -c:v libvpx -b:v 1M -g {} '{}' >/dev/null 2>&1",
                                       suite->clip.string(), kFps, suite->webm.string());
        ASSERT_EQ(std::system(webm.c_str()), 0) << webm;
        // The clip with a sine tone as its sound track: SECONDS long, in CODEC_ARGS.
        auto with_sound = [](const fs::path& out, int seconds, const char* codec_args) {
            std::string make = fmt::format(
                "ffmpeg -nostdin -v error -y -i '{}' -f lavfi -i sine=frequency=440:duration={}:sample_rate=48000 "
                "-c:v copy {} '{}' >/dev/null 2>&1",
                suite->clip.string(), seconds, codec_args, out.string());
            return std::system(make.c_str()) == 0;
        };
        suite->sound = suite->dir / "sound.mp4";
        ASSERT_TRUE(with_sound(suite->sound, 2, "-c:a aac -ac 2 -shortest"));
        suite->long_sound = suite->dir / "long-sound.mp4";
        ASSERT_TRUE(with_sound(suite->long_sound, 3, "-c:a ac3 -ac 6"));
        suite->noise = suite->dir / "noise.webm";
        std::string noise = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i 'nullsrc=s=320x200:d=2:r={},geq=random(1)*255:128:128,"
            "format=yuv420p' -c:v libvpx -b:v 2M -g {} '{}' >/dev/null 2>&1",
            kFps, kFps, suite->noise.string());
        ASSERT_EQ(std::system(noise.c_str()), 0) << noise;
        fs::path root = suite->dir;
        suite->server = std::make_unique<gtk::AssetServer>(
            [root](const fs::path& p) { return p.string().starts_with(root.string() + "/"); });
        ASSERT_TRUE(suite->server->start(suite->dir / "asset.sock"));
        ::setenv(fdchan::kSocketEnv, (suite->dir / "asset.sock").c_str(), 1);
        // Our element only, with a registry of this run's own.
        ::setenv("GST_PLUGIN_PATH", ORISELLE_GST_PLUGIN_DIR, 1);
        ::setenv("GST_REGISTRY", (suite->dir / "registry.bin").c_str(), 1);
        gst_init(nullptr, nullptr);
        GstElementFactory* factory = gst_element_factory_find("oriselleassetsrc");
        ASSERT_NE(factory, nullptr) << "our element is not in " << ORISELLE_GST_PLUGIN_DIR;
        gst_object_unref(factory);
    }
    static void TearDownTestSuite() {
        if (!suite) return;
        if (suite->server) suite->server->stop();
        std::error_code ec;
        fs::remove_all(suite->dir, ec);
        delete suite;
        suite = nullptr;
    }
};

// The engine restarts a loop with a flushing seek and at once a segment seek to the same place;
// it resumes a paused loop with a segment seek to where it stands. Either second seek meets a
// segment the demuxer has already pushed frames from: played as it came, its frames would play
// and then the clip would start over.
struct SeekIntoPlayingSegment {
    const char* name;
    bool flush_first;
};
void PrintTo(const SeekIntoPlayingSegment& c, std::ostream* os) { *os << c.name; }

class SegmentSeekIntoPlayingSegment : public AssetSourceInPipeline,
                                      public ::testing::WithParamInterface<SeekIntoPlayingSegment> {};

TEST_P(SegmentSeekIntoPlayingSegment, FlushesAndStartsFromTheTargetOnce) {
    Player player;
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.play());
    GstClockTime target = 0;
    if (GetParam().flush_first) {
        guint32 first = player.seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
        // Frames of the new segment are on their way: the demuxer has pushed some.
        ASSERT_TRUE(player.wait([&](const auto& items) { return !frames_after(items, first).empty(); }));
    } else {
        // Played for a while, paused, played again: the engine seeks to where the sink stands.
        ASSERT_TRUE(player.wait([](const auto& items) { return frames_from(items, 0) >= 10; }));
        ASSERT_TRUE(player.pause());
        ASSERT_TRUE(player.play());
        target = player.position();
        ASSERT_NE(target, GST_CLOCK_TIME_NONE);
    }
    guint32 second = player.seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE), target);
    ASSERT_TRUE(player.wait([&](const auto& items) { return frames_after(items, second).size() >= 3; }));
    auto items = player.items();
    const Item* segment = find(items, Item::Segment, second);
    ASSERT_NE(segment, nullptr);
    EXPECT_NE(find(items, Item::FlushStop, second), nullptr) << "the segment seek was not made a flushing one";
    EXPECT_EQ(segment->base, 0u) << "the new segment starts after frames already queued";
    // From the target on, one frame after the other. The first is the one before the target, cut
    // to start there, or the next one where the one before ends at the target (durations are
    // rounded down: a position of 399999999 ns is where frame 11 ends and frame 12 starts 1 ns
    // later).
    auto frames = frames_after(items, second);
    EXPECT_GE(frames.front(), segment->start);
    EXPECT_LT(frames.front() - segment->start, kFrame);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i], frames[i - 1]) << i;
        EXPECT_LE(frames[i] - frames[i - 1], kFrame) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, SegmentSeekIntoPlayingSegment,
                         ::testing::Values(SeekIntoPlayingSegment{"LoopRestart", true},
                                           SeekIntoPlayingSegment{"Resume", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A looping segment plays on by itself: after each loop's last frame the next loop follows,
// every frame of it, without a flush and without the pipeline reporting the segment's end (the
// engine would restart the clip with a flushing seek).
class LoopingClip : public AssetSourceInPipeline, public ::testing::WithParamInterface<const char*> {
protected:
    const fs::path& clip() const {
        std::string_view kind = GetParam();
        if (kind == "MP4WithLongerSound") return suite->long_sound;
        return kind == "WebM" ? suite->webm : kind == "MP4WithSound" ? suite->sound : suite->clip;
    }
};

TEST_P(LoopingClip, LoopsFollowOnWithEveryFrameAndNoFlush) {
    Player player(clip());
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.play());
    guint32 first_seek = player.seek(
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE), 0);
    constexpr int kLoops = 3;
    auto loops_seen = [&](const std::vector<Item>& items) {
        int segments = 0, frames_after_last = 0;
        bool started = false;
        for (const auto& item : items) {
            if (item.kind == Item::Segment && (started || item.seqnum == first_seek)) {
                started = true;
                ++segments;
                frames_after_last = 0;
            } else if (started && item.kind == Item::Buffer) {
                ++frames_after_last;
            }
        }
        return segments > kLoops || (segments == kLoops && frames_after_last >= kFrames);
    };
    ASSERT_TRUE(player.wait(loops_seen)) << "fewer than " << kLoops << " loops played";
    auto items = player.items();
    // The loops, from the first seek's segment on.
    std::vector<std::vector<GstClockTime>> loops;
    std::vector<GstClockTime> bases, starts;
    GstClockTime first = GST_CLOCK_TIME_NONE;
    bool started = false;
    for (const auto& item : items) {
        if (item.kind == Item::Segment && (started || item.seqnum == first_seek)) {
            if (!started) first = item.start;
            started = true;
            loops.emplace_back();
            bases.push_back(item.base);
            starts.push_back(item.start);
        } else if (started && item.kind == Item::Buffer) {
            loops.back().push_back(item.pts);
        } else if (started && item.kind == Item::FlushStop) {
            ADD_FAILURE() << "a flush after the loops began";
        }
    }
    for (int loop = 0; loop < kLoops; ++loop) {
        ASSERT_EQ(loops[loop].size(), static_cast<std::size_t>(kFrames)) << "loop " << loop;
        for (int f = 0; f < kFrames; ++f) EXPECT_EQ(frame_of(loops[loop][f], first), guint64(f)) << "loop " << loop;
        if (loop > 0) {
            // In running time the loop's first frame comes one frame after the last frame of the
            // loop before, which is shown for as long as any other.
            const auto running = [&](int l, GstClockTime pts) { return bases[l] + (pts - starts[l]); };
            const double gap = static_cast<double>(running(loop, loops[loop].front())) -
                               static_cast<double>(running(loop - 1, loops[loop - 1].back()));
            EXPECT_NEAR(gap, static_cast<double>(GST_SECOND / kFps), static_cast<double>(GST_MSECOND))
                << "loop " << loop << " does not follow on one frame after the last";
        }
    }
    EXPECT_FALSE(player.posted(GST_MESSAGE_SEGMENT_DONE)) << "the pipeline reported a loop's end";
    // A wallpaper is muted: a sound track is neither decoded nor played.
    EXPECT_EQ(player.audio_decoders(), 0);
    EXPECT_FALSE(player.plays_sound());
}

// A pause right after a loop's last frame: the pipeline can only pause with a frame in hand, and
// the next loop's frames are already behind the end.
TEST_P(LoopingClip, APauseAtALoopsEndCompletesAndPlaybackGoesOn) {
    Player player(clip());
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.play());
    player.seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE), 0);
    ASSERT_TRUE(player.wait([](const auto& items) {
        return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.kind == Item::SegmentDone; });
    }));
    ASSERT_TRUE(player.pause());
    std::size_t paused_at = player.count();
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.wait([&](const auto& items) { return frames_from(items, paused_at) >= 10; }))
        << "no frames after the resume";
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopingClip, ::testing::Values("MP4", "WebM", "MP4WithSound", "MP4WithLongerSound"),
                         [](const auto& info) { return std::string(info.param); });

// The file changes under a looping clip. One cut short in place must end playback with a read
// error (the engine then reports the video failed) rather than freeze on the bytes that are gone;
// one deleted is still open here and plays on.
struct FileChange {
    const char* name;
    const char* container;
    std::function<void(const fs::path&)> change;
    bool fails;
};
void PrintTo(const FileChange& c, std::ostream* os) { *os << c.name; }

class ChangedFile : public AssetSourceInPipeline, public ::testing::WithParamInterface<FileChange> {};

TEST_P(ChangedFile, ACutFileEndsInAReadErrorADeletedOnePlaysOn) {
    const FileChange& c = GetParam();
    // The small WebM clip is read whole into the demuxer and would play on from memory.
    const fs::path& source = std::string_view(c.container) == "WebM" ? suite->noise : suite->clip;
    fs::path file = suite->dir / fmt::format("changed-{}{}", c.name, source.extension().string());
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    Player player(file);
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.play());
    player.seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE), 0);
    ASSERT_TRUE(player.wait([](const auto& items) { return frames_from(items, 0) >= 10; }));
    c.change(file);
    std::size_t changed_at = player.count();
    if (c.fails) {
        auto error = player.wait_error(kPatience);
        ASSERT_TRUE(error) << "no error within " << kPatience.count() << " s of the file being cut";
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->text;
        EXPECT_EQ(error->code, GST_RESOURCE_ERROR_READ) << error->text;
    } else {
        // More than a whole loop after the change: every byte was read again.
        ASSERT_TRUE(player.wait([&](const auto& items) { return frames_from(items, changed_at) >= 2 * kFrames; }))
            << "playback stopped after the change";
        EXPECT_FALSE(player.wait_error(0s));
    }
}

void cut_to(const fs::path& file, std::uintmax_t size) { fs::resize_file(file, size); }

INSTANTIATE_TEST_SUITE_P(
    Files, ChangedFile,
    ::testing::Values(FileChange{"MP4CutTo1000", "MP4", [](const fs::path& f) { cut_to(f, 1000); }, true},
                      FileChange{"MP4Emptied", "MP4", [](const fs::path& f) { cut_to(f, 0); }, true},
                      FileChange{"MP4CutByHalf", "MP4", [](const fs::path& f) { cut_to(f, fs::file_size(f) / 2); }, true},
                      FileChange{"WebMEmptied", "WebM", [](const fs::path& f) { cut_to(f, 0); }, true},
                      FileChange{"MP4Deleted", "MP4", [](const fs::path& f) { fs::remove(f); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
