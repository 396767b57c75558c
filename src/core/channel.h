// Multi-producer, single-consumer channel, bounded or unbounded.
//
// The receiver sees the end of the stream once every sender is gone and the queue is empty; a
// sender sees the receiver gone as a failed send. Neither side ever needs to know the other's
// lifetime, which is what lets capture threads and publisher tasks end independently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvel {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable;  // an item arrived or the last sender left
    std::condition_variable writable;  // room freed up or the receiver left
    std::deque<T> queue;
    const size_t capacity;  // 0: unbounded
    size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item; on a full bounded channel, waits for room. False when the receiver is gone
    // (the item is dropped).
    bool send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (state_->capacity != 0) {
            state_->writable.wait(lock,
                                  [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        }
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(item));
        lock.unlock();
        state_->readable.notify_one();
        return true;
    }

    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    // Gives up this sender early, as its destruction would.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->readable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits for the next item; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    RecvStatus recv_for(std::chrono::nanoseconds limit, T& out) {
        return recv_until(std::chrono::steady_clock::now() + limit, out);
    }

    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock lock(state_->mutex);
        if (!state_->readable.wait_until(lock, deadline,
                                         [&] { return !state_->queue.empty() || state_->senders == 0; })) {
            return RecvStatus::Timeout;
        }
        auto item = pop(lock);
        if (!item) return RecvStatus::Closed;
        out = std::move(*item);
        return RecvStatus::Item;
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        return pop(lock);
    }

    // Gives up receiving: queued items are freed and senders fail from now on.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
        state_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::nullopt;
        T item = std::move(state_->queue.front());
        state_->queue.pop_front();
        const bool bounded = state_->capacity != 0;
        lock.unlock();
        if (bounded) state_->writable.notify_one();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvel
