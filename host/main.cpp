// The entry point of the host program.
#include "host/program.h"

int main(int argc, char** argv) {
    return qap::host::run_host(argc, argv);
}
