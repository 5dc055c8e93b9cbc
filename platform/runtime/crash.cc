// SPDX-License-Identifier: MIT
// Crash report (include/platform/crash.h).
//
// The handler runs on the thread that faulted, wherever that thread was:
// inside malloc, holding the log's locks, on its last byte of stack. So it
// only reads what is there already (the table of loaded objects, the log's
// descriptors, the thread's service id) and writes with write(2) and
// send(2): no lock, no allocation, no stdio, no localtime, no dladdr.
// Then the signal's default action ends the process as it would have
// without the report.
#include "platform/crash.h"

#include <errno.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "dbg_internal.h"
#include "gen.h"
#include "internal.h"
#include "platform/dbg.h"

namespace {

struct signal_name {
    int sig;
    const char *name;
};
constexpr signal_name fault_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

dbg_module *log_handle() { return dbgModuleFind(0, "crash"); }

int installed;  // atomic

// ---------------------------------------------------------------- loaded objects

constexpr int MAX_OBJECTS = 32;
constexpr unsigned NAME_POOL = 768;

struct object {
    uintptr_t lo, hi;  // [lo, hi) spans the object's PT_LOAD segments
    uintptr_t base;    // load bias: pc - base is the address in the file
    uint16_t name;     // offset in names
};

struct object_table {
    unsigned count;
    unsigned used;  // bytes of names
    object obj[MAX_OBJECTS];
    char names[NAME_POOL];
};

// Two tables: a rewrite (under table_lock) fills the one the handler does
// not read and then makes it the current one.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
object_table tables[2];
object_table *current;  // atomic; null before the first rewrite
long utc_offset;        // atomic: seconds east of UTC at the last rewrite

int add_object(dl_phdr_info *info, size_t, void *arg)
{
    auto *t = static_cast<object_table *>(arg);
    if (t->count == MAX_OBJECTS)
        return 1;  // the rest stays unnamed
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < lo)
            lo = start;
        if (start + ph.p_memsz > hi)
            hi = start + ph.p_memsz;
    }
    if (lo >= hi)
        return 0;
    // The program itself comes first, without a name.
    const char *path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name
                       : t->count == 0                     ? program_invocation_short_name
                                                           : "?";
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    size_t n = strlen(name);
    if (n >= NAME_POOL - t->used)
        return 1;
    object &o = t->obj[t->count++];
    o.lo = lo;
    o.hi = hi;
    o.base = info->dlpi_addr;
    o.name = (uint16_t)t->used;
    memcpy(t->names + t->used, name, n + 1);
    t->used += (unsigned)n + 1;
    return 0;
}

// ---------------------------------------------------------------- the line

// A bounded text built without stdio.
struct text {
    char buf[768];
    size_t len = 0;

