// The service program "OrvaneService": the command line of the host framework
// (install, control, run under the service manager, or "-e" in a console).
#include "agentservice.h"

int main(int argc, char** argv)
{
    AgentService service(argc, argv);
    return service.exec();
}
