/* olvex-testbed-xsmp: the X session management side of the desktop's session
 * manager (XSMP over ICE), which Qt programs join when SESSION_MANAGER names
 * one. It listens, prints the SESSION_MANAGER value as its first line on
 * standard output, registers every client that connects, and then does what
 * the lines on its standard input say:
 *
 *   save-yourself any    SaveYourself(global, shutdown, interact any, not fast)
 *   save-yourself none   the same with interact style none
 *
 * to every registered client. A client's InteractRequest is granted at once
 * (Interact), as a session manager does when nothing else is asking. Each
 * message in either direction is journalled in xsmp.journal in the folder
 * VEXA_TESTBED_JOURNAL names (default /tmp/vexa-testbed), one line each,
 * written with one write on an O_APPEND descriptor:
 *
 *   ready
 *   register <client id>
 *   save-yourself <client id> any|none
 *   interact-request <client id>
 *   interact <client id>
 *   interact-done <client id> cancel|continue
 *   save-yourself-done <client id> success|failure
 *   closed <client id>
 *
 * End of standard input, SIGTERM or SIGINT end it. Authentication is by host
 * only: everything runs in one private world. */
#define _GNU_SOURCE
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_CLIENTS 16
#define MAX_LISTENERS 8

struct client {
    SmsConn sms;
    IceConn ice;
    char *id;
};

static struct client clients[MAX_CLIENTS];
static int journal_fd = -1;
static volatile sig_atomic_t stopping;

static void journal(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > (int)sizeof(line) - 2)
        n = (int)sizeof(line) - 2;
    line[n++] = '\n';
    if (write(journal_fd, line, (size_t)n) < 0)
        perror("olvex-testbed-xsmp: journal");
}

static struct client *client_of(SmsConn sms)
{
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (clients[i].sms == sms)
            return &clients[i];
    }
    return NULL;
}

static const char *id_of(SmsConn sms)
{
    struct client *c = client_of(sms);
    return c && c->id ? c->id : "-";
}

static Status on_register(SmsConn sms, SmPointer data, char *previous_id)
{
    (void)data;
    struct client *c = client_of(sms);
    char *id = previous_id ? previous_id : SmsGenerateClientID(sms);
    if (!c || !id)
        return 0;
    c->id = strdup(id);
    journal("register %s", c->id);
    SmsRegisterClientReply(sms, id);
    if (!previous_id)
        free(id);
    else
        free(previous_id);
    return 1;
}

static void on_interact_request(SmsConn sms, SmPointer data, int dialog_type)
{
    (void)data;
    (void)dialog_type;
    journal("interact-request %s", id_of(sms));
    SmsInteract(sms);
    journal("interact %s", id_of(sms));
}

static void on_interact_done(SmsConn sms, SmPointer data, Bool cancel)
{
    (void)data;
    journal("interact-done %s %s", id_of(sms), cancel ? "cancel" : "continue");
}

static void on_save_yourself_request(SmsConn sms, SmPointer data, int save_type, Bool shutdown,
                                     int interact_style, Bool fast, Bool global)
{
    (void)data;
    (void)save_type;
    (void)shutdown;
    (void)interact_style;
    (void)fast;
    (void)global;
    journal("save-yourself-request %s", id_of(sms));
}

static void on_save_yourself_phase2_request(SmsConn sms, SmPointer data)
{
    (void)data;
    journal("save-yourself-phase2-request %s", id_of(sms));
    SmsSaveYourselfPhase2(sms);
}

static void on_save_yourself_done(SmsConn sms, SmPointer data, Bool success)
{
    (void)data;
    journal("save-yourself-done %s %s", id_of(sms), success ? "success" : "failure");
}

static void forget(struct client *c)
{
    if (c->sms)
        journal("closed %s", c->id ? c->id : "-");
    free(c->id);
    IceConn ice = c->ice;
    SmsConn sms = c->sms;
    memset(c, 0, sizeof(*c));
    if (sms)
        SmsCleanUp(sms);
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
}

static void on_close_connection(SmsConn sms, SmPointer data, int count, char **reasons)
{
    (void)data;
    SmFreeReasons(count, reasons);
    struct client *c = client_of(sms);
    if (c)
        forget(c);
}

static void on_set_properties(SmsConn sms, SmPointer data, int count, SmProp **props)
{
    (void)sms;
    (void)data;
    for (int i = 0; i < count; ++i)
        SmFreeProperty(props[i]);
    free(props);
}

