// The read-back file collects pages and writes them in large pieces: what
// reaches the file must still be every byte in order, and a write that fails
// must still fail the read-back and leave nothing under the name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "files/FileBytes.h"

namespace qzn {
namespace {

namespace fs = std::filesystem;

class ReadBackFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qzn_readback_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return out;
    }
    static std::vector<uint8_t> Contents(const std::string& path) {
        std::vector<uint8_t> out;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            int c;
            while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
            std::fclose(f);
        }
        return out;
    }
    size_t FilesInDir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), {}));
    }

    std::string m_dir;
};

TEST_F(ReadBackFileTest, EveryByteArrivesInOrderWhateverThePieces) {
    struct Case {
        const char* what;
        size_t total;
        size_t piece;
    };
    const Case cases[] = {
        {"nothing", 0, 256},
        {"one short page", 100, 256},
        {"pages up to one piece of the file", 64 * 1024, 256},
        {"pages past a piece, a short last one", 64 * 1024 * 3 + 77, 256},
        {"pieces larger than the file's pieces", 200 * 1024 + 3, 70000},
        {"vendor chunks", 4 * 1024 * 1024 + 5, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_dir + "/back.bit";
        const std::vector<uint8_t> bytes = Pattern(c.total);
        {
            ReadBackFile file(path);
            ASSERT_TRUE(file.IsOpen());
            for (size_t at = 0; at < bytes.size(); at += c.piece)
                ASSERT_TRUE(file.Write(bytes.data() + at, std::min(c.piece, bytes.size() - at)));
            ASSERT_TRUE(file.Commit());
        }
        EXPECT_EQ(Contents(path), bytes);
        EXPECT_EQ(FilesInDir(), 1u) << "no temporary file is left";
    }
}

TEST_F(ReadBackFileTest, AFailedWriteFailsTheFileAndLeavesNothingUnderTheName) {
    // A file size limit stands in for a full disk: writes past it fail (EFBIG).
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct Case {
        const char* what;
        size_t total;  // written in 256-byte pages
    };
    // Past the limit within the file's pieces (found at Commit) and well past it.
    const Case cases[] = {{"just past the limit", 100 * 1024 + 256}, {"far past", 1024 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_dir + "/back.bit";
        const std::vector<uint8_t> bytes = Pattern(c.total);
        bool ok = true;
        {
            ReadBackFile file(path);
            ASSERT_TRUE(file.IsOpen());
            rlimit limited = old;
            limited.rlim_cur = 100 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            for (size_t at = 0; ok && at < bytes.size(); at += 256)
                ok = file.Write(bytes.data() + at, std::min<size_t>(256, bytes.size() - at));
            ok = ok && file.Commit();
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
            EXPECT_FALSE(ok);
            EXPECT_NE(file.Error().error, 0) << "the system's reason is kept";
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(FilesInDir(), 0u) << "the temporary file is removed";
    }
    sigaction(SIGXFSZ, &before, nullptr);
}

}  // namespace
}  // namespace qzn
