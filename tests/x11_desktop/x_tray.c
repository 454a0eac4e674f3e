/* A system tray for the tray test, as a panel provides one: it owns the screen's
 * _NET_SYSTEM_TRAY_S selection, announces itself (MANAGER), and keeps the icon that asks to dock
 * (SYSTEM_TRAY_REQUEST_DOCK) embedded by XEmbed in a 32x32 window of its own at a fixed place.
 * Prints "ready" once it owns the selection, "docked 0x..." for every dock request and "shown" /
 * "hidden" as the docked icon is mapped and unmapped; ends when its standard input closes.
 * Arguments: X Y (where the icon is kept).
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kSize = 32, kRequestDock = 0, kEmbeddedNotify = 0 };

int main(int argc, char** argv) {
    int x = argc > 2 ? atoi(argv[1]) : 100, y = argc > 2 ? atoi(argv[2]) : 100;
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "x_tray: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
    Atom selection = XInternAtom(dpy, name, False);
    Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom xembed = XInternAtom(dpy, "_XEMBED", False);

    /* Override-redirect, so that no window manager moves it. */
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(dpy, screen);
    Window tray = XCreateWindow(dpy, root, x, y, kSize, kSize, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
    XSelectInput(dpy, tray, SubstructureNotifyMask);
    long horizontal = 0;
    XChangeProperty(dpy, tray, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char*)&horizontal, 1);
    XMapRaised(dpy, tray);
    XSetSelectionOwner(dpy, selection, tray, CurrentTime);
    if (XGetSelectionOwner(dpy, selection) != tray) {
        fprintf(stderr, "x_tray: another tray owns %s\n", name);
        return 1;
    }
    XEvent manager;
    memset(&manager, 0, sizeof manager);
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = (long)selection;
    manager.xclient.data.l[2] = (long)tray;
    XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
    XSync(dpy, False);
    printf("ready\n");
    fflush(stdout);

    struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == kRequestDock) {
                Window icon = (Window)e.xclient.data.l[2];
                XReparentWindow(dpy, icon, tray, 0, 0);
                XResizeWindow(dpy, icon, kSize, kSize);
                XMapRaised(dpy, icon);
                XEvent notify;
                memset(&notify, 0, sizeof notify);
                notify.xclient.type = ClientMessage;
                notify.xclient.window = icon;
                notify.xclient.message_type = xembed;
                notify.xclient.format = 32;
                notify.xclient.data.l[0] = CurrentTime;
                notify.xclient.data.l[1] = kEmbeddedNotify;
                notify.xclient.data.l[3] = (long)tray;
                XSendEvent(dpy, icon, False, NoEventMask, &notify);
                XSync(dpy, False);
                printf("docked 0x%lx\n", (unsigned long)icon);
            } else if (e.type == MapNotify && e.xmap.window != tray) {
                printf("shown\n");
            } else if (e.type == UnmapNotify && e.xunmap.window != tray) {
                printf("hidden\n");
            }
            fflush(stdout);
        }
        if (poll(fds, 2, -1) < 0) break;
        if (fds[1].revents) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
