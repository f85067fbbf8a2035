/*
 * Picks which of a call's far-end streams to release, in one pass: it finds the stream that
 * received last, marks every other stream without input, then, if more than max are left, marks
 * the longest idle of the rest until max remain.
 */
#include "stream_bound.h"

#include <algorithm>

namespace corvane::rtc {

std::vector<std::size_t> streams_to_release(const std::vector<StreamActivity>& streams,
                                            std::size_t max) {
  // The one that received last; of equals, the newest, which the selector
  // plays.
  std::size_t latest = streams.size();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!streams[i].has_input) continue;
    // The first stream with input starts the search, and >= lets a later index win a tie. When no
    // stream has input, latest stays at streams.size() and every stream goes.
    if (latest == streams.size() || streams[i].last_received_us >= streams[latest].last_received_us)
      latest = i;
  }
  std::vector<bool> going(streams.size(), false);
  std::vector<std::size_t> staying;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    going[i] = i != latest && !s.has_input;
    if (!going[i]) staying.push_back(i);
  }
  if (staying.size() > max) {
    // Longest idle first; of equals, the oldest.
    std::stable_sort(staying.begin(), staying.end(), [&](std::size_t a, std::size_t b) {
      return streams[a].last_received_us < streams[b].last_received_us;
    });
    // This releases the first staying.size() - max entries. The latest check only matters when max
    // is 0: then every stream but the latest goes.
    for (std::size_t k = 0; k + max < staying.size(); ++k)
      if (staying[k] != latest) going[staying[k]] = true;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (going[i]) out.push_back(i);
  return out;
}

}  // namespace corvane::rtc
