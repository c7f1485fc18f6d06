// Public-key operations of kavelin's C API beside the same operation through direct calls of the
// backend (PSA). A kavelin key handle holds only its key material, so each kavelin call imports
// the key into the backend as a temporary key, makes one backend call and destroys the key. The
// backend side imports its key once, outside the timed loop, as a program that keeps its keys in
// the backend would: the ratio is the price of the per-call import.
//
// Aims for the ratio kavelin/backend (measured, never asserted): at most 1.10 for the RSA
// private-key operations (sign, decrypt), at most 1.25 for the elliptic-curve ones (sign,
// verify, agreement, generation). RSA verification, key parsing and RSA generation are reported
// without an aim. The argument of every pair is the key size in bits, which also picks the key.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "bench.h"
#include "kav.h"

namespace kav_bench
{
namespace
{

// Fixed keys, made once with `openssl genpkey` (PKCS#8 PEM), so that every run times the same
// RSA key. They are the input of the parse pairs and the RSA-2048, RSA-4096 and P-256 keys of the
// others.
const char kRsa2048Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDQ8pHnD11DVaop\n"
                           "Tri2/ledqX64U8xSiwOe1GodfPFwH5x/Kg8vsuiVfX372puu6xexGPWSVnhdHio3\n"
                           "eSzJKTmfjwsFF1QXH9w1nCIyFQZt/GMgjlkfw8bFOCDcAsgsSe6IZS7ZAjJvEx4r\n"
                           "zKpxaO80ROTkSAoZkff/SXWlmdRDQ80QMwHPZHUen9boAaAaCLMjB5kKAOaWVnW8\n"
                           "P2sSVUNyYuC2PCvQlnwC5JSdodHtNEe3DDdunpJMtXrVcqbzFaS0+XqEQH55yB7t\n"
                           "uBE9ChbbtolruDc9AF8whla//CsROsGYCj3/8heZl9N1WTAZ4b942M+WD8MhcFcM\n"
                           "YsuOD8MFAgMBAAECggEAFJwMhKI5FIJvW44yfYhGW5yDjYpkcbLZC1JP2jM//Et9\n"
                           "6/QZ1d5bfx1G7y/focf6CQOZe1LwodyvFNQstPXOQ30APQMRTgucNKR/Ifn9bZ1S\n"
                           "qLwpsc6lfT/9S74xgN7U+pqiXZDQKTEVTYQtPqz3RSxTeGnbpyyE7ecQxeIPtAef\n"
                           "G7mpIu17AcgCXj9qFZsvjd4aOp72ULooRUUpk8GqR0BCQcqagFRnEDpDn/PuZ6+f\n"
                           "S9lM5b280ZE1kW6glMzTIWc2TDhRyxe6S55sj0Xf2YkJ+xBFyPz6pujBbZePG6yO\n"
                           "DbZRhExPbeca/4XKZcn98GuFaq9KtaJCtSU+sLZgcQKBgQDvoRaGkycX/IRgiE6J\n"
                           "KQ67QkyWOxbPOs3Xswhn35BDcRy1BpSE2vIR7+FFEEAKlchwbD8WUqs4RwyPXswA\n"
                           "dYUs3XhqI5nyjvJ6r9bJEyQ06vRFvxQDVihBSpwJBfMhnnfTo76the0vCuZjKrxu\n"
                           "lSq6NOLbx0unNimrd7Ar0VUxlQKBgQDfOOKHWaPO11tnjWZEfkHeums6YaTMpmSr\n"
                           "Fn6H1wfjG8G621oPNzAlVs8pArEoUDPfoTCuGiIoy0tu0bL54FOcoiLfHWQfcyKn\n"
                           "Jg9zhUDk3V4ywpS+ddaOjTgole2k1sfj/lv4cr06mu3L8jpi+/jcR8s6UlEqzXdt\n"
                           "VuZpII3PsQKBgH+VJ9Yc0Oqvcpem2xGh/4rqALbX3QwWhfP7CVWsrTWLKrqjNz4J\n"
                           "CGtOaYUI4t//4YkhyPEMsMa05VYMJdd0uqQpgmwYamW/gBCcQGIsQ9G86rObyX8B\n"
                           "R0uD+tG/DjTvF2NiQipHLQIn7oQMA+lomCgt8j8LvBbZ+pOllPGvcYmFAoGBAJ1A\n"
                           "/MzvSGgZ7QmpYmdULuFSoOGzEh8eBYNFyIO355WF41fY2bwoW+GiIzS38cf9oF2l\n"
                           "t56fSHtGpHCAiD5iW2TYEArwMK27NaldNbtjH5FbpdXKoHEAoNMyB2MIJC9hI9ap\n"
                           "RW9knYxgwq9PiPRcoDfG2BPRE988eirr8kwTI/QxAoGBALVmvKBjyv0IixB5/uII\n"
                           "p5yWcwSkPLJVOgKq2tyTIkulBlgBt7rfYjWQB4acqKYZtArOFaKp+GGcvT8iT7a6\n"
                           "smntuux3ALbbMiankolA+S2uWavjzxiKMDHMLGeJRpmpJNG6ThgFjY62xcYUqkRZ\n"
                           "0nFNqEzQtLWj/gEZmDo5+jhP\n"
                           "-----END PRIVATE KEY-----\n";

const char kRsa4096Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIIJQwIBADANBgkqhkiG9w0BAQEFAASCCS0wggkpAgEAAoICAQClSIXOlcziqrzD\n"
                           "N+GG51hhFcFM5pgKAn+M8/Li41UxU+7VrwKMXNHP+cF+KeXnAgdi4WBWeyOmj2e2\n"
                           "5w3DEDDK9Ho7Et3Rn6KatXT151pl1WSLWbvwuFrQYSPB1xLGT8phE66wznxKmbQq\n"
                           "bKyoQW5/LeVnwVIlfOeBpcXJcSTaMHfDSixpitoxfjxAWWbzQ1pKj2654mtlMSEv\n"
                           "ofrm7HTFJvVJt0LkjJJejA8/2o75tAb91JvFOBFAM4v7o5DS+r1HH2tTIHPgIc4w\n"
                           "SSq5JLC54SMD49LVmiF2OxcElG0nK7Rsvw6Qsja6cUydwRkZ7XpLHZGrCbHnCbK+\n"
                           "KSwMHG2/SSGzkFPuoodBHjh1okVONXs5wAAlVJBww4opKr809Wf7k6k3WS2kr9js\n"
                           "xIobI2zqCMrWE3+4+eyIWcjutUqb5lwrQW/cLwfCV/YMs1lEgSslujCSByoWz9w0\n"
                           "TeA+W6t/2IvvL9zNitwlxw8JUtg7+sjdEhWIzC37lA2yHlIWGv/LKJRm7zbVnlzq\n"
                           "f09kNZI0O9yWWDP+5sudbS0YPZMeUTbBYOgHUpxaJ57uk7rHcjNdItw4VgLlqnCt\n"
                           "PJ0Bhu5bc3zN1t+I8unah9ViFov/ftvfaW/WXwD5ns1wWEvWT2Ovk1JzI1P2ATal\n"
                           "9CWJk7khrB4DebBDaJGwzTQhfp95/QIDAQABAoICAAKUUOhCLLYd2X/Ha7jV++pZ\n"
                           "81AOqjE/zDtIJFJ3n0D7kRbbGhRUL38KJAOixkB2ZuSbZUw8NDh5dPIlBXE1m7lT\n"
                           "GuQ4nWcT0W8OJWLgByhfLehB0H3Hdr1ZQrxX7aZUIPGmY7vFISnt36Ko2wHuMXoB\n"
                           "HpshqHVGz3sVufI0lpFkH75Xtj04akLK+Eg9zO4/bxWKSv1SJABqhZzPb5Gyf3kD\n"
                           "LGFH356e9frNP0CtGb2aWmCUNJEdmKFSnJzi9tPgD1ugiSV9NGm7RVM6FRVaFfr0\n"
                           "oT4CjGwCcYK9ldSft1tc4n4u9hx6d4Gt2nb8yDZAH0A0WC1d452aKGSw0kvnFqxW\n"
                           "1bSBfbWZ2M9a3mvLtp5Bf0NkVhYnXbfqbegZGlYpcuOeWw4JJriYZiN/NG6H1FLl\n"
                           "yDhkizeiGouuw4ntqsxqUKubMSs4KhYqi4AYwEHy94/qHQMG6iV04VBzS3jw9c/w\n"
                           "p6g1PnFp1EYMRI/ZbUg4fUeNR6oG0YaP4MeOhW61PkA3/29vn74F1KIy/UjbLT98\n"
                           "RV7uHVs5KPxRMlHL7aEMj3/FCv5u5h/t4KFhaaabsikkcoXFeDiJWpD3XmLAMZBc\n"
                           "Wq+S1WXQeYX/if+ijUOpj94d9f+Zuoa6Cp52qRgqGoK2YqmjQxufkEW/z0rn9aIm\n"
                           "64myVi4lucUlyco+vs4JAoIBAQDit3Ef4Q/KUHKvWWfR6nkJR0OtLbC4+9IqdhHp\n"
                           "+Sv4a595TpPLwB4i4L7dlUEu/eQwqkeeyJYN7hG1ISvd9G0CB4qump0LXCTLwtYI\n"
                           "hyZdyLmC9cpbOib8IdXJFlHQ1ajpf4e9Rh8WlRt4DOcDBQVBp8fM6cho4n2fL3KM\n"
                           "MQQqD9bdwqOAvFUDWSK2XzTBg3Tha0ZeSEpsd9GW9PY3y2qTgr/6+Gpnrbw3q0Ac\n"
                           "XonxwgcU6lnZ2byqcYXMvjxNETGHc6wqOc8Xxy8HMgLc+qB8K161C4FC1A2R5Djo\n"
                           "6Oi41QilK40uVmVAd0y12lDn0x3zM4kXHYliuH8mIRuv3dgFAoIBAQC6ob36gD0i\n"
                           "E5aB81mfcQ4Wm/2u1JXpBP+t9fwXrWBWBOp3LIwY6K1BYZWBWapk23k1ZikEHOdk\n"
                           "2MiKcWWNAG7RCR4C1qU+QFbdsgU7SJZakvL2GyTNv2jn31Tqzr7w5YI2rJJGTy4K\n"
                           "uhYgDG4INGuoS8/7tvhF3vOv0tAsEd6FoQ4S9nMhlxAjNFUNNo9UfjfO3uVZhz90\n"
                           "tKuQeZbqc+sC1ocNAvR9KJsO6YrJc+OOJGhcv/DiaZy/ZGKWhFFQkB5dqah1hlaU\n"
                           "RuiPuEqf58xP9rsxpBUZpAQgGRYTEl+dhZ/im0jYtQFo+pe8kABaKfHP5YFcyMvx\n"
                           "eBtsZK0wzROZAoIBAEaMAHaECO7Sc61eq7ClPn6Fn2h/BDO7oF04GkDtGSKXEquj\n"
                           "qNfI81e1CY9Xx03BEUWXZuvgzNiO0RHEvaq2SUlNYXkNgXqsdIK3IPTMYULjl95J\n"
                           "b2tNwB3KxYRqHpFWOtZVqb5a2IelZEPJ+AR3hng0pjZ8NLF2cNKc6A75nasc/KZK\n"
                           "z6facrW1Adkv7PGeXztZry7dXdM8wYowtYENGh/GmsiUjj+uzxefgTaSsGf7EUsP\n"
                           "1V+1okCDTLg2JftxMzFL7DHDhU6H23lotX1fu5qHwFOjvdg2tfZExvSqrOf+2k7T\n"
                           "K35UwfL6bHNV+MD6b6Ji0fDQbxS6Bk6uFLh31qUCggEBAJJ0AgTlRRPMkzr+n8HC\n"
                           "ke+kEXp0T/8/cPQuJ9jcsNBPoz5JstaJIAxCa3PJzTDAGWmR9XXIyLwWcahSPAJd\n"
                           "6JgYs3g+wAUNsBzgacKPv4zr68S8oDDkl4n9c0GfY67eK0SEP3T1BYhdZqdXmbDO\n"
                           "kfzLITbB6inKPygmIj2y+A+cxtKSmt4tEPjPRD7OJcOEGH854nhS7bTDYi5Je+gX\n"
                           "dsAPYIMRYpIknykgk0xqqJMOdubxqDHD9sEqIUNEKhsyPOH7FLrE5IQO8Mh3Mfgx\n"
                           "id7mGxdlTzmDv8kAZpYowOd3yHOmr49+2tBqdU//IIegiqU90DnjSEcAnWR9zHqT\n"
                           "M2ECggEBAI9NZd2Z4qr7X0PqRrQi11YJDmOJI+dE4OZXvW2YoH1TAjHfeY92Xxae\n"
                           "Nyc7wH7mNCrLXIrXN4uK/jIxzdhqPzs2ZnoQwZCpFRX+QVMKNcuEEGC58fb5b6Tr\n"
                           "Ur8fxTHpYyVMWOSwOlQhLdHjCr9kfIodgbaNXDGVp8u6H+nbpt7mOon7RoPsi9Dy\n"
                           "iMK+5HKn25fIZnmhbRXt9JYseu5AhlTznpH2z3Og2x5MLDANCeQylCc2/pM3zyca\n"
                           "Vf+u7+mVJZUPqtMDtYtN9jjGjcraKS0ViCRsK9f7MRrGKOWV8GHnW3CLoomvmdrk\n"
                           "UL64yUsav1rMH+HWKoEqEuPkkuMUxaA=\n"
                           "-----END PRIVATE KEY-----\n";

const char kP256Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbnowONHLXTdAaBny\n"
                        "2FYaV7Ot9b/9Z6H0sE0CK/ppk3WhRANCAARDldSedh/i0oFWAn2hXq9I6/Cj675C\n"
                        "jAyHy5h6IoGOKwx168N/lPHMBkDc/xZ+qZw/o6x9SupteVg3u7y6FFZQ\n"
                        "-----END PRIVATE KEY-----\n";

// One key on both sides: kavelin's private and public handles, and their raw export (PKCS#1 DER
// or the private scalar; RSAPublicKey DER or the public point) for the backend's psa_import_key.
struct Key {
    const char *name = "";
    kav_pkey *priv = nullptr;
    kav_pkey *pub = nullptr;
    Bytes priv_raw, pub_raw;
    psa_key_type_t type = 0; // the key-pair type
};

Key rsa2048, rsa4096, p256, p384, p521, x25519, p256_peer, p384_peer, p521_peer, x25519_peer;

Bytes export_raw(const kav_pkey *h, int public_only, kav_status *s)
{
    Bytes out(8192);
    size_t n = 0;
    *s = kav_pkey_export(h, public_only, out.data(), out.size(), &n);
    out.resize(*s == KAV_OK ? n : 0);
    return out;
}

// Fills k from a fresh private handle (taken over); on failure k stays unusable and the
// benchmarks that need it report the error.
void set_up(Key &k, const char *name, psa_key_type_t type, kav_status made, kav_pkey *priv)
{
    k.name = name;
    k.type = type;
    kav_status s = made;
    kav_pkey *pub = nullptr;
    if (s == KAV_OK) s = kav_pkey_public(priv, &pub);
    if (s == KAV_OK) k.priv_raw = export_raw(priv, 0, &s);
    if (s == KAV_OK) k.pub_raw = export_raw(priv, 1, &s);
    if (s != KAV_OK) {
        std::fprintf(stderr, "pkey benchmarks: set-up of the %s key failed: %s\n", name,
                     kav_status_name(s));
        kav_pkey_free(priv);
        kav_pkey_free(pub);
        return;
    }
    k.priv = priv;
    k.pub = pub;
}

void set_up_parsed(Key &k, const char *name, psa_key_type_t type, const char *pem)
{
    kav_pkey *h = nullptr;
    kav_status s = kav_pkey_parse(reinterpret_cast<const uint8_t *>(pem), std::strlen(pem), 1, &h);
    set_up(k, name, type, s, h);
}

void set_up_generated(Key &k, const char *name, psa_key_type_t type, kav_alg kind, size_t bits)
{
    kav_pkey *h = nullptr;
    kav_status s = kav_pkey_generate(kind, bits, &h);
    set_up(k, name, type, s, h);
}

void set_up_keys()
{
    const psa_key_type_t secp = PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1);
    const psa_key_type_t mont = PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_MONTGOMERY);
    set_up_parsed(rsa2048, "RSA-2048", PSA_KEY_TYPE_RSA_KEY_PAIR, kRsa2048Pem);
    set_up_parsed(rsa4096, "RSA-4096", PSA_KEY_TYPE_RSA_KEY_PAIR, kRsa4096Pem);
    set_up_parsed(p256, "P-256", secp, kP256Pem);
    set_up_generated(p384, "P-384", secp, KAV_ALG_P384, 384);
    set_up_generated(p521, "P-521", secp, KAV_ALG_P521, 521);
    set_up_generated(x25519, "X25519", mont, KAV_ALG_X25519, 0);
    set_up_generated(p256_peer, "P-256 peer", secp, KAV_ALG_P256, 256);
    set_up_generated(p384_peer, "P-384 peer", secp, KAV_ALG_P384, 384);
    set_up_generated(p521_peer, "P-521 peer", secp, KAV_ALG_P521, 521);
    set_up_generated(x25519_peer, "X25519 peer", mont, KAV_ALG_X25519, 0);
}

