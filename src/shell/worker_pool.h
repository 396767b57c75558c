// The threads that run the asynchronous commands, so a long `start_stream` never blocks the window
// and a `stop_stream` can run while a start still waits.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace orvel::shell {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    // Lets queued jobs finish, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);

private:
    std::optional<Sender<std::function<void()>>> sender_;
    std::vector<std::thread> threads_;
};

}  // namespace orvel::shell
