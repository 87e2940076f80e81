// Buffers that the kernel copies file data into and out of, placed at the
// start of a page. A buffer that starts a few bytes into a page (as a plain
// heap block does) makes every one of the kernel's block copies into it
// straddle cache lines, and on some processors that copy then costs a good
// deal more than the same copy to an aligned place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace host {

inline constexpr std::align_val_t kPageAlignment{4096};

struct AlignedDelete {
  void operator()(uint8_t* p) const { ::operator delete[](p, kPageAlignment); }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedDelete>;

inline AlignedBuffer MakeAlignedBuffer(size_t bytes) {
  return AlignedBuffer(static_cast<uint8_t*>(::operator new[](bytes, kPageAlignment)));
}

}  // namespace host