const Key &key_of(int64_t bits)
{
    switch (bits) {
    case 2048: return rsa2048;
    case 4096: return rsa4096;
    case 384: return p384;
    case 521: return p521;
    case 255: return x25519;
    default: return p256;
    }
}

bool usable(benchmark::State &st, const Key &k)
{
    if (k.priv) return true;
    st.SkipWithError("key set-up failed");
    return false;
}

// The digest signed with each key: SHA-256 for RSA and P-256, SHA-384 for P-384, SHA-512
// for P-521.
struct Digest {
    kav_alg kav;
    psa_algorithm_t psa;
    size_t len;
};

Digest digest_for(int64_t bits)
{
    if (bits == 384) return {KAV_ALG_SHA384, PSA_ALG_SHA_384, 48};
    if (bits == 521) return {KAV_ALG_SHA512, PSA_ALG_SHA_512, 64};
    return {KAV_ALG_SHA256, PSA_ALG_SHA_256, 32};
}

psa_algorithm_t psa_sign_alg(kav_alg scheme, psa_algorithm_t hash)
{
    switch (scheme) {
    case KAV_ALG_RSA_PKCS1V15_SIGN: return PSA_ALG_RSA_PKCS1V15_SIGN(hash);
    case KAV_ALG_RSA_PSS: return PSA_ALG_RSA_PSS(hash);
    case KAV_ALG_ECDSA_DETERMINISTIC: return PSA_ALG_DETERMINISTIC_ECDSA(hash);
    default: return PSA_ALG_ECDSA(hash);
    }
}

