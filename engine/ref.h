// Intrusive reference counting for the engine's shared objects.
//
// The C handles (FDBFuture*, FDBTransaction*, FDBDatabase*) are raw pointers
// to these objects; the caller's handle holds one reference, and every task
// queued on the network thread that still needs the object holds another.
#pragma once

#include <atomic>
#include <utility>

namespace korvel::engine {

class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    virtual ~RefCounted() = default;

private:
    mutable std::atomic<int> refs_{1};
};

// An owning pointer to a RefCounted object.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns (e.g. from `new`).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    explicit Ref(T* p) : p_(p) {
        if (p_ != nullptr) p_->add_ref();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr) p_->release();
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace korvel::engine
