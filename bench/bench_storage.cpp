// Storage and gallery throughput next to the system's own tools, in one run:
//   import of a 1 GiB file              vs  dd bs=1M  (and cp)
//   migration of 2,000 files / 2 GiB     vs  cp -r + sync -f + rm -rf (a move copies, puts the copies
//                                            on disk, then deletes the old folders)
//   list_gallery and its JSON answer     vs  ls -l, its start-up taken out (10,000 and 50,000 files)
// Same conditions for each side: every timed step starts after the previous step's output was
// deleted and all dirty pages written back (sync), untimed; the migration and its tools each start
// from the same page cache (the source read into it first, or with ORI_BENCH_DROP_CACHES=1
// dropped before each side); the sides take turns going first over an even number of rounds, and each figure
// is the median of the rounds. The tools' own start-up (a run on an empty folder) is measured
// apart and reported beside them.
// Each benchmark reports its own time as the iteration time, and as counters the medians
// (`*_med_s`) and the ratios of the medians (x_tool = ours / tool; above 1 is slower).
// Work folders go under $ORI_BENCH_DIR or the temporary folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/testing/headless_shell.h"
#include "platform/win32/simulated/real_volumes.h"
#include "src/gallery/gallery.h"
#include "src/storage/storage.h"

namespace {
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class WorkDir {
public:
    WorkDir() {
        const char* base = std::getenv("ORI_BENCH_DIR");
        std::string pattern =
            ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "oriselle-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A program whose storage lives under `root`: settings in root/config, default storage root/local.
struct BenchApp {
    explicit BenchApp(const fs::path& root) {
        fs::create_directories(root / "config");
        fs::create_directories(root / "local");
        shell.set_app_config_dir(root / "config");
        shell.set_app_local_data_dir(root / "local");
        app = ori::App{&shell, nullptr, nullptr, &volumes};
    }
    ori::shell::testing::HeadlessShell shell;
    ori::win32::sim::RealVolumes volumes;
    ori::App app;
};

std::string quote(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double run_timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) throw std::runtime_error("command failed: " + command);
    return seconds;
}

// Writes back dirty pages so that no timed step pays for the one before it.
void settle() {
    if (std::system("sync") != 0) throw std::runtime_error("sync failed");
}

// Empties the page cache, so that the next side reads its input from the disk like the one
// before it. False where this user may not.
bool drop_caches() {
    settle();
    std::ofstream control("/proc/sys/vm/drop_caches");
    if (!control) return false;
    control << "3\n";
    control.flush();
    return static_cast<bool>(control);
}

// Reads every file under `root` once, so that the next side finds all of it in the page cache.
void warm(const fs::path& root) {
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        }
    }
}

