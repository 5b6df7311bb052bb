#pragma once

// Runs the event loop until the condition holds or the time is up; true
// when it holds. GUI thread. The default bound is generous: a loaded
// machine may take many seconds for what an idle one does at once, and a
// condition that holds returns at once anyway.

#include <functional>
#include <sys/types.h>

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000);

// Whether the process is stopped (SIGSTOP) within the time: a signal stops
// it a moment after it is sent. False at once when it is gone.
bool WaitUntilStopped(pid_t pid, int timeoutMs = 30000);
