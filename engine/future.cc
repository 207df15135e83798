#include "engine/future.h"

#include <utility>

#include "engine/errors.h"
#include "engine/network.h"
#include "engine/spin.h"

namespace korvel::engine {

namespace {
// Where an empty key or value points: never null.
const uint8_t kEmpty[1] = {0};
const uint8_t* data_of(const ByteBuffer& b) {
    return b.empty() ? kEmpty : b.data();
}
}  // namespace

bool Future::answer(int error, Payload* payload) {
    if (delay_ == Clock::duration::zero()) return finish(error, payload, true);
    Clock::time_point due;
    {
        std::lock_guard lock(mu_);
        if (ready_ || answered_) return false;
        answered_ = true;
        due_ = Clock::now() + delay_;
        answer_error_ = error;
        if (payload != nullptr) answer_payload_ = std::move(*payload);
        due = due_;
    }
    done_.notify_all();  // a caller waiting for the due time
    network::post_at(due, [self = Ref<Future>(this)] { self->deliver(); });
    return true;
}

std::optional<Clock::time_point> Future::answer_due() {
    std::lock_guard lock(mu_);
    if (ready_ || !answered_ || due_ == Clock::time_point{}) return std::nullopt;
    return due_;
}

void Future::deliver() {
    int error;
    Payload payload;
    {
        std::lock_guard lock(mu_);
        error = answer_error_;
        payload = std::move(answer_payload_);
    }
    finish(error, &payload, true);
}

bool Future::finish(int error, Payload* payload, bool callback_here) {
    bool has_callback;
    {
        std::lock_guard lock(mu_);
        if (ready_) return false;
        if (callback_here && callback_ != nullptr && network::helping()) {
            // Completed by a caller's thread running the network's work: the
            // network thread completes it and runs the callback, in the
            // place this task would have.
            if (answered_) return false;
            answered_ = true;
            answer_error_ = error;
            if (payload != nullptr) answer_payload_ = std::move(*payload);
            network::post_callback([self = Ref<Future>(this)] { self->deliver(); });
            return true;
        }
        ready_ = true;
        settled_.store(true, std::memory_order_release);
        error_ = error;
        if (payload != nullptr) payload_ = std::move(*payload);
        has_callback = callback_ != nullptr;
    }
    done_.notify_all();
    if (has_callback) {
        if (callback_here) {
            run_callback();
        } else {
            network::post_callback([self = Ref<Future>(this)] { self->run_callback(); });
        }
    }
    return true;
}

void Future::run_callback() {
    FDBCallback cb;
    void* param;
    {
        std::lock_guard lock(mu_);
        cb = std::exchange(callback_, nullptr);
        param = callback_param_;
    }
    if (cb != nullptr) cb(handle(), param);
}

void Future::abandon() {
    Payload dropped;
    Payload unsent;
    {
        std::lock_guard lock(mu_);
        callback_ = nullptr;
        dropped = std::move(payload_);
        unsent = std::move(answer_payload_);
    }
    cancel();
}

bool Future::is_ready() {
    std::lock_guard lock(mu_);
    return ready_;
}

int Future::block_until_ready() {
    if (settled_.load(std::memory_order_acquire)) return 0;
    if (network::on_network_thread()) {
        std::lock_guard lock(mu_);
        return ready_ ? 0 : err::blocked_from_network_thread;
    }
    auto done = [this] { return settled_.load(std::memory_order_acquire); };
    // Run the queued work here while the network thread is idle: no thread
    // switch at all. When that thread is at work on it instead, its answer
    // usually comes within microseconds, sooner than a sleeper wakes.
    if (network::help_until(done)) spin_until(done);
    std::unique_lock lock(mu_);
    if (delay_ != Clock::duration::zero()) {
        // A delayed answer: sleep until its work is done and its due time
        // set (waking late then costs nothing, the delay is still running),
        // then through most of the delay, then spin until the network thread
        // delivers it, for the same reason that thread spins.
        done_.wait(lock, [this] { return ready_ || due_ != Clock::time_point{}; });
        if (ready_) return 0;
        const Clock::time_point due = due_;
        if (done_.wait_until(lock, due - kSpinBeforeDue, [this] { return ready_; })) return 0;
        lock.unlock();
        spin_until(done, due + kSpinBeforeDue);
        lock.lock();
    }
    done_.wait(lock, [this] { return ready_; });
    return 0;
}

void Future::set_callback(FDBCallback cb, void* param) {
    {
        std::lock_guard lock(mu_);
        if (!ready_) {
            callback_ = cb;
            callback_param_ = param;
            return;
        }
    }
    cb(handle(), param);
}

void Future::release_memory() {
    std::lock_guard lock(mu_);
    ++releases_;
    if (ready_ && releases_ >= gets_) {
        released_ = true;
        payload_ = Payload();
    }
}

int Future::error() {
    std::lock_guard lock(mu_);
    return ready_ ? error_ : err::future_not_set;
}

int Future::begin_get(std::unique_lock<std::mutex>& lock, Kind expected) {
    lock = std::unique_lock(mu_);
    if (!ready_) return err::future_not_set;
    if (error_ != 0) return error_;
    if (released_) return err::future_released;
    if (kind_ != expected) return err::client_invalid_operation;
    ++gets_;
    return 0;
}

int Future::get_int64(int64_t* out) {
    std::unique_lock<std::mutex> lock;
    if (int e = begin_get(lock, Kind::kInt64)) return e;
    *out = payload_.int64;
    return 0;
}

int Future::get_key(const uint8_t** key, int* length) {
    std::unique_lock<std::mutex> lock;
    if (int e = begin_get(lock, Kind::kKey)) return e;
    *key = data_of(payload_.bytes);
    *length = static_cast<int>(payload_.bytes.size());
    return 0;
}

int Future::get_value(fdb_bool_t* present, const uint8_t** value, int* length) {
    std::unique_lock<std::mutex> lock;
    if (int e = begin_get(lock, Kind::kValue)) return e;
    *present = payload_.present ? 1 : 0;
    if (payload_.present) {
        *value = data_of(payload_.bytes);
        *length = static_cast<int>(payload_.bytes.size());
    }
    return 0;
}

int Future::get_rows(const FDBKeyValue** rows, int* count, fdb_bool_t* more) {
    std::unique_lock<std::mutex> lock;
    if (int e = begin_get(lock, Kind::kKeyValues)) return e;
    *rows = payload_.rows.data();
    *count = static_cast<int>(payload_.rows.size());
    *more = payload_.more ? 1 : 0;
    return 0;
}

}  // namespace korvel::engine
