/* Runs one command and reports what it cost: wall ms from just before the
 * fork to the end of the wait, cpu ms (user + sys of the command and its
 * children) and its peak resident set in KiB.
 *
 *   timeit REPORT COMMAND [ARGS...]     REPORT gets "wall cpu maxrss status"
 *
 * The benchmark's runner is a Python process of some 40 MB; a child forked
 * from it would count that in its peak RSS, one forked from this small
 * program does not. Standard streams are passed through unchanged.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: timeit REPORT COMMAND [ARGS...]\n");
    return 2;
  }
  double t0 = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) {
    perror("wait4");
    return 2;
  }
  double t1 = now_ms();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = fopen(argv[1], "w");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  fprintf(f, "%.3f %.3f %ld %d\n", t1 - t0,
          (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3,
          ru.ru_maxrss, code);
  return fclose(f) ? 2 : 0;
}
