// The test settings of test builds, read from the environment once, at the
// program's start.
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace app {

#if defined(SORREL_TEST_SEAMS)

namespace {

// The variable's value; nothing when it is unset or empty.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The number a variable holds; nothing when it is unset or empty.
std::optional<long long> number(const char* name) {
    auto text = variable(name);
    if (!text) return std::nullopt;
    return std::atoll(text->c_str());
}

}  // namespace

void read_test_environment(Options& options) {
    // One more trusted CA, for every loopback peer that speaks HTTPS.
    const auto ca = variable("SORREL_TEST_CA_FILE");

    // The Copilot install and the GitHub sign-in.
    const auto archive = variable("SORREL_TEST_COPILOT_ARCHIVE");
    const auto archive_sha256 = variable("SORREL_TEST_COPILOT_SHA256");
    const auto github_host = variable("SORREL_TEST_GITHUB_HOST");
    const auto github_client = variable("SORREL_TEST_GITHUB_CLIENT_ID");
    if (archive || archive_sha256 || github_host || github_client || ca) {
        if (!options.connections) options.connections = connections::Settings::standard();
        connections::Settings& s = *options.connections;
        if (archive) s.copilot_runtime_url = *archive;
        if (archive_sha256) s.copilot_runtime_sha256 = *archive_sha256;
        if (github_host) s.github_host = *github_host;
        if (github_client) s.github_client_id = *github_client;
        if (ca) s.test_ca_file = *ca;
    }

    // The model service and the recognition limits.
    const auto ocr_host = variable("SORREL_TEST_OCR_HOST");
    const auto worker_limit_ms = number("SORREL_TEST_OCR_WORKER_LIMIT_MS");
    const auto read_timeout_s = number("SORREL_TEST_OCR_READ_TIMEOUT_S");
    if (ocr_host || worker_limit_ms || read_timeout_s || ca) {
        if (!options.ocr) options.ocr = ocr::default_settings();
        ocr::Settings& s = *options.ocr;
        if (ocr_host) s.service = *ocr_host;
        if (ca) s.ca_file = *ca;
        if (worker_limit_ms) s.worker_limit = std::chrono::milliseconds(*worker_limit_ms);
        if (read_timeout_s) s.read_timeout = std::chrono::seconds(*read_timeout_s);
    }

    // The update server.
    const auto update_host = variable("SORREL_TEST_UPDATE_HOST");
    const auto update_key = variable("SORREL_TEST_UPDATE_PUBKEY");
    if (update_host || update_key || ca)
        options.update =
            updater::TestServer{update_host.value_or(""), update_key.value_or(""), ca.value_or("")};

    // Crash reports.
    if (auto dsn = variable("SORREL_TEST_CRASH_REPORT_DSN")) options.crash_report_dsn = *dsn;
    options.crash_on_start = variable("SORREL_TEST_CRASH").value_or("");
}

#else

void read_test_environment(Options&) {}

#endif

}  // namespace app
