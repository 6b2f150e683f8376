// Running a piece of a test in a fresh copy of the test program, for behaviour that is fixed
// once per process (ffmpeg and ffprobe are looked up on first use and then remembered).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace dz::test {

// Runs `body` in a new process started from this test program, so whatever it sets in the
// environment is seen by every once-only lookup. Failures inside are reported back through
// standard error and fail the calling test.
template <typename Body>
void in_fresh_process(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result->total_part_count(); ++i) {
                const auto& part = result->GetTestPartResult(i);
                if (part.failed())
                    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                                 part.message());
            }
            std::fflush(stderr);
            std::_Exit(result->Failed() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace dz::test
