// SPDX-License-Identifier: MIT
// The object "wlcoord". Its methods run the shell's own commands, so that
// the bus and the operator's shell give the same data and take the same
// paths (docs/ubus.md):
//
//   status     "services show", its JSON form     on loop 0
//   radio      "radio show", its JSON form        on loop 0
//   reinit     "services reinit SERVICE"          on loop 0: it only sends messages
//   restart    "services restart SERVICE"         on a thread of the shell
//   log_level  "log level [MODULE=]LEVEL"         on loop 0
//
// A restart joins every service thread, and a service thread's end waits
// until loop 0 has left any callback of that thread's registrations: run
// on loop 0 it would wait for itself. So it runs on a thread of the shell,
// as an operator's restart does, and its answer is deferred: the thread
// hands the result back (jobs[]) and loop 0 sends it.
//
// The shell's status becomes the answer's: 0 UBUS_STATUS_OK, refused
// (4, 6) UBUS_STATUS_NOT_SUPPORTED, a missing or wrong argument (2, 3, 5)
// UBUS_STATUS_INVALID_ARGUMENT, an unknown command (1: the menu is not
// there) UBUS_STATUS_METHOD_NOT_FOUND. What the shell printed comes in the
// answer's "message" field.
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "platform/cmd.h"
#include "shell/shell_run.h"
#include "ubus/ubus_internal.h"

namespace {

constexpr size_t ANSWER_MAX = 512 * 1024;  // a bus message holds 1 MiB
constexpr size_t SERVICE_MAX = 32;         // bytes of a service name
constexpr size_t MODULE_MAX = 31;          // bytes of a log module name
constexpr int JOBS_MAX = 4;                // restarts waiting or running

int status_of(int shell_status)
{
    switch (shell_status) {
    case CMD_STATUS_OK:
        return UBUS_STATUS_OK;
    case 1:
        return UBUS_STATUS_METHOD_NOT_FOUND;
    case CMD_STATUS_FAILED:
    case CMD_STATUS_NO_JSON:
        return UBUS_STATUS_NOT_SUPPORTED;
    case 2:
    case 3:
    case CMD_STATUS_USAGE:
        return UBUS_STATUS_INVALID_ARGUMENT;
    case -1:
        return UBUS_STATUS_NO_MEMORY;
    default:
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
}

// Copies `text` without the blanks and line feeds that end it.
void trimmed(char *out, size_t cap, const char *text, size_t len)
{
    while (len > 0 && isspace((unsigned char)text[len - 1]))
        len--;
    if (len >= cap)
        len = cap - 1;
    memcpy(out, text, len);
    out[len] = '\0';
}

blob_buf answer_buf;  // loop 0

// Sends {"message": text} when there is a text; returns `status` for the
// handler to return.
int answer(ubus_context *ctx, ubus_request_data *req, int status, const char *text)
{
    if (text && *text) {
        blob_buf_init(&answer_buf, 0);
        blobmsg_add_string(&answer_buf, "message", text);
        ubus_send_reply(ctx, req, answer_buf.head);
    }
    return status;
}

// Runs `line` on this thread; its status as a bus status, its text trimmed
// into `out`.
int run_text(const char *line, char *out, size_t cap)
{
    sh_run_text t;
    int st = sh_run_line_text(line, 0, cap, &t);
    trimmed(out, cap, t.text ? t.text : "", t.len);
    free(t.text);
    return status_of(st);
}

// A word the shell reads as one: letters, digits and `extra`, 1..max bytes.
bool one_word(const char *s, size_t max, const char *extra)
{
    size_t n = strlen(s);
    if (n == 0 || n > max)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)s[i]) && !strchr(extra, s[i]))
            return false;
    return true;
}

enum { SVC_ARG, SVC_ARGS };
const blobmsg_policy service_policy[SVC_ARGS] = {{"service", BLOBMSG_TYPE_STRING}};

