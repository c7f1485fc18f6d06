// The formats layer: Base64 against RFC 4648 and the openssl command, PEM blocks as the openssl
// command and Python accept them, and OpenSSH keys made by ssh-keygen (the published files of
// python3-cryptography-vectors and keys made here) and by Python's cryptography, read as the
// PKCS#1 and PKCS#8 forms those peers convert them to.
#include <cstring>
#include <memory>

#include "../../src/formats/formats.h"
#include "support.h"

using namespace kavtest;

namespace
{

class Formats : public KavTest
{
};

// ---- Helpers ----------------------------------------------------------------------------------

struct FreeKey {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using Key = std::unique_ptr<kav_pkey, FreeKey>;

std::string b64(const Bytes &in, unsigned flags)
{
    std::string out(kav_int_b64_encoded_len(in.size(), flags) + 1, '\0');
    size_t len = 0;
    EXPECT_EQ(kav_int_b64_encode(in.data(), in.size(), flags, reinterpret_cast<uint8_t *>(&out[0]),
                                 out.size(), &len),
              KAV_OK);
    out.resize(len);
    return out;
}

// Decodes text; the status, and the fault in *fault.
kav_status unb64(const std::string &text, unsigned flags, Bytes *out, kav_int_fmt_fault *fault)
{
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text.data());
    const size_t need = kav_int_b64_decoded_len(in, text.size(), flags);
    out->assign(need + 1, 0xAA);
    size_t len = 99;
    const kav_status st =
        kav_int_b64_decode(in, text.size(), flags, out->data(), out->size(), &len, fault);
    if (st != KAV_OK) {
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(all(out->data(), need, 0)) << "a refused text leaves the output wiped";
    }
    out->resize(st == KAV_OK ? len : 0);
    return st;
}

#ifndef _WIN32
// Text files in a scratch directory.
void put(const Scratch &s, const std::string &name, const std::string &text)
{
    s.put(name, bytes_of(text));
    s.ok("chmod 600 " + name);
}
std::string get(const Scratch &s, const std::string &name)
{
    const Bytes b = s.get(name);
    return std::string(b.begin(), b.end());
}

bool have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

Key parse_key(const std::string &text, int private_key)
{
    kav_pkey *k = nullptr;
    const kav_status st = kav_pkey_parse(reinterpret_cast<const uint8_t *>(text.data()),
                                         text.size(), private_key, &k);
    EXPECT_EQ(st, KAV_OK) << kav_status_name(st);
    return Key(k);
}
#endif

using KeyReader = kav_status (*)(const uint8_t *, size_t, int, kav_pkey **, kav_int_fmt_fault *);

// Reads a key with one of the readers; a failure must leave the handle null.
kav_status read_with(KeyReader reader, const std::string &text, int private_key, Key *key,
                     kav_int_fmt_fault *fault)
{
    kav_pkey *k = nullptr;
    const kav_status st =
        reader(reinterpret_cast<const uint8_t *>(text.data()), text.size(), private_key, &k, fault);
    if (st != KAV_OK) {
        EXPECT_EQ(k, nullptr);
    }
    key->reset(k);
    return st;
}

kav_status openssh(const std::string &text, int private_key, Key *key,
                   kav_int_fmt_fault *fault = nullptr)
{
    return read_with(kav_int_openssh_parse, text, private_key, key, fault);
}

kav_status ssh_line(const std::string &text, int private_key, Key *key,
                    kav_int_fmt_fault *fault = nullptr)
{
    return read_with(kav_int_ssh_line_parse, text, private_key, key, fault);
}

// Same key: the same raw export (private or public part).
void expect_same_key(const kav_pkey *a, const kav_pkey *b, int public_only)
{
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(to_hex(export_raw(a, public_only)), to_hex(export_raw(b, public_only)));
}

// The binary of an OpenSSH private key file, and the file of a binary.
Bytes openssh_binary(const std::string &text)
{
    kav_int_pem_block block;
    EXPECT_EQ(kav_int_pem_find(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0,
                               "OPENSSH PRIVATE KEY", &block, nullptr),
              KAV_OK);
    Bytes out(kav_int_b64_decoded_len(block.body, block.body_len, KAV_B64_WHITESPACE));
    size_t len = 0;
    EXPECT_EQ(kav_int_pem_decode(&block, out.data(), out.size(), &len, nullptr), KAV_OK);
    out.resize(len);
    return out;
}

std::string openssh_file(const Bytes &bin)
{
    std::string body = b64(bin, KAV_B64_PAD);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < body.size(); i += 70)
        text += body.substr(i, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

// SSH wire pieces, for files built by hand.
void put_u32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put_str(Bytes &b, const Bytes &s)
{
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
void put_str(Bytes &b, const std::string &s)
{
    put_str(b, bytes_of(s));
}

// An openssh-key-v1 binary around a public blob and the key fields of a private section.
Bytes openssh_build(const Bytes &pub, const std::string &type, const Bytes &fields,
                    uint32_t count = 1, uint32_t check2 = 0x01020304)
{
    Bytes sec;
    put_u32(sec, 0x01020304);
    put_u32(sec, check2);
    put_str(sec, type);
    sec.insert(sec.end(), fields.begin(), fields.end());
    put_str(sec, std::string("comment"));
    for (uint8_t i = 1; sec.size() % 8 != 0; i++)
        sec.push_back(i);
    Bytes b = bytes_of(std::string("openssh-key-v1", 15));
    put_str(b, std::string("none"));
    put_str(b, std::string("none"));
    put_str(b, Bytes());
    put_u32(b, count);
    put_str(b, pub);
    put_str(b, sec);
    return b;
}

const std::string kOpenSSH = "asymmetric/OpenSSH/";

// ---- Base64 -------------------------------------------------------------------------------------

TEST_F(Formats, Base64Rfc4648VectorsBothAlphabets)
{
    // RFC 4648 section 10.
    const std::pair<const char *, const char *> rfc[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &v : rfc) {
        const Bytes plain = bytes_of(v.first);
        const std::string enc = v.second;
        std::string unpadded = enc;
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        EXPECT_EQ(b64(plain, KAV_B64_PAD), enc);
        EXPECT_EQ(b64(plain, KAV_B64_URL), unpadded);
        for (auto [text, flags] :
             {std::pair{enc, 0u}, std::pair{unpadded, KAV_B64_URL}, std::pair{enc, KAV_B64_URL}}) {
            Bytes out;
            EXPECT_EQ(unb64(text, flags, &out, nullptr), KAV_OK) << text;
            EXPECT_EQ(out, plain) << text;
        }
    }
    // The alphabets differ in their last two characters (RFC 4648 sections 4 and 5).
    EXPECT_EQ(b64({0xfb, 0xff, 0xbf}, KAV_B64_PAD), "+/+/");
    EXPECT_EQ(b64({0xfb, 0xff, 0xbf}, KAV_B64_URL), "-_-_");
}

#ifndef _WIN32 // the peers run through a POSIX shell
TEST_F(Formats, Base64MatchesTheOpensslCommandForEveryLength)
{
    if (!have("openssl")) GTEST_SKIP() << "no openssl command";
    Scratch s;
    std::mt19937 rng(7);
    Bytes data(200);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    std::string in(data.begin(), data.end());
    for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 47, 48, 49, 100, 199, 200}) {
        put(s, "in", in.substr(0, n));
        std::string peer = s.ok("openssl base64 -A -in in");
        Bytes part(data.begin(), data.begin() + static_cast<long>(n));
        EXPECT_EQ(b64(part, KAV_B64_PAD), peer) << n;
        Bytes back;
        EXPECT_EQ(unb64(peer, 0, &back, nullptr), KAV_OK);
        EXPECT_EQ(back, part);
    }
}

#endif

TEST_F(Formats, Base64RefusesEverythingButTheCanonicalEncoding)
{
    struct Case {
        const char *text;
        unsigned flags;
        int reason;
        size_t at;
        uint8_t byte;
    };
    const Case cases[] = {
        {"Zm9=YmFy", 0, KAV_FMT_B64_BAD_CHAR, 4, '='},
        {"Zm9vYg=", 0, KAV_FMT_B64_PAD_INCOMPLETE, 0, 0},
        {"Zm9vYg=", KAV_B64_URL, KAV_FMT_B64_PAD_INCOMPLETE, 0, 0},
        {"Zm9vY===", 0, KAV_FMT_B64_BAD_CHAR, 6, '='},
        {"=", 0, KAV_FMT_B64_PAD_INCOMPLETE, 0, 0},
        {"Zg", 0, KAV_FMT_B64_NOT_PADDED, 0, 0},
        {"Zm9vY", KAV_B64_URL, KAV_FMT_B64_LONE_CHAR, 0, 0},
        {"Zm9vY=", 0, KAV_FMT_B64_LONE_CHAR, 0, 0},
        {"Zh==", 0, KAV_FMT_B64_TRAILING_BITS, 0, 0},
        {"Zm9vYh", KAV_B64_URL, KAV_FMT_B64_TRAILING_BITS, 0, 0},
        {"Zm9vYmG=", 0, KAV_FMT_B64_TRAILING_BITS, 0, 0},
        {"Zm 9v", 0, KAV_FMT_B64_BAD_CHAR, 3, ' '},
        {"Zm9\tv", 0, KAV_FMT_B64_BAD_CHAR, 4, '\t'},
        {"Zm9v\nYmFy", 0, KAV_FMT_B64_BAD_CHAR, 5, '\n'},
        {"Zm9v\rYmFy", KAV_B64_LINEBREAKS, KAV_FMT_B64_BAD_CHAR, 5, '\r'},
        {"Zm\n9v\r\nY mFy", KAV_B64_LINEBREAKS, KAV_FMT_B64_BAD_CHAR, 6, ' '},
        {"-_-_", 0, KAV_FMT_B64_BAD_CHAR, 1, '-'},
        {"+/+/", KAV_B64_URL, KAV_FMT_B64_BAD_CHAR, 1, '+'},
        {"Zm9vYmF\xff", 0, KAV_FMT_B64_BAD_CHAR, 8, 0xff},
        {"\x80\x80\x80\x80", 0, KAV_FMT_B64_BAD_CHAR, 1, 0x80},
    };
    for (const Case &c : cases) {
        Bytes out;
        kav_int_fmt_fault f;
        EXPECT_EQ(unb64(c.text, c.flags, &out, &f), KAV_ERR_INVALID_ARGUMENT) << c.text;
        EXPECT_EQ(f.reason, c.reason) << c.text;
        EXPECT_EQ(f.at, c.at) << c.text;
        EXPECT_EQ(f.byte, c.byte) << c.text;
    }
    // Controls: what the flags allow.
    const std::pair<const char *, unsigned> fine[] = {
        {"Zm9vYmE9", 0},
        {"Zm9v\r\nYmFy\n", KAV_B64_LINEBREAKS},
        {"Zm9v\nYmE=\n", KAV_B64_LINEBREAKS},
        {" Zm9v \r\n\tYmFy \n", KAV_B64_WHITESPACE},
        {"Zm9vYmE", KAV_B64_URL},
    };
    for (const auto &[text, flags] : fine) {
        Bytes out;
        EXPECT_EQ(unb64(text, flags, &out, nullptr), KAV_OK) << text;
    }
}

TEST_F(Formats, Base64ArgumentsAndLengths)
{
    uint8_t out[8];
    size_t len = 5;
    EXPECT_EQ(kav_int_b64_encode(nullptr, 1, 0, out, sizeof out, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kav_int_b64_encode(out, 3, 0, nullptr, 4, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_b64_encode(out, 4, KAV_B64_PAD, out, 7, &len), KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(kav_int_b64_encoded_len(SIZE_MAX, 0), 0u);
    EXPECT_EQ(kav_int_b64_decode(reinterpret_cast<const uint8_t *>("Zm9vYmFy"), 8, 0, out, 5, &len,
                                 nullptr),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(kav_int_b64_decode(reinterpret_cast<const uint8_t *>("Zm9v"), 4, 0, nullptr, 3, &len,
                                 nullptr),
              KAV_ERR_INVALID_ARGUMENT);
}

TEST_F(Formats, Base64LargeInputRoundTripsWithLineBreaks)
{
    std::mt19937 rng(11);
    Bytes data(300001);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    const std::string text = b64(data, KAV_B64_PAD);
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 64)
        wrapped += text.substr(i, 64) + (i % 128 == 0 ? "\r\n" : "\n");
    Bytes back;
    ASSERT_EQ(unb64(text, 0, &back, nullptr), KAV_OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(unb64(wrapped, KAV_B64_LINEBREAKS, &back, nullptr), KAV_OK);
    EXPECT_EQ(back, data);
}

// ---- PEM blocks ---------------------------------------------------------------------------------

std::string label_of(const kav_int_pem_block &b)
{
    return std::string(reinterpret_cast<const char *>(b.label), b.label_len);
}

TEST_F(Formats, PemBlockAmidTextWithCrLfAndTrailingBlanks)
{
    const std::string text =
        "Subject: a key\r\n"
        "  -----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"
        "-----BEGIN PUBLIC KEY----- \t\r\n"
        "Zm9v \r\n"
        "YmFy\t\r\n"
        "-----END PUBLIC KEY-----   \r\n"
        "trailing text\n";
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text.data());
    kav_int_pem_block b;
    ASSERT_EQ(kav_int_pem_find(in, text.size(), 0, "PUBLIC KEY", &b, nullptr), KAV_OK);
    EXPECT_EQ(label_of(b), "PUBLIC KEY");
    EXPECT_EQ(b.headers_len, 0u);
    Bytes der(kav_int_b64_decoded_len(b.body, b.body_len, KAV_B64_WHITESPACE));
    size_t len = 0;
    ASSERT_EQ(kav_int_pem_decode(&b, der.data(), der.size(), &len, nullptr), KAV_OK);
    EXPECT_EQ(std::string(der.begin(), der.begin() + static_cast<long>(len)), "foobar");
    // Any label: the first block; and the next one after it.
    ASSERT_EQ(kav_int_pem_find(in, text.size(), 0, nullptr, &b, nullptr), KAV_OK);
    EXPECT_EQ(label_of(b), "CERTIFICATE");
    ASSERT_EQ(kav_int_pem_find(in, text.size(), b.end, nullptr, &b, nullptr), KAV_OK);
    EXPECT_EQ(label_of(b), "PUBLIC KEY");
    kav_int_fmt_fault f;
    EXPECT_EQ(kav_int_pem_find(in, text.size(), b.end, nullptr, &b, &f), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(f.reason, KAV_FMT_NO_BLOCK);
}

TEST_F(Formats, PemBeginWithoutEndIsPassedOverAndWrongEndRefused)
{
    const std::string text = "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                             "-----BEGIN PRIVATE KEY-----\nZm9v\n-----END PRIVATE KEY-----\n";
    kav_int_pem_block b;
    ASSERT_EQ(kav_int_pem_find(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0,
                               "PRIVATE KEY", &b, nullptr),
              KAV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.body), b.body_len), "Zm9v\n");
    for (const std::string bad : {"-----BEGIN PRIVATE KEY-----\nZm9v\n-----END PUBLIC KEY-----\n",
                                  "-----BEGIN PRIVATE KEY-----\nZm9v\n", "Zm9v", ""}) {
        kav_int_fmt_fault f;
        EXPECT_EQ(kav_int_pem_find(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), 0,
                                   "PRIVATE KEY", &b, &f),
                  KAV_ERR_INVALID_ARGUMENT)
            << bad;
        EXPECT_EQ(f.reason, KAV_FMT_NO_BLOCK);
    }
}

TEST_F(Formats, PemHeadersOfATraditionalEncryptedKey)
{
    // Written by OpenSSL with a DES-EDE3-CBC passphrase (python3-cryptography-vectors).
    const std::string text =
        read_file(pyvectors("asymmetric/Traditional_OpenSSL_Serialization/key1.pem"));
    kav_int_pem_block b;
    ASSERT_EQ(kav_int_pem_find(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0,
                               "RSA PRIVATE KEY", &b, nullptr),
              KAV_OK);
    const uint8_t *v = nullptr;
    size_t n = 0;
    ASSERT_EQ(kav_int_pem_header(&b, "Proc-Type", &v, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), n), "4,ENCRYPTED");
    ASSERT_EQ(kav_int_pem_header(&b, "DEK-Info", &v, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), n), "DES-EDE3-CBC,82B2F7684A1713F8");
    EXPECT_EQ(kav_int_pem_header(&b, "DEK", &v, &n), 0);
    // The body starts after the blank line and decodes (to ciphertext: a multiple of 8 bytes).
    Bytes der(kav_int_b64_decoded_len(b.body, b.body_len, KAV_B64_WHITESPACE));
    size_t len = 0;
    ASSERT_EQ(kav_int_pem_decode(&b, der.data(), der.size(), &len, nullptr), KAV_OK);
    EXPECT_EQ(len % 8, 0u);
    EXPECT_GT(len, 256u);
}

