// Makes one deliberate fault of the kind named on the command line, so that
// the sanitizer builds prove they catch and report it (and fail the run)
// rather than passing because nothing was instrumented.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

volatile int sink = 0;

int heapOverflow() {
    char *block = static_cast<char *>(std::malloc(8));
    std::memset(block, 0, 8);
    volatile int index = 8;
    sink = block[index];  // one past the end
    std::free(block);
    return 0;
}

int signedOverflow() {
    volatile int big = 0x7fffffff;
    sink = big + 1;
    return 0;
}

int leak() {
    void *block = std::malloc(64);
    std::memset(block, 1, 64);
    sink = static_cast<char *>(block)[3];
    block = nullptr;  // the only pointer is gone
    return 0;
}

volatile int counter =
    0;  // written by two threads without a lock (volatile: no folding of the loop)

// Both threads write many times: a single write on each side is missed now
// and then when one thread's write falls out of the race detector's history.
int dataRace() {
    auto hammer = [] {
        for (int i = 0; i < 100000; ++i) counter = counter + 1;
    };
    std::thread other(hammer);
    hammer();
    other.join();
    return counter == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: sanitizer_canary heap-overflow|signed-overflow|leak|data-race\n");
        return 2;
    }
    const char *fault = argv[1];
    if (std::strcmp(fault, "heap-overflow") == 0) return heapOverflow();
    if (std::strcmp(fault, "signed-overflow") == 0) return signedOverflow();
    if (std::strcmp(fault, "leak") == 0) return leak();
    if (std::strcmp(fault, "data-race") == 0) return dataRace();
    std::fprintf(stderr, "sanitizer_canary: unknown fault '%s'\n", fault);
    return 2;
}
