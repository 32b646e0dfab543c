// Joining 200 one-page PDFs beside qpdf's command line joining the first
// pages of the same files; checking 1,000 paragraphs beside a bare loop of
// enchant checks over the same words; one face cut from a font collection
// beside `cat` of the collection file.
#include <benchmark/benchmark.h>
#include <enchant.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fonts/fonts.hpp"
#include "print/print.hpp"
#include "spell/spell.hpp"
#include "support/pdf.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The same 200 one-page PDFs in two forms: files named in a qpdf command line, and one print frame
// in memory for print::parse.
struct Pages {
    testing_support::TempDir dir;
    core::Bytes frame;
    std::string qpdf_command;
    Pages() {
        std::vector<testing_support::PrintRecord> records;
        qpdf_command = "qpdf --empty --pages";
        for (int i = 0; i < 200; ++i) {
            std::string pdf = testing_support::make_pdf({{"page " + std::to_string(i), 595, 842}});
            auto path = dir / ("p" + std::to_string(i) + ".pdf");
            testing_support::write_file(path, pdf);
            // Each file adds its path and the page range 1, giving "qpdf --empty --pages p0.pdf 1
            // p1.pdf 1 ... -- joined.pdf" with full paths. They go in unquoted, so the temporary
            // folder's path must hold no spaces or shell characters.
            qpdf_command += " " + path.string() + " 1";
            // The move empties pdf, so it has to follow the write of the file.
            records.push_back({595, 842, std::move(pdf)});
        }
        qpdf_command += " -- " + (dir / "joined.pdf").string();
        auto text = testing_support::print_frame("", records);
        frame.assign(text.begin(), text.end());
    }
};
Pages& pages() {
    static Pages p;
    return p;
}

// Parsing the frame is timed along with the merge, as the reference also has to read its input.
void merge_200_ours(benchmark::State& state) {
    for (auto _ : state) {
        auto frame = print::parse(pages().frame);
        auto pdf = print::merge(frame->pages);
        if (!pdf) state.SkipWithError(pdf.error().message.c_str());
        benchmark::DoNotOptimize(pdf);
    }
}
// Each iteration pays for a shell and a qpdf process, for reading 200 files and for writing the
// joined one.
void merge_200_reference(benchmark::State& state) {
    for (auto _ : state)
        if (std::system(pages().qpdf_command.c_str()) != 0) state.SkipWithError("qpdf failed");
}
BENCHMARK(merge_200_ours)->Name("merge_pdf_200_pages/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(merge_200_reference)
    ->Name("merge_pdf_200_pages/reference")
    ->Unit(benchmark::kMillisecond);

// 1,000 paragraphs of Korean and English words, a few misspelled.
std::vector<std::string>& paragraphs() {
    static std::vector<std::string> texts = [] {
        const char* words[] = {"안녕하세요", "학교에",     "갑니다",   "hello",
                               "world",      "recieve",    "문서를",   "저장합니다",
                               "spelling",   "안녕하세용", "paragraph"};
        std::vector<std::string> out;
        for (int p = 0; p < 1000; ++p) {
            std::string text;
            for (int w = 0; w < 12; ++w) {
                if (w) text += ' ';
                // Steps of 3 modulo 11 visit all eleven words before repeating, so the twelve
                // words of a paragraph hold each word once and its first word twice. Paragraph 0
                // takes indexes 0, 3, 6, 9, 1 and so on; paragraph 1 starts at 7. Every paragraph
                // thus has misspelled words.
                text += words[(p * 7 + w * 3) % 11];
            }
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

void spelling_ours(benchmark::State& state) {
    spell::SpellThread thread(spell::enchant_dictionaries);
    // Load the dictionaries (the Korean one takes about a second) once.
    (void)spell::check_texts(thread, {"안녕 hello"}, {});
    for (auto _ : state) benchmark::DoNotOptimize(spell::check_texts(thread, paragraphs(), {}));
}
void spelling_reference(benchmark::State& state) {
    EnchantBroker* broker = enchant_broker_init();
    // The request gives null when no such dictionary is installed. Words of that language are then
    // passed over below, and the frees at the end are guarded for the same reason.
    EnchantDict* ko = enchant_broker_request_dict(broker, "ko");
    EnchantDict* en = enchant_broker_request_dict(broker, "en_US");
    for (auto _ : state) {
        int misspelled = 0;
        for (const auto& text : paragraphs()) {
            std::istringstream in(text);
            for (std::string word; in >> word;) {
                EnchantDict* d = spell::holds_hangul(word) ? ko : en;
                // enchant_dict_check gives 0 for a correct word, a positive number for a
                // misspelled one and a negative one for an error, so errors are not counted as
                // misspellings.
                misspelled += d && enchant_dict_check(d, word.data(), word.size()) > 0;
            }
        }
        benchmark::DoNotOptimize(misspelled);
    }
    // Dictionaries are handed back before the broker they came from is freed.
    if (ko) enchant_broker_free_dict(broker, ko);
    if (en) enchant_broker_free_dict(broker, en);
    enchant_broker_free(broker);
}
BENCHMARK(spelling_ours)
    ->Name("check_spelling_1000_paragraphs/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(spelling_reference)
    ->Name("check_spelling_1000_paragraphs/reference")
    ->Unit(benchmark::kMillisecond);

// Both font benchmarks need this file installed; without it each stops with an error.
const fs::path kCollection = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

void font_face_ours(benchmark::State& state) {
    // A catalogue of one hand-written face keeps the search for installed fonts out of the figure.
    // The loop asks for the family in lower case, so the lookup must ignore case to find it.
    fonts::Catalogue catalogue{
        {{{"Noto Sans CJK KR", "en"}}, fonts::Style::normal, 400, kCollection, 1}};
    for (auto _ : state) {
        auto bytes = fonts::face_bytes(catalogue, "noto sans cjk kr", false);
        if (bytes.empty()) state.SkipWithError("no face");
        benchmark::DoNotOptimize(bytes);
    }
}
// Reads the whole collection, not one face, and includes starting a shell and cat each time.
void font_face_reference(benchmark::State& state) {
    const std::string command = "cat " + kCollection.string() + " > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
}
BENCHMARK(font_face_ours)
    ->Name("local_font_face_from_collection/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(font_face_reference)
    ->Name("local_font_face_from_collection/reference")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
