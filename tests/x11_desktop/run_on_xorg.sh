#!/usr/bin/env bash
# Runs a test program on a private Xorg session with two monitors and private buses (no window
# manager: the program starts one where it wants one).
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
e2e_setup_dirs
x11_start_xorg
x11_two_monitors
x11_start_buses
"$@"
