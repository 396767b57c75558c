/*
 * Feeds one worker thread from a queue and a tick slot, both guarded by the mutex in State.
 * post(), set_tick() and stop() change that state under the lock and then notify; run() waits for
 * a change, takes out one piece of work and calls it. Stopping sets a flag, and the loop ends once
 * the queue is empty as well.
 */
#include "core/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/named_thread.h"

namespace orvel {

struct TaskRunner::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::function<void()> tick;
    std::chrono::milliseconds tick_every{0};
    std::chrono::steady_clock::time_point next_tick;
};

TaskRunner::TaskRunner(std::string thread_name) : state_(std::make_shared<State>()) {
    // The thread holds its own reference to the state, which keeps it valid after a detach in
    // stop().
    thread_ = std::thread([st = state_, name = std::move(thread_name)] { run(*st, name); });
}

TaskRunner::~TaskRunner() { stop(); }

void TaskRunner::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return;
        state_->queue.push_back(std::move(job));
    }
    state_->cv.notify_one();
}

void TaskRunner::set_tick(std::function<void()> tick, std::chrono::milliseconds every) {
    {
        std::lock_guard lock(state_->mu);
        state_->tick = std::move(tick);
        state_->tick_every = every;
        state_->next_tick = std::chrono::steady_clock::now() + every;
    }
    state_->cv.notify_one();
}

void TaskRunner::stop() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_one();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();  // a job stopping its own runner: the thread ends once the queue is done
    } else {
        thread_.join();
    }
}

void TaskRunner::run(State& st, const std::string& thread_name) {
    set_current_thread_name(thread_name);
    std::unique_lock lock(st.mu);
    for (;;) {
        auto ready = [&] { return st.stopping || !st.queue.empty(); };
        if (st.tick) {
            st.cv.wait_until(lock, st.next_tick, ready);
        } else {
            // A tick set meanwhile wakes the thread too, or it would wait for the next job first.
            st.cv.wait(lock, [&] { return ready() || st.tick; });
        }
        if (st.stopping && st.queue.empty()) return;  // drained; no tick once stopping
        std::function<void()> job;
        if (!st.queue.empty()) {
            job = std::move(st.queue.front());
            st.queue.pop_front();
        } else if (st.tick && std::chrono::steady_clock::now() >= st.next_tick) {
            job = st.tick;
            // Counted from now, not from the missed time: a 250 ms tick due at 1000 ms but taken
            // at 1100 is next due at 1350, with no burst to catch up.
            st.next_tick = std::chrono::steady_clock::now() + st.tick_every;
        } else {
            // Reached when a tick was just set and is not yet due; the next round waits with its
            // deadline.
            continue;
        }
        // Unlocked so that the job can itself call post(), set_tick() or stop() without deadlock.
        lock.unlock();
        job();
        job = nullptr;  // whatever the job captured goes before the next one runs
        lock.lock();
    }
}

}  // namespace orvel
