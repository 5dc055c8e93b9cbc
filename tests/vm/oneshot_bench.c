// SPDX-License-Identifier: MIT
// Times one-shot clients side by side: each run is one process start,
// timed from just before the spawn to its exit with its output read to the
// end (a pipe on its standard output and error). The sides run in turn,
// round by round, the first of each round rotating, after one untimed
// round that brings their files into the page cache; each side's median
// (and quartiles) over the rounds is printed, and the first side's median
// over each other side's. A run counts only when it exits with status 0
// and its output holds the side's EXPECT text; any other run ends the
// bench with status 1 and the run's output. Pinning is the caller's
// (taskset): the children stay on the CPUs this process may use.
//
//   oneshot-bench ROUNDS NAME EXPECT CMD [ARG...] [-- NAME EXPECT CMD [ARG...]]...
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define MAX_SIDES  4
#define MAX_ROUNDS 1000

struct side {
    const char *name;
    const char *expect;
    char **argv;
    double us[MAX_ROUNDS];
};

static struct side sides[MAX_SIDES];
static int nsides;
// What a run printed: enough for any status answer; the rest is read and
// dropped, so that the child never waits on a full pipe.
static char out[65536];

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One run of `s`; its time in microseconds, or -1 (said on stderr).
static double run(const struct side *s)
{
    int p[2];
    double t0 = now_us();
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "oneshot-bench: pipe: %s\n", strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, s->argv[0], &fa, NULL, s->argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        fprintf(stderr, "oneshot-bench: %s: cannot start %s: %s\n", s->name, s->argv[0],
                strerror(rc));
        return -1;
    }
    size_t len = 0;
    for (;;) {
        char drop[4096];
        ssize_t n = len < sizeof out - 1 ? read(p[0], out + len, sizeof out - 1 - len)
                                         : read(p[0], drop, sizeof drop);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (len < sizeof out - 1)
            len += (size_t)n;
    }
    close(p[0]);
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "oneshot-bench: %s: waitpid: %s\n", s->name, strerror(errno));
            return -1;
        }
    }
    double t1 = now_us();
    out[len] = '\0';
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !strstr(out, s->expect)) {
        fprintf(stderr, "oneshot-bench: %s: %s %d, output %s \"%s\":\n%s\n", s->name,
                WIFEXITED(st) ? "exit status" : "signal",
                WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st),
                strstr(out, s->expect) ? "holds" : "lacks", s->expect, out);
        return -1;
    }
    return t1 - t0;
}

static int cmp(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

// The value at fraction q of the sorted v[0..n) (interpolated).
static double at(const double *v, int n, double q)
{
    double i = q * (n - 1);
    int lo = (int)i;
    return lo + 1 < n ? v[lo] + (i - lo) * (v[lo + 1] - v[lo]) : v[lo];
}

static int usage(void)
{
    fprintf(stderr, "usage: oneshot-bench ROUNDS NAME EXPECT CMD [ARG...] "
                    "[-- NAME EXPECT CMD [ARG...]]...\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    char *end;
    long rounds = strtol(argv[1], &end, 10);
    if (*end || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "oneshot-bench: ROUNDS must be 1 to %d\n", MAX_ROUNDS);
        return 2;
    }
    for (int i = 2; i < argc;) {
        if (nsides == MAX_SIDES || argc - i < 3)
            return usage();
        struct side *s = &sides[nsides++];
        s->name = argv[i];
        s->expect = argv[i + 1];
        s->argv = &argv[i + 2];
        for (i += 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
        }
        if (i < argc)
            argv[i++] = NULL;  // the side's argv ends here
        if (!s->argv[0])
            return usage();
    }
    for (int r = -1; r < rounds; r++) {
        for (int k = 0; k < nsides; k++) {
            struct side *s = &sides[((r < 0 ? 0 : r) + k) % nsides];
            double us = run(s);
            if (us < 0)
                return 1;
            if (r >= 0)
                s->us[r] = us;
        }
    }
    double first = 0;
    for (int k = 0; k < nsides; k++) {
        struct side *s = &sides[k];
        qsort(s->us, (size_t)rounds, sizeof s->us[0], cmp);
        double m = at(s->us, (int)rounds, 0.5);
        if (k == 0)
            first = m;
        printf("%-14s median %8.2f ms  (quartiles %.2f-%.2f, %ld runs)", s->name, m / 1e3,
               at(s->us, (int)rounds, 0.25) / 1e3, at(s->us, (int)rounds, 0.75) / 1e3, rounds);
        if (k > 0)
            printf("  %s / %s %.2f", sides[0].name, s->name, first / m);
        printf("\n");
    }
    return 0;
}
