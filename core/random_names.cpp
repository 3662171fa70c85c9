/*
 * Makes a name from getrandom bytes, one byte per letter, each reduced modulo the 62 letters; it
 * gives up rather than pad when fewer bytes than asked arrive.
 */
#include "core/random_names.h"

#include <sys/random.h>

#include <cerrno>

bool randomNameLetters(char* out, size_t count) {
  unsigned char random[RANDOM_NAME_MAX_LETTERS];
  out[0] = '\0';
  if (count > RANDOM_NAME_MAX_LETTERS) {
    errno = EINVAL;
    return false;
  }
  const ssize_t got = getrandom(random, count, 0);
  if (got != static_cast<ssize_t>(count)) {
    if (got >= 0) errno = EIO;
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = RANDOM_NAME_LETTERS[random[i] % (sizeof RANDOM_NAME_LETTERS - 1)];
  }
  out[count] = '\0';
  return true;
}
