// Runs one re-encode of <root>/local/wallpapers/<name> to 30 fps and ends the process at once,
// as a kill would, at the point named on the command line:
//   encoding         after a few frames have gone to the encoder
//   between-renames  after the source went to the backup folder, before the new file took its place
//   after-renames    right after the new file took its place
// Exit code 0 means the process ended there; anything else that it got past or failed before.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "media/transcode_internal.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/mfthumb/probe.h"
#include "tests/mf/test_support.h"

namespace {

namespace fs = std::filesystem;

// Ends the process on its fifth reading: the job reads the clock once per frame written.
class DyingClock final : public ori::Clock {
public:
    time_point now() override {
        if (++readings_ == 5) ::_exit(0);
        return time_point{};
    }
    void sleep_for(duration) override {}

private:
    int readings_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string point = argv[1];
    const fs::path root = argv[2];
    const fs::path source = root / "local" / "wallpapers" / argv[3];

    ori::shell::testing::HeadlessShell shell;
    shell.set_app_config_dir(root / "config");
    shell.set_app_local_data_dir(root / "local");
    ori::App app;
    app.shell = &shell;
    DyingClock dying;
    if (point == "encoding") app.clock = &dying;

    const fs::path temp = ori::temp_output_path(source);
    ori::set_rename_function_for_testing([&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from == temp && point == "between-renames") ::_exit(0);
        fs::rename(from, to, ec);
        if (from == temp && point == "after-renames") ::_exit(0);
    });

    ori::testing::ensure_mf_started();
    auto meta = ori::probe_video(source);
    if (!meta) return 3;
    auto settings = ori::plan_transcode(*meta, 0, 0, 30, 1);
    if (!settings) return 3;
    auto done = ori::transcode_video(app, source.string(), root / "local" / "backup", *settings);
    std::fprintf(stderr, "the job was not ended: %s\n", done ? "it succeeded" : done.error().c_str());
    return 4;
}
