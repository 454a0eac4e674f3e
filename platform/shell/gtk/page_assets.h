#pragma once
// Serving the embedded page files: lookup by path, Brotli decompression on each request, and
// the response headers (the content security policy on HTML pages). No GTK here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/context.h"
#include "src/common/result.h"

namespace ori::shell::gtk {

// Largest decompressed page file we accept; a bigger stream is treated as corrupt.
inline constexpr std::size_t kMaxPageFileSize = 256u * 1024u * 1024u;

Result<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                      std::size_t limit = kMaxPageFileSize);

struct PageResponse {
    int status = 200;
    std::string reason = "OK";
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The response for a request path of the page scheme ("/index.html"; "/" means the index).
// Unknown paths give 404, an undecodable file 500; neither says more than that.
PageResponse serve_page(const AppContext& context, std::string_view path);

}  // namespace ori::shell::gtk
