#include "platform/service_host.h"

namespace Halvo::Platform {

ServiceDefinition HalvoService(std::u16string_view programPath) {
    ServiceDefinition out;
    out.name = u"Halvo";
    out.displayName = u"Halvo security engine";
    out.description = u"Real-time protection and the Halvo command pipe (\\\\.\\pipe\\HalvoEngine).";
    out.commandLine = u"\"" + std::u16string(programPath) + u"\" service run";
    out.automaticStart = true;
    return out;
}

}  // namespace Halvo::Platform
