/* Drops a URI on a window the way a file manager or a browser does: an X client that owns the
 * XDND selection, offers text/uri-list (and text/plain), sends XdndEnter and XdndPosition over
 * the point, and then XdndDrop when the target accepts, else XdndLeave. With --force it drops
 * even when the target refused, as a careless source might.
 *
 * Usage: xdnd_drop WINDOW X Y URI [--force]
 * WINDOW is the target's top-level window; X Y are root coordinates over it. Prints one line:
 * "not-aware" (the window takes no drops at all), "refused", "refused-dropped" or "accepted",
 * followed by " fetched" when the target asked for the data and " finished" when it said it
 * was done. Exits 0 unless the X protocol itself failed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static Display* dpy;
static Window source, target;
static Atom a_aware, a_enter, a_position, a_status, a_drop, a_leave, a_finished, a_selection, a_copy, a_uri_list,
    a_text, a_type_list;
static const char* uri;
static int fetched;

static void send_message(Atom type, long l1, long l2, long l3, long l4) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)source;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &e);
    XFlush(dpy);
}

static void answer_selection(XSelectionRequestEvent* req) {
    XEvent reply;
    memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = req->display;
    reply.xselection.requestor = req->requestor;
    reply.xselection.selection = req->selection;
    reply.xselection.target = req->target;
    reply.xselection.time = req->time;
    reply.xselection.property = None;
    if (req->target == a_uri_list || req->target == a_text || req->target == XA_STRING) {
        char data[4096];
        snprintf(data, sizeof data, req->target == a_uri_list ? "%s\r\n" : "%s", uri);
        Atom property = req->property != None ? req->property : req->target;
        XChangeProperty(dpy, req->requestor, property, req->target, 8, PropModeReplace, (unsigned char*)data,
                        (int)strlen(data));
        reply.xselection.property = property;
        fetched = 1;
    } else if (req->target == XInternAtom(dpy, "TARGETS", False)) {
        Atom targets[] = {a_uri_list, a_text};
        XChangeProperty(dpy, req->requestor, req->property, XA_ATOM, 32, PropModeReplace, (unsigned char*)targets, 2);
        reply.xselection.property = req->property;
    }
    XSendEvent(dpy, req->requestor, False, NoEventMask, &reply);
    XFlush(dpy);
}

/* Waits up to `seconds` for a client message of `type` from the target (answering selection
 * requests meanwhile); fills `out` and returns 1 when one came. */
static int wait_for(Atom type, double seconds, XClientMessageEvent* out) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int fd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == SelectionRequest) answer_selection(&e.xselectionrequest);
            else if (e.type == ClientMessage && e.xclient.message_type == type) {
                if (out) *out = e.xclient;
                return 1;
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        double left = seconds - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
        if (left <= 0) return 0;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {(time_t)left, (suseconds_t)((left - (time_t)left) * 1e6)};
        select(fd + 1, &set, NULL, NULL, &tv);
    }
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s WINDOW X Y URI [--force]\n", argv[0]);
        return 2;
    }
    target = (Window)strtoul(argv[1], NULL, 0);
    int x = atoi(argv[2]), y = atoi(argv[3]);
    uri = argv[4];
    int force = argc > 5 && strcmp(argv[5], "--force") == 0;
    dpy = XOpenDisplay(NULL);
    if (!dpy) return 1;
#define ATOM(var, name) var = XInternAtom(dpy, name, False)
    ATOM(a_aware, "XdndAware");
    ATOM(a_enter, "XdndEnter");
    ATOM(a_position, "XdndPosition");
    ATOM(a_status, "XdndStatus");
    ATOM(a_drop, "XdndDrop");
    ATOM(a_leave, "XdndLeave");
    ATOM(a_finished, "XdndFinished");
    ATOM(a_selection, "XdndSelection");
    ATOM(a_copy, "XdndActionCopy");
    ATOM(a_uri_list, "text/uri-list");
    ATOM(a_text, "text/plain");
    ATOM(a_type_list, "XdndTypeList");
    source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom types[] = {a_uri_list, a_text};
    XChangeProperty(dpy, source, a_type_list, XA_ATOM, 32, PropModeReplace, (unsigned char*)types, 2);
    XSetSelectionOwner(dpy, a_selection, source, CurrentTime);

    Atom actual;
    int format;
    unsigned long count = 0, rest;
    unsigned char* data = NULL;
    long version = 5;
    if (XGetWindowProperty(dpy, target, a_aware, 0, 1, False, XA_ATOM, &actual, &format, &count, &rest, &data) !=
            Success ||
        count == 0) {
        if (data) XFree(data);
        if (!force) {
            puts("not-aware");
            return 0;
        }
    } else {
        if (*(Atom*)data < (Atom)version) version = (long)*(Atom*)data;
        XFree(data);
    }

    send_message(a_enter, version << 24, (long)a_uri_list, (long)a_text, 0);
    send_message(a_position, 0, ((long)x << 16) | (y & 0xffff), CurrentTime, (long)a_copy);
    XClientMessageEvent status;
    int accepted = wait_for(a_status, 20.0, &status) && (status.data.l[1] & 1);
    const char* outcome = accepted ? "accepted" : "refused";
    if (accepted || force) {
        if (!accepted) outcome = "refused-dropped";
        send_message(a_drop, 0, CurrentTime, 0, 0);
        int finished = wait_for(a_finished, 20.0, NULL);
        printf("%s%s%s\n", outcome, fetched ? " fetched" : "", finished ? " finished" : "");
    } else {
        send_message(a_leave, 0, 0, 0, 0);
        printf("%s\n", outcome);
    }
    XCloseDisplay(dpy);
    return 0;
}
