/*
 * An HTTPS object store kept in memory, with a certificate made for the occasion. Each request is
 * logged first and then answered from the front of the scripted queue, or, when that is empty,
 * from the stored objects. Tests fill the store and the queue from their own threads while the
 * server's threads use them, all under the mutex in Impl. A stalled answer holds its request until
 * the client hangs up, which wait_closed reports.
 */
#include "fake_storage.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_backend.hpp"

namespace fake_storage {

namespace {

// The parameter is unsigned char because tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The caller owns the result. The BIO reads straight from `pem` without copying, and it is freed
// before the check so that a throw does not leak it.
template <class T, class Read>
T from_pem(const std::string& pem, Read read) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    T value = read(bio);
    BIO_free(bio);
    if (!value) throw std::runtime_error("fake storage: bad PEM");
    return value;
}

// The kernel's state of the connection from `remote_port` to `local_port`
// ("01" while established), or nothing when the table does not list it.
std::optional<std::string> tcp_state(int local_port, int remote_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses look like "0100007F:1F90"; the part after the colon is the port in
        // hexadecimal, here 8080.
        auto port_of = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        // On loopback both ends of a connection are listed. Matching our port as the local one
        // picks the server's end, whose state changes when the client closes.
        if (port_of(local) == local_port && port_of(remote) == remote_port) return state;
    }
    return std::nullopt;
}

// Waits until the client of the connection from `remote_port` to
// `local_port` has gone: the kernel shows it half-closed by the peer, or no
// longer at all. A stalled answer has no other way to learn it (nothing is
// being written). The table is read in pieces while other connections come
// and go, so one reading may skip a live connection: only two readings in a
// row without it count as gone.
void wait_peer_closed(int local_port, int remote_port) {
    for (int missing = 0;;) {
        auto state = tcp_state(local_port, remote_port);
        if (state && *state != "01") return;
        // Seeing the connection resets the count: missing, present, missing, missing gives 1, 0,
        // 1, 2 and returns only at the last.
        missing = state ? 0 : missing + 1;
        if (missing == 2) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Names were lowered when the request was logged, so the argument must be lower case to match. The
// first of repeated headers wins.
std::optional<std::string> Logged::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

// The mutex guards objects, scripted, log and closed. The members above it are set up before the
// server starts answering and stay as they are until the destructor.
struct FakeStorage::Impl {
    fake_backend::TestPki pki = fake_backend::make_test_pki(std::string("*") + kHostSuffix);
    std::string ca_file;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::string> objects;
    std::deque<Answer> scripted;
    std::vector<Logged> log;
    bool closed = false;

    void handle(const httplib::Request& req, httplib::Response& res) {
        Logged entry{req.method, req.path, {}, req.body};
        for (const auto& [k, v] : req.headers) entry.headers.emplace_back(lower(k), v);
        std::optional<Answer> answer;
        {
            std::lock_guard guard(mutex);
            // Logged before any answer is chosen, so a stalled request can be seen in requests()
            // while it still hangs.
            log.push_back(entry);
            changed.notify_all();
            if (!scripted.empty()) {
                // Taken out under the lock, so two requests at once can't get the same scripted
                // answer.
                answer = std::move(scripted.front());
                scripted.pop_front();
            }
        }
        // Only unscripted requests touch the store: a PUT that got a scripted answer, even a
        // successful one, stores nothing.
        if (!answer) {
            std::lock_guard guard(mutex);
            answer.emplace();
            if (req.method == "PUT") {
                // "If-None-Match: *" means create only. The first such PUT stores its body, a
                // second to the same path gets 412 and the old bytes stay; without the header the
                // PUT overwrites. Test and store share one lock, so of two racing creates just one
                // succeeds.
                if (objects.contains(req.path) && entry.header("if-none-match") == "*") {
                    answer->status = 412;
                } else {
                    objects[req.path] = req.body;
                }
            } else if (auto it = objects.find(req.path); it != objects.end()) {
                answer->body = it->second;
            } else {
                answer->status = 404;
            }
        }
        res.status = answer->status;
        for (const auto& [k, v] : answer->headers) res.set_header(k, v);
        // The wait runs without the lock, otherwise one stalled request would block the others and
        // the tests' own calls.
        if (answer->stall) {
            // Neither head nor body: wait until the client gives up.
            wait_peer_closed(port, req.remote_port);
            std::lock_guard guard(mutex);
            // Never reset, so after the first stalled client has gone wait_closed returns true at
            // once.
            closed = true;
            changed.notify_all();
            return;
        }
        res.set_content(answer->body, "application/octet-stream");
    }
};

FakeStorage::FakeStorage() : impl_(std::make_unique<Impl>()) {
    // The process id and the address of Impl keep the file names of parallel test runs and of
    // several live stores apart.
    impl_->ca_file = std::filesystem::temp_directory_path() /
                     ("sorrel-storage-ca-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(impl_.get())) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // constructor returns.
    std::ofstream(impl_->ca_file) << impl_->pki.ca_pem;
    impl_->cert = from_pem<X509*>(impl_->pki.server_cert_pem, [](BIO* b) {
        return PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    });
    impl_->key = from_pem<EVP_PKEY*>(impl_->pki.server_key_pem, [](BIO* b) {
        return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    });
    // The server is given our handles but does not take them over; the destructor frees them.
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
    // 256 << 20 is 268435456 bytes (256 MiB), the largest upload accepted.
    impl_->server->set_payload_max_length(256ull << 20);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle(req, res);
    };
    impl_->server->Get(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake storage: no port");
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The server is stopped and its thread joined before the certificate and key are freed. The error
// code overload of remove keeps a file that can't be deleted from throwing out of the destructor.
FakeStorage::~FakeStorage() {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
    std::error_code ignored;
    std::filesystem::remove(impl_->ca_file, ignored);
}

std::uint16_t FakeStorage::port() const {
    return static_cast<std::uint16_t>(impl_->port);
}
const std::string& FakeStorage::ca_pem() const {
    return impl_->pki.ca_pem;
}
const std::string& FakeStorage::ca_file() const {
    return impl_->ca_file;
}
// The address names no port, so the client has to be directed to port() by other means. The path
// is given without its leading slash, as in put() and object().
std::string FakeStorage::url(const std::string& path) {
    return std::string("https://bucket") + kHostSuffix + "/" + path;
}

// Keys carry the leading slash because the handler looks objects up by the request's path:
// put("a/b") is found by GET "/a/b".
void FakeStorage::put(const std::string& path, std::string bytes) {
    std::lock_guard guard(impl_->mutex);
    impl_->objects["/" + path] = std::move(bytes);
}
std::optional<std::string> FakeStorage::object(const std::string& path) const {
    std::lock_guard guard(impl_->mutex);
    auto it = impl_->objects.find("/" + path);
    if (it == impl_->objects.end()) return std::nullopt;
    return it->second;
}
// Answers are used once each, in the order they were scripted, whichever request comes next.
void FakeStorage::script(Answer answer) {
    std::lock_guard guard(impl_->mutex);
    impl_->scripted.push_back(std::move(answer));
}
std::vector<Logged> FakeStorage::requests() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->log;
}
// Returns false if no stalled client has gone within `limit`.
bool FakeStorage::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock guard(impl_->mutex);
    return impl_->changed.wait_for(guard, limit, [&] { return impl_->closed; });
}

}  // namespace fake_storage
