#pragma once
// Media Foundation as the program uses it: start-up, the source reader, the sink writer, media
// types as GUID-keyed attribute stores, samples and buffers, property values, COM apartments and
// the thread's error information. Names follow the Windows calls in snake_case; arguments,
// results and HRESULT codes mean what they mean on Windows. Objects are shared, not ref-counted
// by hand: releasing is dropping the last std::shared_ptr.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/win32/types.h"

namespace ori::mf {

using win32::Dword;
using win32::Hresult;

// ---- GUIDs ----
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
    friend auto operator<=>(const Guid&, const Guid&) = default;
};

// A media subtype built from a four-character code, the way video format GUIDs are.
constexpr Guid guid_from_fourcc(std::uint32_t fourcc) {
    return Guid{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
std::string guid_text(const Guid& guid);

// Attribute keys (our own values; only their identity matters).
inline constexpr Guid MF_MT_MAJOR_TYPE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x01}};
inline constexpr Guid MF_MT_SUBTYPE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x02}};
inline constexpr Guid MF_MT_FRAME_SIZE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x03}};
inline constexpr Guid MF_MT_FRAME_RATE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x04}};
inline constexpr Guid MF_MT_DEFAULT_STRIDE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x05}};
inline constexpr Guid MF_MT_AVG_BITRATE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x06}};
inline constexpr Guid MF_MT_INTERLACE_MODE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x07}};
inline constexpr Guid MF_MT_ALL_SAMPLES_INDEPENDENT{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x08}};
inline constexpr Guid MF_MT_PIXEL_ASPECT_RATIO{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x09}};
// Rotation of the stored picture against its display, counter-clockwise in degrees (0, 90, 180,
// 270): a picture stored with 90 is shown turned 90 degrees clockwise.
inline constexpr Guid MF_MT_VIDEO_ROTATION{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x0A}};
inline constexpr Guid MF_PD_DURATION{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x10}};
// Colour of the picture (MFNominalRange, MFVideoTransferMatrix, MFVideoPrimaries,
// MFVideoTransferFunction values below); an attribute that is not set means "not known".
inline constexpr Guid MF_MT_VIDEO_NOMINAL_RANGE{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x0B}};
inline constexpr Guid MF_MT_YUV_MATRIX{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x0C}};
inline constexpr Guid MF_MT_VIDEO_PRIMARIES{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x0D}};
inline constexpr Guid MF_MT_TRANSFER_FUNCTION{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x0E}};
// Attribute of a source reader (UINT32, TRUE): the caller wants few frames with little delay,
// such as one picture, rather than the highest throughput.
inline constexpr Guid MF_LOW_LATENCY{0x4F52494Du, 0x0001, 0x0001, {0x4D, 0x46, 0x00, 0, 0, 0, 0, 0x20}};

// Major types and subtypes.
inline constexpr Guid MFMediaType_Video = guid_from_fourcc(make_fourcc('v', 'i', 'd', 's'));
inline constexpr Guid MFMediaType_Audio = guid_from_fourcc(make_fourcc('a', 'u', 'd', 's'));
inline constexpr Guid MFVideoFormat_NV12 = guid_from_fourcc(make_fourcc('N', 'V', '1', '2'));
inline constexpr Guid MFVideoFormat_H264 = guid_from_fourcc(make_fourcc('H', '2', '6', '4'));
inline constexpr Guid MFVideoFormat_HEVC = guid_from_fourcc(make_fourcc('H', 'E', 'V', 'C'));
inline constexpr Guid MFVideoFormat_VP90 = guid_from_fourcc(make_fourcc('V', 'P', '9', '0'));
inline constexpr Guid MFVideoFormat_AV1 = guid_from_fourcc(make_fourcc('A', 'V', '0', '1'));
inline constexpr Guid MFVideoFormat_MP4V = guid_from_fourcc(make_fourcc('M', 'P', '4', 'V'));

inline constexpr std::uint32_t MFVideoInterlace_Progressive = 2;

