// The wallpaper's video shown in its window, against a stand-in for the web engine's video sink
// that behaves as the engine's does without compositing: it hands each frame to the engine with
// a "repaint-requested" signal, and the engine's handler blocks the streaming thread until the
// engine's main thread has drawn the frame; a pause or stop first lets such a waiting frame go
// ("repaint-cancelled", from the sink's unlock), then waits for the streaming thread. Runs under
// an X server (run_under_xvfb.sh).
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell/gtk/gst/video_presenter.h"

using namespace std::chrono_literals;

namespace {

// ---- the stand-in for the engine's sink ----

struct EngineSink {
    GstBaseSink parent;
    GstCaps* caps;
    std::mutex* mutex;
    bool unlocked;  // under mutex: between unlock and unlock_stop no frame is handed on
};
struct EngineSinkClass {
    GstBaseSinkClass parent_class;
};

guint repaint_requested_signal = 0;
guint repaint_cancelled_signal = 0;

G_DEFINE_TYPE(EngineSink, engine_sink, GST_TYPE_BASE_SINK)

GstStaticPadTemplate engine_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)BGRx"));

GstFlowReturn engine_sink_render(GstBaseSink* base, GstBuffer* buffer) {
    auto* self = reinterpret_cast<EngineSink*>(base);
    GstSample* sample = nullptr;
    {
        std::lock_guard lock(*self->mutex);
        if (self->unlocked) return GST_FLOW_OK;
        sample = gst_sample_new(buffer, self->caps, nullptr, nullptr);
    }
    g_signal_emit(self, repaint_requested_signal, 0, sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

gboolean engine_sink_unlock(GstBaseSink* base) {
    auto* self = reinterpret_cast<EngineSink*>(base);
    {
        std::lock_guard lock(*self->mutex);
        self->unlocked = true;
    }
    g_signal_emit(self, repaint_cancelled_signal, 0);
    return TRUE;
}

gboolean engine_sink_unlock_stop(GstBaseSink* base) {
    auto* self = reinterpret_cast<EngineSink*>(base);
    std::lock_guard lock(*self->mutex);
    self->unlocked = false;
    return TRUE;
}

gboolean engine_sink_set_caps(GstBaseSink* base, GstCaps* caps) {
    auto* self = reinterpret_cast<EngineSink*>(base);
    std::lock_guard lock(*self->mutex);
    gst_caps_replace(&self->caps, caps);
    return TRUE;
}

void engine_sink_finalize(GObject* object) {
    auto* self = reinterpret_cast<EngineSink*>(object);
    if (self->caps) gst_caps_unref(self->caps);
    delete self->mutex;
    G_OBJECT_CLASS(engine_sink_parent_class)->finalize(object);
}

void engine_sink_class_init(EngineSinkClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = engine_sink_finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &engine_sink_template);
    gst_element_class_set_static_metadata(element, "engine sink", "Sink/Video", "stands in for the engine's", "test");
    auto* base = GST_BASE_SINK_CLASS(klass);
    base->render = engine_sink_render;
    base->preroll = engine_sink_render;
    base->unlock = engine_sink_unlock;
    base->unlock_stop = engine_sink_unlock_stop;
    base->set_caps = engine_sink_set_caps;
    repaint_requested_signal =
        g_signal_new("repaint-requested", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                     g_cclosure_marshal_generic, G_TYPE_NONE, 1, GST_TYPE_SAMPLE);
    repaint_cancelled_signal = g_signal_new("repaint-cancelled", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                            nullptr, nullptr, g_cclosure_marshal_generic, G_TYPE_NONE, 0);
}

void engine_sink_init(EngineSink* self) {
    self->caps = nullptr;
    self->mutex = new std::mutex;
    self->unlocked = false;
}

// ---- the engine: draws a handed frame on its main thread while the streaming thread waits ----

struct Engine {
    std::mutex mutex;
    std::condition_variable drawn;
    bool pending = false;  // a frame waits for the main thread
    int frames = 0;        // frames handed over
    std::atomic<bool> stuck{false};

    static gboolean draw(gpointer data) {
        auto* engine = static_cast<Engine*>(data);
        std::lock_guard lock(engine->mutex);
        engine->pending = false;
        engine->drawn.notify_all();
        return G_SOURCE_REMOVE;
    }
    static void on_repaint(GstElement*, GstSample*, gpointer data) {
        auto* engine = static_cast<Engine*>(data);
        std::unique_lock lock(engine->mutex);
        ++engine->frames;
        engine->pending = true;
        g_idle_add(&Engine::draw, engine);
        // As the engine does: until drawn, or let go. The deadline only ends a test that failed.
        if (!engine->drawn.wait_for(lock, 30s, [&] { return !engine->pending; })) engine->stuck = true;
        engine->pending = false;
    }
    static void on_cancel(GstElement*, gpointer data) {
        auto* engine = static_cast<Engine*>(data);
        std::lock_guard lock(engine->mutex);
        engine->pending = false;
        engine->drawn.notify_all();
    }
    int handed() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

// Holds the streaming thread inside a frame's render, before the presenter sees the frame, until
// the sink has been told to let go (a pause has begun and waits for the streaming thread).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, inside = false, cancelled = false;

    static void on_repaint(GstElement*, GstSample*, gpointer data) {
        auto* gate = static_cast<Gate*>(data);
        std::unique_lock lock(gate->mutex);
        if (!gate->armed) return;
        gate->armed = false;
        gate->inside = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, 30s, [&] { return gate->cancelled; });
    }
    static void on_cancel(GstElement*, gpointer data) {
        auto* gate = static_cast<Gate*>(data);
        std::lock_guard lock(gate->mutex);
        gate->cancelled = true;
        gate->changed.notify_all();
    }
};