psa_status_t import_key(const Bytes &raw, psa_key_type_t type, psa_key_usage_t usage,
                        psa_algorithm_t alg, psa_key_id_t *id)
{
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attr, type);
    psa_set_key_usage_flags(&attr, usage);
    psa_set_key_algorithm(&attr, alg);
    *id = PSA_KEY_ID_NULL;
    psa_status_t s = psa_import_key(&attr, raw.data(), raw.size(), id);
    psa_reset_key_attributes(&attr);
    return s;
}

// ---- Signatures over a digest ---------------------------------------------------------------

void kav_sign(benchmark::State &st, kav_alg scheme)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const Digest d = digest_for(st.range(0));
    const Bytes hash = pattern(d.len, 21);
    uint8_t sig[512];
    size_t n = 0;
    for (auto _ : st) {
        if (failed(st,
                   kav_pkey_sign_hash(k.priv, scheme, d.kav, hash.data(), hash.size(), sig,
                                      sizeof sig, &n),
                   "kav_pkey_sign_hash"))
            break;
        benchmark::DoNotOptimize(sig);
    }
}

void psa_sign(benchmark::State &st, kav_alg scheme)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const Digest d = digest_for(st.range(0));
    const psa_algorithm_t alg = psa_sign_alg(scheme, d.psa);
    const Bytes hash = pattern(d.len, 21);
    uint8_t sig[512];
    size_t n = 0;
    psa_key_id_t id;
    if (failed(st, import_key(k.priv_raw, k.type, PSA_KEY_USAGE_SIGN_HASH, alg, &id),
               "psa_import_key"))
        return;
    for (auto _ : st) {
        if (failed(st, psa_sign_hash(id, alg, hash.data(), hash.size(), sig, sizeof sig, &n),
                   "psa_sign_hash"))
            break;
        benchmark::DoNotOptimize(sig);
    }
    psa_destroy_key(id);
}

