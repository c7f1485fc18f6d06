// The file access of the platform interface (core/platform.h): bytes come back exactly as they
// are stored (no line-end or end-of-file translation, which Windows' C runtime does in text
// mode), and a stream can be moved beyond 4 GiB.
#include <cerrno>
#include <cstdio>

#include "../../src/core/platform.h"
#include "support.h"

using namespace kavtest;

namespace
{

class PlatformFile : public ::testing::Test
{
  protected:
    const char *path_ = "kav_platform_test.bin";
    void TearDown() override { std::remove(path_); }
};

TEST_F(PlatformFile, ReadsBytesAsStored)
{
    const Bytes stored = {'a', '\r', '\n', 'b', '\n', 0x1A, 0, 'c', '\r'};
    FILE *f = std::fopen(path_, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(stored.data(), 1, stored.size(), f), stored.size());
    ASSERT_EQ(std::fclose(f), 0);

    int err = -1;
    const int fd = kav::core::os_file_open(path_, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(err, 0);
    Bytes got(64);
    size_t len = 0;
    for (;;) {
        const long long n = kav::core::os_file_read(fd, got.data() + len, 3, &err);
        ASSERT_GE(n, 0) << err;
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    kav::core::os_file_close(fd);
    got.resize(len);
    EXPECT_EQ(to_hex(got), to_hex(stored));

    EXPECT_LT(kav::core::os_file_open("kav_no_such_file.bin", &err), 0);
    EXPECT_EQ(err, ENOENT);
}

// A 32-bit offset would wrap or fail at 2 GiB; positions beyond the end of a file are allowed.
TEST_F(PlatformFile, SeeksBeyondFourGiB)
{
    FILE *f = std::fopen(path_, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("kavelin", f), 0);
    ASSERT_EQ(std::fclose(f), 0);

    f = std::fopen(path_, "rb");
    ASSERT_NE(f, nullptr);
    const uint64_t far = (uint64_t(5) << 30) + 3;
    EXPECT_TRUE(kav::core::os_file_seek(f, far));
#if defined(_WIN32)
    EXPECT_EQ(static_cast<uint64_t>(_ftelli64(f)), far);
#else
    EXPECT_EQ(static_cast<uint64_t>(ftello(f)), far);
#endif
    EXPECT_EQ(std::fgetc(f), EOF);
    EXPECT_TRUE(kav::core::os_file_seek(f, 3));
    EXPECT_EQ(std::fgetc(f), 'e');
    EXPECT_FALSE(kav::core::os_file_seek(f, UINT64_MAX));
    std::fclose(f);
}

} // namespace
