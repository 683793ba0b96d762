// Starting the host program from its command line: the process set-up before the first request,
// and the mode that the first argument and the marker file "wq.txt" choose.
#pragma once

namespace qap::host {

// The whole program over the standard streams; returns the exit status (always 0), or with
// "--diagnose" as the first argument runs the diagnosis instead and returns its status.
int run_host(int argc, char** argv);

}  // namespace qap::host
