// Every case meets the library as loaded, also when all run in one process.
#include "support/FreshLibraryAfterEachCase.h"
