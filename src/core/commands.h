// The commands of the pipe: a parsed request in, the response out.
#ifndef HALVO_CORE_COMMANDS_H_
#define HALVO_CORE_COMMANDS_H_

#include <nlohmann/json.hpp>

#include "ipc/ipc_server.h"

namespace Halvo::Core {

class Engine;

// Answers one request, an object {"command":NAME,"params":{...}}, by running
// the engine operation that NAME selects: scan ("params":{"path":PATH}),
// getHealth, startRealtime, stopRealtime, optimize, updateDatabase, and the
// quarantine's: getQuarantineList, quarantine ("params":{"path":PATH,
// "force":BOOL}), restore ("params":{"id":ID,"destination":PATH,
// "overwrite":BOOL}) and deleteQuarantined ("params":{"id":ID});
// quarantine without a path and restore without an id answer "Not
// implemented". A request that is not such an object, names no command or
// lacks a needed parameter, and every failed operation, is answered
// {"error":TEXT,"success":false}; so is a scan while the engine holds no
// signatures (Common::kNoSignaturesError). getHealth adds "warnings", a list
// of texts, when the engine has any (Engine::Warnings). A "command", "path",
// "id" or flag of the wrong type throws nlohmann::json::type_error;
// exceptions of engine operations pass through as well. Called on the command server's thread.
//
// With `client` (a pipe client), the commands that act with the server's
// rights on files or the system (quarantine, restore with a "destination" or
// "overwrite", deleteQuarantined, updateDatabase, optimize) are refused,
// "Refused: " and why, to a client that lacks the server's rights; a restore
// to another folder than the item's own is refused unless the client could
// write there itself. Without one (a caller in this process) all may run.
nlohmann::json ProcessCommand(Engine& engine, const nlohmann::json& request,
                              const Ipc::ClientRights* client = nullptr);

}  // namespace Halvo::Core

#endif  // HALVO_CORE_COMMANDS_H_
