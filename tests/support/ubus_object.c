/* SPDX-License-Identifier: MIT */
/* wct-ubus-object SOCKET: the smallest object on ubus, for the floor of
 * the bus benchmark and for the tests of the calls the daemon makes.
 *
 * Adds the object "wct" on the ubusd of SOCKET with two methods: "ping"
 * answers with no data, "echo" answers with its arguments. Prints "ready"
 * once the object is on the bus, and runs until SIGTERM or SIGINT (uloop's
 * own handlers). */
#include <stdio.h>

#include <libubus.h>

static int ping(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                const char *method, struct blob_attr *msg)
{
    (void)ctx, (void)obj, (void)req, (void)method, (void)msg;
    return UBUS_STATUS_OK;
}

static int echo(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                const char *method, struct blob_attr *msg)
{
    (void)obj, (void)method;
    return ubus_send_reply(ctx, req, msg);
}

static const struct ubus_method methods[] = {
    UBUS_METHOD_NOARG("ping", ping),
    UBUS_METHOD_NOARG("echo", echo),
};
static struct ubus_object_type type = UBUS_OBJECT_TYPE("wct", methods);
static struct ubus_object object = {
    .name = "wct",
    .type = &type,
    .methods = methods,
    .n_methods = ARRAY_SIZE(methods),
};

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: wct-ubus-object SOCKET\n");
        return 2;
    }
    uloop_init();
    struct ubus_context *ctx = ubus_connect(argv[1]);
    if (!ctx) {
        fprintf(stderr, "wct-ubus-object: cannot connect to %s\n", argv[1]);
        return 1;
    }
    int rc = ubus_add_object(ctx, &object);
    if (rc) {
        fprintf(stderr, "wct-ubus-object: object not added: %s\n", ubus_strerror(rc));
        return 1;
    }
    ubus_add_uloop(ctx);
    printf("ready\n");
    fflush(stdout);
    uloop_run();
    ubus_free(ctx);
    uloop_done();
    return 0;
}
