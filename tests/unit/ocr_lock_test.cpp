// The job table and the recognition lock, in process.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ocr/jobs.hpp"

TEST(OcrJobs, ClosingAJobStopsItsOperations) {
    ocr::Jobs jobs;
    // The token is fetched while the job is open, because a lookup after close() fails with
    // kCancelledText. A token already handed out stays usable and reports the stop.
    const std::string id = jobs.open();
    auto token = jobs.cancellation(id);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->stop_requested());
    jobs.close(id);
    EXPECT_TRUE(token->stop_requested());
    EXPECT_EQ(jobs.cancellation(id).error().message, std::string(ocr::kCancelledText));
    jobs.close("never issued");  // ignored

    auto a = jobs.cancellation(jobs.open()), b = jobs.cancellation(jobs.open());
    jobs.cancel_all();
    EXPECT_TRUE(a->stop_requested() && b->stop_requested());
}

TEST(OcrJobs, LockServesPlacesInTheOrderTaken) {
    ocr::FifoLock lock;
    // take() only queues a place, and wait() blocks until its turn. Holding the first place keeps
    // the four later ones waiting, whichever thread starts first.
    auto first = lock.take();
    std::vector<ocr::FifoLock::Place> later;
    for (int i = 0; i < 4; ++i) later.push_back(lock.take());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Started last to first: the turns still follow the places.
    for (int i = 3; i >= 0; --i)
        threads.emplace_back([&, i, place = std::move(later[i])]() mutable {
            // The thread's closure owns its place until the thread ends, so the push below happens
            // within its turn and `order` records the turns.
            ASSERT_TRUE(place.wait({}));
            std::lock_guard guard(mutex);
            order.push_back(i);
        });
    ASSERT_TRUE(first.wait({}));
    // Overwriting the place with an empty one gives up the lock. Without this the joins below
    // would never return.
    first = ocr::FifoLock::Place();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(OcrJobs, ACancelledWaitEndsWhileTheHolderGoesOnAndGivesUpItsTurn) {
    ocr::FifoLock lock;
    auto held = lock.take();
    ASSERT_TRUE(held.wait({}));
    auto waiting = lock.take();
    auto after = lock.take();
    std::stop_source job;
    auto gave_up = std::async(std::launch::async, [&] { return !waiting.wait(job.get_token()); });
    // The stop may arrive before or during the wait; wait() must return false either way.
    job.request_stop();
    EXPECT_TRUE(gave_up.get());  // returns although the lock is still held
    // A job already cancelled never gets the lock, even when it is free.
    ocr::FifoLock free_lock;
    auto place = free_lock.take();
    std::stop_source closed;
    closed.request_stop();
    EXPECT_FALSE(place.wait(closed.get_token()));

    // `waiting` is still in scope here, so its failed wait, not its destructor, must have given up
    // the turn.
    held = ocr::FifoLock::Place();
    EXPECT_TRUE(after.wait({}));  // the abandoned place is skipped
}

TEST(OcrJobs, DefaultLimits) {
    auto s = ocr::default_settings();
    EXPECT_EQ(s.worker_limit, std::chrono::seconds(90));
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(s.progress_interval, std::chrono::milliseconds(80));
}
