// Fixed-capacity text: the core has no heap, so every text it builds lives
// in a buffer of known size. Appending past the capacity drops the excess,
// never writing outside the buffer.
#pragma once

#include <cstdint>
#include <string_view>

namespace frame {

template <uint16_t N>
class Text {
 public:
  constexpr Text() = default;
  constexpr Text(std::string_view s) { Append(s); }  // NOLINT: implicit on purpose

  // The number of characters held, at most N.
  constexpr uint16_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  // The characters, not NUL-terminated.
  constexpr const char* data() const { return data_; }
  constexpr std::string_view view() const { return {data_, length_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT
  // Character i, which must be below size().
  constexpr char operator[](uint16_t i) const { return data_[i]; }

  // Empties the text.
  constexpr void Clear() { length_ = 0; }
  // Cuts the text to its first `length` characters.
  constexpr void Truncate(uint16_t length) {
    if (length < length_) length_ = length;
  }
  // The appenders add what fits, drop the rest and return the text, so
  // that they chain.
  constexpr Text& Append(std::string_view s) {
    for (char c : s) Append(c);
    return *this;
  }
  constexpr Text& Append(char c) {
    if (length_ < N) data_[length_++] = c;
    return *this;
  }
  // Appends blanks until the text is `width` characters long (or full).
  constexpr Text& PadTo(uint16_t width) {
    while (length_ < width && length_ < N) data_[length_++] = ' ';
    return *this;
  }
  constexpr Text& operator+=(std::string_view s) { return Append(s); }
  constexpr Text& operator+=(char c) { return Append(c); }

  friend constexpr bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

 private:
  char data_[N] = {};
  uint16_t length_ = 0;
};

// Decimal digits of `value`, with a minus sign when it is negative.
template <uint16_t N>
constexpr void AppendDecimal(Text<N>& text, int32_t value) {
  char digits[11];
  int n = 0;
  // Work in unsigned so that the most negative value has a magnitude.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text.Append('-');
  while (n > 0) text.Append(digits[--n]);
}

// `value` in `width` decimal digits with leading zeros.
template <uint16_t N>
constexpr void AppendZeroPadded(Text<N>& text, uint32_t value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text.Append(std::string_view(digits, static_cast<size_t>(width)));
}

// Upper-case hexadecimal, exactly `width` digits (the low ones).
template <uint16_t N>
constexpr void AppendHex(Text<N>& text, uint32_t value, int width) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
    text.Append(kDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace frame
