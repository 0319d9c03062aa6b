// The read-back file collects pages and writes them in large pieces: what
// reaches the file must still be every byte in order, and a write that fails
// must still fail the read-back and leave nothing under the name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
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

// A recording is written in place: the bytes are in the file before Commit
// (a kill leaves them there), nothing sits beside it, and a seek lands where
// the container writes its index.
TEST_F(ReadBackFileTest, DirectModeWritesInPlaceAndSeeks) {
    const std::string path = m_dir + "/rec.mkv";
    {
        std::FILE* old = std::fopen(path.c_str(), "wb");
        ASSERT_NE(old, nullptr);
        std::fputs("an older and longer recording", old);
        std::fclose(old);
    }
    ReadBackFile file(path, WriteMode::Direct);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.Created());
    const std::vector<uint8_t> bytes = Pattern(200 * 1024);
    ASSERT_TRUE(file.Write(bytes.data(), bytes.size()));
    EXPECT_EQ(FilesInDir(), 1u) << "no temporary file";
    EXPECT_GE(fs::file_size(path), 64u * 1024) << "written as it goes, not at the end";
    ASSERT_EQ(file.Seek(4, SEEK_SET), 4);
    const uint8_t mark[2] = {0xAB, 0xCD};
    ASSERT_TRUE(file.Write(mark, 2));
    ASSERT_EQ(file.Seek(0, SEEK_END), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(file.Commit());
    std::vector<uint8_t> expected = bytes;
    expected[4] = 0xAB;
    expected[5] = 0xCD;
    EXPECT_EQ(Contents(path), expected) << "the old, longer content is gone";
}

// Images come from pipes too; a FIFO that nobody writes is waited for only
// until the stop check says so.
TEST_F(ReadBackFileTest, ImagesAreReadFromPipesAndAWaitEndsWhenStopped) {
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> out;
    int error = 0;
    int asked = 0;
    EXPECT_EQ(ReadFileBytes(fifo, out, 1024, &error, [&] { return ++asked > 2; }),
              FileRead::Stopped);
    EXPECT_EQ(error, EINTR);

    struct Case {
        const char* what;
        size_t length;
        uint64_t limit;
        FileRead result;
        int error;
    };
    const Case cases[] = {
        {"empty", 0, 1024, FileRead::Ok, 0},
        {"at the limit", 100000, 100000, FileRead::Ok, 0},
        {"one byte over", 100001, 100000, FileRead::TooLarge, FILE_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = Pattern(c.length);
        std::thread writer([&] {
            std::FILE* f = std::fopen(fifo.c_str(), "wb");
            if (f == nullptr) return;
            // An empty vector's data() may be null, which fwrite must not get.
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        });
        const FileRead result = ReadFileBytes(fifo, out, c.limit, &error, [] { return false; });
        writer.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        if (result == FileRead::Ok) {
            EXPECT_EQ(out, bytes);
        }
    }
}

TEST(PrintablePath, ControlCharactersAndBrokenTextAreEscaped) {
    struct Case {
        std::string path;
        std::string printed;
    };
    const Case cases[] = {
        {"/tmp/plain.bit", "/tmp/plain.bit"},   {"a\nb\x1b[2Jc", "a\\x0ab\\x1b[2Jc"},
        {"tab\there\x7f", "tab\\x09here\\x7f"}, {"Z:\\no\\x.bit", "Z:\\no\\x.bit"},
        {"caf\xc3\xa9.bit", "caf\xc3\xa9.bit"}, {"bad\xc3.bit", "bad\\xc3.bit"},
        {"c1\xc2\x9b", "c1\\xc2\\x9b"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintablePath(c.path), c.printed) << c.path;
}

}  // namespace
}  // namespace qzn
