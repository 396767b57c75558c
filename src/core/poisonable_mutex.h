// A mutex that remembers when a holder left it by an exception. The tray and the key-value store
// refuse to touch their state after that, because the holder may have stopped half-way through an
// update; callers get an error instead of state that is only partly changed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace orvel {

// What callers report when the lock is unusable.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(other.owner_), exceptions_(other.exceptions_) { other.owner_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            // More exceptions in flight than when the lock was taken: the holder is unwinding.
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        int exceptions_;
    };

    // The guard, or nothing when an earlier holder failed inside (the lock is released again).
    std::optional<Guard> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    bool poisoned() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace orvel
