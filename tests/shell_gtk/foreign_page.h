#pragma once
// The driver's check of a document from elsewhere in a program window (see foreign_page.cpp).
#include "platform/shell/gtk/gtk_shell.h"
#include "tests/shell_gtk/checks.h"

namespace ori::driver {

// Records "foreign-blind" and "foreign-refused". Call from a worker thread while the shell runs.
void check_foreign_document(shell::GtkShell& shell, Checks& checks);

}  // namespace ori::driver
