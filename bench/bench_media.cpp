// Video work next to the ffmpeg tools, in one run, on the same files:
//   probe_video of a 1080p clip                         vs  ffprobe
//   keyframe check of a 2-hour MP4, 200,000 stss        (time, and bytes read through read())
//   keyframe check behind 64 MiB of 8-byte boxes        vs  reading those 64 MiB once
//   probe_video of a 274 KB MP4 + 64 MiB of 8-byte boxes vs  ffprobe
//   video thumbnail of a 1080p clip                     vs  ffmpeg -ss 0.1 -i … -vf scale=480:270:flags=neighbor
//                                                            -frames:v 1 (the same size, nearest samples as ours),
//                                                            with its default decoder threads and with -threads 1
//   re-encode of a 1080p30 clip to 1280 x 720 at 24     vs  ffmpeg -c:v libx264 with the options the job gives
//                                                            the encoder (-vf fps=24,scale=…:flags=bicubic: frames
//                                                            dropped before they are scaled, NV12, bit rate,
//                                                            keyframes every 2 s of output time only)
//   the re-encode's frame gaps, and the colours of re-encoded BT.709 and full-range sources (PSNR in RGB)
// The sides take turns going first, an even number of rounds, on files already in the page cache;
// each figure is a median. The tools' start-up (`ffmpeg -version`, `ffprobe -version`) is measured
// in the same rounds and reported apart; `x_tool` compares with the tool's time as it is,
// `x_tool_work` with the tool's time less its start-up, `x_tool_cpu` and `x_tool_cpu_work` the same
// for processor time (user and system, all threads). Counters: `ours_ms`, `tool_ms`,
// `tool_startup_ms`, their `_cpu_s`, the ratios, and the load average before and after
// (`load_before`, `load_after`). Every sample is printed on standard error. Work folders go under
// $ORI_BENCH_DIR or the temporary folder; ORI_BENCH_BUSY_LOOPS=n runs n spinning processes beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/transcode_internal.h"
#include "platform/mf/mf.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/kfcheck/kfcheck.h"
#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/thumbnail.h"

