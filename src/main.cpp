#include "cli/composition_root.h"

int main(int argc, char** argv) { return gw::RunMain(argc, argv); }
