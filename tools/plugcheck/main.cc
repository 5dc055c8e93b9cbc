// SPDX-License-Identifier: MIT
// wlcoord-plugin-check [-j] [--cycles N] [--service NAME] [--asan|--tsan]
//                      [--keep] PLUGIN.so
//
// Exit status: 0 every check passed, 1 a check did not pass, 2 the check
// could not be made (usage, rights, the installation).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "checks.h"
#include "elf.h"
#include "plugcheck.h"
#include "run.h"
#include "sandbox.h"
#include "wlcoord/version.h"

namespace pc {

// In order of id, so that the entry of id N is kServices[N - 1]. Run::prepare writes a
// configuration section for each row, and main searches the plug-in's exports for each row's
// entry.
const Service kServices[5] = {
    {1, "PMLO", "pmlo", "libpmlo.so", "pmlo_service_init", "PMLO"},
    {2, "DETSCHED", "detsched", "libdetsched.so", "detsched_service_init", "Detsched"},
    {3, "ERP_SERVICE", "erp", "liberpservice.so", "erp_service_init", "ERP service"},
    {4, "ADMCTRL", "admctrl", "libadmctrl.so", "admctrl_service_init", "Admission Control"},
    {5, "ENERGYSVC", "energy", "libenergysvc.so", "energy_service_init", "ENERGYSVC"},
};

// Both "erp" and "Erp_Service" find service 3; the title is not searched. The result points into
// the static table, so it stays valid for the whole run.
const Service *service_named(const char *name)
{
    for (const Service &s : kServices)
        if (strcasecmp(name, s.module) == 0 || strcasecmp(name, s.section) == 0)
            return &s;
    return nullptr;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a Verdict is added.
const char *verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Skip:
        return "SKIP";
    case Verdict::Pending:
        break;
    }
    return "?";
}

// A change of the wall clock does not move deadlines built on this. The value has meaning only
// against another one: 12 s and 345678901 ns give 12345.
int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string strf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves `ap`
    // unread for a second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string out;
    if (n >= 0 && (size_t)n < sizeof small) {
        out.assign(small, (size_t)n);
    } else if (n >= 0) {
        // One more than the length, for the NUL that vsnprintf writes; the second resize drops it
        // again. A text of 511 characters still fits `small`, one of 512 comes here. A formatting
        // error, n < 0, returns an empty string.
        out.resize((size_t)n + 1);
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize((size_t)n);
    }
    va_end(ap);
    return out;
}

// False means that the file could not be opened or read. A file longer than `max` is no failure:
// the caller gets its first `max` bytes. When the open fails, `out` keeps what it held.
bool read_file(const std::string &path, std::string *out, size_t max)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    // Reading until the end, without asking for the size first, is what makes this work on /proc
    // files, which report a size of 0.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < max)
        out->append(buf, std::min(n, max - out->size()));
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the stream is closed even after a short write. Its result counts
    // too: buffered data may meet a full disk only when it is flushed here.
    return fclose(f) == 0 && ok;
}

}  // namespace pc

