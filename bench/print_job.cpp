// A whole print job in the window program: a document of A4 page boxes (794
// by 1123 CSS pixels, each with words of its own), every box captured as a
// PDF page and the pages merged, as saving a document as PDF does. Jobs of
// 10, 50 and 100 pages in the page's own typeface: the 100-page job's time
// beside its 30 s goal; the
// size each page adds to the merged PDF from 50 to 100 pages beside what it
// adds from 10 to 50 (linear growth keeps the ratio near 1; the fonts the
// pages share are held once, whatever the count); and the 100-page PDF's
// size beside the 10-page one's. Every merged PDF is checked first: page k
// holds page k's words and no other page's, and it holds no pictures.
// One more 100-page job sets the words in system TrueType fonts (DejaVu Sans,
// and for Hangul whichever font fontconfig falls back to): WebKit writes
// each such font file whole into every page it prints, which costs far more
// than the page's own typeface, whose glyphs it draws one by one.
// Last, the memory the program and its web process hold idle after the jobs
// beside what they held idle before the first: the memory each holds of its
// own (anonymous and shared memory, proportional: what both map counts half
// in each; mapped files such as libraries and fonts are left out, since their
// share moves with whatever else runs on the machine) and the resident set
// size. A job's memory must be given back once its calls have ended.
// Prints "figure <name> <ours> <reference> <unit>" lines for bench/run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/encoding.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "window/program.hpp"

namespace {

namespace fs = std::filesystem;

// Lays out the page boxes and keeps them on the page for the steps below.
constexpr const char* kLayout = R"(
    const pages = %PAGES%, font = '%FONT%';
    const tag = (k) => String.fromCharCode(97 + Math.floor(k / 26 / 26) % 26,
                                           97 + Math.floor(k / 26) % 26, 97 + k % 26);
    document.querySelector('#bench-pages')?.remove();
    const root = document.createElement('div');
    root.id = 'bench-pages';
    for (let k = 0; k < pages; k++) {
      const page = document.createElement('div');
      page.style.cssText = 'width:794px;height:1123px;box-sizing:border-box;padding:60px;' +
        'margin:20px auto;background:white;border:1px solid #999;font-size:16px;' +
        'line-height:18px;' + font;
      let text = '';
      for (let line = 0; line < 40; line++) text += `<p style="margin:0 0 6px">word${tag(k)} ` +
        `line${line} 한글${tag(k)} the quick brown fox jumps over the lazy dog</p>`;
      page.innerHTML = text;
      root.append(page);
    }
    document.body.append(root);
    window.benchBoxes = [...root.children].map((e) => {
      const r = e.getBoundingClientRect();
      return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height};
    });
    window.benchRecords = [];
    return true;)";

// Captures the next few boxes (one call each, as the page does).
constexpr const char* kCapture = R"(
    const next = benchRecords.length;
    for (const box of benchBoxes.slice(next, next + 5))
      benchRecords.push([box, new Uint8Array(await __sorrel.invoke('capture_pdf_page', box))]);
    return benchRecords.length;)";

// Packs the print frame as the page packs its own and merges it; the
// merged PDF stays on the page.
constexpr const char* kMerge = R"(
    const frame = standin.packPrintFrame('', benchRecords);
    benchRecords = [];
    window.benchMerged = new Uint8Array(await __sorrel.invoke('merge_pdf', frame));
    return benchMerged.length;)";

// A piece of the merged PDF as base64, to read it back in parts.
constexpr const char* kPiece = R"(
    const piece = benchMerged.subarray(%FROM%, %FROM% + 8388608);
    let text = '';
    for (let i = 0; i < piece.length; i += 32768)
      text += String.fromCharCode(...piece.subarray(i, i + 32768));
    return btoa(text);)";

std::string with(std::string js, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = js.find(key)) != std::string::npos;)
        js.replace(at, key.size(), value);
    return js;
}

// What `tool` (a poppler utility) prints for `args`.
std::string output(const std::string& tool, const std::vector<std::string>& args) {
    auto result = testing_support::run_process("/usr/bin/" + tool, args, "");
    std::string out;
    for (const auto& line : result.lines) out += line + "\n";
    return out;
}

std::string tag(int k) {
    return {char('a' + k / 26 / 26 % 26), char('a' + k / 26 % 26), char('a' + k % 26)};
}

// The merged PDF is what a saved document must be, or the figures mean
// nothing: one page per box, page k with its own words only, no pictures.
void check(const fs::path& pdf, int pages) {
    auto info = output("pdfinfo", {pdf.string()});
    if (info.find("Pages:") == std::string::npos ||
        std::stoi(info.substr(info.find("Pages:") + 6)) != pages)
        throw std::runtime_error("the merged PDF has the wrong page count: " + info);
    for (int k = 0; k < pages; ++k) {
        auto text = output("pdftotext", {"-f", std::to_string(k + 1), "-l", std::to_string(k + 1),
                                         pdf.string(), "-"});
        int own = 0, others = 0;
        for (std::size_t at = 0; (at = text.find("word", at)) != std::string::npos; at += 4) {
            if (text.compare(at + 4, 3, tag(k)) == 0)
                ++own;
            else
                ++others;
        }
        if (own != 40 || others != 0 || text.find("한글" + tag(k)) == std::string::npos)
            throw std::runtime_error("merged page " + std::to_string(k + 1) + " holds " +
                                     std::to_string(own) + " own and " + std::to_string(others) +
                                     " other words");
    }
    auto images = output("pdfimages", {"-list", pdf.string()});
    if (std::count(images.begin(), images.end(), '\n') != 2)
        throw std::runtime_error("the merged PDF holds pictures:\n" + images);
}

