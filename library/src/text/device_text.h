// Text that came from a device (a board's info record and info text, the
// ID it holds, a USB adapter's names) reaches terminals and logs. Printed
// as it came, a device could drive the operator's terminal: set its title,
// write its clipboard, clear the screen, hide a line or forge one with a
// carriage return. Every such text is printed through device_text().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace krm {

// The text with each byte a terminal could act on, or that is not part of
// valid UTF-8, written as \xNN (lower-case hex, as the protocol trace writes
// them): C0 controls, DEL, C1 controls whether raw or UTF-8 encoded, and the
// backslash itself, so that "\x1b" in the output always stands for the
// byte. Printable ASCII and other valid UTF-8 stay as they are.
std::string device_text(std::string_view text);

// The length of the valid UTF-8 sequence at the start of text (overlong
// forms and surrogates are not valid); 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace krm
