#pragma once
// A failure the main window shows in place of the splash or the backend's page.
#include <string>

#include "manifest/words.hpp"

namespace quillora::shell {

using manifest::FailureKind;

// What the person reads first (the kind, in the interface language) and the
// exact message: the desktop log's "ERROR" line and the page's details.
struct Failure {
    FailureKind kind;
    std::string message;
};

}  // namespace quillora::shell
