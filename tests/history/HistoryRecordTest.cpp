// The history's plain values: digests, ids, times, the places it is kept and
// its settings, and the server setting as it may be printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <vector>

#include "HistoryRecord.h"
#include "HistorySettings.h"
#include "HistoryTestSupport.h"
#include "Sha256.h"
#include "SharedHistory.h"

namespace qzn::history {
namespace {

std::string HashOf(const std::string& text) {
    return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(HashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(HashOf(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding's edges (55 and 56 bytes need one block or two),
// fed whole and in pieces that straddle the block boundary.
TEST(Sha256, PaddingEdgesAndPieces) {
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
        {56, "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
        {63, "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
        {64, "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
        {65, "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
        {119, "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8"},
        {120, "655250427d56b1b0eeb8497d21428704273458a01772d6881b65c0abac0f8a98"},
        {1000, "89f4ff56a25dd1db06a4ce6033603775d705fb96f30f8693733fef602a1ca532"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), c.digest) << c.length;
        for (size_t piece : {1, 7, 63, 64, 65}) {
            Sha256 hash;
            for (size_t at = 0; at < bytes.size(); at += piece) {
                hash.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
            }
            EXPECT_EQ(hash.FinishHex(), c.digest) << c.length << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, FileAndMissingFile) {
    std::string reason;
    const std::string path = "/tmp/qzn-history-sha-" + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("abc", file);
    fclose(file);
    EXPECT_EQ(Sha256OfFile(path, reason),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(reason, "");
    remove(path.c_str());
    EXPECT_EQ(Sha256OfFile(path, reason), "");
    EXPECT_NE(reason, "");
}

TEST(HistoryRecord, IdsAreVersion4UuidsAndDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewRecordId();
        ASSERT_TRUE(IsRecordId(id)) << id;
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_FALSE(IsRecordId("0123456789ab-cdef-0123-456789abcdef0"));
    EXPECT_FALSE(IsRecordId("0123456789AB-CDEF-0123-456789ABCDEF"));
}

TEST(HistoryRecord, UtcTextHasMillisecondsAndNoZoneButZ) {
    using namespace std::chrono;
    const system_clock::time_point time{milliseconds(1797498301250)};
    EXPECT_EQ(UtcText(time), "2026-12-17T09:05:01.250Z");
    EXPECT_EQ(UtcText(system_clock::time_point{milliseconds(0)}), "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(IsUtcText(UtcText(system_clock::now())));
}

TEST(HistoryRecord, SinceAcceptsDatesAndTimesAsUtc) {
    const struct {
        const char* text;
        const char* normal;  // nullptr: refused
    } cases[] = {
        {"2026-12-17", "2026-12-17T00:00:00.000Z"},
        {"2026-12-17Z", "2026-12-17T00:00:00.000Z"},
        {"2026-12-17T09:05", "2026-12-17T09:05:00.000Z"},
        {"2026-12-17 09:05:01", "2026-12-17T09:05:01.000Z"},
        {"2026-12-17T09:05:01.250Z", "2026-12-17T09:05:01.250Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2026-02-29", nullptr},
        {"2100-02-29", nullptr},
        {"2026-13-01", nullptr},
        {"2026-12-00", nullptr},
        {"2026-12-17T24:00", nullptr},
        {"2026-12-17T09:60", nullptr},
        {"2026-12-17T09", nullptr},
        {"2026-12-17T09:05:01.2", nullptr},
        {"2026-12-17T09:05+01:00", nullptr},
        {"17.12.2026", nullptr},
        {"yesterday", nullptr},
        {"", nullptr},
        {"2026-12-17 ", nullptr},
    };
    for (const auto& c : cases) {
        const auto normal = SinceUtc(c.text);
        if (c.normal) {
            EXPECT_EQ(normal.value_or("(refused)"), c.normal) << c.text;
        } else {
            EXPECT_FALSE(normal) << c.text << " gave " << *normal;
        }
    }
}

TEST(HistoryRecord, NamesRoundTrip) {
    for (auto road : {HistoryRoad::Hid, HistoryRoad::BootLoader, HistoryRoad::Fpga}) {
        EXPECT_EQ(ParseRoad(RoadName(road)), road);
    }
    for (auto operation : {HistoryOperation::FirmwareWrite, HistoryOperation::FpgaWrite,
                           HistoryOperation::ReadBack}) {
        EXPECT_EQ(ParseOperation(OperationName(operation)), operation);
    }
    for (auto verify : {HistoryVerify::NotRun, HistoryVerify::Passed, HistoryVerify::Failed}) {
        EXPECT_EQ(ParseVerify(VerifyName(verify)), verify);
    }
    EXPECT_FALSE(ParseRoad("HID"));
}

TEST(HistorySettings, PlacesFollowTheBaseDirectoryRules) {
    const struct {
        const char* xdg;
        const char* home;
        bool root;
        const char* database;
        const char* config;
    } cases[] = {
        {"/x/data", "/home/u", false, "/x/data/qzn-kvt742q/history.sqlite",
         "/x/data/qzn-kvt742q/history.conf"},
        {nullptr, "/home/u", false, "/home/u/.local/share/qzn-kvt742q/history.sqlite",
         "/home/u/.config/qzn-kvt742q/history.conf"},
        {"", "/home/u", false, "/home/u/.local/share/qzn-kvt742q/history.sqlite",
         "/home/u/.config/qzn-kvt742q/history.conf"},
        {"relative", "/home/u", false, "/home/u/.local/share/qzn-kvt742q/history.sqlite",
         "/home/u/.config/qzn-kvt742q/history.conf"},
        {nullptr, nullptr, false, "", ""},
        {nullptr, "relative", false, "", ""},
        {"/x/data", "/root", true, "/var/lib/qzn-kvt742q/history.sqlite",
         "/etc/qzn-kvt742q/history.conf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryDatabasePath(c.xdg, c.home, c.root), c.database)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
        // The configuration base takes the same rule with its own fallback.
        std::string config = HistoryConfigPath(c.xdg, c.home, c.root);
        if (c.xdg && c.xdg[0] == '/' && !c.root) {
            EXPECT_EQ(config, std::string(c.xdg) + "/qzn-kvt742q/history.conf");
        } else {
            EXPECT_EQ(config, c.config);
        }
    }
}

TEST(HistorySettings, FileLinesAndEnvironment) {
    const struct {
        const char* file;
        const char* envUrl;
        const char* envStation;
        const char* url;
        const char* station;
        bool warns;
    } cases[] = {
        {"", nullptr, nullptr, "", "", false},
        {"# comment\n\nserver = postgresql://db/h \nstation=Line 3\r\n", nullptr, nullptr,
         "postgresql://db/h", "Line 3", false},
        {"server=postgresql://db/h?sslmode=require&x=y\n", nullptr, nullptr,
         "postgresql://db/h?sslmode=require&x=y", "", false},
        {"server = postgresql://db/h\n", "postgresql://other/h", "L9", "postgresql://other/h", "L9",
         false},
        {"server = postgresql://db/h\n", "", "", "postgresql://db/h", "", false},
        {"sever = postgresql://u:secret@db/h\n", nullptr, nullptr, "", "", true},
        {"postgresql://u:secret@db/h\n", nullptr, nullptr, "", "", true},
    };
    for (const auto& c : cases) {
        const auto settings = ParseHistorySettings(c.file, c.envUrl, c.envStation);
        EXPECT_EQ(settings.serverUrl, c.url) << c.file;
        EXPECT_EQ(settings.stationName, c.station) << c.file;
        EXPECT_EQ(!settings.warning.empty(), c.warns) << c.file;
        EXPECT_EQ(settings.warning.find("secret"), std::string::npos) << settings.warning;
    }
}

// This process's settings: its settings file under XDG_CONFIG_HOME, the
// environment over it (run as an ordinary user: root's are under /etc).
TEST(HistorySettings, CurrentSettingsReadTheFileAndTheEnvironment) {
    test::TempFolder folder;
    mkdir((folder / "qzn-kvt742q").c_str(), 0755);
    std::ofstream(folder / "qzn-kvt742q/history.conf")
        << "server = postgresql://line@db/h\nstation = S1\nnonsense\n";
    test::GiveToUnprivileged(folder.Path());
    const std::string said = test::InChild(
        [&] {
            setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
            setenv("XDG_DATA_HOME", folder.Path().c_str(), 1);
            unsetenv("QZN_HISTORY_URL");
            setenv("QZN_HISTORY_STATION", "S2", 1);
            const auto settings = CurrentHistorySettings();
            return settings.serverUrl + "|" + settings.stationName + "|" + settings.databasePath +
                   "|" + settings.warning;
        },
        /*dropPrivileges*/ true);
    EXPECT_EQ(said, "postgresql://line@db/h|S2|" + (folder / "qzn-kvt742q/history.sqlite") +
                        "|the history settings " + (folder / "qzn-kvt742q/history.conf") +
                        ": line 3 is not understood");
}

TEST(SharedHistory, ServerForPeopleNeverShowsThePassword) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://line:s3cr3t@db.example:5433/history",
         "host=db.example port=5433 dbname=history user=line"},
        {"postgresql://line@db.example/history?password=s3cr3t",
         "host=db.example dbname=history user=line"},
        {"postgres://line:s3cr3t@/history?host=/run/postgresql",
         "host=/run/postgresql dbname=history user=line"},
        {"host=db.example user=line password=s3cr3t dbname=history",
         "host=db.example dbname=history user=line"},
        {"host=db.example password='s3cr3t' user=line", "host=db.example user=line"},
        {"postgresql://line:s3cr3t@db.example:notaport/history", nullptr},
        {"host='unterminated password=s3cr3t", "(a connection setting that cannot be read)"},
        {"postgresql://line:s3cr3t@db/h?port=%zz", "(a connection setting that cannot be read)"},
    };
    for (const auto& c : cases) {
        const std::string shown = ServerForPeople(c.url);
        EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
        if (c.shown) {
            EXPECT_EQ(shown, c.shown) << c.url;
        }
    }
}

}  // namespace
}  // namespace qzn::history
