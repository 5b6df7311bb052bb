#pragma once

// Test-only: the environment's DROVANA_TEST_CRASH_AT names a step at which
// the program ends at once (exit status 137), as a crash or a power cut
// would end it there, so that the end-to-end tests can restart it and read
// what it finds. It says "<CrashPointForTests> STEP" on stderr first.
void CrashPointForTests(const char* step);

// Test-only: the environment's DROVANA_TEST_PAUSE_AT names a step at which
// the program goes no further, as a slow disk or a busy machine holds it
// there, until a line arrives on its standard input (or that closes). It
// says "<PausePointForTests> STEP" on stderr first.
void PausePointForTests(const char* step);
