#pragma once
// Moved to tests/support (library quillora_test_http); kept until the
// branches written against this path have merged.
#include "support/loopback_http_server.hpp"