struct Job {
    double ms;
    double kb;
};

// One process's memory as the kernel counts it, in MB.
struct Memory {
    double held = 0;  // proportional anonymous and shared memory
    double rss = 0;
};

Memory memory_of(int pid) {
    std::istringstream rollup(
        testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory memory;
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Pss_Anon:")) memory.held += std::stod(line.substr(9)) / 1024;
        if (line.starts_with("Pss_Shmem:")) memory.held += std::stod(line.substr(10)) / 1024;
        if (line.starts_with("Rss:")) memory.rss = std::stod(line.substr(4)) / 1024;
    }
    return memory;
}

struct Idle {
    Memory program;
    Memory page;  // the web process
};

// The program and its web process once idle: sampled every second, from
// well after the last call's quiet moment until their memory has stopped
// moving (five samples within 1% of each other), at most a minute.
Idle idle(window_testing::Program& program) {
    using namespace std::chrono_literals;
    const int pid = program.process().pid();
    const std::set<int> pages = testing_support::pids_naming("WebKitWebProcess", pid);
    if (pages.size() != 1) throw std::runtime_error("the web process is not to be found");
    std::vector<Idle> samples;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(1s);
        samples.push_back({memory_of(pid), memory_of(*pages.begin())});
        const Idle& last = samples.back();
        std::fprintf(
            stderr, "idle +%2.0f s: program %.1f MB held %.1f MB RSS, page %.1f / %.1f\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            last.program.held, last.program.rss, last.page.held, last.page.rss);
        if (std::chrono::steady_clock::now() - start > 60s) break;
        if (samples.size() < 10) continue;
        auto steady = [&](auto figure) {
            double low = figure(samples.back()), high = low;
            for (auto it = samples.end() - 5; it != samples.end(); ++it) {
                low = std::min(low, figure(*it));
                high = std::max(high, figure(*it));
            }
            return high <= low * 1.01;
        };
        if (steady([](const Idle& i) { return i.program.held; }) &&
            steady([](const Idle& i) { return i.page.held; }))
            break;
    }
    return samples.back();
}

core::Json eval(window_testing::Program& program, const std::string& js) {
    auto answer = program.eval(js);
    if (!answer) throw std::runtime_error("the job failed: " + answer.error());
    return *answer;
}

// A job of `pages` boxes; `font` is a declaration for their text, if any.
Job job(window_testing::Program& program, int pages, const fs::path& dir,
        const std::string& font = "") {
    eval(program, with(with(kLayout, "%PAGES%", std::to_string(pages)), "%FONT%", font));
    const auto start = std::chrono::steady_clock::now();
    while (eval(program, kCapture).get<double>() < pages) {
    }
    const auto size = static_cast<std::size_t>(eval(program, kMerge).get<double>());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string bytes;
    for (std::size_t from = 0; from < size; from += 8388608)
        if (auto piece = core::base64_decode(
                eval(program, with(kPiece, "%FROM%", std::to_string(from))).get<std::string>()))
            bytes.append(piece->begin(), piece->end());
    eval(program,
         "benchMerged = null; document.querySelector('#bench-pages').remove(); "
         "return true;");
    fs::path pdf = dir / ("merged-" + std::to_string(pages) + ".pdf");
    testing_support::write_file(pdf, bytes);
    check(pdf, pages);
    return {ms, fs::file_size(pdf) / 1024.0};
}

}  // namespace

int main() {
    try {
        testing_support::TempDir home;
        window_testing::Session session(home.path());
        window_testing::Program program(session, {});
        if (!program.page_ready()) throw std::runtime_error("never ready: " + program.log());
        const Idle before = idle(program);
        std::map<int, Job> jobs;
        for (int pages : {10, 50, 100}) jobs[pages] = job(program, pages, home.path());
        const Job truetype = job(program, 100, home.path(), "font-family:DejaVu Sans");
        const Idle after = idle(program);
        std::printf("figure print_job_100_pages_vs_goal %.1f 30000 ms\n", jobs[100].ms);
        std::printf("figure print_job_100_pages_truetype_fonts_vs_goal %.1f 30000 ms\n",
                    truetype.ms);
        const double early = (jobs[50].kb - jobs[10].kb) / 40;
        const double late = (jobs[100].kb - jobs[50].kb) / 50;
        std::printf("figure print_pdf_added_per_page_50_to_100_vs_10_to_50 %.1f %.1f kB/page\n",
                    late, early);
        std::printf("figure print_pdf_100_pages_vs_10 %.1f %.1f kB\n", jobs[100].kb, jobs[10].kb);
        std::printf("figure print_idle_program_held_after_vs_before %.1f %.1f MB\n",
                    after.program.held, before.program.held);
        std::printf("figure print_idle_web_process_held_after_vs_before %.1f %.1f MB\n",
                    after.page.held, before.page.held);
        std::printf("figure print_idle_program_rss_after_vs_before %.1f %.1f MB\n",
                    after.program.rss, before.program.rss);
        std::printf("figure print_idle_web_process_rss_after_vs_before %.1f %.1f MB\n",
                    after.page.rss, before.page.rss);
        // Growth faster than linear (each page carrying the ones before it,
        // or their fonts) makes the later pages add far more.
        if (!(late < 1.5 * early + 1))
            throw std::runtime_error("the merged PDF grows faster than its page count");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
