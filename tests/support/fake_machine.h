// A machine of a test's own making for the port list: sysfs, /dev and
// /proc trees in a scratch directory, written as the kernel and udev write
// them, and the station machine that the port list's and the station's
// tests share.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "port_list_linux.h"

namespace krm::ports::fake {

namespace fs = std::filesystem;

// A scratch directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "krm_ports_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

inline void make_link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// A machine's sysfs, /dev and /proc as far as the port list reads them, with
// the links written as the kernel and udev write them (relative where they
// are relative).
class FakeMachine {
    ScratchDir scratch_;  // first: the roots lie in it

public:
    Roots roots{scratch_.path() / "sys", scratch_.path() / "dev", scratch_.path() / "proc"};

    // A USB device with its descriptor strings.
    fs::path usb_device(const std::string& at, const std::string& vid, const std::string& pid,
                        const std::string& serial, const std::string& manufacturer, const std::string& product) {
        const fs::path dir = roots.sys / "devices" / at;
        write_file(dir / "idVendor", vid + "\n");
        write_file(dir / "idProduct", pid + "\n");
        if (!serial.empty()) write_file(dir / "serial", serial + "\n");
        write_file(dir / "manufacturer", manufacturer + "\n");
        write_file(dir / "product", product + "\n");
        return dir;
    }

    // A device that a driver (on a bus) has bound.
    void bind(const fs::path& device, const std::string& bus, const std::string& driver) {
        fs::create_directories(roots.sys / "bus" / bus / "drivers" / driver);
        make_link(device / "driver", fs::relative(roots.sys / "bus" / bus / "drivers" / driver, device));
        make_link(device / "subsystem", fs::relative(roots.sys / "bus" / bus, device));
    }

    // A tty below its device: the class link, the tty's directory with its
    // "device" link, and the node in /dev. Without a device the tty is
    // virtual.
    void tty(const std::string& name, const fs::path& device, const std::string& type = "") {
        const fs::path dir = device.empty() ? roots.sys / "devices/virtual/tty" / name : device / "tty" / name;
        write_file(dir / "uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + name + "\n");
        if (!device.empty()) make_link(dir / "device", fs::relative(device, dir));
        if (!type.empty()) write_file(dir / "type", type + "\n");
        make_link(roots.sys / "class/tty" / name, fs::relative(dir, roots.sys / "class/tty"));
        write_file(roots.dev / name, "");
    }

    void udev_link(const std::string& kind, const std::string& name, const std::string& tty) {
        make_link(roots.dev / "serial" / kind / name, fs::path("../..") / tty);
    }

    // A process with a descriptor linked to target.
    void process(int pid, const std::string& comm, int fd, const fs::path& target) {
        write_file(roots.proc / std::to_string(pid) / "comm", comm + "\n");
        make_link(roots.proc / std::to_string(pid) / "fd" / std::to_string(fd), target);
    }
};

inline constexpr char kUsbController[] = "pci0000:00/0000:00:14.0";
inline constexpr char kFtdiSerialA[] = "A1B2C3";
inline constexpr char kFtdiSerialB[] = "B9C8D7";

// Two FT232R adapters (ttyUSB2 and ttyUSB10, so that order is tested), a
// Pico-style CDC-ACM board, a UART found on ttyS0, an empty 8250 slot on
// ttyS1 and the first virtual console. ttyUSB10 is held by two processes.
class StationMachine : public FakeMachine {
public:
    StationMachine() {
        const std::string hub = std::string(kUsbController) + "/usb1";
        usb_device(hub, "1d6b", "0002", "0000:00:14.0", "Linux 6.1.0 xhci-hcd", "xHCI Host Controller");

        add_ftdi(hub + "/1-1", kFtdiSerialA, "ttyUSB2", "16");  // the driver's default
        add_ftdi(hub + "/1-2", kFtdiSerialB, "ttyUSB10", "1");  // lowered by a udev rule

        const fs::path pico = usb_device(hub + "/1-3", "2e8a", "000a", "E6605838837", "Raspberry Pi", "Pico");
        const fs::path acm_interface = pico / "1-3:1.0";
        bind(acm_interface, "usb", "cdc_acm");
        tty("ttyACM0", acm_interface);
        udev_link("by-id", "usb-Raspberry_Pi_Pico_E6605838837-if00", "ttyACM0");

        // Newer kernels' serial-base port and controller between the tty and
        // the UART's own device.
        const fs::path pnp = roots.sys / "devices/pnp0/00:05";
        bind(pnp, "pnp", "serial");
        bind(pnp / "00:05:0", "serial-base", "ctrl");
        bind(pnp / "00:05:0/00:05:0.0", "serial-base", "port");
        tty("ttyS0", pnp / "00:05:0/00:05:0.0", "4");

        const fs::path platform = roots.sys / "devices/platform/serial8250";
        bind(platform, "platform", "serial8250");
        bind(platform / "serial8250:0", "serial-base", "ctrl");
        bind(platform / "serial8250:0/serial8250:0.1", "serial-base", "port");
        tty("ttyS1", platform / "serial8250:0/serial8250:0.1", "0");

        tty("tty1", {});

        process(4242, "minicom", 3, roots.dev / "ttyUSB10");
        process(4243, "screen", 5, roots.dev / "ttyUSB10");
        process(4243, "screen", 6, roots.dev / "ttyUSB10");  // the same holder twice counts once
        process(77, "sshd", 4, "socket:[1234]");
        process(78, "editor", 1, scratch_path() / "notes.txt");
        make_link(roots.proc / "self", "4242");
    }

    fs::path scratch_path() const { return roots.sys.parent_path(); }

private:
    void add_ftdi(const std::string& at, const std::string& serial, const std::string& name,
                  const std::string& latency_timer) {
        const fs::path device = usb_device(at, "0403", "6001", serial, "FTDI", "FT232R USB UART");
        const fs::path interface = device / (fs::path(at).filename().string() + ":1.0");
        bind(interface, "usb", "ftdi_sio");
        bind(interface / name, "usb-serial", "ftdi_sio");
        write_file(interface / name / "latency_timer", latency_timer + "\n");
        tty(name, interface / name);
        udev_link("by-id", "usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0", name);
        udev_link("by-path", "pci-0000:00:14.0-usb-0:" + fs::path(at).filename().string().substr(2) + ":1.0-port0",
                  name);
    }
};

}  // namespace krm::ports::fake