namespace {

using namespace pc;

// The usage text states this default in words, and the error for a bad --cycles states the maximum
// below: change them together.
constexpr int kCyclesDefault = 20;
constexpr int kCyclesMax = 10000;

const char kUsage[] =
    "usage: wlcoord-plugin-check [-j] [--cycles N] [--service NAME] [--asan | --tsan] [--keep]\n"
    "                            PLUGIN.so\n"
    "\n"
    "Runs the installed wlcoord daemon, unchanged, with the simulated driver, in\n"
    "private mount and network namespaces, with PLUGIN.so bind-mounted over the\n"
    "installed plug-in of its service, and checks that it keeps the plug-in\n"
    "contract: it loads, starts, survives N driver losses and N restarts with its\n"
    "resources flat, never blocks its loop, and never crashes the daemon. Needs\n"
    "root (or unprivileged user namespaces).\n"
    "\n"
    "options:\n"
    "  -j, --json      the result as one JSON object instead of the table\n"
    "  --cycles N      driver losses, and restarts, to go through (default 20)\n"
    "  --service NAME  the service to check it as (PMLO, DETSCHED, ERP_SERVICE,\n"
    "                  ADMCTRL, ENERGYSVC), when it exports several entries\n"
    "  --asan, --tsan  run the daemon of the ASan or TSan build installed beside\n"
    "                  this one (see the man page)\n"
    "  --keep          keep the run's folder (the daemon's log, its output)\n"
    "  -v, --version   the version of wlcoord-plugin-check\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 every check passed, 1 one did not, 2 the check could not be made.\n";

// The two char pointers refer to argv or to string literals, so they need no owner and outlive the
// struct.
struct Args {
    bool json = false;
    bool keep = false;
    int cycles = kCyclesDefault;
    const char *service = nullptr;
    const char *sanitizer = nullptr;
    std::string plugin;
};

[[noreturn]] void usage_error(const std::string &why)
{
    fprintf(stderr, "wlcoord-plugin-check: %s\n%s", why.c_str(), kUsage);
    exit(2);
}

Args parse(int argc, char **argv)
{
    Args a;
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i];
        if (w == "-j" || w == "--json") {
            a.json = true;
        } else if (w == "--keep") {
            a.keep = true;
        } else if (w == "--asan" || w == "--tsan") {
            // The same option given twice is refused as well.
            if (a.sanitizer)
                usage_error(strf("%s: one sanitizer build at a time", argv[i]));
            a.sanitizer = w == "--asan" ? "asan" : "tsan";
        } else if (w == "--cycles" || w == "--service") {
            if (i + 1 >= argc)
                usage_error(strf("%s needs a value", argv[i]));
            // The next word is taken as the value whatever it looks like, so `--service -j`
            // complains about a service named "-j".
            const char *v = argv[++i];
            if (w == "--service") {
                if (!service_named(v))
                    usage_error(strf("--service %s: no such service", v));
                a.service = v;
                continue;
            }
            char *end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so an old error
            // would otherwise reject a good number.
            errno = 0;
            long n = strtol(v, &end, 10);
            // `!*v` refuses an empty value and `*end` one with a tail, such as "20x". The range
            // test also makes the cast to int lossless.
            if (errno || !*v || *end || n < 1 || n > kCyclesMax)
                usage_error(strf("--cycles %s: not a number from 1 to 10000", v));
            a.cycles = (int)n;
        } else if (w == "-h" || w == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (w == "-v" || w == "--version") {
            printf("wlcoord-plugin-check %s\n", WLCOORD_VERSION);
            exit(0);
        } else if (!w.empty() && w[0] == '-') {
            // A lone "-" lands here too, and a plug-in whose name begins with a dash has to be
            // given as "./-name".
            usage_error(strf("unknown option %s", argv[i]));
        } else if (!a.plugin.empty()) {
            usage_error(strf("one plug-in at a time (%s is the second)", argv[i]));
        } else {
            a.plugin = w;
        }
    }
    if (a.plugin.empty())
        usage_error("no plug-in given");
    return a;
}

// "ASan" or "TSan" when the daemon is such a build (asked for, or found by
// its runtime: a needed library, or one linked in and exported), else null.
const char *sanitizer_of(const ElfInfo &daemon, const char *asked)
{
    // The option decides without a look at the daemon's file; the search below is for a daemon
    // that is a sanitizer build without having been asked for.
    if (asked)
        return strcmp(asked, "asan") == 0 ? "ASan" : "TSan";
    // rfind with position 0 compares at the start only, so "libasan.so.8" matches the prefix
    // "libasan.".
    auto has = [](const std::vector<std::string> &v, const char *prefix) {
        for (const std::string &s : v)
            if (s.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    if (has(daemon.needed, "libasan.") || has(daemon.exports, "__asan_init"))
        return "ASan";
    if (has(daemon.needed, "libtsan.") || has(daemon.exports, "__tsan_init"))
        return "TSan";
    return nullptr;
}

// Returns the exit status instead of exiting, so that `check` can leave through its return and
// Run's destructor ends the children and deals with the folder.
int say_cannot(const std::string &why)
{
    fprintf(stderr, "wlcoord-plugin-check: %s\n", why.c_str());
    return 2;
}

// exit does not destroy the caller's local objects, so this is for main, before a Run exists;
// inside `check`, return say_cannot.
[[noreturn]] void cannot(const std::string &why) { exit(say_cannot(why)); }

// JSON string: quotes, backslashes and control characters escaped, valid
// UTF-8 kept, any other byte as U+FFFD.
std::string js(const std::string &s)
{
    std::string o = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            o += strf("\\u%04x", c);
        } else if (c < 0x80) {
            o += (char)c;
        } else {
            size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // The length is tested before the following bytes are looked at: a string that ends in
            // a lone 0xc3 has no second byte, and so fails here.
            bool ok = n > 0 && i + n <= s.size();
            for (size_t k = 1; ok && k < n; k++)
                ok = ((unsigned char)s[i + k] & 0xc0) == 0x80;
            if (ok) {
                o.append(s, i, n);
                // The loop's own i++ takes the last byte of the sequence.
                i += n - 1;
            } else {
                o += "\\ufffd";
            }
        }
    }
    return o + "\"";
}

