// Build step: packs a web application folder into constant data.
//
//   sorrel-pack-assets --dist DIR --blob OUT.bin --source OUT.cpp --function NS::NAME
//                      [--global-script FILE]... [--quality 0-11]
//
// Every regular file under DIR becomes one entry keyed "/" + its relative path,
// compressed as one Brotli stream into OUT.bin. OUT.cpp pulls OUT.bin into the
// program with .incbin (a byte-array literal of tens of megabytes would choke
// the compiler) and defines `const assets::Set& NS::NAME()` over it: the
// entries sorted by key, the global script hashes (of each --global-script
// file), and per HTML page the hashes of its inline scripts and styles.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path dist, blob, source;
    std::string function;
    std::vector<fs::path> global_scripts;
    int quality = BROTLI_MAX_QUALITY;
};

struct InlineHash {
    bool script;
    std::string source;
};

struct Packed {
    std::string key;
    std::uint64_t offset = 0, size = 0, raw_size = 0;
    std::vector<InlineHash> hashes;
    bool page = false;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "sorrel-pack-assets: " << message << '\n';
    std::exit(1);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) die("cannot read " + path.string());
    return buffer.str();
}

std::string csp_hash(std::string_view content) {
    core::Digest digest = core::sha256(core::as_bytes(content));
    return "'sha256-" + core::base64_encode(digest) + "'";
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive search for an ASCII needle.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(hay[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The attribute names of a start tag's text (between the tag name and '>').
std::vector<std::string> attribute_names(std::string_view tag) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
        std::string name;
        while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '/') {
            name += lower(tag[i]);
            ++i;
        }
        if (!name.empty()) names.push_back(name);
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && is_space(tag[i])) ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                char quote = tag[i++];
                while (i < tag.size() && tag[i] != quote) ++i;
                ++i;
            } else {
                while (i < tag.size() && !is_space(tag[i])) ++i;
            }
        }
    }
    return names;
}

