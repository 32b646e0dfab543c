// Peak memory of saving a 50 MiB document with the checks a page save
// carries, beside the document's own size. Prints one figure line for
// bench/run: "figure save_50MiB_peak_memory <peak MiB> <document MiB> MiB".
// Usage: file_io_save_peak FOLDER
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "file_io/replace.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    constexpr std::size_t kDocumentBytes = 50 << 20;
    const fs::path target = fs::path(argv[1]) / "peak.hwp";
    // The request body as the command receives it: one buffer, every page
    // touched.
    std::string body(kDocumentBytes, '\0');
    core::random_bytes({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
    if (!file_io::write_atomic_matching(target, core::as_bytes(body))) return 1;
    auto resolved = file_io::DocumentTarget::resolve(target);
    if (!resolved) return 1;
    file_io::WriteChecks checks{core::sha256_hex(body),
                                file_io::ExpectedTarget{target, resolved->key()}};
    body[0] ^= 1;
    if (!file_io::write_atomic_matching(target, core::as_bytes(body), checks)) return 1;
    if (!file_io::backup_original(target)) return 1;
    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(fs::path(argv[1]) / "peak.bak", ec);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is KiB
    std::printf("figure save_50MiB_peak_memory %.1f %.1f MiB\n", peak_mib,
                static_cast<double>(kDocumentBytes) / (1 << 20));
}
