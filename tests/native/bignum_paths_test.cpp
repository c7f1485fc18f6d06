// The backend's big-number arithmetic gives the same answers with its x86 multiply-accumulate code
// (MULX/ADCX/ADOX, chosen at run time on a processor with BMI2 and ADX) and with its generic
// code, which kav_int_backend_portable forces. Products and modular exponentiations (Montgomery
// multiplication) of random operands of 1 to 70 limbs, and of operands whose limbs are all ones,
// where every carry of both chains is taken, are computed both ways; the all-ones products are
// also checked against their closed form. The constant-time GCD and modular inverse are checked
// against Euclid. The operands come from a fixed seed (KAV_TEST_SEED overrides it), so a failure
// can be replayed.
#include "support.h"

using namespace kavtest;

namespace
{

bool cpu_has_bmi2_adx()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
#else
    return false;
#endif
}

// An mbedtls_mpi that frees itself.
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
    mbedtls_mpi *p() { return &v; }
    std::string hex() const
    {
        Bytes b(mbedtls_mpi_size(&v));
        EXPECT_EQ(mbedtls_mpi_write_binary(&v, b.data(), b.size()), 0);
        return to_hex(b);
    }
};

class BignumPaths : public PathsTest
{
  protected:
    // Operand shapes: random limbs, all limbs ones, or random with the top limb all ones (so
    // that the operand has its full length).
    enum Shape { kRandom, kOnes, kTopOnes };
    void fill(mbedtls_mpi *x, size_t limbs, Shape shape)
    {
        Bytes b(limbs * 8);
        for (auto &byte : b)
            byte = shape == kOnes ? 0xFF : static_cast<uint8_t>(g_());
        if (shape == kTopOnes)
            for (size_t i = 0; i < 8; i++)
                b[i] = 0xFF;
        ASSERT_EQ(mbedtls_mpi_read_binary(x, b.data(), b.size()), 0);
    }
    // Limb counts: every count up to 20 (the blocks of 8 and 4 and the single limbs in every
    // mix), the sizes of RSA and the curves around their values, and random ones up to 70.
    std::vector<size_t> sizes()
    {
        std::vector<size_t> v;
        for (size_t n = 1; n <= 20; n++)
            v.push_back(n);
        for (size_t n : {24, 31, 32, 33, 48, 63, 64, 65})
            v.push_back(n);
        for (int i = 0; i < 6; i++)
            v.push_back(uniform(21, 70));
        return v;
    }
};

std::string product(const mbedtls_mpi *a, const mbedtls_mpi *b)
{
    Mpi x;
    EXPECT_EQ(mbedtls_mpi_mul_mpi(x.p(), a, b), 0);
    return x.hex();
}

// The product into one of its operands (x = x * b), and the product with one limb in place, where
// the multiply-accumulate reads and writes the same limbs.
std::string products_in_place(const mbedtls_mpi *a, const mbedtls_mpi *b, mbedtls_mpi_uint limb)
{
    Mpi x, y;
    EXPECT_EQ(mbedtls_mpi_copy(x.p(), a), 0);
    EXPECT_EQ(mbedtls_mpi_mul_mpi(x.p(), x.p(), b), 0);
    EXPECT_EQ(mbedtls_mpi_copy(y.p(), a), 0);
    EXPECT_EQ(mbedtls_mpi_mul_int(y.p(), y.p(), limb), 0);
    return x.hex() + " / " + y.hex();
}

std::string power(const mbedtls_mpi *a, const mbedtls_mpi *e, const mbedtls_mpi *n)
{
    Mpi x;
    EXPECT_EQ(mbedtls_mpi_exp_mod(x.p(), a, e, n, nullptr), 0);
    return x.hex();
}

