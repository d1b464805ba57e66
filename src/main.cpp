#include "cli/startup.h"

int main(int argc, char** argv) { return gw::RunMain(argc, argv); }
