// The catalogue of installed faces through fontconfig.
#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "fonts/fonts.hpp"

namespace fonts {
namespace {

// OpenType weight (1–1000) of a pattern; a variable font's range gives its
// regular weight when it covers it, else its lightest.
int weight_of(FcPattern* pattern) {
    double fc = 0;
    if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &fc) != FcResultMatch) {
        FcRange* range = nullptr;
        double begin = 0, end = 0;
        if (FcPatternGetRange(pattern, FC_WEIGHT, 0, &range) != FcResultMatch ||
            !FcRangeGetDouble(range, &begin, &end))
            return 400;
        double ot_begin = FcWeightToOpenTypeDouble(begin);
        double ot_end = FcWeightToOpenTypeDouble(end);
        return ot_begin <= 400 && 400 <= ot_end ? 400 : std::clamp(int(ot_begin), 1, 1000);
    }
    return std::clamp(static_cast<int>(FcWeightToOpenTypeDouble(fc) + 0.5), 1, 1000);
}

Style style_of(FcPattern* pattern) {
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
    if (slant == FC_SLANT_ITALIC) return Style::italic;
    if (slant == FC_SLANT_OBLIQUE) return Style::oblique;
    return Style::normal;
}

class FontconfigSource final : public Source {
  public:
    Catalogue load() override {
        // A configuration of our own each time: it rescans the font folders,
        // which the process-wide default would not.
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (!config) return {};
        FcPattern* pattern = FcPatternCreate();
        FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_SLANT, FC_WEIGHT,
                                                FC_FILE, FC_INDEX, nullptr);
        FcFontSet* set = FcFontList(config, pattern, objects);
        Catalogue out;
        for (int i = 0; set && i < set->nfont; ++i) {
            FcPattern* font = set->fonts[i];
            int index = 0;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            // A variable font's named instances are the same face.
            if (index >> 16) continue;
            Face face;
            FcChar8* file = nullptr;
            if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch && file)
                face.path = reinterpret_cast<const char*>(file);
            face.index = static_cast<unsigned>(index);
            face.style = style_of(font);
            face.weight = weight_of(font);
            FcChar8* name = nullptr;
            for (int n = 0; FcPatternGetString(font, FC_FAMILY, n, &name) == FcResultMatch; ++n) {
                FcChar8* lang = nullptr;
                FcPatternGetString(font, FC_FAMILYLANG, n, &lang);
                face.families.push_back({reinterpret_cast<const char*>(name),
                                         lang ? reinterpret_cast<const char*>(lang) : ""});
            }
            // The English name leads when there is one.
            auto english = std::find_if(face.families.begin(), face.families.end(),
                                        [](const FamilyName& f) { return f.language == "en"; });
            if (english != face.families.end()) std::iter_swap(face.families.begin(), english);
            out.push_back(std::move(face));
        }
        if (set) FcFontSetDestroy(set);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        FcConfigDestroy(config);
        // fontconfig lists in no particular order; the catalogue's order
        // decides ties, so make it the same on every build.
        std::stable_sort(out.begin(), out.end(), [](const Face& a, const Face& b) {
            return std::tie(a.path, a.index) < std::tie(b.path, b.index);
        });
        return out;
    }
};

}  // namespace

std::unique_ptr<Source> fontconfig_source() {
    return std::make_unique<FontconfigSource>();
}

}  // namespace fonts