// Verification with the public key, as a verifier holds it; each side checks a signature it
// made itself before the loop.
void kav_verify(benchmark::State &st, kav_alg scheme)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const Digest d = digest_for(st.range(0));
    const Bytes hash = pattern(d.len, 22);
    uint8_t sig[512];
    size_t n = 0;
    if (failed(st,
               kav_pkey_sign_hash(k.priv, scheme, d.kav, hash.data(), hash.size(), sig, sizeof sig,
                                  &n),
               "kav_pkey_sign_hash"))
        return;
    for (auto _ : st) {
        if (failed(st, kav_pkey_verify_hash(k.pub, scheme, d.kav, hash.data(), hash.size(), sig, n),
                   "kav_pkey_verify_hash"))
            break;
    }
}

void psa_verify(benchmark::State &st, kav_alg scheme)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const Digest d = digest_for(st.range(0));
    const psa_algorithm_t alg = psa_sign_alg(scheme, d.psa);
    const Bytes hash = pattern(d.len, 22);
    uint8_t sig[512];
    size_t n = 0;
    psa_key_id_t id;
    psa_status_t s = import_key(k.priv_raw, k.type, PSA_KEY_USAGE_SIGN_HASH, alg, &id);
    if (s == PSA_SUCCESS) s = psa_sign_hash(id, alg, hash.data(), hash.size(), sig, sizeof sig, &n);
    psa_destroy_key(id);
    if (s == PSA_SUCCESS)
        s = import_key(k.pub_raw, PSA_KEY_TYPE_PUBLIC_KEY_OF_KEY_PAIR(k.type),
                       PSA_KEY_USAGE_VERIFY_HASH, alg, &id);
    if (failed(st, s, "psa_import_key/psa_sign_hash")) return;
    for (auto _ : st) {
        if (failed(st, psa_verify_hash(id, alg, hash.data(), hash.size(), sig, n),
                   "psa_verify_hash"))
            break;
    }
    psa_destroy_key(id);
}

