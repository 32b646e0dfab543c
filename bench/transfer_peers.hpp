// What the benchmarks against the fake backend and the fake storage share:
// the peers on loopback with an account module pointed at them, and the
// bare references: libcurl transfers straight to the storage and single
// calls on a bare generated stub, with none of the program's own layers
// between. For benchmarks that link libcurl and both fake peers.
#pragma once

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "account/checks.hpp"
#include "brindle/v1/brindle.grpc.pb.h"
#include "fake_backend.hpp"
#include "fake_storage.hpp"
#include "platform/credential_store.hpp"

namespace bench_support {

// The fake backend (TLS), the account module on it with the session token
// "t1" stored, and a bare stub on the module's own channel.
struct BackendPeer {
    BackendPeer() {
        (void)credentials->write(module.session.service(), "session", "t1");
        stub = brindle::v1::Brindle::NewStub(module.backend.client()->channel());
    }

    fake_backend::FakeBackend server;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    account::Module module{[this] {
                               account::Endpoint e{server.address()};
                               e.extra_root_pem = server.ca_pem();
                               return e;
                           }(),
                           credentials};
    std::unique_ptr<brindle::v1::Brindle::Stub> stub;
};

// The same with the fake storage (TLS) beside it, the module's storage
// route leading there.
struct TransferPeers : BackendPeer {
    TransferPeers() {
        module.storage.suffix = fake_storage::kHostSuffix;
        module.storage.loopback_port = storage.port();
        module.storage.ca_file = storage.ca_file();
    }

    fake_storage::FakeStorage storage;
};

// One libcurl handle to the fake storage on loopback: routed to its port and
// trusting its CA. The connection stays open for the handle's next transfer.
class BareStorage {
  public:
    explicit BareStorage(const fake_storage::FakeStorage& storage)
        : easy_(curl_easy_init()),
          route_(curl_slist_append(nullptr,
                                   ("::127.0.0.1:" + std::to_string(storage.port())).c_str())) {
        curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, route_);
        curl_easy_setopt(easy_, CURLOPT_CAINFO, storage.ca_file().c_str());
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BareStorage::take);
        // The upload's own headers: without them the storage would take a
        // PUT for a form and refuse it (413) without keeping its body, which
        // is no reference for an upload.
        for (const char* header : {"Expect:", "Content-Type:", "if-none-match: *"})
            put_headers_ = curl_slist_append(put_headers_, header);
    }
    ~BareStorage() {
        curl_slist_free_all(put_headers_);
        curl_slist_free_all(route_);
        curl_easy_cleanup(easy_);
    }
    BareStorage(const BareStorage&) = delete;
    BareStorage& operator=(const BareStorage&) = delete;

    // A PUT of `body` sent from memory as the program sends it. Answers the
    // status, 0 when the transfer failed.
    long put(const std::string& url, std::string_view body) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, put_headers_);
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
        return perform();
    }

    // A GET whose body is appended to `into`. Answers the status, 0 when the
    // transfer failed.
    long get(const std::string& url, std::string& into) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &into);
        return perform();
    }

  private:
    // Keeps the body when asked to, drops it otherwise.
    static std::size_t take(char* data, std::size_t, std::size_t length, void* into) {
        if (into) static_cast<std::string*>(into)->append(data, length);
        return length;
    }
    long perform() {
        long status = 0;
        if (curl_easy_perform(easy_) != CURLE_OK ||
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            return 0;
        return status;
    }

    CURL* easy_;
    curl_slist* route_;
    curl_slist* put_headers_ = nullptr;
};

// One unary call on a bare generated stub with the session's bearer token,
// as `stub.*method(context, request, &answer)`.
template <class Stub, class Request, class Answer>
grpc::Status bare_call(Stub& stub,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Answer*),
                       const Request& request, Answer& answer, std::string_view token = "t1") {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + std::string(token));
    return (stub.*method)(&context, request, &answer);
}

}  // namespace bench_support
