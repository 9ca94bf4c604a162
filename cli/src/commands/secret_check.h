// The unlock key and finish pattern a run will send, checked before any
// port is touched: a key file that is missing, malformed or writable by
// others stops the run with the reason; and a run about to send the
// simulated device's public key to a real port is told, once, that a real
// board needs its own key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device_secrets.h"

namespace krm::cli {

// nullopt when the files (named here or by the environment) are good; else
// why the run is refused. Never quotes what a file holds.
std::optional<std::string> secret_files_refusal(const secrets::SecretFiles& files);

// The notice for a run that would send the simulated device's key, which
// no real board accepts, to a port that is not a pseudo-terminal; nullopt
// when the key came from a file or the environment, or every port is a
// pseudo-terminal. ports as given (empty: the default port).
std::optional<std::string> simulated_key_notice(const secrets::SecretFiles& files,
                                                const std::vector<std::string>& ports);

}  // namespace krm::cli