// ---- RSA-OAEP (SHA-256) decryption of a 32-byte message ---------------------------------------

void kav_oaep_decrypt(benchmark::State &st)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const Bytes msg = pattern(32, 23);
    uint8_t ct[512], pt[512];
    size_t ct_len = 0, n = 0;
    if (failed(st,
               kav_pkey_encrypt(k.pub, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, msg.data(), msg.size(), ct,
                                sizeof ct, &ct_len),
               "kav_pkey_encrypt"))
        return;
    for (auto _ : st) {
        if (failed(st,
                   kav_pkey_decrypt(k.priv, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct, ct_len, pt,
                                    sizeof pt, &n),
                   "kav_pkey_decrypt"))
            break;
        benchmark::DoNotOptimize(pt);
    }
}

void psa_oaep_decrypt(benchmark::State &st)
{
    const Key &k = key_of(st.range(0));
    if (!usable(st, k)) return;
    const psa_algorithm_t alg = PSA_ALG_RSA_OAEP(PSA_ALG_SHA_256);
    const Bytes msg = pattern(32, 23);
    uint8_t ct[512], pt[512];
    size_t ct_len = 0, n = 0;
    psa_key_id_t id;
    psa_status_t s =
        import_key(k.priv_raw, k.type, PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT, alg, &id);
    if (s == PSA_SUCCESS)
        s = psa_asymmetric_encrypt(id, alg, msg.data(), msg.size(), nullptr, 0, ct, sizeof ct,
                                   &ct_len);
    if (failed(st, s, "psa_import_key/psa_asymmetric_encrypt")) {
        psa_destroy_key(id);
        return;
    }
    for (auto _ : st) {
        if (failed(st, psa_asymmetric_decrypt(id, alg, ct, ct_len, nullptr, 0, pt, sizeof pt, &n),
                   "psa_asymmetric_decrypt"))
            break;
        benchmark::DoNotOptimize(pt);
    }
    psa_destroy_key(id);
}

