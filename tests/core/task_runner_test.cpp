// The task runner: jobs one at a time and in order on a thread of its own, a tick between them,
// and a stop that drains the queue, also when a job stops (and destroys) its own runner.
#include "core/task_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Set once from a job, awaited by the test.
class Signal {
public:
    void set() {
        std::lock_guard lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

std::string current_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(TaskRunner, RunsJobsFromManyThreadsOneAtATimeInTheOrderEachPostedThem) {
    std::vector<std::pair<int, int>> ran;  // (poster, n); only ever touched by the runner's jobs
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::string name;
    {
        TaskRunner runner("orvel-test-jobs");
        runner.post([&] { name = current_thread_name(); });
        std::vector<std::thread> posters;
        for (int poster = 0; poster < 3; ++poster) {
            posters.emplace_back([&, poster] {
                for (int n = 0; n < 500; ++n) {
                    runner.post([&, poster, n] {
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        ran.emplace_back(poster, n);
                        inside.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& t : posters) t.join();
    }  // the destructor runs what is queued
    EXPECT_EQ(name, "orvel-test-jobs");
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), 1500u);
    int next[3] = {0, 0, 0};
    for (auto [poster, n] : ran) EXPECT_EQ(n, next[poster]++) << "poster " << poster;
}

TEST(TaskRunner, StopRunsWhatIsQueuedAndDropsLaterPosts) {
    TaskRunner runner("orvel-test-stop");
    Signal release;
    std::atomic<int> ran{0};
    runner.post([&] { release.wait(); });  // holds the queue until the stop is under way
    for (int i = 0; i < 10; ++i) runner.post([&] { ++ran; });
    std::thread stopper([&] { runner.stop(); });
    std::this_thread::sleep_for(20ms);  // lets the stop begin; either order is a valid run
    release.set();
    stopper.join();
    EXPECT_EQ(ran.load(), 10);
    runner.post([&] { ++ran; });
    runner.stop();  // idempotent
    EXPECT_EQ(ran.load(), 10);
}

TEST(TaskRunner, WhatAJobCapturedIsReleasedBeforeTheNextJobRuns) {
    TaskRunner runner("orvel-test-free");
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    bool released_before_next = false;
    Signal done;
    runner.post([token = std::move(token)] { (void)token; });
    runner.post([&] {
        released_before_next = watch.expired();
        done.set();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(released_before_next);
}

TEST(TaskRunner, AJobMayDestroyItsOwnRunnerAndTheQueueStillRuns) {
    auto runner = std::make_unique<TaskRunner>("orvel-test-self");
    Signal later_ran;
    Signal both_posted;  // until then this thread still uses `runner`
    bool destroyed = false;
    runner->post([&] {
        if (!both_posted.wait()) return;
        runner.reset();  // stops from its own thread: must neither deadlock nor cut the queue
        destroyed = true;
    });
    runner->post([&] { later_ran.set(); });
    both_posted.set();
    ASSERT_TRUE(later_ran.wait());
    EXPECT_TRUE(destroyed);
}

TEST(TaskRunner, TicksBetweenJobsUntilStopped) {
    TaskRunner runner("orvel-test-tick");
    // A runner already idle, waiting for jobs, starts ticking all the same.
    Signal idle;
    runner.post([&] { idle.set(); });
    ASSERT_TRUE(idle.wait());
    std::this_thread::sleep_for(10ms);
    std::atomic<int> ticks{0};
    Signal three;
    runner.set_tick(
        [&] {
            if (++ticks == 3) three.set();
        },
        10ms);
    ASSERT_TRUE(three.wait());
    runner.stop();
    const int at_stop = ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.load(), at_stop);
}

}  // namespace
