#!/usr/bin/python3
# tests/native/vectors/rsa/make-keys.py DIR
# Writes RSA private keys (PKCS#1 PEM) with primes of different sizes, and one with a public
# exponent of 2^64 + 1, for the native tests.
import math, subprocess, sys
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s

def prime(bits, e):
    while True:
        p = int(subprocess.check_output(["openssl", "prime", "-generate", "-bits", str(bits)]))
        if math.gcd(p - 1, e) == 1:
            return p

def key(pbits, qbits, e):
    while True:
        p, q = prime(pbits, e), prime(qbits, e)
        if (p * q).bit_length() == pbits + qbits:
            break
    d = pow(e, -1, math.lcm(p - 1, q - 1))
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                 rsa.RSAPublicNumbers(e, p * q)).private_key()

out = sys.argv[1]
for name, pbits, qbits, e in [("rsa2048-e3-p1368-q680", 1368, 680, 3),
                              ("rsa2048-p512-q1536", 512, 1536, 65537),
                              ("rsa4096-p3072-q1024", 3072, 1024, 65537),
                              ("rsa2048-e2p64p1", 1024, 1024, 2**64 + 1)]:
    pem = key(pbits, qbits, e).private_bytes(s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL,
                                             s.NoEncryption())
    open(f"{out}/{name}.pem", "wb").write(pem)
