/* string.h for the DOS build of the stub: the system's own does not build for real mode.
   The functions are in libc.cpp. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memcpy(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
size_t strlen(const char* text);
char* strcpy(char* destination, const char* source);
int strcmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif
