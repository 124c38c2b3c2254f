/* CPU and wall time per run of a few commands, measured so that the
 * machine's load cannot hide a regression.
 *
 *   run_cost cpu  ROUNDS -- CMD1 ... -- CMD2 ... [-- CMD3 ...]
 *   run_cost wall ROUNDS -- CMD1 ... -- CMD2 ...
 *
 * Each round runs every command once, in turn (interleaved, so a change in
 * the machine's load falls on all of them alike), standard streams
 * on /dev/null. `cpu` takes each run's user + system time from the kernel's
 * accounting of reaped children (getrusage(RUSAGE_CHILDREN) before and
 * after the wait), which counts the CPU the run's whole process tree used,
 * whatever else the machine was doing, and prints each command's mean in
 * milliseconds. `wall` prints each command's median wall time. One line per
 * command: "<index> <figure>". Three warm-up rounds come first. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8, kWarmup = 3 };

static double cpu_ms(void) {
  struct rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

static double wall_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void run_once(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    exit(2);
  }
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 5 || (strcmp(argv[1], "cpu") != 0 && strcmp(argv[1], "wall") != 0)) {
    fprintf(stderr, "usage: run_cost cpu|wall ROUNDS -- CMD... -- CMD...\n");
    return 2;
  }
  const int cpu = strcmp(argv[1], "cpu") == 0;
  const int rounds = atoi(argv[2]);
  char** commands[kMaxCommands];
  int n = 0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;  /* ends the previous command's argv */
    if (i + 1 < argc && n < kMaxCommands) commands[n++] = &argv[i + 1];
  }
  double* samples = calloc((size_t)(n * rounds), sizeof(double));
  for (int round = -kWarmup; round < rounds; ++round) {
    for (int c = 0; c < n; ++c) {
      const double before = cpu ? cpu_ms() : wall_ms();
      run_once(commands[c]);
      const double after = cpu ? cpu_ms() : wall_ms();
      if (round >= 0) samples[c * rounds + round] = after - before;
    }
  }
  for (int c = 0; c < n; ++c) {
    double* s = &samples[c * rounds];
    double figure = 0;
    if (cpu) {
      for (int r = 0; r < rounds; ++r) figure += s[r];
      figure /= rounds;
    } else {
      qsort(s, (size_t)rounds, sizeof(double), by_value);
      figure = rounds % 2 ? s[rounds / 2] : (s[rounds / 2 - 1] + s[rounds / 2]) / 2;
    }
    printf("%d %.3f\n", c, figure);
  }
  free(samples);
  return 0;
}
