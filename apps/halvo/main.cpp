// halvo: the command-line host of the engine. Its scan, health and update
// commands use only the public C interface, as any other host would; the
// signature tool (halvo db) links the engine's database code directly.
#include "cli.h"

int main(int argc, char** argv) {
    CLI::App app{"halvo: signature-based malware scanner"};
    app.require_subcommand(1);
    int exitCode = HalvoCli::kExitError;

    HalvoCli::AddScanCommands(app, exitCode);
    HalvoCli::AddHealthCommands(app, exitCode);
    HalvoCli::AddServeCommands(app, exitCode);
    HalvoCli::AddCallCommands(app, exitCode);
    HalvoCli::AddDatabaseCommands(app, exitCode);
    HalvoCli::AddUpdateCommands(app, exitCode);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help goes to stdout with status 0; usage errors to stderr with 2.
        return app.exit(e) == 0 ? HalvoCli::kExitClean : HalvoCli::kExitError;
    }
    return exitCode;
}
