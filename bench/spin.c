/* The machine's own speed-up, for the threads series to stand beside:
 *   spin N                N independent processes, each the same CPU-bound loop
 *   spin N COMMAND ARG... N independent processes, each running COMMAND
 *                         (its standard output to /dev/null)
 * One copy's wall time over N copies', times N, is what N cores give work
 * that shares nothing (no memory, no lock, no system call); where the
 * cores are shared with other machines it is below N. The loop is a chain
 * of multiplications that no compiler can shorten, about 0.1 s a copy.
 * With a command (the walk on one thread, say), it is what the machine
 * gives N copies of that work: its system calls and memory traffic too. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static uint64_t loop(uint64_t seed) {
  uint64_t x = seed;
  for (long i = 0; i < 100000000L; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

int main(int argc, char** argv) {
  int n = argc >= 2 ? atoi(argv[1]) : 0;
  if (n < 1 || n > 1024) {
    fprintf(stderr, "usage: spin N [COMMAND ARG...] (1 to 1024 copies)\n");
    return 2;
  }
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("spin: fork");
      return 1;
    }
    if (pid == 0 && argc > 2) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(1);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    /* The result decides the exit status, so the loop is not dropped. */
    if (pid == 0) _exit(loop((uint64_t)argc + (uint64_t)i) == 1 ? 3 : 0);
  }
  int failed = 0, status;
  while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return failed;
}
