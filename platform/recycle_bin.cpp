/*
 * Takes the socket name from the environment, counting an empty value as unset.
 */
#include "recycle_bin.h"

#include <cstdlib>

std::string Recycle_Bin_Socket_Name() {
    const char *name = getenv("VOSTREL_RECYCLE_SOCKET");
    if (name != nullptr && *name != '\0') return name;
    return "QX_IPC_RECYBIND";
}
