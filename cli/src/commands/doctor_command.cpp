/*
 * Declares the doctor subcommand and binds its options to the caller's request, which must stay
 * alive until parsing is done.
 */
#include "doctor_command.h"

namespace krm::cli {

CLI::App* add_doctor_command(CLI::App& app, DoctorRequest& request) {
    CLI::App* doctor = app.add_subcommand(
        "doctor",
        "Check what stands between this machine and an update, port by port, with the commands that mend it "
        "(exit 1 when something blocks an update)");
    // A vector option would otherwise take several values after one --port;
    // allow_extra_args(false) limits each --port to one.
    doctor
        ->add_option("-p,--port", request.ports,
                     "A port to check: a device path, a COM name or usb:VID:PID[:SERIAL]; repeat it for several "
                     "(default: every serial port)")
        ->type_name("PORT")
        ->allow_extra_args(false);
    doctor->add_flag("--json", request.json, "As one JSON object");
    return doctor;
}

}  // namespace krm::cli