inline constexpr std::uint32_t MFNominalRange_0_255 = 1;
inline constexpr std::uint32_t MFNominalRange_16_235 = 2;

inline constexpr std::uint32_t MFVideoTransferMatrix_BT709 = 1;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT601 = 2;
inline constexpr std::uint32_t MFVideoTransferMatrix_SMPTE240M = 3;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT2020_10 = 4;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT2020_12 = 5;

inline constexpr std::uint32_t MFVideoPrimaries_BT709 = 2;
inline constexpr std::uint32_t MFVideoPrimaries_BT470_2_SysM = 3;
inline constexpr std::uint32_t MFVideoPrimaries_BT470_2_SysBG = 4;
inline constexpr std::uint32_t MFVideoPrimaries_SMPTE170M = 5;
inline constexpr std::uint32_t MFVideoPrimaries_SMPTE240M = 6;
inline constexpr std::uint32_t MFVideoPrimaries_EBU3213 = 7;
inline constexpr std::uint32_t MFVideoPrimaries_SMPTE_C = 8;
inline constexpr std::uint32_t MFVideoPrimaries_BT2020 = 9;
inline constexpr std::uint32_t MFVideoPrimaries_XYZ = 10;
inline constexpr std::uint32_t MFVideoPrimaries_DCI_P3 = 11;

inline constexpr std::uint32_t MFVideoTransFunc_10 = 1;
inline constexpr std::uint32_t MFVideoTransFunc_18 = 2;
inline constexpr std::uint32_t MFVideoTransFunc_20 = 3;
inline constexpr std::uint32_t MFVideoTransFunc_22 = 4;
inline constexpr std::uint32_t MFVideoTransFunc_709 = 5;
inline constexpr std::uint32_t MFVideoTransFunc_240M = 6;
inline constexpr std::uint32_t MFVideoTransFunc_sRGB = 7;
inline constexpr std::uint32_t MFVideoTransFunc_28 = 8;
inline constexpr std::uint32_t MFVideoTransFunc_Log_100 = 9;
inline constexpr std::uint32_t MFVideoTransFunc_Log_316 = 10;
inline constexpr std::uint32_t MFVideoTransFunc_709_sym = 11;
inline constexpr std::uint32_t MFVideoTransFunc_2020_const = 12;
inline constexpr std::uint32_t MFVideoTransFunc_2020 = 13;
inline constexpr std::uint32_t MFVideoTransFunc_26 = 14;
inline constexpr std::uint32_t MFVideoTransFunc_2084 = 15;
inline constexpr std::uint32_t MFVideoTransFunc_HLG = 16;
inline constexpr std::uint32_t MFVideoRotationFormat_0 = 0;
inline constexpr std::uint32_t MFVideoRotationFormat_90 = 90;
inline constexpr std::uint32_t MFVideoRotationFormat_180 = 180;
inline constexpr std::uint32_t MFVideoRotationFormat_270 = 270;

// Start-up.
inline constexpr Dword MF_VERSION = 0x20070;
inline constexpr Dword MFSTARTUP_LITE = 1;
inline constexpr Dword MFSTARTUP_FULL = 0;

// Source reader stream indexes and flags.
inline constexpr Dword MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFCu;
inline constexpr Dword MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFFu;
inline constexpr Dword MF_SOURCE_READERF_ERROR = 0x1;
inline constexpr Dword MF_SOURCE_READERF_ENDOFSTREAM = 0x2;

// COM.
inline constexpr Dword COINIT_MULTITHREADED = 0x0;
inline constexpr Dword COINIT_APARTMENTTHREADED = 0x2;

