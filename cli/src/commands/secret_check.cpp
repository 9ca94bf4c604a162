/*
 * Loads the secret files ahead of a run, in one function to refuse the run with the loader's
 * reason and in the other to decide on a notice about the simulated key; neither keeps what it
 * loaded.
 */
#include "secret_check.h"

#include <algorithm>

#include "platform.h"
#include "port_names.h"

namespace krm::cli {
namespace {

// A usb: selector names an adapter, and so a real line.
bool is_real_port(const std::string& port) {
    // The prefix is tested first, so a selector is not handed to the check that expects a path.
    return port.rfind("usb:", 0) == 0 || !platform::is_pseudo_terminal(port);
}

}  // namespace

std::optional<std::string> secret_files_refusal(const secrets::SecretFiles& files) {
    const secrets::LoadedSecrets loaded = secrets::load_secrets(files);
    if (loaded.secrets) return std::nullopt;
    return loaded.refusal;
}

std::optional<std::string> simulated_key_notice(const secrets::SecretFiles& files,
                                                const std::vector<std::string>& ports) {
    const secrets::LoadedSecrets loaded = secrets::load_secrets(files);
    // A failed load gives no notice here; secret_files_refusal is the one that reports it.
    if (!loaded.secrets || !loaded.secrets->uses_simulated_device_key()) return std::nullopt;
    const secrets::KeySource source = loaded.secrets->key_source;
    if (source != secrets::KeySource::BuiltIn && source != secrets::KeySource::EnvironmentIgnored) return std::nullopt;
    const std::vector<std::string> named = ports.empty() ? std::vector{port_names::configured_port()} : ports;
    // One real port among several is enough: a pseudo-terminal listed beside a usb: selector still
    // gives the notice.
    if (std::none_of(named.begin(), named.end(), is_real_port)) return std::nullopt;
    return std::string(
               "this program holds the simulated device's unlock key, which no real board accepts: a real "
               "board needs its key from --key-file FILE (or ") +
           secrets::kUnlockKeyFileVariable + ")";
}

}  // namespace krm::cli
