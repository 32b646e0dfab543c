// A stand-in for an AI provider's HTTP interface on 127.0.0.1 (plain HTTP,
// cpp-httplib). Under any path it answers the scripted reply: a status and
// body pieces, each written and flushed as its own chunk. "/endless" streams
// until the client goes away; "/redirect" answers 302 to "/"; "/catalog"
// answers the scripted catalogue. Every request is recorded. A piece's
// "{t}" is replaced, as it is written, by the steady clock's reading in
// nanoseconds (for latency figures). Thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_provider {

struct Recorded {
    std::string method;
    std::string path;  // with the query
    httplib::Headers headers;
    std::string body;
    int port = 0;  // the client's end of the connection

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const;
};

class FakeProvider {
  public:
    // `connections`: how many requests it serves at once.
    explicit FakeProvider(std::size_t connections = 8);
    ~FakeProvider();

    std::string origin() const { return origin_; }

    void set_reply(int status, std::vector<std::string> pieces);
    void set_catalog(int status, std::string body);
    // The pause after each piece (2 ms unless set), so that each piece is
    // its own read on the client's side; zero streams them back to back.
    void set_pause(std::chrono::microseconds pause);
    // The pause after each event of "/endless" (5 ms unless set).
    void set_endless_pause(std::chrono::microseconds pause);

    std::vector<Recorded> requests() const;
    int catalog_requests() const;
    // Waits until an "/endless" stream noticed that its client went away.
    void wait_endless_closed();
    // How many "/endless" streams have ended so far; waits until `count` have.
    int endless_closes() const;
    void wait_endless_closes(int count);

  private:
    mutable std::mutex mutex_;
    std::condition_variable closed_cv_;
    int endless_closes_ = 0;
    std::chrono::microseconds endless_pause_{5000};
    int status_ = 200;
    std::chrono::microseconds pause_{2000};
    std::vector<std::string> pieces_;
    int catalog_status_ = 200;
    std::string catalog_body_ = "{}";
    int catalog_requests_ = 0;
    std::vector<Recorded> requests_;
    httplib::Server server_;
    std::string origin_;
    std::thread thread_;
};

}  // namespace fake_provider
