// The serial driver's low-latency mode: a USB serial adapter hands received
// bytes to the host when its buffer fills or its latency timer runs out
// (16 ms by default on FTDI chips), and this loader waits for a short answer
// after every block. Linux drivers that support it shorten that wait when
// asked through the port's serial flags (ASYNC_LOW_LATENCY).
#pragma once

#include <optional>

namespace krm::platform::posix {

// A port's serial flags (struct serial_struct's flags).
class SerialFlags {
public:
    virtual ~SerialFlags() = default;
    // Nothing when the driver has no serial settings (a pty: ENOTTY, EINVAL).
    virtual std::optional<int> get() = 0;
    // False when the driver refuses.
    virtual bool set(int flags) = 0;
};

// The flags of the port open on fd, through TIOCGSERIAL and TIOCSSERIAL;
// set() changes the flags alone and writes back every other setting as
// the driver reports it.
class DriverSerialFlags final : public SerialFlags {
public:
    explicit DriverSerialFlags(int fd) : fd_(fd) {}
    std::optional<int> get() override;
    bool set(int flags) override;

private:
    int fd_;
};

// The low-latency bit among the flags.
int low_latency_flag();

// Turns low latency on when the driver has it and it is off. True when it
// did, so that the port turns it off again as it closes; false when the
// driver has no such setting, refuses, or had it on already (then it stays
// as it was found). Neither case is an error.
bool turn_on_low_latency(SerialFlags& flags);

// Turns it off again, leaving whatever else changed meanwhile.
void turn_off_low_latency(SerialFlags& flags);

}  // namespace krm::platform::posix