// `svc` is null when the service is not known: the plug-in could not be read, or it is a foreign
// file. JSON then has null for service and id, the table "no service".
void print(const Args &a, const Service *svc, const Install &inst, const Report &r)
{
    bool ok = r.passed();
    if (a.json) {
        std::string o =
            "{\"tool\":\"wlcoord-plugin-check\",\"version\":" + js(WLCOORD_VERSION) +
            ",\"plugin\":" + js(a.plugin) + ",\"service\":" + (svc ? js(svc->module) : "null") +
            ",\"id\":" + (svc ? std::to_string(svc->id) : "null") +
            ",\"daemon\":" + js(inst.daemon) + ",\"cycles\":" + std::to_string(a.cycles) +
            ",\"passed\":" + (ok ? "true" : "false") + ",\"checks\":[";
        for (size_t i = 0; i < r.checks.size(); i++)
            o += (i ? "," : "") + ("{\"name\":" + js(r.checks[i].name)) +
                 ",\"verdict\":" + js(verdict_name(r.checks[i].verdict)) +
                 ",\"reason\":" + js(r.checks[i].reason) + "}";
        printf("%s]}\n", o.c_str());
        fflush(stdout);
        return;
    }
    // The string that strf returns lives until the printf call is over, so its c_str() may be
    // passed in the same expression.
    printf("wlcoord-plugin-check %s: %s as %s, daemon %s, %d cycles\n", WLCOORD_VERSION,
           a.plugin.c_str(),
           svc ? strf("%s (service %u, in place of %s%s)", svc->module, svc->id,
                      inst.plugin_dir.c_str(), svc->file)
                     .c_str()
               : "no service",
           inst.daemon.c_str(), a.cycles);
    printf("%-15s %-7s %s\n", "CHECK", "VERDICT", "REASON");
    int failed = 0;
    for (const Check &c : r.checks) {
        printf("%-15s %-7s %s\n", c.name.c_str(), verdict_name(c.verdict), c.reason.c_str());
        // Skipped rows count as not passed, so a plug-in that fails to load is reported with more
        // than one check.
        failed += c.verdict != Verdict::Pass;
    }
    if (ok)
        printf("all %zu checks passed\n", r.checks.size());
    else
        printf("%d of %zu checks did not pass\n", failed, r.checks.size());
    fflush(stdout);
}

