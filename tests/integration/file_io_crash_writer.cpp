// Saves generation after generation of a large document through the safe
// replacement until it is killed, printing "saved N" once each save has
// returned. Usage: file_io_crash_writer TARGET SIZE FIRST_GENERATION
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/encoding.hpp"
#include "file_io/io_error.hpp"
#include "file_io/replace.hpp"
#include "integration/file_io_crash_content.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TARGET SIZE FIRST_GENERATION\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const std::size_t size = std::stoull(argv[2]);
    std::string content;
    for (std::uint64_t generation = std::stoull(argv[3]);; ++generation) {
        crash_content::fill(content, generation, size);
        auto saved = file_io::write_atomic_matching(target, core::as_bytes(content));
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().plain_text().c_str());
            return 1;
        }
        std::printf("saved %llu\n", static_cast<unsigned long long>(generation));
        std::fflush(stdout);
    }
}
