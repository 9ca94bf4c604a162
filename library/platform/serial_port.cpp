/*
 * Maps each kind of port failure to a short fixed phrase, returned as a string literal, so the
 * caller may keep the pointer and never frees it.
 */
#include "serial_port.h"

namespace krm::platform {

const char* kind_name(PortError::Kind kind) {
    switch (kind) {
        case PortError::Kind::None:
            return "no error";
        case PortError::Kind::NotFound:
            return "not found";
        case PortError::Kind::AccessDenied:
            return "access denied";
        case PortError::Kind::Busy:
            return "busy";
        case PortError::Kind::NotASerialPort:
            return "not a serial port";
        case PortError::Kind::OwnTerminal:
            return "own terminal";
        case PortError::Kind::BadName:
            return "bad name";
        case PortError::Kind::Gone:
            return "gone";
        case PortError::Kind::Other:
            return "other";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; the switch has no
    // default, so compilers can warn when a new kind lacks a case.
    return "other";
}

}  // namespace krm::platform
