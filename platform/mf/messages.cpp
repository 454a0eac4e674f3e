// The system message table for the codes this layer and its callers meet.
#include <cstdint>

#include "platform/mf/mf.h"

namespace ori::mf {

namespace {
struct Entry {
    std::uint32_t code;
    const char* text;
};

constexpr Entry kSystemMessages[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x80004001u, "Not implemented"},
    {0x80004003u, "Invalid pointer"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070003u, "The system cannot find the path specified."},
    {0x80070005u, "Access is denied."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070020u, "The process cannot access the file because it is being used by another process."},
    {0x80070057u, "The parameter is incorrect."},
    {0x80070070u, "There is not enough space on the disk."},
    {0x80070216u, "Arithmetic result exceeded 32 bits."},
    {0xC00D36B0u, "Platform not initialized. Please call MFStartup()."},
    {0xC00D36B1u, "The buffer was too small to carry out the requested action."},
    {0xC00D36B2u, "The request is invalid in the current state."},
    {0xC00D36B3u, "The stream number provided was invalid."},
    {0xC00D36B4u, "The data specified for the media type is invalid, inconsistent, or not supported by this object."},
    {0xC00D36B5u, "The callee is currently not accepting further input."},
    {0xC00D36C4u, "The byte stream type of the given URL is unsupported."},
    {0xC00D36E3u, "The caller did not supply a sufficient version of the platform."},
    {0xC00D36E6u, "The requested attribute was not found."},
    {0xC00D36E7u, "The specified attribute is not of the correct type."},
    {0xC00D3E8Cu, "The file is not in the expected format or is damaged."},
    {0xC00D4A44u, "No samples were processed by the sink."},
    {0xC00D5212u, "No suitable transform was found to encode or decode the content."},
};
}  // namespace

std::string format_message(Hresult hr) {
    // Codes with the NT-status bit are looked up, with it cleared, in the NT table; that table
    // holds nothing this layer produces.
    const auto code = static_cast<std::uint32_t>(hr);
    if (code & 0x10000000u) return {};
    for (const Entry& e : kSystemMessages)
        if (e.code == code) return std::string(e.text) + "\r\n";
    return {};
}

}  // namespace ori::mf
