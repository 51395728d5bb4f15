// The scanning daemon of `halvo serve --stream`: its settings (from
// config.json's "stream" section and the command line) and the engine
// scans behind the stream server's commands.
#ifndef HALVO_APPS_HALVO_STREAM_SERVICE_H_
#define HALVO_APPS_HALVO_STREAM_SERVICE_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/stream_server.h"

namespace HalvoCli {

struct StreamSettings {
    std::vector<std::string> listen;  // "unix:PATH", "tcp:HOST:PORT"
    std::string socketGroup;          // empty: the server's own group
    std::uint32_t socketMode = 0660;
    Halvo::Ipc::StreamServerSettings server;
};

// Applies config.json's "stream" section `section` to `out`. False with
// `why` naming the member when one has the wrong type or value.
bool ApplyStreamSection(const nlohmann::json& section, StreamSettings& out, std::string& why);

// A mode written as octal text ("0660", "660"); false when it is not one.
bool ParseSocketMode(const std::string& text, std::uint32_t& mode);

// The handlers that run the commands on the running engine.
Halvo::Ipc::StreamHandlers EngineStreamHandlers();

}  // namespace HalvoCli

#endif  // HALVO_APPS_HALVO_STREAM_SERVICE_H_