// HRESULTs produced by this layer (winerror.h / mferror.h values).
inline constexpr Hresult E_POINTER = static_cast<Hresult>(0x80004003u);
inline constexpr Hresult E_UNEXPECTED = static_cast<Hresult>(0x8000FFFFu);
inline constexpr Hresult CO_E_NOTINITIALIZED = static_cast<Hresult>(0x800401F0u);
inline constexpr Hresult MF_E_PLATFORM_NOT_INITIALIZED = static_cast<Hresult>(0xC00D36B0u);
inline constexpr Hresult MF_E_BUFFERTOOSMALL = static_cast<Hresult>(0xC00D36B1u);
inline constexpr Hresult MF_E_INVALIDREQUEST = static_cast<Hresult>(0xC00D36B2u);
inline constexpr Hresult MF_E_INVALIDSTREAMNUMBER = static_cast<Hresult>(0xC00D36B3u);
inline constexpr Hresult MF_E_INVALIDMEDIATYPE = static_cast<Hresult>(0xC00D36B4u);
inline constexpr Hresult MF_E_NOTACCEPTING = static_cast<Hresult>(0xC00D36B5u);
inline constexpr Hresult MF_E_UNSUPPORTED_BYTESTREAM_TYPE = static_cast<Hresult>(0xC00D36C4u);
inline constexpr Hresult MF_E_INVALID_FILE_FORMAT = static_cast<Hresult>(0xC00D3E8Cu);
inline constexpr Hresult MF_E_BAD_STARTUP_VERSION = static_cast<Hresult>(0xC00D36E3u);
inline constexpr Hresult MF_E_ATTRIBUTENOTFOUND = static_cast<Hresult>(0xC00D36E6u);
inline constexpr Hresult MF_E_INVALIDTYPE = static_cast<Hresult>(0xC00D36E7u);
inline constexpr Hresult MF_E_TOPO_CODEC_NOT_FOUND = static_cast<Hresult>(0xC00D5212u);
inline constexpr Hresult MF_E_SINK_NO_SAMPLES_PROCESSED = static_cast<Hresult>(0xC00D4A44u);

// ---- error information of the calling thread (SetErrorInfo / GetErrorInfo) ----
class ErrorInfo {
public:
    explicit ErrorInfo(std::string description, std::string restricted_description = {})
        : description_(std::move(description)), restricted_(std::move(restricted_description)) {}
    const std::string& description() const { return description_; }
    // The restricted error information's description; empty when the object offers none.
    const std::string& restricted_description() const { return restricted_; }

private:
    std::string description_;
    std::string restricted_;
};
// Replaces the thread's error information (null clears it). Always S_OK.
Hresult set_error_info(Dword reserved, std::shared_ptr<ErrorInfo> info);
// Hands over the thread's error information and clears it: S_OK with it, S_FALSE when there is none.
Hresult get_error_info(Dword reserved, std::shared_ptr<ErrorInfo>* info);

// FormatMessageW from the system message table (no inserts); empty when the code has no message.
// Like the system's texts, messages end in a line break.
std::string format_message(Hresult hr);

// ---- COM apartments of the calling thread ----
// S_OK on the first call, S_FALSE on a further call with the same model, RPC_E_CHANGED_MODE
// when the thread already is in the other model. Each S_OK/S_FALSE needs one co_uninitialize.
Hresult co_initialize_ex(void* reserved, Dword coinit);
void co_uninitialize();

// ---- PROPVARIANT ----
struct PropVariant {
    std::variant<std::monostate, std::uint64_t, std::int64_t, std::uint32_t, std::int32_t, double, std::string> value;
};
Hresult prop_variant_to_uint64(const PropVariant& value, std::uint64_t* out);
Hresult prop_variant_clear(PropVariant* value);

// ---- attribute stores and media types ----
class Attributes {
public:
    virtual ~Attributes() = default;
    Hresult get_guid(const Guid& key, Guid* value) const;
    Hresult set_guid(const Guid& key, const Guid& value);
    Hresult get_uint32(const Guid& key, std::uint32_t* value) const;
    Hresult set_uint32(const Guid& key, std::uint32_t value);
    Hresult get_uint64(const Guid& key, std::uint64_t* value) const;
    Hresult set_uint64(const Guid& key, std::uint64_t value);
    Hresult delete_item(const Guid& key);
    std::size_t count() const { return items_.size(); }
    bool has(const Guid& key) const { return items_.contains(key); }

private:
    std::map<Guid, std::variant<Guid, std::uint32_t, std::uint64_t>> items_;
};