// "services VERB SERVICE" from the arguments, or false and why.
bool service_line(const char *verb, blob_attr *msg, char *line, size_t cap, const char **why)
{
    blob_attr *tb[SVC_ARGS];
    blobmsg_parse(service_policy, SVC_ARGS, tb, blob_data(msg), blob_len(msg));
    if (!tb[SVC_ARG]) {
        *why = "\"service\" (a string) is required: {\"service\": \"all\"}";
        return false;
    }
    const char *svc = blobmsg_get_string(tb[SVC_ARG]);
    if (!one_word(svc, SERVICE_MAX, "_-")) {
        *why = "\"service\" must be \"all\" or a service name (letters, digits, '_', '-')";
        return false;
    }
    snprintf(line, cap, "services %s %s", verb, svc);
    return true;
}

// The shell says nothing of a name that is no service's: the answer does.
const char *service_text(int status, const char *text)
{
    if (status == UBUS_STATUS_INVALID_ARGUMENT && (!text || !*text))
        return "no such service: use {\"service\": \"all\"}";
    return text;
}

// A shell command's JSON form as the answer.
int json_answer(ubus_context *ctx, ubus_request_data *req, const char *line)
{
    char why[512];
    int st = ub_run_json(line, &answer_buf, why, sizeof why);
    if (st != UBUS_STATUS_OK)
        return answer(ctx, req, st, why);
    ubus_send_reply(ctx, req, answer_buf.head);
    return UBUS_STATUS_OK;
}

int m_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    return json_answer(ctx, req, "services show");
}

int m_radio(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    return json_answer(ctx, req, "radio show");
}

int m_reinit(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    char line[64], text[512];
    const char *why;
    if (!service_line("reinit", msg, line, sizeof line, &why))
        return answer(ctx, req, UBUS_STATUS_INVALID_ARGUMENT, why);
    int st = run_text(line, text, sizeof text);
    return answer(ctx, req, st, service_text(st, text));
}

// A restart handed to a thread of the shell, until loop 0 has answered it.
struct job {
    bool used;
    bool ready;     // the shell's thread is done: status and text are set
    uint64_t conn;  // connection the request came on
    ubus_request_data req;
    int status;
    char *text;
};
pthread_mutex_t jobs_mu = PTHREAD_MUTEX_INITIALIZER;
job jobs[JOBS_MAX];

void job_done(void *arg, int status, const char *out, size_t len)
{
    job *j = static_cast<job *>(arg);
    char *text = static_cast<char *>(malloc(len + 1));
    if (text)
        trimmed(text, len + 1, out, len);
    pthread_mutex_lock(&jobs_mu);
    j->status = status;
    j->text = text;
    j->ready = true;
    pthread_mutex_unlock(&jobs_mu);
    ub_wake();
}

int m_restart(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
              blob_attr *msg)
{
    char line[64];
    const char *why;
    if (!service_line("restart", msg, line, sizeof line, &why))
        return answer(ctx, req, UBUS_STATUS_INVALID_ARGUMENT, why);
    job *j = nullptr;
    pthread_mutex_lock(&jobs_mu);
    for (job &c : jobs)
        if (!c.used) {
            j = &c;
            *j = job{};
            j->used = true;
            j->conn = ub_conn_number();
            ubus_defer_request(ctx, req, &j->req);
            break;
        }
    pthread_mutex_unlock(&jobs_mu);
    if (!j)
        return answer(ctx, req, UBUS_STATUS_UNKNOWN_ERROR,
                      "busy: 4 restarts are waiting already; try again later");
    if (sh_run_line_async(line, 0, job_done, j) == 0)
        return UBUS_STATUS_OK;  // answered by ub_object_answer
    pthread_mutex_lock(&jobs_mu);
    *j = job{};
    pthread_mutex_unlock(&jobs_mu);
    req->deferred = false;
    return answer(ctx, req, UBUS_STATUS_UNKNOWN_ERROR,
                  "busy: the shell has no free thread; try again later");
}

