#include "print/text_map.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace print {
namespace {

// A map of every two-byte code is about 1 MiB as WebKit writes it.
constexpr std::size_t kMaxMapBytes = std::size_t{8} << 20;
// Only the font program's head up to its cmap is inflated; the largest
// TrueType fonts around are some 30 MB in all.
constexpr std::size_t kMaxFontBytes = std::size_t{64} << 20;
// Forms in forms and fonts in Type 3 glyphs, deeper than any printed page.
constexpr int kMaxDepth = 8;

// --- Stream data, inflated no further than needed and never past a bound.

class Collect final : public Pipeline {
  public:
    // `wanted` answers how many bytes are needed given those collected so far.
    Collect(std::size_t limit, std::function<std::size_t(std::string_view)> wanted)
        : Pipeline("collect", nullptr), limit_(limit), wanted_(std::move(wanted)) {}
    void write(unsigned char const* data, std::size_t length) override {
        if (enough_) return;
        bytes_.append(reinterpret_cast<const char*>(data), length);
        if (const std::size_t need = wanted_(bytes_); bytes_.size() >= need) {
            bytes_.resize(need);
            enough_ = true;
            // The one way to end qpdf's read early; enough() tells it from
            // a failure.
            throw std::runtime_error("enough");
        }
        if (bytes_.size() > limit_) throw std::length_error("stream past its bound");
    }
    void finish() override {}
    bool enough() const { return enough_; }
    std::string take() { return std::move(bytes_); }

  private:
    std::size_t limit_;
    std::function<std::size_t(std::string_view)> wanted_;
    std::string bytes_;
    bool enough_ = false;
};

std::size_t everything(std::string_view) {
    return SIZE_MAX;
}

// The data of `stream`, unfiltered or inflated (what WebKit writes), read
// no further than `wanted` needs; any other filter, data that does not
// inflate or more than `limit` bytes answer nothing.
std::optional<std::string> stream_data(QPDFObjectHandle stream, std::size_t limit,
                                       std::function<std::size_t(std::string_view)> wanted) {
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    const bool flate = filter.isName() && filter.getName() == "/FlateDecode";
    if (!(flate || filter.isNull()) || !dict.getKey("/DecodeParms").isNull()) return std::nullopt;
    Collect sink(limit, std::move(wanted));
    std::optional<Pl_Flate> inflate;
    if (flate) inflate.emplace("inflate", &sink, Pl_Flate::a_inflate);
    Pipeline* first = flate ? static_cast<Pipeline*>(&*inflate) : &sink;
    // The raw bytes in pieces, not copied whole first (a font program is
    // megabytes, its cmap near the start); qpdf ends the read at the first
    // exception and answers false, warning of nothing.
    bool filtered = false;
    const bool whole = stream.pipeStreamData(first, &filtered, 0, qpdf_dl_none, true);
    if (!sink.enough() && !whole) return std::nullopt;
    return sink.take();
}

// --- The font program's cmap: which characters reach a glyph.

// Big-endian numbers at checked places.
struct View {
    std::string_view data;
    bool has(std::uint64_t at, std::uint64_t count) const {
        return at <= data.size() && count <= data.size() - at;
    }
    std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                          static_cast<unsigned char>(data[at + 1]));
    }
    std::uint32_t u32(std::size_t at) const { return std::uint32_t{u16(at)} << 16 | u16(at + 2); }
};

struct Table {
    std::size_t offset = 0, length = 0;
};

// Where a TrueType font's cmap table lies, read from its table directory.
// `need` is set to how many bytes of the font the answer needs when they
// are not all there yet.
std::optional<Table> cmap_table(std::string_view font, std::size_t* need = nullptr) {
    View v{font};
    auto wait_for = [&](std::size_t bytes) -> std::optional<Table> {
        if (need) *need = bytes;
        return std::nullopt;
    };
    if (!v.has(0, 12)) return wait_for(12);
    const std::uint32_t version = v.u32(0);
    // A collection or a CFF program is not a TrueType font alone.
    if (version != 0x00010000 && version != 0x74727565) return std::nullopt;
    const std::size_t tables = v.u16(4);
    if (!v.has(12, 16 * tables)) return wait_for(12 + 16 * tables);
    for (std::size_t i = 0; i < tables; ++i) {
        const std::size_t record = 12 + 16 * i;
        if (font.substr(record, 4) != "cmap") continue;
        const Table table{v.u32(record + 8), v.u32(record + 12)};
        if (table.offset + table.length > kMaxFontBytes) return std::nullopt;
        if (!v.has(table.offset, table.length)) return wait_for(table.offset + table.length);
        return table;
    }
    return std::nullopt;
}

