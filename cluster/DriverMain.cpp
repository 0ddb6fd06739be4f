// quorbel-cluster: the driver of a cluster run (see cluster/Driver.h). Its arguments arrive as an
// argument vector and reach the engines as argument vectors, never through a shell's words.
#include "cluster/Driver.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const ClusterCommand command =
        ParseClusterArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (command.kind) {
    case ClusterCommand::Kind::Help:
        std::fputs(ClusterUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ClusterCommand::Kind::Version:
        std::puts("quorbel-cluster " QUORBEL_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ClusterCommand::Kind::BadUsage:
        std::fprintf(stderr, "quorbel-cluster: %s; try 'quorbel-cluster --help'\n",
                     command.why.c_str());
        return 2;
    case ClusterCommand::Kind::Run:
        break;
    }
    return RunCluster(command.options);
}
