// How the commands speak: --json and --quiet, errors, notes, the JSON
// document, and the text conversions they use.
#include <iostream>

#include "cli.h"
#include "platform/text.h"

namespace HalvoCli {

// The options are a function-local static, built on the first call, so every caller shares one
// object. Its fields stay valid for the flags that AddOutputFlags binds to them.
OutputOptions& Output() {
    static OutputOptions options;
    return options;
}

void AddOutputFlags(CLI::App& command, bool quiet) {
    command.add_flag("--json", Output().json,
                     "Print one JSON document on stdout instead of text (keys in halvo(1))");
    if (quiet)
        command.add_flag("-q,--quiet", Output().quiet,
                         "Print only infections and errors (no notes, progress or summary)");
}

Report::Report(std::string command) : command_(std::move(command)) {}

// The two outputs differ: stderr gets the text with control characters replaced, while the JSON
// entry keeps path and reason as given. An empty path leaves out the prefix on stderr and becomes
// null in JSON.
void Report::Error(const std::string& path, const std::string& reason) {
    std::cerr << "halvo: " << (path.empty() ? "" : Printable(path) + ": ") << Printable(reason) << "\n";
    errors_.push_back({{"path", path.empty() ? nlohmann::json() : nlohmann::json(path)},
                       {"reason", reason}});
}

void Report::Note(const std::string& text) {
    if (!Output().quiet) std::cerr << "halvo: " << text << "\n";
}

// Works on a copy of doc_ and sets the three common keys last, so they win over equal keys already
// there.
int Report::Finish(int exitCode) {
    if (!Output().json) return exitCode;
    nlohmann::json doc = doc_;
    doc["command"] = command_;
    doc["errors"] = errors_;
    doc["exitCode"] = exitCode;
    // Names read from disk may hold bytes that are not UTF-8.
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return exitCode;
}

std::string Printable(std::string_view text) {
    std::string out(text);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and become
    // '?' too. "a\nb" gives "a?b".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::u16string ToUtf16(const std::string& utf8) {
    return Halvo::Platform::Utf8ToUtf16(Halvo::Platform::SanitizeUtf8(utf8));
}

std::string ToUtf8(const halvo_char16_t* text) { return Halvo::Platform::Utf16ToUtf8(text); }

}  // namespace HalvoCli
