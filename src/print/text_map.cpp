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

// A token of the map. Of a hex string only its length and first two bytes
// are kept: a code is two bytes, and so is a control character.
struct Token {
    enum class Kind { hex, word, other } kind = Kind::other;
    std::size_t begin = 0, end = 0;
    std::size_t bytes = 0;      // a hex string's length
    std::uint16_t leading = 0;  // its first two bytes, big-endian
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

// The map's tokens by number, read from the text as they are asked for: the
// reading of a map looks at most two tokens past the one it stands on and
// never back, so a few are held, not one for each byte of an 8 MiB map.
class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}

    // Whether the map has a token `i`; false past its end and where the
    // text is not the PostScript it should be (failed() tells which).
    bool has(std::size_t i) {
        while (read_ <= i) {
            if (failed_ || !read_next()) return false;
        }
        return true;
    }
    // Token `i`, has(i) being true, no further back than two before the
    // furthest asked for.
    const Token& operator[](std::size_t i) const { return held_[i % kHeld]; }
    bool failed() const { return failed_; }

  private:
    static constexpr std::size_t kHeld = 4;

    bool fail() {
        failed_ = true;
        return false;
    }
    bool push(Token t) {
        held_[read_++ % kHeld] = t;
        return true;
    }
    // Reads the next token into held_; false at the end or on a failure.
    bool read_next() {
        const std::string_view text = text_;
        std::size_t& at = at_;
        while (at < text.size()) {
            const char c = text[at];
            if (is_space(c)) {
                ++at;
            } else if (c == '%') {
                while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
            } else if (c == '<' && text.substr(at, 2) == "<<") {
                at += 2;
                return push({Token::Kind::other, at - 2, at});
            } else if (c == '<') {
                Token t{Token::Kind::hex, at};
                int high = -1;
                auto add = [&](int byte) {
                    if (t.bytes++ < 2)
                        t.leading = static_cast<std::uint16_t>(t.leading << 8 | byte);
                };
                for (++at;; ++at) {
                    if (at == text.size()) return fail();
                    if (text[at] == '>') break;
                    if (is_space(text[at])) continue;
                    const int digit = hex_digit(text[at]);
                    if (digit < 0) return fail();
                    if (high < 0) {
                        high = digit;
                    } else {
                        add(high << 4 | digit);
                        high = -1;
                    }
                }
                if (high >= 0) add(high << 4);
                t.end = ++at;
                return push(t);
            } else if (c == '>') {
                if (text.substr(at, 2) != ">>") return fail();
                at += 2;
                return push({Token::Kind::other, at - 2, at});
            } else if (c == '(') {
                const std::size_t begin = at;
                int depth = 0;
                for (;; ++at) {
                    if (at == text.size()) return fail();
                    // An escape takes the next byte with it, when there is one.
                    if (text[at] == '\\') {
                        if (++at == text.size()) return fail();
                        continue;
                    }
                    if (text[at] == '(') ++depth;
                    if (text[at] == ')' && --depth == 0) break;
                }
                return push({Token::Kind::other, begin, ++at});
            } else if (c == ')') {
                return fail();
            } else {
                // A name, a number, a keyword or a bracket.
                const std::size_t begin = at++;
                if (c == '/' || !is_delimiter(c))
                    while (at < text.size() && !is_space(text[at]) && !is_delimiter(text[at])) ++at;
                return push({c == '/' || is_delimiter(c) ? Token::Kind::other : Token::Kind::word,
                             begin, at});
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t read_ = 0;  // how many tokens have been read
    bool failed_ = false;
    Token held_[kHeld];
};

std::optional<std::uint16_t> code(const Token& t) {
    if (t.kind != Token::Kind::hex || t.bytes != 2) return std::nullopt;
    return t.leading;
}

// A bfchar entry mapping its code to one control character: the code and
// the place of its target in the text.
struct Control {
    std::uint16_t code = 0;
    std::size_t begin = 0, end = 0;
};

// What mending a map needs of it, gathered code by code in tables of all
// 65536 codes so that the work stays linear in the map, however many
// entries and ranges it holds.
class Codes {
  public:
    void add_entry(std::uint16_t code, const Token& target) {
        auto& e = entries_[code];
        if (e.uses < 2) ++e.uses;
        e.control = target.bytes == 2 && target.leading < 0x100 && is_control(target.leading);
        e.begin = target.begin;
        e.end = target.end;
    }
    void add_range(std::uint16_t first, std::uint16_t last) {
        if (first > last) return;
        ++range_edges_[first];
        --range_edges_[std::size_t{last} + 1];
    }
    // The entries that map their code to one control character, which no
    // glyph on a page stands for, in the order of the text; a code also in
    // a range or in another entry is left, as readers differ on which
    // mapping wins.
    std::vector<Control> controls() const {
        std::vector<Control> out;
        long ranges = 0;
        for (std::size_t code = 0; code < kCodes; ++code) {
            ranges += range_edges_[code];
            const auto& e = entries_[code];
            if (e.uses == 1 && e.control && ranges == 0)
                out.push_back({static_cast<std::uint16_t>(code), e.begin, e.end});
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.begin < b.begin; });
        return out;
    }

  private:
    static constexpr std::size_t kCodes = 0x10000;
    struct Entry {
        std::uint8_t uses = 0;  // of entries with a hex target, up to 2
        bool control = false;   // the last such entry's target is a control
        std::size_t begin = 0, end = 0;
    };
    std::vector<Entry> entries_ = std::vector<Entry>(kCodes);
    // Each range adds one where it starts and takes one away past its end.
    std::vector<int> range_edges_ = std::vector<int>(kCodes + 1);
};

// The control entries of a map (see Codes::controls), or nothing for a map
// not of two-byte codes or with anything besides codespace ranges, bfchar
// and bfrange.
std::optional<std::vector<Control>> control_entries(std::string_view text) {
    Tokens t(text);
    auto word = [&](std::size_t i) {
        return t[i].kind == Token::Kind::word ? text.substr(t[i].begin, t[i].end - t[i].begin)
                                              : std::string_view();
    };
    Codes codes;
    bool codespace = false;
    for (std::size_t i = 0; t.has(i); ++i) {
        const std::string_view w = word(i);
        if (w == "begincodespacerange") {
            for (++i; t.has(i) && word(i) != "endcodespacerange"; i += 2) {
                if (!t.has(i + 1) || !code(t[i]) || !code(t[i + 1])) return std::nullopt;
                codespace = true;
            }
        } else if (w == "beginbfchar") {
            for (++i; t.has(i) && word(i) != "endbfchar"; i += 2) {
                if (!t.has(i + 1) || !code(t[i])) return std::nullopt;
                // A character name: nothing to mend.
                if (t[i + 1].kind != Token::Kind::hex) continue;
                codes.add_entry(*code(t[i]), t[i + 1]);
            }
        } else if (w == "beginbfrange") {
            for (++i; t.has(i) && word(i) != "endbfrange"; i += 3) {
                if (!t.has(i + 2) || !code(t[i]) || !code(t[i + 1])) return std::nullopt;
                codes.add_range(*code(t[i]), *code(t[i + 1]));
                if (text.substr(t[i + 2].begin, 1) != "[") continue;
                while (t.has(i + 2) && text.substr(t[i + 2].begin, 1) != "]") ++i;
            }
        } else if (w == "usecmap" || w.ends_with("cidrange") || w.ends_with("cidchar") ||
                   w.ends_with("notdefrange") || w.ends_with("notdefchar")) {
            return std::nullopt;
        }
    }
    if (t.failed() || !codespace) return std::nullopt;
    return codes.controls();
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

// A font whose map may be mended: a Type 0 font over an embedded TrueType
// font whose codes are its glyph numbers (WebKit's only kind with a font
// program to ask), with its map and its font program.
struct Mendable {
    QPDFObjectHandle font, to_unicode, program;
};

std::optional<Mendable> mendable(QPDFObjectHandle font) {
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
    return Mendable{font, to_unicode, program};
}

// The characters a font program's cmap names for a map's control entries:
// each entry's place among `controls` with its one character, for the
// entries the cmap tells one for.
using Answers = std::vector<std::pair<std::size_t, char32_t>>;

std::optional<Answers> answers(QPDFObjectHandle program, const std::vector<Control>& controls) {
    auto head = stream_data(program, kMaxFontBytes, through_cmap);
    if (!head) return std::nullopt;
    Reached glyphs;
    for (const Control& c : controls) glyphs[c.code];
    if (!read_cmap(*head, glyphs)) return std::nullopt;
    Answers out;
    for (std::size_t i = 0; i < controls.size(); ++i)
        if (auto answer = glyphs[controls[i].code].answer()) out.emplace_back(i, *answer);
    return out;
}

// The map `text` with the answered entries' targets replaced, built in a
// string of its final size: the map may be 8 MiB.
std::string mended_text(std::string_view text, const std::vector<Control>& controls,
                        const Answers& answered) {
    std::vector<std::string> targets;
    std::size_t added = 0, removed = 0;
    for (const auto& [i, character] : answered) {
        targets.push_back(utf16_hex(character));
        added += targets.back().size();
        removed += controls[i].end - controls[i].begin;
    }
    std::string out;
    out.reserve(text.size() - removed + added);
    std::size_t copied = 0;
    for (std::size_t k = 0; k < answered.size(); ++k) {
        const Control& c = controls[answered[k].first];
        out.append(text, copied, c.begin - copied);
        out += targets[k];
        copied = c.end;
    }
    out.append(text, copied);
    return out;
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

std::vector<MendedMap> mend_text_map(QPDFPageObjectHelper& page) {
    std::vector<MendedMap> mended;
    std::vector<QPDFObjectHandle> fonts;
    try {
        std::set<QPDFObjGen> seen;
        collect_fonts(page.getAttribute("/Resources", false), 0, seen, fonts);
    } catch (const std::exception&) {
        return mended;
    }
    // The fonts by the map they name, in the order the maps are first met:
    // a map several fonts share is read once, and its text is let go once
    // their fonts are done.
    std::vector<std::vector<Mendable>> by_map;
    std::map<QPDFObjGen, std::size_t> group_of;
    for (auto& font : fonts) {
        try {
            auto m = mendable(font);
            if (!m) continue;
            auto [at, added] = group_of.try_emplace(m->to_unicode.getObjGen(), by_map.size());
            if (added) by_map.emplace_back();
            by_map[at->second].push_back(std::move(*m));
        } catch (const std::exception&) {
            // A font that does not read as expected keeps its map.
        }
    }
    for (auto& group : by_map) {
        try {
            auto text = stream_data(group.front().to_unicode, kMaxMapBytes, everything);
            if (!text) continue;
            auto controls = control_entries(*text);
            if (!controls || controls->empty()) continue;
            // Fonts whose programs answer alike go on sharing one map.
            std::map<Answers, std::size_t> made;
            for (auto& m : group) {
                try {
                    auto answered = answers(m.program, *controls);
                    if (!answered || answered->empty()) continue;
                    auto found = made.find(*answered);
                    if (found == made.end()) {
                        std::string mended_map = mended_text(*text, *controls, *answered);
                        auto stream =
                            QPDFObjectHandle::newStream(m.font.getOwningQPDF(), mended_map);
                        found = made.emplace(std::move(*answered), mended.size()).first;
                        mended.push_back({stream, std::move(mended_map), {}});
                    }
                    MendedMap& into = mended[found->second];
                    m.font.replaceKey("/ToUnicode", into.to_unicode);
                    into.fonts.push_back(m.font);
                } catch (const std::exception&) {
                    // A font whose program does not read as expected keeps
                    // its map.
                }
            }
        } catch (const std::exception&) {
            // A map that does not read as expected is kept by its fonts.
        }
    }
    return mended;
}

}  // namespace print
