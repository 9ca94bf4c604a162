// Every errno a POSIX port operation can meet turns into a kind a program can
// act on and a sentence that names the port.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "port_error_posix.h"

namespace {

using krm::platform::PortError;
using krm::platform::posix::Operation;
using krm::platform::posix::port_error;

// One errno met during one operation. The words are a fragment that the message must contain, not
// the whole sentence.
struct Case {
    const char* name;
    int code;
    Operation operation;
    PortError::Kind kind;
    const char* words;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The kind depends on the operation as well as the code: EINVAL means "not a serial line" while
// configuring, but falls to Other while reading. Kinds of Other still say which operation failed.
const Case kCases[] = {
    {"MissingNode", ENOENT, Operation::Open, PortError::Kind::NotFound, "no such port"},
    {"MissingDirectory", ENOTDIR, Operation::Open, PortError::Kind::NotFound, "no such port"},
    {"NotInTheGroup", EACCES, Operation::Open, PortError::Kind::AccessDenied, "permission denied"},
    {"NotPermitted", EPERM, Operation::Open, PortError::Kind::AccessDenied, "permission denied"},
    {"HeldExclusively", EBUSY, Operation::Open, PortError::Kind::Busy, "in use by another program"},
    {"Locked", EWOULDBLOCK, Operation::Open, PortError::Kind::Busy, "in use by another program"},
    {"NotATerminal", ENOTTY, Operation::Configure, PortError::Kind::NotASerialPort, "not a serial line"},
    {"NoSuchLineSetting", EINVAL, Operation::Configure, PortError::Kind::NotASerialPort, "not a serial line"},
    {"NoDeviceBehindTheNode", ENXIO, Operation::Open, PortError::Kind::Gone, "gone"},
    {"NoDevice", ENODEV, Operation::Open, PortError::Kind::Gone, "gone"},
    {"UnpluggedWhileReading", EIO, Operation::Read, PortError::Kind::Gone, "gone"},
    {"UnpluggedWhileWriting", EIO, Operation::Write, PortError::Kind::Gone, "gone"},
    {"OtherEndClosed", EPIPE, Operation::Write, PortError::Kind::Gone, "gone"},
    {"NameTooLong", ENAMETOOLONG, Operation::Open, PortError::Kind::BadName, "too long"},
    {"OutOfMemory", ENOMEM, Operation::Open, PortError::Kind::Other, "opening the port failed"},
    {"InvalidWhileReading", EINVAL, Operation::Read, PortError::Kind::Other, "reading from the port failed"},
};

class PosixPortError : public testing::TestWithParam<Case> {};

// The message has to carry three things: the port's name in front, the plain words for the kind,
// and the system's own text for the code.
TEST_P(PosixPortError, NamesThePortTheKindAndTheSystemsWords) {
    const Case& c = GetParam();
    const PortError e = port_error(c.code, c.operation, "/dev/ttyUSB0");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.os_code, c.code);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(e.message.rfind("/dev/ttyUSB0: ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find(c.words), std::string::npos) << e.message;
    // The text is asked of the system at run time, since its wording differs between platforms.
    EXPECT_NE(e.message.find(std::strerror(c.code)), std::string::npos) << e.message;
    EXPECT_TRUE(static_cast<bool>(e));
}

// Each case's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Errno, PosixPortError, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