TEST_F(Formats, HostileBlankRunsAreReadInOnePass)
{
    // A megabyte of blanks inside a line, at the end of a line, and before a key line's fields:
    // each read once (a trim that rescans would take hours here).
    const std::string spaces(1 << 20, ' ');
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----" + spaces + "\nZm9v" + spaces + "\n-----END PUBLIC KEY-----\n";
    kav_int_pem_block b;
    ASSERT_EQ(kav_int_pem_find(reinterpret_cast<const uint8_t *>(pem.data()), pem.size(), 0,
                               "PUBLIC KEY", &b, nullptr),
              KAV_OK);
    Bytes der(kav_int_b64_decoded_len(b.body, b.body_len, KAV_B64_WHITESPACE));
    size_t len = 0;
    EXPECT_EQ(kav_int_pem_decode(&b, der.data(), der.size(), &len, nullptr), KAV_OK);
    EXPECT_EQ(len, 3u);

    const std::string pub = read_file(pyvectors(kOpenSSH + "ecdsa-nopsw.key.pub"));
    const size_t blank = pub.find(' ');
    Key k;
    EXPECT_EQ(ssh_line(spaces + pub.substr(0, blank) + spaces + pub.substr(blank) + spaces, 0, &k),
              KAV_OK);
    const std::string junk = "no-pty " + spaces + "x y";
    kav_int_fmt_fault f;
    EXPECT_EQ(ssh_line(junk, 0, &k, &f), KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(f.reason, KAV_FMT_UNKNOWN_TYPE);
    EXPECT_STREQ(f.name, "x");
}

// ---- OpenSSH public key lines ------------------------------------------------------------------

#ifndef _WIN32 // the peers run through a POSIX shell
TEST_F(Formats, SshLinesReadAsTheSpkiSshKeygenExports)
{
    if (!have("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    Scratch s;
    for (const char *name : {"rsa-nopsw.key.pub", "ecdsa-nopsw.key.pub"}) {
        const std::string line = read_file(pyvectors(kOpenSSH + name));
        put(s, "k.pub", line);
        Key spki = parse_key(s.ok("ssh-keygen -e -m PKCS8 -f k.pub"), 0);
        const std::string type = line.substr(0, line.find(' '));
        for (const std::string &text :
             {line, "# comment\n\n  " + line, "\r\n" + line.substr(0, line.size() - 1) + "\r\n",
              "no-pty,command=\"echo a b\",from=\"x y\" " + line,
              "restrict\t" + line + "\nssh-rsa garbage\n"}) {
            Key k;
            ASSERT_EQ(ssh_line(text, 0, &k), KAV_OK) << text;
            expect_same_key(k.get(), spki.get(), 1);
        }
        // The line a key writes is ssh-keygen's, comment aside.
        Key k;
        ASSERT_EQ(ssh_line(line, 0, &k), KAV_OK);
        std::string out(2048, '\0');
        size_t len = 0;
        ASSERT_EQ(kav_int_ssh_line_write(k.get(), reinterpret_cast<const uint8_t *>("me@host"), 7,
                                         reinterpret_cast<uint8_t *>(&out[0]), out.size(), &len),
                  KAV_OK);
        out.resize(len);
        const size_t second = line.find(' ', type.size() + 1);
        EXPECT_EQ(out, line.substr(0, second) + " me@host");
    }
}

#endif

TEST_F(Formats, SshLinesRefusedWithTheirReason)
{
    const std::string ecdsa = read_file(pyvectors(kOpenSSH + "ecdsa-nopsw.key.pub"));
    const std::string key_b64 =
        ecdsa.substr(ecdsa.find(' ') + 1, ecdsa.find(' ', 20) - ecdsa.find(' ') - 1);
    const std::string ed = read_file(pyvectors(kOpenSSH + "ed25519-nopsw.key.pub"));
    struct Case {
        std::string text;
        int private_key;
        kav_status st;
        int reason;
        const char *name;
    };
    const Case cases[] = {
        {ed, 0, KAV_ERR_UNSUPPORTED, KAV_FMT_UNKNOWN_TYPE, "ssh-ed25519"},
        {"ssh-dss AAAA", 0, KAV_ERR_UNSUPPORTED, KAV_FMT_UNKNOWN_TYPE, "ssh-dss"},
        {ecdsa, 1, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_PUBLIC_ONLY, ""},
        {"", 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_NOT_A_LINE, ""},
        {"# only a comment\n\n", 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_NOT_A_LINE, ""},
        {"ecdsa-sha2-nistp256", 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_NOT_A_LINE, ""},
        {"ecdsa-sha2-nistp256 AAAA=AAA", 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_NOT_A_LINE, ""},
        {"ssh-rsa " + key_b64, 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_TYPE_MISMATCH, "ssh-rsa"},
        {"ecdsa-sha2-nistp384 " + key_b64, 0, KAV_ERR_INVALID_ARGUMENT, KAV_FMT_TYPE_MISMATCH,
         "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp256 " + std::string(4000, 'A'), 0, KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_TOO_LARGE, ""},
    };
    for (const Case &c : cases) {
        Key k;
        kav_int_fmt_fault f;
        EXPECT_EQ(ssh_line(c.text, c.private_key, &k, &f), c.st) << c.text;
        EXPECT_EQ(f.reason, c.reason) << c.text;
        EXPECT_STREQ(f.name, c.name) << c.text;
    }
    kav_int_fmt_fault f;
    Key k;
    ASSERT_EQ(ssh_line("ssh-rsa " + key_b64, 0, &k, &f), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(f.name2, "ecdsa-sha2-nistp256");
}

// ---- openssh-key-v1 private keys ---------------------------------------------------------------

#ifndef _WIN32 // the peers run through a POSIX shell
// Reads an OpenSSH private key and the PKCS#1 or SEC1 PEM that ssh-keygen rewrites it to (which
// carries the CRT values OpenSSH computes): the same key, byte for byte.
void expect_as_ssh_keygen_pem(const Scratch &s, const std::string &file)
{
    const std::string text = get(s, file);
    Key k;
    kav_int_fmt_fault f;
    ASSERT_EQ(openssh(text, 1, &k, &f), KAV_OK) << file << " reason " << f.reason;
    EXPECT_TRUE(kav_pkey_is_private(k.get()));
    s.ok("cp " + file + " conv && ssh-keygen -p -m PEM -N '' -P '' -f conv >/dev/null");
    Key peer = parse_key(get(s, "conv"), 1);
    expect_same_key(k.get(), peer.get(), 0);
    // Its public key without the private section, as any key file gives it.
    Key pub;
    ASSERT_EQ(openssh(text, 0, &pub), KAV_OK);
    EXPECT_FALSE(kav_pkey_is_private(pub.get()));
    expect_same_key(pub.get(), peer.get(), 1);
}

TEST_F(Formats, OpensshPrivateKeysReadAsSshKeygenConvertsThem)
{
    if (!have("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    Scratch s;
    for (const char *name : {"rsa-nopsw.key", "ecdsa-nopsw.key"}) {
        put(s, name, read_file(pyvectors(kOpenSSH + name)));
        expect_as_ssh_keygen_pem(s, name);
    }
    for (const char *spec : {"ecdsa -b 384", "ecdsa -b 521", "rsa -b 3072", "rsa -b 1024"}) {
        s.ok("rm -f gen gen.pub && ssh-keygen -q -N '' -t " + std::string(spec) + " -f gen");
        expect_as_ssh_keygen_pem(s, "gen");
    }
    // A key whose primes differ in size (3072 and 1024 bits), rewritten by ssh-keygen.
    put(s, "odd", read_file(own_vectors("rsa/rsa4096-p3072-q1024.pem")));
    s.ok("ssh-keygen -p -N '' -P '' -f odd >/dev/null");
    expect_as_ssh_keygen_pem(s, "odd");
}

TEST_F(Formats, OpensshPrivateKeysFromPythonReadAsItsPkcs8)
{
    Scratch s;
    const char *script =
        "from cryptography.hazmat.primitives.asymmetric import rsa, ec\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "keys = {'rsa': rsa.generate_private_key(65537, 2048), 'p256': "
        "ec.generate_private_key(ec.SECP256R1()), 'p521': "
        "ec.generate_private_key(ec.SECP521R1())}\n"
        "for n, k in keys.items():\n"
        "    open(n + '.ssh', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.OpenSSH, "
        "s.NoEncryption()))\n"
        "    open(n + '.p8', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, "
        "s.NoEncryption()))\n";
    put(s, "make.py", script);
    try {
        s.ok("python3 make.py");
    } catch (const std::exception &e) {
        GTEST_SKIP() << "Python's cryptography is not usable: " << e.what();
    }
    for (const char *name : {"rsa", "p256", "p521"}) {
        Key k;
        ASSERT_EQ(openssh(get(s, std::string(name) + ".ssh"), 1, &k), KAV_OK) << name;
        Key peer = parse_key(get(s, std::string(name) + ".p8"), 1);
        expect_same_key(k.get(), peer.get(), 0);
    }
}

#endif

TEST_F(Formats, OpensshRefusalsName)
{
    struct Case {
        const char *file;
        kav_status st;
        int reason;
        const char *name;
        const char *name2;
    };
    const Case cases[] = {
        {"rsa-psw.key", KAV_ERR_UNSUPPORTED, KAV_FMT_ENCRYPTED, "aes256-ctr", "bcrypt"},
        {"ed25519-nopsw.key", KAV_ERR_UNSUPPORTED, KAV_FMT_UNKNOWN_TYPE, "ssh-ed25519", ""},
        {"dsa-nopsw.key", KAV_ERR_UNSUPPORTED, KAV_FMT_UNKNOWN_TYPE, "ssh-dss", ""},
        {"rsa-nopsw.key.pub", KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED, "", ""},
    };
    for (const Case &c : cases) {
        Key k;
        kav_int_fmt_fault f;
        EXPECT_EQ(openssh(read_file(pyvectors(kOpenSSH + c.file)), 1, &k, &f), c.st) << c.file;
        EXPECT_EQ(f.reason, c.reason) << c.file;
        EXPECT_STREQ(f.name, c.name) << c.file;
        EXPECT_STREQ(f.name2, c.name2) << c.file;
    }
    // The public key of an encrypted file needs no passphrase.
    Key k;
    EXPECT_EQ(openssh(read_file(pyvectors(kOpenSSH + "ecdsa-psw.key")), 0, &k), KAV_OK);
}

TEST_F(Formats, OpensshHandBuiltFilesRefusedBeforeWork)
{
    // The parts of the published P-256 key, rebuilt around changes.
    const Bytes bin = openssh_binary(read_file(pyvectors(kOpenSSH + "ecdsa-nopsw.key")));
    const Bytes pub(bin.begin() + 15 + 4 + 4 + 4 + 4 + 4 + 4 + 4, bin.begin() + 15 + 28 + 104);
    // pub: the public blob (104 bytes for P-256); its point is its last 65 bytes.
    ASSERT_EQ(pub.size(), 104u);
    Key good;
    ASSERT_EQ(openssh(openssh_file(bin), 1, &good), KAV_OK);
    const Bytes point(pub.end() - 65, pub.end());
    Bytes d = export_raw(good.get(), 0);
    ASSERT_EQ(d.size(), 32u);
    auto fields = [&](const Bytes &scalar) {
        Bytes f;
        put_str(f, std::string("nistp256"));
        put_str(f, point);
        put_str(f, scalar);
        return f;
    };
    Bytes mp = d;
    if (mp[0] >= 0x80) mp.insert(mp.begin(), 0);
    Bytes other = mp;
    other.back() ^= 1;
    Bytes huge(100000, 0x11);
    const std::string type = "ecdsa-sha2-nistp256";
    struct Case {
        Bytes bin;
        int reason;
        uint32_t count;
    };
    const Case cases[] = {
        {openssh_build(pub, type, fields(mp)), 0, 0},
        {openssh_build(pub, type, fields(mp), 2), KAV_FMT_KEY_COUNT, 2},
        {openssh_build(pub, type, fields(mp), 0), KAV_FMT_KEY_COUNT, 0},
        {openssh_build(pub, type, fields(mp), 1, 7), KAV_FMT_CHECK_WORDS, 0},
        {openssh_build(pub, "ssh-rsa", fields(mp)), KAV_FMT_PRIVATE_TYPE, 0},
        {openssh_build(pub, type, fields(other)), KAV_FMT_KEY_MISMATCH, 0},
        {openssh_build(pub, type, fields(Bytes(34, 0x11))), KAV_FMT_TOO_LARGE, 0},
        {openssh_build(pub, type, fields(huge)), KAV_FMT_TOO_LARGE, 0},
        {openssh_build(pub, type, fields(Bytes{0x00, 0x01})), KAV_FMT_MALFORMED, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Key k;
        kav_int_fmt_fault f;
        const kav_status st = openssh(openssh_file(cases[i].bin), 1, &k, &f);
        EXPECT_EQ(st, cases[i].reason == 0 ? KAV_OK : KAV_ERR_INVALID_ARGUMENT) << i;
        EXPECT_EQ(f.reason, cases[i].reason) << i;
        EXPECT_EQ(f.count, cases[i].count) << i;
    }
}

TEST_F(Formats, OpensshOversizedRsaPartsRefusedBeforeTheReduction)
{
    // An RSA file whose d and p are far beyond 4096 bits: refused on their lengths, before any
    // arithmetic on them.
    const Bytes bin = openssh_binary(read_file(pyvectors(kOpenSSH + "rsa-nopsw.key")));
    Bytes pub;
    {
        size_t at = 15;
        auto skip = [&]() {
            uint32_t n = (uint32_t{bin[at]} << 24) | (uint32_t{bin[at + 1]} << 16) |
                         (uint32_t{bin[at + 2]} << 8) | bin[at + 3];
            at += 4 + n;
            return n;
        };
        skip();
        skip();
        skip();
        at += 4;
        const size_t from = at + 4;
        const uint32_t n = skip();
        pub.assign(bin.begin() + static_cast<long>(from),
                   bin.begin() + static_cast<long>(from + n));
    }
    Bytes big(40000, 0x7f);
    Bytes fields;
    for (int i = 0; i < 6; i++)
        put_str(fields, i == 2 || i == 4 ? big : Bytes{0x03});
    for (const std::string &text :
         {openssh_file(openssh_build(pub, "ssh-rsa", fields)), openssh_file(Bytes(70000, 0x41))}) {
        Key k;
        kav_int_fmt_fault f;
        EXPECT_EQ(openssh(text, 1, &k, &f), KAV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(f.reason, KAV_FMT_TOO_LARGE);
    }
}

// Every truncation and every single-byte change of a key's binary: refused with a status, or,
// where the change falls in the comment (or leaves the key as it was), the same key.
void sweep_file(const std::string &file, size_t comment_len)
{
    const Bytes bin = openssh_binary(read_file(file));
    Key good;
    ASSERT_EQ(openssh(openssh_file(bin), 1, &good), KAV_OK);
    const Bytes want = export_raw(good.get(), 0);
    size_t accepted = 0;
    for (size_t i = 0; i < bin.size(); i++) {
        Key k;
        const Bytes cut(bin.begin(), bin.begin() + static_cast<long>(i));
        EXPECT_NE(openssh(openssh_file(cut), 1, &k), KAV_OK) << "truncated at " << i;
        Bytes changed = bin;
        changed[i] ^= static_cast<uint8_t>(1u << (i % 8));
        if (openssh(openssh_file(changed), 1, &k) == KAV_OK) {
            accepted++;
            EXPECT_EQ(export_raw(k.get(), 0), want) << "changed at " << i;
        }
    }
    // Only the comment's bytes (and none of the key's) may change without a refusal.
    EXPECT_LE(accepted, comment_len);
}

TEST_F(Formats, OpensshEveryTruncationAndByteChangeRefused)
{
    // Their comments: "" <- 15 and 13 bytes ("user@host..." as gen.sh wrote them).
    sweep_file(pyvectors(kOpenSSH + "ecdsa-nopsw.key"), 15);
    sweep_file(pyvectors(kOpenSSH + "rsa-nopsw.key"), 13);
}

TEST_F(Formats, OpensshAllocationFailuresLeaveNothing)
{
    for (const char *name : {"ecdsa-nopsw.key", "rsa-nopsw.key"}) {
        const std::string text = read_file(pyvectors(kOpenSSH + name));
        EXPECT_GT(sweep(name,
                        [&]() {
                            Key k;
                            return openssh(text, 1, &k);
                        }),
                  10);
    }
}

} // namespace
