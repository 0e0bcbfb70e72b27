// recycle_bin: where the NAS recycle-bin service listens.
//
// The service takes requests on an abstract-namespace sequenced-packet
// socket. Its name is "QX_IPC_RECYBIND"; the stand-in lets the environment
// variable VOSTREL_RECYCLE_SOCKET name another one, so that tests running
// side by side each talk to their own fake service.
#pragma once

#include <string>

// The abstract socket name, without the leading zero byte.
std::string Recycle_Bin_Socket_Name();
