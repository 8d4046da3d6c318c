// What the service's own start-up needs of windows_service.cpp, beside
// the functions of src/service/service.h that it implements there.
#pragma once

namespace tolvane {

// Closes the endpoint's socket, so that the port is free before the service
// reports STOPPED and a start that follows at once can bind it.
void CloseServiceSocket();

}  // namespace tolvane
