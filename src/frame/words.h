// Command-line words and numbers.
//
// The command line is kept twice: upper-cased, as DOS hands it to the
// program and as keywords and options are compared, and as typed, for file
// names (case matters on the host). Words are views into both copies.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace frame {

inline constexpr int16_t kMaxWords = 20;
inline constexpr uint16_t kMaxCommandLine = platform::kMaxCommandLine;

class CommandText {
 public:
  // Keeps `typed` and its upper-case copy: true, or false with nothing
  // kept when it is longer than kMaxCommandLine.
  bool Set(std::string_view typed);
  // The line with a to z upper-cased, as DOS hands it over.
  std::string_view upper() const { return {upper_, length_}; }
  // The line as typed.
  std::string_view typed() const { return {typed_, length_}; }

 private:
  char upper_[kMaxCommandLine] = {};
  char typed_[kMaxCommandLine] = {};
  uint16_t length_ = 0;
};

struct Word {
  std::string_view upper;
  std::string_view typed;
};

// Words 1 to 20; words above the count are empty unless noted by the
// operation that left them. An index outside 1 to 20 reads an empty word
// and writes nothing.
class WordList {
 public:
  // Word i in upper case.
  std::string_view operator[](int16_t i) const { return At(i).upper; }
  // Word i as typed, for file names.
  std::string_view Typed(int16_t i) const { return At(i).typed; }
  // Word i in both spellings.
  const Word& At(int16_t i) const { return words_[InRange(i) ? i : 0]; }
  // Makes `w` word i.
  void Set(int16_t i, Word w) {
    if (InRange(i)) words_[i] = w;
  }

 private:
  static constexpr bool InRange(int16_t i) { return i >= 1 && i <= kMaxWords; }
  Word words_[kMaxWords + 1] = {};  // [0] stays empty
};

// Splits the command line at blanks into at most 20 words and returns the
// word count; 0 for a blank line (the list untouched) and for more than 20
// words (words 1 to 20 filled).
int16_t SplitWords(const CommandText& line, WordList& words);

// The host's command line: its arguments, each one word whatever it holds,
// joined by kArgumentSeparator. Every separator ends a word, so an empty
// argument is an empty word; the counts are SplitWords's (an empty line
// gives 0, more than 20 words 0 with words 1 to 20 filled).
int16_t SplitArguments(const CommandText& line, WordList& words);

// Removes the first `word` among words 1 to count, moving the later ones
// down: true when it was there, false (nothing changed) when not.
bool DropWord(WordList& words, std::string_view word, int16_t& count);

// Removes the first `keyword` among words 1 to count - 1 together with the
// word after it, which goes to `value`: true when found, false with nothing
// changed and `value` left as it was.
bool DropWordPair(WordList& words, std::string_view keyword, int16_t& count, Word& value);

// True for an optional "-" followed by 1 to 9 decimal digits, else false.
bool IsNumber(std::string_view text);

// The value of a text that passed IsNumber.
int32_t NumberValue(std::string_view text);

// Prints "<name> out of range." and clears `ok` when value lies outside
// low..high; never sets `ok`, so that one flag gathers a run of checks.
void CheckRange(std::string_view name, int32_t value, int32_t low, int32_t high, bool& ok);

}  // namespace frame
