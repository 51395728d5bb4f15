// halvo: the command-line host of the engine. Its scan, health and update
// commands use only the public C interface, as any other host would; the
// signature tool (halvo db) links the engine's database code directly.
#include <cctype>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "platform/command_line.h"

namespace {

// Whether --json is among the arguments (before a "--"): the parse that
// failed may not have set it.
bool JsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") return false;
        if (arg == "--json") return true;
    }
    return false;
}

// The command the parse had reached ("db build"), empty when none.
// Help that says in words what an option takes ("SIZE", "N", "SECONDS"),
// not the parser's type names and ranges ("UINT:INT in [1 - 86400]").
class WordsFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (!opt->get_option_text().empty() || opt->get_type_size() == 0)
            return CLI::Formatter::make_option_opts(opt);
        std::string word = opt->get_type_name();
        word = word.substr(0, word.find_first_of(": "));
        if (word == "UINT" || word == "INT") {
            word = "N";
        } else if (word == "FLOAT") {
            word = "SECONDS";
        } else if (word == "TEXT") {
            // A positional is named by its word already; an option by the
            // last word of its long name (--stream-group GROUP).
            word.clear();
            if (!opt->get_lnames().empty()) {
                const std::string& name = opt->get_lnames().front();
                for (const char c : name.substr(name.find_last_of('-') + 1))
                    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
        std::string out = word.empty() ? std::string() : " " + word;
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        if (opt->get_required()) out += " (required)";
        return out;
    }
};

std::string CommandReached(CLI::App& app) {
    std::string name;
    for (CLI::App* at = &app;;) {
        const auto chosen = at->get_subcommands();
        if (chosen.empty()) return name;
        at = chosen.front();
        name += (name.empty() ? "" : " ") + at->get_name();
    }
}

}  // namespace

int main(int systemArgc, char** systemArgv) {
    // Arguments as UTF-8 on every system (on Windows, main's own are in the
    // ANSI code page, which loses names outside it).
    std::vector<std::string> arguments;
    try {
        arguments = Halvo::Platform::CommandLineArguments(systemArgc, systemArgv);
    } catch (const std::exception& e) {
        std::cerr << "halvo: " << e.what() << std::endl;
        return HalvoCli::kExitError;
    }
    Halvo::Platform::UseUtf8Console();
    std::vector<char*> argvUtf8;
    for (std::string& a : arguments) argvUtf8.push_back(a.data());
    argvUtf8.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());
    char** argv = argvUtf8.data();

    // Named as the program is called, not by the path it was started from
    // (Z:\...\halvo.exe).
    CLI::App app{"halvo: signature-based malware scanner", "halvo"};
    // Set before the commands are added: each takes its parent's formatter.
    app.formatter(std::make_shared<WordsFormatter>());
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("halvo ") + HALVO_VERSION);
    // Also accepted before the command (`halvo --json health`).
    HalvoCli::AddOutputFlags(app, true);
    app.footer(
        "Exit status: 0 clean or done, 1 a threat was found, 2 an error (call:\n"
        "also an answer that says no success).\n"
#ifdef _WIN32
        "Files: C:\\ProgramData\\Halvo (config.json, Logs\\halvo.log, Database\\virus.db,\n"
        "Reports, Quarantine); the command pipe is \\\\.\\pipe\\HalvoEngine. See the\n"
        "Windows section of the manual (doc/windows.md).\n"
#else
        "Settings: HALVO_ROOT (the machine root), HALVO_DRIVE_<L> (where drive L:\n"
        "lives), HALVO_PIPE_DIR (where named pipes live). See halvo(1).\n"
#endif
        "Scans: `halvo scan -` reads standard input; scan, quick and full take\n"
        "--all-files, --include GLOB, --exclude GLOB, --max-filesize SIZE, --jobs N.\n"
        "Run `halvo COMMAND --help` for each command's options.");
    int exitCode = HalvoCli::kExitError;

    HalvoCli::AddScanCommands(app, exitCode);
    HalvoCli::AddHealthCommands(app, exitCode);
    HalvoCli::AddServeCommands(app, exitCode);
    HalvoCli::AddServiceCommands(app, exitCode);
    HalvoCli::AddCallCommands(app, exitCode);
    HalvoCli::AddDatabaseCommands(app, exitCode);
    HalvoCli::AddUpdateCommands(app, exitCode);
    HalvoCli::AddQuarantineCommands(app, exitCode);

    // Help texts end their footers with a line break.
    std::vector<CLI::App*> pending{&app};
    while (!pending.empty()) {
        CLI::App* command = pending.back();
        pending.pop_back();
        if (!command->get_footer().empty()) command->footer(command->get_footer() + "\n");
        for (CLI::App* sub : command->get_subcommands({})) pending.push_back(sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help goes to stdout with status 0; usage errors to stderr with 2,
        // and with --json also as the one document on stdout.
        const int status = app.exit(e) == 0 ? HalvoCli::kExitClean : HalvoCli::kExitError;
        if (status != HalvoCli::kExitClean && JsonAsked(argc, argv)) {
            const std::string command = CommandReached(app);
            const nlohmann::json doc = {
                {"command", command.empty() ? nlohmann::json() : nlohmann::json(command)},
                {"errors", nlohmann::json::array({{{"path", nullptr}, {"reason", e.what()}}})},
                {"exitCode", status}};
            std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        }
        return status;
    }
    return exitCode;
}
