/*
 * Tests findMarker, which reads forward from the stream's current position and returns how many
 * bytes it consumed up to and including the marker's last byte. It returns -1 and prints "Could
 * not find marker: " followed by the given name when the marker is absent. On success the stream
 * is left on the byte right after the marker. Cases cover partial matches, markers that cross the
 * 1 MiB read blocks, and a pipe.
 */
#include "core/marker_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// result counts from startAt: "xxABCyyABCz" read from 0 gives 5, and the next byte is 'y'.
struct MarkerCase {
  const char* name;
  std::string data;
  std::string marker;
  long startAt;        // where the caller has positioned the stream
  int64_t result;
  int nextByte;        // what the stream yields next (EOF when none)
};

// BIG is 1048574, so "MARK" placed at BIG covers offsets 1048574 to 1048577 and crosses 1048576;
// the expected result is BIG + 4.
constexpr size_t BIG = (1 << 20) - 2;  // puts a marker across the 1 MiB read blocks

std::string bigThen(const std::string& tail, char fill = 0) { return std::string(BIG, fill) + tail; }

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class FindMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(FindMarkerTest, CountsBytesAndLeavesStreamAfterMarker) {
  const MarkerCase& c = GetParam();
  ScratchDir dir;
  writeFileBytes(dir / "f", c.data);
  FILE* f = fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, fseek(f, c.startAt, SEEK_SET));
  CaptureStdout();
  EXPECT_EQ(c.result, findMarker(f, c.marker.data(), static_cast<int32_t>(c.marker.size()), "Params"));
  const std::string out = GetCapturedStdout();
  // The message must appear exactly when the result is negative.
  EXPECT_EQ(c.result < 0, out.find("Could not find marker: Params\n") != std::string::npos) << out;
  if (c.result >= 0) {
    EXPECT_EQ(c.nextByte, fgetc(f));
  }
  fclose(f);
}

// For PartialAcrossBlocksThenMismatch, "MAX" fails at its X, then "MAR" fills BIG + 3 to BIG + 5,
// so 6 bytes past BIG are consumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindMarkerTest,
    ::testing::Values(
        // The second 1 ends the first partial match and is not retried as a start.
        MarkerCase{"MismatchByteNotRetried", std::string("\1\1\2\3\1\2\3", 7), "\1\2\3", 0, 7, EOF},
        MarkerCase{"OnlyThePassedOverOccurrence", std::string("\1\1\2\3", 4), "\1\2\3", 0, -1, EOF},
        MarkerCase{"FirstOccurrenceThenRest", "xxABCyyABCz", "ABC", 0, 5, 'y'},
        MarkerCase{"ZeroLengthReadsNothing", "abc", "", 1, 0, 'b'},
        MarkerCase{"CountedFromCallersPosition", "ABCxxABCz", "ABC", 3, 5, 'z'},
        MarkerCase{"MarkerAtStart", "ABCd", "ABC", 0, 3, 'd'},
        MarkerCase{"Absent", "abcdef", "xyz", 0, -1, EOF},
        MarkerCase{"EmptyFile", "", "A", 0, -1, EOF},
        MarkerCase{"SplitAcrossBlocks", bigThen("MARK!"), "MARK", 0, BIG + 4, '!'},
        MarkerCase{"EndsExactlyAtBlockEnd", bigThen("MA") + "tail", "MA", 0, BIG + 2, 't'},
        // A partial match at the end of one block that fails in the next block.
        MarkerCase{"PartialAcrossBlocksThenMismatch", bigThen("MAX") + "MAR!", "MAR", 0, BIG + 6, '!'},
        MarkerCase{"MarkerIsLastBytes", bigThen("MARK", 'a'), "MARK", 0, BIG + 4, EOF}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe cannot seek back, so finding the marker must use only forward reads; 5 covers "xxABC" and
// 'r' is left unread.
TEST(FindMarker, WorksOnAStreamThatCannotSeek) {
  FILE* pipe = popen("printf 'xxABCrest'", "r");
  ASSERT_NE(nullptr, pipe);
  CaptureStdout();
  EXPECT_EQ(5, findMarker(pipe, "ABC", 3, "Tail"));
  GetCapturedStdout();
  EXPECT_EQ('r', fgetc(pipe));
  pclose(pipe);
}

}  // namespace
