/*
 * Serves scripted HTTP replies in chunks and records the requests that came in. One handler takes
 * GET and POST on any path: it records the request, then branches on the path. The streaming
 * callbacks run after that handler has returned and released mutex_, so they work on copies of the
 * script, and a later setter affects only later requests. Streams of "/endless" report their end
 * through endless_closes_ and closed_cv_, which the wait functions watch.
 */
#include "fake_provider.hpp"

#include <chrono>

namespace fake_provider {

// A missing header and an empty one both give an empty string; has_header tells them apart.
std::string Recorded::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// A piece as written: each "{t}" becomes the steady clock's reading.
std::string stamped(const std::string& piece) {
    auto at = piece.find("{t}");
    if (at == std::string::npos) return piece;
    std::string out = piece;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The clock is read once per piece, so several marks in one piece get the same stamp.
    const std::string stamp =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Each search resumes behind the stamp just written, so replaced text is not scanned again.
    for (; at != std::string::npos; at = out.find("{t}", at + stamp.size()))
        out.replace(at, 3, stamp);
    return out;
}

}  // namespace

FakeProvider::FakeProvider(std::size_t connections) {
    // The server takes ownership of the pool. An open stream holds a worker until it ends, so
    // `connections` must exceed the number of streams a test keeps open if other requests are to
    // be answered.
    server_.new_task_queue = [connections] { return new httplib::ThreadPool(connections); };
    // Each piece leaves at once, as a streaming provider sends it, instead of
    // waiting for the client's acknowledgement of the one before.
    server_.set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        // The query is put together again from the parsed parameters, so it is decoded and sorted
        // by key: "/x?b=2&a=1" is recorded as "/x?a=1&b=2".
        std::string path = request.path;
        if (!request.params.empty()) {
            path += '?';
            bool first = true;
            for (const auto& [k, v] : request.params) {
                if (!first) path += '&';
                first = false;
                path += k + "=" + v;
            }
        }
        std::lock_guard guard(mutex_);
        requests_.push_back(
            {request.method, path, request.headers, request.body, request.remote_port});
        if (request.path == "/catalog") {
            ++catalog_requests_;
            response.status = catalog_status_;
            response.set_content(catalog_body_, "application/json");
            return;
        }
        if (request.path == "/redirect") {
            response.status = 302;
            response.set_header("Location", "/");
            response.set_content("moved", "text/plain");
            return;
        }
        if (request.path == "/endless") {
            // Copied while the lock is held, because the callback below runs later without it.
            auto pause = endless_pause_;
            response.set_chunked_content_provider(
                "text/event-stream",
                [pause](std::size_t, httplib::DataSink& sink) {
                    static const std::string event = "data: {\"x\":1}\n\n";
                    // Returning false ends the stream; a client that went away shows up here as a
                    // sink that can't be written.
                    if (!sink.is_writable() || !sink.write(event.data(), event.size()))
                        return false;
                    std::this_thread::sleep_for(pause);
                    return true;
                },
                // Called once when the stream ends, however it ended.
                [this](bool) {
                    // Taking the lock can't deadlock with the handler, which has already returned
                    // by the time its stream ends.
                    std::lock_guard guard(mutex_);
                    ++endless_closes_;
                    closed_cv_.notify_all();
                });
            return;
        }
        response.status = status_;
        // The pieces and the position are held through shared pointers, so they outlive the
        // handler and keep their state from one callback to the next.
        auto pieces = std::make_shared<std::vector<std::string>>(pieces_);
        auto next = std::make_shared<std::size_t>(0);
        auto pause = pause_;
        response.set_chunked_content_provider(
            "text/event-stream", [pieces, next, pause](std::size_t, httplib::DataSink& sink) {
                // After the last piece, done() closes the chunked body. A reply without pieces
                // gets here on the first call and has an empty body.
                if (*next == pieces->size()) {
                    sink.done();
                    return true;
                }
                const std::string piece = stamped((*pieces)[(*next)++]);
                // An empty piece sends nothing but still takes its pause, so it can serve as a
                // delay between two others.
                if (!piece.empty()) sink.write(piece.data(), piece.size());
                // Each piece its own read on the client's side.
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
                return true;
            });
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    int port = server_.bind_to_any_port("127.0.0.1");
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs is lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::yield();
}

// Joins before the members go, since the handlers still use the script, the records and the lock
// until the loop has ended.
FakeProvider::~FakeProvider() {
    server_.stop();
    thread_.join();
}

// Stays in force for later requests until replaced; a stream already running keeps its own pieces.
void FakeProvider::set_reply(int status, std::vector<std::string> pieces) {
    std::lock_guard guard(mutex_);
    status_ = status;
    pieces_ = std::move(pieces);
}

void FakeProvider::set_pause(std::chrono::microseconds pause) {
    std::lock_guard guard(mutex_);
    pause_ = pause;
}

void FakeProvider::set_catalog(int status, std::string body) {
    std::lock_guard guard(mutex_);
    catalog_status_ = status;
    catalog_body_ = std::move(body);
}

std::vector<Recorded> FakeProvider::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

int FakeProvider::catalog_requests() const {
    std::lock_guard guard(mutex_);
    return catalog_requests_;
}

void FakeProvider::set_endless_pause(std::chrono::microseconds pause) {
    std::lock_guard guard(mutex_);
    endless_pause_ = pause;
}

// Counts from construction, so it returns at once if any stream has ended before. To wait for a
// second one, use wait_endless_closes(2).
void FakeProvider::wait_endless_closed() {
    wait_endless_closes(1);
}

int FakeProvider::endless_closes() const {
    std::lock_guard guard(mutex_);
    return endless_closes_;
}

// There is no time limit: if fewer than `count` streams ever end, this blocks for ever.
void FakeProvider::wait_endless_closes(int count) {
    std::unique_lock guard(mutex_);
    closed_cv_.wait(guard, [&] { return endless_closes_ >= count; });
}

}  // namespace fake_provider
