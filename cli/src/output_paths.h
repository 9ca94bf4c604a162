// The files a run reads and writes, checked before any port is touched: an
// output that is the image, or another output, would destroy it (a backup
// over the firmware file, a trace over the report). Names are compared by
// the file they lead to, not by their spelling: hard and symbolic links,
// "dir/../fw.bin" and a relative name all count.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace krm::cli {

class RunFiles {
public:
    // role names the file in a message: "the image", "--trace", "OUT.BIN".
    void add_input(std::string role, std::string path);
    // must_be_new: the output never replaces a file (a backup).
    void add_output(std::string role, std::string path, bool must_be_new = false);

    // nullopt when every output is a file of its own; else a sentence that
    // names the files.
    std::optional<std::string> problem() const;

private:
    struct File {
        std::string role;
        std::string path;
        bool output = false;
        bool must_be_new = false;
    };
    std::vector<File> files_;
};

// Whether two names lead to one file. Names of files that exist are
// compared by identity; a device or a pipe (written where it is, never
// replaced) is no plain file and never counts. Names of files that do not
// exist yet are compared as normalized absolute paths.
bool same_output_file(const std::string& a, const std::string& b);

}  // namespace krm::cli
