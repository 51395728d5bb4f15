#include "ipc/ipc_server.h"

#include <array>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "platform/text.h"

namespace Halvo::Ipc {
namespace {

std::string ErrorAnswer(std::string_view text) {
    const nlohmann::json answer = {{"error", Platform::SanitizeUtf8(text)}, {"success", false}};
    return answer.dump();
}

constexpr std::string_view kEmptyInputError =
    "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
    "empty input; check that your input string or stream contains the expected JSON";

// Why the pipe `name` cannot be taken, for a log line.
std::string ListenProblemText(std::u16string_view name, std::error_code ec, const std::string& holder) {
    std::string text = "the pipe " + Platform::Utf16UnitsToUtf8(name) + " cannot be taken: ";
    if (ec == std::errc::device_or_resource_busy)
        text += "another server holds it" + (holder.empty() ? std::string() : " (" + holder + ")");
    else
        text += ec.message();
    return text;
}

}  // namespace

std::string AnswerRequest(std::string_view message, const CommandHandler& handler) {
    return AnswerRequest(
        message, [&handler](const nlohmann::json& request, const ClientRights&) { return handler(request); },
        ClientRights{});
}

std::string AnswerRequest(std::string_view message, const ClientCommandHandler& handler,
                          const ClientRights& client) {
    // The text ends at the first NUL; one inside a JSON string thereby cuts
    // the string short, which the parser rejects.
    const std::string_view text = message.substr(0, message.find('\0'));
    // The parser's own words for an empty input vary between its releases;
    // the answer does not.
    if (text.empty()) return ErrorAnswer(kEmptyInputError);
    try {
        const nlohmann::json request = nlohmann::json::parse(text.begin(), text.end());
        return handler(request, client).dump();
    } catch (const std::exception& e) {
        return ErrorAnswer(e.what());
    } catch (...) {
        return ErrorAnswer("unknown error");
    }
}

PipeProbe IpcServer::Probe(std::u16string_view pipeName, std::string& reason) {
    reason.clear();
    Platform::MessagePipeServer trial;
    const std::error_code ec = trial.Listen(pipeName);
    if (!ec) return PipeProbe::kFree;
    if (ec == std::errc::device_or_resource_busy) return PipeProbe::kBusy;
    reason = Platform::MessagePipeServer::ListenErrorText(pipeName, ec);
    return PipeProbe::kUnusable;
}

IpcServer::IpcServer(std::u16string_view pipeName, std::size_t maxRequestBytes, CommandHandler handler,
                     std::chrono::milliseconds readTimeout)
    : IpcServer(pipeName, maxRequestBytes,
                ClientCommandHandler([handler = std::move(handler)](const nlohmann::json& request,
                                                                    const ClientRights&) { return handler(request); }),
                readTimeout) {}

IpcServer::IpcServer(std::u16string_view pipeName, std::size_t maxRequestBytes, ClientCommandHandler handler,
                     std::chrono::milliseconds readTimeout)
    : pipeName_(pipeName),
      requestBuffer_(maxRequestBytes, '\0'),
      handler_(std::move(handler)),
      client_{[this] { return pipe_.ClientLacksServerRights(); },
              [this](const std::filesystem::path& file, bool replace) {
                  return pipe_.ClientCannotWrite(file, replace);
              },
              [this] { return pipe_.ActAsClient(); }, [this] { pipe_.StopActingAsClient(); }},
      readTimeout_(readTimeout) {}

std::string IpcServer::ListenProblem() const {
    std::lock_guard<std::mutex> guard(problemMutex_);
    return listenProblem_;
}

void IpcServer::SetListenReport(std::function<void(const std::string& problem)> report) {
    listenReport_ = std::move(report);
}

void IpcServer::NoteListenProblem(const std::string& problem) {
    {
        std::lock_guard<std::mutex> guard(problemMutex_);
        if (listenProblem_ == problem) return;
        listenProblem_ = problem;
    }
    if (!listenReport_) return;
    try {
        listenReport_(problem);
    } catch (...) {
        // A report that cannot be given changes nothing served.
    }
}

IpcServer::~IpcServer() {
    try {
        Stop();
    } catch (...) {
    }
}

void IpcServer::Start() {
    if (running_.exchange(true)) return;
    // A thread left behind by a Stop that could not wait for it.
    if (serverThread_.joinable() && serverThread_.get_id() != std::this_thread::get_id())
        serverThread_.join();
    pipe_.ClearWake();
    try {
        serverThread_ = std::thread(&IpcServer::ServerLoop, this);
    } catch (...) {
        running_ = false;
        throw;
    }
}

void IpcServer::Stop() {
    if (running_.exchange(false)) pipe_.Wake();
    // Joined also when an earlier Stop, made on the server thread itself,
    // could not wait for it.
    if (serverThread_.joinable()) {
        if (serverThread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "IpcServer::Stop on the server thread");
        serverThread_.join();
    }
}

void IpcServer::ServerLoop() {
    while (running_) {
        if (!pipe_.IsListening()) {
            if (const auto ec = pipe_.Listen(pipeName_)) {
                // Another live server owns the name, or the folder is unusable:
                // said once, then tried again.
                NoteListenProblem(ListenProblemText(pipeName_, ec, pipe_.NameHolder()));
                pipe_.Pause(kRetryDelay);
                continue;
            }
            NoteListenProblem("");
        }
        // Clients wait for their requests side by side: a silent one holds
        // up no other.
        std::size_t length = 0;
        if (const auto ec = pipe_.WaitForRequest(std::span<char>(requestBuffer_.data(), requestBuffer_.size()),
                                                 length, readTimeout_)) {
            // Anything but a stop (out of descriptors, say) must not spin.
            if (ec != std::errc::operation_canceled) pipe_.Pause(kRetryDelay);
            continue;
        }
        // The next wait lets this client go (on Windows once it has read
        // its answer, while others are served).
        HandleRequest(length);
    }
    pipe_.Close();
}

void IpcServer::HandleRequest(std::size_t length) {
    try {
        const std::string response = AnswerRequest(std::string_view(requestBuffer_.data(), length), handler_, client_);
        (void)pipe_.WriteMessage(response);  // a client that left is not an error
    } catch (...) {
        // Out of memory while answering: this client goes unanswered, the
        // server goes on.
    }
}

}  // namespace Halvo::Ipc
