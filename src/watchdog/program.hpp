#pragma once
// The watchdog's side of its conversation with the shell: one decimal child
// id per line on the control descriptor, end of file when the shell is gone.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillora::watchdog {

// Splits the control stream into child ids. Bytes arrive in any pieces; a
// line that is not a plain decimal id above 1 (0, 1 and negative ids would
// name process groups or init) is ignored, and an overlong one is skipped
// to its end without being stored.
class PidLines {
public:
    std::vector<pid_t> feed(std::string_view bytes);

private:
    std::string line_;
    bool skipping_ = false;
};

// The whole watchdog on an already-open control descriptor: follows every
// child named there and, at end of file, kills the ones still alive.
// Returns the exit status.
int run(int control_fd);

}  // namespace quillora::watchdog