// ---- Key agreement (ECDH on P-256, P-384, P-521, X25519) with a peer's public key -----------

const Key &peer_of(int64_t bits)
{
    switch (bits) {
    case 255: return x25519_peer;
    case 384: return p384_peer;
    case 521: return p521_peer;
    default: return p256_peer;
    }
}

void kav_agree(benchmark::State &st)
{
    const Key &k = key_of(st.range(0)), &peer = peer_of(st.range(0));
    if (!usable(st, k) || !usable(st, peer)) return;
    uint8_t out[66];
    size_t n = 0;
    for (auto _ : st) {
        if (failed(st, kav_pkey_agree(k.priv, peer.pub, out, sizeof out, &n), "kav_pkey_agree"))
            break;
        benchmark::DoNotOptimize(out);
    }
}

void psa_agree(benchmark::State &st)
{
    const Key &k = key_of(st.range(0)), &peer = peer_of(st.range(0));
    if (!usable(st, k) || !usable(st, peer)) return;
    uint8_t out[66];
    size_t n = 0;
    psa_key_id_t id;
    if (failed(st, import_key(k.priv_raw, k.type, PSA_KEY_USAGE_DERIVE, PSA_ALG_ECDH, &id),
               "psa_import_key"))
        return;
    for (auto _ : st) {
        if (failed(st,
                   psa_raw_key_agreement(PSA_ALG_ECDH, id, peer.pub_raw.data(), peer.pub_raw.size(),
                                         out, sizeof out, &n),
                   "psa_raw_key_agreement"))
            break;
        benchmark::DoNotOptimize(out);
    }
    psa_destroy_key(id);
}

