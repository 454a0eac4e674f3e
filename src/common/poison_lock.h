#pragma once
// A mutex with its data that marks itself poisoned when a holder's scope is left by an
// exception, so later users can tell that the data may be half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace ori {

template <class T>
class PoisonLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }

        // True when an earlier holder left by an exception.
        bool poisoned() const { return owner_ && owner_->poisoned_.load(std::memory_order_acquire); }
        T& operator*() const { return owner_->data_; }
        T* operator->() const { return &owner_->data_; }

        // Gives the lock back before the end of the scope.
        void release() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class PoisonLock;
        explicit Guard(PoisonLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonLock* owner_;
        int exceptions_;
    };

    PoisonLock() = default;
    explicit PoisonLock(T initial) : data_(std::move(initial)) {}

    // Blocks until the lock is held; check `poisoned()` on the guard.
    Guard lock() {
        mutex_.lock();
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    // For tests and for recovery paths that decide to trust the data again.
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T data_{};
};

// A lock that guards no data.
struct Unit {};
using PoisonMutex = PoisonLock<Unit>;

}  // namespace ori
