#include "krm4420/session.h"

#include "port_names.h"
#include "transaction_error.h"

namespace krm {
namespace {

// A port that cannot be opened: the port's fault, or a name that can name
// no port for this program (its own terminal, a name too long).
Error connect_error_of(const platform::PortError& port) {
    using Kind = platform::PortError::Kind;
    const bool caller_s = port.kind == Kind::BadName || port.kind == Kind::OwnTerminal;
    Error error = make_error(Step::Connect, caller_s ? Cause::Usage : Cause::Line, port.message);
    if (!caller_s) error.os_error = port.message;
    error.export_code = MCU_UPDATE_CONNECT_PORT_FAILED;
    return error;
}

}  // namespace

Session::Session(std::unique_ptr<platform::PortOpener> opener, SessionTimings timings)
    : timings_(timings),
      opener_(std::move(opener)),
      link_(commands_, timings_.receiver_start),
      commands_(link_, timings_.commands),
      passes_(commands_, image_, timings_.waits) {}

Session::~Session() {
    disconnect();
}

std::optional<Error> Session::connect(const std::string& port) {
    // The key files are looked at first: one that is refused stops the
    // connect before any port is touched, rather than at the unlock.
    const secrets::LoadedSecrets loaded = secrets_now();
    // The old receiver goes before its port does, and both before the new
    // port is opened: a closed descriptor's number is reused at once.
    link_.detach();
    connect_error_ = {};
    if (!loaded.secrets) {
        connect_error_ = {platform::PortError::Kind::Other, 0, loaded.refusal};
        Error refused = make_error(Step::Connect, Cause::File, loaded.refusal);
        refused.export_code = MCU_UPDATE_CONNECT_PORT_FAILED;
        return refused;
    }

    platform::PortError error;
    const auto names = port_names::names_to_open(port.c_str(), error);
    if (!names) {
        connect_error_ = error;
        return connect_error_of(connect_error_);
    }
    std::unique_ptr<platform::SerialPort> opened = opener_->open(names->first, error);
    if (!opened) {
        // The first name's reason is the one worth telling: the second is the
        // same port in the device namespace.
        connect_error_ = error;
        platform::PortError second_error;
        opened = opener_->open(names->second, second_error);
        if (!opened) return connect_error_of(connect_error_);
        connect_error_ = {};
    }
    if (!opened->configure_line(error)) {
        connect_error_ = error;
        return connect_error_of(connect_error_);
    }
    if (link_.attach(std::move(opened)) == SerialLink::kConnected) return std::nullopt;
    Error failed = make_error(Step::Connect, Cause::Internal, "the receiver thread could not be started");
    failed.export_code = MCU_UPDATE_CONNECT_THREAD_FAILED;
    return failed;
}

void Session::disconnect() {
    link_.detach();
    image_.release();
}

void Session::discard_late_answers() {
    link_.wait_for_quiet(timings_.quiet_before_retry(), timings_.quiet_limit_before_retry());
    commands_.forget_answers();
}

Error Session::last_transaction_error(Step step) const {
    return transaction_error(step, commands_.last_transaction());
}

}  // namespace krm
