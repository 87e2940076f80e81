/* The copies a forward dump makes of every byte, and nothing else: no
 * emulated PC, no BIOS call, no port access. It shows what a dump costs
 * beyond the plain loop before any emulation is done.
 *
 *   dump_copies INPUT OUTPUT 3|2     (OUTPUT is created or truncated)
 *
 * Both read the input in 256 KiB windows and store 512-byte sectors into a
 * 128 KiB gather that is written when full, as the host does; like the host,
 * they take room for the output first (fallocate) except on tmpfs.
 *   3: the dump as built: each 8-sector block is copied out of the window
 *      (the BIOS read into the program's read cache), each sector out of the
 *      block into a sector buffer (the program's read), and from there into
 *      the gather (the program's 512-byte write);
 *   2: the program's own two copies only: the block is read in place.
 *
 * dump_bench.sh compiles it with cc -O2. Exit code 1 on any error. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

enum { kWindow = 256 * 1024, kBlock = 4096, kSector = 512, kGather = 128 * 1024 };

static unsigned char window[kWindow] __attribute__((aligned(4096)));
static unsigned char block[kBlock] __attribute__((aligned(64)));
static unsigned char sector[kSector] __attribute__((aligned(64)));
static unsigned char gather[kGather] __attribute__((aligned(4096)));

/* Each copy is made: the compiler may not fold one into the next. */
#define KEEP(p) __asm__ volatile("" : : "r"(p) : "memory")

static int fail(const char* what, const char* name) {
  fprintf(stderr, "dump_copies: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static int put(int out, const unsigned char* data, size_t count, off_t at) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(out, data + done, count - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  int in, out, copies;
  struct stat st;
  struct statfs fs;
  off_t at = 0, stored = 0;
  size_t gathered = 0;

  if (argc != 4 || (strcmp(argv[3], "3") != 0 && strcmp(argv[3], "2") != 0)) {
    fprintf(stderr, "usage: dump_copies INPUT OUTPUT 3|2\n");
    return 1;
  }
  copies = atoi(argv[3]);
  in = open(argv[1], O_RDONLY);
  if (in < 0) return fail("cannot open", argv[1]);
  out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return fail("cannot create", argv[2]);
  if (fstat(in, &st) != 0) return fail("cannot stat", argv[1]);
  if (fstatfs(out, &fs) == 0 && fs.f_type != TMPFS_MAGIC && st.st_size > 0)
    (void)fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size);
  for (;;) {
    ssize_t got = pread(in, window, sizeof window, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read", argv[1]);
    }
    if (got == 0) break;
    if (got % kSector != 0) {
      errno = EINVAL;
      return fail("not whole sectors in", argv[1]);
    }
    for (ssize_t b = 0; b < got; b += kBlock) {
      const size_t inBlock = (size_t)(got - b) < kBlock ? (size_t)(got - b) : kBlock;
      const unsigned char* from = window + b;
      if (copies == 3) {
        memcpy(block, from, inBlock);
        KEEP(block);
        from = block;
      }
      for (size_t s = 0; s < inBlock; s += kSector) {
        memcpy(sector, from + s, kSector);
        KEEP(sector);
        memcpy(gather + gathered, sector, kSector);
        KEEP(gather);
        gathered += kSector;
        if (gathered == kGather) {
          if (put(out, gather, gathered, stored) != 0) return fail("cannot write", argv[2]);
          stored += (off_t)gathered;
          gathered = 0;
        }
      }
    }
    at += got;
  }
  if (gathered > 0 && put(out, gather, gathered, stored) != 0) return fail("cannot write", argv[2]);
  if (close(out) != 0) return fail("cannot close", argv[2]);
  close(in);
  return 0;
}
