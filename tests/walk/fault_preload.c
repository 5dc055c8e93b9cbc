/* SPDX-License-Identifier: MIT */
/* libwcfault.so: fails the Nth call of one kind in the process it is
 * preloaded into (LD_PRELOAD), for the failure walk (walk_test.cc).
 *
 * The kinds and the calls counted as that kind, with what the failed call
 * gives its caller (the result the C library gives when the kernel or the
 * heap refuses):
 *
 *   heap     malloc calloc realloc posix_memalign aligned_alloc memalign
 *            null, ENOMEM (realloc: the old block kept)
 *   socket   socket socketpair accept accept4          -1, EMFILE
 *   eventfd  eventfd                                   -1, EMFILE
 *   epoll    epoll_create epoll_create1                -1, EMFILE
 *   thread   pthread_create                            EAGAIN
 *   open     open open64 openat openat64 fopen fopen64 opendir
 *            -1 or null, EMFILE
 *   pipe     pipe pipe2                                -1, EMFILE
 *   dlopen   dlopen                                    null; dlerror()
 *            tells of a file that cannot be opened
 *
 * The entry "KIND#N" of WCR_FAIL (the platform's own list of failures on
 * request, which ignores these entries) picks the kind and N (1 = the
 * first call). Calls are counted on every thread, from this library's
 * constructor on, in the order they take their number; the one numbered N
 * fails, once, and this line goes to standard error first:
 *
 *   wcfault: heap call 57 fails: libwcplat.so+0x1a2b3 libwcplat.so+0x...
 *
 * (the calling frames, innermost first, as file and offset for addr2line).
 * WCR_FAULT_COUNTS names a file that gets "KIND COUNT" at the end of the
 * process, so a walk knows how many calls a run made.
 *
 * Calls the C library makes inside itself (fopen's own open, dlopen's own
 * malloc) do not come through here for the calls it binds internally; the
 * heap is the exception, as glibc calls malloc through its public name.
 *
 * Under AddressSanitizer this library comes before the sanitizer's runtime
 * (ASAN_OPTIONS=verify_asan_link_order=0) and is not instrumented itself:
 * each call is passed on to the next definition, the sanitizer's. The
 * symbols are found with dlsym(RTLD_NEXT), which may itself allocate: until
 * it has returned, such allocations come from a small static pool. Calls
 * made by the sanitizer's runtime itself (its thread start allocates
 * through the C library) are neither counted nor failed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unwind.h>

#define EXPORT __attribute__((visibility("default")))

enum kind { K_HEAP, K_SOCKET, K_EVENTFD, K_EPOLL, K_THREAD, K_OPEN, K_PIPE, K_DLOPEN, K_COUNT };

static const char *const kind_name[K_COUNT] = {"heap", "socket", "eventfd", "epoll",
                                               "thread", "open", "pipe", "dlopen"};

static int armed_kind = -1;        /* the kind that fails, -1: none */
static unsigned long armed_nth;    /* its call number that fails */
static unsigned long calls[K_COUNT]; /* atomic */
static int counting;               /* atomic: set by the constructor */
static const char *counts_path;

/* ---- the next definitions ---- */

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);
static int (*next_posix_memalign)(void **, size_t, size_t);
static void *(*next_aligned_alloc)(size_t, size_t);
static void *(*next_memalign)(size_t, size_t);

static __thread int resolving;

/* Allocations made while dlsym runs for the heap functions. Never freed
 * back to the heap: free() knows them by their address. */
static _Alignas(16) unsigned char pool[16384];
static size_t pool_used; /* atomic */

static int in_pool(const void *p)
{
    return (const unsigned char *)p >= pool && (const unsigned char *)p < pool + sizeof pool;
}

static void *pool_alloc(size_t n)
{
    n = (n + 15) & ~(size_t)15;
    size_t at = __atomic_fetch_add(&pool_used, n, __ATOMIC_RELAXED);
    if (at + n > sizeof pool) {
        static const char msg[] = "wcfault: bootstrap pool exhausted\n";
        ssize_t rc = write(2, msg, sizeof msg - 1);
        (void)rc;
        abort();
    }
    return pool + at;
}

