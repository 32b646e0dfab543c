/*
 * Builds gzip-compressed tar archives in memory and serves them, along with scripted GitHub
 * sign-in replies, from loopback servers. A test sets an archive and mode, or a list of replies,
 * and the request handlers read them under the same mutex, so a change applies from the next
 * request. Response bodies are produced after a handler has returned, so they work on copies of
 * its state. Both constructors register their routes first and start the server last.
 */
#include "copilot_peers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace copilot_peers {
namespace fs = std::filesystem;

// libarchive hands finished gzip bytes to the write callback, which appends them to `out`. The
// string is complete only after the archive is closed.
std::string make_tgz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            // Returning the full length tells libarchive that the whole block was taken.
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // A link has a target but no data, and its entry's `mode` is not used.
        if (e.symlink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.symlink->c_str());
            archive_entry_set_perm(entry, 0777);
            archive_write_header(a, entry);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            // Keeps bits above 0777 as well, so a mode of 04755 really gives a setuid entry.
            archive_entry_set_perm(entry, e.mode);
            // Must precede the header, which records the size; the data that follows is measured
            // against it.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            archive_write_header(a, entry);
            archive_write_data(a, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and flushes gzip, so `out` may not be returned before
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The README lies outside the platform folder, so a test can see that an install leaves unrelated
// files out.
std::string runtime_tgz(const std::string& platform, const std::string& program) {
    std::string inner = "package/prebuilds/" + platform + "/";
    return make_tgz({{"package/README.md", "runtime\n"},
                     {inner + "copilot-runtime", program, 0755},
                     {inner + "runtime.node", std::string(300, 'n')}});
}

namespace {
// Lets the initializer list create the folder before the certificate is written into it.
update_peers::Certificate certificate_in(const fs::path& dir) {
    fs::create_directories(dir);
    return update_peers::make_certificate(dir);
}
}  // namespace

ReleaseHost::ReleaseHost(const fs::path& dir) : cert_(certificate_in(dir)) {
    auto server = std::make_unique<httplib::SSLServer>(cert_.cert.c_str(), cert_.key.c_str());
    server->Get("/runtime.tgz", [this](const httplib::Request&, httplib::Response& res) {
        // Counted before the mode is looked at, so refused and broken answers count too.
        ++requests_;
        std::lock_guard lock(mutex_);
        // The chunk and content providers run after this handler has released the lock, when
        // serve() may already have replaced archive_. They share ownership of this copy instead.
        auto body = std::make_shared<std::string>(archive_);
        switch (mode_) {
            case Mode::whole:
                res.set_content(*body, "application/gzip");
                break;
            case Mode::no_length:
                res.set_chunked_content_provider("application/gzip",
                                                 [body](size_t offset, httplib::DataSink& sink) {
                                                     // Sends the body in one chunk and ends the answer in
                                                     // the same call.
                                                     if (offset == 0)
                                                         sink.write(body->data(), body->size());
                                                     sink.done();
                                                     return true;
                                                 });
                break;
            case Mode::slow: {
                auto pieces = pieces_;
                auto gap = gap_;
                res.set_chunked_content_provider(
                    "application/gzip",
                    [body, pieces, gap](size_t offset, httplib::DataSink& sink) {
                        // Rounds up so that no more than `pieces` pieces are sent: 10 bytes in 4
                        // pieces give 3, 3, 3 and 1. `pieces` must be at least 1.
                        std::size_t piece = (body->size() + pieces - 1) / pieces;
                        if (offset >= body->size()) {
                            sink.done();
                            return true;
                        }
                        // No wait before the first piece, so n pieces take n - 1 gaps.
                        if (offset > 0) std::this_thread::sleep_for(gap);
                        sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                        return true;
                    });
                break;
            }
            case Mode::cut_off:
                // The announced length is the whole body. The first call sends half, and the
                // second returns false, which ends the connection early.
                res.set_content_provider(body->size(), "application/gzip",
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;  // hangs up
                                             sink.write(body->data(), body->size() / 2);
                                             return true;
                                         });
                break;
            case Mode::oversize:
                // 536870913 bytes are announced; the provider fails at once, so the client can
                // judge by the header alone.
                res.set_content_provider((std::size_t{512} << 20) + 1, "application/gzip",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                break;
            case Mode::not_found:
                res.status = 404;
                res.set_content("no such release", "text/plain");
                break;
        }
    });
    // Started last, because a request may arrive at once and the handler uses the members.
    running_ = std::make_unique<update_peers::Running>(std::move(server));
}

// An answer already being sent keeps its own copy and is not changed.
void ReleaseHost::serve(std::string archive, Mode mode) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(archive);
    mode_ = mode;
}

// Takes effect in Mode::slow only, and may be called before or after serve().
void ReleaseHost::set_slow(int pieces, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    pieces_ = pieces;
    gap_ = gap;
}

namespace {
// Keeps one value per key; if a key is repeated, the later one replaces the earlier.
Form form_of(const httplib::Request& req) {
    Form out;
    for (const auto& [key, value] : req.params) out[key] = value;
    return out;
}
}  // namespace

// Until set_device_reply() is called, a device code lasts 900 seconds and is polled every 5.
FakeGitHub::FakeGitHub() : device_reply_{200, device_reply(900, 5)} {
    auto server = std::make_unique<httplib::Server>();
    server->Post("/login/device/code", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        device_requests_.push_back(form_of(req));
        res.status = device_reply_.first;
        res.set_content(device_reply_.second, "application/json");
    });
    server->Post("/login/oauth/access_token",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard lock(mutex_);
                     token_requests_.push_back(form_of(req));
                     // The device flow's "not yet" answer, used when no script is set or it has
                     // run out.
                     std::pair<int, std::string> reply{200, R"({"error":"authorization_pending"})"};
                     if (next_ < replies_.size()) reply = replies_[next_++];
                     res.status = reply.first;
                     res.set_content(reply.second, "application/json");
                 });
    running_ = std::make_unique<update_peers::Running>(std::move(server));
}

void FakeGitHub::set_device_reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    device_reply_ = {status, std::move(body)};
}

void FakeGitHub::script_token_replies(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    // A new script starts at its first reply. The recorded requests are kept, so counts go on
    // across scripts.
    next_ = 0;
}

std::vector<Form> FakeGitHub::device_requests() const {
    std::lock_guard lock(mutex_);
    return device_requests_;
}

std::vector<Form> FakeGitHub::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

int FakeGitHub::refreshes() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // A form without a grant_type is passed over, not counted.
    for (const auto& form : token_requests_)
        if (auto it = form.find("grant_type"); it != form.end() && it->second == "refresh_token")
            ++n;
    return n;
}

std::string device_reply(std::uint64_t expires_in, std::optional<std::uint64_t> interval) {
    std::string out = R"({"device_code":"dev-1","user_code":"ABCD-1234",)"
                      R"("verification_uri":"https://github.com/login/device","expires_in":)" +
                      std::to_string(expires_in);
    // Without an interval the key is left out entirely: 900 and 5 end in
    // "expires_in":900,"interval":5}, while 900 alone ends in "expires_in":900}.
    if (interval) out += ",\"interval\":" + std::to_string(*interval);
    return out + "}";
}

}  // namespace copilot_peers
