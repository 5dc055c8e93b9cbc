/* SPDX-License-Identifier: MIT */
/* Crash report of the runtime library.
 *
 * Once installed, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on any thread
 * write one level-0 line to each sink of the log that can take it (standard
 * error or the journal, the WCR_DBG_FILE file, the syslog socket), e.g.
 *
 *   ... PMLO[1] L0: crash: SIGSEGV at address 0x0 in service 1 (PMLO),
 *   pc libpmlo.so+0x1139
 *
 * and the signal then takes its default action: a core dump where enabled,
 * and the process ends killed by that signal, as without the report. The
 * loaded object and offset come from a table of the objects' load ranges
 * taken at installation and again by plat_crash_objects_changed(); the
 * offset is the one addr2line takes for that file. Threads get an
 * alternate signal stack with their first platform call that names a
 * service id, so that a stack overflow is reported too.
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_CRASH_H
#define PLATFORM_CRASH_H

#ifdef __cplusplus
extern "C" {
#endif

#define CRASH_API __attribute__((visibility("default")))

/* Installs the report for the whole process and gives the calling thread
 * an alternate signal stack. Once; later calls return 0. Returns 0, -1 when
 * a handler could not be installed (errno set; the line says which). */
CRASH_API int plat_crash_init(void);

/* Takes the table of loaded objects again: call it after each dlopen and
 * dlclose, so that a fault in a plug-in is named by its file. */
CRASH_API void plat_crash_objects_changed(void);

#ifdef __cplusplus
}
#endif

#endif
