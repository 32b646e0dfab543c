// One-at-a-time operation slots: a newer start or a cancel stops the
// operation in the slot and its caller answers 499; everything else the
// operation gives passes through unchanged.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "account/failure.hpp"
#include "connections/only_latest.hpp"

namespace {

using account::Failure;
using connections::cancel_latest;
using connections::only_latest;
using connections::Slot;

// An operation that reports it started and then waits until stopped,
// reporting whether its wait ended (so what it holds is let go).
struct Waiting {
    std::promise<std::stop_token> started;
    std::promise<void> released;

    auto operation() {
        return [this](std::stop_token stop) -> core::Result<std::string> {
            started.set_value(stop);
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            released.set_value();
            return core::fail_status(500, "wait ended without an answer");
        };
    }
};

class OnlyLatest : public ::testing::Test {
  protected:
    core::TaskPool tasks{{"latest-test", 16}};
    Slot slot;
    Slot other;

    // Runs only_latest on its own thread, as a command task would.
    template <class Operation>
    auto start(Slot& s, Operation operation) {
        return std::async(std::launch::async, [this, &s, operation]() mutable {
            return only_latest(s, tasks, std::move(operation));
        });
    }
};

TEST_F(OnlyLatest, ANewerStartStopsThePendingOneWhichAnswersCanceled) {
    Waiting first;
    auto first_answer = start(slot, first.operation());
    first.started.get_future().wait();

    auto second = only_latest(
        slot, tasks, [](std::stop_token) -> core::Result<std::string> { return "second"; });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "second");

    auto answer = first_answer.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(Failure::of(answer.error()), Failure::make(499, "canceled"));
    // The stopped operation left its wait, so it let go of what it held.
    EXPECT_EQ(first.released.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
}

TEST_F(OnlyLatest, CancelStopsOnlyItsOwnSlotAndIsANoOpWhenNothingRuns) {
    cancel_latest(slot);  // never used: nothing happens

    Waiting here;
    Waiting elsewhere;
    auto here_answer = start(slot, here.operation());
    auto elsewhere_answer = start(other, elsewhere.operation());
    here.started.get_future().wait();
    std::stop_token elsewhere_stop = elsewhere.started.get_future().get();

    cancel_latest(slot);
    EXPECT_EQ(Failure::of(here_answer.get().error()), Failure::make(499, "canceled"));
    cancel_latest(slot);  // already empty
    EXPECT_FALSE(elsewhere_stop.stop_requested());

    cancel_latest(other);
    EXPECT_EQ(Failure::of(elsewhere_answer.get().error()).status, 499);
}

TEST_F(OnlyLatest, WhatTheOperationGivesPassesThroughUnchanged) {
    auto own_error = core::Error::with_status(409, "busy");
    own_error.reply = core::Error::Reply{"Aborted", "5", "locked"};
    auto own_failure = Failure::make(409, "busy");
    own_failure.grpc = "Aborted";
    own_failure.retry_after = "5";
    own_failure.reason = "locked";
    auto failed = only_latest(slot, tasks, [&](std::stop_token) -> core::Result<std::string> {
        return std::unexpected(own_error);
    });
    EXPECT_EQ(Failure::of(failed.error()), own_failure);

    auto thrown = only_latest(slot, tasks, [](std::stop_token) -> core::Result<std::string> {
        throw std::runtime_error("bad state");
    });
    EXPECT_EQ(Failure::of(thrown.error()), Failure::make(500, "bad state"));

    // Operations that give nothing.
    int runs = 0;
    core::Status done = only_latest(slot, tasks, [&](std::stop_token) -> core::Status {
        ++runs;
        return {};
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(runs, 1);
}

TEST_F(OnlyLatest, AnOperationThatEndedKeepsItsResultWhenLaterStopped) {
    std::promise<void> ended;
    std::promise<void> go_on;
    auto answer = start(slot, [&](std::stop_token) -> core::Result<std::string> {
        ended.set_value();
        go_on.get_future().wait();
        return "kept";
    });
    ended.get_future().wait();
    // The operation has its answer in hand: stopping it now changes nothing.
    cancel_latest(slot);
    go_on.set_value();
    ASSERT_TRUE(answer.get());

    // A slot whose task ended: a cancel is a no-op.
    cancel_latest(slot);
}

TEST_F(OnlyLatest, AnOperationStoppedBeforeItBeganNeverRuns) {
    // One worker, held busy: the next operation waits in the queue.
    core::TaskPool one{{"latest-one", 1}};
    std::promise<void> hold;
    std::promise<void> holding;
    one.spawn([&](std::stop_token) {
        holding.set_value();
        hold.get_future().wait();
    });
    holding.get_future().wait();

    bool ran = false;
    // Started (in the slot, queued behind the busy worker), then cancelled.
    auto queued = core::start_latest(
        slot, one,
        [&](std::stop_token) -> core::Status {
            ran = true;
            return {};
        },
        core::result_ends<void>());
    cancel_latest(slot);
    hold.set_value();
    EXPECT_EQ(Failure::of(queued.finish({}).error()), Failure::make(499, "canceled"));
    EXPECT_FALSE(ran);
}

}  // namespace