TEST_F(BignumPaths, ProductsAgree)
{
    for (size_t an : sizes()) {
        for (Shape shape : {kRandom, kOnes, kTopOnes}) {
            const size_t bn = shape == kOnes ? an : uniform(1, 70);
            SCOPED_TRACE(std::to_string(an) + " x " + std::to_string(bn) + " limbs, shape " +
                         std::to_string(shape));
            Mpi a, b;
            fill(a.p(), an, shape);
            fill(b.p(), bn, shape);
            const mbedtls_mpi_uint limb = shape == kOnes ? ~mbedtls_mpi_uint(0) : g_();

            const std::string want = on_path(true, [&] { return product(a.p(), b.p()); });
            EXPECT_EQ(on_path(false, [&] { return product(a.p(), b.p()); }), want);
            const std::string in_place =
                on_path(true, [&] { return products_in_place(a.p(), b.p(), limb); });
            EXPECT_EQ(on_path(false, [&] { return products_in_place(a.p(), b.p(), limb); }), in_place);

            if (shape == kOnes) {
                // (2^k - 1)^2 = 2^2k - 2^(k+1) + 1, built without a multiplication.
                Mpi closed, twice;
                ASSERT_EQ(mbedtls_mpi_lset(closed.p(), 1), 0);
                ASSERT_EQ(mbedtls_mpi_shift_l(closed.p(), 128 * an), 0);
                ASSERT_EQ(mbedtls_mpi_lset(twice.p(), 1), 0);
                ASSERT_EQ(mbedtls_mpi_shift_l(twice.p(), 64 * an + 1), 0);
                ASSERT_EQ(mbedtls_mpi_sub_mpi(closed.p(), closed.p(), twice.p()), 0);
                ASSERT_EQ(mbedtls_mpi_add_int(closed.p(), closed.p(), 1), 0);
                EXPECT_EQ(want, closed.hex());
            }
        }
    }
}

// Exponentiation modulo odd numbers of every size runs the Montgomery multiplication: with the
// modulus all ones, every reduction step carries through the whole number.
TEST_F(BignumPaths, ModularPowersAgree)
{
    for (size_t nn : sizes()) {
        for (Shape shape : {kRandom, kOnes, kTopOnes}) {
            SCOPED_TRACE(std::to_string(nn) + "-limb modulus, shape " + std::to_string(shape));
            Mpi n, a, e;
            fill(n.p(), nn, shape);
            ASSERT_EQ(mbedtls_mpi_set_bit(n.p(), 0, 1), 0);
            // A base below the modulus (for the all-ones modulus: the modulus minus 1, every
            // limb ones but the lowest), and an exponent of up to 8 limbs.
            if (shape == kOnes) {
                ASSERT_EQ(mbedtls_mpi_sub_int(a.p(), n.p(), 1), 0);
            } else {
                fill(a.p(), nn, kRandom);
                ASSERT_EQ(mbedtls_mpi_mod_mpi(a.p(), a.p(), n.p()), 0);
            }
            fill(e.p(), uniform(1, 8), shape == kOnes ? kOnes : kRandom);

            const std::string want = on_path(true, [&] { return power(a.p(), e.p(), n.p()); });
            EXPECT_EQ(on_path(false, [&] { return power(a.p(), e.p(), n.p()); }), want);
        }
    }
}

// Euclid's algorithm, for a reference the backend's constant-time code does not share.
std::string euclid_gcd(const mbedtls_mpi *a, const mbedtls_mpi *b)
{
    Mpi x, y, t;
    EXPECT_EQ(mbedtls_mpi_copy(x.p(), a), 0);
    EXPECT_EQ(mbedtls_mpi_copy(y.p(), b), 0);
    while (mbedtls_mpi_cmp_int(y.p(), 0) != 0) {
        EXPECT_EQ(mbedtls_mpi_mod_mpi(t.p(), x.p(), y.p()), 0);
        EXPECT_EQ(mbedtls_mpi_copy(x.p(), y.p()), 0);
        EXPECT_EQ(mbedtls_mpi_copy(y.p(), t.p()), 0);
    }
    return x.hex();
}

