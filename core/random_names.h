// Names another user cannot guess ahead of a run: letters drawn from getrandom, for the
// scratch and private entries a run makes beside the ones it publishes. Any thread.
#pragma once

#include <cstddef>

// The letters such a name is made of.
constexpr char RANDOM_NAME_LETTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The most letters one call makes.
constexpr size_t RANDOM_NAME_MAX_LETTERS = 64;

// Writes count letters of RANDOM_NAME_LETTERS to out, then a '\0' (out holds count + 1
// bytes). false with errno set (out emptied) when no random bytes can be had, or EINVAL
// for more than RANDOM_NAME_MAX_LETTERS.
bool randomNameLetters(char* out, size_t count);
