#include "krm4420/session.h"

#include "port_names.h"

namespace krm {

Session::Session(std::unique_ptr<platform::PortOpener> opener, SessionTimings timings)
    : timings_(timings),
      opener_(std::move(opener)),
      link_(commands_, timings_.receiver_start),
      commands_(link_, timings_.commands),
      passes_(commands_, image_, timings_.waits) {}

Session::~Session() {
    disconnect();
}

std::int32_t Session::connect(const std::string& port) {
    // The old receiver goes before its port does, and both before the new
    // port is opened: a closed descriptor's number is reused at once.
    link_.detach();
    connect_error_ = {};

    platform::PortError error;
    const auto names = port_names::names_to_open(port.c_str(), error);
    if (!names) {
        connect_error_ = error;
        return kPortFailed;
    }
    std::unique_ptr<platform::SerialPort> opened = opener_->open(names->first, error);
    if (!opened) {
        // The first name's reason is the one worth telling: the second is the
        // same port in the device namespace.
        connect_error_ = error;
        platform::PortError second_error;
        opened = opener_->open(names->second, second_error);
        if (!opened) return kPortFailed;
        connect_error_ = {};
    }
    if (!opened->configure_line(error)) {
        connect_error_ = error;
        return kPortFailed;
    }
    return link_.attach(std::move(opened));
}

void Session::disconnect() {
    link_.detach();
    image_.release();
}

void Session::discard_late_answers(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    link_.wait_for_quiet(quiet, limit);
    commands_.forget_answers();
}

void Session::discard_late_answers() {
    const std::chrono::milliseconds answer = timings_.commands.answer;
    discard_late_answers(answer / 4, answer * 5 / 2);
}

}  // namespace krm
