#include "ports.h"

#include <cstdio>
#include <string>

#include "device_text.h"
#include "json_text.h"
#include "krm4420/ports.h"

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
    // Names, serial numbers and process names come from the adapters and
    // the system: each is shown escaped.
    for (const auto& p : list) {
        out << device_text(p.path);
        if (p.usb.vid && p.usb.pid) {
            char id[16];
            std::snprintf(id, sizeof id, "  %04x:%04x", *p.usb.vid, *p.usb.pid);
            out << id;
        }
        if (!p.usb.serial.empty()) out << "  serial " << device_text(p.usb.serial);
        if (!p.manufacturer.empty() || !p.product.empty())
            out << "  " << device_text(p.manufacturer) << " " << device_text(p.product);
        if (!p.driver.empty()) out << "  (" << device_text(p.driver) << ")";
        if (p.busy && *p.busy) out << "  BUSY" << (p.busy_by.empty() ? "" : " by " + device_text(p.busy_by));
        out << '\n';
        if (!p.stable_path.empty()) out << "    " << device_text(p.stable_path) << '\n';
    }
    return 0;
}

}  // namespace krm::cli
