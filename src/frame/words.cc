/*
 * Cuts a command line into words and takes recognised ones out of the list. Both copies in
 * CommandText have equal length, so a position found in the upper-case one marks the same word as
 * typed. The words are views, so the CommandText must outlive the list and stay unchanged.
 * IsNumber has to accept a text before NumberValue converts it.
 */
#include "frame/words.h"

#include "frame/output.h"
#include "frame/text.h"

namespace frame {
namespace {

// Nine digits always fit 32 signed bits, so NumberValue never overflows.
constexpr size_t kMaxDigits = 9;

}  // namespace

bool CommandText::Set(std::string_view typed) {
  if (typed.size() > kMaxCommandLine) return false;
  length_ = static_cast<uint16_t>(typed.size());
  for (uint16_t i = 0; i < length_; ++i) {
    const char c = typed[i];
    typed_[i] = c;
    upper_[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return true;
}

int16_t SplitWords(const CommandText& line, WordList& words) {
  const std::string_view upper = line.upper();
  const std::string_view typed = line.typed();
  // Only the blank separates; runs of blanks count as one, and blanks at
  // either end count for nothing.
  size_t pos = 0;
  int16_t count = 0;
  while (true) {
    while (pos < upper.size() && upper[pos] == ' ') ++pos;
    if (pos == upper.size()) return count;
    if (count == kMaxWords) return 0;  // a 21st word: too many
    size_t end = pos;
    while (end < upper.size() && upper[end] != ' ') ++end;
    ++count;
    // Views built by hand: substr would drag in a throwing range check.
    words.Set(count, {std::string_view(upper.data() + pos, end - pos),
                      std::string_view(typed.data() + pos, end - pos)});
    pos = end;
  }
}

int16_t SplitArguments(const CommandText& line, WordList& words) {
  const std::string_view upper = line.upper();
  const std::string_view typed = line.typed();
  // Without this an empty line would count as one empty word.
  if (upper.empty()) return 0;
  size_t pos = 0;
  int16_t count = 0;
  while (true) {
    if (count == kMaxWords) return 0;
    size_t end = pos;
    while (end < upper.size() && upper[end] != platform::kArgumentSeparator) ++end;
    ++count;
    words.Set(count, {std::string_view(upper.data() + pos, end - pos),
                      std::string_view(typed.data() + pos, end - pos)});
    // A separator at the very end still runs one more round, with pos at size(): "A" and a
    // separator give two words, the second empty.
    if (end == upper.size()) return count;
    pos = end + 1;
  }
}

bool DropWord(WordList& words, std::string_view word, int16_t& count) {
  for (int16_t i = 1; i <= count && i <= kMaxWords; ++i) {
    if (words[i] != word) continue;
    // Runs over the whole list, not just to count, so empty slots move down too.
    for (int16_t j = i; j < kMaxWords; ++j) words.Set(j, words.At(j + 1));
    words.Set(kMaxWords, {});
    --count;
    return true;
  }
  return false;
}

bool DropWordPair(WordList& words, std::string_view keyword, int16_t& count, Word& value) {
  // Stops before the last word: a keyword there has no value and is not matched.
  for (int16_t i = 1; i <= count - 1 && i < kMaxWords; ++i) {
    if (words[i] != keyword) continue;
    // Taken before the shift below overwrites word i + 1.
    value = words.At(i + 1);
    // With five words and the keyword at 2, words 4 and 5 become 2 and 3, and count drops to 3.
    for (int16_t j = i; j <= kMaxWords - 2; ++j) words.Set(j, words.At(j + 2));
    words.Set(kMaxWords - 1, {});
    words.Set(kMaxWords, {});
    count = static_cast<int16_t>(count - 2);
    return true;
  }
  return false;
}

bool IsNumber(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  // A lone "-" is empty by now and fails here.
  if (text.empty() || text.size() > kMaxDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int32_t NumberValue(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int32_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

void CheckRange(std::string_view name, int32_t value, int32_t low, int32_t high, bool& ok) {
  if (value >= low && value <= high) return;
  // The fixed text takes 16 characters, so names up to 64 keep their line end.
  Text<80> message(name);
  message += " out of range.";
  message += kLineEnd;
  OutLine(message);
  ok = false;
}

}  // namespace frame
