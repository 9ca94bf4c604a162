/* A program of one's own against the installed update library: prints the
 * library's version, loads an image and prints its ID, connects to the port
 * that KRM4420_MCU_PORT names and disconnects again.
 *   consumer IMAGE   ->  "library 1.0", "id KR442L01", "connected"
 * Exits 1 when loading or connecting fails. */
#include <KRM4420_MCU_Update.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer IMAGE\n");
        return 2;
    }
    int32_t major = -1, minor = -1;
    MCU_Update_Get_DLL_Version(&major, &minor);
    printf("library %d.%d\n", (int)major, (int)minor);

    char id[16] = {0};
    int32_t loaded = MCU_Update_LoadBinFile(argv[1], id, sizeof id);
    if (loaded != 1) {
        fprintf(stderr, "MCU_Update_LoadBinFile: %d\n", (int)loaded);
        return 1;
    }
    printf("id %s\n", id);

    int32_t connected = MCU_Update_Connect();
    if (connected != MCU_UPDATE_CONNECTED) {
        fprintf(stderr, "MCU_Update_Connect: %d\n", (int)connected);
        return 1;
    }
    printf("connected\n");
    MCU_Update_Disconnect();
    return 0;
}
