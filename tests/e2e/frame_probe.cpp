// Reads the frame numbers of a numbered clip back from the X server while it plays, and measures
// the processes that play it. The clip carries its frame number as a row of cells (see
// make_numbered_clip.sh): 8 value bits, then the same 8 bits inverted, so a capture taken in
// the middle of an update is recognised and dropped. The probe samples one pixel row through
// the cells' centres many times a frame interval, so it adds almost nothing to the X server's
// work.
//
//   frame_probe [options] [-- COMMAND ARGS...]
//     --screen WxH        size of the area the clip fills (object-fit: cover), at 0,0
//     --clip WxH          size of the clip (default 1280x800)
//     --frames N          frames in one loop of the clip (default 120)
//     --fps F             frame rate of the clip (default 30)
//     --warmup S          seconds after the first frame before measuring (default 0)
//     --seconds S         length of the measurement (default 20)
//     --loops K           end early once K whole loops were seen (default: off)
//     --until-all-seen    with --loops: end early only once, besides, every frame number has
//                         shown in one of the whole loops (a loaded machine drops frames here
//                         and there, a player that skips a frame every time never shows it)
//     --first-timeout S   give up when no frame is seen within S seconds (default 60)
//     --pid PID           measure this process tree (default: COMMAND's, or none)
//     --xserver PID       also measure this X server's CPU
//     --soak-interval S   print CPU and memory every S seconds while measuring
//     --trace FILE        write every change seen as "milliseconds frame"
//     --keep              leave COMMAND running at the end
//     --cpu-only          no frames: only the CPU figures over --seconds (a paused wallpaper)
//     --advancing N       no measuring: succeed once the picture has changed to N other frame
//                         numbers within --seconds (prints advanced=K, exit 3 when fewer)
//     --until-frame N     no measuring: succeed as soon as frame N shows, within --seconds
//     --x-cost            read the screen as when measuring, for --seconds, with nothing to
//                         measure: the X server's CPU (--xserver) that reading alone costs
//     --interval-ms MS    time between two captures (default 2)
// It prints key=value lines: first_frame_ms, light_samples (captures brighter than the clip's
// background before its first frame), loops with their missing frames, loops cut short (with the
// last frame each showed), backwards steps, the
// rate of distinct frames, the restart hold, CPU seconds per minute and memory.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kBits = 8;
constexpr int kCells = 2 * kBits;
// Cell size in clip pixels, as make_numbered_clip.sh draws it: 48 in a clip 1280 wide.
int cell_size(int clip_w) { return clip_w * 3 / 80; }

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Options {
    int screen_w = 1280, screen_h = 800, clip_w = 1280, clip_h = 800;
    int frames = 120;
    double fps = 30;
    double warmup = 0, seconds = 20, first_timeout = 60, soak_interval = 0, interval_ms = 2;
    int loops = 0;
    pid_t pid = 0, xserver = 0;
    std::string trace;
    bool keep = false, cpu_only = false, until_all_seen = false, x_cost = false;
    int advancing = 0, until_frame = -1;
    std::vector<char*> command;
};

// Ends the command's process group and reaps it (it started a group of its own).
void stop_child(pid_t child) {
    if (child <= 0) return;
    kill(-child, SIGTERM);
    for (int i = 0; i < 50 && waitpid(child, nullptr, WNOHANG) == 0; ++i) usleep(100000);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
}

bool parse_size(const char* text, int& w, int& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

// ---- processes ----

struct Usage {
    double cpu = 0;  // seconds, user + system
    double rss_mb = 0, pss_mb = 0;
    int processes = 0;
};

double ticks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime and the parent of one process, from /proc/PID/stat.
bool read_stat(pid_t pid, double& cpu, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) return false;
    parent = std::atoi(f[1].c_str());
    cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks();
    return true;
}