// ---- Parsing a PKCS#8 PEM private key -------------------------------------------------------
// The backend's nearest equivalent of a parse that ends with a usable key: mbedtls_pk_parse_key,
// then mbedtls_pk_import_into_psa, and the key destroyed again. kavelin's parse also reads the
// material back out of the backend for its handle, which the backend side has no need to do, so
// the pair shows that cost and has no aim.

const char *pem_of(int64_t bits)
{
    return bits == 2048 ? kRsa2048Pem : kP256Pem;
}

void kav_parse(benchmark::State &st)
{
    const char *pem = pem_of(st.range(0));
    const size_t len = std::strlen(pem);
    for (auto _ : st) {
        kav_pkey *h = nullptr;
        kav_status s = kav_pkey_parse(reinterpret_cast<const uint8_t *>(pem), len, 1, &h);
        kav_pkey_free(h);
        if (failed(st, s, "kav_pkey_parse")) break;
    }
}

void psa_parse(benchmark::State &st)
{
    const char *pem = pem_of(st.range(0));
    const size_t len = std::strlen(pem) + 1; // the backend wants PEM text with its zero
    for (auto _ : st) {
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
        mbedtls_svc_key_id_t id = MBEDTLS_SVC_KEY_ID_INIT;
        int ret =
            mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(pem), len, nullptr, 0,
                                 mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE);
        if (ret == 0) ret = mbedtls_pk_get_psa_attributes(&pk, PSA_KEY_USAGE_SIGN_HASH, &attr);
        if (ret == 0) ret = mbedtls_pk_import_into_psa(&pk, &attr, &id);
        psa_destroy_key(id);
        psa_reset_key_attributes(&attr);
        mbedtls_pk_free(&pk);
        if (failed(st, ret, "mbedtls_pk_parse_key/mbedtls_pk_import_into_psa")) break;
    }
}

// ---- Key generation -------------------------------------------------------------------------
// A generated kavelin key is its material, so the backend side reads the new key out too.

void kav_generate(benchmark::State &st)
{
    const kav_alg kind = st.range(0) == 2048 ? KAV_ALG_RSA : KAV_ALG_P256;
    for (auto _ : st) {
        kav_pkey *h = nullptr;
        kav_status s = kav_pkey_generate(kind, st.range(0), &h);
        kav_pkey_free(h);
        if (failed(st, s, "kav_pkey_generate")) break;
    }
}

void psa_generate(benchmark::State &st)
{
    const psa_key_type_t type = st.range(0) == 2048
                                    ? PSA_KEY_TYPE_RSA_KEY_PAIR
                                    : PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1);
    Bytes out(4096);
    for (auto _ : st) {
        psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attr, type);
        psa_set_key_bits(&attr, st.range(0));
        psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_EXPORT);
        psa_key_id_t id = PSA_KEY_ID_NULL;
        size_t n = 0;
        psa_status_t s = psa_generate_key(&attr, &id);
        if (s == PSA_SUCCESS) s = psa_export_key(id, out.data(), out.size(), &n);
        psa_destroy_key(id);
        psa_reset_key_attributes(&attr);
        if (failed(st, s, "psa_generate_key/psa_export_key")) break;
        benchmark::DoNotOptimize(out.data());
    }
}

