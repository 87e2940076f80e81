// The few library functions the compiler and the standard headers call.
// There is no runtime library in the .COM program: these are all of it.
//
// Everything lies in our one segment with ES = DS, so the string
// instructions work on plain offsets (16-bit addressing: SI, DI, CX).
#include <bits/functexcept.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  void* d = dest;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  void* d = dest;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  if (n == 0 || dest == src) return dest;
  if (dest < src) return memcpy(dest, src, n);
  // Overlapping with dest above src: copy from the top down.
  void* d = static_cast<char*>(dest) + n - 1;
  const void* s = static_cast<const char*>(src) + n - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* p = static_cast<const unsigned char*>(a);
  auto* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  auto* p = static_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == static_cast<unsigned char>(c)) {
      return const_cast<unsigned char*>(p + i);
    }
  }
  return nullptr;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Reached only through a fault of ours (a range check in a standard
// header, a pure virtual call). Exit code 255: 3 is the disk timeout.
[[noreturn]] void abort() noexcept {
  platform::ConsoleWrite("Abnormal program termination");
  platform::ConsoleEndLine();
  platform::Exit(255);
}

[[noreturn]] void __cxa_pure_virtual() { abort(); }

// Static destructors never run: the program ends through int 21h 4Ch.
void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

}  // extern "C"

namespace std {
// array::at, string_view::substr and the like end up here with
// -fno-exceptions.
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { abort(); }
[[noreturn]] void __throw_out_of_range(const char*) { abort(); }
[[noreturn]] void __throw_length_error(const char*) { abort(); }
[[noreturn]] void __throw_logic_error(const char*) { abort(); }
}  // namespace std

// There is no heap; a virtual destructor still names operator delete.
void operator delete(void*) noexcept { abort(); }
void operator delete(void*, size_t) noexcept { abort(); }