double smaps_field_mb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string name;
    double kb = 0;
    while (in >> name) {
        if (name == key) {
            in >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            pid_t pid = std::atoi(e->d_name);
            double cpu;
            pid_t parent;
            if (pid > 0 && read_stat(pid, cpu, parent)) children[parent].push_back(pid);
        }
        closedir(dir);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t c : children[tree[i]]) tree.push_back(c);
    return tree;
}

Usage usage_of(pid_t root, bool tree) {
    Usage u;
    if (root <= 0) return u;
    for (pid_t pid : tree ? process_tree(root) : std::vector<pid_t>{root}) {
        double cpu;
        pid_t parent;
        if (!read_stat(pid, cpu, parent)) continue;
        u.cpu += cpu;
        u.rss_mb += smaps_field_mb(pid, "Rss:");
        u.pss_mb += smaps_field_mb(pid, "Pss:");
        ++u.processes;
    }
    return u;
}

// ---- the screen ----

class Reader {
public:
    Reader(Display* d, const Options& o) : display_(d), o_(o) {
        // object-fit: cover, centred.
        double scale = std::max(double(o.screen_w) / o.clip_w, double(o.screen_h) / o.clip_h);
        double off_x = (o.screen_w - o.clip_w * scale) / 2, off_y = (o.screen_h - o.clip_h * scale) / 2;
        int cell = cell_size(o.clip_w);
        int strip_x = (o.clip_w - kCells * cell) / 2;
        row_y_ = static_cast<int>(std::lround(off_y + (o.clip_h / 2.0) * scale));
        for (int i = 0; i < kCells; ++i)
            cell_x_.push_back(static_cast<int>(std::lround(off_x + (strip_x + i * cell + cell / 2.0) * scale)));
        x0_ = std::max(0, cell_x_.front() - 1);
        width_ = std::min(o.screen_w, cell_x_.back() + 2) - x0_;
        // Rows spread over the area for the brightness test, away from the bottom-right corner.
        for (int k = 1; k <= 5; ++k) light_rows_.push_back(o.screen_h * k / 6);
    }

    // The frame number shown now, or -1 when the cells do not read as a frame number.
    int frame() {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x0_, row_y_, width_, 1, AllPlanes, ZPixmap);
        if (!image) return -1;
        int value = 0;
        bool valid = true;
        for (int i = 0; i < kBits && valid; ++i) {
            bool bit = luma(image, cell_x_[i] - x0_, 0) > 128;
            bool inverse = luma(image, cell_x_[i + kBits] - x0_, 0) > 128;
            if (bit == inverse) valid = false;
            if (bit) value |= 1 << i;
        }
        XDestroyImage(image);
        return valid && value < o_.frames ? value : -1;
    }

    // Mean luma (0-255) of sampled rows of the area.
    double mean_luma() {
        double sum = 0;
        int n = 0;
        for (int y : light_rows_) {
            int w = o_.screen_w * 5 / 6;  // the warm-up window may peek in at the bottom right
            XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, y, w, 1, AllPlanes, ZPixmap);
            if (!image) continue;
            for (int x = 0; x < w; x += 8, ++n) sum += luma(image, x, 0);
            XDestroyImage(image);
        }
        return n ? sum / n : 0;
    }

private:
    static double luma(XImage* image, int x, int y) {
        unsigned long p = XGetPixel(image, x, y);
        double r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        return 0.299 * r + 0.587 * g + 0.114 * b;
    }

    Display* display_;
    const Options& o_;
    std::vector<int> cell_x_, light_rows_;
    int row_y_ = 0, x0_ = 0, width_ = 1;
};

struct Change {
    double t;
    int frame;
};

struct Loop {
    std::set<int> seen;
    double start = 0, last_frame_t = 0;
    int last = -1;
};

