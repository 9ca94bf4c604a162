// A second process that uses the library:
//   connect_probe                   connects and disconnects; exits 0 when the
//                                   connect was refused (-1), 1 when it
//                                   connected, 2 on anything else
//   connect_probe leave-connected   connects and ends without disconnecting;
//                                   exits 1 when it connected
#include <cstring>

#include "KRM4420_MCU_Update.h"

int main(int argc, char** argv) {
    const int result = MCU_Update_Connect();
    if (argc < 2 || std::strcmp(argv[1], "leave-connected") != 0) MCU_Update_Disconnect();
    return result == -1 ? 0 : result == 1 ? 1 : 2;
}