// How many bytes of a font program are read: up to the end of its cmap.
std::size_t through_cmap(std::string_view font) {
    std::size_t need = 0;
    if (cmap_table(font, &need) || need == 0) return font.size();
    return need;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// The characters that differ from another only in where a line may break
// (Unicode's <noBreak> decompositions), and that other. A font draws both
// with one glyph, and a PDF keeps no line breaks.
constexpr std::pair<char32_t, char32_t> kNoBreak[] = {
    {0x00A0, 0x0020}, {0x0F0C, 0x0F0B}, {0x2007, 0x0020}, {0x2011, 0x2010}, {0x202F, 0x0020}};

// The characters the cmap maps to one glyph, text only.
struct Reaching {
    // More than any glyph's one answer with its no-break variants.
    static constexpr std::size_t kKept = 8;
    std::vector<char32_t> characters;
    bool too_many = false;
    void add(char32_t c) {
        if (is_control(c) || (c >= 0xD800 && c < 0xE000) || c == 0xFFFE || c == 0xFFFF) return;
        if (characters.size() == kKept) too_many = true;
        if (!too_many) characters.push_back(c);
    }
    // The one character the glyph stands for, if the cmap tells.
    std::optional<char32_t> answer() const {
        if (too_many) return std::nullopt;
        std::vector<char32_t> left;
        for (char32_t c : characters) {
            auto variant = std::find_if(std::begin(kNoBreak), std::end(kNoBreak),
                                        [&](const auto& pair) { return pair.first == c; });
            const bool base_too =
                variant != std::end(kNoBreak) && std::find(characters.begin(), characters.end(),
                                                           variant->second) != characters.end();
            if (!base_too && std::find(left.begin(), left.end(), c) == left.end())
                left.push_back(c);
        }
        if (left.size() != 1) return std::nullopt;
        return left.front();
    }
};

using Reached = std::map<std::uint16_t, Reaching>;

// Format 4: segments of 16-bit characters. Segments must rise without
// overlapping, so no character is visited twice.
bool read_format4(View t, std::size_t at, Reached& glyphs) {
    if (!t.has(at, 14)) return false;
    const std::size_t segments_x2 = t.u16(at + 6);
    if (segments_x2 == 0 || segments_x2 % 2 != 0) return false;
    const std::size_t ends = at + 14, starts = ends + segments_x2 + 2;
    const std::size_t deltas = starts + segments_x2, offsets = deltas + segments_x2;
    if (!t.has(ends, 4 * segments_x2 + 2)) return false;
    long previous_end = -1;
    for (std::size_t i = 0; i < segments_x2 / 2; ++i) {
        const std::uint32_t end = t.u16(ends + 2 * i), start = t.u16(starts + 2 * i);
        const std::uint16_t delta = t.u16(deltas + 2 * i), offset = t.u16(offsets + 2 * i);
        if (start > end || static_cast<long>(start) <= previous_end) return false;
        previous_end = end;
        for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
            std::uint16_t glyph = 0;
            if (offset == 0) {
                glyph = static_cast<std::uint16_t>(c + delta);
            } else {
                const std::size_t where = offsets + 2 * i + offset + 2 * (c - start);
                if (!t.has(where, 2)) return false;
                glyph = t.u16(where);
                if (glyph != 0) glyph = static_cast<std::uint16_t>(glyph + delta);
            }
            if (glyph == 0) continue;
            if (auto found = glyphs.find(glyph); found != glyphs.end()) found->second.add(c);
        }
    }
    return true;
}