    void put(const char *s, size_t n)
    {
        if (n > sizeof buf - len)
            n = sizeof buf - len;
        memcpy(buf + len, s, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void dec(unsigned long v, int width = 0, char pad = '0')
    {
        char d[24];
        int n = 0;
        do {
            d[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width)
            d[n++] = pad;
        while (n)
            put(&d[--n], 1);
    }
    void hex(uintptr_t v)
    {
        char d[2 * sizeof v];
        int n = 0;
        do {
            d[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        put("0x");
        while (n)
            put(&d[--n], 1);
    }
};

// Local time from the offset of the last table rewrite: localtime_r takes
// a lock. A change of the offset since (summer time) shows as that hour.
struct civil {
    long year;
    unsigned month, day, hour, min, sec, ms;
};

civil local_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long s = (long long)ts.tv_sec + __atomic_load_n(&utc_offset, __ATOMIC_RELAXED);
    long long days = s / 86400;
    long long rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = (long)(yoe + era * 400 + (c.month <= 2));
    c.hour = (unsigned)(rem / 3600);
    c.min = (unsigned)(rem / 60 % 60);
    c.sec = (unsigned)(rem % 60);
    c.ms = (unsigned)(ts.tv_nsec / 1000000);
    return c;
}

// "hh:mm:ss"
void put_clock(text &t, const civil &c)
{
    t.dec(c.hour, 2);
    t.put(":");
    t.dec(c.min, 2);
    t.put(":");
    t.dec(c.sec, 2);
}

bool pc_and_sp(const void *context, uintptr_t *pc, uintptr_t *sp)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
    if (!uc)
        return false;
#if defined(__x86_64__)
    *pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    *sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__i386__)
    *pc = (uintptr_t)uc->uc_mcontext.gregs[REG_EIP];
    *sp = (uintptr_t)uc->uc_mcontext.gregs[REG_ESP];
#elif defined(__aarch64__)
    *pc = (uintptr_t)uc->uc_mcontext.pc;
    *sp = (uintptr_t)uc->uc_mcontext.sp;
#elif defined(__arm__)
    *pc = (uintptr_t)uc->uc_mcontext.arm_pc;
    *sp = (uintptr_t)uc->uc_mcontext.arm_sp;
#elif defined(__mips__)
    *pc = (uintptr_t)uc->uc_mcontext.pc;
    *sp = (uintptr_t)uc->uc_mcontext.gregs[29];
#else
    (void)uc;
    return false;
#endif
    return true;
}

// "libpmlo.so+0x1139", or the bare address outside every object known.
void put_pc(text &t, uintptr_t pc)
{
    const object_table *tab = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
    for (unsigned i = 0; tab && i < tab->count && i < MAX_OBJECTS; ++i) {
        const object &o = tab->obj[i];
        if (pc < o.lo || pc >= o.hi)
            continue;
        const char *name = tab->names + o.name % NAME_POOL;
        t.put(name, strnlen(name, NAME_POOL - o.name % NAME_POOL));
        t.put("+");
        t.hex(pc - o.base);
        return;
    }
    t.hex(pc);
}

__thread const char *thread_role __attribute__((tls_model("initial-exec")));

// "service 1 (PMLO)", "main", "shell", or "thread 1234 of no service".
void put_thread(text &t, int id)
{
    if (const char *role = thread_role) {
        t.put(role);
    } else if (id == 0 || gettid() == getpid()) {
        t.put("main");
    } else if (id >= 1 && id < DBG_MAX_IDS - 1) {
        const char *name = dbg_slot_module((unsigned)id);
        t.put("service ");
        t.dec((unsigned)id);
        t.put(" (");
        t.put(name ? name : "?");
        t.put(")");
    } else {
        t.put("thread ");
        t.dec((unsigned long)gettid());
        t.put(" of no service");
    }
}

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

void report(const char *sig_name, const siginfo_t *si, const void *context)
{
    const int id = gen_thread_id();
    const int line_id = id >= 0 && id < DBG_MAX_IDS - 1 ? id : 0;
    const char *module = dbg_slot_module((unsigned)line_id);

    // The line without its date: what the journal and syslog take.
    text body;
    body.put(module ? module : "?");
    body.put("[");
    body.dec((unsigned)line_id);
    body.put("] L0: crash: ");
    body.put(sig_name);
    uintptr_t pc = 0, sp = 0;
    const bool have_pc = pc_and_sp(context, &pc, &sp);
    if (si->si_code <= 0) {  // sent (kill, raise, abort), not a fault
        body.put(" sent by pid ");
        body.dec((unsigned long)si->si_pid);
    } else {
        const uintptr_t addr = (uintptr_t)si->si_addr;
        body.put(" at address ");
        body.hex(addr);
        // A fault right below or inside the frame being set up: the
        // thread ran into the guard page under its stack.
        if (have_pc && (si->si_signo == SIGSEGV || si->si_signo == SIGBUS) && addr + 4096 >= sp &&
            addr < sp + 65536)
            body.put(" (stack overflow)");
    }
    body.put(" in ");
    put_thread(body, id);
    body.put(", pc ");
    if (have_pc)
        put_pc(body, pc);
    else
        body.put("unknown");

    dbg_crash_sinks sinks;
    dbg_crash_sinks_get(&sinks);
    const civil c = local_now();
    if (sinks.file_fd >= 0 || sinks.err_fd >= 0) {
        text line;
        line.dec((unsigned long)c.year, 4);
        line.put("-");
        line.dec(c.month, 2);
        line.put("-");
        line.dec(c.day, 2);
        line.put(" ");
        put_clock(line, c);
        line.put(".");
        line.dec(c.ms, 3);
        line.put(" ");
        line.put(body.buf, body.len);
        line.put("\n");
        if (sinks.file_fd >= 0)
            write_all(sinks.file_fd, line.buf, line.len);
        if (sinks.err_fd >= 0)
            write_all(sinks.err_fd, line.buf, line.len);
    }
    if (sinks.journal) {
        text line;
        line.put("<3>");
        line.put(body.buf, body.len);
        line.put("\n");
        write_all(2, line.buf, line.len);
    }
    if (sinks.syslog_fd >= 0) {
        // The local format libc writes: <PRI>Mmm dd hh:mm:ss IDENT[PID]: text
        static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        text dgram;
        dgram.put("<");
        dgram.dec(3 * 8 + 3);  // daemon facility, err
        dgram.put(">");
        dgram.put(months + 3 * ((c.month - 1) % 12), 3);
        dgram.put(" ");
        dgram.dec(c.day, 2, ' ');
        dgram.put(" ");
        put_clock(dgram, c);
        dgram.put(" ");
        dgram.put(sinks.syslog_ident);
        dgram.put("[");
        dgram.dec((unsigned long)getpid());
        dgram.put("]: ");
        dgram.put(body.buf, body.len);
        // A full queue (the syslog daemon is behind, the other threads go on
        // logging) gets half a second to take this one.
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (send(sinks.syslog_fd, dgram.buf, dgram.len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
                errno != EAGAIN)
                break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long left_ms = 500 - ((now.tv_sec - start.tv_sec) * 1000 +
                                        (now.tv_nsec - start.tv_nsec) / 1000000);
            pollfd p = {sinks.syslog_fd, POLLOUT, 0};
            if (left_ms <= 0 || poll(&p, 1, (int)left_ms) == 0)
                break;
        }
    }
}

void on_fault(int sig, siginfo_t *si, void *context)
{
    const int saved = errno;
    const char *name = "?";
    for (const signal_name &s : fault_signals)
        if (s.sig == sig)
            name = s.name;
    report(name, si, context);
    // The action is the default one again (SA_RESETHAND). The signal sent
    // once more waits, blocked, until this returns and then ends the
    // process: a fault would repeat anyway, but a signal sent with kill or
    // raised would not.
    raise(sig);
    errno = saved;
}

// ---------------------------------------------------------------- signal stacks

constexpr size_t ALT_STACK = 32u << 10;

pthread_once_t alt_once = PTHREAD_ONCE_INIT;
pthread_key_t alt_key;

// Stacks of ended threads, kept for the next ones (shell sessions come
// and go): a thread's start and end then cost a sigaltstack call each.
constexpr int SPARE_STACKS = 8;
pthread_mutex_t spare_lock = PTHREAD_MUTEX_INITIALIZER;
void *spare[SPARE_STACKS];
int spare_count;

size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// At the end of a thread that got one: off first, so that no signal of
// this thread lands on it once another thread has it.
void free_alt_stack(void *mem)
{
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    pthread_mutex_lock(&spare_lock);
    const bool kept = spare_count < SPARE_STACKS;
    if (kept)
        spare[spare_count++] = mem;
    pthread_mutex_unlock(&spare_lock);
    if (!kept)
        munmap(mem, ALT_STACK + page_size());
}

void make_alt_key() { pthread_key_create(&alt_key, free_alt_stack); }

// A stack with a guard page below it, null when none can be had.
void *take_alt_stack()
{
    pthread_mutex_lock(&spare_lock);
    void *mem = spare_count > 0 ? spare[--spare_count] : nullptr;
    pthread_mutex_unlock(&spare_lock);
    if (mem)
        return mem;
    const size_t guard = page_size();
    mem = mmap(nullptr, ALT_STACK + guard, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    if (mprotect(mem, guard, PROT_NONE) != 0) {
        munmap(mem, ALT_STACK + guard);
        return nullptr;
    }
    return mem;
}

// Gives the calling thread a signal stack of its own unless it has one (a
// sanitizer's, or ours).
void give_alt_stack()
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
        return;
    pthread_once(&alt_once, make_alt_key);
    void *mem = take_alt_stack();
    stack_t ss = {};
    ss.ss_sp = static_cast<char *>(mem) + page_size();
    ss.ss_size = ALT_STACK;
    if (!mem || sigaltstack(&ss, nullptr) != 0) {
        const int e = mem ? errno : ENOMEM;
        if (mem)
            munmap(mem, ALT_STACK + page_size());
        Dbgf(log_handle(), 0, 0, "crash: no signal stack for thread %d: %s", (int)gettid(),
             strerror(e));
        return;
    }
    if (pthread_setspecific(alt_key, mem) != 0)
        Dbgf(log_handle(), 0, 0, "crash: the signal stack of thread %d is never freed",
             (int)gettid());
}

}  // namespace

extern "C" void crash_thread_start(const char *role)
{
    if (role)
        thread_role = role;
    if (__atomic_load_n(&installed, __ATOMIC_ACQUIRE))
        give_alt_stack();
}

extern "C" void plat_crash_objects_changed(void)
{
    pthread_mutex_lock(&table_lock);
    object_table *next = current == &tables[0] ? &tables[1] : &tables[0];
    next->count = 0;
    next->used = 0;
    dl_iterate_phdr(add_object, next);
    __atomic_store_n(&current, next, __ATOMIC_RELEASE);
    const time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local))
        __atomic_store_n(&utc_offset, local.tm_gmtoff, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&table_lock);
}

extern "C" int plat_crash_init(void)
{
    if (__atomic_exchange_n(&installed, 1, __ATOMIC_ACQ_REL))
        return 0;
    plat_crash_objects_changed();
    give_alt_stack();
    int rc = 0;
    for (const signal_name &s : fault_signals) {
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigfillset(&sa.sa_mask);
        if (sigaction(s.sig, &sa, nullptr) != 0) {
            const int e = errno;
            Dbgf(log_handle(), 0, 0, "crash: cannot report %s: %s", s.name, strerror(e));
            errno = e;
            rc = -1;
        }
    }
    return rc;
}
