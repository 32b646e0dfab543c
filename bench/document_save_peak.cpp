// Peak memory of one 50 MiB save through write_document_file, with the checks
// and the backup a page save asks for, beside the document's own size. The
// request body is the only copy of the document this process holds: the file
// it replaces is written beforehand in small pieces.
// Prints one figure line for bench/run:
//   "figure write_document_file_50MiB_peak_memory <peak MiB> <document MiB> MiB".
// Usage: document_save_peak FOLDER
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "core/crypto.hpp"
#include "file_io/commands.hpp"
#include "file_io/replace.hpp"
#include "platform/dialogs_scripted.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    constexpr std::size_t kDocumentBytes = 50 << 20;
    const fs::path target = fs::path(argv[1]) / "peak.hwp";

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
    if (!resolved) return 1;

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
    std::promise<ipc::Answer> promise;
    auto answered = promise.get_future();
    request.responder = ipc::Responder([&](ipc::Answer a) { promise.set_value(std::move(a)); });
    dispatcher.invoke(request);
    if (answered.get().is_error()) return 1;

    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(fs::path(argv[1]) / "peak.bak", ec);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is KiB
    std::printf("figure write_document_file_50MiB_peak_memory %.1f %.1f MiB\n", peak_mib,
                static_cast<double>(kDocumentBytes) / (1 << 20));
}