// Format 12: groups of characters of all planes. Groups must rise without
// overlapping, so at most every character once is visited.
bool read_format12(View t, std::size_t at, Reached& glyphs) {
    if (!t.has(at, 16)) return false;
    const std::uint64_t groups = t.u32(at + 12);
    if (!t.has(at + 16, 12 * groups)) return false;
    std::int64_t previous_end = -1;
    for (std::uint64_t i = 0; i < groups; ++i) {
        const std::size_t group = at + 16 + 12 * i;
        const std::uint32_t start = t.u32(group), end = t.u32(group + 4);
        const std::uint32_t first_glyph = t.u32(group + 8);
        if (start > end || end > 0x10FFFF || static_cast<std::int64_t>(start) <= previous_end)
            return false;
        previous_end = end;
        for (std::uint32_t c = start; c <= end; ++c) {
            const std::uint64_t glyph = std::uint64_t{first_glyph} + (c - start);
            if (glyph > 0xFFFF) break;
            if (auto found = glyphs.find(static_cast<std::uint16_t>(glyph)); found != glyphs.end())
                found->second.add(c);
        }
    }
    return true;
}

// Fills in which characters reach each glyph of `glyphs`, from the font's
// Unicode subtable (one for all planes before one for the first); false
// where the font has none or it is damaged.
bool read_cmap(std::string_view font, Reached& glyphs) {
    auto table = cmap_table(font);
    if (!table) return false;
    View t{font.substr(table->offset, table->length)};
    if (!t.has(0, 4)) return false;
    const std::size_t count = t.u16(2);
    if (!t.has(4, 8 * count)) return false;
    std::optional<std::size_t> format4, format12;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t record = 4 + 8 * i;
        const std::uint16_t platform = t.u16(record), encoding = t.u16(record + 2);
        const std::size_t at = t.u32(record + 4);
        const bool unicode = (platform == 0 && encoding != 5) ||
                             (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode || !t.has(at, 2)) continue;
        const std::uint16_t format = t.u16(at);
        if (format == 12 && !format12) format12 = at;
        if (format == 4 && !format4) format4 = at;
    }
    if (format12) return read_format12(t, *format12, glyphs);
    if (format4) return read_format4(t, *format4, glyphs);
    return false;
}

// --- The ToUnicode map as WebKit writes it: two-byte codes, each mapped by
// a bfchar entry or within a bfrange.

struct Token {
    enum class Kind { hex, word, other } kind = Kind::other;
    std::size_t begin = 0, end = 0;
    std::string bytes;  // a hex string's
};

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool is_delimiter(char c) {
    return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The map's tokens, or nothing where it is not the PostScript it should be.
std::optional<std::vector<Token>> tokens(std::string_view text) {
    std::vector<Token> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (is_space(c)) {
            ++at;
        } else if (c == '%') {
            while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
        } else if (c == '<' && text.substr(at, 2) == "<<") {
            out.push_back({Token::Kind::other, at, at + 2});
            at += 2;
        } else if (c == '<') {
            Token t{Token::Kind::hex, at};
            int high = -1;
            for (++at;; ++at) {
                if (at == text.size()) return std::nullopt;
                if (text[at] == '>') break;
                if (is_space(text[at])) continue;
                const int digit = hex_digit(text[at]);
                if (digit < 0) return std::nullopt;
                if (high < 0) {
                    high = digit;
                } else {
                    t.bytes.push_back(static_cast<char>(high << 4 | digit));
                    high = -1;
                }
            }
            if (high >= 0) t.bytes.push_back(static_cast<char>(high << 4));
            t.end = ++at;
            out.push_back(std::move(t));
        } else if (c == '>') {
            if (text.substr(at, 2) != ">>") return std::nullopt;
            out.push_back({Token::Kind::other, at, at + 2});
            at += 2;
        } else if (c == '(') {
            const std::size_t begin = at;
            int depth = 0;
            for (;; ++at) {
                if (at == text.size()) return std::nullopt;
                // An escape takes the next byte with it, when there is one.
                if (text[at] == '\\') {
                    if (++at == text.size()) return std::nullopt;
                    continue;
                }
                if (text[at] == '(') ++depth;
                if (text[at] == ')' && --depth == 0) break;
            }
            out.push_back({Token::Kind::other, begin, ++at});
        } else if (c == ')') {
            return std::nullopt;
        } else {
            // A name, a number, a keyword or a bracket.
            const std::size_t begin = at++;
            if (c == '/' || !is_delimiter(c))
                while (at < text.size() && !is_space(text[at]) && !is_delimiter(text[at])) ++at;
            out.push_back(
                {c == '/' || is_delimiter(c) ? Token::Kind::other : Token::Kind::word, begin, at});
        }
    }
    return out;
}

