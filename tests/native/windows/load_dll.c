/* Loads kavelin's Windows DLL as another program would, and uses it through its export table
 * alone: the library starts, names its random source, draws random bytes and computes a digest
 * (SHA-256 of "abc", the example of FIPS 180-2). The backend's names must not be reachable.
 * tools/cross-windows runs it under Wine, beside a stand-in R.dll (no R routine is called).
 * Exits 0 when all holds, and prints what did not. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "kav.h"

typedef kav_status (*init_fn)(void);
typedef const char *(*name_fn)(void);
typedef kav_status (*random_fn)(uint8_t *, size_t);
typedef kav_status (*hash_fn)(kav_alg, const uint8_t *, size_t, uint8_t *, size_t, size_t *);

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("load_dll: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: load_dll PATH-TO-kavelin.dll\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        printf("load_dll: cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    init_fn init = (init_fn)(void (*)(void))GetProcAddress(dll, "kav_init");
    name_fn source = (name_fn)(void (*)(void))GetProcAddress(dll, "kav_int_random_backend");
    random_fn random = (random_fn)(void (*)(void))GetProcAddress(dll, "kav_random_bytes");
    hash_fn hash = (hash_fn)(void (*)(void))GetProcAddress(dll, "kav_hash_compute");
    if (init == NULL || source == NULL || random == NULL || hash == NULL) {
        printf("load_dll: a kav_* function is not exported\n");
        return 1;
    }
    check(GetProcAddress(dll, "R_init_kavelin") != NULL, "R_init_kavelin is not exported");
    check(GetProcAddress(dll, "psa_crypto_init") == NULL,
          "the backend's psa_crypto_init is exported");
    check(GetProcAddress(dll, "mbedtls_platform_zeroize") == NULL,
          "the backend's mbedtls_platform_zeroize is exported");

    check(init() == KAV_OK, "kav_init failed");
    check(strcmp(source(), "rand_s") == 0, "the random source is not rand_s");
    printf("load_dll: random_backend %s\n", source());

    uint8_t bytes[64] = {0}, zero[64] = {0};
    check(random(bytes, sizeof bytes) == KAV_OK, "kav_random_bytes failed");
    check(memcmp(bytes, zero, sizeof bytes) != 0, "kav_random_bytes gave zeros");

    static const uint8_t want[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                     0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                     0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                     0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    uint8_t digest[32];
    size_t len = 0;
    check(hash(KAV_ALG_SHA256, (const uint8_t *)"abc", 3, digest, sizeof digest, &len) == KAV_OK &&
              len == 32 && memcmp(digest, want, 32) == 0,
          "SHA-256 of \"abc\" is not the published digest");

    FreeLibrary(dll);
    if (failures == 0) printf("load_dll: ok\n");
    return failures == 0 ? 0 : 1;
}
