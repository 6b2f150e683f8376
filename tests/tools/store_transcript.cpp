// Stores a lesson's transcript through the store's own operation, for the browser tests of a
// running application (the database of DRAVIK_ZUDEV_DATA):
//   store_transcript LESSON_ID START END TEXT [START END TEXT ...]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "store/store.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: store_transcript LESSON_ID [START END TEXT]...\n");
        return 2;
    }
    std::vector<store::TranscriptLine> lines;
    for (int i = 2; i + 2 < argc; i += 3)
        lines.push_back({std::strtod(argv[i], nullptr), std::strtod(argv[i + 1], nullptr), argv[i + 2]});
    try {
        return store::replace_transcript(argv[1], lines) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "store_transcript: %s\n", error.what());
        return 1;
    }
}
