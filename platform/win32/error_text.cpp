// The one mapper from Windows codes to text: the system's message, a blank and the code as an
// HRESULT in parentheses; the code alone when there is no message for it. The messages are the
// system's own (English) texts for the codes this program can meet, trailing line break removed.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "platform/win32/desktop_api.h"

namespace ori::win32 {
namespace {

// One known code with the system's message for it. The code is held as the HRESULT's unsigned bit
// pattern, so lookups compare raw bits and negative HRESULTs need no special case.
struct Entry {
    std::uint32_t code;
    std::string_view message;
};

// system_message searches this table in order and the first match wins. A code missing here has no
// message, and hresult_text then prints only the hex form. Win32 entries must be written in their
// 0x8007xxxx HRESULT form, because windows_error_text looks codes up only after converting them.
constexpr Entry kMessages[] = {
    // Win32 codes, as HRESULTs (0x8007xxxx).
    {0x80070001u, "Incorrect function."},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070003u, "The system cannot find the path specified."},
    {0x80070005u, "Access is denied."},
    {0x80070006u, "The handle is invalid."},
    {0x80070008u, "Not enough memory resources are available to process this command."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070015u, "The device is not ready."},
    {0x8007001Du, "The system cannot write to the specified device."},
    {0x80070020u, "The process cannot access the file because it is being used by another process."},
    {0x80070057u, "The parameter is incorrect."},
    {0x8007007Au, "The data area passed to a system call is too small."},
    {0x800700EAu, "More data is available."},
    {0x80070490u, "Element not found."},
    {0x80070578u, "Invalid window handle."},
    {0x8007057Fu, "Cannot find window class."},
    {0x80070585u, "Invalid index."},
    {0x800705B4u, "This operation returned because the timeout period expired."},
    {0x800705B5u, "Invalid monitor handle."},
    {0x8007065Eu, "Data of this type is not supported."},
    // COM and Media Foundation results.
    {0x00000000u, "The operation completed successfully."},
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x800401F0u, "CoInitialize has not been called."},
    {0xC00D36B0u, "Platform not initialized. Please call MFStartup()."},
    {0xC00D36B1u, "The buffer was too small to carry out the requested action."},
    {0xC00D36B2u, "The request is invalid in the current state."},
    {0xC00D36B3u, "The stream number provided was invalid."},
    {0xC00D36B4u, "The data specified for the media type is invalid, inconsistent, or not supported by this object."},
    {0xC00D36B5u, "The callee is currently not accepting further input."},
    {0xC00D36B6u, "This object needs to be initialized before the requested operation can be carried out."},
    {0xC00D36B9u, "An object ran out of media types to suggest therefore the requested chain of streaming objects cannot be completed."},
    {0xC00D36BBu, "An unexpected error has occurred in the operation requested."},
    {0xC00D36C3u, "The URL scheme is not supported."},
    {0xC00D36C4u, "The byte stream type of the given URL is unsupported."},
    {0xC00D36E6u, "The requested attribute was not found."},
    {0x80070070u, "There is not enough space on the disk."},
    {0x80070216u, "Arithmetic result exceeded 32 bits."},
    {0xC00D36E3u, "The caller did not supply a sufficient version of the platform."},
    {0xC00D36E7u, "The specified attribute is not of the correct type."},
    {0xC00D3E8Cu, "The file is not in the expected format or is damaged."},
    {0xC00D4A44u, "No samples were processed by the sink."},
    {0xC00D5212u, "No suitable transform was found to encode or decode the content."},
};

}  // namespace

// The cast makes a negative HRESULT compare by its bits, so an Hresult holding E_FAIL matches the
// 0x80004005 entry. The returned view points into the static table and stays valid for the whole
// program.
std::string_view system_message(Hresult hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    for (const Entry& entry : kMessages)
        if (entry.code == code) return entry.message;
    // An empty view means "no message"; hresult_text tests for that with empty().
    return {};
}

// The unsigned cast keeps negative HRESULTs from printing with a sign, so E_FAIL prints as
// 0x80004005. {:08X} pads to eight digits, so S_OK prints as 0x00000000.
std::string hresult_hex(Hresult hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

// For example, 0x80070005 gives "Access is denied. (0x80070005)", while a code not in the table,
// such as 0x80071234, gives just "0x80071234".
std::string hresult_text(Hresult hr) {
    std::string_view message = system_message(hr);
    if (message.empty()) return hresult_hex(hr);
    return fmt::format("{} ({})", message, hresult_hex(hr));
}

// The Win32 code is converted first, so the lookup and the printed number both use the same
// HRESULT form as the table's Win32 entries.
std::string windows_error_text(Dword win32_code) { return hresult_text(hresult_from_win32(win32_code)); }

}  // namespace ori::win32
