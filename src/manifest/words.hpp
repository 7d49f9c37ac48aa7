#pragma once
// The failure page's words in the two interface languages.
#include "manifest/scripts.hpp"

namespace quillora::manifest {

// Why the window shows the failure page, as a person would ask it.
enum class FailureKind {
    DataFolder,      // the data folder cannot be used, or another copy holds it
    ToolMissing,     // a system program the shell needs is missing
    Resources,       // the application's own files are missing
    NoFreePort,      // no port was free for a service
    VectorStore,     // the vector store did not start or answer
    Backend,         // the backend did not start or become ready
    ServiceStopped,  // a required service ended after ready
    PageCrashing,    // the window's web process keeps ending
};

// The pointer to the logs, the buttons and the line for a failed open, in
// English or in Chinese; the heading is the one for a failed start.
FailurePageLabels interface_labels(bool chinese);

// The heading, the one plain sentence for this kind of failure, the pointer
// to the logs and the buttons, in English or in Chinese.
FailurePageLabels failure_page_labels(FailureKind kind, bool chinese);

}  // namespace quillora::manifest
