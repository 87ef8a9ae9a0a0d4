#pragma once
// Interrupted (Ctrl-C, a terminal closed, kill): the hidden files of the saves
// under way go, then the process ends as the signal would have ended it.

// Installs the clean-up for SIGINT, SIGTERM and SIGHUP (not for a signal
// ignored when the process started, as nohup leaves it).
void CleanUpOnSignals();
