#pragma once
// The one owner of a C resource: its value, the call that gives it back and
// the value that means "none". Each kind of resource is an alias of this
// (UniqueFd in base/fd.hpp, the toolkit's objects in the GTK backend), so a
// resource is released the same way on every path out of a scope.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace quillora {

template <class T, auto Release, T Empty = T{}>
class handle {
public:
    handle() = default;
    explicit handle(T value) noexcept : value_(value) {}
    // Lets a function that returns a pointer handle say `return nullptr;`.
    handle(std::nullptr_t) noexcept requires std::is_pointer_v<T> {}
    handle(handle&& other) noexcept : value_(std::exchange(other.value_, Empty)) {}
    handle& operator=(handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Empty));
        return *this;
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { reset(); }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Empty; }
    T operator->() const noexcept requires std::is_pointer_v<T> { return value_; }
    // The caller owns the value from here on.
    T release() noexcept { return std::exchange(value_, Empty); }
    void reset(T value = Empty) noexcept {
        T old = std::exchange(value_, value);
        if (old != Empty) Release(old);
    }

private:
    T value_ = Empty;
};

}  // namespace quillora
