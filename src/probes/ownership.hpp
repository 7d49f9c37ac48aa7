#pragma once
// Whose answer a probe heard. A free port is only a hint: between choosing it
// and our service binding it, any process may take it, and a probe that knows
// only the port would then count that process's answer as our service's.
#include <sys/types.h>

#include <cstdint>

namespace quillora {

// True when the listening TCP socket that a connection to 127.0.0.1:port
// reaches is held by the process `root` or one of its descendants. False when
// nothing listens there, when someone else's socket does, or when the answer
// cannot be told (then the probe goes on waiting rather than trust it).
bool listener_owned_by(pid_t root, std::uint16_t port);

#if defined(__linux__)
// The same question answered from the kernel's socket tables of the whole
// system: where socket diagnostics are refused (sandboxes, old kernels).
bool listener_owned_by_tables(pid_t root, std::uint16_t port);
#endif

}  // namespace quillora
