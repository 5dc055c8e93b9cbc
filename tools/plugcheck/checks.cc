// SPDX-License-Identifier: MIT
// The sequence: start-up (loads, starts), a steady watch with the
// service's periodic work on, N driver losses and returns, N restarts,
// the shutdown. A fault ends the sequence where it shows: the check it
// belongs to fails with the reason, and the checks that could not run say
// so. Which check a stuck loop belongs to follows from when it stopped
// answering: inside a control operation (the deinit after a driver loss,
// the exit of a restart) it is that operation's handler; before one it is
// a callback of the service's own work, which the responsiveness check
// judges.
#include "checks.h"

#include <elf.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

namespace pc {

namespace {

// Indexed by Row, so the order has to follow that enumeration. Reasons such as "see no crash"
// quote these names and have to change along with them.
const char *const kNames[kRows] = {"loads",     "starts",         "deinit/reinit", "restart all",
                                   "resources", "responsiveness", "no crash",      "sanitizer"};

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string &s, const char *p)
{
    size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// "1 driver loss", "3 driver losses".
std::string count(int n, const char *one, const char *many)
{
    return strf("%d %s", n, n == 1 ? one : many);
}

std::string join(const std::vector<std::string> &v, const char *sep)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

// on_death() searches the daemon's output for the name returned here, so an entry has to be
// spelled as the daemon writes it. A signal outside the table gives "a signal".
const char *signal_name(int sig)
{
    static const struct {
        int sig;
        const char *name;
    } names[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
                 {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGKILL, "SIGKILL"},
                 {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                 {SIGTRAP, "SIGTRAP"}, {SIGPIPE, "SIGPIPE"}, {SIGSYS, "SIGSYS"}};
    for (const auto &n : names)
        if (n.sig == sig)
            return n.name;
    return "a signal";
}

// The first line of a sanitizer's report in `text`, with its summary.
std::string sanitizer_report(const std::string &text)
{
    static const char *const marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                                        "runtime error:"};
    size_t first = std::string::npos;
    // A mark that is absent gives npos, the largest value, so the minimum is the earliest mark
    // present, or npos when there is none.
    for (const char *m : marks)
        first = std::min(first, text.find(m));
    if (first == std::string::npos)
        return "";
    // Back to the start of the line, as the words "runtime error:" come after the source position,
    // which is worth keeping.
    size_t bol = text.rfind('\n', first);
    bol = bol == std::string::npos ? 0 : bol + 1;
    // When the text ends without a line feed the count comes out far too large, and substr() cuts
    // it at the end of the text.
    std::string line = text.substr(bol, text.find('\n', first) - bol);
    size_t sum = text.find("SUMMARY: ", first);
    if (sum != std::string::npos)
        line += "; " + text.substr(sum, text.find('\n', sum) - sum);
    return line;
}

// One pass over one daemon. go() calls the stages in order; they write their rows into the report
// and leave usage figures in the u_ members, which the judge_ methods compare afterwards. The run,
// the service and the report are held by reference and must outlive the object.
class Sequence {
public:
    Sequence(Run &run, const ElfInfo &elf, const Service &svc, const Bounds &b, int cycles,
             const char *sanitizer, Report &r)
        : run_(run), elf_(elf), svc_(svc), b_(b), cycles_(cycles), sanitizer_(sanitizer), r_(r)
    {
        // The init_done value of a complete start: bit 0 and one bit for each service. Services 1,
        // 2 and 3, for example, would give 0x0f.
        full_ = 1;
        for (const Service &s : kServices)
            full_ |= 1L << s.id;
    }

    void go();

private:
    // These four return whether the next stage may run. That can be true after a failed check too,
    // as long as the daemon still works.
    bool start_up();
    bool steady();
    bool cycles();
    bool restarts();
    void shutdown();
    void judge_resources();
    void judge_responsiveness();
    void judge_sanitizer();

    // True when a wait met its goal; for the daemon's end, a stall or an
    // interruption the rows are filled (`row` is the check that ran) and
    // false.
    bool carry_on(Wake w, Row row);
    void on_death(Row row);
    void on_stall(Row row);
    // The row fails for a stuck operation: the daemon is left as it is.
    void stuck(Row row, const std::string &why);

    // Asks the daemon anew on each call. The comparison is for equality, so one absent bit is
    // enough to say no, and `s` keeps the last answer for the failure text.
    bool ready(Status *s) { return run_.status(s) && s->init_done == full_; }
    bool is_svc_line(const LogLine &l) const { return l.id == (int)svc_.id; }
    std::string thread_note() const;
    std::string last_level0(long before) const;
    bool measure(Usage *u, Row row, bool wakes);
    std::string diff(const Usage &a, const Usage &b, const Usage *warm, const char *over) const;

    Run &run_;
    const ElfInfo &elf_;
    const Service &svc_;
    Bounds b_;
    int cycles_;
    const char *sanitizer_;
    Report &r_;
    long full_ = 0;
    bool stuck_ = false;     // a handler never returned: no shutdown is tried
    bool liveness_ = false;  // the daemon watches its loops itself
    // The bounds of both waits in start_up() count from this moment, so the second wait gets only
    // what the first left over.
    int64_t start_ms_ = 0;
    // After the steady watch; after the first and the last driver loss;
    // before the restarts, after the first and the last.
    Usage u_start_, u_c1_, u_cn_, u_r0_, u_r1_, u_rn_;
    // Set once the closing figures of a stage have been read; judge_resources() skips the series
    // whose flag is false.
    bool have_cycles_ = false, have_restarts_ = false;
};

std::string Sequence::thread_note() const
{
    // Starts with a space so that it can be appended to a sentence as it is, and is empty when the
    // thread has gone.
    ThreadState t = run_.where_now();
    if (t.gone)
        return "";
    return " (its thread " + (t.idle ? std::string("waits in its loop") : t.where) + ")";
}

// The service's last level-0 line before line `before`: what its plug-in
// said of a failure.
std::string Sequence::last_level0(long before) const
{
    // Walks back from the line just before `before`, so the daemon's own failure line is not taken
    // for the plug-in's.
    const auto &ls = run_.lines();
    for (long i = before - 1; i >= 0; i--)
        if (ls[(size_t)i].id == (int)svc_.id && ls[(size_t)i].level == 0)
            return ls[(size_t)i].text;
    return "";
}

void Sequence::stuck(Row row, const std::string &why)
{
    r_[row] = {kNames[row], Verdict::Fail, why};
    if (!run_.stall().line.empty())
        r_[row].reason += "; the daemon: " + quoted(run_.stall().line);
    // Makes go() end the daemon with SIGKILL, since a handler that does not return would hold up a
    // SIGTERM as well.
    stuck_ = true;
    // Touches pending rows only, so the failure just written stays.
    r_.skip_rest("not run: the daemon is stuck (see " + std::string(kNames[row]) + ")");
}

// `row` is the check that was running. The blame goes to the crash row, and `row` itself is marked
// as interrupted unless it is the crash row.
void Sequence::on_death(Row row)
{
    int st = run_.wait_status();
    std::string san = sanitizer_report(run_.err_text());
    std::string why;
    if (WIFSIGNALED(st)) {
        const char *name = signal_name(WTERMSIG(st));
        why = strf("killed by %s during %s", name, run_.phase.c_str());
        // The daemon's crash report: a level-0 line naming the signal (in
        // the log, or on standard error when it did not reach the log).
        std::string report;
        // No early exit, so the last matching line of the log wins.
        for (const LogLine &l : run_.lines())
            if (l.level <= 0 && l.text.find(name) != std::string::npos)
                report = l.text;
        std::string err = run_.err_text();
        // Standard error is searched only when the log had no report. Lines that merely mention
        // the signal are passed over until one carries the level-0 mark; that first one is taken.
        for (size_t at = err.find(name); report.empty() && at != std::string::npos;
             at = err.find(name, at + 1)) {
            size_t bol = err.rfind('\n', at);
            bol = bol == std::string::npos ? 0 : bol + 1;
            std::string line = err.substr(bol, err.find('\n', at) - bol);
            if (line.find(" L0: ") != std::string::npos)
                report = line;
        }
        if (!report.empty()) {
            why += "; its crash report: " + quoted(report);
            // The report names the object and offset; in the plug-in under
            // test that gives its source line.
            size_t at = report.find(std::string(svc_.file) + "+0x");
            if (at != std::string::npos) {
                // Skips the file name and the plus sign, then cuts at the first character that
                // cannot belong to the offset: "+0x1a2b)" leaves "0x1a2b".
                std::string off = report.substr(at + strlen(svc_.file) + 1);
                off = off.substr(0, off.find_first_not_of("0123456789abcdefx"));
                std::string src = run_.source_of(off);
                if (!src.empty())
                    why += " (" + src + ")";
            }
        } else {
            why += "; the daemon wrote no crash report (not supported by this daemon)";
            // What the service said last tells where it was.
            std::vector<std::string> tail;
            const auto &ls = run_.lines();
            // Collects up to three of the service's lines from the end backwards; inserting each
            // at the front restores their order. The decrement inside the test lets the unsigned
            // index stop at 0.
            for (size_t i = ls.size(); i-- > 0 && tail.size() < 3;)
                if (is_svc_line(ls[i]))
                    tail.insert(tail.begin(), quoted(ls[i].text));
            if (!tail.empty())
                why += strf("; the last lines of %s: ", svc_.module) + join(tail, ", ");
        }
    } else {
        why =
            strf("the daemon ended with status %d during %s", WEXITSTATUS(st), run_.phase.c_str());
        std::string l0 = "";
        // Without a signal there is no crash report to look for; the last level-0 line of any
        // service is the nearest thing to a reason.
        for (const LogLine &l : run_.lines())
            if (l.level == 0)
                l0 = l.text;
        if (!l0.empty())
            why += "; its last level-0 line: " + quoted(l0);
    }
    // Appended word for word: judge_sanitizer() looks for the same text in this reason to tell
    // whether the report ended the daemon.
    if (!san.empty())
        why += "; " + san;
    r_[kCrash] = {kNames[kCrash], Verdict::Fail, why};
    if (row != kCrash)
        r_[row] = {kNames[row], Verdict::Skip, "interrupted: the daemon ended (see no crash)"};
    r_.skip_rest("not run: the daemon ended (see no crash)");
}

void Sequence::on_stall(Row row)
{
    // A daemon with a liveness watch of its own says so within twice its
    // period: its line is the verdict's evidence (and its absence a
    // finding of its own).
    bool missed = false;
    // With a callback bound of 1000 ms this waits up to 2500 ms for the daemon's own line.
    // `missed` stays false for a daemon without a watch, so its silence is not held against it.
    if (liveness_ && run_.stall().line.empty())
        missed = run_.wait(
                     now_ms() + 2 * b_.callback + 500, [&] { return !run_.stall().line.empty(); },
                     false) != Wake::Met;
    const Stall &s = run_.stall();
    // The stuck loop need not be that of the service under test; another one is named by its
    // number.
    std::string who = s.id == (int)svc_.id ? svc_.module : strf("loop %d", s.id);
    std::string why = strf("during %s a callback of %s ran longer than %d ms without a control "
                           "message to answer",
                           run_.phase.c_str(), who.c_str(), b_.callback);
    if (!s.where.empty())
        why += " (its thread " + s.where + ")";
    if (!s.line.empty())
        why += "; the daemon: " + quoted(s.line);
    else if (missed)
        why += strf("; the daemon's liveness watch did not name it within %d ms",
                    2 * b_.callback + 500);
    // Whatever stage was running, a stall outside a control operation counts against
    // responsiveness; the stage's own row is only skipped.
    r_[kResponsive] = {kNames[kResponsive], Verdict::Fail, why};
    if (row != kResponsive)
        r_[row] = {kNames[row], Verdict::Skip,
                   "interrupted: the service's loop is stuck (see responsiveness)"};
    stuck_ = true;
    r_.skip_rest("not run: the service's loop is stuck (see responsiveness)");
}

bool Sequence::carry_on(Wake w, Row row)
{
    switch (w) {
    case Wake::Met:
        return true;
    case Wake::Died:
        on_death(row);
        return false;
    case Wake::Stalled:
        on_stall(row);
        return false;
    // The user's stop is no verdict on the plug-in: the pending rows are skipped, and `stuck_`
    // makes go() kill the daemon without a shutdown check.
    case Wake::Interrupted:
        r_.skip_rest("interrupted");
        stuck_ = true;
        return false;
    // No row is written here, because what a timeout means depends on the wait. Callers with
    // something to say about it test for it before they call.
    case Wake::Timeout:
        return false;
    }
    return false;
}

bool Sequence::start_up()
{
    run_.phase = "start-up";
    start_ms_ = run_.started();
    const std::string load_failed = strf("Failed to load %s dynamic lib : ", svc_.title);
    // Each stays -1 until its line is in the log. The wait ends on the first of three outcomes:
    // the plug-in refused, its set-up failed, or its loop entered.
    long failed = -1, refused = -1, in_loop = -1;
    Wake w = run_.wait(start_ms_ + b_.start, [&] {
        refused = run_.find(0, [&](const LogLine &l) {
            return l.id == 0 && l.level == 0 && starts_with(l.text, load_failed.c_str());
        });
        failed = run_.find(0, [&](const LogLine &l) {
            return is_svc_line(l) && l.level == 0 && ends_with(l.text, " init failed");
        });
        in_loop = run_.find(
            0, [&](const LogLine &l) { return is_svc_line(l) && l.text == "Entering evloopRun"; });
        return refused >= 0 || failed >= 0 || in_loop >= 0;
    });
    // Tested ahead of `w`: a refusal in the log settles the matter whatever it was that ended the
    // wait.
    if (refused >= 0) {
        std::string why = run_.lines()[(size_t)refused].text.substr(load_failed.size());
        std::string reason = "the daemon refused it: " + quoted(why);
        // The loader's message names the library it could not open. If that is one of the
        // plug-in's direct dependencies, the reason can say what to install.
        for (const std::string &n : elf_.needed)
            if (why.find(n + ": cannot open shared object file") != std::string::npos)
                reason = "it needs " + n +
                         " (DT_NEEDED), which the daemon's loader does not find; install it "
                         "where the loader looks, or link it in: " +
                         quoted(why);
        if (why.find("undefined symbol: ") != std::string::npos)
            reason += "; nothing in the daemon, libwcplat, the C library or its own "
                      "dependencies defines that symbol (declare it weak if it is optional)";
        r_[kLoads] = {kNames[kLoads], Verdict::Fail, reason};
        // A plug-in refused at start-up ends the daemon, with status 1.
        if (run_.wait(now_ms() + b_.stop, [] { return false; }) != Wake::Died)
            stuck_ = true;
        r_.skip_rest("not run: the plug-in did not load");
        return false;
    }
    // A timeout goes on: no refusal was logged, so the load counts as passed and the delay is
    // judged under "starts" below.
    if (w != Wake::Met && w != Wake::Timeout) {
        carry_on(w, kLoads);
        return false;
    }
    r_[kLoads] = {kNames[kLoads], Verdict::Pass,
                  strf("exports %s; needs %s; the daemon loaded it and bound every call",
                       svc_.entry,
                       elf_.needed.empty() ? "nothing" : join(elf_.needed, ", ").c_str())};
    if (failed >= 0) {
        const std::string &line = run_.lines()[(size_t)failed].text;
        std::string why =
            ends_with(line, " service init failed")
                ? strf("its entry %s did not return 0; the daemon: %s", svc_.entry,
                       quoted(line).c_str())
                : "the daemon's set-up of the service failed before its entry: " + quoted(line);
        std::string own = last_level0(failed);
        if (!own.empty())
            why += "; the service's last level-0 line before: " + quoted(own);
        r_[kStarts] = {kNames[kStarts], Verdict::Fail, why};
        // The crash row is left pending on purpose: the daemon still runs, and go() goes on to
        // shut it down and judge that.
        for (Row row : {kCycle, kRestart, kResources, kResponsive})
            r_[row] = {kNames[row], Verdict::Skip, "not run: the service did not start"};
        return false;
    }
    std::string err;
    Status s;
    if (w == Wake::Timeout) {
        // The thread has to be known before thread_note() can say where it hangs, and its id comes
        // from the daemon's status.
        if (run_.shell_open(&err) && run_.status(&s))
            run_.watch((pid_t)s.svc[svc_.id].tid);
        stuck(kStarts, strf("the service was not in its loop %d ms after the daemon's start: its "
                            "entry %s has not returned%s",
                            b_.start, svc_.entry, thread_note().c_str()));
        return false;
    }
    int64_t loop_ms = run_.lines()[(size_t)in_loop].at - start_ms_;
    w = run_.wait(start_ms_ + b_.start, [&] { return run_.shell_open(&err) && ready(&s); });
    // The causes are tried from the outside in: no answer from the shell, a service thread that
    // has ended, a service not initialised. If none applies, the init_done value is the reason.
    if (w == Wake::Timeout) {
        std::string why = strf("the daemon was not ready %d ms after its start: init_done 0x%02lx",
                               b_.start, s.init_done);
        const SvcStatus &me = s.svc[svc_.id];
        if (!run_.shell_open(&err)) {
            why = strf("the daemon's shell did not answer within %d ms: %s", b_.start, err.c_str());
            long l = -1;
            for (size_t i = 0; i < run_.lines().size(); i++)
                if (run_.lines()[i].level == 0 && starts_with(run_.lines()[i].text, "shell: "))
                    l = (long)i;
            if (l >= 0)
                why += "; the daemon: " + quoted(run_.lines()[(size_t)l].text);
        } else if (me.exited)
            why += "; its service's thread ended" +
                   (me.last_failure.empty() ? "" : ": " + quoted(me.last_failure));
        else if (!me.initialised)
            why += strf("; %s (service %u) is not initialised", svc_.module, svc_.id);
        r_[kStarts] = {kNames[kStarts], Verdict::Fail, why};
        // This skips the crash row too, but the daemon is not stuck, so shutdown() runs later and
        // writes that row anew.
        r_.skip_rest("not run: the daemon did not become ready");
        return false;
    }
    if (!carry_on(w, kStarts))
        return false;
    // From here on the service's own thread is watched; where_now() and the wake-up counts in
    // measure() depend on it.
    run_.watch((pid_t)s.svc[svc_.id].tid);
    liveness_ = s.has_responding;
    r_[kStarts] = {kNames[kStarts], Verdict::Pass,
                   strf("its entry returned 0; in its loop %lld ms after the daemon's start, every "
                        "service ready after %lld ms (bound %d ms)",
                        (long long)loop_ms, (long long)(now_ms() - start_ms_), b_.start)};
    return true;
}

// The service runs its periodic work for a while before the first driver
// loss: a callback that blocks is caught here, before any control message.
bool Sequence::steady()
{
    run_.phase = "the steady watch";
    // The condition never holds, so a timeout is the good outcome: the whole time passed without a
    // death, a stall or an interruption.
    Wake w = run_.wait(now_ms() + 2 * b_.callback + 500, [] { return false; });
    if (w != Wake::Timeout) {
        carry_on(w, kResponsive);
        return false;
    }
    // The baseline for the driver losses, taken before the first of them.
    return measure(&u_start_, kResources, true);
}

// The figures are read while the service's loop waits (its epoll
// descriptor is then known); a loop that does not come back to waiting
// within two seconds gives the process's figures alone. With `wakes`, its
// wake-ups are counted over eight periods of its work: timers are no
// descriptors, so one left behind each round shows there.
bool Sequence::measure(Usage *u, Row row, bool wakes)
{
    Wake w = run_.wait(now_ms() + 2000, [&] {
        ThreadState t = run_.where_now();
        return t.idle && read_usage(run_.pid(), t.epfd, u);
    });
    if (w == Wake::Timeout)
        return read_usage(run_.pid(), -1, u);
    // False when carry_on() has already dealt with a death, a stall or an interruption; true when
    // the figures were read and no wake-ups are wanted.
    if (!carry_on(w, row) || !wakes)
        return w == Wake::Met;
    long s0 = thread_switches(run_.pid(), run_.watched());
    int64_t t0 = now_ms();
    w = run_.wait(t0 + 8 * b_.period, [] { return false; });
    if (w != Wake::Timeout)
        return carry_on(w, row);
    long s1 = thread_switches(run_.pid(), run_.watched());
    // Each wake-up shows as a context switch of the thread: 80 more switches in 2000 ms make 40 a
    // second. If a count could not be read, `wakes` is left as it was. The lower bound of 1 ms
    // avoids a division by zero.
    if (s0 >= 0 && s1 >= s0)
        u->wakes = (double)(s1 - s0) * 1000.0 / (double)std::max<int64_t>(now_ms() - t0, 1);
    return true;
}

bool Sequence::cycles()
{
    int64_t worst_deinit = 0, worst_ready = 0;
    const std::string deinit_done = strf("Deinit completed for service %u", svc_.id);
    for (int i = 1; i <= cycles_; i++) {
        run_.phase = strf("driver loss %d of %d", i, cycles_);
        // Searches start at this line, so the messages of an earlier round, which read the same,
        // cannot satisfy this one.
        size_t mark = run_.lines().size();
        auto line_of = [&](const std::function<bool(const LogLine &)> &pred) {
            return run_.find(mark, pred);
        };
        auto own_l0 = [&](const char *prefix) {
            return line_of([&](const LogLine &l) {
                return is_svc_line(l) && l.level == 0 && starts_with(l.text, prefix);
            });
        };
        // Opened before the driver is told, and closed by op_end() once the service is ready
        // again. In between, a loop that does not answer is charged to the handler at work and not
        // to responsiveness.
        run_.op_begin();
        int64_t t0 = now_ms();
        if (!run_.driver("unload")) {
            r_[kCycle] = {kNames[kCycle], Verdict::Fail, "the simulated driver ended"};
            r_.skip_rest("not run: the simulated driver ended");
            return false;
        }
        long done = -1;
        Wake w = run_.wait(t0 + b_.deinit, [&] {
            done = line_of([&](const LogLine &l) { return l.id == 0 && l.text == deinit_done; });
            return done >= 0;
        });
        if (w == Wake::Timeout) {
            std::string why = strf("%s: %s did not report its deinit within %d ms",
                                   run_.phase.c_str(), svc_.module, b_.deinit);
            // Only a thread that is not waiting in its loop can still be inside the handler; an
            // idle one gets the plain sentence.
            if (!run_.where_now().idle)
                why += ": its deinit handler has not returned" + thread_note();
            stuck(kCycle, why);
            return false;
        }
        if (!carry_on(w, kCycle))
            return false;
        // Measured to the time stamp of the log line, not to the moment this process woke up and
        // saw it.
        worst_deinit = std::max(worst_deinit, run_.lines()[(size_t)done].at - t0);
        // A fault of this round that leaves the daemon working; the round
        // is finished (the driver back) so that the restarts can follow.
        std::string fault;
        if (long bad = own_l0("svc: deinit of service"); bad >= 0)
            fault = strf("%s: its deinit handler failed; the daemon: %s", run_.phase.c_str(),
                         quoted(run_.lines()[(size_t)bad].text).c_str());
        // Every service done: the daemon resets the link and sends
        // CTRL_REINIT; then the driver comes back.
        w = run_.wait(now_ms() + b_.deinit, [&] {
            return line_of([](const LogLine &l) {
                       return l.text == "All services deinit completed";
                   }) >= 0;
        });
        // The first fault of a round is the one reported. The test for a timeout is repeated in
        // the next branch because carry_on() returns false for it, which would end the sequence
        // when a fault was already noted.
        if (w == Wake::Timeout && fault.empty())
            fault = strf("%s: the deinit cycle did not complete within %d ms", run_.phase.c_str(),
                         b_.deinit);
        else if (w != Wake::Timeout && !carry_on(w, kCycle))
            return false;
        int64_t t1 = now_ms();
        run_.driver("load");
        long failed = -1;
        Status s;
        w = run_.wait(t1 + b_.ready, [&] {
            failed = own_l0("svc: reinit of service");
            // A failed reinit ends the wait at once, as the service would not become ready and the
            // full bound would pass for nothing.
            return failed >= 0 || ready(&s);
        });
        if (failed >= 0 && fault.empty()) {
            fault = strf("%s: its reinit handler failed; the daemon: %s", run_.phase.c_str(),
                         quoted(run_.lines()[(size_t)failed].text).c_str());
        } else if (w == Wake::Timeout && !run_.where_now().idle) {
            stuck(kCycle, strf("%s: %s not initialised again within %d ms of the driver's "
                               "return: its reinit handler has not returned%s",
                               run_.phase.c_str(), svc_.module, b_.ready, thread_note().c_str()));
            return false;
        } else if (w == Wake::Timeout && fault.empty()) {
            fault = strf("%s: not ready again within %d ms of the driver's return: init_done "
                         "0x%02lx",
                         run_.phase.c_str(), b_.ready, s.init_done);
        } else if (w != Wake::Timeout && !carry_on(w, kCycle)) {
            return false;
        }
        run_.op_end();
        if (!fault.empty()) {
            r_[kCycle] = {kNames[kCycle], Verdict::Fail, fault};
            // `have_cycles_` stays false on this path, so restarts() reads a baseline of its own
            // and the resources are judged over the restarts alone.
            return true;  // the daemon runs on: the restarts are still worth checking
        }
        worst_ready = std::max(worst_ready, now_ms() - t1);
        // The figures after the first round are the starting point for resident memory; see
        // diff().
        if (i == 1 && !measure(&u_c1_, kCycle, false))
            return false;
        // The next loss a fraction of the work's period later: a timer left
        // behind each round then has a phase of its own. Rounds a
        // millisecond apart would leave timers that a late pass of a busy
        // machine runs together, one wake-up for all of them.
        w = run_.wait(now_ms() + b_.period * 37 / 100, [] { return false; });
        if (w != Wake::Timeout && !carry_on(w, kCycle))
            return false;
    }
    if (!(have_cycles_ = measure(&u_cn_, kCycle, true)))
        return false;
    r_[kCycle] = {kNames[kCycle], Verdict::Pass,
                  strf("%s: deinit reported within %lld ms (bound %d ms), ready again within "
                       "%lld ms of the driver's return (bound %d ms)",
                       count(cycles_, "driver loss", "driver losses").c_str(),
                       (long long)worst_deinit, b_.deinit, (long long)worst_ready, b_.ready)};
    return true;
}

bool Sequence::restarts()
{
    int64_t worst_answer = 0, worst_back = 0;
    // The closing figures of the driver losses serve as the opening ones here, which saves a
    // second count of wake-ups.
    if (have_cycles_)
        u_r0_ = u_cn_;  // just read
    else if (!measure(&u_r0_, kRestart, true))
        return false;
    for (int i = 1; i <= cycles_; i++) {
        run_.phase = strf("restart %d of %d", i, cycles_);
        Status s0, s;
        // Holds the thread id and the number of creations from before the restart; the wait for
        // the new thread compares against both.
        if (!run_.status(&s0)) {
            r_[kRestart] = {kNames[kRestart], Verdict::Fail,
                            run_.phase + ": the shell did not answer"};
            return false;
        }
        size_t mark = run_.lines().size();
        run_.op_begin();
        int64_t t0 = now_ms();
        std::string text;
        int st = -1;
        run_.control.send("services restart all");
        run_.control_pending(true);
        // The command is sent without blocking, and its answer is collected inside the wait, so
        // that a death of the daemon is still noticed meanwhile.
        Wake w = run_.wait(t0 + b_.restart, [&] { return run_.control.take(&text, &st); });
        run_.control_pending(false);
        if (w == Wake::Timeout) {
            // Joined one by one: the one without its "Joined" holds it.
            std::string why = strf("%s: `services restart all` did not answer within %d ms",
                                   run_.phase.c_str(), b_.restart);
            for (const Service &o : kServices) {
                std::string joining = strf("wc_join_service: Joining service %u", o.id);
                std::string joined = strf("wc_join_service: Joined service %u", o.id);
                // A service with a "Joining" line but no "Joined" line since the start of this
                // round is the one holding up the restart. Only the first such service is named.
                if (run_.find(mark, [&](const LogLine &l) { return l.text == joining; }) >= 0 &&
                    run_.find(mark, [&](const LogLine &l) { return l.text == joined; }) < 0) {
                    why += strf(": the daemon is still joining service %u (%s)", o.id, o.module);
                    if (o.id == svc_.id)
                        why += ", its exit handler has not returned" + thread_note();
                    break;
                }
            }
            stuck(kRestart, why);
            return false;
        }
        if (!carry_on(w, kRestart))
            return false;
        worst_answer = std::max(worst_answer, now_ms() - t0);
        // Status 0 alone is not enough; the text must also confirm that a restart of all services
        // was prepared. The daemon has answered, so it is not stuck and can still be shut down.
        if (st != 0 || text.find("Prepare restart all services") == std::string::npos) {
            run_.op_end();
            r_[kRestart] = {kNames[kRestart], Verdict::Fail,
                            strf("%s: `services restart all` answered status %d: %s",
                                 run_.phase.c_str(), st, quoted(text).c_str())};
            return true;
        }
        long failed = -1;
        const SvcStatus &old = s0.svc[svc_.id];
        w = run_.wait(now_ms() + b_.ready, [&] {
            failed = run_.find(mark, [&](const LogLine &l) {
                return is_svc_line(l) && l.level == 0 && ends_with(l.text, " init failed");
            });
            // A full init_done could still describe the old generation. Only a different thread id
            // together with a higher creation count shows that the service was really made anew.
            return failed >= 0 || (ready(&s) && s.svc[svc_.id].tid != old.tid &&
                                   s.svc[svc_.id].creations > old.creations);
        });
        if (failed >= 0 || w == Wake::Timeout) {
            run_.op_end();
            r_[kRestart] = {
                kNames[kRestart], Verdict::Fail,
                failed >= 0
                    ? strf("%s: its entry %s did not return 0 on the new thread; the daemon: %s",
                           run_.phase.c_str(), svc_.entry,
                           quoted(run_.lines()[(size_t)failed].text).c_str())
                    : strf("%s: not back within %d ms of the answer: init_done 0x%02lx, %s %s",
                           run_.phase.c_str(), b_.ready, s.init_done, svc_.module,
                           s.svc[svc_.id].exited ? "ended" : "not initialised")};
            return true;
        }
        if (!carry_on(w, kRestart))
            return false;
        // The old thread is gone, so the watch moves to the new one before measure() looks for its
        // loop.
        run_.watch((pid_t)s.svc[svc_.id].tid);
        run_.op_end();
        // Counted from the sending of the command, so it includes the time until the answer.
        worst_back = std::max(worst_back, now_ms() - t0);
        if (i == 1 && !measure(&u_r1_, kRestart, false))
            return false;
    }
    have_restarts_ = measure(&u_rn_, kRestart, true);
    r_[kRestart] = {kNames[kRestart], Verdict::Pass,
                    strf("%s: answered within %lld ms (bound %d ms), the service back in "
                         "its loop and every service ready within %lld ms",
                         count(cycles_, "restart", "restarts").c_str(), (long long)worst_answer,
                         b_.restart, (long long)worst_back)};
    return true;
}

void Sequence::shutdown()
{
    run_.phase = "the shutdown";
    run_.op_begin();
    run_.signal(SIGTERM);
    // Here the death of the daemon is what is waited for, and a timeout is the failure.
    Wake w = run_.wait(now_ms() + b_.stop, [] { return false; });
    if (w == Wake::Timeout) {
        std::string why = strf("the daemon did not end within %d ms of SIGTERM", b_.stop);
        if (!run_.where_now().idle && !run_.where_now().gone)
            why += ": its exit handler has not returned" + thread_note();
        r_[kCrash] = {kNames[kCrash], Verdict::Fail, why};
        return;
    }
    // The row stays pending, and go() marks it as not run.
    if (w == Wake::Interrupted)
        return;
    int st = run_.wait_status();
    // A sanitizer that found something makes the process end with a status other than 0. With a
    // report present that is no crash, and the finding goes to the sanitizer row instead.
    if (WIFSIGNALED(st) || (WEXITSTATUS(st) != 0 && sanitizer_report(run_.err_text()).empty())) {
        on_death(kCrash);
        return;
    }
    r_[kCrash] = {kNames[kCrash], Verdict::Pass,
                  WEXITSTATUS(st) == 0
                      ? "ended with status 0 on SIGTERM"
                      : strf("no crash; ended on SIGTERM with status %d, its sanitizer's report "
                             "(see sanitizer)",
                             WEXITSTATUS(st))};
}

// What differs from `a` in `b`; resident memory from `warm` (after the
// first round: the first thread of a new generation and the first cycle
// touch pages once), when there were two rounds or more.
std::string Sequence::diff(const Usage &a, const Usage &b, const Usage *warm,
                           const char *over) const
{
    std::vector<std::string> grew;
    // Fewer descriptors count as a difference too. The kinds are listed only when the total
    // changed.
    if (b.fds != a.fds) {
        std::vector<std::string> kinds;
        for (const auto &k : b.kinds) {
            auto old = a.kinds.find(k.first);
            // A kind that is new in `b` counts from 0. The loop after this one adds the kinds that
            // disappeared: sockets going from 3 to 5 and a last pipe closed give "+2" and "-1".
            int d = k.second - (old == a.kinds.end() ? 0 : old->second);
            if (d != 0)
                kinds.push_back(strf("%+d %s", d, k.first.c_str()));
        }
        for (const auto &k : a.kinds)
            if (!b.kinds.count(k.first))
                kinds.push_back(strf("%+d %s", -k.second, k.first.c_str()));
        std::string rate;
        // Given only when the growth divides evenly, the mark of a leak in each round: 10 -> 16
        // over 3 rounds is 2 per round, 10 -> 15 gets no rate.
        if (b.fds > a.fds && (b.fds - a.fds) % cycles_ == 0)
            rate = strf(", %d per round", (b.fds - a.fds) / cycles_);
        grew.push_back(strf("descriptors %d -> %d (%s%s)", a.fds, b.fds, join(kinds, ", ").c_str(),
                            rate.c_str()));
    }
    if (b.threads != a.threads)
        grew.push_back(strf("threads %d -> %d", a.threads, b.threads));
    // Compared only when both readings found the loop's epoll descriptor; otherwise there is no
    // count to set against the other.
    if (a.loop_known && b.loop_known && b.watches != a.watches)
        grew.push_back(strf("descriptors its loop watches %d -> %d", a.watches, b.watches));
    // A loop's own wake-ups vary: on a busy machine a late pass takes two
    // expiries at once, and the daemon's heartbeat (every half of
    // WCR_LIVENESS_MS) shares a pass with the service's work or not,
    // depending on how a reinit placed that work's timer. A timer left
    // behind each round adds its period's worth every round.
    const double heartbeats = 2000.0 / std::max(b_.callback, 1);
    // From 10 wake-ups a second, with 2 heartbeats, the limit is 10 * 1.25 + 1.5 + 2 = 16. A
    // negative figure means that the rate was not counted.
    if (a.wakes >= 0 && b.wakes >= 0 && b.wakes > a.wakes * 1.25 + 1.5 + heartbeats)
        grew.push_back(strf("its loop woke %.1f times a second, then %.1f (a timer left behind "
                            "each round?)",
                            a.wakes, b.wakes));
    // Growth equal to the allowance still passes. A null `warm` turns the memory check off.
    if (warm && b.rss_kb - warm->rss_kb > b_.rss_slack_kb)
        grew.push_back(strf("resident memory %ld -> %ld KiB after the first round (+%ld KiB, "
                            "more than the %ld KiB allowed)",
                            warm->rss_kb, b.rss_kb, b.rss_kb - warm->rss_kb, b_.rss_slack_kb));
    return grew.empty() ? "" : strf("over %s: ", over) + join(grew, "; ");
}

void Sequence::judge_resources()
{
    // A row already skipped or failed by an earlier stage keeps its reason.
    if (r_[kResources].verdict != Verdict::Pending)
        return;
    if (!have_cycles_ && !have_restarts_) {
        r_[kResources] = {kNames[kResources], Verdict::Skip,
                          "not judged: the cycles and restarts did not complete"};
        return;
    }
    std::vector<std::string> faults, over, rss;
    // A sanitizer's own bookkeeping (ASan's quarantine of freed memory,
    // TSan's shadow) grows the resident memory by itself.
    bool judge_rss = cycles_ > 1 && !sanitizer_;
    // One entry for each kind of round, with its readings before, after the first and after the
    // last. The driver losses start from the steady watch, the restarts from their own baseline.
    const struct {
        bool have;
        const char *one, *many;
        const Usage &before, &first, &last;
    } series[] = {{have_cycles_, "driver loss", "driver losses", u_start_, u_c1_, u_cn_},
                  {have_restarts_, "restart", "restarts", u_r0_, u_r1_, u_rn_}};
    for (const auto &x : series) {
        if (!x.have)
            continue;
        over.push_back(count(cycles_, x.one, x.many));
        // Descriptors, threads and wake-ups are compared with the state before the first round,
        // memory with the state after it.
        std::string d = diff(x.before, x.last, judge_rss ? &x.first : nullptr, over.back().c_str());
        if (!d.empty())
            faults.push_back(d);
        if (judge_rss)
            rss.push_back(strf("%+ld KiB", x.last.rss_kb - x.first.rss_kb));
    }
    if (!faults.empty()) {
        r_[kResources] = {kNames[kResources], Verdict::Fail, join(faults, "; ")};
        return;
    }
    // The figures quoted in the pass text are the latest complete ones.
    const Usage &last = have_restarts_ ? u_rn_ : u_cn_;
    std::string loop = "its loop not seen idle";
    if (last.loop_known)
        loop =
            strf("its loop watching %d descriptor%s", last.watches, last.watches == 1 ? "" : "s");
    if (last.wakes >= 0)
        loop += strf(" and waking %.1f times a second", last.wakes);
    std::string mem =
        sanitizer_    ? strf("resident %ld KiB (not judged under %s, whose bookkeeping grows it)",
                             last.rss_kb, sanitizer_)
        : rss.empty() ? strf("resident %ld KiB (not judged: one round only)", last.rss_kb)
                      : strf("resident %ld KiB, after the first round %s (%ld KiB allowed)",
                             last.rss_kb, join(rss, " and ").c_str(), b_.rss_slack_kb);
    r_[kResources] = {kNames[kResources], Verdict::Pass,
                      strf("flat over %s: %d descriptors, %d threads, %s; %s",
                           join(over, " and ").c_str(), last.fds, last.threads, loop.c_str(),
                           mem.c_str())};
}

void Sequence::judge_responsiveness()
{
    // on_stall() may have failed this row, or an earlier end of the sequence skipped it.
    if (r_[kResponsive].verdict != Verdict::Pending)
        return;
    // These are callbacks that overran without ending the sequence. The first is quoted and the
    // others are counted: three in all give "(and 2 more)".
    if (!run_.long_callbacks.empty()) {
        std::string why = run_.long_callbacks.front();
        if (run_.long_callbacks.size() > 1)
            why += strf(" (and %zu more)", run_.long_callbacks.size() - 1);
        r_[kResponsive] = {kNames[kResponsive], Verdict::Fail,
                           strf("a callback ran longer than %d ms: ", b_.callback) + why};
        return;
    }
    r_[kResponsive] = {
        kNames[kResponsive], Verdict::Pass,
        strf("no callback ran longer than %d ms (%s)", b_.callback,
             liveness_ ? "the daemon's liveness watch, WCR_LIVENESS_MS, and its thread in /proc"
                       : "its thread watched in /proc; the daemon's own liveness watch: not "
                         "supported by this daemon")};
}

void Sequence::judge_sanitizer()
{
    std::string report = sanitizer_report(run_.err_text());
    // The row exists only when a sanitizer was named or a report turned up, so a plain run is not
    // marked down for it.
    if (!sanitizer_ && report.empty())
        return;
    const char *who = sanitizer_ ? sanitizer_ : "a sanitizer";
    Check c{kNames[kSanitizer], report.empty() ? Verdict::Pass : Verdict::Fail,
            report.empty() ? strf("no report from %s", who) : strf("%s reported: ", who) + report};
    // on_death() puts the report into the crash reason; finding it there means that this fault is
    // already counted once.
    if (!report.empty() && r_[kCrash].verdict == Verdict::Fail &&
        r_[kCrash].reason.find(report) != std::string::npos) {
        // The report that ended the daemon is the crash's.
        if (!sanitizer_)
            return;
        c = {kNames[kSanitizer], Verdict::Skip, "its report ended the daemon (see no crash)"};
    } else if (stuck_ && report.empty()) {
        c = {kNames[kSanitizer], Verdict::Skip, "not judged: the daemon did not end by itself"};
    }
    r_.checks.push_back(c);
}

void Sequence::go()
{
    // A stage runs only if the one before it returned true.
    if (start_up() && steady() && cycles())
        restarts();
    // The shutdown is tried after a failed stage as well, as long as the daemon can still answer.
    // A stuck one is killed instead, so that it is not left behind.
    if (!stuck_ && !run_.ended())
        shutdown();
    else if (!run_.ended())
        run_.signal(SIGKILL);
    judge_resources();
    judge_responsiveness();
    // Has to follow the two judges, which look at pending rows only; before them it would mark
    // their rows as not run.
    r_.skip_rest("not run");
    // Comes last because it reads the crash row and `stuck_`.
    judge_sanitizer();
}

}  // namespace

Report::Report()
{
    // One row for each check before kSanitizer, in the order of Row, so that a row's number is its
    // index. The sanitizer's row is appended later, if at all.
    for (int i = 0; i < kSanitizer; i++)
        checks.push_back({kNames[i], Verdict::Pending, ""});
}

void Report::skip_rest(const std::string &why)
{
    for (Check &c : checks)
        if (c.verdict == Verdict::Pending) {
            c.verdict = Verdict::Skip;
            c.reason = why;
        }
}

bool Report::passed() const
{
    for (const Check &c : checks)
        if (c.verdict != Verdict::Pass)
            return false;
    return true;
}

bool check_file(const ElfInfo &plugin, const ElfInfo &daemon, const Service &svc, Report *r)
{
    std::string why;
    // The checks go from the general to the particular, and only the first fault is reported: the
    // machine, then the kind of file, then the exported entry. They need no daemon, only what was
    // read from the two files.
    if (plugin.machine != daemon.machine || plugin.cls != daemon.cls || plugin.data != daemon.data)
        why = "it is built for " + elf_describe(plugin) + ", the daemon for " +
              elf_describe(daemon) +
              ": build it with the compiler of the machine the daemon runs on";
    else if (plugin.type != ET_DYN)
        why = "it is no shared object (ELF type " + std::to_string(plugin.type) +
              "): build it with -shared";
    else if (std::find(plugin.exports.begin(), plugin.exports.end(), svc.entry) ==
             plugin.exports.end())
        why = strf("it does not export %s, the entry of %s: define it with WLCOORD_PLUGIN_ENTRY "
                   "(C linkage, default visibility)",
                   svc.entry, svc.module);
    if (why.empty())
        return true;
    (*r)[kLoads] = {kNames[kLoads], Verdict::Fail, why};
    // With the load failed no other check can run, so the false result comes with a report that is
    // already complete.
    r->skip_rest("not run: the plug-in does not load");
    return false;
}

void check_run(Run &run, const ElfInfo &plugin, const Service &svc, const Bounds &b, int cycles,
               const char *sanitizer, Report *r)
{
    // The object lives for this one call; all that remains of it is what it wrote into the report.
    Sequence(run, plugin, svc, b, cycles, sanitizer, *r).go();
}

}  // namespace pc
