/* The compiled stand-in engine of run_cost.sh: reads its prompt to the
 * end, as an agent CLI does, and answers. Compiled, so that its own cost
 * is small and steady beside the supervisor's. */
#include <unistd.h>

int main(void) {
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return write(1, "hi\n", 3) == 3 ? 0 : 1;
}
