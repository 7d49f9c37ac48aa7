#pragma once
// A point in time a wait must not pass, read on the monotonic clock: a change
// of the wall clock neither shortens nor stretches a limit.
#include <chrono>
#include <climits>

namespace quillora {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `limit` from now; zero or less is already expired, and a limit too far
    // off for the clock means never.
    explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now()) {
        if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - end_))
            end_ = Clock::time_point::max();
        else
            end_ += limit;
    }

    bool expired() const { return Clock::now() >= end_; }

    // What is left in whole milliseconds, rounded up so a wait never ends
    // just short of the limit: 0 once expired, at most INT_MAX, ready to be
    // poll's time-out.
    int left() const {
        const auto now = Clock::now();
        if (now >= end_) return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now).count();
        return left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    Clock::time_point end_;
};

}  // namespace quillora
