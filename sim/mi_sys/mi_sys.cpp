// Stand-in for the vendor's libmi_sys on the simulated device. The chip id is the hexadecimal
// value of SIM_CHIP_UUID; "fail", or no setting at all (an unfused chip), makes the call fail.
#include <cstdlib>
#include <cstring>

// Defined by the application, as the vendor's library expects: the module version it was
// built for.
extern "C" const char MI_MODULE_VERSION_NAME[25];

static constexpr int MI_SUCCESS = 0;
static constexpr int MI_ERR_FAILED = -1;

extern "C" int MI_SYS_ReadUuid(unsigned int dev, unsigned long long *uuid) {
    // An application built without the module version is one the library does not serve.
    if (dev != 0 || uuid == nullptr || MI_MODULE_VERSION_NAME[0] == '\0')
        return MI_ERR_FAILED;
    const char *setting = std::getenv("SIM_CHIP_UUID");
    if (setting == nullptr || std::strcmp(setting, "fail") == 0)
        return MI_ERR_FAILED;
    *uuid = std::strtoull(setting, nullptr, 16);
    return MI_SUCCESS;
}
