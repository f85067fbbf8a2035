// Which of the far end's streams a call lets go, as a table of calls.
#include "stream_bound.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace rtc = corvane::rtc;

namespace {

// Every time below is counted back from now, which sits at 100 s, so each subtraction in the table
// stays positive.
constexpr std::int64_t s = 1'000'000;  // one second in microseconds
constexpr std::int64_t now = 100 * s;

// Each stream pairs whether it still has input with when it last received, and released lists the
// expected indices in ascending order.
struct bound_case {
  const char* name;
  std::vector<rtc::StreamActivity> streams;  // in the order they came
  std::vector<std::size_t> released;
};

std::ostream& operator<<(std::ostream& out, const bound_case& c) { return out << c.name; }

class StreamRelease : public testing::TestWithParam<bound_case> {};

// The comparison is on the whole vector, so both the chosen indices and their order must match.
TEST_P(StreamRelease, LetsGoOfWhatNoLongerPlays) {
  const auto& c = GetParam();
  EXPECT_EQ(rtc::streams_to_release(c.streams), c.released);
}

// Streams without input always go. Beyond four with input, the longest idle go first: times -1,
// -3, 0, -2, -4, 0 keep the two at 0 plus -1 and -2, releasing indices 1 and 4. Equal times fall
// back to arrival order, so eight streams at now release 0 to 3.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamRelease,
    testing::Values(
        bound_case{"none", {}, {}},
        bound_case{"one stream on hold for a minute stays", {{true, now - 60 * s}}, {}},
        bound_case{"a stream left for music on hold stays, to play when it comes back",
                   {{true, now - 600 * s}, {true, now}}, {}},
        bound_case{"the one that received last stays, even when it came first",
                   {{true, now - 20 * s}, {false, now - 30 * s}}, {1}},
        bound_case{"a stream whose transport went goes at once", {{false, now}, {true, now - s}}, {0}},
        bound_case{"streams without input all go", {{false, now}, {false, now}}, {0, 1}},
        bound_case{"four streams stay", {{true, now}, {true, now}, {true, now}, {true, now}}, {}},
        bound_case{"a fifth makes the oldest go",
                   {{true, now}, {true, now}, {true, now}, {true, now}, {true, now}}, {0}},
        bound_case{"beyond four the longest idle goes first",
                   {{true, now - 1 * s}, {true, now - 3 * s}, {true, now}, {true, now - 2 * s},
                    {true, now - 4 * s}, {true, now}},
                   {1, 4}},
        bound_case{"a flood of new SSRCs keeps four",
                   {{true, now}, {true, now}, {true, now}, {true, now}, {true, now}, {true, now},
                    {true, now}, {true, now}},
                   {0, 1, 2, 3}}));

}  // namespace
