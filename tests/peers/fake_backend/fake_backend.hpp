// A stand-in for the backend service brindle.v1.Brindle: a real gRPC server
// on 127.0.0.1 (any free port) with TLS from a certificate authority made
// when it starts. Tests script each method's answers and read back a log of
// every call (method, metadata, deadline, requests, cancellation).
//
// Answers are written as raw messages, so a script can also send what a
// well-behaved server never would: no message at all, bytes that do not
// decode, an answer above the client's limit. Thread-safe.
#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_backend {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost (and `extra_dns_name`, e.g. "*.storage.test"), signed by it (PEM).
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
TestPki make_test_pki(const std::string& extra_dns_name = {});

// One scripted answer.
struct Reply {
    std::vector<std::string> messages;  // encoded answer messages, in order
    int code = 0;                       // final gRPC status code
    std::string message;                // final status message
    Pairs initial_metadata;
    Pairs trailers;
    // Pause before each message (streams that trickle).
    std::chrono::milliseconds gap{0};
    // After its messages (if any), never finish: the call ends only when the
    // client cancels it.
    bool stall = false;
    // Runs once the requests have arrived, before anything is answered.
    std::function<void()> before;

    static Reply of(const google::protobuf::MessageLite& message) {
        Reply r;
        r.messages.push_back(message.SerializeAsString());
        return r;
    }
    static Reply status(int code, std::string message, Pairs trailers = {}) {
        Reply r;
        r.code = code;
        r.message = std::move(message);
        r.trailers = std::move(trailers);
        return r;
    }
    static Reply stalled() {
        Reply r;
        r.stall = true;
        return r;
    }
};

struct LoggedCall {
    std::string method;  // "Me", "Chat", …
    Pairs metadata;      // as the client sent it
    // The client's deadline; nothing when it sent none.
    std::optional<std::chrono::system_clock::time_point> deadline;
    std::chrono::system_clock::time_point received;
    std::vector<std::string> requests;  // encoded request messages
    bool cancelled = false;             // the client cancelled the call
    bool done = false;                  // the call is over

    // Every value of metadata `key`.
    std::vector<std::string> values(std::string_view key) const;
};

class FakeBackend {
  public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // "https://127.0.0.1:<port>"
    std::string address() const;
    // The CA the server certificate chains to.
    const std::string& ca_pem() const;

    // Queues `reply` for the next call of `method`.
    void script(std::string method, Reply reply);
    // The answer of `method` when nothing is queued (by default Unimplemented).
    void set_default(std::string method, Reply reply);

    std::vector<LoggedCall> calls() const;
    std::vector<LoggedCall> calls(std::string_view method) const;
    // Waits until `done` holds for the log, at most `limit`. True when it does.
    bool wait_for(const std::function<bool(const std::vector<LoggedCall>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_backend
