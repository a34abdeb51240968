// Deferred interruption: SIGINT and SIGTERM only record that they came, so that a program ends
// its command the way a failure ends it (the undo journal restores the image) instead of dying
// half way through a write. Long loops ask cli_interrupted() between steps.
#pragma once

// Installs the handlers (SIGINT, SIGTERM; SIGHUP too when `hangup`).
void cli_interrupt_install(bool hangup = true);
// The signal that came, 0 when none.
int cli_interrupted();
// "interrupted by SIGINT"
const char* cli_interrupt_text();
