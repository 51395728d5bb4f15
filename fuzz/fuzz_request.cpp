// One pipe request message through parsing, the command table and
// serialisation, on an engine that is not started (no command touches the
// disk then). Every message must get a valid JSON object with a boolean
// "success".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/pipe_protocol.h"
#include "core/commands.h"
#include "core/engine.h"
#include "ipc/ipc_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Halvo::Core::Engine engine;
    const std::string_view message(reinterpret_cast<const char*>(data),
                                   size < Halvo::Common::kMaxRequestBytes ? size : Halvo::Common::kMaxRequestBytes);
    const std::string answer = Halvo::Ipc::AnswerRequest(
        message, [](const nlohmann::json& request) { return Halvo::Core::ProcessCommand(engine, request); });
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("success") || !parsed["success"].is_boolean()) std::abort();
    return 0;
}
