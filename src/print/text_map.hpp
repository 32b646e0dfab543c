// The text a reader takes from a printed page (what search and copy see),
// mended where the printed file maps a glyph to the wrong character.
//
// WebKit's PDF writer gives each glyph of an embedded TrueType font the
// lowest character past U+0000 the font's cmap maps to it. Fonts such as
// NanumGothic map the control characters U+0000 to U+001F to their space
// glyph as well, so every space of theirs reads back as U+0001. The font program is embedded,
// so its own cmap tells which character the glyph stands for; where that
// answer is one character, the control is replaced by it. Everything else is
// kept as WebKit wrote it: entries that are already text (a ligature's
// letters among them), glyphs the cmap reaches from several characters or
// from none (a glyph only a substitution draws), and Type 3 fonts, which
// carry drawings of their glyphs and no font program to ask.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

namespace print {

// A mended map: a new stream holding `text` unencoded, and the fonts whose
// dictionaries now name it. Fonts that named one map and whose programs
// answer alike share one mended map.
struct MendedMap {
    QPDFObjectHandle to_unicode;
    std::string text;
    std::vector<QPDFObjectHandle> fonts;
};

// Mends the maps of the fonts `page` draws with (its own and those of the
// forms and Type 3 fonts it uses). A font whose dictionary, map or font
// program is not as expected is left as it is. Never throws.
std::vector<MendedMap> mend_text_map(QPDFPageObjectHelper& page);

}  // namespace print