// A bfchar entry: a code and the place of the characters it maps to.
struct Entry {
    std::uint16_t code = 0;
    std::string target;  // UTF-16BE
    std::size_t begin = 0, end = 0;
};

struct Map {
    std::vector<Entry> entries;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
};

std::optional<std::uint16_t> code(const Token& t) {
    if (t.kind != Token::Kind::hex || t.bytes.size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(t.bytes[0]) << 8 |
                                      static_cast<unsigned char>(t.bytes[1]));
}

// Its entries and ranges, or nothing for a map not of two-byte codes or
// with anything besides codespace ranges, bfchar and bfrange.
std::optional<Map> parse_map(std::string_view text) {
    auto all = tokens(text);
    if (!all) return std::nullopt;
    const std::vector<Token>& t = *all;
    auto word = [&](std::size_t i) {
        return t[i].kind == Token::Kind::word ? text.substr(t[i].begin, t[i].end - t[i].begin)
                                              : std::string_view();
    };
    Map map;
    bool codespace = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string_view w = word(i);
        if (w == "begincodespacerange") {
            for (++i; i < t.size() && word(i) != "endcodespacerange"; i += 2) {
                if (i + 1 >= t.size() || !code(t[i]) || !code(t[i + 1])) return std::nullopt;
                codespace = true;
            }
        } else if (w == "beginbfchar") {
            for (++i; i < t.size() && word(i) != "endbfchar"; i += 2) {
                if (i + 1 >= t.size() || !code(t[i])) return std::nullopt;
                // A character name: nothing to mend.
                if (t[i + 1].kind != Token::Kind::hex) continue;
                map.entries.push_back({*code(t[i]), t[i + 1].bytes, t[i + 1].begin, t[i + 1].end});
            }
        } else if (w == "beginbfrange") {
            for (++i; i < t.size() && word(i) != "endbfrange"; i += 3) {
                if (i + 2 >= t.size() || !code(t[i]) || !code(t[i + 1])) return std::nullopt;
                map.ranges.emplace_back(*code(t[i]), *code(t[i + 1]));
                if (text.substr(t[i + 2].begin, 1) != "[") continue;
                while (i + 2 < t.size() && text.substr(t[i + 2].begin, 1) != "]") ++i;
            }
        } else if (w == "usecmap" || w.ends_with("cidrange") || w.ends_with("cidchar") ||
                   w.ends_with("notdefrange") || w.ends_with("notdefchar")) {
            return std::nullopt;
        }
    }
    if (!codespace) return std::nullopt;
    return map;
}

// The entries that map their code to one control character, which no
// glyph on a page stands for; a code also in a range or in another entry
// is left, as readers differ on which mapping wins.
std::vector<const Entry*> control_entries(const Map& map) {
    std::map<std::uint16_t, int> uses;
    for (const auto& e : map.entries) ++uses[e.code];
    std::vector<const Entry*> out;
    for (const auto& e : map.entries) {
        if (e.target.size() != 2 || e.target[0] != 0 ||
            !is_control(static_cast<unsigned char>(e.target[1])) || uses[e.code] > 1)
            continue;
        const bool in_range = std::any_of(map.ranges.begin(), map.ranges.end(), [&](auto r) {
            return r.first <= e.code && e.code <= r.second;
        });
        if (!in_range) out.push_back(&e);
    }
    return out;
}

std::string utf16_hex(char32_t c) {
    auto unit = [](unsigned value) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string out;
        for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
        return out;
    };
    if (c < 0x10000) return "<" + unit(c) + ">";
    c -= 0x10000;
    return "<" + unit(0xD800 + (c >> 10)) + unit(0xDC00 + (c & 0x3FF)) + ">";
}

// --- The fonts.

bool is_name(QPDFObjectHandle object, std::string_view name) {
    return object.isName() && object.getName() == name;
}

