// The system configuration file "/vesko/cfg/sys.xml" as the daemon loads it at start-up
// and on "/control/reload", for the indoor unit and the door station: whatever it
// holds, the identity sent to the building server fits its 20-byte field with the
// terminator, the server address its member, and the server link takes that identity.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__q820.h"
#include "__sys.h"
#include "sys_board.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char SYS_XML[] = "/vesko/cfg/sys.xml";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    FuzzPlatform::Input input;
    sys_mode = (data[0] & 1) ? SYS_PANEL : SYS_NORMAL;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!FuzzJail::write(SYS_XML, text))
        FuzzPlatform::fail("sys_config: cannot write the file\n");
    // A configuration of its own for each input, starting from the defaults, wired to
    // the server link as the daemon's own is.
    __sys config(sys.identity_listener());
    config.load();
    auto identity = config.identity();
    const char* id = identity.c_str();
    if (strlen(id) >= Q820_HOST)
        FuzzPlatform::fail("sys_config: identity [%s] does not fit\n", id);
    if (strnlen(config.getTalkServer().c_str(), SYS_SERVER_SIZE) >= SYS_SERVER_SIZE)
        FuzzPlatform::fail("sys_config: the server address has no terminator\n");
    if (strcmp(q820.m_id, id) != 0)
        FuzzPlatform::fail("sys_config: the server link took [%s] for [%s]\n", q820.m_id, id);
    return 0;
}
