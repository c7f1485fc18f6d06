// The PEM line walk shared by the key parser and the formats layer: both of its block rules run
// on the same tricky texts. The key parser's rule is written out below from its description,
// byte by byte, and kav_pkey_parse must decide on each text exactly as it decides on the block
// that rule picks; the formats layer's first block is given by hand for each text.
#include <cstring>
#include <memory>

#include "../../src/core/pem.h"
#include "../../src/formats/formats.h"
#include "support.h"

using namespace kavtest;

namespace
{

class Pem : public KavTest
{
};

struct KeyFree {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using Key = std::unique_ptr<kav_pkey, KeyFree>;

const char *const kKeyLabels[] = {"PRIVATE KEY",           "RSA PRIVATE KEY", "EC PRIVATE KEY",
                                  "ENCRYPTED PRIVATE KEY", "PUBLIC KEY",      "RSA PUBLIC KEY"};

struct Span {
    bool found;
    size_t start, end;
};

// The key parser's choice: at each line start (0 and after every LF) skip tabs, CRs and spaces;
// "-----BEGIN " there is a BEGIN line whose label runs to LF, CR, '-' or the end. The first one
// with a key label wins, else the first one at all; the block ends after the first
// "-----END <label>-----" found after the label, or at the end of the text.
Span reference_choice(const std::string &t)
{
    bool have = false;
    size_t start = 0, label_at = 0, label_len = 0;
    for (size_t pos = 0; pos < t.size();) {
        size_t p = pos;
        while (p < t.size() && (t[p] == '\t' || t[p] == '\r' || t[p] == ' '))
            p++;
        if (t.size() - p >= 11 && t.compare(p, 11, "-----BEGIN ") == 0) {
            size_t q = p + 11;
            while (q < t.size() && t[q] != '\n' && t[q] != '\r' && t[q] != '-')
                q++;
            const std::string label = t.substr(p + 11, q - p - 11);
            bool key = false;
            for (const char *l : kKeyLabels)
                key = key || label == l;
            if (!have || key) {
                have = true;
                start = p;
                label_at = p + 11;
                label_len = q - p - 11;
            }
            if (key) break;
        }
        const size_t lf = t.find('\n', pos);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    if (!have) return {false, 0, 0};
    const std::string end = "-----END " + t.substr(label_at, label_len) + "-----";
    const size_t e = t.find(end, label_at + label_len);
    return {true, start, e == std::string::npos ? t.size() : e + end.size()};
}

std::string pem_of(const kav_pkey *k, int public_only)
{
    std::string out(8192, '\0');
    size_t n = 0;
    EXPECT_EQ(
        kav_pkey_write(k, 4, public_only, reinterpret_cast<uint8_t *>(&out[0]), out.size(), &n),
        KAV_OK);
    out.resize(n);
    return out;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// kav_pkey_parse's status, and the raw public key of what it gave.
std::pair<kav_status, Bytes> parse_result(const std::string &text, int private_key)
{
    kav_pkey *k = nullptr;
    const kav_status st = kav_pkey_parse(reinterpret_cast<const uint8_t *>(text.data()),
                                         text.size(), private_key, &k);
    Key key(k);
    Bytes raw;
    if (st == KAV_OK) {
        raw.assign(200, 0);
        size_t n = 0;
        EXPECT_EQ(kav_pkey_export(k, 1, raw.data(), raw.size(), &n), KAV_OK);
        raw.resize(n);
    }
    return {st, raw};
}

TEST_F(Pem, BothRulesOnTrickyTexts)
{
    kav_pkey *a = nullptr, *b = nullptr;
    ASSERT_EQ(kav_pkey_generate(KAV_ALG_P256, 0, &a), KAV_OK);
    ASSERT_EQ(kav_pkey_generate(KAV_ALG_P256, 0, &b), KAV_OK);
    Key ka(a), kb(b);
    const std::string P = pem_of(a, 0), U = pem_of(b, 1);
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
    const std::string P_body = P.substr(0, P.find("-----END"));
    const std::string open_priv = "-----BEGIN PRIVATE KEY-----\nMAA=\n";
    const std::string suffixed =
        replace_all(P, "PRIVATE KEY-----", "PRIVATE KEY-OLD-----"); // label "PRIVATE KEY-OLD"
    const std::string z(1, '\0');

    const struct {
        const char *what;
        std::string text;
        const char *strict_label; // the formats layer's first block, "" for none
    } cases[] = {
        {"indented BEGIN", " \t " + P, "PRIVATE KEY"},
        {"CR before the BEGIN at a line start", "words\n\r\r" + P, "PRIVATE KEY"},
        {"CR LF line ends", replace_all(P, "\n", "\r\n") + U, "PRIVATE KEY"},
        {"CR-only line ends", replace_all(P, "\n", "\r"), ""},
        {"CR-only line end before the BEGIN", "words\r" + P, ""},
        {"CR-only lines, BEGIN not first", replace_all("words\n" + P, "\n", "\r"), ""},
        {"certificate before a key", cert + U, "CERTIFICATE"},
        {"certificate alone", cert, "CERTIFICATE"},
        {"two keys: the first wins", U + P, "PUBLIC KEY"},
        {"BEGIN without END, then a key", open_priv + U, "PUBLIC KEY"},
        {"non-key BEGIN without END, then a key", "-----BEGIN FOO-----\nMAA=\n" + U, "PUBLIC KEY"},
        {"non-key blocks only: the first", "-----BEGIN FOO-----\nx\n-----BEGIN BAR-----\n", ""},
        {"hyphen in the label", suffixed + U, "PRIVATE KEY-OLD"},
        {"hyphen in a non-key label", replace_all(U, "PUBLIC KEY", "X-PUBLIC KEY") + P,
         "X-PUBLIC KEY"},
        {"END of another label first",
         replace_all(P, "-----END PRIVATE KEY-----", "-----END PUBLIC KEY-----") + P,
         "PRIVATE KEY"},
        {"zero byte before the END line", P_body + z + "-----END PRIVATE KEY-----\n", ""},
        {"zero byte after the END line", P + z + "tail", "PRIVATE KEY"},
        {"zero byte right after the END hyphens", P.substr(0, P.size() - 1) + z + "\n", ""},
        {"zero byte before the BEGIN line", z + "\n" + P, "PRIVATE KEY"},
        {"END inside a line", P_body + "x-----END PRIVATE KEY-----y\n", ""},
        {"no BEGIN line", "MAA=\n", ""},
        {"BEGIN cut short", "-----BEGIN PRIV", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &t = c.text;
        const uint8_t *in = reinterpret_cast<const uint8_t *>(t.data());

        const Span want = reference_choice(t);
        const kav::pem::Choice got = kav::pem::choose(in, t.size(), kKeyLabels, 6, true);
        EXPECT_EQ(got.found, want.found);
        EXPECT_EQ(got.any_begin, want.found);
        if (want.found) {
            EXPECT_EQ(got.start, want.start);
            EXPECT_EQ(got.end, want.end);
        }
        // The parser decides on the text as on the block alone (DER when there is none).
        const std::string block = want.found ? t.substr(want.start, want.end - want.start) : t;
        for (int private_key : {0, 1})
            EXPECT_EQ(parse_result(t, private_key), parse_result(block, private_key))
                << "private_key " << private_key;

        kav_int_pem_block pb;
        const bool found = kav::pem::find(in, t.size(), 0, nullptr, &pb);
        EXPECT_EQ(found, *c.strict_label != '\0');
        if (found) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(pb.label), pb.label_len),
                      c.strict_label);
        }
    }
}

} // namespace
