/*
 * Opens video files through Media Foundation and turns its HRESULT codes into readable error text.
 * start_media_foundation starts the library once per process and hands every caller the same
 * cached status. The reader functions shown here do not call start_media_foundation themselves.
 * open_nv12_reader builds on create_source_reader, then asks the first video stream to decode to
 * NV12. Each failure comes back as a message from error_text.
 */
#include "src/mfthumb/mf_support.h"

#include <mutex>

#include <fmt/format.h>

namespace ori {

Status start_media_foundation() {
    static std::once_flag once;
    // The status from the single start-up attempt is returned on every call, a failure included;
    // it is never retried.
    static Status media_foundation_ready;
    std::call_once(once, [] {
        const mf::Hresult hr = mf::mf_startup(mf::MF_VERSION, mf::MFSTARTUP_LITE);
        if (win32::failed(hr)) media_foundation_ready = fail(error_text(hr));
    });
    return media_foundation_ready;
}

std::optional<std::uint64_t> prop_to_u64(mf::PropVariant& value) {
    std::uint64_t out = 0;
    const mf::Hresult hr = mf::prop_variant_to_uint64(value, &out);
    // The variant is cleared whether or not the conversion worked, so the caller's value is always
    // emptied.
    mf::prop_variant_clear(&value);
    if (win32::failed(hr)) return std::nullopt;
    return out;
}

// The cast shows negative codes as unsigned hex: an hr of -2147467259 prints as 0x80004005.
std::string hresult_hex(mf::Hresult hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

std::string error_text(mf::Hresult hr) {
    std::string message;
    std::shared_ptr<mf::ErrorInfo> info;
    // The thread's own error info wins over the system message, and its restricted description
    // wins when it is not empty.
    if (mf::get_error_info(0, &info) == win32::S_OK && info) {
        message = !info->restricted_description().empty() ? info->restricted_description() : info->description();
    } else {
        message = mf::format_message(hr);
    }
    // System messages end in a line break. "text\r\n" with 0x80004005 becomes "text (0x80004005)",
    // and a message that is all whitespace leaves just the hex code.
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                                message.back() == '\n'))
        message.pop_back();
    if (message.empty()) return hresult_hex(hr);
    return fmt::format("{} ({})", message, hresult_hex(hr));
}

std::string no_picture_error() {
    std::shared_ptr<mf::ErrorInfo> left;
    // Takes the thread's pending error info and drops it, so a later error_text does not report
    // it.
    mf::get_error_info(0, &left);
    return kNoPictureText;
}

std::string decoder_output_error(mf::Hresult hr) { return fmt::format("配置解码输出失败: {}", error_text(hr)); }

std::u16string path_to_wide(const std::filesystem::path& path) { return mf::utf8_to_utf16(path.string()); }

Result<std::shared_ptr<mf::SourceReader>> create_source_reader(const std::filesystem::path& path,
                                                               const mf::Attributes* attributes) {
    const std::u16string url = path_to_wide(path);
    std::shared_ptr<mf::SourceReader> reader;
    const mf::Hresult hr = mf::mf_create_source_reader_from_url(url.c_str(), attributes, &reader);
    if (win32::failed(hr)) return fail(fmt::format("打开视频失败: {}", error_text(hr)));
    // A success code with no reader is still reported as a failure, using the text for E_POINTER.
    if (!reader) return fail(fmt::format("打开视频失败: {}", error_text(mf::E_POINTER)));
    return reader;
}

Result<std::shared_ptr<mf::SourceReader>> open_nv12_reader(const std::filesystem::path& path,
                                                           const mf::Attributes* attributes) {
    auto opened = create_source_reader(path, attributes);
    if (!opened) return fail(opened.error());
    std::shared_ptr<mf::SourceReader> reader = std::move(*opened);

    std::shared_ptr<mf::MediaType> type;
    mf::Hresult hr = mf::mf_create_media_type(&type);
    if (win32::failed(hr)) return fail(fmt::format("创建媒体类型失败: {}", error_text(hr)));
    hr = type->set_guid(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    if (win32::failed(hr)) return fail(error_text(hr));
    hr = type->set_guid(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    if (win32::failed(hr)) return fail(error_text(hr));
    hr = reader->set_current_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, *type);
    // An invalid stream number means the file has no video stream, so it gets the no-picture text
    // rather than a decoder error.
    if (hr == mf::MF_E_INVALIDSTREAMNUMBER) return fail(no_picture_error());
    if (win32::failed(hr)) return fail(decoder_output_error(hr));
    return reader;
}

}  // namespace ori
