// One device session: everything the library keeps for one board. The port
// (opened through an injected opener), the receiver thread, the response
// slots and the link lock, the image, both pass cursors, and the time-outs
// and waits. The fourteen exports drive one process-wide session; programs
// and tests make as many as they need, one per board, each on a thread of
// its own if they like: sessions share nothing. One session serves one
// thread at a time (an UpdateJob, or the calls below), but for cancel
// tokens, which any thread may set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "commands.h"
#include "device_secrets.h"
#include "firmware_image.h"
#include "krm4420/error.h"
#include "krm4420/lab.h"
#include "serial_link.h"
#include "serial_port.h"
#include "update_passes.h"

namespace krm {

// Every time-out and wait of a session. The defaults are the loader's; tests
// that are about logic rather than timing shorten them.
struct SessionTimings {
    CommandTimeouts commands;
    PassWaits waits;
    std::chrono::milliseconds receiver_start = protocol::kReceiverStartLimit;
    // Before a failed request is made again, the line must have been quiet
    // this long, waiting at most retry_quiet_limit for that. Unset: a quarter
    // of the answer time-out (500 ms of the loader's 2 s: a late answer comes
    // within a fraction of a second of its time-out), and two and a half
    // times it (a line that never falls quiet, noise, is given up on).
    std::optional<std::chrono::milliseconds> retry_quiet;
    std::optional<std::chrono::milliseconds> retry_quiet_limit;
    // How often a program that waits for a board to come or go looks.
    std::chrono::milliseconds presence_poll{500};

    std::chrono::milliseconds quiet_before_retry() const { return retry_quiet.value_or(commands.answer / 4); }
    std::chrono::milliseconds quiet_limit_before_retry() const {
        return retry_quiet_limit.value_or(commands.answer * 5 / 2);
    }
};

class Session {
public:
    explicit Session(std::unique_ptr<platform::PortOpener> opener = platform::os_port_opener(),
                     SessionTimings timings = {});
    // Disconnects: a session never leaves its receiver running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Looks at the key and pattern files (device_secrets.h) first, then
    // opens and configures the port, purges it, starts the receiver and waits
    // up to the start limit for it to come up. A refused key or pattern file
    // fails the connect before any port is opened. Without a name: the port
    // that KRM4420_MCU_PORT names, else COM6. The port held before is closed
    // first, its receiver stopped before that. Nothing when connected; else
    // an Error of Step::Connect whose export code is MCU_Update_Connect's
    // (-1 with the port's reason in connect_error(), or -5).
    std::optional<Error> connect(const std::string& port = {});
    // Stops the receiver, closes the port, frees the image.
    void disconnect();
    bool connected() const { return link_.has_port(); }
    const platform::PortError& connect_error() const { return connect_error_; }

    // Key and pattern files the program names, ahead of the environment's.
    void set_secret_files(secrets::SecretFiles files) { commands_.set_secret_files(std::move(files)); }
    // The key and the pattern as a connect or an unlock would load them now,
    // or why a named file is refused.
    secrets::LoadedSecrets secrets_now() const { return secrets::load_secrets(commands_.secret_files()); }

    FirmwareImage& image() { return image_; }
    const FirmwareImage& image() const { return image_; }
    Commands& commands() { return commands_; }
    UpdatePasses& passes() { return passes_; }

    // Before a failed request is made again: waits until the line has been
    // quiet for the timings' retry quiet (at most its limit), then forgets
    // every answer that came meanwhile, so that a late answer to the failed
    // request cannot complete the next one.
    void discard_late_answers();

    // What went wrong on the port since the connect.
    SerialLink::Trouble port_trouble() const { return link_.trouble(); }

    // Shows every frame sent and received to the observer (nullptr: none).
    void set_frame_observer(FrameObserver* observer) { link_.set_observer(observer); }

    // --- What a lab asks of a board (library/src/lab). Each failure is an
    // Error of the step named, with the cause the command layer saw.

    // Whether a board answers GetMode on the connected port.
    bool probe();
    // GetMode, GetInfoRecord, GetInfoText, GetFinishStatus, changing nothing.
    // An Error of Step::Info when GetMode goes unanswered; the other answers
    // are optional.
    std::variant<DeviceInfo, Error> info();
    // GetInfoRecord alone; nothing when unanswered.
    std::optional<std::array<std::string, 5>> info_record();
    // Switches to update mode (when not in it) and unlocks: what reading
    // needs. Step::EnterAndUnlock.
    std::optional<Error> enter_and_unlock();
    // Reads `length` bytes from `address` on, 1024 a request, handing each
    // piece to `sink`: nothing the size of the whole length is held, so a
    // length far beyond the flash costs no memory and fails where the flash
    // ends. Errors in options.step.
    std::optional<Error> read_flash(std::uint32_t address, std::uint32_t length, const ByteSink& sink,
                                    const ReadOptions& options = {});
    // The board's ID block (0x0800FFE0, 16 bytes).
    std::variant<IdBlock, Error> read_id_block(const ReadOptions& options = {});
    // Reads the board's ID block and as much of its application area as the
    // image has, and compares them with the image's.
    std::variant<Comparison, Error> compare(std::span<const std::uint8_t> image, const ReadOptions& options = {});
    // GetFinishStatus, again up to `retries` times after the line has fallen
    // quiet. Step::FinishStatus.
    std::variant<std::uint8_t, Error> ask_finish_status(int retries = 0);
    // Reboot, again up to `retries` times. Step::Reboot.
    std::optional<Error> restart(int retries = 0);

    // The cause of the last transaction's failure, as an Error of `step`
    // (export_code left empty): what a caller of the commands reports.
    Error last_transaction_error(Step step) const;

    const SessionTimings& timings() const { return timings_; }

private:
    const SessionTimings timings_;
    std::unique_ptr<platform::PortOpener> opener_;
    platform::PortError connect_error_;
    SerialLink link_;
    Commands commands_;
    FirmwareImage image_;
    UpdatePasses passes_;
};

}  // namespace krm