// The run, in the namespaces: its folder and children are gone when it
// returns (unless kept), whatever the outcome.
int check(const Args &a, const Install &inst, const ElfInfo &plugin, const ElfInfo &daemon,
          const Service &svc, Report &r)
{
    // Declared before `run`, and therefore destroyed after it.
    Bounds b;
    Run run(inst, svc, b);
    // Set before prepare, so that --keep also holds for a run that fails while being set up.
    if (a.keep)
        run.keep();
    // Folder and file name are joined without a separator: plugin_dir has to end in a slash.
    std::string err, target = inst.plugin_dir + svc.file;
    struct stat st;
    // The folder is mounted first and the single plug-in file over it later; the other way round,
    // the folder's mount would hide the file's.
    if (!run.prepare(a.plugin, &err) || (!inst.staged_plugin_dir.empty() &&
                                         !bind_over(inst.staged_plugin_dir, inst.plugin_dir, &err)))
        return say_cannot(err);
    // A bind mount needs an existing target. The test comes after the folder's mount so that it
    // sees the file the daemon would find there.
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return say_cannot(strf("the installed plug-in %s is missing: the check puts %s in its "
                               "place, so install the wlcoord package first",
                               target.c_str(), a.plugin.c_str()));
    // The plug-in has to be in place before the daemon starts and loads it.
    if (!bind_over(run.plugin_copy(), target, &err) || !run.start(&err))
        return say_cannot(err);
    check_run(run, plugin, svc, b, a.cycles, sanitizer_of(daemon, a.sanitizer), &r);
    // An interrupted run was cut short, so its rows are not printed as a result and the status is
    // 2, not 1.
    if (interrupted())
        return say_cannot("interrupted");
    // The log and the output of a run that did not pass stay behind for reading, with or without
    // --keep.
    if (!r.passed())
        run.keep();
    print(a, &svc, inst, r);
    return r.passed() ? 0 : 1;
}

}  // namespace

// What the files alone can tell is settled first, and a plug-in that fails there is reported with
// status 1 before any namespace or process is made. A problem with the arguments, the installation
// or the rights ends with 2.
int main(int argc, char **argv)
{
    Args a = parse(argc, argv);
    Install inst;
    std::string err;
    if (!locate(a.sanitizer, &inst, &err))
        cannot(err);

    struct stat st;
    if (stat(a.plugin.c_str(), &st) != 0)
        cannot(strf("%s: %s", a.plugin.c_str(), strerror(errno)));
    if (!S_ISREG(st.st_mode))
        cannot(a.plugin + ": not a regular file");
    ElfInfo plugin, daemon;
    // The daemon's file belongs to the installation, so a failure here is status 2; the same
    // failure in the plug-in below is a verdict.
    if (!elf_read(inst.daemon, &daemon, &err))
        cannot(inst.daemon + ": " + err);
    Report r;
    const Service *svc = a.service ? service_named(a.service) : nullptr;
    if (!elf_read(a.plugin, &plugin, &err)) {
        // The row is filled before skip_rest, which skips the checks that are still pending and
        // would otherwise take this one too.
        r[kLoads] = {"loads", Verdict::Fail, err};
        r.skip_rest("not run: the plug-in does not load");
        print(a, svc, inst, r);
        return 1;
    }
    if (!svc) {
        std::vector<const Service *> found;  // in service order
        for (const Service &s : kServices)
            if (std::find(plugin.exports.begin(), plugin.exports.end(), s.entry) !=
                plugin.exports.end())
                found.push_back(&s);
        // With several entries there is no telling which service is meant, so the choice is left
        // to the caller.
        if (found.size() > 1) {
            std::string names;
            for (const Service *s : found)
                names += (names.empty() ? "" : ", ") + std::string(s->module);
            cannot(strf("%s exports the entries of %s: choose one with --service NAME",
                        a.plugin.c_str(), names.c_str()));
        }
        // Only for a native file does an empty list mean that there is no entry; the symbols of a
        // foreign one were not read.
        if (found.empty() && plugin.native) {
            r[kLoads] = {"loads", Verdict::Fail,
                         "it exports none of the entries pmlo_service_init, detsched_service_init, "
                         "erp_service_init, admctrl_service_init, energy_service_init: define its "
                         "service's with WLCOORD_PLUGIN_ENTRY (C linkage, default visibility)"};
            r.skip_rest("not run: the plug-in does not load");
            print(a, svc, inst, r);
            return 1;
        }
        // A foreign file goes on with the first service, so that check_file has one to work with;
        // print is then given null in its place.
        svc = found.empty() ? &kServices[0] : found[0];
    }
    if (!check_file(plugin, daemon, *svc, &r)) {
        print(a, plugin.native ? svc : nullptr, inst, r);  // a foreign file's entries are unread
        return 1;
    }

    // From here on the daemon runs: private namespaces, before any thread.
    if (!enter_namespaces(&err))
        cannot(err);
    // Before `check`, because Run::pump sleeps on the pipe made here and learns through it that a
    // child has ended.
    signals_install();
    return check(a, inst, plugin, daemon, *svc, r);
}
