/*
 * Answers page-scheme requests from the embedded assets. `serve_page` finds the asset whose path
 * matches exactly, inflates its Brotli data through `brotli_decompress` into a string capped at
 * `kMaxPageFileSize`, and adds headers. A missing or undecodable asset becomes a bare text/plain
 * error response.
 */
#include "platform/shell/gtk/page_assets.h"

#include <brotli/decode.h>

namespace ori::shell::gtk {

Result<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail("解压页面文件失败: 内存不足");
    std::string out;
    std::size_t available_in = size;
    const std::uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t chunk[64 * 1024];
    // Each round hands the decoder an empty 64 KiB chunk, and the loop goes on while the decoder
    // reports that chunk full.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        // The limit is checked after each append. With a limit of 100000, the first full chunk
        // (65536) passes and the second (131072) fails.
        if (out.size() > limit) {
            BrotliDecoderDestroyInstance(state);
            return fail("解压页面文件失败: 文件过大");
        }
    }
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT also ends the loop and lands here. The whole input was already given, so a
    // truncated stream fails as corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("解压页面文件失败: 数据损坏");
    // Bytes after a complete stream are refused rather than ignored.
    if (available_in != 0) return fail("解压页面文件失败: 数据后有多余字节");
    return out;
}

namespace {

bool is_html(std::string_view mime) { return mime.starts_with("text/html"); }

PageResponse error_response(int status, std::string reason) {
    PageResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.mime_type = "text/plain";
    return response;
}

}  // namespace

PageResponse serve_page(const AppContext& context, std::string_view path) {
    // An empty path and "/" both serve the index.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* found = nullptr;
    // A linear scan; if two assets share a path, the first one wins.
    for (const auto& asset : context.assets)
        if (asset.path == path) {
            found = &asset;
            break;
        }
    if (!found) return error_response(404, "Not Found");
    auto body = brotli_decompress(found->data, found->size);
    if (!body) return error_response(500, "Internal Server Error");
    PageResponse response;
    response.mime_type = std::string(found->mime_type);
    response.body = std::move(*body);
    // The policy goes only on HTML, and only when one is configured; no-cache goes on every
    // successful response.
    if (is_html(found->mime_type) && !context.content_security_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", context.content_security_policy);
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

}  // namespace ori::shell::gtk