// The end of a start tag that begins at `open` ('<'), honouring quoted values.
std::size_t tag_end(std::string_view html, std::size_t open) {
    char quote = 0;
    for (std::size_t i = open + 1; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Hashes of the inline <script> (without src) and <style> elements of a page.
std::vector<InlineHash> inline_hashes(std::string_view html, const std::string& key) {
    std::vector<InlineHash> out;
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        if (html.substr(lt, 4) == "<!--") {
            std::size_t end = html.find("-->", lt + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        bool script = ifind(html, "<script", lt) == lt;
        bool style = !script && ifind(html, "<style", lt) == lt;
        std::size_t name_len = script ? 7 : 6;
        if ((!script && !style) || lt + name_len >= html.size() ||
            !(is_space(html[lt + name_len]) || html[lt + name_len] == '>' ||
              html[lt + name_len] == '/')) {
            i = lt + 1;
            continue;
        }
        std::size_t gt = tag_end(html, lt);
        if (gt == std::string_view::npos) die(key + ": unterminated tag");
        auto names = attribute_names(html.substr(lt + name_len, gt - lt - name_len));
        std::string_view close = script ? "</script" : "</style";
        std::size_t end = ifind(html, close, gt + 1);
        if (end == std::string_view::npos) die(key + ": element without its end tag");
        bool external = script && std::find(names.begin(), names.end(), "src") != names.end();
        if (!external) out.push_back({script, csp_hash(html.substr(gt + 1, end - gt - 1))});
        i = end + close.size();
    }
    return out;
}

bool has_html_extension(const std::string& key) {
    auto dot = key.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext;
    for (char c : key.substr(dot + 1)) ext += lower(c);
    return ext == "html" || ext == "htm";
}

std::string compress(const std::string& raw, int quality, const std::string& key) {
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("cannot compress " + key);
    out.resize(size);
    return out;
}

// A C++ string literal of arbitrary bytes.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string hash_literal(const InlineHash& h) {
    return std::string("{assets::Hash::Kind::") + (h.script ? "script" : "style") + ", " +
           literal(h.source) + "}";
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--dist")
            o.dist = value();
        else if (arg == "--blob")
            o.blob = value();
        else if (arg == "--source")
            o.source = value();
        else if (arg == "--function")
            o.function = value();
        else if (arg == "--global-script")
            o.global_scripts.emplace_back(value());
        else if (arg == "--quality")
            o.quality = std::stoi(value());
        else
            die("unknown option " + arg);
    }
    if (o.dist.empty() || o.blob.empty() || o.source.empty() || o.function.empty())
        die("usage: --dist DIR --blob OUT.bin --source OUT.cpp --function NS::NAME");
    if (o.quality < BROTLI_MIN_QUALITY || o.quality > BROTLI_MAX_QUALITY) die("bad --quality");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (!fs::is_directory(o.dist)) die(o.dist.string() + " is not a folder");

    std::vector<Packed> entries;
    for (const auto& item : fs::recursive_directory_iterator(o.dist)) {
        if (!item.is_regular_file()) continue;
        std::string relative = fs::relative(item.path(), o.dist).generic_string();
        Packed p;
        p.key = "/" + relative;
        if (!core::is_valid_utf8(p.key)) die("file name is not UTF-8: " + relative);
        entries.push_back(std::move(p));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Packed& a, const Packed& b) { return a.key < b.key; });

    std::ofstream blob(o.blob, std::ios::binary | std::ios::trunc);
    if (!blob) die("cannot write " + o.blob.string());
    std::uint64_t offset = 0;
    for (Packed& p : entries) {
        std::string raw = read_all(o.dist / p.key.substr(1));
        if (has_html_extension(p.key)) {
            p.page = true;
            p.hashes = inline_hashes(raw, p.key);
        }
        std::string packed = compress(raw, o.quality, p.key);
        p.offset = offset;
        p.size = packed.size();
        p.raw_size = raw.size();
        blob.write(packed.data(), static_cast<std::streamsize>(packed.size()));
        offset += packed.size();
    }
    blob.close();
    if (!blob) die("cannot write " + o.blob.string());

    std::vector<std::string> globals;
    for (const auto& script : o.global_scripts) globals.push_back(csp_hash(read_all(script)));
    std::sort(globals.begin(), globals.end());

    std::string ns, name = o.function;
    if (auto colons = o.function.rfind("::"); colons != std::string::npos) {
        ns = o.function.substr(0, colons);
        name = o.function.substr(colons + 2);
    }
    std::string symbol = "sorrel_assets_";
    for (char c : o.function) symbol += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

    std::ostringstream src;
    std::string incbin = ".section .rodata\n.balign 16\n.global " + symbol + "\n" + symbol +
                         ":\n.incbin \"" + fs::absolute(o.blob).string() +
                         "\"\n.byte 0\n.previous\n";
    src << "// Generated by sorrel-pack-assets from " << o.dist.generic_string()
        << ". Do not edit.\n#include \"assets/assets.hpp\"\n\n"
        << "__asm__(" << literal(incbin) << ");\n"
        << "extern \"C\" const std::uint8_t " << symbol << "[];\n\nnamespace {\n";
    src << "constexpr std::size_t kCount = " << entries.size() << ";\n";
    src << "const assets::Entry kEntries[kCount + 1] = {\n";
    for (const Packed& p : entries)
        src << "    {" << literal(p.key) << ", " << symbol << " + " << p.offset << ", " << p.size
            << ", " << p.raw_size << "},\n";
    src << "    {}};\n";
    src << "const assets::Hash kGlobal[] = {\n";
    for (const auto& g : globals) src << "    " << hash_literal({true, g}) << ",\n";
    src << "    {}};\n";
    std::size_t pages = 0;
    for (const Packed& p : entries) {
        if (!p.page) continue;
        src << "const assets::Hash kPage" << pages++ << "[] = {\n";
        for (const auto& h : p.hashes) src << "    " << hash_literal(h) << ",\n";
        src << "    {}};\n";
    }
    src << "const assets::PageHashes kPages[] = {\n";
    pages = 0;
    for (const Packed& p : entries) {
        if (!p.page) continue;
        src << "    {" << literal(p.key) << ", {kPage" << pages++ << ", " << p.hashes.size()
            << "}},\n";
    }
    src << "    {}};\n";
    src << "const assets::Set kSet{{kEntries, kCount}, {kGlobal, " << globals.size()
        << "}, {kPages, " << pages << "}};\n}  // namespace\n\n";
    if (!ns.empty()) src << "namespace " << ns << " {\n";
    src << "const assets::Set& " << name << "() { return kSet; }\n";
    if (!ns.empty()) src << "}  // namespace " << ns << "\n";

    std::string text = src.str();
    // Rewrite only on change, so an unchanged folder does not rebuild its users.
    if (!fs::exists(o.source) || read_all(o.source) != text) {
        std::ofstream out(o.source, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) die("cannot write " + o.source.string());
    }
    return 0;
}
