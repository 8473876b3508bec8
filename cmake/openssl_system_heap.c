/* Preloaded into the sanitized tests' interpreter after the sanitizer's runtime: it hands
 * libcrypto's heap back to the C library's allocator. libcrypto is not instrumented, so the
 * sanitizer never checked its own reads of its blocks, but every one of its allocations still went
 * through the sanitizer's allocator and quarantine: a 600,000-round key derivation allocates and
 * frees a MAC context each round, and took five times as long there as the derivation itself. The
 * instrumented units reach libcrypto's blocks only through its functions, as opaque handles (the
 * crypto wrapper is plain), so what the sanitizers watch is unchanged. The switch is only possible
 * before libcrypto's first allocation; a process where it comes too late stops at once rather
 * than run mixed. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <openssl/crypto.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

static void *system_malloc(size_t size, const char *file, int line) {
  (void)file, (void)line;
  return __libc_malloc(size);
}

static void *system_realloc(void *block, size_t size, const char *file, int line) {
  (void)file, (void)line;
  return __libc_realloc(block, size);
}

static void system_free(void *block, const char *file, int line) {
  (void)file, (void)line;
  __libc_free(block);
}

__attribute__((constructor)) static void hand_libcrypto_to_the_system_heap(void) {
  if (!CRYPTO_set_mem_functions(system_malloc, system_realloc, system_free)) {
    fputs("openssl_system_heap: libcrypto allocated before it was preloaded\n", stderr);
    abort();
  }
}
