// The headless command driver: the real App with the real stores and no
// window, driven by JSON lines. Used by tests and reviewers.
//
// Input, one request per line:
//   {"cmd":NAME,"args":{...}}                      JSON arguments
//   {"cmd":NAME,"body":BASE64,"headers":{...}}     a raw body
// Output, one JSON line per message:
//   {"channel":"__CHANNEL__:N","message":...}      while a call streams
//   {"event":NAME,"payload":...}                   events to the page
//   {"ok":...} | {"raw":BASE64} | {"err":...}      one per request, in request order
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace invoke {

struct Options {
    std::optional<std::filesystem::path> data_dir;
    // `--pick PATH`, repeatable: each answers the next open, folder,
    // data-file, save or attachment panel, in order; an empty PATH cancels
    // that panel, as does every panel after the last one.
    std::vector<std::string> picks;
    // `--record-opens`: links and files are not handed to the desktop; each
    // request to the opener is printed as {"opened":{"url"|"file":TARGET}}.
    bool record_opens = false;
    // `--memory-credentials`: secrets live in process memory instead of the
    // desktop's keyring.
    bool memory_credentials = false;
    // Test builds only: `--backend ADDRESS` points the backend channel at
    // another server and `--backend-ca FILE` trusts the CA in FILE (PEM).
    std::optional<std::string> backend;
    std::string backend_ca_pem;
    // Test builds only: Google sign-in against another provider. Each given
    // value replaces the build's: `--google-client-id ID`,
    // `--google-auth-endpoint URL`, `--google-token-endpoint URL`, and
    // `--google-ca FILE`, the CA (PEM) the token endpoint is checked against.
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_auth_endpoint;
    std::optional<std::string> google_token_endpoint;
    std::optional<std::string> google_ca_file;
    // Test builds only: object-storage hosts end in `--storage-suffix SUFFIX`
    // and are all reached at 127.0.0.1 `--storage-port PORT`, trusting the
    // CA in `--storage-ca FILE` (PEM).
    std::optional<std::string> storage_suffix;
    std::optional<std::uint16_t> storage_port;
    std::optional<std::filesystem::path> storage_ca;
    // Test builds only: the ChatGPT sign-in against another provider:
    // `--chatgpt-authorize URL` and `--chatgpt-token-endpoint URL` replace
    // the build's addresses.
    std::optional<std::string> chatgpt_authorize;
    std::optional<std::string> chatgpt_token_endpoint;
};

// Parses the command line; an error text for bad options.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& out);

// Runs the driver until the input ends and every answer is written, or until
// the program is asked to exit. Answers the process exit status.
int run(const Options& options, std::istream& in, std::ostream& out);

}  // namespace invoke
