// Key files replaced whole inside their folder, and reads that wait without hanging
// (core/files.h): the steps another process could interfere with are run with that process's
// moves made in between, and the result is read back through the file system.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../../src/core/files.h"
#include "support.h"

namespace
{

// On every platform: a file replaced whole twice, and a folder refused as the target.
TEST(FilesEverywhere, ReplaceWritesWholeAndRefusesAFolder)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "kav_files_everywhere";
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string target = (dir / "key.pem").string();
    const uint8_t first[] = "first, longer content";
    const uint8_t second[] = "second";
    int err = -1;
    ASSERT_TRUE(kav::core::file_replace(target.c_str(), first, sizeof first - 1, true, &err))
        << err;
    ASSERT_TRUE(kav::core::file_replace(target.c_str(), second, sizeof second - 1, true, &err))
        << err;
    FILE *f = std::fopen(target.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[64] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "second");
    EXPECT_FALSE(kav::core::file_replace(dir.string().c_str(), second, 3, true, &err));
    EXPECT_EQ(err, EISDIR);
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1u); // nothing left beside the target
    fs::remove_all(dir);
}

} // namespace

#if !defined(_WIN32)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "../../src/core/files.h"
#include "support.h"

using namespace kavtest;
using namespace kav::core;

namespace
{

std::string slurp(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

void put(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

class Files : public ::testing::Test
{
  protected:
    std::string dir_;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kav_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string at(const char *name) const { return dir_ + "/" + name; }
    // The names in the folder, sorted, space-separated.
    std::string entries() const { return run_shell("ls -A '" + dir_ + "' | tr '\\n' ' '"); }
    static std::string run_shell(const std::string &cmd)
    {
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
    static unsigned mode_of(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

const uint8_t kKey[] = "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n";

TEST_F(Files, ReplaceWritesTheWholeFileWithItsMode)
{
    const mode_t umask_was = umask(022);
    put(at("key.pem"), "old content that is longer than the key file");
    ASSERT_EQ(chmod(at("key.pem").c_str(), 0666), 0);
    int err = -1;
    ASSERT_TRUE(file_replace(at("key.pem").c_str(), kKey, sizeof kKey - 1, true, &err)) << err;
    EXPECT_EQ(slurp(at("key.pem")), std::string(reinterpret_cast<const char *>(kKey)));
    EXPECT_EQ(mode_of(at("key.pem")), 0600u); // not the old file's mode
    ASSERT_TRUE(file_replace(at("pub.pem").c_str(), kKey, 5, false, &err)) << err;
    EXPECT_EQ(mode_of(at("pub.pem")), 0644u);
    umask(077);
    ASSERT_TRUE(file_replace(at("pub.pem").c_str(), kKey, 5, false, &err)) << err;
    EXPECT_EQ(mode_of(at("pub.pem")), 0600u); // the umask is respected for public files
    umask(0277);
    ASSERT_TRUE(file_replace(at("key.pem").c_str(), kKey, 5, true, &err)) << err;
    EXPECT_EQ(mode_of(at("key.pem")), 0600u); // but a private key's file is 0600 whatever it is
    umask(umask_was);
    EXPECT_EQ(entries(), "key.pem pub.pem ");
    // A name without a folder is made in the working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_TRUE(file_replace("bare", kKey, 3, true, &err)) << err;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(slurp(at("bare")), "---");
}

TEST_F(Files, ReplaceRefusesWhatItCannotReplaceAndLeavesNothing)
{
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {at("sub"), EISDIR},
        {at("sub") + "/", EISDIR},
        {at("sub") + "/..", EISDIR},
        {at("missing") + "/key", ENOENT},
        {dir_ + "/" + std::string(5000, 'a'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_FALSE(file_replace(c.path.c_str(), kKey, 4, true, &err)) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
    }
    EXPECT_EQ(entries(), "sub ");
}

// A link by the target's name is replaced, not followed: the file it points to keeps its bytes
// and mode.
TEST_F(Files, ReplaceDoesNotFollowALinkAtTheTarget)
{
    put(at("victim"), "victim");
    ASSERT_EQ(chmod(at("victim").c_str(), 0640), 0);
    ASSERT_EQ(symlink(at("victim").c_str(), at("key.pem").c_str()), 0);
    int err = -1;
    ASSERT_TRUE(file_replace(at("key.pem").c_str(), kKey, 4, true, &err)) << err;
    EXPECT_EQ(slurp(at("victim")), "victim");
    EXPECT_EQ(mode_of(at("victim")), 0640u);
    struct stat st;
    ASSERT_EQ(lstat(at("key.pem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(at("key.pem")), "----");
}

// The steps one by one, with another process's moves between them: a taken name or a planted
// link is never opened; a new file renamed away and replaced by a link is neither renamed over
// the target nor removed, and the link's target is untouched.
TEST_F(Files, NewFileIsExclusiveAndACommitChecksItsName)
{
    os_folder folder;
    int err = -1;
    ASSERT_TRUE(os_folder_open(dir_.c_str(), &folder, &err)) << err;
    put(at("victim"), "victim");
    ASSERT_EQ(symlink(at("victim").c_str(), at("planted").c_str()), 0);
    os_temp_file file;
    EXPECT_FALSE(os_new_file(&folder, "victim", true, &file, &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_FALSE(os_new_file(&folder, "planted", true, &file, &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(slurp(at("victim")), "victim");

    ASSERT_TRUE(os_new_file(&folder, "new", true, &file, &err)) << err;
    ASSERT_TRUE(os_new_file_write(&file, kKey, 4, &err));
    ASSERT_TRUE(os_new_file_sync_close(&file, &err));
    EXPECT_TRUE(os_new_file_is(&folder, "new", &file));
    ASSERT_EQ(rename(at("new").c_str(), at("moved").c_str()), 0);
    ASSERT_EQ(symlink(at("victim").c_str(), at("new").c_str()), 0);
    EXPECT_FALSE(os_new_file_is(&folder, "new", &file));
    EXPECT_FALSE(os_new_file_commit(&folder, &file, "key.pem", &err));
    EXPECT_EQ(err, EBUSY);
    os_new_file_discard(&folder, &file);
    os_folder_close(&folder);
    EXPECT_EQ(entries(), "moved new planted victim ");
    EXPECT_EQ(slurp(at("victim")), "victim");
    EXPECT_EQ(mode_of(at("moved")), 0600u);
}

TEST_F(Files, DiscardRemovesOnlyItsOwnFile)
{
    os_folder folder;
    int err = -1;
    ASSERT_TRUE(os_folder_open(dir_.c_str(), &folder, &err)) << err;
    os_temp_file file;
    ASSERT_TRUE(os_new_file(&folder, "t", false, &file, &err)) << err;
    os_new_file_discard(&folder, &file);
    EXPECT_EQ(entries(), "");
    ASSERT_TRUE(os_new_file(&folder, "t", false, &file, &err)) << err;
    ASSERT_EQ(unlink(at("t").c_str()), 0);
    put(at("t"), "someone else's");
    os_new_file_discard(&folder, &file);
    EXPECT_EQ(slurp(at("t")), "someone else's");
    os_folder_close(&folder);
}

// ---- Reading

struct Feeder {
    std::string fifo;
    int calls = 0;
    int feed_at = 0; // the check call on which a writer comes and writes "hi"
};

void feed_on_check(void *arg)
{
    Feeder *f = static_cast<Feeder *>(arg);
    if (++f->calls != f->feed_at) return;
    const int w = open(f->fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w < 0) return;
    if (write(w, "hi", 2) != 2) std::perror("write");
    close(w);
}

TEST_F(Files, AFifoWithoutAWriterIsWaitedOnWithChecksBetween)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    os_kind kind;
    uint64_t size = 1;
    int err = -1;
    const int fd = file_open_read(at("fifo").c_str(), &kind, &size, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(kind, kKindFifo);
    EXPECT_EQ(size, 0u);
    Feeder feeder{at("fifo"), 0, 3};
    uint8_t buf[16];
    EXPECT_EQ(file_read_some(fd, buf, sizeof buf, feed_on_check, &feeder, &err), 2);
    EXPECT_EQ(feeder.calls, 3); // no end seen before a writer came
    EXPECT_EQ(std::memcmp(buf, "hi", 2), 0);
    EXPECT_EQ(file_read_some(fd, buf, sizeof buf, feed_on_check, &feeder, &err), 0);
    os_file_close(fd);
}

TEST_F(Files, OpenTellsDirectoriesSocketsAndMissingFiles)
{
    put(at("plain"), "abc");
    os_kind kind;
    uint64_t size = 0;
    int err = -1;
    int fd = file_open_read(at("plain").c_str(), &kind, &size, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kind, kKindRegular);
    EXPECT_EQ(size, 3u);
    os_file_close(fd);

    EXPECT_LT(file_open_read(dir_.c_str(), &kind, &size, &err), 0);
    EXPECT_EQ(err, EISDIR);
    EXPECT_LT(file_open_read(at("missing").c_str(), &kind, &size, &err), 0);
    EXPECT_EQ(err, ENOENT);

    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at("sock").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_LT(file_open_read(at("sock").c_str(), &kind, &size, &err), 0);
    EXPECT_EQ(err, ENXIO);
    EXPECT_EQ(kind, kKindSocket);
    close(s);
}

} // namespace

#endif
