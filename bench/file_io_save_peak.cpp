// Peak memory of saving a 50 MiB document with the checks a page save
// carries, beside the document's own size. Prints one figure line for
// bench/run: "figure save_50MiB_peak_memory <peak MiB> <document MiB> MiB".
// Usage: file_io_save_peak FOLDER
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "file_io/replace.hpp"

namespace fs = std::filesystem;

using bench_support::kDocumentBytes;

namespace {

bool save_with_checks(const fs::path& target) {
    // The request body as the command receives it: one buffer, every page
    // touched.
    std::string body(kDocumentBytes, '\0');
    core::random_bytes({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
    if (!file_io::write_atomic_matching(target, core::as_bytes(body))) return false;
    auto resolved = file_io::DocumentTarget::resolve(target);
    if (!resolved) return false;
    file_io::WriteChecks checks{core::sha256_hex(body),
                                file_io::ExpectedTarget{target, resolved->key()}};
    body[0] ^= 1;
    if (!file_io::write_atomic_matching(target, core::as_bytes(body), checks)) return false;
    return file_io::backup_original(target).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::measure_save_peak(argc, argv, "save_50MiB_peak_memory", save_with_checks);
}
