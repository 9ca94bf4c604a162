// A second process that tries to connect: exits with the connect's result
// mapped to 0 (-1, refused), 1 (connected) or 2 (anything else).
#include "KRM4420_MCU_Update.h"

int main() {
    const int result = MCU_Update_Connect();
    MCU_Update_Disconnect();
    return result == -1 ? 0 : result == 1 ? 1 : 2;
}