namespace media_bench {
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class WorkDir {
public:
    WorkDir() {
        const char* base = std::getenv("ORI_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "oriselle-media-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

WorkDir& work() {
    static WorkDir dir;
    return dir;
}

std::string quote(const fs::path& p) { return "\"" + p.string() + "\""; }

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The peak resident size of this process so far, in MiB.
double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// Both sides `rounds` times (even), taking turns going first, after one untimed warm-up of each.
// Each side answers the seconds of its timed part (work it must redo untimed, such as copying a
// file back, is left out). Every sample goes to standard error.
std::pair<std::vector<double>, std::vector<double>> interleave(const char* what, int rounds,
                                                               const std::function<double()>& ours,
                                                               const std::function<double()>& baseline) {
    ours();
    baseline();
    std::vector<double> own, other;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            own.push_back(ours());
            other.push_back(baseline());
        } else {
            other.push_back(baseline());
            own.push_back(ours());
        }
    }
    std::string line = fmt::format("{} samples (ms): ours", what);
    for (double v : own) line += fmt::format(" {:.1f}", v * 1000);
    line += " | baseline";
    for (double v : other) line += fmt::format(" {:.1f}", v * 1000);
    std::fprintf(stderr, "%s\n", line.c_str());
    return {own, other};
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// With ORI_BENCH_BUSY_LOOPS=n, n processes that only spin run beside the whole benchmark, so that
// the figures can be taken on a machine with a known load of its own. They are reaped only at the
// end, so their processor time never counts as a tool's.
class BusyLoops {
public:
    BusyLoops() {
        const char* n = std::getenv("ORI_BENCH_BUSY_LOOPS");
        const int count = n ? std::atoi(n) : 0;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
        if (count > 0) std::fprintf(stderr, "%d busy loops running beside the benchmark\n", count);
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};
const BusyLoops busy_loops;

// Processor time (user and system) of this process's threads, or of its waited-for children.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// A tool's command and the name its counters carry ("" for the plain `tool_…` and `x_tool…`).
struct Tool {
    std::string name;
    std::string command;
};

// Our side, each tool's command and the tools' start-up alone, `rounds` times (even) after one
// untimed warm-up of each, the order turned round every other round. Sets, per tool, the counters
// `tool_ms`, `tool_cpu_s`, `x_tool` (our time / the tool's), `x_tool_work` (our time / the tool's
// less its start-up) and the same two for processor time (`x_tool_cpu`, `x_tool_cpu_work`), each
// with the tool's name after "tool"; and `ours_ms`, `ours_cpu_s`, `tool_startup_ms`,
// `tool_startup_cpu_s`. Processor time is user and system time of all threads.
void compare_tools(benchmark::State& state, const char* what, int rounds, const std::function<double()>& ours,
                   const std::vector<Tool>& tools, const std::string& startup) {
    state.counters["load_before"] = load_average();
    struct Side {
        std::string label;
        std::function<double()> run;
        std::vector<double> seconds, cpu;
    };
    auto child_side = [](std::string label, std::string command) {
        return Side{std::move(label), [command] { return timed([&] { run(command); }); }, {}, {}};
    };
    std::vector<Side> sides;
    sides.push_back(Side{"ours", ours, {}, {}});
    for (const Tool& t : tools) sides.push_back(child_side("tool" + t.name, t.command));
    sides.push_back(child_side("tool start-up", startup));
    for (Side& side : sides) side.run();  // warm-up
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            Side& side = sides[r % 2 == 0 ? i : sides.size() - 1 - i];
            const int who = &side == &sides.front() ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double before = cpu_seconds(who);
            side.seconds.push_back(side.run());
            side.cpu.push_back(cpu_seconds(who) - before);
        }
    }
    std::string line = fmt::format("{} samples (ms):", what);
    for (const Side& side : sides) {
        line += fmt::format(" {}", side.label);
        for (double v : side.seconds) line += fmt::format(" {:.1f}", v * 1000);
        line += " |";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    const double own = median(sides.front().seconds), own_cpu = median(sides.front().cpu);
    const double start = median(sides.back().seconds), start_cpu = median(sides.back().cpu);
    state.counters["ours_ms"] = own * 1000;
    state.counters["ours_cpu_s"] = own_cpu;
    state.counters["tool_startup_ms"] = start * 1000;
    state.counters["tool_startup_cpu_s"] = start_cpu;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const Side& side = sides[i + 1];
        const std::string& n = tools[i].name;
        const double t = median(side.seconds), cpu = median(side.cpu);
        state.counters["tool" + n + "_ms"] = t * 1000;
        state.counters["tool" + n + "_cpu_s"] = cpu;
        state.counters["x_tool" + n] = own / t;
        state.counters["x_tool" + n + "_work"] = t - start > 0 ? own / (t - start) : 0;
        state.counters["x_tool" + n + "_cpu"] = cpu > 0 ? own_cpu / cpu : 0;
        state.counters["x_tool" + n + "_cpu_work"] = cpu - start_cpu > 0 ? own_cpu / (cpu - start_cpu) : 0;
    }
    state.counters["load_after"] = load_average();
}

void compare_timed(benchmark::State& state, const char* what, int rounds, const std::function<double()>& ours,
                   const std::string& tool, const std::string& startup) {
    compare_tools(state, what, rounds, ours, {Tool{"", tool}}, startup);
}

void compare(benchmark::State& state, const char* what, int rounds, const std::function<void()>& ours,
             const std::string& tool, const std::string& startup) {
    compare_timed(
        state, what, rounds, [&] { return timed(ours); }, tool, startup);
}

// What a command prints on standard output and standard error together.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The largest distance of a frame gap of the file from `gap` seconds, as a fraction of it, and
// the number of frames.
std::pair<double, std::size_t> worst_gap(const fs::path& file, double gap) {
    const std::string base = output_of(
        fmt::format("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 {}", quote(file)));
    long num = 0, den = 1;
    if (std::sscanf(base.c_str(), "%ld/%ld", &num, &den) != 2 || den == 0) return {-1, 0};
    std::istringstream pts(output_of(
        fmt::format("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 {}", quote(file))));
    std::vector<double> times;
    for (std::string line; std::getline(pts, line);)
        if (!line.empty() && line != "N/A") times.push_back(std::strtod(line.c_str(), nullptr) * num / den);
    std::sort(times.begin(), times.end());
    double worst = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        worst = std::max(worst, std::abs(times[i] - times[i - 1] - gap) / gap);
    return {worst, times.size()};
}

// PSNR in dB of two videos in RGB, each turned into RGB by the ffmpeg tool from its colour tags.
double rgb_psnr(const fs::path& a, const fs::path& b) {
    const std::string out = output_of(fmt::format(
        "ffmpeg -nostdin -hide_banner -i {} -i {} -lavfi \"[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr\" "
        "-f null -",
        quote(a), quote(b)));
    const auto at = out.rfind("average:");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 8, nullptr);
}

// A 1080p clip at 30 fps, made once.
const fs::path& clip_1080p() {
    static const fs::path path = [] {
        fs::path p = work().path() / "clip1080.mp4";
        run(
            fmt::format("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 "
                        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 8M {}",
                        quote(p)));
        return p;
    }();
    return path;
}

void join_mta() {
    thread_local bool joined = false;
    if (!joined) ori::mf::co_initialize_ex(nullptr, ori::mf::COINIT_MULTITHREADED);
    joined = true;
}

// probe_video next to ffprobe reading the streams and the container of the same file.
void compare_probe(benchmark::State& state, const char* what, int rounds, const fs::path& file) {
    compare(
        state, what, rounds,
        [&] {
            auto meta = ori::probe_video(file);
            if (!meta) throw std::runtime_error(meta.error());
        },
        fmt::format("ffprobe -v error -show_streams -show_format {}", quote(file)), "ffprobe -version");
}

void BM_ProbeVideo(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    for (auto _ : state) compare_probe(state, "probe", 10, clip);
}
BENCHMARK(BM_ProbeVideo)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- box structures written by hand ----
void put32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (i * 8)));
}
std::string box(const char* type, const std::string& payload) {
    std::string s;
    put32(s, static_cast<std::uint32_t>(payload.size() + 8));
    s.append(type, 4);
    return s + payload;
}

