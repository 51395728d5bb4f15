// halvo call: one request to the command server of a running `halvo serve`.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "common/pipe_protocol.h"
#include "platform/pipe_client.h"
#include "platform/paths.h"

namespace HalvoCli {
namespace {

// The server reads at most this many bytes of a request.
using Halvo::Common::kMaxRequestBytes;
// Exit status when the server found a threat.
constexpr int kExitInfected = 1;

// One row pairs a word the user may type with the command name put into the request. BuildRequest
// compares `word` exactly, case included, and sends `command`, so "health" and "getHealth" give
// the same request.
struct ShortForm {
    const char* word;
    const char* command;
};

// Words that stand for a request without parameters; every command's own
// name does as well.
constexpr ShortForm kShortForms[] = {
    {"health", "getHealth"},
    {"start-realtime", "startRealtime"},
    {"stop-realtime", "stopRealtime"},
    {"update", "updateDatabase"},
    {"quarantine-list", "getQuarantineList"},
    {"getHealth", "getHealth"},
    {"startRealtime", "startRealtime"},
    {"stopRealtime", "stopRealtime"},
    {"optimize", "optimize"},
    {"updateDatabase", "updateDatabase"},
    {"quarantine", "quarantine"},
    {"getQuarantineList", "getQuarantineList"},
    {"restore", "restore"},
    {"deleteQuarantined", "deleteQuarantined"},
};

// Recognises a drive letter with a colon, as in "C:\dir\a.exe" or plain "C:", and a path that
// starts with two backslashes. BuildRequest leaves such paths as typed instead of joining them to
// the current folder.
bool IsWindowsPath(const std::string& path) {
    // The length is tested first, so that path[1] is not read in a path of one character or none.
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || path.starts_with("\\\\");
}

// True for a bare word such as "helth", which is no JSON text either.
bool IsBareWord(const std::string& text) {
    // An empty word and the three JSON literals do not count as bare words: they go to the server
    // as text instead of being refused here as unknown commands.
    if (text.empty() || text == "true" || text == "false" || text == "null") return false;
    // A leading digit or minus may begin a JSON number, so "42" or "-1" is passed on as JSON text
    // too.
    if ((text[0] >= '0' && text[0] <= '9') || text[0] == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Uses the stream's default number format, so 1 gives "1 second", 2.5 gives "2.5 seconds" and 30
// gives "30 seconds".
std::string FormatSeconds(double seconds) {
    std::ostringstream text;
    text << seconds << (seconds == 1 ? " second" : " seconds");
    return text.str();
}

// The request text for the words given, or nullopt with the reason printed.
std::optional<std::string> BuildRequest(const std::vector<std::string>& words, Report& report) {
    // Of the requests made of two words, only `scan PATH` is known; other pairs fall through to
    // the usage error at the end.
    if (words.size() == 2 && words[0] == "scan") {
        std::string path = words[1];
        // The server has a working folder of its own: send native relative
        // paths as absolute ones.
        std::error_code ec;
        // The base is the current folder of this process: "a.exe" typed in /home/u is sent as
        // "/home/u/a.exe".
        if (!IsWindowsPath(path) && !path.starts_with('/'))
            path = std::filesystem::absolute(path, ec).string();
        // A native file name may hold arbitrary bytes, and dump() throws when a string is not
        // valid UTF-8. The catch turns that into an ordinary error of the report.
        try {
            const nlohmann::json request = {{"command", "scan"}, {"params", {{"path", path}}}};
            return request.dump();
        } catch (const nlohmann::json::exception&) {
            report.Error(words[1], "not valid UTF-8, which the command pipe cannot carry");
            return std::nullopt;
        }
    }
    if (words.size() == 1) {
        // The table is searched before the bare-word test, so a known word becomes a request:
        // "update" gives {"command":"updateDatabase"}.
        for (const ShortForm& form : kShortForms)
            if (words[0] == form.word) return nlohmann::json{{"command", form.command}}.dump();
        // "scan" is not in the table because it needs a parameter. It gets a message of its own
        // here, before the list of known words would be printed.
        if (words[0] == "scan") {
            report.Error("", "call scan needs a PATH");
            return std::nullopt;
        }
        // The text is not parsed here, so malformed JSON such as "{x" still goes out and the
        // server judges it. A mistyped "helth" stops at the error below.
        if (!IsBareWord(words[0])) return words[0];  // JSON text, sent as it is
        std::string reason = "unknown command '" + words[0] + "'; use JSON text or one of: scan PATH";
        for (const ShortForm& form : kShortForms) reason += std::string(", ") + form.word;
        report.Error("", reason);
        return std::nullopt;
    }
    report.Error("", "call takes one JSON request, or scan PATH, or one command word");
    return std::nullopt;
}

// Builds the request, checks its size, connects, sends, receives and then turns the answer into an
// exit status. Each stage that fails reports why and ends with status 2.
int RunCall(const std::vector<std::string>& words, double timeoutSeconds) {
    Report report("call");
    // Both keys are set to null at the start, so the JSON document holds them on the early returns
    // too.
    report.Doc()["request"] = nullptr;
    report.Doc()["answer"] = nullptr;
    const auto request = BuildRequest(words, report);
    if (!request) return report.Finish(kExitError);
    // Tested before connecting, so an oversized request opens no connection. A request of exactly
    // the limit passes.
    if (request->size() > kMaxRequestBytes) {
        report.Error("", "the request has " + std::to_string(request->size()) +
                             " bytes; the command server reads at most " + std::to_string(kMaxRequestBytes));
        return report.Finish(kExitError);
    }
    report.Doc()["request"] = *request;

    const std::string pipe = ToUtf8(kPipeName.data());
    // The native place of the pipe serves the messages alone; Connect gets the pipe name itself. A
    // pipe without a native place is therefore shown as "no local path" and still tried.
    const auto socket = Halvo::Platform::ToNative(kPipeName);
    const std::string where = pipe + " (" + (socket ? socket->string() : std::string("no local path")) + ")";
    // Whole milliseconds: 1.5 becomes 1500. Connect and Receive each get the full value, so a call
    // may take about twice the time given.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    Halvo::Platform::MessagePipeClient client;
    if (const auto ec = client.Connect(kPipeName, timeout)) {
        if (ec == std::errc::operation_not_permitted)
            report.Error("", "refused the command server at " + where +
                                 ": it runs as another user, neither this one nor root, so its "
                                 "answers are not trusted");
        else if (ec == std::errc::timed_out)
            report.Error("", "cannot reach the command server at " + where + ": it took no connection within " +
                                 FormatSeconds(timeoutSeconds));
        else
            report.Error("", "cannot reach the command server at " + where + ": " + ec.message() +
                                 "; is `halvo serve` running as this user or root?");
        return report.Finish(kExitError);
    }
    if (const auto ec = client.Send(*request)) {
        report.Error("", "cannot send the request to " + where + ": " + ec.message());
        return report.Finish(kExitError);
    }
    std::string answer;
    if (const auto ec = client.Receive(answer, timeout)) {
        if (ec == std::errc::connection_aborted)
            report.Error("", where + " closed the connection without answering (this user is not served there)");
        else
            report.Error("", "no answer from " + where + ": " + ec.message());
        return report.Finish(kExitError);
    }
    // With exceptions switched off, text that is not JSON gives a discarded value. That is no
    // object, so `success` stays false, while the raw text is still kept as a JSON string.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    // contains() must come before [], since a const JSON object may not be indexed with a missing
    // key. Only the boolean true counts, not the string "true".
    const bool success = parsed.is_object() && parsed.contains("success") && parsed["success"] == true;
    // With --json the answer is a member of the command's document.
    report.Doc()["answer"] = parsed.is_discarded() ? nlohmann::json(answer) : parsed;
    if (!Output().json) std::cout << answer << "\n";
    // A server without signatures checked nothing: an error, not an answer.
    if (!success && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string() &&
        parsed["error"].get<std::string>().starts_with(Halvo::Common::kNoSignaturesError)) {
        // The exit status would be 2 without this branch as well; it adds the explanation on
        // stderr and in the errors of the document.
        report.Error("", "the command server at " + where + " holds no signatures and checked nothing: " +
                             parsed["error"].get<std::string>());
        return report.Finish(kExitError);
    }
    // An infected file answers with success: exit as `halvo scan` does; an
    // answer that says no success is an error (2), never taken for a threat.
    const bool infected = success && parsed.contains("infected") && parsed["infected"] == true;
    // Failure is settled before `infected` is used, so status 1 needs both success and infected to
    // be true.
    if (!success) return report.Finish(kExitError);
    return report.Finish(infected ? kExitInfected : kExitClean);
}

}  // namespace

void AddCallCommands(CLI::App& app, int& exitCode) {
    // The callback runs during parsing, after this function has returned, so the option values
    // live in shared pointers that the lambda copies. `exitCode` is held by reference and must
    // outlive the parse.
    auto words = std::make_shared<std::vector<std::string>>();
    auto timeout = std::make_shared<double>(0);
    CLI::App* call = app.add_subcommand(
        "call", "Send one request to the command server of `halvo serve` and print the answer");
    call->add_option("REQUEST", *words,
                     "JSON request text, or a short form: scan PATH, health, start-realtime, "
                     "stop-realtime, optimize, update, quarantine-list, or a command name")
        ->required();
    call->add_option("--timeout", *timeout,
                     "Seconds to wait for the connection, and again for the answer (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    call->footer(
        "Prints the server's answer as it came. Exit status: 0 when the answer\n"
        "says success, 1 when it says infected (as halvo scan), 2 when it says\n"
        "no success, when there is no answer, or when the server holds no\n"
        "signatures (a scan then checks nothing).\n"
        "JSON keys: request (the text sent), answer (the answer, as a JSON value).");
    // No --quiet here: the answer is the whole output of this command.
    AddOutputFlags(*call, false);
    call->callback([words, timeout, &exitCode] { exitCode = RunCall(*words, *timeout); });
}

}  // namespace HalvoCli
