#pragma once

// The library is built with hidden visibility; only what carries this mark is
// exported from libDrovana.
#define DROVANA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define DROVANA_EXTERN_C extern "C"
#else
#define DROVANA_EXTERN_C
#endif

#define DROVANA_C_API DROVANA_EXTERN_C DROVANA_EXPORT
