/*
 * Implements the shared media test helpers: a self-removing temporary directory, shell calls to
 * the ffmpeg and ffprobe tools, and parsing of their text output into times, fields or a PSNR
 * value. It also provides one-time platform start-up with per-thread apartment joining, and
 * decode_all, which drives the platform source reader to NV12 and collects every frame. The tool
 * helpers use POSIX calls (mkdtemp, popen, /dev/null). They report failure as false, empty or -1
 * rather than throwing.
 */
#include "tests/mf/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "tests/support/lines.h"

namespace ori::testing {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory. If it fails, path_
    // stays empty and paths built with operator/ are relative.
    std::string pattern = (std::filesystem::temp_directory_path() / "ori-media-XXXXXX").string();
    if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
    // The error_code overload keeps removal failures from throwing out of the destructor, and an
    // empty path_ is skipped.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool run_ffmpeg(const std::string& arguments) {
    // -nostdin keeps ffmpeg from reading the terminal, -y overwrites existing output, and all
    // output is discarded, so only the exit status is reported.
    const std::string command = fmt::format("ffmpeg -nostdin -y -loglevel error {} >/dev/null 2>&1", arguments);
    return std::system(command.c_str()) == 0;
}

bool make_video(const std::filesystem::path& out, const std::string& lavfi_source, const std::string& x264_params,
                const std::string& extra) {
    // x264 options are added only when given, with a leading space so the command stays well
    // formed. yuv420p fixes the encoder input to 4:2:0.
    std::string params = x264_params.empty() ? std::string() : fmt::format(" -x264-params {}", x264_params);
    return run_ffmpeg(fmt::format("-f lavfi -i \"{}\" -c:v libx264 -pix_fmt yuv420p{} {} \"{}\"", lavfi_source, params,
                                  extra, out.string()));
}

namespace {
// What the command prints on standard output; `ok` tells whether it exited with 0.
std::string command_output(const std::string& command, bool* ok = nullptr) {
    // Reads the pipe until end of file, then takes the command's status from pclose, which is 0
    // only for a normal exit with code 0. If popen fails, the output is empty and ok is false.
    std::string out;
    bool exited_ok = false;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        exited_ok = ::pclose(pipe) == 0;
    }
    if (ok) *ok = exited_ok;
    return out;
}

std::string run_ffprobe(const std::string& arguments) {
    // Errors are lowered to level error and discarded. The exit status is ignored, so callers see
    // failure only as missing output.
    return command_output(fmt::format("ffprobe -v error {} 2>/dev/null", arguments));
}

}  // namespace

std::vector<double> keyframe_times(const std::filesystem::path& path) {
    const std::string out = run_ffprobe(
        fmt::format("-select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 \"{}\"", path.string()));
    std::vector<double> times;
    // Each csv line is "pts_time,flags", for example "2.4,K__". Lines without a comma are skipped,
    // a K after the comma marks a keyframe, and strtod reads the time up to the comma.
    for (const std::string& line : lines_of(out)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
        times.push_back(std::strtod(line.c_str(), nullptr));
    }
    // Sorted by time, since packet order in a file need not be presentation order.
    std::sort(times.begin(), times.end());
    return times;
}

PacketTimes packet_times(const std::filesystem::path& path) {
    PacketTimes times;
    const std::string base = probe_field(path, "stream=time_base");
    // The time base comes as "num/den", for example "1/15360". Anything unparsable, or a zero
    // denominator, returns empty times with den 1.
    if (std::sscanf(base.c_str(), "%ld/%ld", &times.num, &times.den) != 2 || times.den == 0) return {};
    const std::string out = run_ffprobe(
        fmt::format("-select_streams v:0 -show_entries packet=pts -of csv=p=0 \"{}\"", path.string()));
    for (const std::string& line : lines_of(out))
        if (!line.empty() && line != "N/A") times.pts.push_back(std::strtoll(line.c_str(), nullptr, 10));
    std::sort(times.pts.begin(), times.pts.end());
    return times;
}