// A new elliptic-curve key pair as a party to an agreement makes it: generation, then the public
// key (the scalar multiplication that generation alone leaves out), on P-256 and X25519.

void kav_keypair(benchmark::State &st)
{
    const kav_alg kind = st.range(0) == 255 ? KAV_ALG_X25519 : KAV_ALG_P256;
    uint8_t pub[65];
    for (auto _ : st) {
        kav_pkey *h = nullptr;
        size_t n = 0;
        kav_status s = kav_pkey_generate(kind, 0, &h);
        if (s == KAV_OK) s = kav_pkey_export(h, 1, pub, sizeof pub, &n);
        kav_pkey_free(h);
        if (failed(st, s, "kav_pkey_generate/kav_pkey_export")) break;
        benchmark::DoNotOptimize(pub);
    }
}

void psa_keypair(benchmark::State &st)
{
    const psa_ecc_family_t family =
        st.range(0) == 255 ? PSA_ECC_FAMILY_MONTGOMERY : PSA_ECC_FAMILY_SECP_R1;
    uint8_t pub[65];
    for (auto _ : st) {
        psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attr, PSA_KEY_TYPE_ECC_KEY_PAIR(family));
        psa_set_key_bits(&attr, st.range(0));
        psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_EXPORT);
        psa_key_id_t id = PSA_KEY_ID_NULL;
        size_t n = 0;
        psa_status_t s = psa_generate_key(&attr, &id);
        if (s == PSA_SUCCESS) s = psa_export_public_key(id, pub, sizeof pub, &n);
        psa_destroy_key(id);
        psa_reset_key_attributes(&attr);
        if (failed(st, s, "psa_generate_key/psa_export_public_key")) break;
        benchmark::DoNotOptimize(pub);
    }
}

} // namespace

void add_pkey_pairs()
{
    set_up_keys();
    const Aim rsa_private{1.10, false}, ec{1.25, false}, none{};
    struct SignPair {
        const char *name;
        kav_alg scheme;
        std::vector<int64_t> bits;
        Aim sign_aim, verify_aim;
    };
    const SignPair schemes[] = {
        {"rsa_pkcs1v15", KAV_ALG_RSA_PKCS1V15_SIGN, {2048, 4096}, rsa_private, none},
        {"rsa_pss", KAV_ALG_RSA_PSS, {2048}, rsa_private, none},
        {"ecdsa", KAV_ALG_ECDSA, {256, 384, 521}, ec, ec},
        {"ecdsa_det", KAV_ALG_ECDSA_DETERMINISTIC, {256}, ec, ec},
    };
    for (const SignPair &p : schemes) {
        const kav_alg scheme = p.scheme;
        add_pair(
            std::string(p.name) + "_sign", [scheme](benchmark::State &st) { kav_sign(st, scheme); },
            [scheme](benchmark::State &st) { psa_sign(st, scheme); }, p.bits, p.sign_aim);
        add_pair(
            std::string(p.name) + "_verify",
            [scheme](benchmark::State &st) { kav_verify(st, scheme); },
            [scheme](benchmark::State &st) { psa_verify(st, scheme); }, p.bits, p.verify_aim);
    }
    add_pair("rsa_oaep_decrypt", kav_oaep_decrypt, psa_oaep_decrypt, {2048}, rsa_private);
    add_pair("ecdh_agree", kav_agree, psa_agree, {256, 384, 521}, ec);
    add_pair("x25519_agree", kav_agree, psa_agree, {255}, ec);
    add_pair("rsa_parse_pem", kav_parse, psa_parse, {2048}, none);
    add_pair("ec_parse_pem", kav_parse, psa_parse, {256}, none);
    add_pair("ec_generate", kav_generate, psa_generate, {256}, ec);
    add_pair("ec_keypair", kav_keypair, psa_keypair, {256, 255}, ec);
    // RSA generation takes long and varies from key to key (the search for primes): a few fixed
    // runs, for the order of magnitude only.
    PairRuns rsa_gen = add_pair("rsa_generate", kav_generate, psa_generate, {2048}, none);
    for (auto *b : {rsa_gen.kavelin, rsa_gen.backend})
        b->Iterations(5)->Repetitions(5);
}

} // namespace kav_bench
