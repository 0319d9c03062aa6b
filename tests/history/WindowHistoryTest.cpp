// The history of writes from the window's side: the same service keeps the
// record, and a history that cannot be kept is a line in the window's log
// while the write itself succeeds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "HistoryStore.h"
#include "SimImages.h"
#include "UpdateHarness.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn::history {
namespace {

using test::UpdateHarness;

// Starts the window's service with its history kept in database, and f.bit
// ready to be written.
void StartKeepingHistory(UpdateHarness& h, const std::string& database,
                         int comebackLimitMs = COMEBACK_LIMIT_MS) {
    ASSERT_EQ(setenv("QZN_HISTORY_DB", database.c_str(), 1), 0);
    ASSERT_EQ(unsetenv("QZN_HISTORY_URL"), 0);
    test::WriteBytes(h.PathOf("f.bit"), sim::BuildBitstream(3000, 17));
    ServiceSettings settings;
    settings.programPath = h.PathOf("configurator");
    settings.keepHistory = true;
    settings.comebackLimitMs = comebackLimitMs;
    h.StartWith(settings);
}

TEST(WindowHistory, AWriteIsRecordedOrWarnedAboutInTheLog) {
    const struct {
        const char* name;
        bool keepable;
    } cases[] = {
        {"a history that can be kept", true},
        {"a folder in the history file's place", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        h.bus.Attach(sim::Mode::Application);
        const std::string database = h.PathOf("history.sqlite");
        if (!c.keepable) std::filesystem::create_directories(database);
        ASSERT_NO_FATAL_FAILURE(StartKeepingHistory(h, database));

        const size_t log = h.LogMark();
        h.surface.m_paths.push_back(h.PathOf("f.bit"));
        h.dlg->OnBnClickedFpgaUpdate();
        ASSERT_TRUE(h.WaitIdle());
        h.DeviceChange();
        h.dlg->ShutDown();
        unsetenv("QZN_HISTORY_DB");

        const auto lines = h.LogSince(log);
        int warnings = 0, successes = 0;
        for (const std::string& line : lines) {
            warnings += line.rfind("Warning: the history ", 0) == 0;
            successes += line == "Transfer status: success.";
        }
        EXPECT_EQ(successes, 1);
        EXPECT_EQ(warnings, c.keepable ? 0 : 1);
        if (!c.keepable) continue;
        const auto records = ReadHistory(database, {});
        EXPECT_EQ(records.warning, "");
        ASSERT_EQ(records.records.size(), 1u);
        const HistoryRecord& r = records.records[0];
        EXPECT_EQ(r.program, "configurator");
        EXPECT_EQ(r.operation, HistoryOperation::FpgaWrite);
        EXPECT_EQ(r.fileName, h.PathOf("f.bit"));
        EXPECT_EQ(r.fileSize, 3000u);
        EXPECT_EQ(r.resultCode, 0);
    }
}

// Written over HID, but the device does not come back from its reset: the
// record says failed at the reset, not done.
TEST(WindowHistory, AnFpgaWriteWhoseDeviceStaysAwayIsRecordedAsFailed) {
    static constexpr int LIMIT_MS = 500;
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    const std::string database = h.PathOf("history.sqlite");
    ASSERT_NO_FATAL_FAILURE(StartKeepingHistory(h, database, LIMIT_MS));
    h.surface.m_paths.push_back(h.PathOf("f.bit"));
    h.dlg->OnBnClickedFpgaUpdate();
    ASSERT_TRUE(h.WaitIdle());
    device.Unplug();
    h.DeviceChange();
    h.dispatcher.AdvanceTime(LIMIT_MS);
    EXPECT_EQ(h.dlg->DeviceComeback(), Comeback::NotBack);
    h.dlg->ShutDown();
    unsetenv("QZN_HISTORY_DB");

    const auto records = ReadHistory(database, {});
    EXPECT_EQ(records.warning, "");
    ASSERT_EQ(records.records.size(), 1u);
    const HistoryRecord& r = records.records[0];
    EXPECT_EQ(r.operation, HistoryOperation::FpgaWrite);
    EXPECT_NE(r.resultCode, 0);
    EXPECT_EQ(r.resultStep, FlashStepText(FlashStep::Reset));
    EXPECT_EQ(r.advice, texts::FPGA_NOT_BACK_ADVICE);
}

}  // namespace
}  // namespace qzn::history