// A Type 0 font over an embedded TrueType font whose codes are its glyph
// numbers: WebKit's only kind with a font program to ask.
std::optional<MendedFont> mend(QPDFObjectHandle font) {
    if (!is_name(font.getKey("/Encoding"), "/Identity-H") &&
        !is_name(font.getKey("/Encoding"), "/Identity-V"))
        return std::nullopt;
    auto descendants = font.getKey("/DescendantFonts");
    if (!descendants.isArray() || descendants.getArrayNItems() != 1) return std::nullopt;
    auto cid_font = descendants.getArrayItem(0);
    if (!cid_font.isDictionary() || !is_name(cid_font.getKey("/Subtype"), "/CIDFontType2"))
        return std::nullopt;
    auto to_gid = cid_font.getKey("/CIDToGIDMap");
    if (!to_gid.isNull() && !is_name(to_gid, "/Identity")) return std::nullopt;
    auto descriptor = cid_font.getKey("/FontDescriptor");
    if (!descriptor.isDictionary()) return std::nullopt;
    auto program = descriptor.getKey("/FontFile2");
    auto to_unicode = font.getKey("/ToUnicode");
    if (!program.isStream() || !to_unicode.isStream()) return std::nullopt;

    auto text = stream_data(to_unicode, kMaxMapBytes, everything);
    if (!text) return std::nullopt;
    auto map = parse_map(*text);
    if (!map) return std::nullopt;
    const auto controls = control_entries(*map);
    if (controls.empty()) return std::nullopt;

    auto head = stream_data(program, kMaxFontBytes, through_cmap);
    if (!head) return std::nullopt;
    Reached glyphs;
    for (const Entry* e : controls) glyphs[e->code];
    if (!read_cmap(*head, glyphs)) return std::nullopt;

    std::string mended;
    std::size_t copied = 0;
    for (const Entry* e : controls) {
        auto answer = glyphs[e->code].answer();
        if (!answer) continue;
        mended.append(*text, copied, e->begin - copied);
        mended += utf16_hex(*answer);
        copied = e->end;
    }
    if (copied == 0) return std::nullopt;
    mended.append(*text, copied);
    auto stream = QPDFObjectHandle::newStream(font.getOwningQPDF(), mended);
    font.replaceKey("/ToUnicode", stream);
    return MendedFont{font, stream, std::move(mended)};
}

// Collects the Type 0 fonts `resources` reach, through forms and Type 3
// fonts, each once. Only fonts in objects of their own are taken: the
// update replaces whole objects.
void collect_fonts(QPDFObjectHandle resources, int depth, std::set<QPDFObjGen>& seen,
                   std::vector<QPDFObjectHandle>& fonts) {
    if (!resources.isDictionary() || depth > kMaxDepth) return;
    auto fonts_dict = resources.getKey("/Font");
    if (fonts_dict.isDictionary()) {
        for (auto& [name, font] : fonts_dict.ditems()) {
            if (!font.isIndirect() || !font.isDictionary() || !seen.insert(font.getObjGen()).second)
                continue;
            if (is_name(font.getKey("/Subtype"), "/Type0")) fonts.push_back(font);
            if (is_name(font.getKey("/Subtype"), "/Type3"))
                collect_fonts(font.getKey("/Resources"), depth + 1, seen, fonts);
        }
    }
    auto forms = resources.getKey("/XObject");
    if (!forms.isDictionary()) return;
    for (auto& [name, form] : forms.ditems()) {
        if (!form.isStream() || !seen.insert(form.getObjGen()).second) continue;
        if (is_name(form.getDict().getKey("/Subtype"), "/Form"))
            collect_fonts(form.getDict().getKey("/Resources"), depth + 1, seen, fonts);
    }
}

}  // namespace

std::vector<MendedFont> mend_text_map(QPDFPageObjectHelper& page) {
    std::vector<MendedFont> mended;
    std::vector<QPDFObjectHandle> fonts;
    try {
        std::set<QPDFObjGen> seen;
        collect_fonts(page.getAttribute("/Resources", false), 0, seen, fonts);
    } catch (const std::exception&) {
        return mended;
    }
    for (auto& font : fonts) {
        try {
            if (auto m = mend(font)) mended.push_back(std::move(*m));
        } catch (const std::exception&) {
            // A font that does not read as expected keeps its map.
        }
    }
    return mended;
}

}  // namespace print