double rgb_psnr(const std::filesystem::path& a, const std::filesystem::path& b, const std::string& filter_b) {
    // Both inputs are converted to rgb24 and compared by the psnr filter. The report goes to
    // stderr, hence 2>&1, and "-f null -" discards the pictures.
    const std::string command = fmt::format(
        "ffmpeg -nostdin -hide_banner -i \"{}\" -i \"{}\" -lavfi \"[0:v]format=rgb24[a];[1:v]{},format=rgb24[b];"
        "[a][b]psnr\" -f null - 2>&1",
        a.string(), b.string(), filter_b);
    bool ok = false;
    const std::string out = command_output(command, &ok);
    if (!ok) return -1;
    // The last "average:" holds the summary, and 8 is the length of that label. Identical pictures
    // report "inf", which is returned as 1000 so callers still get a number.
    const auto at = out.rfind("average:");
    if (at == std::string::npos) return -1;
    if (out.compare(at + 8, 3, "inf") == 0) return 1000;
    return std::strtod(out.c_str() + at + 8, nullptr);
}

std::string probe_field(const std::filesystem::path& path, const std::string& entries) {
    std::string out = run_ffprobe(
        fmt::format("-select_streams v:0 -show_entries {} -of default=nw=1:nk=1 \"{}\"", entries, path.string()));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::u16string wide(const std::filesystem::path& path) { return mf::utf8_to_utf16(path.string()); }

void ensure_mf_started() {
    static std::once_flag once;
    // Platform start-up happens once per process, and its result is ignored.
    std::call_once(once, [] { mf::mf_startup(mf::MF_VERSION, mf::MFSTARTUP_LITE); });
    // Each thread joins the multithreaded apartment once, tracked by a thread_local flag. No
    // matching uninitialise is called here, so the thread stays joined.
    thread_local bool joined = false;
    if (!joined) {
        mf::co_initialize_ex(nullptr, mf::COINIT_MULTITHREADED);
        joined = true;
    }
}

DecodedVideo decode_all(const std::filesystem::path& path, bool keep_bytes) {
    DecodedVideo out;
    std::shared_ptr<mf::SourceReader> reader;
    const std::u16string url = wide(path);
    out.hr = mf::mf_create_source_reader_from_url(url.c_str(), nullptr, &reader);
    if (win32::failed(out.hr)) return out;
    std::shared_ptr<mf::MediaType> type;
    mf::mf_create_media_type(&type);
    type->set_guid(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    type->set_guid(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    // Requesting only the major type and the NV12 subtype leaves size and stride to the reader. A
    // failure, such as no video stream, returns that code with no frames.
    out.hr = reader->set_current_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, *type);
    if (win32::failed(out.hr)) return out;
    std::shared_ptr<mf::MediaType> current;
    reader->get_current_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current);
    std::uint64_t size = 0;
    // Width is the high half of the packed size and height the low half. These reads are
    // unchecked, so missing values stay 0.
    current->get_uint64(mf::MF_MT_FRAME_SIZE, &size);
    out.width = mf::high_half(size);
    out.height = mf::low_half(size);
    current->get_uint32(mf::MF_MT_DEFAULT_STRIDE, &out.stride);
    mf::PropVariant pv;
    // Duration is optional; without it, out.duration stays 0.
    if (win32::succeeded(reader->get_presentation_attribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_DURATION, &pv)))
        mf::prop_variant_to_uint64(pv, &out.duration);
    // Bounds the loop at 100,000 reads in case the reader never reports end of stream.
    for (int guard = 0; guard < 100000; ++guard) {
        mf::Dword actual = 0, flags = 0;
        std::int64_t stamp = 0;
        std::shared_ptr<mf::Sample> sample;
        out.hr = reader->read_sample(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &actual, &flags, &stamp, &sample);
        // out.hr keeps the last read's result: S_OK after a clean end, or the failure code
        // otherwise.
        if (win32::failed(out.hr) || (flags & mf::MF_SOURCE_READERF_ENDOFSTREAM)) break;
        // A successful read may deliver no sample; it is skipped without ending the loop.
        if (!sample) continue;
        DecodedFrame frame;
        sample->get_sample_time(&frame.time);
        if (keep_bytes) {
            std::shared_ptr<mf::MediaBuffer> buffer;
            sample->convert_to_contiguous_buffer(&buffer);
            std::uint8_t* data = nullptr;
            mf::Dword max = 0, cur = 0;
            buffer->lock(&data, &max, &cur);
            // Copies the current length only, not the buffer's capacity.
            frame.bytes.assign(data, data + cur);
            buffer->unlock();
        }
        out.frames.push_back(std::move(frame));
    }
    return out;
}

}  // namespace ori::testing
