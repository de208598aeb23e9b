// Build-time asset packer: turns every file of a page folder into a brotli
// stream and writes a C++ source with the exact-match table of the files, the
// script hash of "main.js" for the page's content-security policy, and the
// application icon (its images as PNG, and the largest one decoded to RGBA).
//
//   asset_packer <page folder> <output .cpp> <function> [<icon .ico>]
//
// <function> is the qualified name of the generated accessor, for instance
// talmor::embedded_data. A missing icon file yields an empty icon group.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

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

#include "base/hash.h"

namespace fs = std::filesystem;

namespace {

using Blob = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "asset_packer: " << text << '\n';
    std::exit(1);
}

Blob read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read " + p.string());
    return Blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Least-significant-bit-first bit writer for the brotli stream framing.
struct BitWriter {
    Blob out;
    unsigned bit = 0;  // bits used in the last byte
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (bit == 0) out.push_back(0);
            if ((value >> i) & 1u) out.back() |= static_cast<std::uint8_t>(1u << bit);
            bit = (bit + 1) % 8;
        }
    }
    void align() { bit = 0; }
};

// A brotli stream (22-bit window) holding `data` in uncompressed meta-blocks.
Blob uncompressed_stream(const Blob& data) {
    BitWriter w;
    w.put(1, 1);  // WBITS = 17 + 5 = 22
    w.put(5, 3);
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t len = std::min<std::size_t>(data.size() - offset, std::size_t{1} << 24);
        const std::uint32_t mlen = static_cast<std::uint32_t>(len - 1);
        const unsigned nibbles = mlen < (1u << 16) ? 4 : mlen < (1u << 20) ? 5 : 6;
        w.put(0, 1);            // ISLAST
        w.put(nibbles - 4, 2);  // MNIBBLES
        w.put(mlen, nibbles * 4);
        w.put(1, 1);  // ISUNCOMPRESSED
        w.align();
        w.out.insert(w.out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + len));
        offset += len;
    }
    w.put(1, 1);  // ISLAST
    w.put(1, 1);  // ISLASTEMPTY
    return std::move(w.out);
}

Blob compressed_stream(const Blob& data) {
    Blob out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size,
                               out.data())) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string base64(const std::uint8_t* p, std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
        if (i + 2 < n) v |= p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
    }
    return out;
}

// 'sha256-…' of a script with every CR LF replaced by LF.
std::string script_hash(const Blob& script) {
    Blob text;
    text.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
        text.push_back(script[i]);
    }
    const auto digest = talmor::sha256(talmor::Bytes(text.data(), text.size()));
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

struct Icon {
    std::uint32_t size = 0;
    Blob png;
};

GdkPixbuf* decode_image(const Blob& bytes, const char* type) {
    GError* error = nullptr;
    GdkPixbufLoader* loader =
        type ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
    if (!loader) fail(std::string("no image loader: ") + (error ? error->message : "?"));
    if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(loader);
        fail("cannot decode an icon image: " + text);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

std::uint32_t le(const Blob& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// The images of an ICO file as PNG, largest first. Images stored as bitmaps
// are decoded and written out as PNG.
std::vector<Icon> read_icon(const fs::path& path) {
    const Blob ico = read_all(path);
    if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) {
        fail(path.string() + " is not an ICO file");
    }
    const std::uint32_t count = le(ico, 4, 2);
    std::vector<Icon> icons;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t dir = 6 + 16 * std::size_t{i};
        if (dir + 16 > ico.size()) fail(path.string() + ": truncated directory");
        const std::uint32_t size = le(ico, dir + 8, 4);
        const std::uint32_t offset = le(ico, dir + 12, 4);
        if (std::uint64_t{offset} + size > ico.size()) fail(path.string() + ": truncated image");
        Blob image(ico.begin() + offset, ico.begin() + offset + size);
        static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        const bool is_png = image.size() >= 8 && std::equal(kPng, kPng + 8, image.begin());
        GdkPixbuf* pixbuf = nullptr;
        if (is_png) {
            pixbuf = decode_image(image, "png");
        } else {
            // A one-image ICO around the bitmap, for the ICO loader.
            Blob one(ico.begin(), ico.begin() + 6);
            one[4] = 1;
            one[5] = 0;
            one.insert(one.end(), ico.begin() + static_cast<std::ptrdiff_t>(dir),
                       ico.begin() + static_cast<std::ptrdiff_t>(dir + 12));
            const std::uint32_t at = 22;
            for (int k = 0; k < 4; ++k) one.push_back(static_cast<std::uint8_t>(at >> (8 * k)));
            one.insert(one.end(), image.begin(), image.end());
            pixbuf = decode_image(one, "ico");
            gchar* buffer = nullptr;
            gsize length = 0;
            GError* error = nullptr;
            if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
                fail("cannot write an icon image as PNG");
            }
            image.assign(reinterpret_cast<std::uint8_t*>(buffer),
                         reinterpret_cast<std::uint8_t*>(buffer) + length);
            g_free(buffer);
        }
        const int w = gdk_pixbuf_get_width(pixbuf);
        const int h = gdk_pixbuf_get_height(pixbuf);
        g_object_unref(pixbuf);
        if (w != h) fail(path.string() + ": icon images must be square");
        icons.push_back(Icon{static_cast<std::uint32_t>(w), std::move(image)});
    }
    std::stable_sort(icons.begin(), icons.end(),
                     [](const Icon& a, const Icon& b) { return a.size > b.size; });
    return icons;
}

