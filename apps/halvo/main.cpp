// halvo: the command-line host of the engine. It uses only the public C
// interface, as any other host would.
#include "cli.h"

int main(int argc, char** argv) {
    CLI::App app{"halvo: signature-based malware scanner"};
    app.require_subcommand(1);
    int exitCode = HalvoCli::kExitError;

    HalvoCli::AddScanCommands(app, exitCode);
    HalvoCli::AddHealthCommands(app, exitCode);
    HalvoCli::AddServeCommands(app, exitCode);
    HalvoCli::AddCallCommands(app, exitCode);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help goes to stdout with status 0; usage errors to stderr with 2.
        return app.exit(e) == 0 ? HalvoCli::kExitClean : HalvoCli::kExitError;
    }
    return exitCode;
}
