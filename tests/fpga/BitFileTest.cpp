// The bitstream reader: what it accepts, and the one message it shows for each
// refusal (in the words of the edge's table).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/BitFile.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs CBitFile over files written to disk and checks whether each is accepted, the size it
// reports and the refusal text it gives. Each case goes through Read, which loads the file, parses
// its header and gathers the outcome together with the text of every refusal raised on the way.
// One table covers file contents, the other paths whose files cannot be taken in at all. TempDir
// owns the folder these files live in, so it must outlive the reads; its destructor deletes the
// folder with everything inside.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qzn_bitfile_XXXXXX";
        // mkdtemp writes the generated name over the six X's, so the pattern must be a writable
        // array.
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name, const Bytes& bytes) const {
        const std::string path = m_path + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // An empty vector still leaves a file of length zero, so the "empty" case meets the size
        // rule and not the open failure.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

struct Outcome {
    bool ok = false;
    int32_t size = -1;
    // A list, so that a refusal reported twice or not at all shows up in the count.
    std::vector<std::string> messages;
};

Outcome Read(const std::string& path) {
    Outcome out;
    CBitFile file(
        [&](const BitRefusal& refusal) { out.messages.push_back(BitRefusalText(refusal)); });
    // The && stops after a failed Load, so ParseHeader never runs on a file that was not loaded
    // and cannot add a second message.
    out.ok = file.Load(path) && file.ParseHeader(out.size);
    return out;
}

const Bytes PREAMBLE = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BitFile, AcceptsAndRefusesByTheHeaderRules) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        int32_t size;
        const char* message;
    };
    const Bytes header = {0xFF, 0x00, 'a', 'b', 0x00};
    auto declaresText = [](const std::string& n) {
        // The explicit length 5 keeps the embedded zero bytes; without it the string would end
        // after 0xFF.
        const std::string text = std::string("\xFF\0ab\0", 5) + "Data length: " + n + '\0';
        return Bytes(text.begin(), text.end());
    };
    auto declares = [&](int n) { return declaresText(std::to_string(n)); };
    // Sizes are whole-file byte counts. "several preambles" is 5 + 6 + 2 + 6 + 3 = 22; "declared
    // length held" is 5 + 13 for the label + 1 digit + 1 zero byte + 6 + 3 = 29. The eight-byte
    // file has a good marker and preamble, so only its length can refuse it.
    const Case cases[] = {
        {"nine bytes, preamble at 2", Concat({{0xFF, 0x00}, PREAMBLE, {0x00}}), true, 9, nullptr},
        {"eight bytes", Concat({{0xFF, 0x00}, PREAMBLE}), false, -1, texts::IDS_BIT_TOO_SMALL},
        {"empty", {}, false, -1, texts::IDS_BIT_TOO_SMALL},
        {"preamble ends on the last byte", Concat({header, PREAMBLE}), false, -1,
         texts::IDS_BIT_BAD_HEADER},
        {"no preamble", Concat({header, Bytes(40, 0x5A)}), false, -1, texts::IDS_BIT_BAD_HEADER},
        {"bad start marker with a preamble", Concat({{0xFF, 0x01}, PREAMBLE, {1, 2, 3}}), false, -1,
         texts::IDS_BIT_BAD_MARKER},
        {"first byte wrong", Concat({{0xFE, 0x00}, PREAMBLE, {1}}), false, -1,
         texts::IDS_BIT_BAD_MARKER},
        // The whole file counts, header and every later preamble included.
        {"several preambles", Concat({header, PREAMBLE, {1, 2}, PREAMBLE, {3, 4, 5}}), true, 22,
         nullptr},
        // A header that declares its data's length must hold it all: a download
        // cut short is refused, the whole file taken.
        {"declared length held", Concat({declares(3), PREAMBLE, {1, 2, 3}}), true, 29, nullptr},
        {"declared length cut short", Concat({declares(4), PREAMBLE, {1, 2, 3}}), false, -1,
         "The bit file is cut short or damaged: it does not hold the data its header declares. "
         "Its header declares 4 bytes of configuration data; the file holds 3. Nothing was "
         "written."},
        {"declared length unreadable", Concat({declaresText("4x"), PREAMBLE, {1, 2, 3}}), false, -1,
         "The bit file is damaged: the data length in its header is not a number. Nothing was "
         "written."},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one name; opening with "wb" truncates, so nothing of the previous case
        // remains.
        const Outcome out = Read(dir.File("f.bit", c.bytes));
        EXPECT_EQ(out.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(out.size, c.size);
            EXPECT_TRUE(out.messages.empty());
        } else {
            // ASSERT leaves the test here, which keeps messages[0] from being read on an empty
            // list.
            ASSERT_EQ(out.messages.size(), 1u);
            EXPECT_EQ(out.messages[0], c.message);
        }
    }
}

TEST(BitFile, FilesThatCannotBeReadAreRefusedWithOneMessage) {
    TempDir dir;
    const std::string big = dir.Path() + "/big.bit";
    {
        // A sparse file of exactly 2 GiB: too long for the 32-bit counts.
        std::FILE* f = std::fopen(big.c_str(), "wb");
        // 0x80000000 is 2147483648, one more than the largest int32_t.
        ASSERT_EQ(ftruncate(fileno(f), 0x80000000LL), 0);
        std::fclose(f);
    }
    // The paths are held as std::string because the concatenated ones are temporaries.
    const std::pair<std::string, const char*> cases[] = {
        {dir.Path() + "/missing.bit", texts::IDS_BIT_OPEN_FAILED},
        {dir.Path(), texts::IDS_BIT_OPEN_FAILED},  // a folder
        {big, texts::IDS_BIT_TOO_LARGE},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        const Outcome out = Read(path);
        EXPECT_FALSE(out.ok);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0], message);
    }
}

}  // namespace
}  // namespace qzn
