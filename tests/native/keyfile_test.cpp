// What a key file holds, as the classifier tells it for files the openssl command, ssh-keygen
// and Python write, and the reader that picks the parser for a key file's bytes.
#include <cstring>

#include "../../src/formats/keyfile.h"
#include "support.h"

using namespace kavtest;

namespace
{

class KeyFile : public KavTest
{
};

using Key = PkeyPtr;

kav_int_key_kind classify(const Bytes &b)
{
    kav_int_key_kind k;
    memset(&k, 0x5A, sizeof k);
    EXPECT_EQ(kav_int_key_classify(b.data(), b.size(), &k), KAV_OK);
    return k;
}

// Reads with kav_int_key_read from a copy (the reader tidies its buffer in place).
kav_status key_read(const Bytes &in, int private_key, Key *key, kav_int_key_read_info *info,
                    Bytes *tidied = nullptr)
{
    Bytes buf = in;
    size_t len = buf.size();
    kav_pkey *k = nullptr;
    const kav_status st = kav_int_key_read(buf.data(), &len, private_key, &k, info);
    if (st != KAV_OK) {
        EXPECT_EQ(k, nullptr);
    }
    key->reset(k);
    if (tidied != nullptr) *tidied = Bytes(buf.begin(), buf.begin() + static_cast<long>(len));
    return st;
}

std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

TEST_F(KeyFile, ClassifierRefusesNoInputAndNamesNothingInGarbage)
{
    kav_int_key_kind k;
    EXPECT_EQ(kav_int_key_classify(nullptr, 1, &k), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_key_classify(nullptr, 0, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_key_classify(nullptr, 0, &k), KAV_OK);
    EXPECT_EQ(k.kind, KAV_KF_UNKNOWN);
    // Lengths that run past the input, an indefinite length, a five-byte length: nothing read.
    for (const char *hex : {"3082ffff020100", "3080020100", "308500000000050201000201", "30",
                            "300602010002", "3003020100"}) {
        const kav_int_key_kind g = classify(from_hex(hex));
        EXPECT_EQ(g.kind, KAV_KF_UNKNOWN) << hex;
        EXPECT_EQ(g.rsa_bits, 0u) << hex;
        EXPECT_STREQ(g.alg, "") << hex;
    }
    // OIDs it has no name for are given in dotted form; an arc beyond 63 bits is no OID.
    const kav_int_key_kind odd = classify(from_hex("300d300706052b0601040103020000"));
    EXPECT_EQ(odd.kind, KAV_KF_KEY);
    EXPECT_STREQ(odd.alg, "OID 1.3.6.1.4.1");
    const kav_int_key_kind big = classify(from_hex("3012300c060aff8080808080808080010302000000"));
    EXPECT_EQ(big.kind, KAV_KF_UNKNOWN);
}

#ifndef _WIN32
bool have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Case {
    const char *file;
    int kind;
    const char *alg;
    int part;
    const char *label;
    size_t rsa_bits;
};

TEST_F(KeyFile, ClassifierNamesWhatThePeersWrite)
{
    if (!have("openssl")) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1028 -out rsa.pem 2>/dev/null");
    s.ok("openssl pkey -in rsa.pem -outform DER -out rsa.der");
    s.ok("openssl rsa -in rsa.pem -traditional -out rsa-trad.pem 2>/dev/null");
    s.ok("openssl rsa -in rsa.pem -traditional -outform DER -out rsa-trad.der 2>/dev/null");
    s.ok("openssl pkey -in rsa.pem -pubout -out rsa-pub.pem");
    s.ok("openssl rsa -in rsa.pem -RSAPublicKey_out -out rsa-pkcs1pub.pem 2>/dev/null");
    s.ok("openssl pkey -in rsa.pem -pubout -outform DER -out rsa-pub.der");
    s.ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem");
    s.ok("openssl ec -in p384.pem -out p384-sec1.pem 2>/dev/null");
    s.ok("openssl ec -in p384.pem -param_enc explicit -out explicit.pem 2>/dev/null");
    s.ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1.pem");
    s.ok("openssl pkey -in k1.pem -pubout -outform DER -out k1-pub.der");
    s.ok("openssl genpkey -algorithm ED25519 -out ed.pem");
    s.ok("openssl genpkey -algorithm X25519 -out x.pem && openssl pkey -in x.pem -pubout -out "
         "x-pub.pem");
    s.ok("openssl dsaparam -out dsap.pem 1024 2>/dev/null && openssl gendsa -out dsa.pem dsap.pem "
         "2>/dev/null && openssl dsa -in dsa.pem -traditional -out dsa-trad.pem 2>/dev/null || "
         "openssl dsa -in dsa.pem -out dsa-trad.pem 2>/dev/null");
    s.ok("openssl pkcs8 -topk8 -in p384.pem -passout pass:pw -v2 aes-128-cbc -out enc.pem");
    s.ok("openssl pkcs8 -topk8 -in p384.pem -passout pass:pw -v2 aes-128-cbc -outform DER -out "
         "enc.der");
    s.ok("openssl rsa -in rsa.pem -aes128 -passout pass:pw -traditional -out enc-trad.pem "
         "2>/dev/null");
    s.ok("openssl req -x509 -key p384.pem -subj /CN=a -days 2 -out cert.pem");
    s.ok("openssl x509 -in cert.pem -outform DER -out cert.der");
    s.ok("openssl req -x509 -key ed.pem -subj /CN=a -days 2 -out cert-ed.pem");
    s.ok("openssl req -new -key p384.pem -subj /CN=a -out req.pem");
    s.ok("openssl ecparam -name prime256v1 -out params.pem");
    // A certificate before a key in one file: the key block is the one described.
    s.ok("cat cert.pem rsa-pub.pem > chain-then-key.pem");
    s.put("pgp.asc", bytes_of("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ==\n"
                              "-----END PGP PUBLIC KEY BLOCK-----\n"));
    // A block cut short is still named by its label.
    s.put("cut.pem", bytes_of("-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcD\n"));

    const Case cases[] = {
        {"rsa.pem", KAV_KF_KEY, "rsa", KAV_KF_PART_PRIVATE, "PRIVATE KEY", 1028},
        {"rsa.der", KAV_KF_KEY, "rsa", KAV_KF_PART_PRIVATE, "", 1028},
        {"rsa-trad.pem", KAV_KF_KEY, "rsa", KAV_KF_PART_PRIVATE, "RSA PRIVATE KEY", 1028},
        {"rsa-trad.der", KAV_KF_KEY, "rsa", KAV_KF_PART_PRIVATE, "", 1028},
        {"rsa-pub.pem", KAV_KF_KEY, "rsa", KAV_KF_PART_PUBLIC, "PUBLIC KEY", 1028},
        {"rsa-pkcs1pub.pem", KAV_KF_KEY, "rsa", KAV_KF_PART_PUBLIC, "RSA PUBLIC KEY", 1028},
        {"rsa-pub.der", KAV_KF_KEY, "rsa", KAV_KF_PART_PUBLIC, "", 1028},
        {"p384.pem", KAV_KF_KEY, "p384", KAV_KF_PART_PRIVATE, "PRIVATE KEY", 0},
        {"p384-sec1.pem", KAV_KF_KEY, "p384", KAV_KF_PART_PRIVATE, "EC PRIVATE KEY", 0},
        {"explicit.pem", KAV_KF_KEY, "explicit", KAV_KF_PART_PRIVATE, "EC PRIVATE KEY", 0},
        {"k1.pem", KAV_KF_KEY, "curve secp256k1", KAV_KF_PART_PRIVATE, "PRIVATE KEY", 0},
        {"k1-pub.der", KAV_KF_KEY, "curve secp256k1", KAV_KF_PART_PUBLIC, "", 0},
        {"ed.pem", KAV_KF_KEY, "Ed25519", KAV_KF_PART_PRIVATE, "PRIVATE KEY", 0},
        {"x-pub.pem", KAV_KF_KEY, "x25519", KAV_KF_PART_PUBLIC, "PUBLIC KEY", 0},
        {"dsa-trad.pem", KAV_KF_KEY, "DSA", KAV_KF_PART_PRIVATE, "DSA PRIVATE KEY", 0},
        {"enc.pem", KAV_KF_ENCRYPTED, "", 0, "ENCRYPTED PRIVATE KEY", 0},
        {"enc.der", KAV_KF_ENCRYPTED, "", 0, "", 0},
        {"enc-trad.pem", KAV_KF_ENCRYPTED, "", 0, "RSA PRIVATE KEY", 0},
        {"cert.pem", KAV_KF_CERTIFICATE, "p384", 0, "CERTIFICATE", 0},
        {"cert.der", KAV_KF_CERTIFICATE, "p384", 0, "", 0},
        {"cert-ed.pem", KAV_KF_CERTIFICATE, "Ed25519", 0, "CERTIFICATE", 0},
        {"req.pem", KAV_KF_REQUEST, "", 0, "CERTIFICATE REQUEST", 0},
        {"params.pem", KAV_KF_OTHER, "", 0, "EC PARAMETERS", 0},
        {"chain-then-key.pem", KAV_KF_KEY, "rsa", KAV_KF_PART_PUBLIC, "PUBLIC KEY", 1028},
        {"pgp.asc", KAV_KF_OPENPGP, "", 0, "PGP PUBLIC KEY BLOCK", 0},
        {"cut.pem", KAV_KF_KEY, "", KAV_KF_PART_PUBLIC, "PUBLIC KEY", 0},
    };
    for (const Case &c : cases) {
        const kav_int_key_kind k = classify(s.get(c.file));
        EXPECT_EQ(k.kind, c.kind) << c.file;
        EXPECT_STREQ(k.alg, c.alg) << c.file;
        EXPECT_EQ(k.part, c.part) << c.file;
        EXPECT_STREQ(k.label, c.label) << c.file;
        EXPECT_EQ(k.rsa_bits, c.rsa_bits) << c.file;
    }
    EXPECT_EQ(classify(s.get("rsa-trad.der")).rsa_private, 1);
    EXPECT_EQ(classify(s.get("rsa-pub.der")).rsa_private, 0);
}

TEST_F(KeyFile, ClassifierNamesOpensshKeys)
{
    if (!have("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    Scratch s;
    s.ok("ssh-keygen -q -t ed25519 -N '' -f ed && ssh-keygen -q -t ecdsa -b 384 -N '' -f ec");
    const struct {
        std::string text;
        int kind;
        const char *alg;
        int part;
    } cases[] = {
        {str(s.get("ed.pub")), KAV_KF_OPENSSH, "Ed25519", KAV_KF_PART_PUBLIC},
        {str(s.get("ec.pub")), KAV_KF_OPENSSH, "p384", KAV_KF_PART_PUBLIC},
        {"no-pty " + str(s.get("ec.pub")), KAV_KF_OPENSSH, "", KAV_KF_PART_PUBLIC},
        {str(s.get("ed")), KAV_KF_OPENSSH, "Ed25519", 0},
        {str(s.get("ec")), KAV_KF_OPENSSH, "p384", 0},
        // A type word must stand at the start or after a blank, and "AAAA" follow after blanks.
        {"xssh-rsa AAAAB3", KAV_KF_UNKNOWN, "", 0},
        {"ssh-rsa\tAAAAB3", KAV_KF_OPENSSH, "rsa", KAV_KF_PART_PUBLIC},
        {"ssh-rsaAAAAB3", KAV_KF_UNKNOWN, "", 0},
        // A PEM block is what the text is, even with such words in a header.
        {"-----BEGIN PUBLIC KEY-----\nComment: ssh-rsa AAAAB3\n\nMFkw\n-----END PUBLIC KEY-----\n",
         KAV_KF_KEY, "", KAV_KF_PART_PUBLIC},
    };
    for (const auto &c : cases) {
        const kav_int_key_kind k = classify(bytes_of(c.text));
        EXPECT_EQ(k.kind, c.kind) << c.text;
        EXPECT_STREQ(k.alg, c.alg) << c.text;
        EXPECT_EQ(k.part, c.part) << c.text;
    }
}

TEST_F(KeyFile, ReaderPicksTheParserAndHandsBackEncryptedKeys)
{
    if (!have("openssl")) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem");
    s.ok("openssl pkey -in p256.pem -pubout -out pub.pem");
    s.ok("openssl req -x509 -key p256.pem -subj /CN=a -days 2 -out cert.pem");
    s.ok("openssl pkcs8 -topk8 -in p256.pem -passout pass:pw -v2 aes-256-cbc -out enc.pem");
    s.ok("openssl pkcs8 -topk8 -in p256.pem -passout pass:pw -v2 aes-256-cbc -outform DER -out "
         "enc.der");
    s.ok("openssl ec -in p256.pem -aes256 -passout pass:pw -out enc-trad.pem 2>/dev/null");
    const Bytes pub = s.get("pub.pem");
    kav_int_key_read_info info;
    Key key;

    // Blanks at line ends and CR LF line ends, as the peers take them.
    std::string crlf;
    for (char c : str(s.get("p256.pem")))
        crlf += c == '\n' ? std::string(" \t\r\n") : std::string(1, c);
    ASSERT_EQ(key_read(bytes_of(crlf), 1, &key, &info), KAV_OK);
    Key plain;
    ASSERT_EQ(key_read(s.get("p256.pem"), 1, &plain, &info), KAV_OK);
    EXPECT_EQ(to_hex(export_raw(key.get(), 0)), to_hex(export_raw(plain.get(), 0)));

    // A certificate: its key for a public key, refused and named for a private one.
    ASSERT_EQ(key_read(s.get("cert.pem"), 0, &key, &info), KAV_OK);
    EXPECT_EQ(to_hex(export_raw(key.get(), 1)), to_hex(export_raw(plain.get(), 1)));
    EXPECT_EQ(key_read(s.get("cert.pem"), 1, &key, &info), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(info.kind.kind, KAV_KF_CERTIFICATE);
    EXPECT_EQ(info.reader, KAV_KR_PARSE);
    EXPECT_EQ(key_read(pub, 1, &key, &info), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(info.kind.part, KAV_KF_PART_PUBLIC);

    // Encrypted keys come back as exactly their block (after other blocks) or their DER.
    const std::string enc = str(s.get("enc.pem"));
    const std::string trad = str(s.get("enc-trad.pem"));
    const struct {
        Bytes file;
        std::string span;
    } encrypted[] = {
        {bytes_of(str(s.get("cert.pem")) + enc), enc.substr(0, enc.size() - 1)},
        {bytes_of(str(pub) + trad), trad.substr(0, trad.size() - 1)},
        {s.get("enc.der"), str(s.get("enc.der"))},
    };
    for (const auto &c : encrypted) {
        Bytes tidied;
        EXPECT_EQ(key_read(c.file, 1, &key, &info, &tidied), KAV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(info.encrypted, 1);
        EXPECT_EQ(info.kind.kind, KAV_KF_ENCRYPTED);
        ASSERT_LE(info.enc_begin + info.enc_len, tidied.size());
        EXPECT_EQ(str(Bytes(tidied.begin() + static_cast<long>(info.enc_begin),
                            tidied.begin() + static_cast<long>(info.enc_begin + info.enc_len))),
                  c.span);
    }
    // Asked for a public key, an encrypted key is refused with what it is.
    for (const char *file : {"enc.pem", "enc-trad.pem", "enc.der"}) {
        EXPECT_EQ(key_read(s.get(file), 0, &key, &info), KAV_ERR_INVALID_ARGUMENT) << file;
        EXPECT_EQ(info.encrypted, 0) << file;
        EXPECT_EQ(info.kind.kind, KAV_KF_ENCRYPTED) << file;
    }
}

TEST_F(KeyFile, ReaderRefusalsOfOpensshText)
{
    if (!have("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    Scratch s;
    s.ok("ssh-keygen -q -t ecdsa -N '' -f ec && ssh-keygen -q -t ed25519 -N '' -f ed");
    const std::string line = str(s.get("ec.pub"));
    const std::string ed = str(s.get("ed.pub"));
    kav_int_key_read_info info;
    Key key;
    ASSERT_EQ(key_read(bytes_of("# keys\n\n" + line), 0, &key, &info), KAV_OK);
    Key priv;
    ASSERT_EQ(key_read(s.get("ec"), 1, &priv, &info), KAV_OK);
    EXPECT_EQ(to_hex(export_raw(key.get(), 1)), to_hex(export_raw(priv.get(), 1)));

    const struct {
        std::string text;
        int private_key;
        kav_status status;
        int reader;
        int reason;
        const char *name;
        const char *alg;
    } cases[] = {
        {line, 1, KAV_ERR_INVALID_ARGUMENT, KAV_KR_SSH_LINE, KAV_FMT_PUBLIC_ONLY, "", "p256"},
        {"@cert-authority *.example.org " + line, 0, KAV_ERR_INVALID_ARGUMENT, KAV_KR_SSH_LINE,
         KAV_FMT_MARKER, "@cert-authority", ""},
        // The algorithm is that of the type refused, also after options.
        {"no-pty,command=\"a b\" " + ed, 0, KAV_ERR_UNSUPPORTED, KAV_KR_SSH_LINE,
         KAV_FMT_UNKNOWN_TYPE, "ssh-ed25519", "Ed25519"},
        {str(s.get("ed")), 1, KAV_ERR_UNSUPPORTED, KAV_KR_OPENSSH, KAV_FMT_UNKNOWN_TYPE,
         "ssh-ed25519", "Ed25519"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(key_read(bytes_of(c.text), c.private_key, &key, &info), c.status) << c.text;
        EXPECT_EQ(info.reader, c.reader) << c.text;
        EXPECT_EQ(info.fault.reason, c.reason) << c.text;
        EXPECT_STREQ(info.fault.name, c.name) << c.text;
        EXPECT_STREQ(info.kind.alg, c.alg) << c.text;
    }
}

TEST_F(KeyFile, ReaderAllocationFailuresLeaveNothing)
{
    if (!have("openssl") || !have("ssh-keygen")) GTEST_SKIP() << "no openssl or ssh-keygen";
    Scratch s;
    s.ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem");
    s.ok("sed -e 's/$/ \\r/' p384.pem > crlf.pem");
    s.ok("ssh-keygen -q -t ecdsa -N '' -f ec");
    const struct {
        const char *file;
        int private_key;
    } cases[] = {{"crlf.pem", 1}, {"crlf.pem", 0}, {"ec.pub", 0}, {"ec", 1}};
    for (const auto &c : cases) {
        const Bytes in = s.get(c.file);
        EXPECT_GT(sweep(c.file,
                        [&]() {
                            Key k;
                            kav_int_key_read_info info;
                            return key_read(in, c.private_key, &k, &info);
                        }),
                  0);
    }
}
#endif

TEST_F(KeyFile, TidyDropsBlanksAtLineEndsOfPemTextOnly)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"-----BEGIN A-----\r\nQQ== \t\r\n-----END A-----  ", "-----BEGIN A-----\nQQ==\n-----END A-----"},
        {"-----BEGIN A-----\n a \r \n", "-----BEGIN A-----\n a \r\n"},
        {"ssh-rsa AAAA  \r\n", "ssh-rsa AAAA  \r\n"},            // no PEM: as it is
        {std::string("-----BEGIN A-----  \n\0", 21), std::string("-----BEGIN A-----  \n\0", 21)},
    };
    for (const auto &c : cases) {
        Bytes b = bytes_of(c.in);
        const size_t n = kav_int_pem_tidy(b.data(), b.size());
        EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(n)), c.out);
    }
    kav_int_key_read_info info;
    size_t len = 1;
    kav_pkey *k = nullptr;
    EXPECT_EQ(kav_int_key_read(nullptr, &len, 0, &k, &info), KAV_ERR_INVALID_ARGUMENT);
    uint8_t one = 0;
    EXPECT_EQ(kav_int_key_read(&one, nullptr, 0, &k, &info), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_key_read(&one, &len, 0, &k, nullptr), KAV_ERR_INVALID_ARGUMENT);
}

} // namespace
