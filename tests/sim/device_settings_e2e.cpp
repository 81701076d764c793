// The simulated device takes only the settings it knows: a misspelt fault, or one with a block
// number too few or too many, would otherwise leave a fault test running on a sound device.
// The program under test never gets to run; the reason is on its standard error.
#include "device.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

class RefusedSetting : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { device = make_device(); }
    void TearDown() override { remove_device(device); }
    SimDevice device;
};

TEST_P(RefusedSetting, EndsTheProgramBeforeItRuns) {
    add_flash(device, 2, 0x10000, 0x1000);
    device.config.push_back(GetParam());
    Finished run = run_agent_unchecked(device, {"readkey"});
    EXPECT_EQ(run.status, 128 + SIGABRT);
    EXPECT_EQ(run.out, "");
    // The log, the gadget and the flash come first. (The emulator adds a line of its own.)
    std::string reason = "device_sim: " + device.dir +
                         "/device.conf: line 4, an unknown setting: " + GetParam() + "\n";
    EXPECT_TRUE(run.err.starts_with(reason)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSetting,
                         testing::Values("fualt write 2", "fault wirte 2", "fault erase 2",
                                         "fault write 2 0", "fault erase 2 one", "fault bad 2 -1",
                                         "fault open 100", "fault read x", "mtd 3 /tmp/mtd3.img 4k",
                                         "skip_sleep now"));

} // namespace