// Runs the main context until `done` or the deadline.
template <class Done>
bool iterate_until(Done done, std::chrono::seconds patience = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Presenting : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) GTEST_SKIP() << "no X server";
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        if (screen->root_depth != 24) GTEST_SKIP() << "the screen is not 24-bit";
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(conn_, window_);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));

        pipeline_ = gst_parse_launch(
            "videotestsrc is-live=true pattern=ball ! video/x-raw,format=BGRx,width=160,height=120,framerate=30/1 "
            "! queue name=q",
            nullptr);
        ASSERT_TRUE(pipeline_);
        sink_ = GST_ELEMENT(g_object_new(engine_sink_get_type(), nullptr));
        g_object_set(sink_, "sync", TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), sink_);
        GstElement* queue = gst_bin_get_by_name(GST_BIN(pipeline_), "q");
        ASSERT_TRUE(gst_element_link(queue, sink_));
        gst_object_unref(queue);
        // The engine's handlers come first, as the engine connects them when it makes its player.
        g_signal_connect(sink_, "repaint-requested", G_CALLBACK(&Engine::on_repaint), &engine_);
        g_signal_connect(sink_, "repaint-cancelled", G_CALLBACK(&Engine::on_cancel), &engine_);
        g_signal_connect(sink_, "repaint-requested", G_CALLBACK(&Gate::on_repaint), &gate_);
        g_signal_connect(sink_, "repaint-cancelled", G_CALLBACK(&Gate::on_cancel), &gate_);
        presenter_ = ori::shell::video::present_in_window(sink_, window_);
        ASSERT_TRUE(presenter_) << "the frames cannot go to the window";
    }
    void TearDown() override {
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            ori::shell::video::stop_presenting(presenter_);
            presenter_.reset();
            gst_object_unref(pipeline_);
        }
        if (conn_) xcb_disconnect(conn_);
    }
    // Runs the main context while the pipeline goes to `state` (the engine draws there).
    bool reach(GstState state) {
        gst_element_set_state(pipeline_, state);
        return iterate_until([&] {
            GstState now = GST_STATE_VOID_PENDING;
            const GstStateChangeReturn done = gst_element_get_state(pipeline_, &now, nullptr, 0);
            // A live source has nothing to preroll when paused.
            return (done == GST_STATE_CHANGE_SUCCESS || done == GST_STATE_CHANGE_NO_PREROLL) && now == state;
        });
    }
    int handed() { return engine_.handed(); }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    Engine engine_;
    Gate gate_;
    std::shared_ptr<ori::shell::video::Presenter> presenter_;
};

TEST_F(Presenting, TheEngineGetsTheFirstFrameOnlyWhetherPlayingOrPaused) {
    ASSERT_TRUE(reach(GST_STATE_PLAYING));
    // A second's frames, then a pause and play again.
    GstPad* pad = gst_element_get_static_pad(sink_, "sink");
    std::atomic<int> buffers{0};
    gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            ++*static_cast<std::atomic<int>*>(data);
            return GST_PAD_PROBE_OK;
        },
        &buffers, nullptr);
    ASSERT_TRUE(iterate_until([&] { return buffers.load() >= 30; }));
    ASSERT_TRUE(reach(GST_STATE_PAUSED));
    ASSERT_TRUE(reach(GST_STATE_PLAYING));
    const int before = buffers.load();
    ASSERT_TRUE(iterate_until([&] { return buffers.load() >= before + 10; }));
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
    EXPECT_EQ(handed(), 1) << "the engine was handed frames the window showed";
    EXPECT_FALSE(engine_.stuck.load());
}

// A frame that comes while a pause is under way: the engine's main thread, pausing, waits for the
// streaming thread, so a frame handed to the engine then would wait for it for good.
TEST_F(Presenting, AFrameDuringAPauseIsNotHandedToTheWaitingEngine) {
    ASSERT_TRUE(reach(GST_STATE_PLAYING));
    ASSERT_TRUE(iterate_until([&] { return handed() == 1; }));
    {
        std::unique_lock lock(gate_.mutex);
        gate_.armed = true;
        gate_.cancelled = false;
        ASSERT_TRUE(gate_.changed.wait_for(lock, 30s, [&] { return gate_.inside; }));
    }
    // The pause, on the engine's main thread: it lets go of waiting frames, then waits for the
    // frame held in the gate.
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    EXPECT_FALSE(engine_.stuck.load()) << "the pause waited for a frame that waited for the pause";
    ASSERT_TRUE(reach(GST_STATE_PAUSED));
    ASSERT_TRUE(reach(GST_STATE_PLAYING));
    EXPECT_FALSE(engine_.stuck.load());
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