// The constant-time GCD and modular inverse (the blinding values of every RSA private-key
// operation, ECDSA's inverses, the curves' coordinates), on both paths (divsteps in batches of 62
// bits, or the backend's own algorithm): odd moduli of every size (and one past the divsteps'
// limit of 128 limbs), random operands with and without a common factor, and 0, 1, n - 1 and n,
// against Euclid and against the definition of an inverse.
TEST_F(BignumPaths, InversesAndGcds)
{
    std::vector<size_t> moduli = sizes();
    moduli.push_back(129);
    for (size_t nn : moduli) {
        for (Shape shape : {kRandom, kOnes, kTopOnes}) {
            SCOPED_TRACE(std::to_string(nn) + "-limb modulus, shape " + std::to_string(shape));
            Mpi n, a, f;
            fill(n.p(), nn, shape);
            ASSERT_EQ(mbedtls_mpi_set_bit(n.p(), 0, 1), 0);
            fill(a.p(), uniform(1, nn), kRandom);
            ASSERT_EQ(mbedtls_mpi_mod_mpi(a.p(), a.p(), n.p()), 0);
            // Half of the cases share an odd factor: n and a times 3, 5 or 7.
            if (uniform(0, 1) == 1) {
                const mbedtls_mpi_uint k = 3 + 2 * uniform(0, 2);
                ASSERT_EQ(mbedtls_mpi_mul_int(n.p(), n.p(), k), 0);
                ASSERT_EQ(mbedtls_mpi_mul_int(a.p(), a.p(), k), 0);
            }
            std::vector<Mpi> operands(5);
            ASSERT_EQ(mbedtls_mpi_copy(operands[0].p(), a.p()), 0);
            ASSERT_EQ(mbedtls_mpi_lset(operands[1].p(), 0), 0);
            ASSERT_EQ(mbedtls_mpi_lset(operands[2].p(), 1), 0);
            ASSERT_EQ(mbedtls_mpi_sub_int(operands[3].p(), n.p(), 1), 0);
            ASSERT_EQ(mbedtls_mpi_copy(operands[4].p(), n.p()), 0);
            for (size_t k = 0; k < operands.size(); k++) {
                const mbedtls_mpi *x = operands[k].p();
                const std::string want_gcd = euclid_gcd(x, n.p());
                for (int path : {0, 1}) {
                    SCOPED_TRACE("operand " + std::to_string(k) +
                                 (path == 0 ? ", chosen at run time" : ", portable"));
                    kav_int_backend_portable(path);
                    Mpi g, inv, check;
                    ASSERT_EQ(mbedtls_mpi_gcd(g.p(), x, n.p()), 0);
                    EXPECT_EQ(g.hex(), want_gcd);
                    const int s = mbedtls_mpi_inv_mod(inv.p(), x, n.p());
                    kav_int_backend_portable(0);
                    if (want_gcd == "01") {
                        ASSERT_EQ(s, 0);
                        ASSERT_EQ(mbedtls_mpi_mul_mpi(check.p(), x, inv.p()), 0);
                        ASSERT_EQ(mbedtls_mpi_mod_mpi(check.p(), check.p(), n.p()), 0);
                        EXPECT_EQ(mbedtls_mpi_cmp_int(check.p(), 1), 0);
                        EXPECT_LT(mbedtls_mpi_cmp_mpi(inv.p(), n.p()), 0);
                    } else {
                        EXPECT_EQ(s, MBEDTLS_ERR_MPI_NOT_ACCEPTABLE);
                    }
                }
            }
        }
    }
}

// On a processor with BMI2 and ADX the backend considers its x86 code (and so asks the switch)
// for products and for the Montgomery multiplication: the comparisons above are not of the
// generic code with itself.
TEST_F(BignumPaths, AcceleratedCodeRunsHere)
{
    if (!cpu_has_bmi2_adx()) GTEST_SKIP() << "this processor has no BMI2 and ADX";
    Mpi n, a, e;
    fill(n.p(), 16, kTopOnes);
    ASSERT_EQ(mbedtls_mpi_set_bit(n.p(), 0, 1), 0);
    fill(a.p(), 8, kRandom);
    fill(e.p(), 1, kRandom);
    kav_int_backend_asked();
    product(a.p(), n.p());
    EXPECT_GT(kav_int_backend_asked(), 0) << "product";
    power(a.p(), e.p(), n.p());
    EXPECT_GT(kav_int_backend_asked(), 0) << "exponentiation";
}

} // namespace
