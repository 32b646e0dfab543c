// The ordered store writer: writes run in the order their turns were taken,
// whatever order their threads reach them in.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_io/ordered_writer.hpp"
#include "support/temp_dir.hpp"

using file_io::OrderedWriter;

namespace {

using Written = core::Status;

// Records which writes really ran. The mutex only keeps the vector whole when threads meet; it
// does nothing for the order, which has to come from the turns. `add` returns a success status so
// that it can be the body of a write.
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    Written add(int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
        return {};
    }
};

}  // namespace

TEST(OrderedWriter, WritesRunInTheOrderTurnsWereTakenAndGivenUpTurnsHoldNobody) {
    testing_support::TempDir dir;
    file_io::OrderedWriters writers;
    auto writer = writers.of(dir / "store.json");
    // Two spellings of one path must share a writer, or their turns would be counted apart and
    // could not order each other.
    EXPECT_EQ(writer, writers.of(dir / "." / "store.json"));
    std::vector<OrderedWriter::Turn> turns;
    // Taken on one thread in index order, so turn i is also the i-th write expected.
    for (int i = 0; i < 6; ++i) turns.push_back(writer->take());
    Log log;
    {
        // Started last to first, so without the turns the later writes
        // would tend to come first.
        std::vector<std::jthread> threads;
        for (int i = 5; i >= 0; --i) {
            threads.emplace_back([&log, i, turn = std::move(turns[i])]() mutable {
                if (i == 2) return;  // refused before its write: the turn is dropped
                (void)turn.run([&] { return log.add(i); });
            });
        }
    }
    // The jthreads joined when the block closed, so the log can be read here without its lock.
    // Number 2 is absent, and 3 did not wait for it.
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 3, 4, 5}));
}

TEST(OrderedWriter, AStopBeforeTheTurnComesWritesNothingAndHoldsNobody) {
    testing_support::TempDir dir;
    file_io::OrderedWriters writers;
    auto writer = writers.of(dir / "store.json");
    OrderedWriter::Turn first = writer->take();
    OrderedWriter::Turn second = writer->take();
    OrderedWriter::Turn third = writer->take();
    Log log;
    Written second_result;
    std::stop_source stop;
    // `first` has not run yet, so this thread cannot reach its write, whether the stop finds it
    // already waiting or not yet started.
    std::jthread waiting(
        [&] { second_result = second.run([&] { return log.add(2); }, stop.get_token()); });
    stop.request_stop();
    // The thread assigns second_result, so it must have ended before the result is read.
    waiting.join();
    ASSERT_FALSE(second_result);
    EXPECT_EQ(second_result.error().message, file_io::write_cancelled_text());
    EXPECT_TRUE(first.run([&] { return log.add(1); }));
    // The cancelled second turn lies between these two, and the third would block forever if it
    // still counted.
    EXPECT_TRUE(third.run([&] { return log.add(3); }));
    EXPECT_EQ(log.order, (std::vector<int>{1, 3}));
}

TEST(OrderedWriter, AWriteThatFailsWithTheInternalErrorIsCancelledWithItsKind) {
    testing_support::TempDir dir;
    file_io::OrderedWriters writers;
    auto writer = writers.of(dir / "store.json");
    OrderedWriter::Turn first = writer->take();
    OrderedWriter::Turn second = writer->take();
    std::stop_source stop;
    // Requested before `run` is even called and while `first` is still outstanding, so the outcome
    // does not depend on thread timing.
    stop.request_stop();
    bool wrote = false;
    core::Status result = second.run(
        [&]() -> core::Status {
            wrote = true;
            return {};
        },
        stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(result.error().kind, core::Error::Kind::cancelled);
    EXPECT_EQ(result.error().message, file_io::write_cancelled_text());
    EXPECT_TRUE(first.run([]() -> core::Status { return {}; }));
}