// A 2-hour MP4 whose stss holds 200,000 entries; the media data is a hole in the file.
const fs::path& long_mp4() {
    static const fs::path path = [] {
        constexpr std::uint32_t timescale = 30000, delta = 1000, samples = 216000;  // 2 h at 30 fps
        std::string hdlr(8, '\0');
        hdlr += "vide";
        hdlr.append(12, '\0');
        std::string mdhd(12, '\0');
        put32(mdhd, timescale);
        put32(mdhd, samples * delta);
        mdhd.append(4, '\0');
        std::string stts;
        put32(stts, 0);
        put32(stts, 1);
        put32(stts, samples);
        put32(stts, delta);
        std::string stss;
        put32(stss, 0);
        put32(stss, 200000);
        for (std::uint32_t k = 0; k < 200000; ++k)
            put32(stss, static_cast<std::uint32_t>(1 + std::uint64_t{k} * samples / 200000));
        const std::string stbl = box("stbl", box("stts", stts) + box("stss", stss));
        const std::string trak = box("trak", box("mdia", box("hdlr", hdlr) + box("mdhd", mdhd) + box("minf", stbl)));
        const std::string moov = box("moov", trak);

        fs::path p = work().path() / "two-hours.mp4";
        std::ofstream out(p, std::ios::binary);
        std::string ftyp;
        ftyp += "isom";
        put32(ftyp, 0);
        ftyp += "isommp41";
        out << box("ftyp", ftyp);
        // A 64-bit mdat of 3 GiB that is left as a hole, then the moov.
        const std::uint64_t mdat_size = 3ull << 30;
        std::string header;
        put32(header, 1);
        header += "mdat";
        for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>(mdat_size >> (i * 8)));
        out << header;
        out.seekp(static_cast<std::streamoff>(out.tellp()) + static_cast<std::streamoff>(mdat_size - 16));
        out << moov;
        return p;
    }();
    return path;
}

std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

void BM_KeyframeCheckTwoHours(benchmark::State& state) {
    const fs::path& file = long_mp4();
    std::uint64_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const std::uint64_t before = bytes_read_so_far();
        auto risk = ori::check_keyframe_risk(file);
        bytes += bytes_read_so_far() - before;
        ++n;
        benchmark::DoNotOptimize(risk);
    }
    state.counters["bytes_read"] = static_cast<double>(bytes) / n;
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_KeyframeCheckTwoHours)->Unit(benchmark::kMillisecond)->Iterations(20);

const std::string& tiny_boxes() {
    static const std::string boxes = [] {
        std::string s;
        s.reserve(64u << 20);
        const std::string empty = box("free", "");
        while (s.size() < (64u << 20)) s += empty;
        return s;
    }();
    return boxes;
}

// ftyp, 64 MiB of empty 8-byte boxes, then a moov whose video track has a keyframe risk.
const fs::path& boxes_before_moov() {
    static const fs::path path = [] {
        std::string hdlr(8, '\0');
        hdlr += "vide";
        hdlr.append(12, '\0');
        std::string mdhd(12, '\0');
        put32(mdhd, 1000);
        put32(mdhd, 10000);
        mdhd.append(4, '\0');
        std::string stts, stss;
        for (std::uint32_t v : {0u, 1u, 100u, 100u}) put32(stts, v);
        for (std::uint32_t v : {0u, 2u, 1u, 51u}) put32(stss, v);
        const std::string moov =
            box("moov", box("trak", box("mdia", box("hdlr", hdlr) + box("mdhd", mdhd) +
                                                    box("minf", box("stbl", box("stts", stts) + box("stss", stss))))));
        fs::path p = work().path() / "boxes-first.mp4";
        std::ofstream out(p, std::ios::binary);
        out << box("ftyp", std::string("isom") + std::string(4, '\0') + "isommp41") << tiny_boxes() << moov;
        return p;
    }();
    return path;
}