// Incompressible content, written in 1 MiB blocks.
void write_random_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
    static std::vector<char> block = [] {
        std::vector<char> b(1 << 20);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < b.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(b.data() + i, &v, 8);
        }
        return b;
    }();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t left = bytes;
    std::uint64_t salt = seed;
    while (left > 0) {
        std::memcpy(block.data(), &salt, sizeof salt);  // no two blocks alike
        ++salt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// Medians of our samples and of each tool's, and ours / tool of the medians.
void set_ratio_counters(benchmark::State& state, const std::vector<double>& ours,
                        const std::vector<std::pair<std::string, std::vector<double>>>& tools) {
    std::string line = "samples (s): ours";
    for (double v : ours) line += fmt::format(" {:.3f}", v);
    for (const auto& [name, samples] : tools) {
        line += " | " + name;
        for (double v : samples) line += fmt::format(" {:.3f}", v);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    const double own = median(ours);
    state.counters["ours_med_s"] = own;
    for (const auto& [name, samples] : tools) {
        const double tool = median(samples);
        state.counters[name + "_med_s"] = tool;
        state.counters["x_" + name] = tool > 0 ? own / tool : 0.0;
    }
}

void BM_Import1GiB_vs_dd(benchmark::State& state) {
    WorkDir dir;
    BenchApp bench(dir.path());
    const fs::path source = dir.path() / "source.png";  // an image: the import is the copy alone
    constexpr std::uint64_t kSize = 1ull << 30;
    write_random_file(source, kSize, 1);
    const fs::path out = dir.path() / "out.bin";
    std::vector<double> ours, dd, cp;
    std::string error;
    // Each run deletes its output.
    const std::vector<std::function<double()>> runs = {
        [&]() -> double {
            const auto start = std::chrono::steady_clock::now();
            auto item = ori::import_media_file(bench.app, source.string());
            const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
            if (!item || item->sizeBytes != kSize) {
                error = item ? "short copy" : item.error();
                return 0;
            }
            fs::remove(item->path);
            ours.push_back(seconds);
            return seconds;
        },
        [&]() -> double {
            const double seconds = run_timed(fmt::format("dd if={} of={} bs=1M status=none", quote(source), quote(out)));
            fs::remove(out);
            dd.push_back(seconds);
            return seconds;
        },
        [&]() -> double {
            const double seconds = run_timed(fmt::format("cp {} {}", quote(source), quote(out)));
            fs::remove(out);
            cp.push_back(seconds);
            return seconds;
        },
    };
    // A writer is slowed (up to 3x, measured) when it runs right after `cp` deleted its output:
    // the pages freed by cp's in-kernel copy are cold when the next writer takes them. Taking
    // turns alone does not cure that, as ours -> dd -> cp -> ours keeps who follows whom, so every
    // timed run follows the same untimed dd copy.
    const fs::path warm = dir.path() / "warm.bin";
    const auto prepare = [&] {
        settle();
        run_timed(fmt::format("dd if={} of={} bs=1M status=none", quote(source), quote(warm)));
        fs::remove(warm);
        settle();
    };
    std::size_t round = 0;
    for (auto _ : state) {
        double own = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            prepare();
            const std::size_t which = (round + k) % runs.size();
            const double seconds = runs[which]();
            if (which == 0) own = seconds;
        }
        ++round;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(own);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    set_ratio_counters(state, ours, {{"dd", dd}, {"cp", cp}});
}
BENCHMARK(BM_Import1GiB_vs_dd)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Migrate2000Files2GiB_vs_cp_r(benchmark::State& state) {
    WorkDir dir;
    BenchApp bench(dir.path());
    constexpr int kFiles = 2000;
    constexpr std::uint64_t kTotal = 2ull << 30;
    const fs::path gallery = dir.path() / "local" / "wallpapers";
    fs::create_directories(gallery / ".thumbs");
    fs::create_directories(dir.path() / "local" / "backup");
    for (int i = 0; i < kFiles; ++i) write_random_file(gallery / fmt::format("clip-{:04}.mp4", i), kTotal / kFiles, i * 4096ull);
    // The migration moves between two roots, each one the next target once emptied. The tools
    // get a twin of the same trees that they move the same way between two folders of their own:
    // cp -r to the other folder (timed alone as cp_r), then rm -rf of the source (cp_r_rm is the
    // sum), since the migration too copies into a new place and then deletes the old folders.
    const fs::path roots[] = {dir.path() / "root-a", dir.path() / "root-b"};
    for (const auto& r : roots) fs::create_directories(r);
    const fs::path tool_roots[] = {dir.path() / "tools-a", dir.path() / "tools-b"};
    fs::create_directories(tool_roots[1]);
    fs::copy(dir.path() / "local", tool_roots[0], fs::copy_options::recursive);
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty / "from");
    // Every side starts from the same page cache: all of the source in it, or (with
    // ORI_BENCH_DROP_CACHES=1, as root) none of it. Dropping the caches slows everything else on
    // the machine, so it is asked for.
    const char* drop = std::getenv("ORI_BENCH_DROP_CACHES");
    bool dropping = drop && std::string(drop) == "1" && drop_caches();
    const auto same_start = [&](const fs::path& source) {
        if (dropping) dropping = drop_caches();
        if (!dropping) {
            settle();
            warm(source);
        }
    };
    std::vector<double> ours, cp, cp_rm, cp_sync_rm, startup;
    int round = 0;
    for (auto _ : state) {
        const fs::path target = roots[round % 2];
        const fs::path source_root = round == 0 ? dir.path() / "local" : roots[(round + 1) % 2];
        const fs::path& tools_from = tool_roots[round % 2];
        const fs::path& tools_to = tool_roots[(round + 1) % 2];
        double own = 0;
        std::string error;
        const auto migrate = [&] {
            same_start(source_root);
            const auto start = std::chrono::steady_clock::now();
            auto moved = ori::run_storage_migration(bench.app, target.string());
            own = Seconds(std::chrono::steady_clock::now() - start).count();
            if (!moved) error = moved.error();
            ours.push_back(own);
        };
        const auto tools = [&] {
            same_start(tools_from);
            const double copy = run_timed(fmt::format("cp -r {} {} {}", quote(tools_from / "wallpapers"),
                                                      quote(tools_from / "backup"), quote(tools_to)));
            // The copies on disk before the originals go, as the migration does it: syncfs of the
            // target's file system.
            const double flush = run_timed(fmt::format("sync -f {}", quote(tools_to)));
            const double remove = run_timed(
                fmt::format("rm -rf {} {}", quote(tools_from / "wallpapers"), quote(tools_from / "backup")));
            cp.push_back(copy);
            cp_rm.push_back(copy + remove);
            cp_sync_rm.push_back(copy + flush + remove);
            // The three tools' start-up alone, on an empty folder.
            startup.push_back(run_timed(fmt::format("cp -r {} {}", quote(empty / "from"), quote(empty / "to"))) +
                              run_timed("sync --version > /dev/null") +
                              run_timed(fmt::format("rm -rf {}", quote(empty / "to"))));
        };
        if (round % 2 == 0) {
            migrate();
            tools();
        } else {
            tools();
            migrate();
        }
        ++round;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(own);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    set_ratio_counters(state, ours, {{"cp_r", cp}, {"cp_r_rm", cp_rm}, {"cp_r_sync_rm", cp_sync_rm}});
    state.counters["tools_startup_med_s"] = median(startup);
    state.counters["cache_dropped"] = dropping ? 1 : 0;
}
BENCHMARK(BM_Migrate2000Files2GiB_vs_cp_r)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// The command's whole work (the listing and its JSON answer) against the work of `ls -l` on the
// same folder: its run on the gallery less its run on an empty folder (its start-up), both taken
// in the same round.
void BM_ListGallery_vs_ls_l(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    WorkDir dir;
    BenchApp bench(dir.path());
    const fs::path gallery = dir.path() / "local" / "wallpapers";
    fs::create_directories(gallery / ".thumbs");
    // Half videos with a thumbnail and a metadata side file, half images.
    for (int i = 0; i < files; ++i) {
        const std::string name = i % 2 ? fmt::format("photo-{:05}.jpg", i) : fmt::format("clip-{:05}.mp4", i);
        std::ofstream(gallery / name) << std::string(256, 'x');
        if (i % 2 == 0) {
            std::ofstream(gallery / ".thumbs" / (name + ".jpg")) << std::string(64, 'j');
            std::ofstream(gallery / ".thumbs" / (name + ".json"))
                << R"({"width":1920,"height":1080,"fpsNum":30,"fpsDen":1,"durationMs":15000})";
        }
    }
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    // Both sides once, untimed: the folder's metadata is in the cache for every timed run.
    benchmark::DoNotOptimize(ori::serialize_gallery_list(ori::list_gallery(bench.app).value()));
    run_timed(fmt::format("ls -l {} > /dev/null", quote(gallery)));
    std::vector<double> ours, listing, ls, startup, ls_work;
    int round = 0;
    for (auto _ : state) {
        double own = 0;
        std::string error;
        const auto list = [&] {
            const auto start = std::chrono::steady_clock::now();
            auto items = ori::list_gallery(bench.app);
            const auto listed = std::chrono::steady_clock::now();
            std::string answer = items ? ori::serialize_gallery_list(*items) : std::string();
            own = Seconds(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(answer);
            if (!items || items->size() != static_cast<std::size_t>(files)) {
                error = items ? "wrong count" : items.error();
                return;
            }
            ours.push_back(own);
            listing.push_back(Seconds(listed - start).count());
        };
        const auto tool = [&] {
            const double whole = run_timed(fmt::format("ls -l {} > /dev/null", quote(gallery)));
            const double bare = run_timed(fmt::format("ls -l {} > /dev/null", quote(empty)));
            ls.push_back(whole);
            startup.push_back(bare);
            ls_work.push_back(whole - bare);
        };
        if (round++ % 2 == 0) {
            list();
            tool();
        } else {
            tool();
            list();
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(own);
    }
    set_ratio_counters(state, ours, {{"ls_l", ls}});
    state.counters["listing_med_s"] = median(listing);
    state.counters["ls_startup_med_s"] = median(startup);
    const double work = median(ls) - median(startup);
    state.counters["ls_work_med_s"] = work;
    state.counters["x_ls_work"] = work > 0 ? median(ours) / work : 0.0;
}
BENCHMARK(BM_ListGallery_vs_ls_l)->Arg(10'000)->Arg(50'000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
