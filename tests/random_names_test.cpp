#include "core/random_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Every length up to the most gives that many letters of the set and its end; one more
// is refused before a byte is drawn or written past what the caller sized.
TEST(RandomNameLetters, GivesCountLettersOrRefuses) {
  struct Case {
    size_t count;
    bool made;
  };
  const Case cases[] = {{0, true}, {6, true}, {RANDOM_NAME_MAX_LETTERS, true},
                        {RANDOM_NAME_MAX_LETTERS + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string out(RANDOM_NAME_MAX_LETTERS + 2, 'X');
    errno = 0;
    EXPECT_EQ(c.made, randomNameLetters(out.data(), c.count));
    if (!c.made) {
      EXPECT_EQ(EINVAL, errno);
      EXPECT_EQ('\0', out[0]);
      continue;
    }
    EXPECT_EQ(c.count, strlen(out.c_str()));
    EXPECT_EQ(std::string::npos, out.substr(0, c.count).find_first_not_of(RANDOM_NAME_LETTERS));
  }
  // Drawn afresh each call: two 64-letter names alike would mean no randomness at all.
  char first[RANDOM_NAME_MAX_LETTERS + 1], second[RANDOM_NAME_MAX_LETTERS + 1];
  ASSERT_TRUE(randomNameLetters(first, RANDOM_NAME_MAX_LETTERS));
  ASSERT_TRUE(randomNameLetters(second, RANDOM_NAME_MAX_LETTERS));
  EXPECT_STRNE(first, second);
}

}  // namespace
