// Reading a small file that holds a secret (an unlock key, a finish
// pattern), refused unless no one but its owner can change it: whoever can
// rewrite the key file decides what is sent to a board. The check looks at
// the file opened, after symbolic links, so a link to a file others may
// write is refused like the file itself.
#pragma once

#include <cstddef>
#include <string>

namespace krm::platform {

struct SecretFileRead {
    std::string content;  // the file's bytes, when it was read
    // Empty when the file was read; otherwise why not, naming the path and
    // the fix ("chmod go-w ..."), never anything read from the file.
    std::string refusal;

    explicit operator bool() const { return refusal.empty(); }
};

// Reads the file at path (UTF-8) when it is a regular file of at most
// max_bytes that its owner alone may write, and its owner is this user or
// the administrator (root; on Windows also Administrators and SYSTEM).
//
// POSIX: the mode bits and owner of the file itself (so root, who may write
// anything, is refused a group-writable file all the same). Windows: the
// owner and the access list; refused when the list is missing (anyone may do
// anything) or allows writing to Everyone, Authenticated Users, Users,
// Guests, INTERACTIVE or ANONYMOUS LOGON. Other users and groups named one
// by one in the list are not judged there: an administrator who grants
// them write access means to.
SecretFileRead read_secret_file(const std::string& path, std::size_t max_bytes);

}  // namespace krm::platform
