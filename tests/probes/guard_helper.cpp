// Runs the single-instance guard on the data directory named by argv[1] and
// reports the outcome on standard output. With --wait-go it first reads its
// standard input to the end, so a test can release many copies at once.
// The copy that wins stays alive until it is killed, as a running app would;
// with --quit-on-input it quits once its standard input ends instead: it
// marks itself quitting, says "quitting", and takes a second to end, as a
// copy stopping its services does.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "probes/instance.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2 && std::strcmp(argv[2], "--wait-go") == 0) {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    auto outcome = quillora::single_instance_guard(argv[1], [] {
        std::printf("forward\n");
        std::fflush(stdout);
    });
    if (outcome) {
        std::printf("owner\n");
        std::fflush(stdout);
        if (argc > 2 && std::strcmp(argv[2], "--quit-on-input") == 0) {
            char c;
            while (::read(0, &c, 1) > 0) {
            }
            auto held = quillora::mark_quitting(argv[1]);
            std::printf("%s\n", held ? "quitting" : "not marked");
            std::fflush(stdout);
            ::sleep(1);
            return 0;
        }
        for (;;) ::pause();
    }
    std::printf("%s\n", outcome.error().c_str());
    return 0;
}
