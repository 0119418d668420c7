// The few C library functions the stub calls, and those the compiler calls for block moves
// and fills. DS = ES, the direction flag clear.
#include <stddef.h>
#include <string.h>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t count) {
    void* d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

size_t strlen(const char* text) {
    const char* end = text;
    while (*end != 0) ++end;
    return static_cast<size_t>(end - text);
}

char* strcpy(char* destination, const char* source) {
    char* d = destination;
    while ((*d++ = *source++) != 0) {
    }
    return destination;
}

int strcmp(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == 0) return 0;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int memcmp(const void* a, const void* b, size_t count) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; count != 0; --count, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

}  // extern "C"