static void resolve_heap(void)
{
    if (next_free)
        return;
    resolving = 1;
    next_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    next_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    next_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    next_posix_memalign = (int (*)(void **, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    next_aligned_alloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    next_memalign = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    __atomic_store_n(&next_free, (void (*)(void *))dlsym(RTLD_NEXT, "free"), __ATOMIC_RELEASE);
    resolving = 0;
}

/* Set while this thread is inside this library's own business (a lookup,
 * the failure line): its calls then neither count nor fail. */
static __thread int quiet;

static void *lookup(const char *name)
{
    quiet++;
    void *f = dlsym(RTLD_NEXT, name);
    quiet--;
    return f;
}

/* The next definition of a non-heap function, looked up once. */
#define NEXT(type, name)                                                        \
    static __typeof__(type) next_##name;                                        \
    if (!__atomic_load_n(&next_##name, __ATOMIC_ACQUIRE))                       \
        __atomic_store_n(&next_##name, (type)lookup(#name), __ATOMIC_RELEASE); \
    __typeof__(type) real = next_##name

/* ---- the failure line ---- */

struct frames {
    uintptr_t pc[12];
    int n;
    int skip;
};

static _Unwind_Reason_Code take_frame(struct _Unwind_Context *ctx, void *arg)
{
    struct frames *f = arg;
    uintptr_t pc = _Unwind_GetIP(ctx);
    if (pc == 0)
        return _URC_END_OF_STACK;
    if (f->skip > 0) {
        f->skip--;
        return _URC_NO_REASON;
    }
    f->pc[f->n++] = pc;
    return f->n == (int)(sizeof f->pc / sizeof f->pc[0]) ? _URC_END_OF_STACK : _URC_NO_REASON;
}

static void put(char *buf, size_t cap, size_t *len, const char *fmt, ...)
{
    if (*len >= cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, cap - *len, fmt, ap);
    va_end(ap);
    if (n > 0)
        *len += (size_t)n < cap - *len ? (size_t)n : cap - *len - 1;
}

/* One line to stderr, in one write. Allocates nothing. */
static void tell(int k, unsigned long n)
{
    struct frames f = {.n = 0, .skip = 2}; /* tell() and should_fail() */
    _Unwind_Backtrace(take_frame, &f);
    char line[1536];
    size_t len = 0;
    put(line, sizeof line, &len, "wcfault: %s call %lu fails:", kind_name[k], n);
    for (int i = 0; i < f.n; i++) {
        Dl_info di;
        /* pc - 1: the call, not the instruction after it. */
        if (dladdr((void *)(f.pc[i] - 1), &di) && di.dli_fname) {
            const char *base = strrchr(di.dli_fname, '/');
            put(line, sizeof line, &len, " %s+0x%lx", base ? base + 1 : di.dli_fname,
                (unsigned long)(f.pc[i] - 1 - (uintptr_t)di.dli_fbase));
        } else {
            put(line, sizeof line, &len, " 0x%lx", (unsigned long)f.pc[i]);
        }
    }
    put(line, sizeof line, &len, "\n");
    ssize_t rc = write(2, line, len);
    (void)rc;
}

/* The sanitizer runtimes' own calls are not the daemon's: their thread
 * start, for one, allocates through the C library and ends the process
 * when that fails. A call is the runtime's own when the runtime is on its
 * stack and nothing of the program is (no frame outside the runtime, the
 * C library, the loader, the unwinder and this library): a call that the
 * program made through one of the runtime's interceptors (pthread_create,
 * dlopen) is the program's and counts. The code ranges are taken at start
 * (these are all loaded with the program); a plain build has no runtime,
 * and every call counts without a look at its stack. */
enum owner { O_RUNTIME = 1, O_SYSTEM = 2 };
struct range {
    uintptr_t lo, hi;
    int owner;
};
static struct range known_code[32];
static int known_ranges, runtime_loaded;

static int starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

static int note_object(struct dl_phdr_info *info, size_t size, void *arg)
{
    (void)size;
    (void)arg;
    const char *base = strrchr(info->dlpi_name, '/');
    base = base ? base + 1 : info->dlpi_name;
    int owner = 0;
    if (starts(base, "libasan.") || starts(base, "libubsan.") || starts(base, "libtsan.") ||
        starts(base, "liblsan."))
        owner = O_RUNTIME;
    else if (starts(base, "libc.") || starts(base, "ld-linux") || starts(base, "libgcc_s.") ||
             starts(base, "libwcfault.") || starts(base, "linux-vdso"))
        owner = O_SYSTEM;
    runtime_loaded |= owner == O_RUNTIME;
    for (int i = 0; owner && i < info->dlpi_phnum && known_ranges < 32; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X))
            known_code[known_ranges++] = (struct range){
                info->dlpi_addr + ph->p_vaddr, info->dlpi_addr + ph->p_vaddr + ph->p_memsz, owner};
    }
    return 0;
}

static _Unwind_Reason_Code owners_on_stack(struct _Unwind_Context *ctx, void *arg)
{
    uintptr_t pc = _Unwind_GetIP(ctx);
    if (pc == 0)
        return _URC_END_OF_STACK;
    int owner = 4;  /* the program's, unless a known range says otherwise */
    for (int i = 0; i < known_ranges; i++)
        if (pc > known_code[i].lo && pc <= known_code[i].hi)
            owner = known_code[i].owner;
    *(int *)arg |= owner;
    return owner == 4 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

static int from_runtime(void)
{
    if (!runtime_loaded)
        return 0;
    int owners = 0;
    quiet++;
    _Unwind_Backtrace(owners_on_stack, &owners);
    quiet--;
    return (owners & O_RUNTIME) && !(owners & 4);
}

/* Counts a call of kind `k`; non-zero when it is the one to fail. The
 * failing thread does not count its own calls while it reports (dladdr
 * and the unwinder may allocate). */
static int should_fail(int k)
{
    if (!__atomic_load_n(&counting, __ATOMIC_ACQUIRE) || quiet || from_runtime())
        return 0;
    unsigned long n = __atomic_add_fetch(&calls[k], 1, __ATOMIC_RELAXED);
    if (k != armed_kind || n != armed_nth)
        return 0;
    int saved = errno;
    quiet++;
    tell(k, n);
    quiet--;
    errno = saved;
    return 1;
}

/* ---- set-up and the counts at the end ---- */

static void parse(const char *text)
{
    if (!text)
        return;
    for (int k = 0; k < K_COUNT; k++) {
        size_t len = strlen(kind_name[k]);
        for (const char *p = text; (p = strstr(p, kind_name[k])) != NULL; p += len) {
            int starts = p == text || p[-1] == ',' || p[-1] == ' ' || p[-1] == '\t';
            if (!starts || p[len] != '#')
                continue;
            char *end;
            unsigned long n = strtoul(p + len + 1, &end, 10);
            if (n > 0 && end != p + len + 1) {
                armed_kind = k;
                armed_nth = n;
                return;
            }
        }
    }
}

static void write_counts(void)
{
    if (!counts_path)
        return;
    __atomic_store_n(&counting, 0, __ATOMIC_RELEASE);
    NEXT(int (*)(const char *, int, ...), open);
    int fd = real(counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char buf[256];
    size_t len = 0;
    for (int k = 0; k < K_COUNT; k++)
        put(buf, sizeof buf, &len, "%s %lu\n", kind_name[k],
            __atomic_load_n(&calls[k], __ATOMIC_RELAXED));
    ssize_t rc = write(fd, buf, len);
    (void)rc;
    close(fd);
}

/* exit() and a return from main end here; _exit() and a signal do not, so
 * those runs leave no counts (the walk knows them by their end anyway). */
static void at_end(void) { write_counts(); }

__attribute__((constructor)) static void start(void)
{
    resolve_heap();
    quiet++;
    dl_iterate_phdr(note_object, NULL);
    quiet--;
    parse(getenv("WCR_FAIL"));
    counts_path = getenv("WCR_FAULT_COUNTS");
    /* The daemon's children (none today) would count on their own. */
    atexit(at_end);
    __atomic_store_n(&counting, 1, __ATOMIC_RELEASE);
}

/* ---- heap ---- */

EXPORT void *malloc(size_t n)
{
    if (resolving)
        return pool_alloc(n);
    resolve_heap();
    if (should_fail(K_HEAP)) {
        errno = ENOMEM;
        return NULL;
    }
    return next_malloc(n);
}

EXPORT void *calloc(size_t n, size_t size)
{
    if (resolving)
        return pool_alloc(n * size); /* the pool is zero and never reused */
    resolve_heap();
    if (should_fail(K_HEAP)) {
        errno = ENOMEM;
        return NULL;
    }
    return next_calloc(n, size);
}

EXPORT void *realloc(void *p, size_t n)
{
    resolve_heap();
    if (in_pool(p)) {
        void *q = malloc(n);
        size_t left = (size_t)(pool + sizeof pool - (unsigned char *)p);
        if (q)
            memcpy(q, p, n < left ? n : left);
        return q;
    }
    if (should_fail(K_HEAP)) {
        errno = ENOMEM;
        return NULL;
    }
    return next_realloc(p, n);
}

EXPORT void free(void *p)
{
    if (!p || in_pool(p))
        return;
    resolve_heap();
    next_free(p);
}

EXPORT int posix_memalign(void **out, size_t align, size_t n)
{
    resolve_heap();
    if (should_fail(K_HEAP))
        return ENOMEM;
    return next_posix_memalign(out, align, n);
}

EXPORT void *aligned_alloc(size_t align, size_t n)
{
    resolve_heap();
    if (should_fail(K_HEAP)) {
        errno = ENOMEM;
        return NULL;
    }
    return next_aligned_alloc(align, n);
}

EXPORT void *memalign(size_t align, size_t n)
{
    resolve_heap();
    if (should_fail(K_HEAP)) {
        errno = ENOMEM;
        return NULL;
    }
    return next_memalign(align, n);
}

/* ---- descriptors ---- */

#define FAIL_FD(k)          \
    if (should_fail(k)) {   \
        errno = EMFILE;     \
        return -1;          \
    }

EXPORT int socket(int domain, int type, int protocol)
{
    FAIL_FD(K_SOCKET);
    NEXT(int (*)(int, int, int), socket);
    return real(domain, type, protocol);
}

EXPORT int socketpair(int domain, int type, int protocol, int sv[2])
{
    FAIL_FD(K_SOCKET);
    NEXT(int (*)(int, int, int, int *), socketpair);
    return real(domain, type, protocol, sv);
}

EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    FAIL_FD(K_SOCKET);
    NEXT(int (*)(int, struct sockaddr *, socklen_t *), accept);
    return real(fd, addr, len);
}

EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    FAIL_FD(K_SOCKET);
    NEXT(int (*)(int, struct sockaddr *, socklen_t *, int), accept4);
    return real(fd, addr, len, flags);
}

EXPORT int eventfd(unsigned int initval, int flags)
{
    FAIL_FD(K_EVENTFD);
    NEXT(int (*)(unsigned int, int), eventfd);
    return real(initval, flags);
}

EXPORT int epoll_create(int size)
{
    FAIL_FD(K_EPOLL);
    NEXT(int (*)(int), epoll_create);
    return real(size);
}

EXPORT int epoll_create1(int flags)
{
    FAIL_FD(K_EPOLL);
    NEXT(int (*)(int), epoll_create1);
    return real(flags);
}

EXPORT int pipe(int fds[2])
{
    FAIL_FD(K_PIPE);
    NEXT(int (*)(int *), pipe);
    return real(fds);
}

EXPORT int pipe2(int fds[2], int flags)
{
    FAIL_FD(K_PIPE);
    NEXT(int (*)(int *, int), pipe2);
    return real(fds, flags);
}

/* open and openat take a mode only with O_CREAT or O_TMPFILE. */
static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name)                                        \
    EXPORT int name(const char *path, int flags, ...)          \
    {                                                          \
        va_list ap;                                            \
        va_start(ap, flags);                                   \
        mode_t mode = mode_arg(flags, ap);                     \
        va_end(ap);                                            \
        FAIL_FD(K_OPEN);                                       \
        NEXT(int (*)(const char *, int, ...), name);           \
        return real(path, flags, mode);                        \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                          \
    EXPORT int name(int dir, const char *path, int flags, ...)     \
    {                                                              \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode_t mode = mode_arg(flags, ap);                         \
        va_end(ap);                                                \
        FAIL_FD(K_OPEN);                                           \
        NEXT(int (*)(int, const char *, int, ...), name);          \
        return real(dir, path, flags, mode);                       \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define FOPEN_LIKE(name)                                     \
    EXPORT FILE *name(const char *path, const char *how)     \
    {                                                        \
        if (should_fail(K_OPEN)) {                           \
            errno = EMFILE;                                  \
            return NULL;                                     \
        }                                                    \
        NEXT(FILE * (*)(const char *, const char *), name);  \
        return real(path, how);                              \
    }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

EXPORT DIR *opendir(const char *path)
{
    if (should_fail(K_OPEN)) {
        errno = EMFILE;
        return NULL;
    }
    NEXT(DIR * (*)(const char *), opendir);
    return real(path);
}

/* ---- threads and libraries ---- */

EXPORT int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    if (should_fail(K_THREAD))
        return EAGAIN;
    NEXT(int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *), pthread_create);
    return real(t, attr, fn, arg);
}

EXPORT void *dlopen(const char *path, int flags)
{
    NEXT(void *(*)(const char *, int), dlopen);
    if (should_fail(K_DLOPEN)) {
        /* A real failure, so that dlerror() tells of it as of any other. */
        void *h = real("/nonexistent/wcfault-injected-failure.so", flags);
        if (h)
            dlclose(h);
        return NULL;
    }
    return real(path, flags);
}
