// A second process that uses the library:
//   connect_probe                   connects and disconnects; exits 0 when the
//                                   connect was refused (-1), 1 when it
//                                   connected, 2 on anything else
//   connect_probe leave-connected   connects and ends without disconnecting;
//                                   exits 1 when it connected
//   connect_probe connect-at-exit   registers, before any call into the
//                                   library, an atexit handler that connects
//                                   and disconnects; then connects,
//                                   disconnects and returns. The handler
//                                   runs after the library's own at exit and
//                                   ends the program with 1 when its connect
//                                   connected
#include <cstdlib>
#include <cstring>

#include "KRM4420_MCU_Update.h"

namespace {

void connect_at_exit() {
    const int result = MCU_Update_Connect();
    MCU_Update_Disconnect();
    std::_Exit(result == 1 ? 1 : 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "connect-at-exit") == 0) std::atexit(connect_at_exit);
    const int result = MCU_Update_Connect();
    if (argc < 2 || std::strcmp(argv[1], "leave-connected") != 0) MCU_Update_Disconnect();
    return result == -1 ? 0 : result == 1 ? 1 : 2;
}
