// One thread of its own that runs jobs one at a time, in the order they were posted, and
// optionally a periodic tick between them.
//
// For callbacks that must not run on the thread that raises them: a library's streaming thread
// hands its news over with post() and returns at once, so a callback may block briefly, take
// locks the library holds, or tear the library's object down without stalling or deadlocking it.
//
//   TaskRunner events("orvelstream-events");           // the thread starts here
//   events.set_tick([&] { check_liveness(); }, 250ms);
//   events.post([cb, state] { cb(state); });        // from any thread; runs on the runner's
//   events.stop();                                  // runs what is queued, then ends
//
// Threads: post(), set_tick() and stop() may be called from any thread, the runner's own included.
// Jobs and ticks never overlap. What a job captured is released before the next job runs.
// stop() runs what is already queued, then ends the thread: called from elsewhere it waits for
// that (joins); called from a job (a callback closing its own object) it cannot wait for itself,
// so the thread finishes the queue after that job returns, on its own, and owns the queue until
// then. After stop() nothing new runs: posts are dropped and the tick ends. The destructor stops.
// Errors: the constructor throws std::system_error when no thread can be started (as std::thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvel {

class TaskRunner {
public:
    // `thread_name` names the thread for debuggers and `top` (at most 15 characters are kept).
    explicit TaskRunner(std::string thread_name);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    TaskRunner(TaskRunner&&) = delete;
    TaskRunner& operator=(TaskRunner&&) = delete;

    // Queues `job`; dropped once stop() was called.
    void post(std::function<void()> job);

    // Runs `tick` about every `every`, between jobs, until stop(); replaces an earlier tick.
    void set_tick(std::function<void()> tick, std::chrono::milliseconds every);

    // Runs what is queued, then ends the thread (see above). Idempotent.
    void stop();

private:
    struct State;
    static void run(State& state, const std::string& thread_name);

    // Shared with the thread, which may outlive this object when stopped from one of its jobs.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orvel
