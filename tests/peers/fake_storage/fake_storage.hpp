// A stand-in for the backend's object storage: cpp-httplib HTTPS on
// 127.0.0.1 (any free port) with a certificate for every host under
// kHostSuffix, issued by a CA made when it starts. PUT stores the body under
// the path (412 when an object is there and "if-none-match: *" was sent);
// GET answers the object, 404 when there is none. Tests can script the next
// answers instead (any status, any body, a stall that lasts until the client
// goes away) and read back a log of every request. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_storage {

inline constexpr const char* kHostSuffix = ".storage.test";

struct Logged {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Send nothing until the client closes the connection.
    bool stall = false;
};

class FakeStorage {
  public:
    FakeStorage();
    ~FakeStorage();
    FakeStorage(const FakeStorage&) = delete;
    FakeStorage& operator=(const FakeStorage&) = delete;

    std::uint16_t port() const;
    const std::string& ca_pem() const;
    // The CA written to a file (curl's CA option takes a path).
    const std::string& ca_file() const;
    // "https://bucket.storage.test/<path>"
    static std::string url(const std::string& path);

    void put(const std::string& path, std::string bytes);
    std::optional<std::string> object(const std::string& path) const;
    // The next request is answered this way.
    void script(Answer answer);

    std::vector<Logged> requests() const;
    // Waits until a stalled answer saw its client go away (at most `limit`).
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_storage
