/*
 * Runs posted jobs on threads that all pull from one shared channel, each looping until the
 * channel yields nothing more.
 */
#include "shell/worker_pool.h"

#include <memory>
#include <utility>

#include "core/named_thread.h"

namespace orvel::shell {

WorkerPool::WorkerPool(unsigned threads) {
    auto [tx, rx] = unbounded_channel<std::function<void()>>();
    sender_.emplace(std::move(tx));
    auto shared_rx = std::make_shared<Receiver<std::function<void()>>>(std::move(rx));
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([shared_rx] {
            set_current_thread_name("orvelstream-work");
            while (auto job = shared_rx->recv()) (*job)();
        });
    }
}

WorkerPool::~WorkerPool() {
    // Must come before the joins: the workers leave their loops only once the channel is closed
    // and drained.
    sender_.reset();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
    if (sender_) sender_->send(std::move(job));
}

}  // namespace orvel::shell
