/*
 * Defines FUZZ_CHECK, which prints the file, the line and the text of the failed condition to
 * stderr and then aborts.
 */
#pragma once
// A property that fails aborts, so libFuzzer keeps the input as a finding.
#include <cstdio>
#include <cstdlib>

// The do/while(0) wrapper lets the macro stand as a single statement, even after an unbraced if.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