// Reads the whole file once through 1 MiB reads: what walking every header must cost at least.
void read_whole(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

void BM_KeyframeCheckBehind64MiBOfTinyBoxes(benchmark::State& state) {
    const fs::path& file = boxes_before_moov();
    const double peak_before = peak_rss_mib();
    for (auto _ : state) {
        auto ours = [&] {
            if (!ori::check_keyframe_risk(file)) throw std::runtime_error("the risk was not found");
        };
        auto [own, floor] = interleave(
            "keyframe check behind 64 MiB of boxes", 10, [&] { return timed(ours); },
            [&] { return timed([&] { read_whole(file); }); });
        state.counters["ours_ms"] = median(own) * 1000;
        state.counters["read_file_ms"] = median(floor) * 1000;
        state.counters["goal_ms"] = 500;
        state.counters["peak_rss_growth_mib"] = peak_rss_mib() - peak_before;
    }
}
BENCHMARK(BM_KeyframeCheckBehind64MiBOfTinyBoxes)->Unit(benchmark::kMillisecond)->Iterations(1);

// A real MP4 of about 274 KB with 64 MiB of empty 8-byte boxes appended.
const fs::path& real_mp4_with_boxes() {
    static const fs::path path = [] {
        fs::path p = work().path() / "real-plus-boxes.mp4";
        run(
            fmt::format("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=s=640x360:r=30:d=10 "
                        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 200k {}",
                        quote(p)));
        std::ofstream(p, std::ios::binary | std::ios::app) << tiny_boxes();
        return p;
    }();
    return path;
}

void BM_ProbeRealMp4With64MiBOfTinyBoxes(benchmark::State& state) {
    const fs::path& file = real_mp4_with_boxes();
    const double peak_before = peak_rss_mib();
    for (auto _ : state) compare_probe(state, "probe with 64 MiB of boxes", 6, file);
    state.counters["mp4_bytes"] = static_cast<double>(fs::file_size(file) - tiny_boxes().size());
    state.counters["peak_rss_growth_mib"] = peak_rss_mib() - peak_before;
}
BENCHMARK(BM_ProbeRealMp4With64MiBOfTinyBoxes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Thumbnail1080p(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    const fs::path out = work().path() / "thumb.jpg";
    const fs::path tool_out = work().path() / "tool.jpg";
    join_mta();
    // The tool with its decoder's default threads, and with one thread: on all cores its frame
    // threads decode many frames for the one it needs.
    auto tool = [&](const char* decoder_threads) {
        return fmt::format("ffmpeg -nostdin -y -loglevel error {}-ss 0.1 -i {} -vf scale=480:270:flags=neighbor "
                           "-frames:v 1 {}",
                           decoder_threads, quote(clip), quote(tool_out));
    };
    for (auto _ : state) {
        compare_tools(
            state, "thumbnail", 10,
            [&] {
                return timed([&] {
                    auto r = ori::make_video_thumbnail(clip, out);
                    if (!r) throw std::runtime_error(r.error());
                });
            },
            {Tool{"", tool("")}, Tool{"_threads1", tool("-threads 1 ")}}, "ffmpeg -version");
        const double best = std::min(state.counters["tool_ms"].value, state.counters["tool_threads1_ms"].value) -
                            state.counters["tool_startup_ms"].value;
        state.counters["x_best_tool_work"] = best > 0 ? state.counters["ours_ms"].value / best : 0;
    }
}
BENCHMARK(BM_Thumbnail1080p)->Unit(benchmark::kMillisecond)->Iterations(1);

// A headless application with its folders under the work folder, for the re-encode job.
struct JobApp {
    JobApp() {
        shell.set_app_config_dir(work().path() / "config");
        shell.set_app_local_data_dir(work().path() / "local");  // the job keeps its journal there
        app.shell = &shell;
    }
    ori::shell::testing::HeadlessShell shell;
    ori::App app;
};

// Re-encodes a copy of `clip` named `name` in the work folder's gallery; answers the seconds the
// job took (the copy and the clean-up are outside) and leaves the output at the answered path.
double reencode(JobApp& job, const fs::path& clip, const std::string& name, const ori::TranscodeSettings& settings,
                fs::path* output = nullptr) {
    const fs::path gallery = work().path() / "gallery";
    const fs::path backup = work().path() / "backup";
    const fs::path source = gallery / name;
    fs::create_directories(gallery);
    fs::copy_file(clip, source, fs::copy_options::overwrite_existing);
    fs::remove_all(backup);
    fs::create_directories(backup);
    const auto start = std::chrono::steady_clock::now();
    auto r = ori::transcode_video(job.app, source.string(), backup, settings);
    if (!r) throw std::runtime_error(r.error());
    if (output) *output = source;
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void BM_Reencode1080p30To720p24(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    join_mta();
    JobApp job;
    const ori::VideoMeta meta{1920, 1080, 30, 1, 10000, std::nullopt};
    const ori::TranscodeSettings settings = *ori::plan_transcode(meta, 1280, 720, 24, 1);
    const fs::path tool_out = work().path() / "tool.mp4";
    // What the job asks of the encoder: 24 fps (frames dropped to that rate before they are
    // scaled), this size by bicubic scaling, NV12, this bit rate, no keyframe interval in frames
    // and none at scene cuts, IDR keyframes forced at every 2 s of output time.
    const std::string tool = fmt::format(
        "ffmpeg -nostdin -y -loglevel error -i {} -an -vf fps=24,scale=1280:720:flags=bicubic -pix_fmt nv12 "
        "-c:v libx264 -b:v {} -g {} -sc_threshold 0 -forced-idr 1 -force_key_frames \"expr:gte(t,n_forced*2)\" {}",
        quote(clip), settings.bit_rate, 1 << 30, quote(tool_out));
    fs::path ours_out;
    for (auto _ : state) {
        compare_timed(
            state, "re-encode", 8, [&] { return reencode(job, clip, "clip.mp4", settings, &ours_out); }, tool,
            "ffmpeg -version");
        state.counters["bit_rate"] = settings.bit_rate;
        // Every gap of the output should be 1/24 s.
        const auto [ours_gap, ours_frames] = worst_gap(ours_out, 1.0 / 24);
        const auto [tool_gap, tool_frames] = worst_gap(tool_out, 1.0 / 24);
        state.counters["ours_worst_gap_pct"] = std::round(ours_gap * 1e6) / 1e4;
        state.counters["ours_frames"] = static_cast<double>(ours_frames);
        state.counters["tool_worst_gap_pct"] = std::round(tool_gap * 1e6) / 1e4;
        state.counters["tool_frames"] = static_cast<double>(tool_frames);
    }
}
BENCHMARK(BM_Reencode1080p30To720p24)->Unit(benchmark::kSecond)->Iterations(1);

// Colours of a re-encode at the source's size and rate, against the source in RGB; beside it the
// same for `ffmpeg -c:v libx264` at the same bit rate, which keeps the tags as they are: what is
// lost there is the encoding's, not the colours'.
void BM_ReencodeColours(benchmark::State& state) {
    join_mta();
    JobApp job;
    struct Source {
        const char* counter;
        const char* name;
        const char* encode;
    };
    const Source sources[] = {
        {"bt709", "bt709.mp4",
         "-vf scale=out_color_matrix=bt709,format=yuv420p -c:v libx264 -color_primaries bt709 -color_trc bt709 "
         "-colorspace bt709"},
        {"full_range_vp9", "full.webm",
         "-vf scale=out_color_matrix=bt709:out_range=full,format=yuv420p -c:v libvpx-vp9 -b:v 4M -color_range pc "
         "-colorspace bt709"},
        {"yuvj", "yuvj.mp4", "-vf scale=out_color_matrix=bt601:out_range=full,format=yuvj420p -c:v libx264"},
    };
    const ori::VideoMeta meta{640, 360, 30, 1, 4000, std::nullopt};
    const ori::TranscodeSettings settings = *ori::plan_transcode(meta, 0, 0, 0, 0);
    for (auto _ : state) {
        for (const Source& s : sources) {
            const fs::path made = work().path() / s.name;
            run(fmt::format("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=s=640x360:r=30:d=4 {} {}",
                            s.encode, quote(made)));
            fs::path out;
            reencode(job, made, s.name, settings, &out);
            state.counters[fmt::format("{}_db", s.counter)] = rgb_psnr(out, made);
            const fs::path tool_out = work().path() / "tool-colour.mp4";
            run(fmt::format("ffmpeg -nostdin -y -loglevel error -i {} -c:v libx264 -b:v {} {}", quote(made),
                            settings.bit_rate, quote(tool_out)));
            state.counters[fmt::format("{}_tool_db", s.counter)] = rgb_psnr(tool_out, made);
        }
    }
}
BENCHMARK(BM_ReencodeColours)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace media_bench
