// The two URI schemes of the web context: the page scheme serving the embedded files (with the
// content security policy as a response header on HTML), and the asset scheme serving local
// images inside the asset scope. Video on the asset scheme is played by our GStreamer element.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell/gtk/asset_access.h"
#include "platform/shell/gtk/internal.h"
#include "platform/shell/gtk/page_assets.h"

namespace ori::shell::gtk {

namespace {

constexpr const char* kAssetScheme = "asset";

// A parse failure or a URI without a host counts as not localhost.
bool host_is_localhost(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    bool ok = host && std::string_view(host) == "localhost";
    g_uri_unref(parsed);
    return ok;
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, int status, const char* reason,
            const std::string& mime, const std::vector<std::pair<std::string, std::string>>& headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& mime,
                  std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
    // The size is read before `body` is moved out.
    gint64 size = static_cast<gint64>(body.size());
    // The body moves to the heap; the GBytes free function deletes it once the last reference to
    // the bytes goes.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream holds its own reference to the bytes, so dropping ours leaves them alive.
    g_bytes_unref(bytes);
    finish(request, stream, size, status, reason, mime, headers);
    g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& s = *static_cast<GtkShellState*>(data);
    auto context = s.ctx();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Before a context is set, or for any host other than localhost, the answer is an empty 404
    // that reveals nothing about the embedded files.
    if (!context || !host_is_localhost(uri)) {
        finish_bytes(request, 404, "Not Found", "text/plain", "", {});
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served as "/", that is, the index.
    PageResponse response = serve_page(*context, path ? path : "/");
    if (trace_enabled()) {
        std::string csp;
        // The policy is pulled out of the headers only for the trace line; if there were several,
        // the last one would be shown.
        for (const auto& [name, value] : response.headers)
            if (name == "Content-Security-Policy") csp = value;
        trace(fmt::format("page {} {} {}{}", path ? path : "/", response.status, response.mime_type,
                          csp.empty() ? "" : " Content-Security-Policy: " + csp));
    }
    finish_bytes(request, response.status, response.reason.c_str(), response.mime_type, std::move(response.body),
                 response.headers);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& s = *static_cast<GtkShellState*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // With no scope yet, every path is refused.
    AssetAllowed allowed = [&s](const std::filesystem::path& p) { return s.scope && s.scope->allows(p); };
    // Any refusal or open failure becomes the same empty 404, with no reason given.
    auto fd = open_asset_checked(allowed, uri);
    if (!fd) {
        trace(fmt::format("asset refused {}", uri));
        finish_bytes(request, 404, "Not Found", "text/plain", "", {});
        return;
    }
    struct stat st{};
    ::fstat(*fd, &st);
    auto path = asset_url_to_path(uri);
    // The MIME type comes from the path in the URL; a URL that gives no path falls back to
    // application/octet-stream.
    std::string mime = path ? asset_mime_type(*path) : "application/octet-stream";
    // TRUE hands the descriptor to the stream, which closes it when the stream is closed.
    GInputStream* stream = g_unix_input_stream_new(*fd, TRUE);
    trace(fmt::format("asset served {} {}", uri, mime));
    // The length comes from `fstat` on the opened descriptor. "*" lets any origin read the
    // response, pages of the page scheme included.
    finish(request, stream, static_cast<gint64>(st.st_size), 200, "OK", mime,
           {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-cache"}});
    g_object_unref(stream);
}

}  // namespace

void register_schemes(GtkShellState& s) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    for (const char* scheme : {GtkShell::kPageScheme, kAssetScheme}) {
        // Secure, so the page counts as a secure context; CORS-enabled, so module scripts load.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // `&s` is passed with no destroy notify, so the state must outlive the web context's use of
    // both handlers.
    webkit_web_context_register_uri_scheme(s.web_context, GtkShell::kPageScheme, on_page_request, &s, nullptr);
    webkit_web_context_register_uri_scheme(s.web_context, kAssetScheme, on_asset_request, &s, nullptr);
}

}  // namespace ori::shell::gtk
