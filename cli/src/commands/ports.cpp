/*
 * Lists the serial ports once and prints them as JSON, or as text with a plain sentence when there
 * are none.
 */
#include "ports.h"

#include "json_text.h"
#include "krm4420/ports.h"
#include "port_text.h"

namespace krm::cli {

int run_ports(bool json, std::ostream& out) {
    const auto list = ports::list_ports();
    if (json) {
        out << ports_json(list) << '\n';
        return 0;
    }
    if (list.empty()) {
        out << "no serial ports found\n";
        return 0;
    }
    for (const auto& p : list) out << port_text(p);
    return 0;
}

}  // namespace krm::cli
