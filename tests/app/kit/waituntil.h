#pragma once

// Runs the event loop until the condition holds or the time is up; true
// when it holds. GUI thread.

#include <functional>

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