static void on_delete_properties(SmsConn sms, SmPointer data, int count, char **names)
{
    (void)sms;
    (void)data;
    for (int i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

static void on_get_properties(SmsConn sms, SmPointer data)
{
    (void)data;
    SmsReturnProperties(sms, 0, NULL);
}

static Status on_new_client(SmsConn sms, SmPointer data, unsigned long *mask, SmsCallbacks *callbacks,
                            char **failure)
{
    (void)data;
    IceConn ice = SmsGetIceConnection(sms);
    struct client *c = NULL;
    for (int i = 0; i < MAX_CLIENTS && !c; ++i) {
        if (clients[i].ice == ice)
            c = &clients[i];
    }
    if (!c) {
        *failure = strdup("unknown connection");
        return 0;
    }
    c->sms = sms;
    memset(callbacks, 0, sizeof(*callbacks));
    callbacks->register_client.callback = on_register;
    callbacks->interact_request.callback = on_interact_request;
    callbacks->interact_done.callback = on_interact_done;
    callbacks->save_yourself_request.callback = on_save_yourself_request;
    callbacks->save_yourself_phase2_request.callback = on_save_yourself_phase2_request;
    callbacks->save_yourself_done.callback = on_save_yourself_done;
    callbacks->close_connection.callback = on_close_connection;
    callbacks->set_properties.callback = on_set_properties;
    callbacks->delete_properties.callback = on_delete_properties;
    callbacks->get_properties.callback = on_get_properties;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    return 1;
}

/* A client that went away is noticed by IceProcessMessages returning an
 * error; the default handler would end this program instead. */
static void on_io_error(IceConn ice)
{
    (void)ice;
}

static Bool any_host(char *hostname)
{
    (void)hostname;
    return True;
}

static void save_yourself(int interact_style)
{
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (!clients[i].sms || !clients[i].id)
            continue;
        journal("save-yourself %s %s", clients[i].id, interact_style == SmInteractStyleAny ? "any" : "none");
        SmsSaveYourself(clients[i].sms, SmSaveGlobal, True, interact_style, False);
        IceFlush(clients[i].ice);
    }
}

static void on_signal(int sig)
{
    (void)sig;
    stopping = 1;
}

/* Reads what is there of standard input and acts on each complete line;
 * false at its end. */
static int read_commands(char *buffer, size_t *used, size_t size)
{
    ssize_t n = read(0, buffer + *used, size - *used - 1);
    if (n <= 0)
        return n < 0 && errno == EINTR;
    *used += (size_t)n;
    buffer[*used] = '\0';
    char *line = buffer;
    char *end;
    while ((end = strchr(line, '\n'))) {
        *end = '\0';
        if (strcmp(line, "save-yourself any") == 0)
            save_yourself(SmInteractStyleAny);
        else if (strcmp(line, "save-yourself none") == 0)
            save_yourself(SmInteractStyleNone);
        else if (*line)
            fprintf(stderr, "olvex-testbed-xsmp: unknown command '%s'\n", line);
        line = end + 1;
    }
    *used = strlen(line);
    memmove(buffer, line, *used + 1);
    return 1;
}

int main(void)
{
    const char *folder = getenv("VEXA_TESTBED_JOURNAL");
    if (!folder || !*folder)
        folder = "/tmp/vexa-testbed";
    mkdir(folder, 0755);
    char path[4096];
    snprintf(path, sizeof(path), "%s/xsmp.journal", folder);
    journal_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal_fd < 0) {
        perror(path);
        return 1;
    }

    IceSetIOErrorHandler(on_io_error);
    char error[256];
    if (!SmsInitialize("olvex-testbed-xsmp", "1.0", on_new_client, NULL, any_host, sizeof(error), error)) {
        fprintf(stderr, "olvex-testbed-xsmp: %s\n", error);
        return 1;
    }
    int count = 0;
    IceListenObj *listeners = NULL;
    if (!IceListenForConnections(&count, &listeners, sizeof(error), error) || count == 0) {
        fprintf(stderr, "olvex-testbed-xsmp: %s\n", error);
        return 1;
    }
    if (count > MAX_LISTENERS)
        count = MAX_LISTENERS;
    for (int i = 0; i < count; ++i)
        IceSetHostBasedAuthProc(listeners[i], any_host);
    char *ids = IceComposeNetworkIdList(count, listeners);
    printf("%s\n", ids);
    fflush(stdout);
    free(ids);

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
    journal("ready");

    char commands[1024];
    size_t used = 0;
    int input_open = 1;
    while (!stopping && input_open) {
        struct pollfd fds[1 + MAX_LISTENERS + MAX_CLIENTS];
        int n = 0;
        fds[n++] = (struct pollfd){.fd = 0, .events = POLLIN};
        for (int i = 0; i < count; ++i)
            fds[n++] = (struct pollfd){.fd = IceGetListenConnectionNumber(listeners[i]), .events = POLLIN};
        int client_slot[MAX_CLIENTS];
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            if (clients[i].ice) {
                client_slot[n - 1 - count] = i;
                fds[n++] = (struct pollfd){.fd = IceConnectionNumber(clients[i].ice), .events = POLLIN};
            }
        }
        if (poll(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("olvex-testbed-xsmp: poll");
            break;
        }
        if (fds[0].revents)
            input_open = read_commands(commands, &used, sizeof(commands));
        for (int i = 0; i < count; ++i) {
            if (!fds[1 + i].revents)
                continue;
            IceAcceptStatus status;
            IceConn ice = IceAcceptConnection(listeners[i], &status);
            if (!ice)
                continue;
            /* The connection set-up is a few messages long: it is read here,
             * before the next poll. */
            IceConnectStatus state;
            while ((state = IceConnectionStatus(ice)) == IceConnectPending) {
                if (IceProcessMessages(ice, NULL, NULL) == IceProcessMessagesIOError)
                    break;
            }
            struct client *slot = NULL;
            for (int j = 0; j < MAX_CLIENTS && !slot; ++j) {
                if (!clients[j].ice)
                    slot = &clients[j];
            }
            if (state != IceConnectAccepted || !slot) {
                IceSetShutdownNegotiation(ice, False);
                IceCloseConnection(ice);
                continue;
            }
            /* Known by its connection until it sets up the session protocol. */
            slot->ice = ice;
        }
        for (int k = 1 + count; k < n; ++k) {
            if (!fds[k].revents)
                continue;
            struct client *c = &clients[client_slot[k - 1 - count]];
            if (!c->ice)
                continue;
            if (IceProcessMessages(c->ice, NULL, NULL) == IceProcessMessagesIOError)
                forget(c);
        }
    }
    IceFreeListenObjs(count, listeners);
    return 0;
}
