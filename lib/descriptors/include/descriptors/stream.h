#ifndef DESCRIPTORS_STREAM_H
#define DESCRIPTORS_STREAM_H

/* fopen(3), its descriptor close-on-exec: for the C sources as well. */

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE* descriptors_open_stream(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif

#endif
