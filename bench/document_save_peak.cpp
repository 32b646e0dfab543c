// Peak memory of one 50 MiB save through write_document_file, with the checks
// and the backup a page save asks for, beside the document's own size. The
// request body is the only copy of the document this process holds: the file
// it replaces is written beforehand in small pieces.
// Prints one figure line for bench/run:
//   "figure write_document_file_50MiB_peak_memory <peak MiB> <document MiB> MiB".
// Usage: document_save_peak FOLDER
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "file_io/commands.hpp"
#include "file_io/replace.hpp"
#include "opened/opened.hpp"
#include "platform/dialogs_scripted.hpp"
#include "support/dispatch.hpp"

namespace fs = std::filesystem;

using bench_support::kDocumentBytes;

namespace {

bool save_through_the_command(const fs::path& target) {
    // The file on disk, and the digest the page would have read of it.
    core::Sha256 old_digest;
    {
        std::ofstream out(target, std::ios::binary);
        core::Bytes chunk(1 << 20);
        for (std::size_t done = 0; done < kDocumentBytes; done += chunk.size()) {
            core::random_bytes(chunk);
            old_digest.update(chunk);
            out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        }
    }
    auto resolved = file_io::DocumentTarget::resolve(target);
    if (!resolved) return false;

    file_io::GrantedPaths grants;
    file_io::FileSelections selections;
    opened::OpenedFiles opened;
    platform::ScriptedDialogs dialogs;
    grants.grant_files({target});
    ipc::Registry registry;
    file_io::register_commands(registry, {grants, selections, opened, dialogs});
    core::TaskPool pool({.name = "bench", .max_threads = 1});
    ipc::Dispatcher dispatcher(registry, pool);

    ipc::Request request;
    request.name = "write_document_file";
    {
        const std::string& p = target.native();
        core::Bytes body(4 + p.size() + kDocumentBytes);
        for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(p.size() >> (8 * i));
        std::copy(p.begin(), p.end(), body.begin() + 4);
        core::random_bytes(std::span(body).subspan(4 + p.size()));
        request.payload = std::move(body);
    }
    auto digest = old_digest.finish();
    request.headers.add("x-document-sha256", core::hex_encode(digest));
    request.headers.add("x-document-target", resolved->key());
    request.headers.add("x-backup-original", "1");
    return !testing_support::dispatch_and_wait(dispatcher, std::move(request)).is_error();
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::measure_save_peak(argc, argv, "write_document_file_50MiB_peak_memory",
                                            save_through_the_command);
}