void print_usage(const char* tag, const Usage& before, const Usage& after, double seconds) {
    std::printf("%s_cpu_per_min=%.3f\n", tag, (after.cpu - before.cpu) * 60.0 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "frame_probe: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--screen") parse_size(next(), o.screen_w, o.screen_h);
        else if (a == "--clip") parse_size(next(), o.clip_w, o.clip_h);
        else if (a == "--frames") o.frames = std::atoi(next());
        else if (a == "--fps") o.fps = std::atof(next());
        else if (a == "--warmup") o.warmup = std::atof(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--loops") o.loops = std::atoi(next());
        else if (a == "--first-timeout") o.first_timeout = std::atof(next());
        else if (a == "--pid") o.pid = std::atoi(next());
        else if (a == "--xserver") o.xserver = std::atoi(next());
        else if (a == "--soak-interval") o.soak_interval = std::atof(next());
        else if (a == "--trace") o.trace = next();
        else if (a == "--keep") o.keep = true;
        else if (a == "--cpu-only") o.cpu_only = true;
        else if (a == "--x-cost") o.x_cost = true;
        else if (a == "--advancing") o.advancing = std::atoi(next());
        else if (a == "--until-frame") o.until_frame = std::atoi(next());
        else if (a == "--until-all-seen") o.until_all_seen = true;
        else if (a == "--interval-ms") o.interval_ms = std::atof(next());
        else if (a == "--") {
            for (++i; i < argc; ++i) o.command.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "frame_probe: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "frame_probe: cannot open the display\n");
        return 2;
    }
    Reader reader(display, o);
    FILE* trace = o.trace.empty() ? nullptr : std::fopen(o.trace.c_str(), "w");

    double t0 = now_s();
    pid_t child = 0;
    if (!o.command.empty()) {
        o.command.push_back(nullptr);
        child = fork();
        if (child == 0) {
            setpgid(0, 0);
            execvp(o.command[0], o.command.data());
            _exit(127);
        }
        if (o.pid == 0) o.pid = child;
        std::printf("pid=%d\n", child);
        std::fflush(stdout);
    }

    // Every way out ends the command, unless --keep leaves it running for a later measurement.
    auto finish = [&](int rc) {
        std::fflush(stdout);
        if (!o.keep) stop_child(child);
        return rc;
    };

    if (o.cpu_only) {
        Usage tree0 = usage_of(o.pid, true), x0 = usage_of(o.xserver, false);
        double m0 = now_s();
        usleep(static_cast<useconds_t>(o.seconds * 1e6));
        double measured = now_s() - m0;
        Usage tree1 = usage_of(o.pid, true), x1 = usage_of(o.xserver, false);
        if (o.pid) print_usage("tree", tree0, tree1, measured);
        if (o.xserver) print_usage("xserver", x0, x1, measured);
        std::printf("seconds=%.1f\n", measured);
        return finish(0);
    }

    if (o.x_cost) {
        Usage x0 = usage_of(o.xserver, false);
        double m0 = now_s();
        while (now_s() - m0 < o.seconds) {
            reader.frame();
            usleep(static_cast<useconds_t>(o.interval_ms * 1000));
        }
        double measured = now_s() - m0;
        Usage x1 = usage_of(o.xserver, false);
        print_usage("xserver", x0, x1, measured);
        std::printf("seconds=%.1f\n", measured);
        return finish(0);
    }
    if (o.until_frame >= 0) {
        double t_start = now_s();
        while (now_s() - t_start < o.seconds) {
            if (reader.frame() == o.until_frame) return finish(0);
            usleep(static_cast<useconds_t>(o.interval_ms * 1000));
        }
        std::printf("frame %d did not show in %.0f s\n", o.until_frame, o.seconds);
        return finish(3);
    }
    if (o.advancing > 0) {
        // Frame numbers read, changes counted; a misread (a picture between two frames) is skipped.
        int last = -1, changes = 0;
        double t_start = now_s();
        while (changes < o.advancing && now_s() - t_start < o.seconds) {
            int f = reader.frame();
            if (f >= 0 && f != last) {
                if (last >= 0) ++changes;
                last = f;
            }
            usleep(static_cast<useconds_t>(o.interval_ms * 1000));
        }
        std::printf("advanced=%d\nlast_frame=%d\nwaited_ms=%.0f\n", changes, last, (now_s() - t_start) * 1000);
        return finish(changes >= o.advancing ? 0 : 3);
    }

    // Until the first frame: how bright is what shows?
    int light = 0, samples = 0;
    double max_luma = 0;
    int frame = -1;
    while (frame < 0) {
        if (now_s() - t0 > o.first_timeout) {
            std::printf("first_frame_ms=none\n");
            return finish(1);
        }
        frame = reader.frame();
        if (frame >= 0) break;
        double l = reader.mean_luma();
        ++samples;
        max_luma = std::max(max_luma, l);
        if (l > 128) ++light;
        usleep(static_cast<useconds_t>(o.interval_ms * 1000));
    }
    double first = now_s();
    std::printf("first_frame_ms=%.0f\nfirst_frame=%d\ndark_samples=%d\nlight_samples=%d\nmax_luma_before=%.0f\n",
                (first - t0) * 1000, frame, samples - light, light, max_luma);
    std::fflush(stdout);

    // Warm-up, then measure.
    while (now_s() - first < o.warmup) usleep(20000);
    Usage tree0 = usage_of(o.pid, true), x0 = usage_of(o.xserver, false);
    double m0 = now_s(), next_soak = m0 + o.soak_interval;
    Usage soak_prev = tree0;
    double soak_prev_t = m0;
    std::vector<Change> changes;
    int last = -1, misreads = 0, reads = 0;
    // Whole loops so far; with `all_seen`, whether every frame showed in one of them.
    auto complete_loops = [&](bool* all_seen = nullptr) {
        int wraps = 0;
        std::vector<char> seen(o.frames, 0), current(o.frames, 0);
        for (std::size_t i = 1; i < changes.size(); ++i) {
            if (changes[i].frame < changes[i - 1].frame && changes[i - 1].frame - changes[i].frame > o.frames / 2) {
                if (++wraps >= 2)
                    for (int f = 0; f < o.frames; ++f) seen[f] |= current[f];
                std::fill(current.begin(), current.end(), 0);
            }
            current[changes[i].frame] = 1;
        }
        if (all_seen) *all_seen = std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; });
        return std::max(0, wraps - 1);
    };
    while (now_s() - m0 < o.seconds) {
        int f = reader.frame();
        ++reads;
        if (f < 0) ++misreads;
        else if (f != last) {
            changes.push_back({now_s() - m0, f});
            if (trace) std::fprintf(trace, "%.1f %d\n", (now_s() - m0) * 1000, f);
            last = f;
            bool all_seen = false;
            if (o.loops && complete_loops(&all_seen) >= o.loops && (all_seen || !o.until_all_seen)) break;
        }
        if (o.soak_interval > 0 && now_s() >= next_soak) {
            Usage u = usage_of(o.pid, true);
            double t = now_s();
            std::printf("soak t=%.0f rss_mb=%.1f pss_mb=%.1f cpu_per_min=%.3f\n", t - m0, u.rss_mb, u.pss_mb,
                        (u.cpu - soak_prev.cpu) * 60 / (t - soak_prev_t));
            std::fflush(stdout);
            soak_prev = u;
            soak_prev_t = t;
            next_soak += o.soak_interval;
        }
        usleep(static_cast<useconds_t>(o.interval_ms * 1000));
    }
    double measured = now_s() - m0;
    Usage tree1 = usage_of(o.pid, true), x1 = usage_of(o.xserver, false);
    if (trace) std::fclose(trace);

    // Loops: a loop starts where the number falls by more than half the clip.
    std::vector<Loop> loops;
    // Steps back are counted in three kinds: before the first restart (the clip's first play),
    // those that start a loop over early in the loop, back to one of its first frames (its head
    // played twice), and every other older frame shown after a newer one.
    constexpr int kRestartFrames = 10;
    const int early = std::max(kRestartFrames, o.frames / 4);
    int backwards = 0, backwards_at_start = 0, backwards_at_restart = 0;
    std::string backwards_at;
    double hold_sum = 0;
    int holds = 0;
    double max_hold = 0;
    Loop current;
    bool started = false;  // the first, partial loop is not counted
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        if (i > 0) {
            int prev = changes[i - 1].frame;
            if (c.frame < prev && prev - c.frame > o.frames / 2) {
                if (started) loops.push_back(current);
                if (started || current.last >= 0) {
                    double hold = c.t - changes[i - 1].t;
                    hold_sum += hold;
                    max_hold = std::max(max_hold, hold);
                    ++holds;
                }
                current = Loop{};
                current.start = c.t;
                started = true;
            } else if (c.frame < prev && !started) {
                ++backwards_at_start;
            } else if (c.frame < prev && prev < early && c.frame < kRestartFrames) {
                ++backwards_at_restart;
            } else if (c.frame < prev) {
                ++backwards;
                backwards_at += ' ';
                backwards_at += std::to_string(prev);
                backwards_at += "->";
                backwards_at += std::to_string(c.frame);
            }
        }
        current.seen.insert(c.frame);
        current.last = c.frame;
        current.last_frame_t = c.t;
    }
    // A whole loop cut short: it started over before the clip's last frames (a frame or two
    // lost to load at the end is not that).
    int short_loops = 0;
    std::string short_at;
    for (const auto& l : loops)
        if (l.last < o.frames - kRestartFrames) {
            ++short_loops;
            short_at += ' ';
            short_at += std::to_string(l.last);
        }
    std::set<int> all;
    std::printf("loops=%zu\nshort_loops=%d%s\n", loops.size(), short_loops, short_at.c_str());
    for (std::size_t k = 0; k < loops.size(); ++k) {
        std::string missing;
        for (int f = 0; f < o.frames; ++f)
            if (!loops[k].seen.count(f)) {
                if (!missing.empty()) missing += ',';
                missing += std::to_string(f);
            }
        all.insert(loops[k].seen.begin(), loops[k].seen.end());
        std::printf("loop%zu seen=%zu last=%d missing=%s\n", k + 1, loops[k].seen.size(), loops[k].last,
                    missing.empty() ? "-" : missing.c_str());
    }
    std::string never;
    for (int f = 0; f < o.frames; ++f)
        if (!all.count(f)) {
            if (!never.empty()) never += ',';
            never += std::to_string(f);
        }
    double per_loop = 0;
    for (const auto& l : loops) per_loop += static_cast<double>(l.seen.size());
    std::printf("frames_per_loop=%.1f\n", loops.empty() ? 0.0 : per_loop / loops.size());
    std::printf("never_seen=%s\n", loops.empty() ? "all" : never.empty() ? "-" : never.c_str());
    std::printf("backwards=%d%s\nbackwards_at_start=%d\nbackwards_at_restart=%d\n", backwards, backwards_at.c_str(),
                backwards_at_start, backwards_at_restart);
    std::printf("restart_hold_ms=%.1f\nrestart_hold_max_ms=%.1f\n", holds ? hold_sum / holds * 1000 : 0.0,
                max_hold * 1000);
    std::printf("fps=%.2f\nmisread_share=%.3f\nseconds=%.1f\n", changes.size() / measured,
                reads ? double(misreads) / reads : 0.0, measured);
    if (o.pid) {
        print_usage("tree", tree0, tree1, measured);
        std::printf("tree_processes=%d\nrss_mb=%.1f\npss_mb=%.1f\n", tree1.processes, tree1.rss_mb, tree1.pss_mb);
    }
    if (o.xserver) print_usage("xserver", x0, x1, measured);
    std::fflush(stdout);
    if (!o.keep) stop_child(child);
    XCloseDisplay(display);
    return 0;
}