Blob rgba_of(const Blob& png, std::uint32_t& width, std::uint32_t& height) {
    GdkPixbuf* decoded = decode_image(png, "png");
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(decoded);
    width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Blob out;
    out.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        out.insert(out.end(), row, row + std::size_t{width} * 4);
    }
    g_object_unref(pixbuf);
    return out;
}

void write_array(std::ostream& os, const std::string& name, const Blob& data) {
    os << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) os << "\n";
        os << static_cast<unsigned>(data[i]) << ',';
    }
    if (data.empty()) os << "0";
    os << "\n};\n";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: asset_packer <page folder> <output .cpp> <function> [<icon .ico>]\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];
    const auto sep = function.rfind("::");
    if (sep == std::string::npos || sep == 0) fail("the function must be a qualified name");
    const std::string ns = function.substr(0, sep);
    const std::string fn = function.substr(sep + 2);

    // Every regular file under the folder, keyed by "/" + its relative path.
    std::map<std::string, fs::path> files;
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            files["/" + fs::relative(it->path(), root).generic_string()] = it->path();
        }
        if (ec) fail("cannot list " + root.string() + ": " + ec.message());
    }

    std::ostringstream os;
    os << "// Generated by asset_packer from " << root.generic_string()
       << ". Do not edit.\n#include \"app/context_assets.h\"\n\nnamespace {\n\n";

    std::vector<std::string> entries;
    std::vector<std::string> html_pages;
    std::string main_js_hash;
    std::size_t index = 0;
    std::uint64_t stored_total = 0, file_total = 0;
    for (const auto& [key, path] : files) {
        const Blob data = read_all(path);
        Blob packed = compressed_stream(data);
        Blob raw = uncompressed_stream(data);
        if (raw.size() < packed.size()) packed = std::move(raw);
        const std::string name = "kAsset" + std::to_string(index++);
        write_array(os, name, packed);
        entries.push_back("{" + cpp_string(key) + ", {" + name + ", " +
                          std::to_string(packed.size()) + "}}");
        stored_total += packed.size();
        file_total += data.size();
        if (key == "/main.js") main_js_hash = script_hash(data);
        if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
            html_pages.push_back(key);
        }
    }

    os << "\nconst talmor::AssetEntry kEntries[] = {\n";
    for (const auto& e : entries) os << "    " << e << ",\n";
    if (entries.empty()) os << "    {\"\", {}},\n";
    os << "};\n";
    os << "const std::string_view kEveryPage[] = {"
       << (main_js_hash.empty() ? std::string("\"\"") : cpp_string(main_js_hash)) << "};\n";
    os << "const talmor::PageScriptHashes kByPage[] = {\n";
    for (const auto& p : html_pages) os << "    {" << cpp_string(p) << ", {}},\n";
    if (html_pages.empty()) os << "    {\"\", {}},\n";
    os << "};\n";

    std::vector<Icon> icons;
    if (argc == 5 && fs::exists(argv[4])) icons = read_icon(argv[4]);
    std::vector<std::string> icon_rows;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const std::string name = "kIcon" + std::to_string(i);
        write_array(os, name, icons[i].png);
        icon_rows.push_back("{" + std::to_string(icons[i].size) + ", {" + name + ", " +
                            std::to_string(icons[i].png.size()) + "}}");
    }
    os << "const talmor::IconImage kIcons[] = {\n";
    for (const auto& r : icon_rows) os << "    " << r << ",\n";
    if (icon_rows.empty()) os << "    {0, {}},\n";
    os << "};\n";
    std::uint32_t width = 0, height = 0;
    Blob rgba;
    if (!icons.empty()) rgba = rgba_of(icons.front().png, width, height);
    write_array(os, "kDefaultIcon", rgba);

    auto span = [](const char* name, std::size_t n) {
        return n == 0 ? std::string("{}")
                      : "{" + std::string(name) + ", " + std::to_string(n) + "}";
    };
    os << "\nconst talmor::EmbeddedData kData = {\n"
       << "    {" << span("kEntries", entries.size()) << ", "
       << span("kEveryPage", main_js_hash.empty() ? 0 : 1) << ", "
       << span("kByPage", html_pages.size()) << "},\n"
       << "    " << span("kIcons", icons.size()) << ",\n"
       << "    {" << width << ", " << height << ", " << span("kDefaultIcon", rgba.size())
       << "},\n};\n\n}  // namespace\n\n"
       << "namespace " << ns << " {\nconst ::talmor::EmbeddedData& " << fn << "();\n"
       << "const ::talmor::EmbeddedData& " << fn << "() { return kData; }\n}  // namespace " << ns
       << "\n";

    const std::string text = os.str();
    fs::create_directories(output.parent_path(), ec);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + output.string());
    std::cout << "asset_packer: " << files.size() << " files, " << stored_total
              << " stored bytes for " << file_total << " file bytes, " << icons.size()
              << " icon images\n";
    return 0;
}
