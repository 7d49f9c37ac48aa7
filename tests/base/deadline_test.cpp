#include "base/deadline.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Limits at the edges: nothing left, one far enough to overflow poll's int,
// and one too far for the clock itself (which must not wrap into the past).
TEST(Deadline, ExpiryAndWhatIsLeftForPoll) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool expired;
        int least_left;  // left() lies in [least_left, most_left]
        int most_left;
    };
    const Case cases[] = {
        {"zero", 0ms, true, 0, 0},
        {"already past", -5ms, true, 0, 0},
        {"an hour", 1h, false, 1, 3'600'000},
        {"past what poll takes", std::chrono::hours(24 * 30), false, INT_MAX, INT_MAX},
        {"past what the clock holds", std::chrono::milliseconds::max(), false, INT_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Deadline deadline(c.limit);
        EXPECT_EQ(deadline.expired(), c.expired);
        EXPECT_GE(deadline.left(), c.least_left);
        EXPECT_LE(deadline.left(), c.most_left);
    }
}

// left() is rounded up: a wait as long as it says never ends short of the
// limit, so a loop that polls for left() and then checks expired() does not
// spin through a last round with nothing to wait for.
TEST(Deadline, AWaitAsLongAsLeftSaysEndsAtTheLimit) {
    for (int round = 0; round < 20; ++round) {
        const Deadline deadline(3ms);
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // off a whole millisecond
        ::poll(nullptr, 0, deadline.left());
        EXPECT_TRUE(deadline.expired()) << "round " << round;
    }
}

}  // namespace
}  // namespace quillora
