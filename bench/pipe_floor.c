/* The floor for `run` throughput: read the whole pipe into memory, then
 * write it out, with nothing in between. */
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  size_t cap = 1 << 20, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (len == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
      if (buf == NULL) return 1;
    }
    ssize_t n = read(0, buf + len, cap - len);
    if (n < 0) return 1;
    if (n == 0) break;
    len += (size_t)n;
  }
  for (size_t at = 0; at < len;) {
    ssize_t n = write(1, buf + at, len - at);
    if (n <= 0) return 1;
    at += (size_t)n;
  }
  return 0;
}
