/* The plain copy the dump is measured against: 128 KiB pread, then pwrite
 * at the same offset, until the end of the input; no fsync, like the dump.
 *
 *   copy_loop INPUT OUTPUT [room]     (OUTPUT is created or truncated)
 *
 * With `room`, room for the whole copy is taken on the output's file system
 * first (fallocate, the size kept), as the dump takes it ahead of its writes.
 *
 * dump_bench.sh compiles it with cc -O2. Exit code 1 on any error. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[128 * 1024];

static int fail(const char* what, const char* name) {
  fprintf(stderr, "copy_loop: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  int in, out;
  off_t at = 0;

  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "room") == 0)) {
    fprintf(stderr, "usage: copy_loop INPUT OUTPUT [room]\n");
    return 1;
  }
  in = open(argv[1], O_RDONLY);
  if (in < 0) return fail("cannot open", argv[1]);
  out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return fail("cannot create", argv[2]);
  if (argc == 4) {
    struct stat st;
    if (fstat(in, &st) != 0) return fail("cannot stat", argv[1]);
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) return fail("no room in", argv[2]);
  }
  for (;;) {
    ssize_t got = pread(in, buffer, sizeof buffer, at);
    ssize_t done = 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read", argv[1]);
    }
    if (got == 0) break;
    while (done < got) {
      ssize_t put = pwrite(out, buffer + done, (size_t)(got - done), at + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write", argv[2]);
      }
      done += put;
    }
    at += got;
  }
  if (close(out) != 0) return fail("cannot close", argv[2]);
  close(in);
  return 0;
}
