#pragma once
// A point in time a wait must not pass, read on a monotonic clock that stands
// still while the machine sleeps: a change of the wall clock neither shortens
// nor stretches a limit, and a lid closed during a wait does not spend it;
// nor does time the process itself was stopped (see pause).
#include <time.h>

#include <chrono>
#include <climits>
#include <thread>

namespace quillora {

// Time the machine was awake. std::chrono::steady_clock would do on Linux
// (CLOCK_MONOTONIC), but libc++ on Apple reads a clock that goes on counting
// while the machine sleeps, so a wait would end at wake with a false failure.
struct AwakeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<AwakeClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
#if defined(__APPLE__)
        constexpr clockid_t kAwake = CLOCK_UPTIME_RAW;
#else
        constexpr clockid_t kAwake = CLOCK_MONOTONIC;
#endif
        timespec ts{};
        ::clock_gettime(kAwake, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

class Deadline {
public:
    using Clock = AwakeClock;

    // `limit` from now; zero or less is already expired, and a limit too far
    // off for the clock means never.
    explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now()) {
        if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - end_))
            end_ = Clock::time_point::max();
        else
            end_ += limit;
    }

    bool expired() const { return Clock::now() >= end_; }

    // Sleeps `asked` between two looks of a wait. Time the sleep overran by
    // more than scheduling explains was time this process did not run
    // (SIGSTOP, a debugger, a frozen cgroup): the limit moves on by it, so a
    // service stopped along with us still gets the running time it was
    // promised instead of one attempt the moment we both resume.
    void pause(std::chrono::milliseconds asked) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(asked);
        const auto overrun = Clock::now() - before - asked;
        if (overrun > kLate && end_ != Clock::time_point::max()) {
            const auto room = Clock::time_point::max() - end_;
            end_ = overrun >= room ? Clock::time_point::max() : end_ + overrun;
        }
    }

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
    // More than a busy machine delays a wake-up by.
    static constexpr std::chrono::milliseconds kLate{100};

    Clock::time_point end_;
};

}  // namespace quillora
