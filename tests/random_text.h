// Random descriptions for the tests that hold the wrap and the tool's
// result to what they promise whatever the text.
#pragma once

#include <iterator>
#include <random>
#include <string>

namespace brimtal::testing {

// A text of `size` bytes or a few more, of random words: of 1 to 60
// letters, ASCII, UTF-8 of two to four bytes or a code page's, mixed now
// and then; now and then an address (a word too long for a line); and
// once in a while a byte that is no UTF-8 after a word.
inline std::string random_text(std::mt19937& random, std::size_t size) {
  static const std::string k_letters[] = {"x", "\xd0\xb6", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "\xa2"};
  std::string text;
  while (text.size() < size) {
    if (!text.empty()) text += ' ';
    if (random() % 10 == 0) {
      text += "https://files.example.org/pub/fido/" + std::string(random() % 40, 'a') + ".zip";
      continue;
    }
    const std::string& letter = k_letters[random() % std::size(k_letters)];
    for (std::size_t n = 1 + random() % 60; n > 0; --n) {
      text += random() % 8 == 0 ? k_letters[random() % std::size(k_letters)] : letter;
    }
    if (random() % 20 == 0) text += '\xff';
  }
  return text;
}

}  // namespace brimtal::testing
