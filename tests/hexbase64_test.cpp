/*
 * Checks the hex and Base64 decoders against fixed cases. HexToBytes must turn each pair of hex
 * digits into one byte and end the output with a 0x00. It must stay within max bytes and print a
 * warning when the text is cut. Base64_decode must return a malloc'd buffer and report its length
 * through the out-parameter, or return NULL for an unaligned input length such as 3. Guard bytes
 * and an exactly sized heap block let the sanitizer catch any write or read past the ends.
 */
#include "core/hexbase64.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// max is the capacity passed to HexToBytes and includes the closing 0x00, so at most max - 1 bytes
// come out: "010203" with max 3 yields only 0x01 0x02, and warns is then true.
struct HexCase {
  const char* name;
  const char* text;
  int32_t max;
  std::vector<unsigned char> bytes;  // converted bytes, the 0x00 after them not included
  bool warns;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexToBytesTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToBytesTest, ConvertsPairsAndEndsWithZero) {
  const HexCase& c = GetParam();
  // Guard bytes after max show any write past the buffer.
  std::vector<unsigned char> out(static_cast<size_t>(c.max) + 8, 0xEE);
  testing::internal::CaptureStdout();
  // n counts converted bytes only, so the 0x00 the call must place at out[n] is checked separately
  // below.
  const int32_t n = HexToBytes(out.data(), c.max, c.text);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(static_cast<int32_t>(c.bytes.size()), n);
  for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(c.bytes[i], out[i]) << i;
  EXPECT_EQ(0, out[c.bytes.size()]);
  // From max on, the 0xEE fill must be intact: with max 3 and text "010203", out[3] onward stays
  // 0xEE even though a third pair is present.
  for (size_t i = static_cast<size_t>(c.max); i < out.size(); ++i) EXPECT_EQ(0xEE, out[i]);
  if (c.warns) {
    // The warning carries the returned count and the max given, so the cut "010203" case expects
    // "2 3".
    const std::string expected = "[Utils] ERROR - HexToBytes is writing too far! " +
                                 std::to_string(n) + " " + std::to_string(c.max) + "\n";
    EXPECT_EQ(expected, printed);
  } else {
    EXPECT_EQ("", printed);
  }
}

// PairWithOneDigitStillStepsTwo: "1g" yields 0x01 from its lone digit and the next pair starts at
// "2", giving 0x23. NoDigitStopsAtOnce returns 0 at the first pair that has no digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexToBytesTest,
    ::testing::Values(
        HexCase{"MixedCase", "0A1b", 4, {0x0A, 0x1B}, false},
        HexCase{"OddLengthLastDigitAlone", "abc", 3, {0xAB, 0x0C}, false},
        HexCase{"PairWithOneDigitStillStepsTwo", "1g23", 4, {0x01, 0x23}, false},
        HexCase{"NoDigitStopsAtOnce", "zz12", 4, {}, false},
        HexCase{"TooLongCutsAndWarns", "010203", 3, {0x01, 0x02}, true},
        HexCase{"MaxOneHoldsOnlyTheZero", "ff", 1, {}, true},
        HexCase{"EmptyText", "", 1, {}, false},
        HexCase{"LeadingBlankSkippedLikeScanf", " 1ff", 4, {0x1F, 0xFF}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexToBytes, ReadsNothingAfterTheText) {
  // The odd last digit sits at the very end of an exactly sized heap block: ASan
  // reports any read past the 0x00.
  char* text = static_cast<char*>(malloc(4));
  // Four bytes are copied, the terminator included, so the block holds exactly "abc" and its 0x00.
  memcpy(text, "abc", 4);
  unsigned char out[4];
  // 0xAB and then 0x0C from the lone c come out, and the closing 0x00 lands in out[2], inside the
  // four bytes given.
  EXPECT_EQ(2, HexToBytes(out, 4, text));
  free(text);
}

struct Base64Case {
  const char* name;
  std::string text;
  std::string bytes;
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64DecodeTest : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64DecodeTest, Decodes) {
  const Base64Case& c = GetParam();
  // Seeded with a value no case expects, so a length the call never sets shows up as a mismatch,
  // for example 12345 against 0 for Empty.
  uint64_t outLength = 12345;
  unsigned char* out = Base64_decode(c.text.data(), c.text.size(), &outLength);
  ASSERT_NE(nullptr, out);
  // Compared as a sized string because several expected outputs contain 0x00 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), c.bytes);
  free(out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    ::testing::Values(
        Base64Case{"ThreeBytes", "TWFu", "Man"},
        Base64Case{"OnePad", "TWE=", "Ma"},
        Base64Case{"TwoPads", "TQ==", "M"},
        Base64Case{"Empty", "", ""},
        Base64Case{"TwoBlocks", "TWFuTWFu", "ManMan"},
        // '=' second to last shortens by one even when the last character is not '='.
        Base64Case{"PadSecondToLastOnly", "TW=u", "M\x60"},
        // An early '=' is the value 0 and shortens nothing.
        Base64Case{"EarlyPadIsZero", "=WFuTWFu", std::string("\x01\x61\x6eMan", 6)},
        // Outside the alphabet, also bytes of 0x80 and above: value 0.
        Base64Case{"HighBytesDecodeToZero", "\x80\xff\xc3\xa9", std::string(3, '\0')},
        Base64Case{"BlankDecodesToZero", "TW u", "M\x60\x2e"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Decode, UnalignedLengthIsRefused) {
  // A value to detect any write: the refused call must leave outLength at 777.
  uint64_t outLength = 777;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, Base64_decode("TWF", 3, &outLength));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            printed.find("[Extractor] Base64 deconding failed as input_length is not aligned\n"));
  EXPECT_EQ(777u, outLength);
}

}  // namespace
