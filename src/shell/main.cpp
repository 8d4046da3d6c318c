#include "shell/server.h"

int main(int argc, char** argv) { return tolvane::RunServer(argc, argv); }
