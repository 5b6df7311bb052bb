#pragma once

/* The exported C interface of libDrovana. Usable from C and C++; every
   function runs on the caller's thread. */

#include "sti/Export.h"

/* Sets the folder of the application's data (a NUL-terminated UTF-8 path). */
DROVANA_C_API void SMSetAppDataDir(const char* path);

/* Ends the library: destroys its process-wide objects in their teardown
   order. */
DROVANA_C_API void Finalize(void);