enum { LOG_MODULE, LOG_LEVEL, LOG_ARGS };
const blobmsg_policy log_policy[LOG_ARGS] = {{"module", BLOBMSG_TYPE_STRING},
                                             {"level", BLOBMSG_TYPE_INT32}};

int m_log_level(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                blob_attr *msg)
{
    blob_attr *tb[LOG_ARGS];
    blobmsg_parse(log_policy, LOG_ARGS, tb, blob_data(msg), blob_len(msg));
    if (!tb[LOG_LEVEL])
        return answer(ctx, req, UBUS_STATUS_INVALID_ARGUMENT,
                      "\"level\" (a number) is required: {\"module\": \"PMLO\", \"level\": 2}");
    char line[64], text[512];
    int level = (int32_t)blobmsg_get_u32(tb[LOG_LEVEL]);
    if (tb[LOG_MODULE]) {
        const char *module = blobmsg_get_string(tb[LOG_MODULE]);
        if (!one_word(module, MODULE_MAX, "_-."))
            return answer(ctx, req, UBUS_STATUS_INVALID_ARGUMENT,
                          "\"module\" must be a module name as \"log show\" lists it");
        snprintf(line, sizeof line, "log level %s=%d", module, level);
    } else {
        snprintf(line, sizeof line, "log level %d", level);
    }
    return answer(ctx, req, run_text(line, text, sizeof text), text);
}

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("status", m_status),
    UBUS_METHOD_NOARG("radio", m_radio),
    UBUS_METHOD("reinit", m_reinit, service_policy),
    UBUS_METHOD("restart", m_restart, service_policy),
    UBUS_METHOD("log_level", m_log_level, log_policy),
};

ubus_object_type object_type = UBUS_OBJECT_TYPE("wlcoord", methods);

}  // namespace

ubus_object ub_object = {
    .name = "wlcoord",
    .type = &object_type,
    .methods = methods,
    .n_methods = sizeof methods / sizeof methods[0],
};

int ub_run_json(const char *line, blob_buf *out, char *why, size_t cap)
{
    sh_run_text t;
    int st = status_of(sh_run_line_text(line, 1, ANSWER_MAX, &t));
    why[0] = '\0';
    if (st == UBUS_STATUS_OK && t.cut) {
        snprintf(why, cap, "the answer of '%s' is longer than %zu bytes", line, ANSWER_MAX);
        st = UBUS_STATUS_UNKNOWN_ERROR;
    } else if (st == UBUS_STATUS_OK) {
        blob_buf_init(out, 0);
        if (!t.text || !blobmsg_add_json_from_string(out, t.text)) {
            snprintf(why, cap, "the answer of '%s' is not a JSON object", line);
            st = UBUS_STATUS_UNKNOWN_ERROR;
        }
    } else {
        trimmed(why, cap, t.text ? t.text : "", t.len);
    }
    if (st != UBUS_STATUS_OK)
        UB_LOG(1, "ubus: '%s' failed: %s", line, why[0] ? why : ubus_strerror(st));
    free(t.text);
    return st;
}

void ub_object_answer(void)
{
    for (job &j : jobs) {
        pthread_mutex_lock(&jobs_mu);
        bool ready = j.used && j.ready;
        pthread_mutex_unlock(&jobs_mu);
        if (!ready)
            continue;
        // Only loop 0 frees a job, so it is read here without the lock.
        ubus_context *ctx = ub_ctx();
        if (ctx && j.conn == ub_conn_number()) {
            int st = status_of(j.status);
            answer(ctx, &j.req, st, service_text(st, j.text));
            ubus_complete_deferred_request(ctx, &j.req, st);
        } else {
            UB_LOG(1, "ubus: a restart ended after the connection it came on was lost; "
                      "its answer is dropped");
        }
        free(j.text);
        pthread_mutex_lock(&jobs_mu);
        j = job{};
        pthread_mutex_unlock(&jobs_mu);
    }
}
