// Build tool: turns the front-end build output and the icon source into a C++ source file with
// the Brotli-compressed page table, the script hashes and the default window icon, and writes
// the packaging icon files.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                               &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::vector<std::uint8_t>& data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, data.data(), static_cast<gssize>(data.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string text = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return text;
}

std::string mime_of(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},     {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},       {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},   {".json", "application/json"}, {".woff2", "font/woff2"},
        {".jpg", "image/jpeg"},     {".webp", "image/webp"},    {".txt", "text/plain"},
    };
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

GdkPixbuf* scaled(GdkPixbuf* source, int size) {
    return gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
}

std::vector<std::uint8_t> png_of(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
        std::string message = error ? error->message : "png encoding failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    std::vector<std::uint8_t> out(buffer, buffer + length);
    g_free(buffer);
    return out;
}

std::vector<std::uint8_t> rgba_of(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guint8* p = pixels + y * stride + x * channels;
            out.insert(out.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
        }
    return out;
}

void put_le16(std::vector<std::uint8_t>& v, unsigned x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); }
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(std::uint8_t(x >> (8 * i)));
}

// An .ico whose images are PNG streams, in the given order.
std::vector<std::uint8_t> ico_of(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
    std::vector<std::uint8_t> out;
    put_le16(out, 0);
    put_le16(out, 1);
    put_le16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out.push_back(std::uint8_t(size >= 256 ? 0 : size));
        out.push_back(std::uint8_t(size >= 256 ? 0 : size));
        out.push_back(0);
        out.push_back(0);
        put_le16(out, 1);
        put_le16(out, 32);
        put_le32(out, static_cast<std::uint32_t>(png.size()));
        put_le32(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const auto& image : images) out.insert(out.end(), image.second.begin(), image.second.end());
    return out;
}

// An .icns with PNG entries (icp5 = 32, ic07 = 128, ic08 = 256).
std::vector<std::uint8_t> icns_of(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
    std::vector<std::uint8_t> body;
    for (const auto& [type, png] : entries) {
        body.insert(body.end(), type.begin(), type.end());
        put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
    put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void emit_array(std::ostream& out, const std::string& name, const std::vector<std::uint8_t>& data) {
    out << "alignas(16) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(data[i]) << ',';
    }
    if (data.empty()) out << "0";
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        fs::path dist, icon, out_cpp, icons_dir;
        for (int i = 1; i + 1 < argc; i += 2) {
            std::string key = argv[i];
            if (key == "--dist") dist = argv[i + 1];
            else if (key == "--icon") icon = argv[i + 1];
            else if (key == "--out") out_cpp = argv[i + 1];
            else if (key == "--icons-dir") icons_dir = argv[i + 1];
        }
        if (dist.empty() || icon.empty() || out_cpp.empty() || icons_dir.empty())
            throw std::runtime_error("usage: embed_assets --dist DIR --icon PNG --out FILE --icons-dir DIR");

        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(dist))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());

        std::ostringstream src;
        src << "// Generated by embed_assets. Do not edit.\n#include \"config/embedded_assets.h\"\n\n"
               "namespace ori::embedded {\nnamespace {\n";
        std::vector<std::string> hashes;
        std::vector<std::tuple<std::string, std::string, std::size_t>> table;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto plain = read_file(files[i]);
            auto packed = brotli(plain);
            std::string rel = "/" + fs::relative(files[i], dist).generic_string();
            emit_array(src, "asset_" + std::to_string(i), packed);
            table.emplace_back(rel, mime_of(files[i]), packed.size());
            if (files[i].extension() == ".js" || files[i].extension() == ".mjs") hashes.push_back(sha256_source(plain));
        }

        GError* error = nullptr;
        GdkPixbuf* source = gdk_pixbuf_new_from_file(icon.c_str(), &error);
        if (!source) throw std::runtime_error(error ? error->message : "cannot load icon");
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
        auto png_sized = [&](int size) {
            GdkPixbuf* s = scaled(with_alpha, size);
            auto png = png_of(s);
            g_object_unref(s);
            return png;
        };
        GdkPixbuf* icon32 = scaled(with_alpha, 32);
        auto rgba = rgba_of(icon32);
        g_object_unref(icon32);
        write_file(icons_dir / "32x32.png", png_sized(32));
        write_file(icons_dir / "128x128.png", png_sized(128));
        write_file(icons_dir / "128x128@2x.png", png_sized(256));
        write_file(icons_dir / "icon.icns", icns_of({{"icp5", png_sized(32)}, {"ic07", png_sized(128)}, {"ic08", png_sized(256)}}));
        std::vector<std::pair<int, std::vector<std::uint8_t>>> ico;
        for (int size : {32, 16, 24, 48, 64, 256}) ico.emplace_back(size, png_sized(size));
        write_file(icons_dir / "icon.ico", ico_of(ico));
        g_object_unref(with_alpha);
        g_object_unref(source);

        emit_array(src, "icon_rgba", rgba);
        src << "}  // namespace\n\nconst std::vector<shell::EmbeddedAsset>& assets() {\n"
               "    static const std::vector<shell::EmbeddedAsset> table = {\n";
        for (std::size_t i = 0; i < table.size(); ++i)
            src << "        {\"" << std::get<0>(table[i]) << "\", \"" << std::get<1>(table[i]) << "\", asset_" << i
                << ", " << std::get<2>(table[i]) << "},\n";
        src << "    };\n    return table;\n}\n\nconst std::vector<std::string>& script_hashes() {\n"
               "    static const std::vector<std::string> hashes = {\n";
        for (const auto& h : hashes) src << "        \"" << h << "\",\n";
        src << "    };\n    return hashes;\n}\n\nconst std::vector<std::uint8_t>& default_icon_rgba() {\n"
               "    static const std::vector<std::uint8_t> rgba(std::begin(icon_rgba), std::end(icon_rgba));\n"
               "    return rgba;\n}\n\n}  // namespace ori::embedded\n";

        std::string text = src.str();
        // Leave an unchanged file alone so the build does not recompile it.
        std::string old;
        if (fs::exists(out_cpp)) {
            auto bytes = read_file(out_cpp);
            old.assign(bytes.begin(), bytes.end());
        }
        if (old != text) write_file(out_cpp, std::vector<std::uint8_t>(text.begin(), text.end()));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
}
