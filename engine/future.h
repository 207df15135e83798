// FDBFuture: the result of one asynchronous operation.
//
// A future is completed once, with a payload or an error, normally by the
// network's work (on the network thread, or on a caller's thread running
// that work while it waits); a callback set before then runs on the network
// thread. Getters hand out pointers into memory the future owns until it is
// destroyed or its memory released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"
#include "engine/network.h"
#include "engine/ref.h"

namespace korvel::engine {

// A growable byte buffer. Moving it keeps its bytes where they are, so
// pointers into it stay valid.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // A moved-from buffer is empty, never a size without bytes.
    ByteBuffer(ByteBuffer&& o) noexcept
        : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        buf_ = std::move(o.buf_);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        return *this;
    }

    void reserve(size_t n) {
        if (n <= cap_) return;
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
        if (size_ != 0) memcpy(grown.get(), buf_.get(), size_);
        buf_ = std::move(grown);
        cap_ = n;
    }
    void append(std::string_view s) {
        if (size_ + s.size() > cap_) reserve(std::max(size_ + s.size(), cap_ * 2));
        if (!s.empty()) memcpy(buf_.get() + size_, s.data(), s.size());
        size_ += s.size();
    }
    void assign(std::string_view s) {
        size_ = 0;
        append(s);
    }
    const uint8_t* data() const { return buf_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::unique_ptr<uint8_t[]> buf_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// What a completed operation produced.
struct Payload {
    int64_t int64 = 0;
    bool present = false;           // value futures: whether the key exists
    ByteBuffer bytes;               // the value or key, or the rows' bytes
    std::vector<FDBKeyValue> rows;  // range reads: pointers into `bytes`
    bool more = false;
};

class Future final : public RefCounted {
public:
    enum class Kind { kVoid, kInt64, kKey, kValue, kKeyValues };

    explicit Future(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }

    // The answer of the future's operation, given where that operation ran
    // (the network thread, or a caller helping it). The future completes
    // with it at once, or after the delay set by delay_answer; false (and
    // nothing changes) when it was already complete or answered. A callback
    // runs on the network thread: inline when the answer is given there,
    // else the completion itself is handed to the network thread, so that a
    // future with a callback completes right before its callback runs.
    bool complete(Payload payload) { return answer(0, &payload); }
    bool fail(int error) { return answer(error, nullptr); }
    // Makes the answer wait `delay` before it completes the future (a timer
    // on the network thread; nothing waits meanwhile). Set before the
    // operation is queued.
    void delay_answer(Clock::duration delay) { delay_ = delay; }
    // When an answer kept back by delay_answer completes the future; none
    // when the future is complete or holds no delayed answer.
    std::optional<Clock::time_point> answer_due();
    // Fails the future at once from a caller's thread, as a cancel, reset or
    // destroy of its transaction does; the callback, if set, still runs on
    // the network thread, like that of any future the client completes.
    bool fail_from_caller(int error) {
        return finish(error, nullptr, network::on_network_thread() || network::helping());
    }

    bool is_ready();
    // Blocks until complete. 2026 when called on the network thread while the
    // future is not complete.
    int block_until_ready();
    // Runs `cb` now when complete, else on completion.
    void set_callback(FDBCallback cb, void* param);
    // Fails the future with 1101 at once if it is not complete yet; the
    // callback, if set, runs here.
    void cancel() { finish(1101, nullptr, true); }
    // The caller gave the future up: cancels it without running its callback,
    // and lets its result go.
    void abandon();
    void release_memory();

    // 2015 when not complete; the error, or 0.
    int error();
    int get_int64(int64_t* out);
    int get_key(const uint8_t** key, int* length);
    int get_value(fdb_bool_t* present, const uint8_t** value, int* length);
    int get_rows(const FDBKeyValue** rows, int* count, fdb_bool_t* more);

    FDBFuture* handle() { return reinterpret_cast<FDBFuture*>(this); }
    static Future* from(FDBFuture* f) { return reinterpret_cast<Future*>(f); }

private:
    bool answer(int error, Payload* payload);
    // Completes the future now. With `callback_here`, a callback runs on the
    // calling thread, unless that thread is helping the network thread (then
    // the completion is handed over to it); otherwise on the network thread.
    bool finish(int error, Payload* payload, bool callback_here);
    // Completes the future with the answer kept for later.
    void deliver();
    // Runs the callback if it is still set; network thread.
    void run_callback();
    // Locks and checks that a getter may read: 0 or the code to return.
    int begin_get(std::unique_lock<std::mutex>& lock, Kind expected);

    const Kind kind_;
    std::mutex mu_;
    std::condition_variable done_;
    bool ready_ = false;
    Clock::duration delay_{};  // see delay_answer
    Clock::time_point due_{};  // when a delayed answer completes the future
    bool answered_ = false;    // an answer is kept for deliver()
    int answer_error_ = 0;
    Payload answer_payload_;
    std::atomic<bool> settled_{false};  // ready_, readable without the lock
    int error_ = 0;
    Payload payload_;
    FDBCallback callback_ = nullptr;
    void* callback_param_ = nullptr;
    int gets_ = 0;
    int releases_ = 0;
    bool released_ = false;
};

}  // namespace korvel::engine
