// The account module wired as the application wires it (registry,
// dispatcher, task pools, data folder) against the fake backend, with an
// in-memory credential store. Requests go through the dispatcher exactly as
// the page's do; channel messages are recorded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "account/chat.hpp"
#include "account/commands.hpp"
#include "bug_report/report.hpp"
#include "cloud_queue/forget.hpp"
#include "cloud_queue/locks.hpp"
#include "fake_backend.hpp"
#include "ipc/dispatcher.hpp"
#include "recovery/drafts.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace account_testing {

using core::Json;

class Frames final : public ipc::ChannelSink {
  public:
    bool send(std::uint32_t id, const Json& message) override {
        std::lock_guard guard(mutex_);
        if (refuse_) return false;
        sent_.emplace_back(id, core::dump_json(message));
        changed_.notify_all();
        return true;
    }
    // The frames of channel `id` as compact JSON texts.
    std::vector<std::string> of(std::uint32_t id) {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [i, text] : sent_)
            if (i == id) out.push_back(text);
        return out;
    }
    // Waits until channel `id` has `count` frames (at most 10 s).
    std::vector<std::string> wait(std::uint32_t id, std::size_t count) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(10), [&] {
            std::size_t n = 0;
            for (const auto& [i, text] : sent_) n += i == id;
            return n >= count;
        });
        guard.unlock();
        return of(id);
    }
    void refuse() {
        std::lock_guard guard(mutex_);
        refuse_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint32_t, std::string>> sent_;
    bool refuse_ = false;
};

inline account::Endpoint endpoint_of(const fake_backend::FakeBackend& server) {
    account::Endpoint e{server.address()};
    e.extra_root_pem = server.ca_pem();
    return e;
}

class Harness : public ::testing::Test {
  protected:
    Harness() {
        account::register_commands(
            registry, module,
            account::Host{tasks, [this](std::string_view owner, std::stop_token stop) {
                              cloud_queue::forget_account(data.path(), drafts, queue_locks,
                                                          blocking, reporter, owner,
                                                          std::move(stop));
                          }});
    }

    void store(const std::string& token) {
        ASSERT_TRUE(credentials->write(module.session.service(), "session", token));
    }
    // A stored session "t1" whose account is `owner`, however often asked.
    void sign_in_as(const std::string& owner) {
        store("t1");
        server.set_default("Me", account_reply(owner));
    }
    std::optional<std::string> stored() {
        return *credentials->read(module.session.service(), "session");
    }

    // Runs one command through the dispatcher and waits for its answer.
    ipc::Answer call(const std::string& name, Json args = Json::object()) {
        EXPECT_NE(registry.find(name), nullptr) << name;
        ipc::Request request;
        request.name = name;
        request.payload = std::move(args);
        request.channels = frames;
        return testing_support::dispatch_and_wait(dispatcher, std::move(request));
    }
    // The answer as {"ok":…} or {"err":…}, compact.
    std::string text(const ipc::Answer& a) {
        return core::dump_json(a.is_error() ? Json{{"err", a.json}} : Json{{"ok", a.json}});
    }
    std::string run(const std::string& name, Json args = Json::object()) {
        return text(call(name, std::move(args)));
    }

    static fake_backend::Reply account_reply(const std::string& owner,
                                             const std::string& email = "a@example.com") {
        account::pb::Account a;
        a.set_email(email);
        a.set_app_account_token(owner);
        return fake_backend::Reply::of(a);
    }

    fake_backend::FakeBackend server;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    testing_support::TempDir data;
    recovery::Drafts drafts{data.path()};
    cloud_queue::Locks queue_locks;
    bug_report::Reporter reporter;  // never started: its messages are dropped
    account::Module module{endpoint_of(server), credentials};
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    ipc::Registry registry;
    // Declared last: stopped and joined before what their tasks use.
    core::TaskPool blocking{{.name = "blocking", .max_threads = 8}};
    core::TaskPool tasks{{.name = "task", .max_threads = 32}};
    ipc::Dispatcher dispatcher{registry, tasks};
};

}  // namespace account_testing
