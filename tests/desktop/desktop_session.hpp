#pragma once
// Moved to tests/support (library quillora_test_desktop); kept until the
// branches written against this path have merged.
#include "support/desktop_session.hpp"
