#!/usr/bin/env bash
# Runs a test program under an Xvfb of its own, with private XDG folders.
source "$(dirname "$0")/../e2e/lib.sh"
e2e_setup_dirs
e2e_start_xvfb 640x480x24 || exit 1
"$@"