class MediaType : public Attributes {};

inline constexpr std::uint64_t pack_2_uint32(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::uint64_t>(high) << 32 | low;
}
inline constexpr std::uint32_t high_half(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
inline constexpr std::uint32_t low_half(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// ---- buffers and samples ----
class MediaBuffer {
public:
    virtual ~MediaBuffer() = default;
    // Gives the data, its capacity and the valid length until unlock.
    virtual Hresult lock(std::uint8_t** data, Dword* max_length, Dword* current_length) = 0;
    virtual Hresult unlock() = 0;
    virtual Hresult set_current_length(Dword length) = 0;
    virtual Hresult get_current_length(Dword* length) = 0;
};

class Sample {
public:
    virtual ~Sample() = default;
    virtual Hresult get_sample_time(std::int64_t* time) = 0;
    virtual Hresult set_sample_time(std::int64_t time) = 0;
    virtual Hresult get_sample_duration(std::int64_t* duration) = 0;
    virtual Hresult set_sample_duration(std::int64_t duration) = 0;
    virtual Hresult add_buffer(std::shared_ptr<MediaBuffer> buffer) = 0;
    virtual Hresult convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>* buffer) = 0;
};

// MFCreateMediaType, MFCreateSample, MFCreateMemoryBuffer.
Hresult mf_create_media_type(std::shared_ptr<MediaType>* type);
Hresult mf_create_sample(std::shared_ptr<Sample>* sample);
Hresult mf_create_memory_buffer(Dword max_length, std::shared_ptr<MediaBuffer>* buffer);

// ---- source reader ----
class SourceReader {
public:
    virtual ~SourceReader() = default;
    virtual Hresult get_native_media_type(Dword stream_index, Dword media_type_index,
                                          std::shared_ptr<MediaType>* type) = 0;
    virtual Hresult set_current_media_type(Dword stream_index, Dword* reserved, const MediaType& type) = 0;
    virtual Hresult get_current_media_type(Dword stream_index, std::shared_ptr<MediaType>* type) = 0;
    virtual Hresult get_presentation_attribute(Dword stream_index, const Guid& key, PropVariant* value) = 0;
    // One call delivers at most one sample; `sample` is null when none came with this call.
    virtual Hresult read_sample(Dword stream_index, Dword control_flags, Dword* actual_stream_index,
                                Dword* stream_flags, std::int64_t* timestamp, std::shared_ptr<Sample>* sample) = 0;
};

// ---- sink writer ----
class SinkWriter {
public:
    virtual ~SinkWriter() = default;
    virtual Hresult add_stream(const MediaType& target_type, Dword* stream_index) = 0;
    virtual Hresult set_input_media_type(Dword stream_index, const MediaType& input_type,
                                         const Attributes* encoding_parameters) = 0;
    virtual Hresult begin_writing() = 0;
    virtual Hresult write_sample(Dword stream_index, Sample& sample) = 0;
    virtual Hresult finalize() = 0;
};

// MFStartup; MFCreateSourceReaderFromURL / MFCreateSinkWriterFromURL with the URL as a
// NUL-terminated UTF-16 string. The reader and writer need MFStartup and a COM apartment on
// the calling thread.
Hresult mf_startup(Dword version, Dword flags);
Hresult mf_create_source_reader_from_url(const char16_t* url, const Attributes* attributes,
                                         std::shared_ptr<SourceReader>* reader);
Hresult mf_create_sink_writer_from_url(const char16_t* url, const void* byte_stream, const Attributes* attributes,
                                       std::shared_ptr<SinkWriter>* writer);

// UTF-8 and UTF-16 text; invalid sequences become U+FFFD.
std::string utf16_to_utf8(const std::u16string& text);
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace ori::mf
