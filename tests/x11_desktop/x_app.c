/* Another program's window, for the desktop tests: maps one top-level window and then follows
 * commands on standard input, one per line, asking the window manager as a real application
 * would (EWMH client messages):
 *   fullscreen | unfullscreen        _NET_WM_STATE_FULLSCREEN on or off
 *   minimize                         iconify (WM_CHANGE_STATE)
 *   restore                          map again and activate
 *   desktop N                        move to workspace N (_NET_WM_DESKTOP)
 *   move X Y W H                     move and resize
 *   fullscreen-of WID                ask full screen for another client's window (by id, hex or decimal)
 *   minimize-of WID                  iconify another client's window
 *   quit                             destroy the window and exit
 * Prints "window 0x..." once the window is mapped, and "done CMD" after each command was sent.
 * Arguments: [--class NAME] [--geometry WxH+X+Y] [--type dock] [--override-redirect 1]
 * (an override-redirect window bypasses the window manager, as full-screen games and screen
 * lockers do; the window-manager commands then do nothing)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display* dpy;

static void send_to_root(Window w, const char* type, long a0, long a1, long a2) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, type, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    e.xclient.data.l[3] = 1; /* source: an application */
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
}

static void set_fullscreen(Window w, int on) {
    send_to_root(w, "_NET_WM_STATE", on ? 1 : 0, (long)XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False), 0);
}

static void minimize(Window w) { send_to_root(w, "WM_CHANGE_STATE", IconicState, 0, 0); }

int main(int argc, char** argv) {
    const char* cls = "OriTestApp";
    const char* type = NULL;
    int override_redirect = 0;
    unsigned width = 640, height = 480;
    int x = 100, y = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--class")) cls = argv[i + 1];
        else if (!strcmp(argv[i], "--geometry")) XParseGeometry(argv[i + 1], &x, &y, &width, &height);
        else if (!strcmp(argv[i], "--type")) type = argv[i + 1];
        else if (!strcmp(argv[i], "--override-redirect")) override_redirect = atoi(argv[i + 1]) != 0;
    }
    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "x_app: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(dpy);
    Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), x, y, width, height, 0, BlackPixel(dpy, screen),
                                   WhitePixel(dpy, screen));
    if (override_redirect) {
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &attributes);
    }
    XClassHint hint = {(char*)"ori-test-app", (char*)cls};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, cls);
    XSizeHints size = {0};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = (int)width;
    size.height = (int)height;
    XSetWMNormalHints(dpy, w, &size);
    if (type && !strcmp(type, "dock")) {
        Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        (unsigned char*)&dock, 1);
    }
    XSelectInput(dpy, w, StructureNotifyMask);
    XMapWindow(dpy, w);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify) break;
    }
    printf("window 0x%lx\n", (unsigned long)w);
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        unsigned long other = 0;
        int n = 0, mx, my, mw, mh;
        if (!strcmp(line, "fullscreen")) set_fullscreen(w, 1);
        else if (!strcmp(line, "unfullscreen")) set_fullscreen(w, 0);
        else if (!strcmp(line, "minimize")) minimize(w);
        else if (!strcmp(line, "restore")) {
            XMapWindow(dpy, w);
            send_to_root(w, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0);
        } else if (sscanf(line, "desktop %d", &n) == 1) send_to_root(w, "_NET_WM_DESKTOP", n, 1, 0);
        else if (sscanf(line, "move %d %d %d %d", &mx, &my, &mw, &mh) == 4) XMoveResizeWindow(dpy, w, mx, my, mw, mh);
        else if (sscanf(line, "fullscreen-of %li", (long*)&other) == 1) set_fullscreen((Window)other, 1);
        else if (sscanf(line, "minimize-of %li", (long*)&other) == 1) minimize((Window)other);
        else if (!strcmp(line, "quit")) break;
        else {
            printf("unknown %s\n", line);
            fflush(stdout);
            continue;
        }
        XSync(dpy, False);
        printf("done %s\n", line);
        fflush(stdout);
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return 0;
}
